/*
 * Turns an input, a weight and the convolution arguments into a fixed-size record that can be
 * hashed and compared as raw memory. Setup checks sizes and arguments first, then zeroes the
 * record and writes its fields; the hash and equality functors later read those same bytes.
 * Padding takes part in both, so the scheme holds only for records that start zeroed, which
 * ParamsWrapper arranges for other plain types. The record also serves error reports, where it is
 * printed or turned into a Python script.
 */
#pragma once

// Vocabulary shared by the legacy-API and graph-API convolution paths: the
// byte-keyed problem record, byte-wise hashing and equality, scalar-type and
// activation translation, and the diagnostics of failed cuDNN calls.

#include <ATen/Context.h>
#include <ATen/core/Tensor.h>
#include <c10/core/MemoryFormat.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>
#include <cudnn.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace velmora::cuda::cudnn {

constexpr int kMaxConvolutionDim = 5; // batch, channels and up to three spatial dimensions
constexpr int kMaxSpatialDim = kMaxConvolutionDim - 2;

// One convolution problem. Filled with zero bytes (padding included) before
// any field is written, so equal problems are equal byte for byte.
struct ConvolutionParams {
  // A one-byte index before a four-byte enum leaves padding between the two fields, which is one
  // reason why zeroing the whole record matters.
  c10::DeviceIndex device_id;
  cudnnDataType_t dataType;
  int input_size[kMaxConvolutionDim];
  // Number of entries in use in both input_size and weight_size; the remaining entries stay zero.
  uint8_t input_dim;
  at::MemoryFormat memory_format;
  int weight_size[kMaxConvolutionDim];
  // One entry per spatial dimension, as in stride and dilation. A 2-D convolution given two values
  // leaves the third at zero.
  int padding[kMaxSpatialDim];
  int stride[kMaxSpatialDim];
  int dilation[kMaxSpatialDim];
  int64_t groups;
  // Both flags are part of the key, so calls that differ only in one of them count as different
  // problems.
  bool deterministic;
  bool allow_tf32;
};
// Standard layout excludes virtual functions, whose hidden pointer would be wiped by the memset
// and would enter the hash.
static_assert(std::is_standard_layout_v<ConvolutionParams>, "ConvolutionParams is hashed as raw bytes");

// Quantized and plain signed bytes map to the same cuDNN type, so the result does not tell them
// apart. A scalar type without a case throws std::runtime_error rather than a c10::Error.
inline cudnnDataType_t getCudnnDataTypeFromScalarType(const at::ScalarType dtype) {
  switch (dtype) {
    case at::kQInt8:
    case at::kChar:
      return CUDNN_DATA_INT8;
    case at::kFloat:
      return CUDNN_DATA_FLOAT;
    case at::kDouble:
      return CUDNN_DATA_DOUBLE;
    case at::kHalf:
      return CUDNN_DATA_HALF;
    case at::kBFloat16:
      return CUDNN_DATA_BFLOAT16;
    case at::kInt:
      return CUDNN_DATA_INT32;
    case at::kByte:
      return CUDNN_DATA_UINT8;
    default:
      throw std::runtime_error(
          std::string("getCudnnDataTypeFromScalarType() not supported for ") + c10::toString(dtype));
  }
}

inline cudnnDataType_t getCudnnDataType(const at::Tensor& tensor) {
  return getCudnnDataTypeFromScalarType(tensor.scalar_type());
}

inline cudnnPointwiseMode_t getCudnnPointwiseMode(cudnnActivationMode_t mode) {
  switch (mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      return CUDNN_POINTWISE_SIGMOID_FWD;
    case CUDNN_ACTIVATION_RELU:
      return CUDNN_POINTWISE_RELU_FWD;
    case CUDNN_ACTIVATION_TANH:
      return CUDNN_POINTWISE_TANH_FWD;
    case CUDNN_ACTIVATION_ELU:
      return CUDNN_POINTWISE_ELU_FWD;
    case CUDNN_ACTIVATION_IDENTITY:
      return CUDNN_POINTWISE_IDENTITY;
    case CUDNN_ACTIVATION_SWISH:
      return CUDNN_POINTWISE_SWISH_FWD;
    default:
      // This check always throws, so no path leaves the function without a value.
      TORCH_CHECK(false, "Unsupported pointwise mode");
  }
}

// The key and the legacy descriptors hold sizes, padding, strides and
// dilations as 32-bit values; a wider value would alias another problem's
// key (and its cached plan), so it is refused before any lookup.
inline void checkFitsConvolutionKey(const char* what, size_t index, int64_t value) {
  // For example, 4294967299 is 2^32 + 3 and would narrow to 3, the same as a genuine 3. Negative
  // values within the range pass; this test is about width, not meaning.
  TORCH_CHECK(
      value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max(),
      "cudnn_convolution_bias_add_act: ", what, "[", index, "] = ", value,
      " does not fit the 32-bit field of the cuDNN convolution descriptor; expected a value in [",
      std::numeric_limits<int>::min(), ", ", std::numeric_limits<int>::max(), "]");
}

// Everything that can throw comes before the memset, so a refused call leaves the caller's record
// as it was. The data type is taken from the input alone.
inline void setConvolutionParams(
    ConvolutionParams* params,
    const at::Tensor& input,
    const at::Tensor& weight,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    at::MemoryFormat memory_format) {
  const cudnnDataType_t dataType = getCudnnDataType(input);
  // The record has fixed room; writing past it would corrupt the key.
  TORCH_CHECK(
      input.dim() <= kMaxConvolutionDim,
      "cudnn_convolution_bias_add_act: expected an input of at most ", kMaxConvolutionDim,
      " dimensions, got ", input.dim());
  // Equal ranks let the loops below index input and weight with one counter.
  TORCH_CHECK(
      weight.dim() == input.dim(), "cudnn_convolution_bias_add_act: expected a weight of ", input.dim(),
      " dimensions, got ", weight.dim());
  TORCH_CHECK(
      padding.size() <= static_cast<size_t>(kMaxSpatialDim) && stride.size() == padding.size() &&
          dilation.size() == padding.size(),
      "cudnn_convolution_bias_add_act: expected padding, stride and dilation of one equal length of at most ",
      kMaxSpatialDim, ", got ", padding.size(), ", ", stride.size(), " and ", dilation.size());
  for (size_t i = 0; i != static_cast<size_t>(input.dim()); ++i) {
    checkFitsConvolutionKey("input size", i, input.sizes()[i]);
    checkFitsConvolutionKey("weight size", i, weight.sizes()[i]);
  }
  for (size_t i = 0; i != padding.size(); ++i) {
    checkFitsConvolutionKey("padding", i, padding[i]);
    checkFitsConvolutionKey("stride", i, stride[i]);
    checkFitsConvolutionKey("dilation", i, dilation[i]);
  }
  // The key keeps 64 bits, but cudnnSetConvolutionGroupCount takes an int.
  checkFitsConvolutionKey("groups", 0, groups);
  // Has to come before the first field is written. It clears the padding and the array entries
  // that a lower-dimensional problem leaves unused; without it, equal problems could differ in
  // leftover bytes.
  std::memset(params, 0, sizeof(ConvolutionParams));
  params->device_id = input.device().index();
  params->dataType = dataType;
  params->input_dim = static_cast<uint8_t>(input.dim());
  params->memory_format = memory_format;
  for (int i = 0; i != params->input_dim; ++i) {
    params->input_size[i] = static_cast<int>(input.sizes()[i]);
    params->weight_size[i] = static_cast<int>(weight.sizes()[i]);
  }
  for (size_t i = 0; i != padding.size(); ++i) {
    params->padding[i] = static_cast<int>(padding[i]);
    params->stride[i] = static_cast<int>(stride[i]);
    params->dilation[i] = static_cast<int>(dilation[i]);
  }
  params->groups = groups;
  params->deterministic = deterministic;
  params->allow_tf32 = allow_tf32;
}

// The legacy descriptors (ATen's TensorDescriptor) narrow every size and
// stride to int without a check.
inline void checkFitsLegacyDescriptor(const char* name, const at::Tensor& t) {
  for (size_t i = 0; i != static_cast<size_t>(t.dim()); ++i) {
    TORCH_CHECK(
        t.sizes()[i] <= std::numeric_limits<int>::max() && t.strides()[i] <= std::numeric_limits<int>::max(),
        "cudnn_convolution_bias_add_act: ", name, " of sizes ", t.sizes(), " and strides ", t.strides(),
        " does not fit the 32-bit fields of a cuDNN legacy tensor descriptor; expected every size and stride to be "
        "at most ", std::numeric_limits<int>::max());
  }
}

// 32-bit FNV-1a over every byte of the record.
inline size_t fnv1aHash(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) {
    value ^= bytes[i];
    value *= 0x01000193u;
  }
  return static_cast<size_t>(value);
}

template <typename Params>
struct ParamsHash {
  static_assert(std::is_standard_layout_v<Params>, "Params is not POD");
  // Covers sizeof(Params) bytes, so the argument must have been zeroed before it was filled.
  size_t operator()(const Params& params) const {
    return fnv1aHash(&params, sizeof(Params));
  }
};

template <typename Params>
struct ParamsEqual {
  static_assert(std::is_standard_layout_v<Params>, "Params is not POD");
  // Uses the same bytes as ParamsHash, so records that compare equal also hash equally. Values
  // that are equal but stored differently, such as 0.0 and -0.0, count as different.
  bool operator()(const Params& a, const Params& b) const {
    return std::memcmp(&a, &b, sizeof(Params)) == 0;
  }
};

// A plain record whose every byte, padding included, starts as zero.
template <typename T>
struct ParamsWrapper {
  static_assert(std::is_standard_layout_v<T>, "ParamsWrapper holds plain records only");
  T pod;

  ParamsWrapper() {
    std::memset(&pod, 0, sizeof(T));
  }
  // Copies the bytes instead of the members, because a member-wise copy need not carry the padding
  // over, and the copy could then stop matching its source.
  ParamsWrapper(const ParamsWrapper& other) {
    std::memcpy(&pod, &other.pod, sizeof(T));
  }
  // Moving is a plain byte copy; the source keeps its contents and stays usable as a key.
  ParamsWrapper(ParamsWrapper&& other) noexcept {
    std::memcpy(&pod, &other.pod, sizeof(T));
  }
  ParamsWrapper& operator=(const ParamsWrapper& other) {
    std::memcpy(&pod, &other.pod, sizeof(T));
    return *this;
  }
  ParamsWrapper& operator=(ParamsWrapper&& other) noexcept {
    std::memcpy(&pod, &other.pod, sizeof(T));
    return *this;
  }
  bool operator==(const ParamsWrapper& other) const {
    return std::memcmp(&pod, &other.pod, sizeof(T)) == 0;
  }
};

template <typename Wrapper>
struct ParamsWrapperHash {
  // Hashes the same byte range that the wrapper's operator== compares; the two must stay in step
  // for use in a hash table.
  size_t operator()(const Wrapper& wrapper) const {
    return fnv1aHash(&wrapper.pod, sizeof(wrapper.pod));
  }
};

namespace detail {

template <typename T>
void printList(std::ostream& out, const T* values, int count) {
  out << "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) {
      out << ", ";
    }
    out << values[i];
  }
  out << "]";
}

inline const char* pybool(bool value) {
  return value ? "True" : "False";
}

} // namespace detail

// Prints all three spatial entries whatever the rank, so a 2-D problem with padding 1 shows [1, 1,
// 0].
inline std::ostream& operator<<(std::ostream& out, const ConvolutionParams& params) {
  out << "ConvolutionParams \n";
  out << "    padding = ";
  detail::printList(out, params.padding, kMaxSpatialDim);
  out << "\n    stride = ";
  detail::printList(out, params.stride, kMaxSpatialDim);
  out << "\n    dilation = ";
  detail::printList(out, params.dilation, kMaxSpatialDim);
  out << "\n    groups = " << params.groups << "\n";
  out << "    deterministic = " << (params.deterministic ? "true" : "false") << "\n";
  out << "    allow_tf32 = " << (params.allow_tf32 ? "true" : "false") << "\n";
  return out;
}

// A short Python program that reproduces the failing convolution.
inline std::string repro_from_args(const ConvolutionParams& params) {
  const int dim = params.input_dim;
  std::string partial_dtype;
  switch (params.dataType) {
    case CUDNN_DATA_FLOAT:
      partial_dtype = "float";
      break;
    case CUDNN_DATA_DOUBLE:
      partial_dtype = "double";
      break;
    case CUDNN_DATA_HALF:
      partial_dtype = "half";
      break;
    default:
      partial_dtype = "unsupported";
  }
  const std::string full_dtype = "torch." + partial_dtype;
  // The weight is laid out as output channels, input channels per group, then the kernel. A weight
  // of [64, 16, 3, 3] with 4 groups gives 64 output channels and 16 * 4 = 64 input channels.
  const int out_channels = params.weight_size[0];
  // Multiplied as unsigned so that an overflow wraps instead of being undefined behaviour.
  const int in_channels = static_cast<int>(static_cast<uint32_t>(params.weight_size[1]) *
                                           static_cast<uint32_t>(params.groups));
  const std::string channels_last_xd = dim == 4 ? "channels_last" : "channels_last_3d";
  const bool channels_last = params.memory_format == at::MemoryFormat::ChannelsLast ||
      params.memory_format == at::MemoryFormat::ChannelsLast3d;
  const std::string to_channels_last =
      channels_last ? ".to(memory_format=torch." + channels_last_xd + ")" : std::string();
  // Batch and channels are taken off: an input of 4 dimensions gives 2, which forms the name
  // Conv2d and is the length of the lists below. Ranks of 2 or less give 0 and empty lists.
  const int spatial = dim > 2 ? dim - 2 : 0;

  std::ostringstream ss;
  ss << "You can try to repro this exception using the following code snippet. ";
  ss << "If that doesn't trigger the error, please include your original repro script when reporting this issue.\n\n";
  ss << "import torch\n";
  // This setting and the benchmark flag are read from the global context when the text is built;
  // the deterministic and TF32 flags for cuDNN come from the record and so show what the failing
  // problem used.
  ss << "torch.backends.cuda.matmul.allow_tf32 = " << detail::pybool(at::globalContext().allowTF32CuBLAS()) << "\n";
  ss << "torch.backends.cudnn.benchmark = " << detail::pybool(at::globalContext().benchmarkCuDNN()) << "\n";
  ss << "torch.backends.cudnn.deterministic = " << detail::pybool(params.deterministic) << "\n";
  ss << "torch.backends.cudnn.allow_tf32 = " << detail::pybool(params.allow_tf32) << "\n";
  ss << "data = torch.randn(";
  detail::printList(ss, params.input_size, dim);
  ss << ", dtype=" << full_dtype << ", " << "device='cuda', requires_grad=True)" << to_channels_last << "\n";
  ss << "net = torch.nn.Conv" << spatial << "d(" << in_channels << ", " << out_channels << ", "
     << "kernel_size=";
  // Skips the two channel entries so that only the kernel size is printed.
  detail::printList(ss, params.weight_size + 2, spatial);
  ss << ", " << "padding=";
  detail::printList(ss, params.padding, spatial);
  ss << ", " << "stride=";
  detail::printList(ss, params.stride, spatial);
  ss << ", " << "dilation=";
  detail::printList(ss, params.dilation, spatial);
  ss << ", " << "groups=" << params.groups << ")\n";
  ss << "net = net.cuda()." << partial_dtype << "()" << to_channels_last << "\n";
  ss << "out = net(data)\n";
  ss << "out.backward(torch.randn_like(out))\n";
  // CUDA work runs asynchronously, so the script waits at the end to let a late error surface
  // before it exits.
  ss << "torch.cuda.synchronize()\n\n";
  return ss.str();
}

} // namespace velmora::cuda::cudnn
