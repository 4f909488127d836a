#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <cstdint>

namespace velmora::cuda {

// Sinusoidal embedding of a 1-D tensor of timesteps: an [n, 2 * dim] float32
// tensor on the timesteps' device. Row b holds sin(t_b * f_j) in column j and
// cos(t_b * f_j) in column dim + j (swapped when flip_sin_to_cos), with
// f_j = scale * exp(j * mul_scalar / div_scalar). start, end, device and
// pin_memory are accepted for schema compatibility and ignored.
at::Tensor cuda_timestep_embedding(
    const at::Tensor& timesteps,
    int64_t n,
    int64_t dim,
    int64_t start,
    int64_t end,
    c10::ScalarType dtype,
    c10::Device device,
    bool pin_memory,
    double mul_scalar,
    double div_scalar,
    double scale,
    bool flip_sin_to_cos);

// The CPU road, computed with the kernels' per-element arithmetic. Expects
// the arguments already checked by cuda_timestep_embedding.
at::Tensor timestep_embedding_cpu(
    const at::Tensor& timesteps,
    int64_t n,
    int64_t dim,
    c10::ScalarType dtype,
    double factor,
    double scale,
    bool flip_sin_to_cos);

// Calls f with a value of the timesteps' element type, one of the five the
// embedding supports (both roads); refuses any other.
template <typename F>
void DispatchTimestepType(const at::Tensor& timesteps, F&& f) {
  switch (timesteps.scalar_type()) {
    case at::kFloat:
      f(float{});
      return;
    case at::kHalf:
      f(c10::Half{});
      return;
    case at::kBFloat16:
      f(c10::BFloat16{});
      return;
    case at::kInt:
      f(int32_t{});
      return;
    case at::kLong:
      f(int64_t{});
      return;
    default:
      TORCH_CHECK(
          false, "cuda_timestep_embedding: unsupported timesteps dtype ", timesteps.scalar_type(),
          "; expected Float, Half, BFloat16, Int or Long");
  }
}

} // namespace velmora::cuda
