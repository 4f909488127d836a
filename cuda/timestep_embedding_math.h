#pragma once

// Per-element arithmetic of the sinusoidal timestep embedding, shared by the
// GPU kernels and the CPU road so both compute the same thing.

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define VELMORA_HOST_DEVICE __host__ __device__
#else
#define VELMORA_HOST_DEVICE
#endif

namespace velmora::cuda {

// Frequency j of the table: scale * exp(j * factor), evaluated in double and
// rounded once to float.
VELMORA_HOST_DEVICE inline float TimestepFrequency(int64_t j, double factor, double scale) {
  return static_cast<float>(::exp(static_cast<double>(static_cast<float>(j)) * factor) * scale);
}

// Timesteps of every supported type become float by rounding to nearest
// (exact for the 16-bit floating types).
template <typename T>
VELMORA_HOST_DEVICE inline float TimestepToFloat(T t) {
  return static_cast<float>(t);
}

// sin and cos of t * freq. The device uses the fast special-function
// approximations; the host uses the C library.
VELMORA_HOST_DEVICE inline void EmbedTimestep(float t, float freq, float* sin_out, float* cos_out) {
  const float x = t * freq;
#if defined(__CUDA_ARCH__)
  __sincosf(x, sin_out, cos_out);
#else
  *sin_out = std::sin(x);
  *cos_out = std::cos(x);
#endif
}

// The frequency table lives in shared memory when 4 * emb_dim bytes fit in a
// block's shared memory, otherwise in a global scratch buffer.
inline bool UseSharedMemoryTable(int64_t emb_dim, size_t shared_mem_per_block) {
  return static_cast<uint64_t>(emb_dim) * sizeof(float) <= shared_mem_per_block;
}

// 2 * dim must fit in 32 bits.
constexpr int64_t kMaxTimestepEmbeddingDim = int64_t{1} << 30;

} // namespace velmora::cuda
