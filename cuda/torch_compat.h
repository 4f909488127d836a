#pragma once

// The few places where the PyTorch we build against (2.14) differs from the
// 2.x API this library was first written for. Keep every such difference
// here so the rest of the code reads as if nothing had moved.

#include <ATen/Context.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/_scaled_mm.h>
#include <ATen/ops/ones.h>

#include <optional>

namespace velmora::compat {

// allowFP16ReductionCuBLAS()/allowBF16ReductionCuBLAS() used to return a bool;
// they now return a three-valued option. Only one value still lets cuBLAS
// reduce in reduced precision; split-K alone does not count.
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

// aten::_scaled_mm now takes both scales as required tensors, in the order
// (self, mat2, scale_a, scale_b, bias, scale_result, out_dtype,
// use_fast_accum), and returns the product alone instead of (product, amax).
// An absent scale means "unscaled": a one-element float32 tensor holding 1 on
// the operand's device.
inline at::Tensor scaled_mm(
    const at::Tensor& self,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  auto unit_scale = [&self]() {
    return at::ones({1}, self.options().dtype(at::kFloat));
  };
  const at::Tensor sa = (scale_a.has_value() && scale_a->defined()) ? *scale_a : unit_scale();
  const at::Tensor sb = (scale_b.has_value() && scale_b->defined()) ? *scale_b : unit_scale();
  return at::_scaled_mm(self, mat2, sa, sb, bias, scale_result, out_dtype, use_fast_accum);
}

} // namespace velmora::compat
