#pragma once

// The few places where the PyTorch we build against (2.14) differs from the
// 2.x API this library was first written for. Keep every such difference
// here so the rest of the code reads as if nothing had moved.

#include <ATen/Context.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/_scaled_mm.h>
#include <ATen/ops/ones.h>
#include <c10/core/Device.h>
#include <c10/core/InferenceMode.h>

#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmora::compat {

// allowFP16ReductionCuBLAS()/allowBF16ReductionCuBLAS() used to return a bool;
// they now return a three-valued option. Only one value still lets cuBLAS
// reduce in reduced precision; split-K alone does not count. (Whether
// cuBLASLt may split K at all is the option's third value, mapped onto the
// reduction-scheme mask in cuda_blas.)
constexpr bool allowsReducedPrecision(at::CuBLASReductionOption option) {
  return option == at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK;
}

inline bool allowFP16ReductionCuBLAS() {
  return allowsReducedPrecision(at::globalContext().allowFP16ReductionCuBLAS());
}

inline bool allowBF16ReductionCuBLAS() {
  return allowsReducedPrecision(at::globalContext().allowBF16ReductionCuBLAS());
}

// The CUBLAS_WORKSPACE_CONFIG determinism alert is gone from at::Context;
// nothing is left to alert about, so the call is a no-op.
inline void alertCuBLASConfigNotDeterministic() {}

// A one-element float32 tensor holding 1 on `device`, made once per device
// and shared by every thread. It is filled before it is handed out (the copy
// to the device waits for the fill) and never written again, so any stream
// may read it; it is never freed, since the CUDA context may be gone by the
// time static objects are destroyed.
inline const at::Tensor& unitScale(const c10::Device& device) {
  static std::mutex mutex;
  static auto* scales = new std::unordered_map<c10::Device, at::Tensor>();
  const std::lock_guard<std::mutex> lock(mutex);
  auto found = scales->find(device);
  if (found == scales->end()) {
    // A normal tensor even when the first caller runs in inference mode.
    const c10::InferenceMode not_inference(false);
    const auto options = at::TensorOptions().dtype(at::kFloat);
    at::Tensor one = device.is_cpu() || device.is_meta() ? at::ones({1}, options.device(device))
                                                         : at::ones({1}, options).to(device);
    found = scales->emplace(device, std::move(one)).first;
  }
  return found->second;
}

// aten::_scaled_mm now takes both scales as required tensors, in the order
// (self, mat2, scale_a, scale_b, bias, scale_result, out_dtype,
// use_fast_accum), and returns the product alone instead of (product, amax).
// An absent scale means "unscaled": the shared unit scale of the operand's
// device, so that no call pays for allocating and filling one.
inline at::Tensor scaled_mm(
    const at::Tensor& self,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  const auto given = [](const std::optional<at::Tensor>& s) { return s.has_value() && s->defined(); };
  const at::Tensor& sa = given(scale_a) ? *scale_a : unitScale(self.device());
  const at::Tensor& sb = given(scale_b) ? *scale_b : unitScale(self.device());
  return at::_scaled_mm(self, mat2, sa, sb, bias, scale_result, out_dtype, use_fast_accum);
}

} // namespace velmora::compat
