// Gates of the cuDNN attention operator, with the device properties and the
// cuDNN release injected.

#include "cuda/cudnn_sdpa.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace velmora::cuda::sdpa;

// Collects the warnings the gates emit.
class WarningCollector : public c10::WarningHandler {
 public:
  // Runs in place of the usual warning output while a WarningHandlerGuard points at this object,
  // so emitted warnings end up in messages and can be compared word for word.
  void process(const c10::Warning& warning) override {
    messages.push_back(warning.msg());
  }
  // Holds the texts in the order they were emitted. Tests index into it, so a gate that reorders
  // or adds warnings changes what they see.
  std::vector<std::string> messages;
};

// The braces zero the whole struct first, so a gate sees 0 in any device property other than major
// and minor.
cudaDeviceProp deviceOf(int major, int minor) {
  cudaDeviceProp props{};
  props.major = major;
  props.minor = minor;
  return props;
}

// Builds parameters without an attention mask. The tensors are taken by value and moved in, so
// their sizes, strides and dtype reach the gate exactly as the test made them.
sdp_params paramsOf(at::Tensor q, at::Tensor k, at::Tensor v, double dropout = 0.0) {
  return sdp_params{std::move(q), std::move(k), std::move(v), std::nullopt, dropout, false};
}

// Query is [2, 4, s_q, head_dim], while key and value share [2, 4, s_k, head_dim]. For example
// (16, 24, 8) gives a [2, 4, 16, 8] query against [2, 4, 24, 8] key and value. The tensors live on
// the CPU and their contents are uninitialised, so tests may depend only on metadata.
sdp_params contiguousParams(int64_t s_q, int64_t s_k, int64_t head_dim, at::ScalarType dtype = at::kHalf,
                            double dropout = 0.0) {
  return paramsOf(at::empty({2, 4, s_q, head_dim}, dtype), at::empty({2, 4, s_k, head_dim}, dtype),
                  at::empty({2, 4, s_k, head_dim}, dtype), dropout);
}

// The verdict of one gate together with the warnings it gave, kept by value so that it outlives
// the handler that collected them.
struct GateRun {
  bool suitable;
  std::vector<std::string> warnings;
};

// Runs a single gate, outside the full chain of can_use_cudnn_attention. Debug is fixed to true
// because the tests read the reasons. The collector is declared before the guard so that the guard
// is destroyed first and the earlier handler is back before the collector goes away.
GateRun runGate(Gate gate, const sdp_params& params, const cudaDeviceProp& props, size_t cudnn_version) {
  WarningCollector collector;
  c10::WarningUtils::WarningHandlerGuard guard(&collector);
  const bool suitable = gate(params, CudnnDeviceInfo{&props, cudnn_version}, /*debug=*/true);
  return {suitable, collector.messages};
}

TEST(SdpaGatesTest, HardwareRange) {
  const auto params = contiguousParams(64, 64, 64);
  // Version 8.0 is the lower bound itself, so this checks that the range is inclusive; 7.5 below
  // is just under it.
  EXPECT_TRUE(runGate(check_cudnn_hardware_support, params, deviceOf(8, 0), 90000).suitable);
  EXPECT_TRUE(runGate(check_cudnn_hardware_support, params, deviceOf(12, 0), 90000).suitable);
  const GateRun turing = runGate(check_cudnn_hardware_support, params, deviceOf(7, 5), 90000);
  EXPECT_FALSE(turing.suitable);
  // ASSERT rather than EXPECT, since a wrong count has to end the test before warnings[0] is read
  // from what may be an empty vector.
  ASSERT_EQ(turing.warnings.size(), 1u);
  EXPECT_EQ(turing.warnings[0],
            "cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. Attempting to run on a sm 7.5 "
            "gpu.");
}

// Installs its own collector because runGate always passes debug as true. The device is one the
// hardware gate refuses, so there is a reason to report, and the test proves that it stays
// unreported.
TEST(SdpaGatesTest, SilentWithoutDebug) {
  const auto params = contiguousParams(64, 64, 64);
  // A named variable is needed because CudnnDeviceInfo is given its address, which must stay valid
  // through the call.
  const cudaDeviceProp props = deviceOf(7, 5);
  WarningCollector collector;
  c10::WarningUtils::WarningHandlerGuard guard(&collector);
  EXPECT_FALSE(can_use_cudnn_attention(params, CudnnDeviceInfo{&props, 90000}, /*debug=*/false));
  EXPECT_TRUE(collector.messages.empty());
}

TEST(SdpaGatesTest, QueryDeviceDecides) {
  // The injected properties describe a supported GPU, yet the tensors are on the CPU: the gate
  // judges where the tensors are, not which device was described.
  const GateRun cpu = runGate(check_all_tensors_on_device, contiguousParams(64, 64, 64), deviceOf(9, 0), 90000);
  EXPECT_FALSE(cpu.suitable);
  ASSERT_EQ(cpu.warnings.size(), 1u);
  EXPECT_EQ(cpu.warnings[0],
            "All tensors need to be on cuda device. Got query on device: cpu, key on device: cpu, value on device: cpu");
}

// Works on bare c10::Device values, so both CUDA indexes can be tried without a GPU. The first
// argument is the query's device and the list holds the others. They must match in type and index,
// and the shared device must be CUDA: cuda:0 with cuda:1 fails, and so does CPU throughout.
TEST(SdpaGatesTest, QueryKeyValueAndMaskOnOneCudaDevice) {
  const c10::Device cuda0(c10::kCUDA, 0), cuda1(c10::kCUDA, 1), cpu(c10::kCPU), meta(c10::kMeta);
  EXPECT_TRUE(on_one_cuda_device(cuda0, {cuda0, cuda0}));
  EXPECT_TRUE(on_one_cuda_device(cuda1, {cuda1, cuda1, cuda1}));
  EXPECT_FALSE(on_one_cuda_device(cuda0, {cpu, cuda0}));
  EXPECT_FALSE(on_one_cuda_device(cuda0, {cuda0, cuda1}));
  EXPECT_FALSE(on_one_cuda_device(cuda0, {cuda0, cuda0, cpu})); // the mask
  EXPECT_FALSE(on_one_cuda_device(cpu, {cpu, cpu}));
  EXPECT_FALSE(on_one_cuda_device(meta, {meta, meta}));
  // The gate on real tensors: any of them off the GPU fails it.
  auto params = contiguousParams(8, 8, 8);
  params.attn_mask = at::zeros({8, 8});
  EXPECT_FALSE(all_tensors_on_one_cuda_device(params));
}

TEST(SdpaGatesTest, OnlyFourDimensionalInputsReachTheGates) {
  EXPECT_TRUE(has_4d_inputs(contiguousParams(8, 8, 8)));
  EXPECT_FALSE(has_4d_inputs(paramsOf(at::empty({4, 8, 8}), at::empty({4, 8, 8}), at::empty({4, 8, 8}))));
  // Only the value has three dimensions here, so the check cannot stop at the query or the key.
  EXPECT_FALSE(has_4d_inputs(paramsOf(at::empty({2, 4, 8, 8}), at::empty({2, 4, 8, 8}), at::empty({4, 8, 8}))));
}

// Full shapes of the three tensors and the answer expected from the size predicate. Both size
// suites below use it with their own predicate and table.
struct SizesCase {
  std::vector<int64_t> q, k, v;
  bool reaches_gates;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show a failing case
// as readable shapes. It must stay in the namespace of SizesCase to be found.
void PrintTo(const SizesCase& c, std::ostream* os) {
  *os << "q " << c10::IntArrayRef(c.q) << " k " << c10::IntArrayRef(c.k) << " v " << c10::IntArrayRef(c.v);
}

class SdpaSizesTest : public ::testing::TestWithParam<SizesCase> {};

// Contiguous tensors pass the layout gate whatever their batch, so the sizes
// are judged before it.
TEST_P(SdpaSizesTest, OneBatchAndNoEmptyDimension) {
  const SizesCase& c = GetParam();
  const auto params = paramsOf(at::empty(c.q), at::empty(c.k), at::empty(c.v));
  EXPECT_EQ(has_equal_batches_and_no_empty_dimension(params), c.reaches_gates);
}

// Dimensions are [batch, heads, sequence, head size]. Query and key may differ in sequence length,
// 16 against 24 in the first row. A batch of 1 is refused even though it could broadcast, and the
// last row has equal batches of 0, so it fails for emptiness alone.
INSTANTIATE_TEST_SUITE_P(
    Shapes,
    SdpaSizesTest,
    ::testing::Values(
        SizesCase{{2, 4, 16, 8}, {2, 4, 24, 8}, {2, 4, 24, 8}, true},
        SizesCase{{2, 4, 16, 8}, {1, 4, 24, 8}, {1, 4, 24, 8}, false}, // broadcast key and value
        SizesCase{{2, 4, 16, 8}, {2, 4, 24, 8}, {1, 4, 24, 8}, false},
        SizesCase{{1, 4, 16, 8}, {2, 4, 24, 8}, {2, 4, 24, 8}, false},
        SizesCase{{2, 4, 16, 8}, {0, 4, 24, 8}, {0, 4, 24, 8}, false}, // empty key and value
        SizesCase{{2, 4, 16, 8}, {2, 4, 0, 8}, {2, 4, 0, 8}, false},
        SizesCase{{2, 4, 0, 8}, {2, 4, 24, 8}, {2, 4, 24, 8}, false},
        SizesCase{{0, 4, 16, 8}, {0, 4, 24, 8}, {0, 4, 24, 8}, false}));

// Sizes that cuDNN would read out of bounds, or run as grouped-query
// attention, where PyTorch's attention computes or refuses: each leaves for
// PyTorch before any device is asked.
class SdpaMismatchedSizesTest : public ::testing::TestWithParam<SizesCase> {};

// The predicate takes only the parameters, with no device properties or cuDNN release, so its
// answer cannot depend on either.
TEST_P(SdpaMismatchedSizesTest, FallsBack) {
  const SizesCase& c = GetParam();
  const auto params = paramsOf(at::empty(c.q, at::kHalf), at::empty(c.k, at::kHalf), at::empty(c.v, at::kHalf));
  EXPECT_EQ(sizes_suit_cudnn_attention(params), c.reaches_gates);
}

// The first row is the baseline. Key and value must agree in sequence length, all three in head
// count, and query and key in head size. The last three rows show that the rank, batch and
// empty-dimension rules hold through this predicate as well.
INSTANTIATE_TEST_SUITE_P(
    Shapes,
    SdpaMismatchedSizesTest,
    ::testing::Values(
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 64}, {2, 8, 128, 64}, true},
        // The value's head size is the shape gate's to judge.
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 64}, {2, 8, 128, 32}, true},
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 64}, {2, 8, 96, 64}, false},  // value shorter than key
        SizesCase{{2, 8, 64, 64}, {2, 8, 96, 64}, {2, 8, 128, 64}, false},  // value longer than key
        SizesCase{{2, 8, 64, 64}, {2, 2, 128, 64}, {2, 2, 128, 64}, false}, // grouped key and value heads
        SizesCase{{2, 8, 64, 64}, {2, 16, 128, 64}, {2, 16, 128, 64}, false},
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 64}, {2, 4, 128, 64}, false}, // value heads alone
        SizesCase{{2, 8, 64, 64}, {2, 4, 128, 64}, {2, 8, 128, 64}, false}, // key heads alone
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 32}, {2, 8, 128, 64}, false}, // key head size below the query's
        SizesCase{{2, 8, 64, 64}, {2, 8, 128, 128}, {2, 8, 128, 64}, false},
        SizesCase{{2, 8, 64}, {2, 8, 64}, {2, 8, 64}, false},
        SizesCase{{2, 8, 64, 64}, {1, 8, 128, 64}, {1, 8, 128, 64}, false},
        SizesCase{{2, 8, 64, 64}, {2, 8, 0, 64}, {2, 8, 0, 64}, false}));

// Query and key keep a head size of 64, which is within the limits, so a refusal can only come
// from the value's d_v.
TEST(SdpaGatesTest, ValueHeadSizeMeetsTheQuerysLimits) {
  auto params = [](int64_t d_v) {
    return paramsOf(at::empty({2, 4, 64, 64}, at::kHalf), at::empty({2, 4, 64, 64}, at::kHalf),
                    at::empty({2, 4, 64, d_v}, at::kHalf));
  };
  EXPECT_TRUE(runGate(check_cudnn_tensor_shapes, params(128), deviceOf(9, 0), 90000).suitable);
  EXPECT_TRUE(runGate(check_cudnn_tensor_shapes, params(128), deviceOf(9, 0), 8907).suitable);
  // Naming the tuple type in the first element fixes the type of the list, which lets the later
  // rows be plain braces. 100 is not a multiple of 8 (12 * 8 = 96), 264 is 33 * 8 but above 256,
  // and 160 is 20 * 8, which fits under 256 but not under the 128 that applies to release 8907.
  for (const auto& [d_v, version, warning] :
       {std::tuple<int64_t, size_t, const char*>{100, 90000, "head_dim should be a multiple of 8 and no more than 256"},
        {264, 90000, "head_dim should be a multiple of 8 and no more than 256"},
        {160, 8907, "head_dim should be a multiple of 8 and no more than 128"}}) {
    const GateRun run = runGate(check_cudnn_tensor_shapes, params(d_v), deviceOf(9, 0), version);
    EXPECT_FALSE(run.suitable) << d_v;
    // Comparing the whole vector also checks that exactly one warning was given.
    EXPECT_EQ(run.warnings, std::vector<std::string>{warning}) << d_v;
  }
}

// One release and one shape with the expected outcome. Releases are plain integers that compare in
// order: 8907 stands for 8.9.7 and 90000 for 9.0.0.
struct ShapeCase {
  size_t cudnn_version;
  int64_t s_q, s_k, head_dim;
  double dropout;
  const char* warning; // nullptr: suitable
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << "cudnn " << c.cudnn_version << " s_q " << c.s_q << " s_k " << c.s_k << " d " << c.head_dim << " dropout "
      << c.dropout;
}

class SdpaShapeGateTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SdpaShapeGateTest, Limits) {
  const ShapeCase& c = GetParam();
  // Key and value get the same s_k and head_dim, so each row tests the limits on sizes that
  // already agree with one another.
  const GateRun run = runGate(check_cudnn_tensor_shapes, contiguousParams(c.s_q, c.s_k, c.head_dim, at::kHalf, c.dropout),
                          deviceOf(9, 0), c.cudnn_version);
  EXPECT_EQ(run.suitable, c.warning == nullptr);
  if (c.warning != nullptr) {
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_EQ(run.warnings[0], c.warning);
  }
}

// Older releases carry more limits. On 8907 a query length of 100 passes without dropout, being at
// least 64, but fails with dropout because it is not a multiple of 64. On 8905 a key length of 77
// fails by itself (64 + 13), while 64 with dropout fails for the dropout. On 8902 even 64/64/64
// without dropout is refused.
INSTANTIATE_TEST_SUITE_P(
    Releases,
    SdpaShapeGateTest,
    ::testing::Values(
        ShapeCase{90000, 1, 3, 64, 0.5, nullptr},
        ShapeCase{90000, 7, 77, 256, 0.0, nullptr},
        ShapeCase{90000, 64, 64, 260, 0.0, "head_dim should be a multiple of 8 and no more than 256"},
        ShapeCase{90000, 64, 64, 100, 0.0, "head_dim should be a multiple of 8 and no more than 256"},
        ShapeCase{8907, 64, 64, 160, 0.0, "head_dim should be a multiple of 8 and no more than 128"},
        ShapeCase{8907, 32, 64, 64, 0.0, "s_q less than 64 is not supported before cudnn 9.0.0"},
        ShapeCase{8907, 100, 128, 64, 0.0, nullptr},
        ShapeCase{8907, 100, 128, 64, 0.1,
                  "s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0"},
        ShapeCase{8905, 64, 77, 64, 0.0, "not-multiple-of-64 seq_kv is not supported below 8.9.6"},
        ShapeCase{8905, 64, 64, 64, 0.1, "Dropout reference is only supported on 8.9.6 onwards."},
        ShapeCase{8902, 64, 64, 64, 0.0, "SDPA fprop requires cudnn 8.9.3 or higher"}));

TEST(SdpaGatesTest, LayoutsThatPass) {
  const cudaDeviceProp props = deviceOf(9, 0);
  auto passes = [&](const sdp_params& p) { return runGate(check_cudnn_layout, p, props, 90000).suitable; };
  EXPECT_TRUE(passes(contiguousParams(16, 24, 8)));
  // [batch, seq, heads, dim] viewed as [batch, heads, seq, dim].
  auto bshd = [](int64_t s) { return at::empty({2, s, 4, 8}).transpose(1, 2); };
  // For a length of 16 the transpose turns strides [512, 32, 8, 1] into [512, 8, 32, 1]: the
  // sequence stride is heads * dim, 4 * 8 = 32.
  EXPECT_TRUE(passes(paramsOf(bshd(16), bshd(24), bshd(24))));
  // Three views of one fused [batch, seq, 3, heads, dim] buffer.
  const at::Tensor qkv = at::empty({2, 16, 3, 4, 8});
  // Select keeps the strides of the fused buffer and only moves the start by i * 32 elements. Each
  // part is [2, 4, 16, 8] with strides [1536, 8, 96, 1], where 96 = 3 * 32 steps over all three
  // tensors to the next position.
  auto part = [&](int64_t i) { return qkv.select(2, i).transpose(1, 2); };
  EXPECT_TRUE(passes(paramsOf(part(0), part(1), part(2))));
  // A packed value does not vouch for a query and key of other strides.
  const at::Tensor odd = at::empty({2, 8, 4, 16}).permute({0, 2, 3, 1});
  // The sizes of odd are an ordinary [2, 4, 16, 8], but its last dimension has stride 64 instead
  // of 1. The next check makes only the key odd, so the key must be examined even when query and
  // value fit.
  EXPECT_FALSE(passes(paramsOf(odd, odd, part(2))));
  EXPECT_FALSE(passes(paramsOf(part(0), odd, part(2))));
  // Packed KV: query unpacked, key and value from one [batch, seq, 2, heads, dim] buffer.
  const at::Tensor kv = at::empty({2, 24, 2, 4, 8});
  // Key and value step 2 * 32 = 64 elements per position while the query steps 32, so this passes
  // only if the query may have strides of its own.
  EXPECT_TRUE(passes(paramsOf(bshd(16), kv.select(2, 0).transpose(1, 2), kv.select(2, 1).transpose(1, 2))));
}

TEST(SdpaGatesTest, LayoutFailureExplainsEachPattern) {
  const at::Tensor odd = at::empty({2, 8, 4, 16}).permute({0, 2, 3, 1}); // [2, 4, 16, 8], strides [512, 16, 1, 64]
  const GateRun run = runGate(check_cudnn_layout, paramsOf(odd, odd, odd), deviceOf(9, 0), 90000);
  EXPECT_FALSE(run.suitable);
  // Twelve is four layouts times three tensors, reported in query, key, value order. Index 5 is
  // therefore the value of the second layout and index 11 the value of the fourth.
  ASSERT_EQ(run.warnings.size(), 12u);
  EXPECT_EQ(run.warnings[0], "Query tensor was not in cuDNN-supported packed QKV layout[512, 16, 1, 64]");
  EXPECT_EQ(run.warnings[5], "Value tensor was not in cuDNN-supported packed KV layout[512, 16, 1, 64]");
  EXPECT_EQ(run.warnings[11], "Value tensor was not in cuDNN-supported contiguous layout[512, 16, 1, 64]");
}

TEST(SdpaGatesTest, RequiresGradOnlyUnderGradMode) {
  auto params = contiguousParams(64, 64, 64);
  // Only the key is marked, so a gate that looked at the query alone would miss it.
  params.key.requires_grad_(true);
  const cudaDeviceProp props = deviceOf(9, 0);
  const GateRun with_grad = runGate(check_cudnn_requires_grad, params, props, 90000);
  EXPECT_FALSE(with_grad.suitable);
  ASSERT_EQ(with_grad.warnings.size(), 1u);
  EXPECT_EQ(with_grad.warnings[0], "CuDNN does not currently support inputs with requires_grad=True.");
  // The guard lasts to the end of the test, so it has to come after the run that expects a
  // refusal. The same parameters then pass, which shows that the flag counts only while gradients
  // are being recorded.
  c10::NoGradGuard no_grad;
  EXPECT_TRUE(runGate(check_cudnn_requires_grad, params, props, 90000).suitable);
}

TEST(SdpaGatesTest, NestedInputs) {
  // The two pieces have lengths 4 and 6, so the nested tensor has no single sequence length. It is
  // used as the key between dense tensors, and the size predicate must answer false for it as
  // well.
  const auto nested = at::_nested_tensor_from_tensor_list({at::empty({4, 8}), at::empty({6, 8})});
  const auto dense = at::empty({2, 4, 6, 8});
  EXPECT_FALSE(has_equal_batches_and_no_empty_dimension(paramsOf(dense, nested, dense)));
  const GateRun run = runGate(check_for_nested_inputs, paramsOf(dense, nested, dense), deviceOf(9, 0), 90000);
  EXPECT_FALSE(run.suitable);
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_EQ(run.warnings[0], "CuDNN currently does not support nested inputs.");
  EXPECT_TRUE(runGate(check_for_nested_inputs, contiguousParams(8, 8, 8), deviceOf(9, 0), 90000).suitable);
}

TEST(SdpaGatesTest, LowPrecisionTypes) {
  // Key and value are created as kv and the query is converted afterwards, which allows a query of
  // a different dtype. The device major version is a parameter because the accepted set depends on
  // it: the messages below list {Half} for 7 and {Half, BFloat16} for 9.
  auto check = [](at::ScalarType q, at::ScalarType kv, int major) {
    auto params = contiguousParams(64, 64, 64, kv);
    params.query = params.query.to(q);
    return runGate(check_dtypes_low_precision, params, deviceOf(major, 0), 90000);
  };
  EXPECT_TRUE(check(at::kHalf, at::kHalf, 8).suitable);
  EXPECT_TRUE(check(at::kBFloat16, at::kBFloat16, 9).suitable);
  EXPECT_TRUE(check(at::kHalf, at::kHalf, 7).suitable);
  const GateRun bf16_on_turing = check(at::kBFloat16, at::kBFloat16, 7);
  EXPECT_FALSE(bf16_on_turing.suitable);
  ASSERT_EQ(bf16_on_turing.warnings.size(), 1u);
  EXPECT_EQ(bf16_on_turing.warnings[0],
            "Expected query, key and value to all be of dtype: {Half}. Got Query dtype: BFloat16, Key dtype: "
            "BFloat16, and Value dtype: BFloat16 instead.");
  // Both dtypes are accepted on this device when used throughout, so the refusal comes from the
  // mixture.
  const GateRun mixed = check(at::kHalf, at::kBFloat16, 9);
  EXPECT_FALSE(mixed.suitable);
  ASSERT_EQ(mixed.warnings.size(), 1u);
  EXPECT_EQ(mixed.warnings[0],
            "Expected query, key and value to all be of dtype: {Half, BFloat16}. Got Query dtype: Half, Key "
            "dtype: BFloat16, and Value dtype: BFloat16 instead.");
  EXPECT_FALSE(check(at::kFloat, at::kFloat, 9).suitable);
}

TEST(SdpaGatesTest, GatesRunInOrderAndStopAtTheFirstFailure) {
  // Float CPU tensors on an old GPU: only the hardware gate speaks.
  const auto params = contiguousParams(64, 64, 64, at::kFloat);
  const cudaDeviceProp old_gpu = deviceOf(7, 0);
  WarningCollector collector;
  c10::WarningUtils::WarningHandlerGuard guard(&collector);
  EXPECT_FALSE(can_use_cudnn_attention(params, CudnnDeviceInfo{&old_gpu, 90000}, true));
  // These parameters would fail the device and dtype gates too, so a single message shows that the
  // chain ended at the hardware gate.
  ASSERT_EQ(collector.messages.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test that ignores
  // the rest of the message.
  EXPECT_EQ(collector.messages[0].rfind("cuDNN MHA only supports", 0), 0u);
  // On a suitable GPU the CPU query is the next reason.
  const cudaDeviceProp hopper = deviceOf(9, 0);
  // The same collector stays installed for both calls, so the first message must be dropped or the
  // count below would be 2.
  collector.messages.clear();
  EXPECT_FALSE(can_use_cudnn_attention(params, CudnnDeviceInfo{&hopper, 90000}, true));
  // The tensors are still Float, which the dtype gate refuses, so one message means the device
  // gate runs before it.
  ASSERT_EQ(collector.messages.size(), 1u);
  EXPECT_EQ(collector.messages[0].rfind("All tensors need to be on cuda device.", 0), 0u);
}

} // namespace
