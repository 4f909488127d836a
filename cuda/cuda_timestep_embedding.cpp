// Registration of the timestep-embedding operator, and its CPU road.

#include "cuda/cuda_timestep_embedding_kernel.h"
#include "cuda/timestep_embedding_math.h"

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <torch/library.h>

#include <vector>

namespace velmora::cuda {

// Computes the sine and cosine of each timestep at dim frequencies on the CPU, and registers the
// operator with PyTorch's dispatcher. Both registrations forward to one host function. The CPU
// code resolves the element type first, converts the timesteps to float once, then fills the
// output column by column in parallel.
at::Tensor timestep_embedding_cpu(
    const at::Tensor& timesteps,
    int64_t n,
    int64_t dim,
    c10::ScalarType dtype,
    double factor,
    double scale,
    bool flip_sin_to_cos) {
  const int64_t emb_dim = 2 * dim;
  at::Tensor result = at::empty({n, emb_dim}, at::TensorOptions().device(timesteps.device()).dtype(dtype));
  // Counted in elements, so a strided view is read in place: for t[::2] the stride is 2 and row 3
  // reads ts[6].
  const int64_t stride = timesteps.stride(0);
  const int64_t sin_col = flip_sin_to_cos ? dim : 0;
  const int64_t cos_col = flip_sin_to_cos ? 0 : dim;
  float* out = result.data_ptr<float>();

  auto embed = [&](auto type_tag) {
    using T = decltype(type_tag);
    const T* ts = timesteps.const_data_ptr<T>();
    std::vector<float> t_float(n);
    for (int64_t b = 0; b < n; ++b) {
      t_float[b] = TimestepToFloat(ts[b * stride]);
    }
    // Threads split the columns, so no two write the same element and each frequency is computed
    // once. With a grain of 256, a dim of 256 or less stays in one chunk.
    at::parallel_for(0, dim, 256, [&](int64_t begin, int64_t end) {
      for (int64_t j = begin; j < end; ++j) {
        const float freq = TimestepFrequency(j, factor, scale);
        for (int64_t b = 0; b < n; ++b) {
          float s, c;
          EmbedTimestep(t_float[b], freq, &s, &c);
          // With dim = 4 and no flip, row 1 and j = 2 put the sine at 1 * 8 + 0 + 2 = 10 and the
          // cosine at 1 * 8 + 4 + 2 = 14.
          out[b * emb_dim + sin_col + j] = s;
          out[b * emb_dim + cos_col + j] = c;
        }
      }
    });
  };

  DispatchTimestepType(timesteps, embed);
  return result;
}

} // namespace velmora::cuda

TORCH_LIBRARY_FRAGMENT(velmora_cuda, m) {
  m.def(
      "cuda_timestep_embedding(Tensor timesteps, int n, int dim, int start, int end, ScalarType dtype, "
      "Device device, bool pin_memory, float mul_scalar, float div_scalar, float scale, bool flip_sin_to_cos) "
      "-> Tensor",
      {at::Tag::needs_fixed_stride_order});
}

namespace {

// One adapter list serves both keys: the host function itself tells meta,
// CPU and CUDA timesteps apart.
void RegisterTimestepEmbeddingImpls(torch::Library& m) {
  m.impl(
      "cuda_timestep_embedding",
      [](const at::Tensor& timesteps, int64_t n, int64_t dim, int64_t start, int64_t end, c10::ScalarType dtype,
         c10::Device device, bool pin_memory, double mul_scalar, double div_scalar, double scale,
         bool flip_sin_to_cos) {
        return velmora::cuda::cuda_timestep_embedding(
            timesteps, n, dim, start, end, dtype, device, pin_memory, mul_scalar, div_scalar, scale, flip_sin_to_cos);
      });
}

} // namespace

TORCH_LIBRARY_IMPL(velmora_cuda, CompositeExplicitAutograd, m) {
  RegisterTimestepEmbeddingImpls(m);
}

TORCH_LIBRARY_IMPL(velmora_cuda, Meta, m) {
  RegisterTimestepEmbeddingImpls(m);
}
