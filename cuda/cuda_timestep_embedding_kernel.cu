#include "cuda/cuda_timestep_embedding_kernel.h"

#include "common/arg_checks.h"
#include "cuda/elementwise.h"
#include "cuda/timestep_embedding_math.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/ops/empty.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

namespace velmora::cuda {

extern __shared__ __align__(16) float shared_buf[];

namespace {

// One thread owns frequencies i0, i0 + step, ...: it writes their table
// entries and then reads back only those, so no barrier is needed between
// the two phases.
template <typename T>
__device__ __forceinline__ void EmbedTimesteps(
    bool flip_sin_to_cos,
    int64_t n,
    int64_t dim,
    int64_t emb_dim,
    const T* __restrict__ timesteps,
    int64_t timesteps_stride,
    double factor,
    double scale,
    float* __restrict__ table,
    float* __restrict__ output) {
  const int64_t i0 = static_cast<int64_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int64_t step = static_cast<int64_t>(blockDim.x * gridDim.x);
  for (int64_t j = i0; j < dim; j += step) {
    table[j] = TimestepFrequency(j, factor, scale);
  }
  // Column offsets of the sine and cosine halves.
  const int64_t sin_col = flip_sin_to_cos ? dim : 0;
  const int64_t cos_col = flip_sin_to_cos ? 0 : dim;
  for (int64_t j = i0; j < dim; j += step) {
    const float freq = table[j];
    for (int64_t b = 0; b < n; ++b) {
      float s, c;
      EmbedTimestep(TimestepToFloat(timesteps[b * timesteps_stride]), freq, &s, &c);
      output[b * emb_dim + sin_col + j] = s;
      output[b * emb_dim + cos_col + j] = c;
    }
  }
}

} // namespace

template <typename ComputeT, typename T>
__global__ void NaiveTimestepEmbeddingImpl(
    bool flip_sin_to_cos,
    int64_t n,
    int64_t dim,
    int64_t emb_dim,
    const T* __restrict__ timesteps,
    int64_t timesteps_stride,
    double factor,
    double scale,
    ComputeT* __restrict__ freq_table,
    ComputeT* __restrict__ output) {
  EmbedTimesteps<T>(flip_sin_to_cos, n, dim, emb_dim, timesteps, timesteps_stride, factor, scale, freq_table, output);
}

template <typename ComputeT, typename T>
__global__ void TimestepEmbeddingSMemImpl(
    bool flip_sin_to_cos,
    int64_t n,
    int64_t dim,
    int64_t emb_dim,
    const T* __restrict__ timesteps,
    int64_t timesteps_stride,
    double factor,
    double scale,
    ComputeT* __restrict__ output) {
  EmbedTimesteps<T>(flip_sin_to_cos, n, dim, emb_dim, timesteps, timesteps_stride, factor, scale, shared_buf, output);
}

namespace {

template <typename T>
void LaunchTimestepEmbedding(
    const at::Tensor& timesteps,
    const at::Tensor& result,
    int64_t n,
    int64_t dim,
    int64_t emb_dim,
    double factor,
    double scale,
    bool flip_sin_to_cos,
    int num_blocks) {
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream();
  const int64_t stride = timesteps.stride(0);
  const T* timesteps_ptr = timesteps.const_data_ptr<T>();
  float* out = result.data_ptr<float>();
  const size_t table_bytes = static_cast<size_t>(emb_dim) * sizeof(float);
  const dim3 grid(num_blocks, 1, 1);
  const dim3 block(elementwise::kBlockSize, 1, 1);
  if (UseSharedMemoryTable(emb_dim, at::cuda::getCurrentDeviceProperties()->sharedMemPerBlock)) {
    TimestepEmbeddingSMemImpl<float, T><<<grid, block, table_bytes, stream>>>(
        flip_sin_to_cos, n, dim, emb_dim, timesteps_ptr, stride, factor, scale, out);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  } else {
    // The caching allocator keeps the scratch table alive in stream order
    // after this tensor goes out of scope.
    at::Tensor freq_table = at::empty({emb_dim}, result.options());
    NaiveTimestepEmbeddingImpl<float, T><<<grid, block, 0, stream>>>(
        flip_sin_to_cos, n, dim, emb_dim, timesteps_ptr, stride, factor, scale, freq_table.data_ptr<float>(), out);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  }
}

} // namespace

at::Tensor cuda_timestep_embedding(
    const at::Tensor& timesteps,
    int64_t n,
    int64_t dim,
    int64_t /*start*/,
    int64_t /*end*/,
    c10::ScalarType dtype,
    c10::Device /*device*/,
    bool /*pin_memory*/,
    double mul_scalar,
    double div_scalar,
    double scale,
    bool flip_sin_to_cos) {
  velmora::utils::checkTensorsGiven("cuda_timestep_embedding", {{timesteps, "timesteps", 1}});
  TORCH_CHECK(
      timesteps.dim() == 1, "cuda_timestep_embedding: expected timesteps to be a 1-D tensor, but got a ",
      timesteps.dim(), "-D tensor");
  // Both roads read the timesteps through a data pointer and a stride.
  TORCH_CHECK(
      timesteps.layout() == at::kStrided, "cuda_timestep_embedding: expected timesteps to be a dense (strided) tensor, "
      "but got layout ", timesteps.layout());
  // Refused here, before the meta road returns, so that every road refuses
  // the same timestep types with the same text.
  DispatchTimestepType(timesteps, [](auto) {});
  TORCH_CHECK(
      dtype == at::kFloat, "cuda_timestep_embedding: expected dtype to be Float, but got ", dtype);
  // The kernels read timesteps[0 .. n) and index rows of 2 * dim columns in
  // 32 bits; refuse what they would read out of bounds or overflow.
  TORCH_CHECK(
      n >= 0 && n <= timesteps.size(0),
      "cuda_timestep_embedding: n (", n, ") must lie between 0 and the number of timesteps (",
      timesteps.size(0), ")");
  // Before 2 * dim: a very negative dim would overflow it.
  TORCH_CHECK(dim >= 0, "cuda_timestep_embedding: dim (", dim, ") must not be negative");
  TORCH_CHECK(
      dim < kMaxTimestepEmbeddingDim,
      "cuda_timestep_embedding: dim (", dim, ") must be below 2^30");
  const int64_t emb_dim = 2 * dim;

  if (timesteps.is_meta()) {
    return at::empty({n, emb_dim}, timesteps.options().dtype(dtype));
  }

  const double factor = mul_scalar / div_scalar;
  if (!timesteps.is_cuda()) {
    TORCH_CHECK(
        timesteps.is_cpu(),
        "cuda_timestep_embedding: timesteps must be a CUDA, CPU or meta tensor, got ", timesteps.device());
    return timestep_embedding_cpu(timesteps, n, dim, dtype, factor, scale, flip_sin_to_cos);
  }

  const c10::cuda::CUDAGuard device_guard(timesteps.device());
  at::Tensor result = at::empty({n, emb_dim}, at::TensorOptions().device(timesteps.device()).dtype(dtype));

  int num_blocks = 0;
  const cudaError_t err = elementwise::GetNumBlocks(dim, &num_blocks);
  TORCH_CHECK(
      err == cudaSuccess, "cuda_timestep_embedding: reading the current CUDA device to size the launch failed: ",
      cudaGetErrorString(err));

  DispatchTimestepType(timesteps, [&](auto type_tag) {
    LaunchTimestepEmbedding<decltype(type_tag)>(
        timesteps, result, n, dim, emb_dim, factor, scale, flip_sin_to_cos, num_blocks);
  });
  return result;
}

} // namespace velmora::cuda
