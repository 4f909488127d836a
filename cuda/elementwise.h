#pragma once

// Grid sizing for grid-stride element-wise kernels.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>

namespace velmora::elementwise {

constexpr int kBlockSize = 256;
constexpr int kNumWaves = 32;

// Enough blocks for n items, capped at kNumWaves waves of kBlockSize-thread
// blocks per multiprocessor (threads beyond the cap loop with the grid
// stride), and never fewer than one block.
inline int NumBlocksFor(int64_t n, int multiprocessors, int threads_per_multiprocessor) {
  const int cap = multiprocessors * threads_per_multiprocessor / kBlockSize * kNumWaves;
  const int64_t need = (n + kBlockSize - 1) / kBlockSize;
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(need, cap)));
}

// Writes the block count for n items on the current device to *num_blocks,
// or returns the first CUDA error and leaves *num_blocks untouched.
inline cudaError_t GetNumBlocks(int64_t n, int* num_blocks) {
  int dev = 0;
  cudaError_t err = cudaGetDevice(&dev);
  if (err != cudaSuccess) {
    return err;
  }
  int multiprocessors = 0;
  err = cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, dev);
  if (err != cudaSuccess) {
    return err;
  }
  int threads_per_multiprocessor = 0;
  err = cudaDeviceGetAttribute(&threads_per_multiprocessor, cudaDevAttrMaxThreadsPerMultiProcessor, dev);
  if (err != cudaSuccess) {
    return err;
  }
  *num_blocks = NumBlocksFor(n, multiprocessors, threads_per_multiprocessor);
  return cudaSuccess;
}

} // namespace velmora::elementwise
