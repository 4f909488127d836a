#pragma once

// The few places where the PyTorch we build against (2.14) differs from the
// 2.x API this library was first written for. Keep every such difference
// here so the rest of the code reads as if nothing had moved.

#include <ATen/Context.h>
#include <ATen/core/Tensor.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/CUDAEvent.h>
#include <ATen/ops/_scaled_mm.h>
#include <ATen/ops/ones.h>
#include <c10/core/Device.h>
#include <c10/core/InferenceMode.h>
#include <c10/cuda/CUDAGraphsC10Utils.h>
#include <c10/cuda/CUDAGuard.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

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

namespace detail {

// The unit scales, one per device, shared by every thread. `Backend` is the
// seam to the device:
//   static bool capturing(c10::Device): its current stream is being captured
//     into a CUDA graph;
//   static at::Tensor fill(c10::Device): a new one-element float32 tensor
//     holding 1, filled on its current stream;
//   Marker, static Marker mark(c10::Device), static bool done(const Marker&):
//     the point in that stream after the fill, and whether it has run,
//     asked without waiting.
// A scale is built outside the lock (nothing blocks other devices' callers)
// and published; the first publisher wins. Other streams use it once its fill
// has run, and fill their own until then. Under capture nothing is built for
// keeps: it would live in the graph's private pool.
template <class Backend>
class UnitScales {
 public:
  at::Tensor get(const c10::Device& device) {
    std::shared_ptr<Entry> entry = find(device);
    at::Tensor own;
    if (entry == nullptr) {
      const bool capturing = Backend::capturing(device);
      own = Backend::fill(device);
      if (capturing) {
        return own;
      }
      entry = publish(device, std::make_shared<Entry>(own, Backend::mark(device)));
      if (entry->tensor.is_same(own)) {
        return own; // this call's stream filled it
      }
    }
    if (entry->ready.load(std::memory_order_acquire)) {
      return entry->tensor;
    }
    if (!Backend::capturing(device) && Backend::done(entry->filled)) {
      entry->ready.store(true, std::memory_order_release);
      return entry->tensor;
    }
    return own.defined() ? own : Backend::fill(device);
  }

 private:
  struct Entry {
    Entry(at::Tensor tensor, typename Backend::Marker filled)
        : tensor(std::move(tensor)), filled(std::move(filled)) {}
    const at::Tensor tensor;
    const typename Backend::Marker filled;
    std::atomic<bool> ready{false};
  };

  std::shared_ptr<Entry> find(const c10::Device& device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(device);
    return found == entries_.end() ? nullptr : found->second;
  }

  std::shared_ptr<Entry> publish(const c10::Device& device, std::shared_ptr<Entry> entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.try_emplace(device, std::move(entry)).first->second;
  }

  std::mutex mutex_;
  std::unordered_map<c10::Device, std::shared_ptr<Entry>> entries_;
};

// The real devices: CUDA ones through their current stream and an event;
// CPU and meta tensors are complete when made.
struct DeviceUnitScaleBackend {
  using Marker = at::cuda::CUDAEvent;

  static bool capturing(const c10::Device& device) {
    if (!device.is_cuda()) {
      return false;
    }
    const c10::cuda::CUDAGuard guard(device);
    return c10::cuda::currentStreamCaptureStatusMayInitCtx() != c10::cuda::CaptureStatus::None;
  }

  static at::Tensor fill(const c10::Device& device) {
    // A normal tensor even when the caller runs in inference mode.
    const c10::InferenceMode not_inference(false);
    return at::ones({1}, at::TensorOptions().dtype(at::kFloat).device(device));
  }

  static Marker mark(const c10::Device& device) {
    Marker filled;
    if (device.is_cuda()) {
      filled.record(at::cuda::getCurrentCUDAStream(device.index()));
    }
    return filled;
  }

  static bool done(const Marker& filled) {
    if (!filled.isCreated()) {
      return true;
    }
    // Another thread's capture must not see this query as its own.
    const c10::cuda::CUDAStreamCaptureModeGuard relaxed(cudaStreamCaptureModeRelaxed);
    return filled.query();
  }
};

} // namespace detail

// A one-element float32 tensor holding 1 on `device`, for operands that carry
// no scale. Never freed: the CUDA context may be gone by the time static
// objects are destroyed.
inline at::Tensor unitScale(const c10::Device& device) {
  static auto* scales = new detail::UnitScales<detail::DeviceUnitScaleBackend>();
  return scales->get(device);
}

// aten::_scaled_mm now takes both scales as required tensors, in the order
// (self, mat2, scale_a, scale_b, bias, scale_result, out_dtype,
// use_fast_accum), and returns the product alone instead of (product, amax).
// An absent scale means "unscaled": the shared unit scale of the operand's
// device, so that calls need not allocate and fill one each.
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
