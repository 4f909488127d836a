#pragma once

// Legacy-API road of the fused convolution: descriptors plus one forward
// algorithm, chosen by cuDNN's heuristics or by timing, and remembered per
// problem in one process-wide cache.

#include "cuda/cudnn_utils.h"

#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Descriptors.h>
#include <c10/util/Exception.h>

#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::cuda::cudnn {

// output = act(conv(input, weight) + alpha * z + bias), written into output.
void raw_cudnn_convolution_add_act_out_v7(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

namespace v7 {

struct ConvolutionDescriptor
    : public at::native::Descriptor<
          cudnnConvolutionStruct, &cudnnCreateConvolutionDescriptor, &cudnnDestroyConvolutionDescriptor> {
  void set(cudnnDataType_t dataType, int dim, int* pad, int* stride, int* upscale, int groups, bool allow_tf32);
};

struct ActivationDescriptor
    : public at::native::Descriptor<
          cudnnActivationStruct, &cudnnCreateActivationDescriptor, &cudnnDestroyActivationDescriptor> {
  void set(cudnnActivationMode_t mode);
};

// Everything one legacy-path call works on; its dump ends the call's cuDNN
// error messages.
struct ConvolutionArgs {
  cudnnHandle_t handle = nullptr;
  ConvolutionParams params;
  at::native::TensorDescriptor idesc, odesc;
  at::native::FilterDescriptor wdesc;
  at::native::TensorDescriptor zdesc, bdesc;
  ActivationDescriptor adesc;
  const at::Tensor& input;
  at::Tensor output, weight;
  ConvolutionDescriptor cdesc;

  ConvolutionArgs(const at::Tensor& input, const at::Tensor& output, const at::Tensor& weight)
      : input(input), output(output), weight(weight) {}
};

std::ostream& operator<<(std::ostream& out, const ConvolutionArgs& args);

// "cuDNN error: <status>[<not-supported hint>]\n<dump>", and with the failing
// call and algorithm appended for the two convolution calls.
std::string cudnnErrorMessage(cudnnStatus_t status, const ConvolutionArgs& args);
std::string cudnnErrorMessage(cudnnStatus_t status, const ConvolutionArgs& args, const char* call, int algo);

// Compute type of the convolution descriptor: half 2-D convolutions keep
// half, half 3-D and bfloat16 ones compute in float.
cudnnDataType_t convolutionComputeType(cudnnDataType_t dataType, int dim);

// Math type of a descriptor (and of the default-only candidate).
cudnnMathType_t convolutionMathType(cudnnDataType_t dataType, bool allow_tf32);

// Whether bias, residual and activation ride in cudnnConvolutionBiasActivationForward.
bool runsFused(cudnnMathType_t mathType, cudnnConvolutionFwdAlgo_t algo, cudnnActivationMode_t activation_mode);

// Successful records in cuDNN's order, deterministic ones only if asked.
std::vector<cudnnConvolutionFwdAlgoPerf_t> getValidAlgorithms(
    const cudnnConvolutionFwdAlgoPerf_t* perfResults, int count, bool deterministic);

// Largest successful, nonzero workspace size that fits in the largest free
// cached block (0 when none does).
size_t maxWorkspaceWithin(const std::vector<std::pair<cudnnStatus_t, size_t>>& sizes, size_t largest_free_block);

// Problem -> algorithm record, one process-wide instance behind a mutex that
// is held for one lookup or one insert only. (The graph road's per-thread
// plan cache is v8::BenchmarkCache.)
template <typename T>
struct AlgorithmCache {
  std::mutex mutex;
  std::unordered_map<ConvolutionParams, T, ParamsHash<ConvolutionParams>, ParamsEqual<ConvolutionParams>> map;

  bool find(const ConvolutionParams& params, T* results) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = map.find(params);
    if (it == map.end()) {
      return false;
    }
    *results = it->second;
    return true;
  }

  void insert(const ConvolutionParams& params, const T& results) {
    std::lock_guard<std::mutex> guard(mutex);
    map[params] = results;
  }
};

// The cached record runs first (unless only the default algorithm is
// allowed); it is given up only for lack of memory. Then every candidate is
// tried in order, skipping those that run out of memory or fail in cuDNN;
// the first that runs is cached.
template <typename Perf, typename Candidates, typename Run, typename ClearError>
void tryAllAlgorithms(
    AlgorithmCache<Perf>& cache,
    const ConvolutionParams& params,
    bool only_use_default,
    Candidates&& candidates,
    Run&& run,
    ClearError&& clear_error) {
  if (!only_use_default) {
    Perf cached;
    if (cache.find(params, &cached)) {
      try {
        run(cached);
        return;
      } catch (c10::OutOfMemoryError&) {
        clear_error();
      }
    }
  }
  for (const Perf& perf : candidates()) {
    try {
      run(perf);
      cache.insert(params, perf);
      return;
    } catch (c10::OutOfMemoryError&) {
      clear_error();
    } catch (c10::CuDNNError&) {
      clear_error();
    }
  }
  TORCH_CHECK(false, "Unable to find a valid cuDNN algorithm to run convolution");
}

} // namespace v7
} // namespace velmora::cuda::cudnn
