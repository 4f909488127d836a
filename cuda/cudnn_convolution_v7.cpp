// Legacy-API road of the fused convolution.

#include "cuda/cudnn_convolution_v7.h"

#include "cuda/cudnn_compat.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/cudnn/Handle.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/empty.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime_api.h>

#include <array>
#include <cfloat>
#include <sstream>

namespace velmora::cuda::cudnn {
namespace v7 {

// cuDNN sometimes reports absurd workspace sizes; anything from 1 TiB up is
// treated as an allocation that cannot succeed.
constexpr size_t kMaxWorkspaceBytes = size_t{1} << 40;

// Runs a convolution with scaled residual, bias and activation through cuDNN's legacy descriptors.
// The entry point at the end fills one argument bundle and hands three callbacks to the retry loop
// in the header: one proposes algorithm records, one runs a record, one clears the pending CUDA
// error. Records come from a fixed default, from cuDNN's heuristics or from timing on the real
// tensors, and the one that ran lands in a cache shared by the process. The descriptors must be
// set before an algorithm is sought, because the workspace queries and searches read them.
void ConvolutionDescriptor::set(
    cudnnDataType_t dataType, int dim, int* pad, int* stride, int* upscale, int groups, bool allow_tf32) {
  const cudnnDataType_t computeType = convolutionComputeType(dataType, dim);
  AT_CUDNN_CHECK(
      cudnnSetConvolutionNdDescriptor(mut_desc(), dim, pad, stride, upscale, CUDNN_CROSS_CORRELATION, computeType));
  AT_CUDNN_CHECK(cudnnSetConvolutionGroupCount(mut_desc(), groups));
  // A first math type, so that the workspace queries and the algorithm search see the TF32
  // setting; run_single_conv replaces it with the math type of the record it runs. It is derived
  // from dataType, not computeType, so bfloat16 data still gets tensor-op math although it
  // computes in float.
  AT_CUDNN_CHECK(cudnnSetConvolutionMathType(mut_desc(), convolutionMathType(dataType, allow_tf32)));
}

void ActivationDescriptor::set(cudnnActivationMode_t mode) {
  // The coefficient only matters for clipped ReLU and ELU; make it inert.
  AT_CUDNN_CHECK(cudnnSetActivationDescriptor(mut_desc(), mode, CUDNN_NOT_PROPAGATE_NAN, DBL_MAX));
}

std::ostream& operator<<(std::ostream& out, const ConvolutionArgs& args) {
  out << repro_from_args(args.params) << args.params << "Pointer addresses: " << "\n"
      << "    input: " << args.input.const_data_ptr() << "\n"
      << "    output: " << args.output.const_data_ptr() << "\n"
      << "    weight: " << args.weight.const_data_ptr() << "\n";
  return out;
}

namespace {

std::string statusText(cudnnStatus_t status) {
  std::string text = cudnnGetErrorString(status);
  if (status == CUDNN_STATUS_NOT_SUPPORTED) {
    text += ". This error may appear if you passed in a non-contiguous input.";
  }
  return text;
}

} // namespace

std::string cudnnErrorMessage(cudnnStatus_t status, const ConvolutionArgs& args) {
  std::ostringstream ss;
  ss << "cuDNN error: " << statusText(status) << "\n" << args;
  return ss.str();
}

// Same text as the shorter overload with the call and the algorithm's number joined on after the
// dump. The separator is part of call, as in "cudnnConvolutionForward: ", so a new caller has to
// bring its own.
std::string cudnnErrorMessage(cudnnStatus_t status, const ConvolutionArgs& args, const char* call, int algo) {
  std::ostringstream ss;
  ss << "cuDNN error: " << statusText(status) << "\n" << args << call << algo << "\n";
  return ss.str();
}

cudnnDataType_t convolutionComputeType(cudnnDataType_t dataType, int dim) {
  if ((dataType == CUDNN_DATA_HALF && dim > 2) || dataType == CUDNN_DATA_BFLOAT16) {
    return CUDNN_DATA_FLOAT;
  }
  return dataType;
}

cudnnMathType_t convolutionMathType(cudnnDataType_t dataType, bool allow_tf32) {
  if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_BFLOAT16) {
    return CUDNN_TENSOR_OP_MATH;
  }
  // FMA math keeps tensor cores, and with them TF32 rounding, away from float data. With TF32
  // allowed, float falls through to the default type, as double does whatever the flag says.
  if (dataType == CUDNN_DATA_FLOAT && !allow_tf32) {
    return CUDNN_FMA_MATH;
  }
  return CUDNN_DEFAULT_MATH;
}

bool runsFused(cudnnMathType_t mathType, cudnnConvolutionFwdAlgo_t algo, cudnnActivationMode_t activation_mode) {
  // Both tensor-op variants count. Float data held to FMA math therefore takes the step-by-step
  // path in run_single_conv, even for ReLU.
  const bool tensor_op = mathType == CUDNN_TENSOR_OP_MATH || mathType == CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION;
  // cudnnConvolutionBiasActivationForward knows only ReLU and the identity
  // (sigmoid and tanh come back as not supported), and the identity only
  // with the implicit precomputed GEMM.
  return tensor_op &&
      (activation_mode == CUDNN_ACTIVATION_RELU ||
       (activation_mode == CUDNN_ACTIVATION_IDENTITY && algo == CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM));
}

std::vector<cudnnConvolutionFwdAlgoPerf_t> getValidAlgorithms(
    const cudnnConvolutionFwdAlgoPerf_t* perfResults, int count, bool deterministic) {
  std::vector<cudnnConvolutionFwdAlgoPerf_t> result;
  result.reserve(count);
  for (int i = 0; i < count; ++i) {
    const cudnnConvolutionFwdAlgoPerf_t& perf = perfResults[i];
    // Under deterministic, a record must both have succeeded and be marked deterministic. The
    // order of perfResults is kept, so the first survivor is the one the caller tries first.
    if (perf.status == CUDNN_STATUS_SUCCESS && (!deterministic || perf.determinism == CUDNN_DETERMINISTIC)) {
      result.push_back(perf);
    }
  }
  // An empty list ends the whole call: tryAllAlgorithms asks for candidates outside its try
  // blocks, so this error is not taken for one failed candidate.
  TORCH_CHECK(!result.empty(), "no valid convolution algorithms available in CuDNN");
  return result;
}

size_t maxWorkspaceWithin(const std::vector<std::pair<cudnnStatus_t, size_t>>& sizes, size_t largest_free_block) {
  size_t max_ws_size = 0;
  for (const auto& [status, size] : sizes) {
    // Sizes are compared only when their query succeeded. Example: with a largest free block of
    // 600 and the pairs (success, 300), (success, 900), (not supported, 500), 300 is taken, 900
    // does not fit, 500 is ignored, and the answer is 300.
    if (status == CUDNN_STATUS_SUCCESS && size != 0 && size > max_ws_size && size <= largest_free_block) {
      max_ws_size = size;
    }
  }
  return max_ws_size;
}

namespace {

// Keyed by ConvolutionParams alone. The benchmark flag is not handed to setConvolutionParams, so a
// record found by timing also serves a later call without benchmark, and the other way round.
AlgorithmCache<cudnnConvolutionFwdAlgoPerf_t> fwd_algos;

#define VELMORA_CUDNN_CHECK_WITH_ARGS(EXPR, ARGS)                                     \
  do {                                                                               \
    const cudnnStatus_t velmora_status_ = (EXPR);                                    \
    if (velmora_status_ != CUDNN_STATUS_SUCCESS) {                                   \
      TORCH_CHECK_WITH(CuDNNError, false, cudnnErrorMessage(velmora_status_, ARGS)); \
    }                                                                                \
  } while (0)

// A raw buffer from the caching allocator, freed with its owner.
struct Workspace {
  explicit Workspace(size_t size) : size(size), data(nullptr) {
    TORCH_CHECK_WITH(OutOfMemoryError, size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
    // Size 0 leaves data null, which the destructor relies on to skip the release.
    if (size != 0) {
      data = c10::cuda::CUDACachingAllocator::raw_alloc(size);
    }
  }
  // The destructor frees data, so a copy would free the same block twice.
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (data != nullptr) {
      c10::cuda::CUDACachingAllocator::raw_delete(data);
    }
  }

  size_t size;
  void* data;
};

// Scaling factors in the precision cuDNN expects for the data type.
union Constant {
  float f;
  double d;
  // Half and bfloat16 factors are stored as float too. Both members start at the union's own
  // address, so callers pass &one or &alpha_ to cuDNN without knowing which member was written.
  Constant(cudnnDataType_t dataType, double value) {
    if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_FLOAT || dataType == CUDNN_DATA_BFLOAT16) {
      f = static_cast<float>(value);
    } else {
      d = value;
    }
  }
};

// Walked by getMaxWorkspaceSize to query the workspace of each algorithm. The result is a maximum,
// so the order of the entries does not matter.
constexpr std::array<cudnnConvolutionFwdAlgo_t, CUDNN_CONVOLUTION_FWD_ALGO_COUNT> kForwardAlgorithms = {
    CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
    CUDNN_CONVOLUTION_FWD_ALGO_FFT,
    CUDNN_CONVOLUTION_FWD_ALGO_FFT_TILING,
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM,
    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM,
    CUDNN_CONVOLUTION_FWD_ALGO_DIRECT,
    CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD,
    CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED,
};

// Unlike the loop in getMaxWorkspaceSize, a failed query throws here: the caller has a single
// algorithm in mind and nothing to fall back on.
size_t getWorkspaceSize(const ConvolutionArgs& args, cudnnConvolutionFwdAlgo_t algo) {
  size_t size = 0;
  VELMORA_CUDNN_CHECK_WITH_ARGS(
      cudnnGetConvolutionForwardWorkspaceSize(
          args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), algo, &size),
      args);
  return size;
}

// Picks the workspace for timing: the largest demand that the allocator's largest cached block can
// already cover. It reads the current device, so the caller's device guard must be in place.
size_t getMaxWorkspaceSize(const ConvolutionArgs& args) {
  c10::DeviceIndex device = 0;
  C10_CUDA_CHECK(c10::cuda::GetDevice(&device));
  size_t largest_free_block = 0;
  c10::cuda::CUDACachingAllocator::cacheInfo(device, &largest_free_block);

  std::vector<std::pair<cudnnStatus_t, size_t>> sizes;
  for (cudnnConvolutionFwdAlgo_t algo : kForwardAlgorithms) {
    size_t size = 0;
    // The status is recorded rather than checked. An algorithm that cannot handle this problem
    // reports an error here, and maxWorkspaceWithin passes over it.
    const cudnnStatus_t status = cudnnGetConvolutionForwardWorkspaceSize(
        args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), algo, &size);
    sizes.emplace_back(status, size);
  }
  return maxWorkspaceWithin(sizes, largest_free_block);
}

// Both branches fill perf_results and set perf_count to the number of records written, which may
// be below num_algos. The heuristic branch reads descriptors alone; the timing branch runs the
// convolution on the real tensors and so overwrites args.output.
std::vector<cudnnConvolutionFwdAlgoPerf_t> findAlgorithms(const ConvolutionArgs& args, bool benchmark) {
  constexpr int num_algos = CUDNN_CONVOLUTION_FWD_ALGO_COUNT;
  int perf_count = 0;
  std::array<cudnnConvolutionFwdAlgoPerf_t, num_algos> perf_results{};
  if (!benchmark) {
    VELMORA_CUDNN_CHECK_WITH_ARGS(
        cudnnGetConvolutionForwardAlgorithm_v7(
            args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), num_algos,
            &perf_count, perf_results.data()),
        args);
  } else {
    // May be 0 when no demand fits a cached block. Timing then gets a null workspace of size 0,
    // which limits it to algorithms that need none.
    const size_t max_ws_size = getMaxWorkspaceSize(args);
    Workspace ws(max_ws_size);
    compat::errorIfCapturingCudnnBenchmark("cudnnFind");
    VELMORA_CUDNN_CHECK_WITH_ARGS(
        cudnnFindConvolutionForwardAlgorithmEx(
            args.handle, args.idesc.desc(), args.input.const_data_ptr(), args.wdesc.desc(),
            args.weight.const_data_ptr(), args.cdesc.desc(), args.odesc.desc(), args.output.data_ptr(), num_algos,
            &perf_count, perf_results.data(), ws.data, ws.size),
        args);
    // The timing workspace came from memory the allocator already held; give
    // it back rather than keep it pinned in the cache.
    c10::cuda::CUDACachingAllocator::emptyCache();
  }
  // Reads just the first perf_count records; the rest of the array is still zero-initialised and
  // must not be taken for results.
  return getValidAlgorithms(perf_results.data(), perf_count, args.params.deterministic);
}

// Builds by hand the record a search would have returned, with the three fields run_single_conv
// reads: algorithm, math type and workspace size. The size has to be queried here because nothing
// later computes it.
std::vector<cudnnConvolutionFwdAlgoPerf_t> onlyDefaultAlgorithm(const ConvolutionArgs& args) {
  cudnnConvolutionFwdAlgoPerf_t perf{};
  perf.algo = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
  perf.mathType = convolutionMathType(args.params.dataType, args.params.allow_tf32);
  perf.memory = getWorkspaceSize(args, perf.algo);
  return {perf};
}

at::Tensor allocate_workspace(size_t size, const at::Tensor& other) {
  // The limit raises OutOfMemoryError, not a plain error, so that tryAllAlgorithms moves on to the
  // next candidate instead of giving up.
  TORCH_CHECK_WITH(OutOfMemoryError, size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
  // One byte per element makes the element count equal the size. Taking the options of other puts
  // the buffer on the same device as the input.
  return at::empty({static_cast<int64_t>(size)}, other.options().dtype(at::kByte));
}

// Runs one record, either in a single fused cuDNN call or as convolution, bias, residual and
// activation in turn. Both ways leave act(conv + alpha * z + bias) in output. Failures throw, and
// tryAllAlgorithms decides from the exception type whether another candidate may run.
void run_single_conv(
    const ConvolutionArgs& args,
    const cudnnConvolutionFwdAlgoPerf_t& fwdAlgPerf,
    const at::Tensor& input,
    const at::Tensor& output,
    const at::Tensor& weight,
    const at::Tensor& z,
    const at::Tensor& bias,
    float alpha,
    cudnnActivationMode_t activation_mode,
    bool with_bias) {
  const at::Tensor workspace = allocate_workspace(fwdAlgPerf.memory, input);
  void* workspace_ptr = fwdAlgPerf.memory == 0 ? nullptr : workspace.data_ptr();

  // A float descriptor without TF32 only ever gets FMA algorithms.
  TORCH_INTERNAL_ASSERT(args.params.dataType != CUDNN_DATA_FLOAT || args.params.allow_tf32 ||
                        fwdAlgPerf.mathType == CUDNN_FMA_MATH);
  // The record's algorithm was chosen together with its math type, so the descriptor must carry
  // that type before the convolution call.
  VELMORA_CUDNN_CHECK_WITH_ARGS(
      cudnnSetConvolutionMathType(args.cdesc.desc(), fwdAlgPerf.mathType),
      args);

  const cudnnDataType_t dataType = args.params.dataType;
  const Constant one(dataType, 1);
  const Constant alpha_(dataType, alpha);

  if (runsFused(fwdAlgPerf.mathType, fwdAlgPerf.algo, activation_mode)) {
    const cudnnStatus_t status = cudnnConvolutionBiasActivationForward(
        args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(), weight.const_data_ptr(),
        args.cdesc.desc(), fwdAlgPerf.algo, workspace_ptr, fwdAlgPerf.memory, &alpha_, args.zdesc.desc(),
        z.const_data_ptr(), args.bdesc.desc(), bias.const_data_ptr(), args.adesc.desc(), args.odesc.desc(),
        output.data_ptr());
    if (status != CUDNN_STATUS_SUCCESS) {
      TORCH_CHECK_WITH(
          CuDNNError, false,
          cudnnErrorMessage(status, args, "cudnnConvolutionBiasActivationForward: ", static_cast<int>(fwdAlgPerf.algo)));
    }
    return;
  }

  // As the factor on the old output, zero makes the convolution and the activation below overwrite
  // output rather than blend with what was in it.
  const Constant zero(dataType, 0);
  const cudnnStatus_t status = cudnnConvolutionForward(
      args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(), weight.const_data_ptr(),
      args.cdesc.desc(), fwdAlgPerf.algo, workspace_ptr, fwdAlgPerf.memory, &zero, args.odesc.desc(),
      output.data_ptr());
  if (status != CUDNN_STATUS_SUCCESS) {
    TORCH_CHECK_WITH(
        CuDNNError, false,
        cudnnErrorMessage(status, args, "cudnnConvolutionForward: ", static_cast<int>(fwdAlgPerf.algo)));
  }
  // The steps that follow work in place on output. The bias descriptor has size one outside the
  // channel dimension, so cudnnAddTensor broadcasts one value per channel.
  if (with_bias) {
    AT_CUDNN_CHECK(cudnnAddTensor(
        args.handle, &one, args.bdesc.desc(), bias.const_data_ptr(), &one, args.odesc.desc(), output.data_ptr()));
  }
  // Skipping a zero scale matters beyond speed: the caller may pass output itself as z in that
  // case. A NaN alpha compares unequal to 0 and is still applied.
  if (alpha != 0.f) {
    AT_CUDNN_CHECK(cudnnAddTensor(
        args.handle, &alpha_, args.zdesc.desc(), z.const_data_ptr(), &one, args.odesc.desc(), output.data_ptr()));
  }
  // Comes last because the activation applies to the complete sum. For the identity there is
  // nothing left to do.
  if (activation_mode != CUDNN_ACTIVATION_IDENTITY) {
    AT_CUDNN_CHECK(cudnnActivationForward(
        args.handle, args.adesc.desc(), &one, args.odesc.desc(), output.const_data_ptr(), &zero,
        args.odesc.desc(), output.data_ptr()));
  }
}

#undef VELMORA_CUDNN_CHECK_WITH_ARGS

} // namespace
} // namespace v7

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
    bool with_bias) {
  // The cuDNN handle fetched below belongs to the current device, so the switch to the input's
  // device has to come first.
  c10::cuda::CUDAGuard device_guard(input.device());
  checkFitsLegacyDescriptor("input", input);
  checkFitsLegacyDescriptor("weight", weight);
  checkFitsLegacyDescriptor("output", output);
  checkFitsLegacyDescriptor("z", z);
  checkFitsLegacyDescriptor("bias", bias);
  const at::MemoryFormat memory_format = at::native::cudnn_conv_suggest_memory_format(input, weight);
  const cudnnDataType_t dataType = getCudnnDataType(input);

  v7::ConvolutionArgs args{input, output, weight};
  setConvolutionParams(
      &args.params, input, weight, padding, stride, dilation, groups, deterministic, allow_tf32, memory_format);
  args.handle = at::native::getCudnnHandle();
  args.idesc.set(input, memory_format, 0);
  args.wdesc.set(weight, memory_format, 0);
  args.odesc.set(output, memory_format, 0);
  // Batch and channel dimensions are not counted: a 4-D input gives dim 2 and a 5-D input gives
  // dim 3, the value that decides the compute type for half data.
  args.cdesc.set(
      dataType, static_cast<int>(input.dim()) - 2, args.params.padding, args.params.stride, args.params.dilation,
      static_cast<int>(args.params.groups), args.params.allow_tf32);
  args.zdesc.set(z, memory_format, 0);
  // The 1-D bias is viewed as one row of channels and padded with size-one dimensions to the rank
  // of output: 64 values for a 4-D output are described as 1 x 64 x 1 x 1.
  args.bdesc.set(bias.expand({1, bias.size(0)}), memory_format, output.dim());
  args.adesc.set(activation_mode);

  // Deterministic calls without benchmark skip both the cache lookup and the search, so a cached
  // record of another algorithm cannot be picked up.
  const bool only_use_default = args.params.deterministic && !benchmark;
  v7::tryAllAlgorithms(
      v7::fwd_algos, args.params, only_use_default,
      [&]() {
        if (only_use_default) {
          return v7::onlyDefaultAlgorithm(args);
        }
        auto algos = v7::findAlgorithms(args, benchmark);
        // Timing wrote into the output; where it stands in for a zero-scaled
        // z it must hold zeros again.
        if (benchmark && z.is_same(output)) {
          output.zero_();
        }
        return algos;
      },
      [&](const cudnnConvolutionFwdAlgoPerf_t& perf) {
        v7::run_single_conv(args, perf, input, output, weight, z, bias, alpha, activation_mode, with_bias);
      },
      []() { (void)cudaGetLastError(); });
}

} // namespace velmora::cuda::cudnn
