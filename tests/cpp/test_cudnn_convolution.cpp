// Host-side logic of the fused convolution: the problem record and its
// byte keys, diagnostics, the legacy path's algorithm rules and cache, the
// graph path's key, plan cache, engine filter, workspace fitting and errata,
// and the operator front's argument preparation.

#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_v7.h"
#include "cuda/cudnn_convolution_v8.h"
#include "cuda/cudnn_utils.h"
#include "tests/cpp/error_text.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace velmora::cuda::cudnn;

// Error texts can carry extra lines after the message, such as a dump of the problem, so the tests
// compare the first line. With no newline, find returns npos and substr keeps the whole text, so
// one-line messages pass through unchanged.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

using velmora::testing::errorOf;

// Stride and dilation are fixed at 1. A test that needs other values calls setConvolutionParams
// itself.
ConvolutionParams paramsFor(
    const at::Tensor& input,
    const at::Tensor& weight,
    std::vector<int64_t> padding,
    bool deterministic = false,
    bool allow_tf32 = true,
    at::MemoryFormat memory_format = at::MemoryFormat::Contiguous,
    int64_t groups = 1) {
  // The record is left uninitialized on purpose of the call below: setConvolutionParams has to
  // define every byte, or hashing and comparing the result would read leftovers from the stack.
  ConvolutionParams params;
  // The number of padding entries sets the number of spatial dimensions, so {1, 1} gives strides
  // and dilations {1, 1}. A caller must pass one padding entry for each spatial dimension of the
  // input.
  std::vector<int64_t> ones(padding.size(), 1);
  setConvolutionParams(&params, input, weight, padding, ones, ones, groups, deterministic, allow_tf32, memory_format);
  return params;
}

// ---------------------------------------------------------------------------
// ConvolutionParams, hashing, equality
// ---------------------------------------------------------------------------

TEST(ConvolutionParamsTest, EqualProblemsGiveEqualBytesAndHashes) {
  const at::Tensor input = at::empty({2, 4, 9, 9});
  const at::Tensor weight = at::empty({6, 4, 3, 3});
  // Different garbage in the records before filling must not matter.
  ConvolutionParams a, b;
  // Two unlike fill patterns make a skipped field or a padding byte show up as a difference. With
  // the same pattern in both records, such a byte would compare equal and go unnoticed.
  std::memset(&a, 0xAB, sizeof(a));
  std::memset(&b, 0x5C, sizeof(b));
  // The argument order here is padding, stride, dilation, groups, deterministic, allow_tf32.
  // Padding 1 and stride 2 differ, so the stride check below would notice the two lists being
  // swapped.
  setConvolutionParams(&a, input, weight, {1, 1}, {2, 2}, {1, 1}, 1, false, true, at::MemoryFormat::Contiguous);
  setConvolutionParams(&b, input, weight, {1, 1}, {2, 2}, {1, 1}, 1, false, true, at::MemoryFormat::Contiguous);
  EXPECT_TRUE(ParamsEqual<ConvolutionParams>()(a, b));
  EXPECT_EQ(ParamsHash<ConvolutionParams>()(a), ParamsHash<ConvolutionParams>()(b));
  EXPECT_EQ(a.input_dim, 4);
  // A 4-D problem fills four of the size slots and two of the three spatial slots. The rest must
  // be zero rather than garbage, since the hash covers the unused slots as well.
  EXPECT_EQ(a.input_size[4], 0);
  EXPECT_EQ(a.weight_size[4], 0);
  EXPECT_EQ(a.padding[2], 0);
  EXPECT_EQ(a.stride[1], 2);
  EXPECT_EQ(a.dilation[2], 0);
  EXPECT_EQ(a.dataType, CUDNN_DATA_FLOAT);
}

// A setting that failed to reach the key would let two different problems share one cached
// algorithm or plan. Each variant changes one argument against the base, so a failure points to a
// single field.
TEST(ConvolutionParamsTest, EachSettingSeparatesKeys) {
  const at::Tensor input = at::empty({2, 4, 9, 9});
  const at::Tensor weight = at::empty({6, 4, 3, 3});
  const ConvolutionParams base = paramsFor(input, weight, {1, 1});
  const std::vector<ConvolutionParams> variants = {
      paramsFor(input, weight, {1, 1}, /*deterministic=*/true),
      paramsFor(input, weight, {1, 1}, false, /*allow_tf32=*/false),
      paramsFor(input, weight, {1, 1}, false, true, at::MemoryFormat::ChannelsLast),
      paramsFor(input, weight, {0, 1}),
      paramsFor(input.to(at::kHalf), weight, {1, 1}),
  };
  for (const auto& variant : variants) {
    EXPECT_FALSE(ParamsEqual<ConvolutionParams>()(base, variant));
  }
}

// The input has an unsupported type and the weight a supported one. The message names Long, which
// shows that the record's data type is taken from the input.
TEST(ConvolutionParamsTest, RejectsWhatDoesNotFitTheRecord) {
  const at::Tensor input = at::empty({2, 4, 9, 9}, at::kLong);
  const at::Tensor weight = at::empty({6, 4, 3, 3});
  ConvolutionParams params;
  // The fill value is a marker for the check after the failed call. It reads back as exactly 0x7F
  // because input_dim is one byte wide; a wider integer would read as a repeated pattern.
  std::memset(&params, 0x7F, sizeof(params));
  EXPECT_EQ(errorOf([&] { paramsFor(input, weight, {1, 1}); }),
            "getCudnnDataTypeFromScalarType() not supported for Long");
  // Nothing was written before the failure.
  EXPECT_THROW(setConvolutionParams(&params, input, weight, {1, 1}, {1, 1}, {1, 1}, 1, false, false,
                                    at::MemoryFormat::Contiguous),
               std::runtime_error);
  EXPECT_EQ(params.input_dim, 0x7F);

  // Six dimensions mean four spatial ones, more than the three slots for padding, stride and
  // dilation. The refusal must come before the copy, which would otherwise run past the arrays.
  // This failure is a c10::Error, unlike the std::runtime_error of an unsupported type.
  const at::Tensor six = at::empty({1, 1, 2, 2, 2, 2});
  EXPECT_THROW(paramsFor(six, six, {0, 0, 0, 0}), c10::Error);
  // Here the input has four dimensions and the weight three. The record holds a single dimension
  // count, taken as common to both, so a mismatch has to be refused.
  const at::Tensor input4 = at::empty({1, 1, 4, 4});
  EXPECT_THROW(paramsFor(input4, at::empty({1, 1, 3}), {0, 0}), c10::Error);
}

// One convolution setting changed against a base problem: the two keys must
// differ, or the changed value must be refused before any key exists.
struct KeyCase {
  const char* name;
  // Edits the settings in place after the base key has been built from them. The argument order is
  // input, padding, stride, dilation, groups, and the lambdas in the table rely on it because they
  // leave the unused arguments unnamed.
  std::function<void(std::vector<int64_t>& input, std::vector<int64_t>& padding, std::vector<int64_t>& stride,
                     std::vector<int64_t>& dilation, int64_t& groups)>
      change;
  const char* refused; // nullptr: a distinct key
};

// GoogleTest finds this overload by argument lookup and prints the name for a failing parameter
// instead of the bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class ConvolutionKeyTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  // Meta tensors: sizes beyond 2^31 cost no memory.
  static ConvolutionParams build(const std::vector<int64_t>& input, const std::vector<int64_t>& padding,
                                 const std::vector<int64_t>& stride, const std::vector<int64_t>& dilation,
                                 int64_t groups) {
    ConvolutionParams params;
    // The weight follows the group count: groups 1 gives {4, 4, 3, 3} and groups 2 gives {4, 2, 3,
    // 3}. The group count therefore has to divide 4. An oversized setting throws from this call.
    setConvolutionParams(&params, at::empty(input, at::device(at::kMeta)),
                         at::empty({4, 4 / groups, 3, 3}, at::device(at::kMeta)), padding, stride, dilation, groups,
                         false, true, at::MemoryFormat::Contiguous);
    return params;
  }
};

TEST_P(ConvolutionKeyTest, ChangedSettingSplitsOrIsRefused) {
  std::vector<int64_t> input{2, 4, 9, 9}, padding{1, 1}, stride{1, 1}, dilation{1, 1};
  int64_t groups = 1;
  // The base must be built before the change is applied, since the change overwrites the same
  // vectors.
  const ConvolutionParams base = build(input, padding, stride, dilation, groups);
  GetParam().change(input, padding, stride, dilation, groups);
  // The operator sends what the key cannot hold to PyTorch before any key
  // is built; the record still refuses it rather than alias another problem.
  const bool fits = velmora::cuda::detail::fitsCudnnInt32Fields(
      input, {4, 4 / groups, 3, 3}, stride, padding, dilation, groups, /*legacy_descriptors=*/false);
  // The operator's early test and the record's own refusal must draw the same line. If the early
  // test accepted a value that the record refuses, the user would get an error instead of the
  // PyTorch fallback.
  EXPECT_EQ(fits, GetParam().refused == nullptr);
  if (GetParam().refused == nullptr) {
    const ConvolutionParams changed = build(input, padding, stride, dilation, groups);
    EXPECT_FALSE(ParamsEqual<ConvolutionParams>()(base, changed));
    // Building the same settings again must give an equal key. This shows that the inequality
    // above comes from the changed setting and not from bytes that vary between two builds.
    EXPECT_TRUE(ParamsEqual<ConvolutionParams>()(changed, build(input, padding, stride, dilation, groups)));
  } else {
    EXPECT_EQ(firstLine(errorOf([&] { build(input, padding, stride, dilation, groups); })), GetParam().refused);
  }
}

// The low 32 bits are all zero, so adding a small number gives a value that truncates to that
// number: 4294967296 + 1 becomes 1, the stride of the base problem.
constexpr int64_t kTwo32 = int64_t{1} << 32;
// 2147483648 is the first value above the int range. Subtracting 1 gives the largest value that
// fits, and -kTwo31 - 1 is the first one below the range.
constexpr int64_t kTwo31 = int64_t{1} << 31;

// The cases sit on both sides of the 32-bit limits. A stride of 2^32+1 and a width of 2^32+9 are
// the sharpest ones: cut to 32 bits they become 1 and 9, exactly the base values, so a silent cast
// would produce the base key and reuse its plan for a different problem.
INSTANTIATE_TEST_SUITE_P(
    Settings,
    ConvolutionKeyTest,
    ::testing::Values(
        KeyCase{"stride 2", [](auto&, auto&, auto& s, auto&, auto&) { s[1] = 2; }, nullptr},
        KeyCase{"stride 2^32+1, which truncates to 1",
                [](auto&, auto&, auto& s, auto&, auto&) { s[1] = kTwo32 + 1; },
                "cudnn_convolution_bias_add_act: stride[1] = 4294967297 does not fit the 32-bit field of the cuDNN "
                "convolution descriptor; expected a value in [-2147483648, 2147483647]"},
        KeyCase{"padding 2^32+1", [](auto&, auto& p, auto&, auto&, auto&) { p[0] = kTwo32 + 1; },
                "cudnn_convolution_bias_add_act: padding[0] = 4294967297 does not fit the 32-bit field of the cuDNN "
                "convolution descriptor; expected a value in [-2147483648, 2147483647]"},
        KeyCase{"padding -2^31-1", [](auto&, auto& p, auto&, auto&, auto&) { p[0] = -kTwo31 - 1; },
                "cudnn_convolution_bias_add_act: padding[0] = -2147483649 does not fit the 32-bit field of the cuDNN "
                "convolution descriptor; expected a value in [-2147483648, 2147483647]"},
        KeyCase{"dilation 2^31", [](auto&, auto&, auto&, auto& d, auto&) { d[1] = kTwo31; },
                "cudnn_convolution_bias_add_act: dilation[1] = 2147483648 does not fit the 32-bit field of the cuDNN "
                "convolution descriptor; expected a value in [-2147483648, 2147483647]"},
        KeyCase{"dilation 2^31-1", [](auto&, auto&, auto&, auto& d, auto&) { d[1] = kTwo31 - 1; }, nullptr},
        KeyCase{"input width 2^32+9, which truncates to 9",
                [](auto& i, auto&, auto&, auto&, auto&) { i[3] = kTwo32 + 9; },
                "cudnn_convolution_bias_add_act: input size[3] = 4294967305 does not fit the 32-bit field of the "
                "cuDNN convolution descriptor; expected a value in [-2147483648, 2147483647]"},
        KeyCase{"batch 3", [](auto& i, auto&, auto&, auto&, auto&) { i[0] = 3; }, nullptr},
        KeyCase{"groups 2", [](auto&, auto&, auto&, auto&, auto& g) { g = 2; }, nullptr}));

TEST(LegacyDescriptorTest, RefusesWideSizesAndStrides) {
  // Sizes fit, but the batch stride is 2^31.
  const at::Tensor wide = at::empty({2, int64_t{1} << 29, 2, 2}, at::device(at::kMeta));
  // The strides multiply up from the last dimension: 1, 2, 2 * 2 = 4, then 536870912 * 4 =
  // 2147483648, one more than an int holds. The total size is irrelevant here, and the meta device
  // avoids allocating it.
  EXPECT_EQ(firstLine(errorOf([&] { checkFitsLegacyDescriptor("z", wide); })),
            "cudnn_convolution_bias_add_act: z of sizes [2, 536870912, 2, 2] and strides [2147483648, 4, 2, 1] does "
            "not fit the 32-bit fields of a cuDNN legacy tensor descriptor; expected every size and stride to be at "
            "most 2147483647");
  // One channel less brings the batch stride to 536870911 * 4 = 2147483644, which fits. The batch
  // size is 1 here, yet the stride of that dimension still has to fit.
  EXPECT_NO_THROW(checkFitsLegacyDescriptor("input", at::empty({1, (int64_t{1} << 29) - 1, 2, 2}, at::device(at::kMeta))));
}

// Structs made of char have no padding, so their size is exactly the number of bytes to be hashed
// and the results can be compared with known FNV-1a values.
struct Bytes1 {
  char c;
};
struct Bytes6 {
  char c[6];
};

TEST(ParamsHashTest, IsFnv1aOverEveryByte) {
  // Worked by hand for one byte: the 32-bit offset basis 0x811C9DC5 xor 0x61 is 0x811C9DA4, and
  // multiplying by the prime 0x01000193 modulo 2^32 gives 0xE40C292C.
  EXPECT_EQ(ParamsHash<Bytes1>()(Bytes1{'a'}), 0xE40C292Cu);
  Bytes6 foobar;
  // Six bytes are copied, which leaves out the terminating zero of the literal. The struct has no
  // room for it, and hashing it would change the value.
  std::memcpy(foobar.c, "foobar", 6);
  EXPECT_EQ(ParamsHash<Bytes6>()(foobar), 0xBF9CF968u);
  ParamsWrapper<Bytes6> wrapper;
  std::memcpy(wrapper.pod.c, "foobar", 6);
  // The wrapper's hash must equal the hash of the plain record it holds, so the wrapper adds
  // nothing of its own to the hashed bytes.
  EXPECT_EQ(ParamsWrapperHash<ParamsWrapper<Bytes6>>()(wrapper), 0xBF9CF968u);
}

TEST(ParamsWrapperTest, StartsZeroedAndCopiesBytes) {
  ParamsWrapper<ConvolutionParams> a;
  ConvolutionParams zero_bytes;
  std::memset(&zero_bytes, 0, sizeof(zero_bytes));
  // The comparison covers padding bytes too. Keys are filled field by field after construction, so
  // padding that did not start at zero would make equal keys differ.
  EXPECT_EQ(std::memcmp(&a.pod, &zero_bytes, sizeof(zero_bytes)), 0);
  a.pod.groups = 3;
  ParamsWrapper<ConvolutionParams> b(a);
  EXPECT_TRUE(b == a);
  ParamsWrapper<ConvolutionParams> c;
  c = a;
  EXPECT_TRUE(c == a);
  // Changing the copy must break the equality, which also shows that assignment copied the bytes
  // and left the two wrappers independent.
  c.pod.allow_tf32 = true;
  EXPECT_FALSE(c == a);
}

// ---------------------------------------------------------------------------
// Translation tables
// ---------------------------------------------------------------------------

TEST(CudnnTypesTest, ScalarTypes) {
  // Quantized int8 shares the cuDNN type of plain int8.
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kChar), CUDNN_DATA_INT8);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kQInt8), CUDNN_DATA_INT8);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kFloat), CUDNN_DATA_FLOAT);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kDouble), CUDNN_DATA_DOUBLE);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kHalf), CUDNN_DATA_HALF);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kBFloat16), CUDNN_DATA_BFLOAT16);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kInt), CUDNN_DATA_INT32);
  EXPECT_EQ(getCudnnDataTypeFromScalarType(at::kByte), CUDNN_DATA_UINT8);
  // Support for a plain type does not carry over to its quantized form: kByte and kInt are
  // accepted above, while kQUInt8 and kQInt32 are refused here. The message ends with the PyTorch
  // name of the type.
  for (auto type : {at::kShort, at::kBool, at::kQUInt8, at::kQInt32, at::kComplexFloat}) {
    EXPECT_EQ(errorOf([&] { getCudnnDataTypeFromScalarType(type); }),
              std::string("getCudnnDataTypeFromScalarType() not supported for ") + c10::toString(type));
  }
}

// The graph path describes an activation as a pointwise operation, so the legacy activation mode
// has to be translated. Identity and swish have counterparts here as well, while clipped ReLU is
// refused with an error rather than mapped to plain ReLU.
TEST(CudnnTypesTest, PointwiseModes) {
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_SIGMOID), CUDNN_POINTWISE_SIGMOID_FWD);
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_RELU), CUDNN_POINTWISE_RELU_FWD);
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_TANH), CUDNN_POINTWISE_TANH_FWD);
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_ELU), CUDNN_POINTWISE_ELU_FWD);
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_IDENTITY), CUDNN_POINTWISE_IDENTITY);
  EXPECT_EQ(getCudnnPointwiseMode(CUDNN_ACTIVATION_SWISH), CUDNN_POINTWISE_SWISH_FWD);
  EXPECT_EQ(firstLine(errorOf([] { getCudnnPointwiseMode(CUDNN_ACTIVATION_CLIPPED_RELU); })),
            "Unsupported pointwise mode");
}

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

TEST(DiagnosticsTest, ParamsPrintOnlySettings) {
  // The printed lists have three entries whatever the problem's dimension, so a 2-D padding of {1,
  // 2} appears as [1, 2, 0]. Sizes and data type are absent from this text; the repro snippet
  // carries them.
  const ConvolutionParams params = paramsFor(at::empty({2, 4, 9, 9}), at::empty({6, 4, 3, 3}), {1, 2}, true, false);
  std::ostringstream ss;
  ss << params;
  EXPECT_EQ(ss.str(),
            "ConvolutionParams \n"
            "    padding = [1, 2, 0]\n"
            "    stride = [1, 1, 0]\n"
            "    dilation = [1, 1, 0]\n"
            "    groups = 1\n"
            "    deterministic = true\n"
            "    allow_tf32 = false\n");
}

TEST(DiagnosticsTest, ReproOfDepthwiseHalfProblem) {
  ConvolutionParams params;
  // In this depthwise problem the weight has 1 input channel per group, and 1 * 32 groups gives
  // the 32 input channels expected in the Conv2d line below.
  setConvolutionParams(&params, at::empty({8, 32, 16, 16}, at::kHalf), at::empty({32, 1, 3, 3}, at::kHalf), {1, 1},
                       {2, 2}, {1, 1}, 32, false, true, at::MemoryFormat::ChannelsLast);
  // These two flags come from the global context and not from the record, so the expected text is
  // assembled from the current values. The cudnn.deterministic and cudnn.allow_tf32 lines come
  // from the record instead.
  const bool tf32 = at::globalContext().allowTF32CuBLAS();
  const bool benchmark = at::globalContext().benchmarkCuDNN();
  const std::string py = [](bool b) { return std::string(b ? "True" : "False"); }(tf32);
  EXPECT_EQ(repro_from_args(params),
            "You can try to repro this exception using the following code snippet. If that doesn't trigger the "
            "error, please include your original repro script when reporting this issue.\n\n"
            "import torch\n"
            "torch.backends.cuda.matmul.allow_tf32 = " + py + "\n"
            "torch.backends.cudnn.benchmark = " + std::string(benchmark ? "True" : "False") + "\n"
            "torch.backends.cudnn.deterministic = False\n"
            "torch.backends.cudnn.allow_tf32 = True\n"
            "data = torch.randn([8, 32, 16, 16], dtype=torch.half, device='cuda', requires_grad=True)"
            ".to(memory_format=torch.channels_last)\n"
            "net = torch.nn.Conv2d(32, 32, kernel_size=[3, 3], padding=[1, 1], stride=[2, 2], dilation=[1, 1], "
            "groups=32)\n"
            "net = net.cuda().half().to(memory_format=torch.channels_last)\n"
            "out = net(data)\n"
            "out.backward(torch.randn_like(out))\n"
            "torch.cuda.synchronize()\n\n");
}

TEST(DiagnosticsTest, ReproOf3dBFloat16Problem) {
  ConvolutionParams params;
  // The spatial sizes and paddings all differ, so a wrong order of dimensions in the snippet would
  // show. The weight {3, 2, 1, 2, 3} reads as 3 output channels, 2 input channels and kernel [1,
  // 2, 3].
  setConvolutionParams(&params, at::empty({1, 2, 4, 5, 6}, at::kBFloat16), at::empty({3, 2, 1, 2, 3}, at::kBFloat16),
                       {0, 1, 2}, {1, 1, 1}, {1, 1, 1}, 1, true, false, at::MemoryFormat::ChannelsLast3d);
  const std::string repro = repro_from_args(params);
  // The snippet has no name for bfloat16 and prints the word unsupported, both as the dtype and in
  // the cast of the module further down. Searching for parts of the text avoids depending on the
  // global flags at its start.
  EXPECT_NE(repro.find("data = torch.randn([1, 2, 4, 5, 6], dtype=torch.unsupported, device='cuda', "
                       "requires_grad=True).to(memory_format=torch.channels_last_3d)\n"),
            std::string::npos);
  EXPECT_NE(repro.find("net = torch.nn.Conv3d(2, 3, kernel_size=[1, 2, 3], padding=[0, 1, 2], stride=[1, 1, 1], "
                       "dilation=[1, 1, 1], groups=1)\n"),
            std::string::npos);
  EXPECT_NE(repro.find("net = net.cuda().unsupported().to(memory_format=torch.channels_last_3d)\n"),
            std::string::npos);
  EXPECT_NE(repro.find("torch.backends.cudnn.deterministic = True\ntorch.backends.cudnn.allow_tf32 = False\n"),
            std::string::npos);
}

TEST(DiagnosticsTest, LegacyErrorMessageForms) {
  const at::Tensor input = at::empty({1, 2, 5, 5});
  const at::Tensor output = at::empty({1, 3, 3, 3});
  const at::Tensor weight = at::empty({3, 2, 3, 3});
  // The three tensors initialize the leading members; the settings are assigned afterwards because
  // they are derived from the same tensors.
  v7::ConvolutionArgs args{input, output, weight};
  args.params = paramsFor(input, weight, {0, 0});
  std::ostringstream dump;
  // The expected dump has three parts in a fixed order: the repro snippet, the settings, then the
  // data addresses. It is built once because every message below ends with it or continues after
  // it.
  dump << repro_from_args(args.params) << args.params << "Pointer addresses: \n"
       << "    input: " << input.const_data_ptr() << "\n"
       << "    output: " << output.const_data_ptr() << "\n"
       << "    weight: " << weight.const_data_ptr() << "\n";
  std::ostringstream printed;
  printed << args;
  EXPECT_EQ(printed.str(), dump.str());

  const std::string bad = cudnnGetErrorString(CUDNN_STATUS_BAD_PARAM);
  const std::string unsupported = cudnnGetErrorString(CUDNN_STATUS_NOT_SUPPORTED);
  // The hint belongs to the not-supported status alone. The bad-parameter messages below go
  // straight from the cuDNN text to the dump.
  const std::string hint = ". This error may appear if you passed in a non-contiguous input.";
  EXPECT_EQ(v7::cudnnErrorMessage(CUDNN_STATUS_BAD_PARAM, args), "cuDNN error: " + bad + "\n" + dump.str());
  EXPECT_EQ(v7::cudnnErrorMessage(CUDNN_STATUS_NOT_SUPPORTED, args),
            "cuDNN error: " + unsupported + hint + "\n" + dump.str());
  // The optional last two arguments append the name of the failing call and its status number. The
  // caller's text already holds the colon and the space, so the number follows directly.
  EXPECT_EQ(v7::cudnnErrorMessage(CUDNN_STATUS_BAD_PARAM, args, "cudnnConvolutionForward: ", 1),
            "cuDNN error: " + bad + "\n" + dump.str() + "cudnnConvolutionForward: 1\n");
  EXPECT_EQ(v7::cudnnErrorMessage(CUDNN_STATUS_NOT_SUPPORTED, args, "cudnnConvolutionBiasActivationForward: ", 7),
            "cuDNN error: " + unsupported + hint + "\n" + dump.str() + "cudnnConvolutionBiasActivationForward: 7\n");
}

// ---------------------------------------------------------------------------
// Legacy path
// ---------------------------------------------------------------------------

TEST(LegacyPathTest, ComputeAndMathTypes) {
  // Half precision is computed as half for two spatial dimensions and as float for three. Bfloat16
  // is computed as float even in two dimensions, though its data stays bfloat16.
  EXPECT_EQ(v7::convolutionComputeType(CUDNN_DATA_HALF, 2), CUDNN_DATA_HALF);
  EXPECT_EQ(v7::convolutionComputeType(CUDNN_DATA_HALF, 3), CUDNN_DATA_FLOAT);
  EXPECT_EQ(v7::convolutionComputeType(CUDNN_DATA_BFLOAT16, 2), CUDNN_DATA_FLOAT);
  EXPECT_EQ(v7::convolutionComputeType(CUDNN_DATA_FLOAT, 3), CUDNN_DATA_FLOAT);
  EXPECT_EQ(v7::convolutionComputeType(CUDNN_DATA_DOUBLE, 2), CUDNN_DATA_DOUBLE);

  // The 16-bit types ask for tensor-op math even with the flag false. For float the flag decides:
  // false gives FMA math, which keeps TF32 out, and true gives the default math. Double gets the
  // default math with the flag false.
  EXPECT_EQ(v7::convolutionMathType(CUDNN_DATA_HALF, false), CUDNN_TENSOR_OP_MATH);
  EXPECT_EQ(v7::convolutionMathType(CUDNN_DATA_BFLOAT16, false), CUDNN_TENSOR_OP_MATH);
  EXPECT_EQ(v7::convolutionMathType(CUDNN_DATA_FLOAT, false), CUDNN_FMA_MATH);
  EXPECT_EQ(v7::convolutionMathType(CUDNN_DATA_FLOAT, true), CUDNN_DEFAULT_MATH);
  EXPECT_EQ(v7::convolutionMathType(CUDNN_DATA_DOUBLE, false), CUDNN_DEFAULT_MATH);
}

TEST(LegacyPathTest, FusedOnlyOnTensorOpsAndNeverForIdentityOutsidePrecompGemm) {
  constexpr auto precomp = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
  constexpr auto winograd = CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD;
  struct Case {
    cudnnMathType_t math;
    cudnnConvolutionFwdAlgo_t algo;
    cudnnActivationMode_t act;
    bool fused;
  };
  // Three conditions meet here: the math type must be one of the tensor-op kinds, the activation
  // must be ReLU or identity, and identity also needs the precomputed GEMM algorithm. The third
  // row fails on the last condition alone, the fourth on the math type alone.
  const Case cases[] = {
      {CUDNN_TENSOR_OP_MATH, precomp, CUDNN_ACTIVATION_IDENTITY, true},
      {CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION, winograd, CUDNN_ACTIVATION_RELU, true},
      {CUDNN_TENSOR_OP_MATH, winograd, CUDNN_ACTIVATION_IDENTITY, false},
      {CUDNN_FMA_MATH, precomp, CUDNN_ACTIVATION_RELU, false},
      {CUDNN_DEFAULT_MATH, precomp, CUDNN_ACTIVATION_IDENTITY, false},
      // The fused call refuses sigmoid and tanh; they follow a plain convolution.
      {CUDNN_TENSOR_OP_MATH, precomp, CUDNN_ACTIVATION_SIGMOID, false},
      {CUDNN_TENSOR_OP_MATH, winograd, CUDNN_ACTIVATION_TANH, false},
  };
  for (const Case& c : cases) {
    // The values are streamed into the failure text because the loop would otherwise not tell
    // which row failed.
    EXPECT_EQ(v7::runsFused(c.math, c.algo, c.act), c.fused) << c.math << " " << c.algo << " " << c.act;
  }
}

cudnnConvolutionFwdAlgoPerf_t perf(cudnnConvolutionFwdAlgo_t algo, cudnnStatus_t status = CUDNN_STATUS_SUCCESS,
                                   cudnnDeterminism_t determinism = CUDNN_DETERMINISTIC) {
  // Zeroing the record first gives defined values to the fields that are not set here, so a copy
  // in the cache holds no garbage.
  cudnnConvolutionFwdAlgoPerf_t p{};
  p.algo = algo;
  p.status = status;
  p.determinism = determinism;
  return p;
}

TEST(LegacyPathTest, ValidAlgorithmsKeepOrderAndDeterminism) {
  // FFT is usable but nondeterministic, and GEMM was reported as unsupported. The remaining two
  // pass both filters, so the deterministic flag should remove exactly one more entry, with the
  // order unchanged because cuDNN's order expresses preference.
  const std::vector<cudnnConvolutionFwdAlgoPerf_t> records = {
      perf(CUDNN_CONVOLUTION_FWD_ALGO_FFT, CUDNN_STATUS_SUCCESS, CUDNN_NON_DETERMINISTIC),
      perf(CUDNN_CONVOLUTION_FWD_ALGO_GEMM, CUDNN_STATUS_NOT_SUPPORTED),
      perf(CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD),
      perf(CUDNN_CONVOLUTION_FWD_ALGO_DIRECT),
  };
  auto algos = [](const std::vector<cudnnConvolutionFwdAlgoPerf_t>& v) {
    std::vector<int> out;
    for (const auto& p : v) {
      out.push_back(p.algo);
    }
    return out;
  };
  EXPECT_EQ(algos(v7::getValidAlgorithms(records.data(), 4, false)),
            (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_FFT, CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD,
                              CUDNN_CONVOLUTION_FWD_ALGO_DIRECT}));
  EXPECT_EQ(algos(v7::getValidAlgorithms(records.data(), 4, true)),
            (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD, CUDNN_CONVOLUTION_FWD_ALGO_DIRECT}));
  // Only the first `count` records count.
  EXPECT_EQ(firstLine(errorOf([&] { v7::getValidAlgorithms(records.data(), 2, true); })),
            "no valid convolution algorithms available in CuDNN");
  EXPECT_EQ(firstLine(errorOf([&] { v7::getValidAlgorithms(records.data(), 0, false); })),
            "no valid convolution algorithms available in CuDNN");
}

TEST(LegacyPathTest, BenchmarkWorkspaceFitsTheLargestFreeBlock) {
  const std::vector<std::pair<cudnnStatus_t, size_t>> sizes = {
      {CUDNN_STATUS_SUCCESS, 100}, {CUDNN_STATUS_NOT_SUPPORTED, 5000}, {CUDNN_STATUS_SUCCESS, 0},
      {CUDNN_STATUS_SUCCESS, 700}, {CUDNN_STATUS_SUCCESS, 2000}};
  // 2000 is over the limit, so 700 wins. A size equal to the limit still fits, as the next line
  // shows. With a limit of 99999 the answer is 2000 and not 5000, because the 5000 entry has a
  // failed status. When nothing larger fits, the result is 0.
  EXPECT_EQ(v7::maxWorkspaceWithin(sizes, 1000), 700u);
  EXPECT_EQ(v7::maxWorkspaceWithin(sizes, 700), 700u);
  EXPECT_EQ(v7::maxWorkspaceWithin(sizes, 99999), 2000u);
  EXPECT_EQ(v7::maxWorkspaceWithin(sizes, 0), 0u);
}

// The algorithm search with fakes in place of cuDNN.
class TryAllAlgorithmsTest : public ::testing::Test {
 protected:
  void run(bool only_use_default) {
    // This list is reset for each run, while the search and clear counters add up over the whole
    // test. That lets a second run show a cache hit by leaving the search count as it was.
    ran.clear();
    v7::tryAllAlgorithms(
        cache, params, only_use_default,
        [&]() {
          ++searches;
          return candidates;
        },
        [&](const cudnnConvolutionFwdAlgoPerf_t& p) {
          // The attempt is recorded before a failure is thrown, so failing candidates appear in
          // the list too. The exception types matter: the search treats out-of-memory, cuDNN and
          // other errors differently.
          ran.push_back(p.algo);
          if (oom.count(p.algo)) {
            TORCH_CHECK_WITH(OutOfMemoryError, false, "out of memory");
          }
          if (cudnn_error.count(p.algo)) {
            TORCH_CHECK_WITH(CuDNNError, false, "cuDNN error: CUDNN_STATUS_EXECUTION_FAILED");
          }
          if (other_error.count(p.algo)) {
            TORCH_CHECK(false, "other");
          }
        },
        [&]() { ++cleared; });
  }

  // Reads the cache without running anything. On a miss it returns -1, which is no cuDNN algorithm
  // number.
  int cachedAlgo() {
    cudnnConvolutionFwdAlgoPerf_t p{};
    return cache.find(params, &p) ? p.algo : -1;
  }

  v7::AlgorithmCache<cudnnConvolutionFwdAlgoPerf_t> cache;
  ConvolutionParams params = paramsFor(at::empty({1, 2, 5, 5}), at::empty({3, 2, 3, 3}), {0, 0});
  std::vector<cudnnConvolutionFwdAlgoPerf_t> candidates = {
      perf(CUDNN_CONVOLUTION_FWD_ALGO_FFT), perf(CUDNN_CONVOLUTION_FWD_ALGO_GEMM),
      perf(CUDNN_CONVOLUTION_FWD_ALGO_DIRECT)};
  std::set<int> oom, cudnn_error, other_error;
  std::vector<int> ran;
  int searches = 0;
  int cleared = 0;
};

// FFT runs out of memory and GEMM fails inside cuDNN. Both are skipped during a search, with the
// allocator's cache cleared after each, hence two clears, and the third candidate is stored.
TEST_F(TryAllAlgorithmsTest, SkipsFailingCandidatesAndCachesTheFirstThatRuns) {
  oom = {CUDNN_CONVOLUTION_FWD_ALGO_FFT};
  cudnn_error = {CUDNN_CONVOLUTION_FWD_ALGO_GEMM};
  run(false);
  EXPECT_EQ(ran, (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_FFT, CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                                   CUDNN_CONVOLUTION_FWD_ALGO_DIRECT}));
  EXPECT_EQ(cleared, 2);
  EXPECT_EQ(cachedAlgo(), CUDNN_CONVOLUTION_FWD_ALGO_DIRECT);

  // A hit goes straight to the run.
  run(false);
  EXPECT_EQ(ran, (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_DIRECT}));
  // The search count is still 1 after two runs, so the second call did not pay for another search.
  EXPECT_EQ(searches, 1);
}

// A cached algorithm can stop fitting when free memory changes. This is treated as a reason to
// search again, and the first candidate that runs replaces the old entry, so the next call does
// not repeat the failure.
TEST_F(TryAllAlgorithmsTest, CachedAlgorithmOutOfMemorySearchesAgain) {
  cache.insert(params, perf(CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD));
  oom = {CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD};
  run(false);
  EXPECT_EQ(ran, (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD, CUDNN_CONVOLUTION_FWD_ALGO_FFT}));
  EXPECT_EQ(cachedAlgo(), CUDNN_CONVOLUTION_FWD_ALGO_FFT);
}

// A cuDNN error is forgiven for a candidate in a search but not for a cached algorithm, which is
// expected to work for this problem. The exception reaches the caller and no search is started.
TEST_F(TryAllAlgorithmsTest, CachedAlgorithmCudnnErrorFailsTheCall) {
  cache.insert(params, perf(CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD));
  cudnn_error = {CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD};
  EXPECT_THROW(run(false), c10::CuDNNError);
  EXPECT_EQ(searches, 0);
}

// Winograd is cached beforehand but must not run when the default algorithm is requested. The
// default then overwrites the entry, so a later ordinary call for the same problem starts from the
// default algorithm.
TEST_F(TryAllAlgorithmsTest, DefaultOnlyRoadIgnoresButWritesTheCache) {
  cache.insert(params, perf(CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD));
  candidates = {perf(CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM)};
  run(true);
  EXPECT_EQ(ran, (std::vector<int>{CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM}));
  EXPECT_EQ(cachedAlgo(), CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM);
}

TEST_F(TryAllAlgorithmsTest, FailsWhenNothingRunsAndPropagatesOtherErrors) {
  oom = {CUDNN_CONVOLUTION_FWD_ALGO_FFT, CUDNN_CONVOLUTION_FWD_ALGO_GEMM, CUDNN_CONVOLUTION_FWD_ALGO_DIRECT};
  EXPECT_EQ(firstLine(errorOf([&] { run(false); })), "Unable to find a valid cuDNN algorithm to run convolution");
  // A search in which every candidate failed must store nothing, or the next call would begin with
  // an algorithm known to fail.
  EXPECT_EQ(cachedAlgo(), -1);
  oom.clear();
  // An error that is neither out-of-memory nor from cuDNN ends the search at once. The list has
  // one entry because GEMM and direct were not tried after FFT threw.
  other_error = {CUDNN_CONVOLUTION_FWD_ALGO_FFT};
  EXPECT_EQ(firstLine(errorOf([&] { run(false); })), "other");
  EXPECT_EQ(ran.size(), 1u);
}

// ---------------------------------------------------------------------------
// Graph path: key
// ---------------------------------------------------------------------------

struct AlignedBuffer {
  // The 64-byte alignment makes an offset into the buffer equal to the alignment under test. The
  // 64 floats take 256 bytes, so the largest offset used, 64, stays inside.
  alignas(64) float data[64];
};

TEST(GraphKeyTest, AlignmentIsTheLargestPowerOfTwoUpTo32) {
  AlignedBuffer buffer{};
  auto at_offset = [&](size_t bytes) {
    // The byte type permits offsets that no float tensor could start at. The tensor does not own
    // the memory, so the buffer has to outlive it.
    return at::from_blob(reinterpret_cast<char*>(buffer.data) + bytes, {4}, at::kByte);
  };
  EXPECT_EQ(v8::getAlignment(at_offset(0)), 32);
  EXPECT_EQ(v8::getAlignment(at_offset(1)), 1);
  EXPECT_EQ(v8::getAlignment(at_offset(2)), 2);
  EXPECT_EQ(v8::getAlignment(at_offset(4)), 4);
  EXPECT_EQ(v8::getAlignment(at_offset(8)), 8);
  EXPECT_EQ(v8::getAlignment(at_offset(16)), 16);
  // 48 is 3 * 16, so 16 is the largest power of two that divides it. The next offset, 64, would
  // allow 64 but is capped at 32, which keeps equally usable addresses from splitting into more
  // keys.
  EXPECT_EQ(v8::getAlignment(at_offset(48)), 16);
  EXPECT_EQ(v8::getAlignment(at_offset(64)), 32);
}

class GraphKeyFixture : public ::testing::Test {
 protected:
  v8::CacheKeyFusedWrapper key(float alpha, bool with_bias = true, const at::Tensor* x_override = nullptr,
                               cudnnPointwiseMode_t mode = CUDNN_POINTWISE_RELU_FWD) {
    // The override swaps in another input of the same shape, so that the address is the only thing
    // that differs between two keys.
    const at::Tensor& xx = x_override ? *x_override : x;
    return v8::CacheKeyFusedWrapper(y, xx, w, z, b, alpha, {1, 1}, {1, 1}, {1, 1}, 1, false, true, mode, with_bias);
  }
  // The input takes 2 * 4 * 8 * 8 = 512 floats. The 8 extra ones leave room for a view of the same
  // shape that starts one float later.
  at::Tensor storage = at::empty({2 * 4 * 8 * 8 + 8});
  at::Tensor x = storage.narrow(0, 0, 2 * 4 * 8 * 8).view({2, 4, 8, 8});
  at::Tensor w = at::empty({6, 4, 3, 3});
  at::Tensor y = at::empty({2, 6, 8, 8});
  at::Tensor z = at::empty({2, 6, 8, 8});
  at::Tensor b = at::empty({1, 6, 1, 1});
};

TEST_F(GraphKeyFixture, EqualCallsShareAKeyAndEachDifferenceSplitsIt) {
  using Hash = ParamsWrapperHash<v8::CacheKeyFusedWrapper>;
  EXPECT_TRUE(key(1.0f) == key(1.0f));
  EXPECT_EQ(Hash()(key(1.0f)), Hash()(key(1.0f)));
  EXPECT_FALSE(key(1.0f) == key(0.5f));
  // Keys are compared as bytes, and the two zeros differ in the sign bit although they compare
  // equal as floats. The effect is merely a separate plan for each.
  EXPECT_FALSE(key(0.0f) == key(-0.0f));
  EXPECT_FALSE(key(1.0f) == key(1.0f, /*with_bias=*/false));
  EXPECT_FALSE(key(1.0f) == key(1.0f, true, nullptr, CUDNN_POINTWISE_TANH_FWD));
  // The same shapes at another address alignment.
  const at::Tensor shifted = storage.narrow(0, 1, 2 * 4 * 8 * 8).view({2, 4, 8, 8});
  // Moving the start by one float adds 4 bytes, so an address on a 32-byte boundary drops to
  // alignment 4. A plan made for the better alignment must not be reused there.
  EXPECT_FALSE(key(1.0f) == key(1.0f, true, &shifted));
  EXPECT_EQ(key(1.0f, true, &shifted).pod.x_alignment, v8::getAlignment(shifted));
}

TEST_F(GraphKeyFixture, NoResidualHasNoAlignment) {
  const v8::CacheKeyFusedWrapper without_z(
      y, x, w, at::Tensor(), b, 0.0f, {1, 1}, {1, 1}, {1, 1}, 1, false, true, CUDNN_POINTWISE_RELU_FWD, true);
  // A real address has an alignment of at least 1, so 0 stands for an absent residual and cannot
  // collide with a present one. The key for alpha 0 with a residual therefore stays different.
  EXPECT_EQ(without_z.pod.z_alignment, 0);
  EXPECT_FALSE(without_z == key(0.0f));
}

TEST(GraphOperandsTest, ZeroScaledResidualIsLeftOutOfTheGraph) {
  const at::Tensor z = at::ones({1, 2, 3, 3});
  // A residual scaled by zero of either sign is dropped. A NaN scale does not compare equal to
  // zero, so the tensor is kept and the NaN can reach the output as it would in plain arithmetic.
  EXPECT_FALSE(v8::graphResidual(z, 0.0f).defined());
  EXPECT_FALSE(v8::graphResidual(z, -0.0f).defined());
  EXPECT_TRUE(v8::graphResidual(z, 0.5f).is_same(z));
  EXPECT_TRUE(v8::graphResidual(z, std::nanf("")).is_same(z));

  const at::Tensor x = at::empty({1, 2, 5, 5}), y = at::empty({1, 3, 3, 3}), w = at::empty({3, 2, 3, 3});
  const at::Tensor b = at::empty({1, 3, 1, 1});
  const v8::GraphBindings with_z = v8::graphBindings(x, y, w, at::ones({1, 3, 3, 3}), b);
  // The identifiers are character codes, and position i in this list belongs to position i in the
  // pointer list. Both lists must leave out the same operands, or a tensor would be bound to
  // another one's address.
  EXPECT_EQ(with_z.uids, (std::vector<int64_t>{'x', 'y', 'w', 'z', 'b'}));
  EXPECT_EQ(with_z.data_ptrs[1], y.data_ptr());
  // Without z, y is bound once, as the output only.
  const v8::GraphBindings without_z = v8::graphBindings(x, y, w, at::Tensor(), b);
  EXPECT_EQ(without_z.uids, (std::vector<int64_t>{'x', 'y', 'w', 'b'}));
  EXPECT_EQ(without_z.data_ptrs,
            (std::vector<void*>{x.data_ptr(), y.data_ptr(), w.data_ptr(), b.data_ptr()}));
}

TEST(GraphOperandsTest, MissingBiasIsLeftOutOfTheGraph) {
  // An undefined bias comes back undefined instead of failing on its missing sizes, so the call
  // for a missing bias needs no branch of its own.
  EXPECT_FALSE(v8::graphBias(at::Tensor(), 4).defined());
  const at::Tensor x = at::empty({1, 2, 5, 5}), y = at::empty({1, 3, 3, 3}), w = at::empty({3, 2, 3, 3});
  const at::Tensor z = at::empty({1, 3, 3, 3});
  EXPECT_EQ(v8::graphBindings(x, y, w, z, at::Tensor()).uids, (std::vector<int64_t>{'x', 'y', 'w', 'z'}));
  EXPECT_EQ(v8::graphBindings(x, y, w, at::Tensor(), at::Tensor()).data_ptrs,
            (std::vector<void*>{x.data_ptr(), y.data_ptr(), w.data_ptr()}));
  const v8::CacheKeyFusedWrapper key(
      y, x, w, z, at::Tensor(), 1.0f, {0, 0}, {1, 1}, {1, 1}, 1, false, true, CUDNN_POINTWISE_RELU_FWD, false);
  // As with the residual, 0 marks the missing operand. The with_bias flag is a separate argument
  // of the key, so a caller has to keep it in step with the tensor it passes.
  EXPECT_EQ(key.pod.b_alignment, 0);
  EXPECT_FALSE(key.pod.with_bias);
}

// Operations present in the graph, by their outputs: the last writes y.
TEST(GraphOperandsTest, OnlyTheCallsOwnStepsAreInTheGraph) {
  using Ids = std::vector<int64_t>;
  // Each flag that is true adds one step after the convolution, so three flags give four outputs
  // and none gives a single one. The final output is y in every case, which means that the last
  // step present writes straight into the result, even when it is the convolution itself.
  EXPECT_EQ(v8::graphOutputIds(true, true, true), (Ids{'C', 'A', 'B', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(true, true, false), (Ids{'C', 'A', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(true, false, true), (Ids{'C', 'A', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(false, false, true), (Ids{'C', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(true, false, false), (Ids{'C', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(false, true, false), (Ids{'C', 'y'}));
  EXPECT_EQ(v8::graphOutputIds(false, false, false), (Ids{'y'}));
}

TEST(GraphOperandsTest, BiasIsBoundPacked) {
  const at::Tensor storage = at::arange(12.0);
  // Taking every second element of 0 to 11 leaves 0, 2, 4, 6, 8 and 10 with stride 2. The graph
  // describes the bias as packed, so binding this memory directly would make cuDNN read 0, 1, 2
  // and so on.
  const at::Tensor strided = storage.slice(0, 0, 12, 2); // 6 channels, stride 2
  // The two dimension counts stand for 2-D and 3-D convolutions: the same six values take the
  // shape [1, 6, 1, 1] or [1, 6, 1, 1, 1], with the channels in dimension 1.
  for (int64_t dim : {4, 5}) {
    const at::Tensor bound = v8::graphBias(strided, dim);
    EXPECT_TRUE(bound.is_contiguous());
    EXPECT_EQ(bound.dim(), dim);
    EXPECT_EQ(bound.size(1), 6);
    EXPECT_EQ(bound.stride(1), 1);
    EXPECT_TRUE(bound.flatten().equal(strided));
  }
  // A packed bias is viewed, not copied.
  const at::Tensor packed = at::arange(6.0);
  EXPECT_EQ(v8::graphBias(packed, 4).data_ptr(), packed.data_ptr());
}

TEST(GraphDescriptorTest, SizeOneDimensionsGetPackedStrides) {
  // [N, C, 1, W] channels-last: order 1, 3, 2, 0, so dimension 2 gets C * W.
  const at::Tensor cl = at::empty({2, 3, 1, 5}).contiguous(at::MemoryFormat::ChannelsLast);
  EXPECT_EQ(v8::descriptorStrides(cl.sizes(), cl.strides(), at::MemoryFormat::ChannelsLast),
            (std::vector<int64_t>{15, 1, 15, 3}));
  const at::Tensor contiguous = at::empty({2, 3, 1, 5});
  // The stride of a size-one dimension is arbitrary in PyTorch, and 99 stands for such a value. It
  // is replaced by the size times the stride of the next dimension, 5 * 1 = 5, while the strides
  // of longer dimensions stay as given.
  EXPECT_EQ(v8::descriptorStrides(contiguous.sizes(), {15, 5, 99, 1}, at::MemoryFormat::Contiguous),
            (std::vector<int64_t>{15, 5, 5, 1}));
  // N = 1: the batch stride is the product of the other sizes.
  EXPECT_EQ(v8::descriptorStrides({1, 3, 4, 5}, {999, 20, 5, 1}, at::MemoryFormat::Contiguous),
            (std::vector<int64_t>{60, 20, 5, 1}));
  EXPECT_EQ(v8::descriptorStrides({1, 3, 4, 5}, {999, 1, 15, 3}, at::MemoryFormat::ChannelsLast),
            (std::vector<int64_t>{60, 1, 15, 3}));
}

TEST(GraphDescriptorTest, ConvolutionComputeType) {
  // The results match those of the legacy path for the same types and dimensions, so both paths
  // compute a given problem in the same precision.
  EXPECT_EQ(v8::convolutionComputeType(CUDNN_DATA_HALF, at::kHalf, 2), CUDNN_DATA_HALF);
  EXPECT_EQ(v8::convolutionComputeType(CUDNN_DATA_HALF, at::kHalf, 3), CUDNN_DATA_FLOAT);
  EXPECT_EQ(v8::convolutionComputeType(CUDNN_DATA_BFLOAT16, at::kBFloat16, 2), CUDNN_DATA_FLOAT);
  EXPECT_EQ(v8::convolutionComputeType(CUDNN_DATA_FLOAT, at::kFloat, 2), CUDNN_DATA_FLOAT);
}

// ---------------------------------------------------------------------------
// Graph path: plan cache
// ---------------------------------------------------------------------------

struct TinyKey {
  int id;
};
using Key = ParamsWrapper<TinyKey>;

// The wrapper starts zeroed and the key holds a single int, so two keys with the same id are equal
// byte for byte.
Key keyOf(int id) {
  Key key;
  key.pod.id = id;
  return key;
}

using PlanCache = v8::BenchmarkCache<std::string, Key>;

// Turns a hit into the stored text and a miss into a marker. A lookup also counts as a use of the
// key, so calling this changes which entry is evicted next, and the order of the checks below
// matters.
std::string found(PlanCache& cache, int id) {
  const std::string* plan = cache.find(keyOf(id));
  return plan ? *plan : "<miss>";
}

TEST(PlanCacheTest, LimitOneEvictsThePreviousKey) {
  PlanCache cache(1);
  cache.update(keyOf(1), "a");
  cache.update(keyOf(2), "b");
  EXPECT_EQ(found(cache, 1), "<miss>");
  EXPECT_EQ(found(cache, 2), "b");
}

TEST(PlanCacheTest, FindRefreshesRecency) {
  PlanCache cache(2);
  cache.update(keyOf(1), "a");
  cache.update(keyOf(2), "b");
  // This lookup is part of the scenario. Key 1 was the older entry, and the lookup makes key 2 the
  // oldest, so adding key 3 evicts 2. Without it, 1 would be lost.
  EXPECT_EQ(found(cache, 1), "a");
  cache.update(keyOf(3), "c");
  EXPECT_EQ(found(cache, 2), "<miss>");
  EXPECT_EQ(found(cache, 1), "a");
  EXPECT_EQ(found(cache, 3), "c");
}

TEST(PlanCacheTest, UpdateOfPresentKeyReplacesWithoutEvicting) {
  PlanCache cache(2);
  cache.update(keyOf(1), "a");
  cache.update(keyOf(2), "b");
  // The cache is full at this point, but replacing the value of a present key needs no room.
  // Treating it as a new key would evict 2 for nothing.
  cache.update(keyOf(1), "a2");
  EXPECT_EQ(cache.engine_cache.size(), 2u);
  EXPECT_EQ(found(cache, 2), "b");
  // This lookup has to come after that of key 2. It leaves key 1 as the most recently used, so key
  // 2 is the one to go below.
  EXPECT_EQ(found(cache, 1), "a2");
  // 1 was refreshed last, so 2 goes next.
  cache.update(keyOf(3), "c");
  EXPECT_EQ(found(cache, 2), "<miss>");
}

TEST(PlanCacheTest, LimitZeroIsUnbounded) {
  PlanCache cache(0);
  for (int i = 0; i < 50; ++i) {
    cache.update(keyOf(i), std::to_string(i));
  }
  // Updating a present key works without a recency list, and the size stays at 50.
  cache.update(keyOf(7), "seven");
  EXPECT_EQ(found(cache, 0), "0");
  EXPECT_EQ(found(cache, 7), "seven");
  EXPECT_EQ(cache.engine_cache.size(), 50u);
  // With no limit nothing is evicted, so the recency list is not maintained and stays empty. Code
  // that walks the list to visit the plans would miss all of them in this mode.
  EXPECT_TRUE(cache.engine_cache_order.empty());
}

TEST(PlanCacheTest, NegativeLimitStoresNothing) {
  PlanCache cache(-1);
  cache.update(keyOf(1), "a");
  // A negative limit turns storing off. The update succeeds quietly and the next lookup misses, so
  // the plan has to be built again for every call.
  EXPECT_EQ(found(cache, 1), "<miss>");
  EXPECT_TRUE(cache.engine_cache.empty());
}

struct LimitCase {
  const char* text;
  // No value means that the text gave no usable number, which is different from 0, the value for
  // an unbounded cache.
  std::optional<int> expected;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class LRUCacheLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LRUCacheLimitTest, ParsesLikeStoi) {
  EXPECT_EQ(v8::parseLRUCacheLimit(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// As with stoi, leading spaces are skipped and text after the digits is ignored, so "12abc" gives
// 12. Where stoi would throw, for no digits or a value beyond int, the result is empty instead:
// 2147483647 is accepted and 2147483648 is not.
INSTANTIATE_TEST_SUITE_P(
    Values,
    LRUCacheLimitTest,
    ::testing::Values(
        LimitCase{"", std::nullopt},
        LimitCase{"abc", std::nullopt},
        LimitCase{"42", 42},
        LimitCase{"12abc", 12},
        LimitCase{"  7", 7},
        LimitCase{"-1", -1},
        LimitCase{"0", 0},
        LimitCase{"2147483647", 2147483647},
        LimitCase{"2147483648", std::nullopt},
        LimitCase{"99999999999", std::nullopt}));

// ---------------------------------------------------------------------------
// Graph path: engine filter, workspace fitting, errata
// ---------------------------------------------------------------------------

TEST(EngineFilterTest, RejectsByNumericalNotes) {
  // A set of notes plays the part of an engine configuration, and the filter asks through a
  // predicate, so the rules can be tried without creating a cuDNN engine.
  auto rejects = [](std::set<cudnnBackendNumericalNote_t> notes, bool deterministic, bool allow_tf32,
                    c10::ScalarType type) {
    return v8::rejectsEngineConfig(
        [&](cudnnBackendNumericalNote_t note) { return notes.count(note) != 0; }, deterministic, allow_tf32, type);
  };
  constexpr auto nondet = CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC;
  constexpr auto down = CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS;
  constexpr auto tc = CUDNN_NUMERICAL_NOTE_TENSOR_CORE;
  // Nondeterministic engines are refused on request alone. Engines that convert their inputs down
  // are refused even with the permissive flags. Tensor cores matter for float without TF32, where
  // they would lower the precision, while half and bfloat16 inputs use them without that loss.
  EXPECT_FALSE(rejects({nondet}, false, false, at::kHalf));
  EXPECT_TRUE(rejects({nondet}, true, false, at::kHalf));
  EXPECT_TRUE(rejects({down}, false, true, at::kHalf));
  EXPECT_TRUE(rejects({tc}, false, false, at::kFloat));
  EXPECT_FALSE(rejects({tc}, false, true, at::kFloat));
  EXPECT_FALSE(rejects({tc}, false, false, at::kHalf));
  EXPECT_FALSE(rejects({tc}, false, false, at::kBFloat16));
  EXPECT_FALSE(rejects({}, true, false, at::kFloat));
}

class WorkspaceFitTest : public ::testing::Test {
 protected:
  std::vector<size_t> fit(const std::vector<int64_t>& sizes, size_t max_block) {
    // The result holds positions in the list of sizes, not the sizes themselves, so the caller can
    // pick the matching plans.
    return v8::fitPlansToWorkspace(
        sizes, max_block,
        [&](size_t size) {
          attempts.push_back(size);
          if (size > allocatable) {
            TORCH_CHECK_WITH(OutOfMemoryError, false, "out of memory");
          }
        },
        [&]() { ++cleared; });
  }
  // By default the fake allocator grants every request. A test lowers this value to make larger
  // requests fail.
  size_t allocatable = SIZE_MAX;
  std::vector<size_t> attempts;
  int cleared = 0;
};

TEST_F(WorkspaceFitTest, KeepsPlansThatFitTheLargestFreeBlock) {
  // 5000 exceeds the block limit and its plan is dropped. The largest size left, 300, is allocated
  // once, which covers the smaller plans as well, and positions 0, 1 and 3 remain.
  EXPECT_EQ(fit({0, 300, 5000, 100}, 1000), (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(attempts, (std::vector<size_t>{300}));
}

TEST_F(WorkspaceFitTest, NothingFitsNothingAllocated) {
  // With every plan over the limit the list is empty and no exception is raised, in contrast to
  // the terabyte case below. The allocator is not asked at all.
  EXPECT_TRUE(fit({5000, 6000}, 1000).empty());
  EXPECT_TRUE(attempts.empty());
}

TEST_F(WorkspaceFitTest, HalvesWhileTheAllocatorIsOutOfMemory) {
  allocatable = 250;
  // The attempts go 1000, 500, 250, with a cache clear after each of the two failures. At 250 the
  // allocation works, and the plans needing 0 and 200 bytes fit, at positions 1 and 2. The plan of
  // 600 is lost although it passed the block limit.
  EXPECT_EQ(fit({1000, 0, 200, 600}, 4096), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(attempts, (std::vector<size_t>{1000, 500, 250}));
  EXPECT_EQ(cleared, 2);
  allocatable = 0;
  attempts.clear();
  // Integer halving takes 3 to 1 and then to 0, where no allocation is needed and the loop ends.
  // The plan that needs no workspace survives, so a full device can still run it.
  EXPECT_EQ(fit({3, 0}, 4096), (std::vector<size_t>{1}));
  EXPECT_EQ(attempts, (std::vector<size_t>{3, 1}));
}

TEST_F(WorkspaceFitTest, TerabyteWorkspaceIsOutOfMemory) {
  constexpr int64_t tib = int64_t{1} << 40;
  // Sizes of 2^40 bytes and up are discarded whatever the block limit says. If no size is below
  // that bound the call throws, and the allocator is not tried. One byte less, 2^40 - 1, is
  // treated as an ordinary size.
  EXPECT_THROW(fit({tib}, SIZE_MAX), c10::OutOfMemoryError);
  EXPECT_EQ(firstLine(errorOf([&] { fit({tib}, SIZE_MAX); })), "Not enough memory for workspace!");
  EXPECT_TRUE(attempts.empty());
  EXPECT_EQ(fit({tib - 1}, SIZE_MAX), (std::vector<size_t>{0}));
  EXPECT_EQ(attempts, (std::vector<size_t>{static_cast<size_t>(tib - 1)}));
}

TEST(ErrataTest, RulesBlockPlansByOperationAndEngine) {
  const auto errata = nlohmann::json::parse(R"({"version": 1, "rules": [
      {"rule_id": "a", "operation": "ConvFwd", "engine": 1},
      {"rule_id": "b", "operation": "ConvFwd", "engine": 7, "knob": ["k2=3"]}]})");
  // Rule a lists no knobs, so it blocks every plan of engine 1, with or without knob text in the
  // name.
  EXPECT_TRUE(v8::planBlockedByErrata(errata, "ConvFwd_eng1_k2=1"));
  EXPECT_TRUE(v8::planBlockedByErrata(errata, "ConvFwd_eng1"));
  // The text for engine 1 is also the beginning of the text for engine 12, so a plain prefix match
  // would block this plan by mistake.
  EXPECT_FALSE(v8::planBlockedByErrata(errata, "ConvFwd_eng12_k2=1"));
  // Rule b needs its knob to match in addition to the operation and engine: k2=3 is blocked and
  // k2=4 is not.
  EXPECT_TRUE(v8::planBlockedByErrata(errata, "ConvFwd_eng7_k2=3"));
  EXPECT_FALSE(v8::planBlockedByErrata(errata, "ConvFwd_eng7_k2=4"));
  EXPECT_FALSE(v8::planBlockedByErrata(errata, "ConvBwdData_eng1_k2=1"));
}

struct ErrataDocumentCase {
  const char* document;
  const char* problem; // nullptr: usable
};

class ErrataDocumentTest : public ::testing::TestWithParam<ErrataDocumentCase> {};

TEST_P(ErrataDocumentTest, ProblemOrUsable) {
  const auto document = nlohmann::json::parse(GetParam().document);
  // The check has to come before the document is used for planning, since it is what guarantees
  // the types that planBlockedByErrata reads.
  const std::optional<std::string> problem = v8::errataDocumentProblem(document);
  if (GetParam().problem == nullptr) {
    EXPECT_EQ(problem, std::nullopt);
    // A usable document is read without a JSON exception.
    EXPECT_NO_THROW(v8::planBlockedByErrata(document, "ConvFwd_eng1_k2=1"));
  } else {
    EXPECT_EQ(problem, std::optional<std::string>(GetParam().problem));
  }
}

// Rules are counted from 0 in the messages, so the second rule is reported as rule 1. Missing
// rules are acceptable, as are the optional version bounds and knobs, but operation and engine are
// required. The value 1.5 shows that a JSON number alone is not enough for an engine.
INSTANTIATE_TEST_SUITE_P(
    Documents,
    ErrataDocumentTest,
    ::testing::Values(
        ErrataDocumentCase{R"({"version": 1})", nullptr},
        ErrataDocumentCase{R"({"rules": []})", nullptr},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": 1, "cudnn_version_start": 8000,
                               "cudnn_version_end": 99999, "knob": ["k2=1"], "rule_id": "x"}]})",
                           nullptr},
        ErrataDocumentCase{"[1, 2]", "the document is a JSON array, not an object"},
        ErrataDocumentCase{R"({"rules": {"operation": "ConvFwd"}})", "\"rules\" is a JSON object, not an array"},
        ErrataDocumentCase{R"({"rules": [3]})", "rule 0: a JSON number, not an object"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd"}]})", "rule 0: \"engine\" is missing"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": 1}, {"operation": 3, "engine": 1}]})",
                           "rule 1: \"operation\" must be a string, got a JSON number"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": "1"}]})",
                           "rule 0: \"engine\" must be an integer, got a JSON string"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": 1.5}]})",
                           "rule 0: \"engine\" must be an integer, got a JSON number"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": 1, "cudnn_version_end": -1}]})",
                           "rule 0: \"cudnn_version_end\" must be a non-negative integer, got a JSON number"},
        ErrataDocumentCase{R"({"rules": [{"operation": "ConvFwd", "engine": 1, "knob": [1]}]})",
                           "rule 0: \"knob\" must be an array of strings, got a JSON array"}));

// Files in a fresh folder, removed afterwards.
class ErrataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array because mkdtemp replaces the six X characters in place. The
    // folder is new for each test, so runs in parallel do not disturb each other.
    char pattern[] = "/tmp/velmora-errata-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // rmdir removes empty folders only, so each file a test creates has to be in this list. A path
    // listed twice does no harm, as the second unlink simply fails.
    for (const auto& path : created) {
      ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // Opening with "wb" empties an existing file, so a test can write the same name again to
    // change its content. Closing the file before returning makes the text visible to the reader.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    created.push_back(path);
    return path;
  }
  std::string dir;
  std::vector<std::string> created;
};

TEST_F(ErrataFileTest, ReadsAUsableFile) {
  const v8::ErrataFile file = v8::readErrataFile(
      write("ok.json", R"({"rules": [{"operation": "ConvFwd", "engine": 1}]})"));
  // This has to stop the test on failure, because the lines below dereference the document.
  ASSERT_TRUE(file.document.has_value()) << file.problem;
  EXPECT_TRUE(file.problem.empty());
  EXPECT_TRUE(v8::planBlockedByErrata(*file.document, "ConvFwd_eng1_k2=1"));
  EXPECT_FALSE(v8::planBlockedByErrata(*file.document, "ConvFwd_eng2_k2=1"));
}

TEST_F(ErrataFileTest, UnusableFilesGiveTheReason) {
  auto problem = [](const std::string& path) {
    const v8::ErrataFile file = v8::readErrataFile(path);
    EXPECT_FALSE(file.document.has_value());
    return file.problem;
  };
  // The text in parentheses is the system's own error message, which tells a missing file apart
  // from one that cannot be read.
  EXPECT_EQ(problem(dir + "/absent.json"), "cannot open it (No such file or directory)");
  EXPECT_EQ(problem(dir), "it is not a regular file");
  // rfind with position 0 tests whether the text starts with the prefix. The rest of the message
  // comes from the JSON library and is not fixed here.
  EXPECT_EQ(problem(write("bad.json", "{\"rules\": [")).rfind("it is not valid JSON ([json.exception.parse_error", 0),
            0u);
  EXPECT_EQ(problem(write("type.json", R"({"rules": [{"operation": "ConvFwd", "engine": "1"}]})")),
            "rule 0: \"engine\" must be an integer, got a JSON string");
}

TEST_F(ErrataFileTest, ReadsAtMostOneMebibyte) {
  const std::string body = R"({"rules": []})";
  // JSON allows spaces before the document, so padding brings the file to exactly the limit
  // without changing its meaning: 1048563 spaces plus the 13 bytes of the body make 1048576. One
  // more space puts the second file over the limit.
  std::string padded(v8::kMaxErrataFileBytes - body.size(), ' ');
  EXPECT_TRUE(v8::readErrataFile(write("full.json", padded + body)).document.has_value());
  const v8::ErrataFile large = v8::readErrataFile(write("large.json", padded + " " + body));
  EXPECT_FALSE(large.document.has_value());
  EXPECT_EQ(large.problem, "it is larger than 1048576 bytes");
}

TEST_F(ErrataFileTest, AFifoDoesNotBlock) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Listed by hand because it was not made through write; otherwise the folder would not be empty
  // at the end and would stay behind.
  created.push_back(fifo);
  // A plain open for reading waits until someone opens the FIFO for writing, and nobody does here.
  // The read runs on its own thread so that the test can notice the wait after 20 seconds instead
  // of hanging.
  auto reading = std::async(std::launch::async, [&] { return v8::readErrataFile(fifo); });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release a reader blocked in open() so that the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if no reader is waiting, so this release step cannot
    // block either.
    if (fd >= 0) {
      ::close(fd);
    }
    ADD_FAILURE() << "reading the errata FIFO blocked";
  }
  const v8::ErrataFile file = reading.get();
  EXPECT_FALSE(file.document.has_value());
  EXPECT_EQ(file.problem, "it is not a regular file");
}

// Collects the warnings raised while it is installed.
class Warnings : public c10::WarningHandler {
 public:
  Warnings() : guard_(this) {}
  void process(const c10::Warning& warning) override {
    // The text is copied out because the warning object belongs to the code that raised it.
    messages.push_back(warning.msg());
  }
  std::vector<std::string> messages;

 private:
  // Installs the handler for the lifetime of the object and restores the previous one afterwards.
  // As the last member it is constructed after the message list and destroyed before it, so no
  // warning can reach a list that does not exist.
  c10::WarningUtils::WarningHandlerGuard guard_;
};

TEST_F(ErrataFileTest, ProcessErrataLoadsOnceAndWarnsOnce) {
  // The only caller of processErrata in this binary, and ctest runs each case
  // in a process of its own.
  const std::string path = write("broken.json", R"({"rules": [{"operation": "ConvFwd", "engine": [1]}]})");
  ::setenv("CUDNN_ERRATA_JSON_FILE", path.c_str(), 1);
  // Must be in place before the first call, the only one that warns. The variable naming the file
  // has to be set by then too.
  Warnings warnings;
  EXPECT_EQ(v8::processErrata(), nullptr);
  EXPECT_EQ(v8::processErrata(), nullptr);
  // Mending the file later changes nothing: it was read once.
  write("broken.json", R"({"rules": []})");
  // The file is valid now, yet the answer is still null and the warning count stays at one. A
  // process therefore has to be restarted to pick up a changed errata file.
  EXPECT_EQ(v8::processErrata(), nullptr);
  ::unsetenv("CUDNN_ERRATA_JSON_FILE");
  // Ends the test if the count is wrong, since the next check reads the first entry.
  ASSERT_EQ(warnings.messages.size(), 1u);
  EXPECT_EQ(warnings.messages[0],
            "cudnn_convolution_bias_add_act: ignoring the cuDNN errata file (CUDNN_ERRATA_JSON_FILE) \"" + path +
                "\": rule 0: \"engine\" must be an integer, got a JSON array; planning without errata");
}

// ---------------------------------------------------------------------------
// Operator front
// ---------------------------------------------------------------------------

namespace front = velmora::cuda::detail;

TEST(ConvolutionFrontTest, ActivationNames) {
  // None and the name identity lead to the same mode. Matching is case-sensitive, so "Relu" below
  // is an error and not read as relu.
  EXPECT_EQ(front::parseActivationMode(std::nullopt), CUDNN_ACTIVATION_IDENTITY);
  EXPECT_EQ(front::parseActivationMode("identity"), CUDNN_ACTIVATION_IDENTITY);
  EXPECT_EQ(front::parseActivationMode("sigmoid"), CUDNN_ACTIVATION_SIGMOID);
  EXPECT_EQ(front::parseActivationMode("relu"), CUDNN_ACTIVATION_RELU);
  EXPECT_EQ(front::parseActivationMode("tanh"), CUDNN_ACTIVATION_TANH);
  EXPECT_EQ(
      firstLine(errorOf([] { front::parseActivationMode("Relu"); })),
      "Unsupported activation mode: Relu; cudnn_convolution_bias_add_act expects None, 'identity', 'sigmoid', "
      "'relu' or 'tanh'");
}

TEST(ConvolutionFrontTest, ExpandParamIfNeeded) {
  // A single value is repeated for each spatial dimension, and a list of the right length is
  // returned unchanged. Other lengths are refused, including an empty list for one dimension,
  // which has no value to repeat.
  EXPECT_EQ(front::expand_param_if_needed({3}, "stride", 2), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(front::expand_param_if_needed({1, 2}, "stride", 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(firstLine(errorOf([] { front::expand_param_if_needed({1, 2, 3}, "stride", 2); })),
            "expected stride to be a single integer value or a list of 2 values to match the convolution "
            "dimensions, but got stride=[1, 2, 3]");
  EXPECT_EQ(firstLine(errorOf([] { front::expand_param_if_needed({}, "padding", 1); })),
            "expected padding to be a single integer value or a list of 1 values to match the convolution "
            "dimensions, but got padding=[]");
}

TEST(ConvolutionFrontTest, OneDimensionalViews) {
  const at::Tensor t = at::arange(24).view({2, 3, 4});
  const at::Tensor v = front::view4d(t);
  // A height of 1 goes in at dimension 2, which turns a 1-D convolution into a 2-D one over a
  // single row. view3d undoes this, and each function refuses the other's input by its dimension
  // count.
  EXPECT_EQ(v.sizes(), (std::vector<int64_t>{2, 3, 1, 4}));
  EXPECT_TRUE(front::view3d(v).equal(t));
  EXPECT_EQ(firstLine(errorOf([&] { front::view4d(v); })), "expected 3D tensor, got tensor with 4 dimensions instead");
  EXPECT_EQ(firstLine(errorOf([&] { front::view3d(t); })), "expected 4D tensor, got tensor with 3 dimensions instead");
}

// Sizes and settings as the caller passes them: what cuDNN's 32-bit fields
// cannot hold takes the composite road, judged in the caller's dimensions
// (a 1-D convolution's stride[0] and input size[2], not those of its 2-D view).
struct FitCase {
  const char* name;
  // The settings may be given as a single value for several dimensions, as a user may pass them,
  // so the check has to work before they are expanded.
  std::vector<int64_t> input, weight, stride, padding, dilation;
  int64_t groups;
  // Adds the strides of the input and output tensors to what has to fit, since the legacy tensor
  // descriptors store them in 32 bits.
  bool legacy_descriptors;
  bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.name;
}

class CudnnInt32FieldsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(CudnnInt32FieldsTest, WhatDoesNotFitLeavesForPyTorch) {
  const FitCase& c = GetParam();
  // Stride comes before padding here, while setConvolutionParams takes padding first. The types
  // are the same, so the compiler does not catch a swap.
  EXPECT_EQ(front::fitsCudnnInt32Fields(c.input, c.weight, c.stride, c.padding, c.dilation, c.groups,
                                        c.legacy_descriptors),
            c.fits);
}

// The largest value that a 32-bit field holds, 2147483647.
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// The stride cases multiply out as follows. An input of {1, 65536, 65536} has batch stride 65536 *
// 65536 = 2^32, although every size fits. A width of 2147483647 with a kernel of 1 keeps that
// width in the output, so two output channels give a batch stride of 4294967294, which is too
// large, and one channel gives 2147483647, which just fits.
INSTANTIATE_TEST_SUITE_P(
    Problems,
    CudnnInt32FieldsTest,
    ::testing::Values(
        FitCase{"1-D", {2, 4, 9}, {6, 4, 3}, {1}, {0}, {1}, 1, true, true},
        FitCase{"1-D stride[0] 2^32+1", {2, 4, 9}, {6, 4, 3}, {kTwo32 + 1}, {0}, {1}, 1, false, false},
        FitCase{"1-D input size[2] 2^32+9", {1, 1, kTwo32 + 9}, {1, 1, 3}, {1}, {0}, {1}, 1, false, false},
        FitCase{"1-D dilation[0] 2^31", {2, 4, 9}, {6, 4, 3}, {1}, {0}, {kTwo31}, 1, false, false},
        FitCase{"1-D dilation[0] 2^31-1", {2, 4, 9}, {6, 4, 3}, {1}, {0}, {kTwo31 - 1}, 1, false, true},
        FitCase{"2-D padding[1] -2^31-1", {2, 4, 9, 9}, {6, 4, 3, 3}, {1}, {0, -kTwo31 - 1}, {1}, 1, false, false},
        FitCase{"2-D weight size[0] 2^31", {2, 4, 9, 9}, {kTwo31, 4, 3, 3}, {1}, {0}, {1}, 1, false, false},
        FitCase{"2-D groups 2^32", {2, 4, 9, 9}, {6, 4, 3, 3}, {1}, {0}, {1}, kTwo32, false, false},
        FitCase{"3-D stride[2] 2^31", {1, 1, 4, 4, 4}, {1, 1, 1, 1, 1}, {1, 1, kTwo31}, {0}, {1}, 1, false, false},
        // The graph API takes 64-bit strides; the legacy descriptors do not.
        FitCase{"input batch stride 2^32, graph", {1, 1 << 16, 1 << 16}, {1, 1 << 16, 1}, {1}, {0}, {1}, 1, false,
                true},
        FitCase{"input batch stride 2^32, legacy", {1, 1 << 16, 1 << 16}, {1, 1 << 16, 1}, {1}, {0}, {1}, 1, true,
                false},
        FitCase{"output batch stride 2^32-2, legacy", {1, 1, kIntMax}, {2, 1, 1}, {1}, {0}, {1}, 1, true, false},
        FitCase{"output batch stride 2^31-1, legacy", {1, 1, kIntMax}, {1, 1, 1}, {1}, {0}, {1}, 1, true, true},
        // A list of the wrong length is the cuDNN road's to refuse, with its own message.
        FitCase{"stride of three entries for 2-D", {2, 4, 9, 9}, {6, 4, 3, 3}, {1, 1, 1}, {0}, {1}, 1, true,
                true}));

} // namespace
