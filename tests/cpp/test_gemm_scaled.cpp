// Host-side decisions of the FP8 scaled linear operator, on meta tensors.

#include "cuda/cublas_gemm.h"
#include "cuda/torch_compat.h"
#include "tests/cpp/error_text.h"

#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::cuda::Activation;
using velmora::cuda::blas::GEMMAndBiasActivationEpilogue;
namespace vd = velmora::cuda::detail;

using velmora::testing::errorOf;

// A meta tensor carries sizes, strides and a dtype but no storage, so the checks can be driven
// with shapes of any size on a host without a GPU.
at::Tensor meta(at::IntArrayRef sizes, at::ScalarType t) {
  return at::empty(sizes, at::TensorOptions().device(at::kMeta).dtype(t));
}

constexpr auto kE4 = at::kFloat8_e4m3fn;
constexpr auto kE5 = at::kFloat8_e5m2;

// One valid call; every case below changes one thing.
struct Args {
  // With mat2 as the [64, 48] view below, the call multiplies m = 32, k = 64 and n = 48. The inner
  // sizes agree and all three are multiples of 16, so a case that alters one of them must keep the
  // others consistent.
  at::Tensor mat1 = meta({32, 64}, kE4);
  at::Tensor mat2 = meta({48, 64}, kE4).t(); // [64, 48], column-major like a weight's transpose
  std::optional<at::Tensor> mat3;
  std::optional<at::Tensor> bias;
  // Has to agree with the dtype of out below; cases that want another output type go through
  // outType, which moves both together.
  std::optional<c10::ScalarType> out_dtype = at::kBFloat16;
  // The two default scales differ on purpose in shape: a one-element vector here and a
  // zero-dimensional tensor for scale_b. The valid case therefore covers both forms that count as
  // a scalar.
  std::optional<at::Tensor> scale_a = meta({1}, at::kFloat);
  std::optional<at::Tensor> scale_b = meta({}, at::kFloat);
  std::optional<at::Tensor> scale_result;
  // Zero elements are enough for out and amax, because the valid case passes with them: their
  // dtype is what the table's cases exercise, not their size.
  at::Tensor out = meta({0}, at::kBFloat16);
  at::Tensor amax = meta({0}, at::kFloat);

  void check() const {
    vd::checkScaledMmArgs(mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out, amax);
  }
  // Changing out_dtype alone would break the rule that it matches the output matrix, and a bias
  // case could then report that mismatch instead of the bias message. Returns the object so that
  // calls can be chained.
  Args& outType(at::ScalarType t) {
    out_dtype = t;
    out = meta({0}, t);
    return *this;
  }
};

// The change is applied to a freshly built Args, so cases cannot influence one another and their
// order in the table does not matter.
struct ArgCase {
  const char* message; // "" when the call is accepted
  std::function<void(Args&)> change;
};

class ScaledMmArgChecks : public ::testing::TestWithParam<ArgCase> {};

// The text is compared whole, not searched for a fragment, so rewording a message in the checks
// means changing its row in the table too. An accepted call is expected to yield an empty string.
TEST_P(ScaledMmArgChecks, OneMessagePerRule) {
  Args args;
  GetParam().change(args);
  EXPECT_EQ(errorOf([&] { args.check(); }), GetParam().message);
}

// A row should break exactly one rule. Where a single edit would also upset another rule, the row
// adjusts a second field, so the expected message does not depend on the order in which the checks
// run.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledMmArgChecks,
    ::testing::Values(
        ArgCase{"", [](Args&) {}},
        ArgCase{"mat1 must be a matrix", [](Args& a) { a.mat1 = meta({64}, kE4); }},
        ArgCase{"mat2 must be a matrix", [](Args& a) { a.mat2 = meta({2, 64, 48}, kE4); }},
        ArgCase{"mat3 must be a matrix", [](Args& a) { a.mat3 = meta({48}, at::kBFloat16); }},
        ArgCase{"mat1 and mat2 shapes cannot be multiplied (32x64 and 48x64)",
                [](Args& a) { a.mat2 = meta({48, 64}, kE4); }},
        ArgCase{"scale_a must be float scalar", [](Args& a) { a.scale_a = meta({2}, at::kFloat); }},
        ArgCase{"scale_a must be float scalar", [](Args& a) { a.scale_a = meta({1}, at::kHalf); }},
        ArgCase{"scale_b must be a float scalar", [](Args& a) { a.scale_b = meta({1, 2}, at::kFloat); }},
        ArgCase{"scale_result must be a float scalar", [](Args& a) { a.scale_result = meta({1}, at::kDouble); }},
        ArgCase{"", [](Args& a) { a.scale_a.reset(); a.scale_b.reset(); }}, // absent scales pass
        ArgCase{"Bias must be size 48 but got 32", [](Args& a) { a.bias = meta({32}, at::kBFloat16); }},
        ArgCase{"Expected trailing dimension of mat1 to be divisible by 16 but got mat1 shape: (32x24.",
                [](Args& a) {
                  // 24 leaves a remainder of 8 when divided by 16. Both operands get the same
                  // inner size, so the shapes still multiply and only the divisibility rule can
                  // object.
                  a.mat1 = meta({32, 24}, kE4);
                  a.mat2 = meta({48, 24}, kE4).t();
                }},
        ArgCase{"mat2 shape (64x24 must be divisible by 16", [](Args& a) { a.mat2 = meta({24, 64}, kE4).t(); }},
        ArgCase{"out_dtype must match output matrix type", [](Args& a) { a.out = meta({0}, at::kHalf); }},
        ArgCase{"amax must be a float scalar", [](Args& a) { a.amax = meta({0}, at::kHalf); }},
        ArgCase{"Expected mat1 to be Float8 matrix got Half", [](Args& a) { a.mat1 = meta({32, 64}, at::kHalf); }},
        ArgCase{"Expected mat2 to be Float8 matrix got BFloat16",
                [](Args& a) { a.mat2 = meta({48, 64}, at::kBFloat16).t(); }},
        ArgCase{"Multiplication of two Float8_e5m2 matrices is not supported",
                [](Args& a) {
                  // Both operands have to change: e5m2 on one side only is an accepted pair, as
                  // the row after this one shows.
                  a.mat1 = meta({32, 64}, kE5);
                  a.mat2 = meta({48, 64}, kE5).t();
                }},
        ArgCase{"", [](Args& a) { a.mat1 = meta({32, 64}, kE5); }}, // e5m2 with e4m3 is fine
        ArgCase{"Bias must be either Half or BFloat16, but got Float", [](Args& a) { a.bias = meta({48}, at::kFloat); }},
        ArgCase{"Bias must be BFloat16 to compute BFloat16 output, but got Half",
                [](Args& a) { a.bias = meta({48}, at::kHalf); }},
        ArgCase{"Bias must be BFloat16 to compute Float output, but got Half",
                [](Args& a) {
                  // Moves out and out_dtype to Float first, which leaves the Half bias as the only
                  // mismatch. A Float output still wants a BFloat16 bias, not a Float one.
                  a.outType(at::kFloat);
                  a.bias = meta({48}, at::kHalf);
                }},
        ArgCase{"Bias must be Float16 to compute Half output, but got BFloat16",
                [](Args& a) {
                  // The mirror image of the Float case: a Half output is the one non-FP8 type here
                  // that wants a Half bias, so the default BFloat16 kind is refused.
                  a.outType(at::kHalf);
                  a.bias = meta({48}, at::kBFloat16);
                }},
        // An FP8 output takes either bias type.
        ArgCase{"",
                [](Args& a) {
                  a.outType(kE4);
                  a.bias = meta({48}, at::kHalf);
                }},
        ArgCase{"",
                [](Args& a) {
                  a.outType(kE4);
                  a.bias = meta({48}, at::kBFloat16);
                }},
        // Empty dimensions are multiples of 16: they pass, and the road
        // planner keeps them away from cuBLASLt.
        ArgCase{"", [](Args& a) { a.mat1 = meta({0, 64}, kE4); }},
        ArgCase{"",
                [](Args& a) {
                  // The inner size is zero on both sides, [32, 0] times [0, 48], so the shapes
                  // still multiply. The result has 32 x 48 elements although there is nothing to
                  // sum, which is why this differs from an empty output.
                  a.mat1 = meta({32, 0}, kE4);
                  a.mat2 = meta({48, 0}, kE4).t();
                }}));

// Sizes of an [m, k] by [k, n] product and the road the planner must pick for them.
struct RoadCase {
  int64_t m, n, k;
  vd::ScaledMmRoad road;
};

class ScaledMmRoads : public ::testing::TestWithParam<RoadCase> {};

// Three outcomes are told apart. With m or n zero there is no output element to write. With only k
// zero the output exists, but its product part is a sum over nothing, so just the epilogue is
// left. Otherwise the real product runs.
TEST_P(ScaledMmRoads, EmptyDimensionsNeverReachTheProduct) {
  const RoadCase c = GetParam();
  EXPECT_EQ(vd::planScaledMmRoad(c.m, c.n, c.k), c.road);
}

// The row {0, 48, 0} fixes the precedence: an empty output wins over an empty inner dimension, so
// no epilogue is computed for a tensor without elements. {1, 16, 16} shows that m need not be a
// multiple of 16 for the planner.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledMmRoads,
    ::testing::Values(
        RoadCase{32, 48, 64, vd::ScaledMmRoad::Product},
        RoadCase{1, 16, 16, vd::ScaledMmRoad::Product},
        RoadCase{0, 48, 64, vd::ScaledMmRoad::Empty},
        RoadCase{32, 0, 64, vd::ScaledMmRoad::Empty},
        RoadCase{0, 0, 0, vd::ScaledMmRoad::Empty},
        RoadCase{0, 48, 0, vd::ScaledMmRoad::Empty},
        RoadCase{32, 48, 0, vd::ScaledMmRoad::EpilogueOnly}));

// One combination of output type, addends, activation and output scale for a product whose inner
// dimension is zero.
struct ZeroKCase {
  c10::ScalarType out;
  bool bias;
  int mat3_rows; // 0: no addend; 1: broadcast row; 4: full
  Activation activation;
  bool scale_result;
};

class ScaledMmEmptyInner : public ::testing::TestWithParam<ZeroKCase> {};

// Unlike the argument checks, this runs on real CPU tensors, so the values written by
// scaledMmEpilogueOnZeros can be compared with a reference built step by step from ordinary
// operators.
TEST_P(ScaledMmEmptyInner, IsTheEpilogueOfZeros) {
  const ZeroKCase c = GetParam();
  // Sixteen values, one per output column, running through both signs so that RELU and GELU have
  // negative inputs to act on. The dtype follows the bias rules: Half for a Half output, BFloat16
  // for the others.
  const at::Tensor bias = at::linspace(-3.0, 3.0, 16).to(c.out == at::kHalf ? at::kHalf : at::kBFloat16);
  // The row count is raised to at least 1 so that the reshape also works for cases without an
  // addend; the tensor is then built but not passed. An FP8 output takes a Half addend here, other
  // outputs one of their own dtype.
  const at::Tensor mat3 = at::linspace(-2.0, 2.5, std::max(c.mat3_rows, 1) * 16)
                              .reshape({std::max(c.mat3_rows, 1), 16})
                              .to(velmora::cuda::blas::detail::isFloat8(c.out) ? at::kHalf : c.out);
  const at::Tensor scale = at::full({1}, 0.5, at::kFloat);
  at::Tensor out = at::empty({4, 16}, at::TensorOptions().dtype(c.out));
  // The output starts uninitialised, so the call has to write every element even when no bias,
  // addend or activation is given; the plain-zeros case depends on that.
  vd::scaledMmEpilogueOnZeros(
      out, c.bias ? std::optional<at::Tensor>(bias) : std::nullopt,
      c.mat3_rows ? std::optional<at::Tensor>(mat3) : std::nullopt, c.activation,
      c.scale_result ? std::optional<at::Tensor>(scale) : std::nullopt);

  // Reference: stock operators on the float values of the terms.
  at::Tensor expected = at::zeros({4, 16});
  if (c.bias) {
    expected = expected + bias.to(at::kFloat);
  }
  // A single row is broadcast over the four output rows by the addition, while a four-row addend
  // is added element by element.
  if (c.mat3_rows) {
    expected = expected + mat3.to(at::kFloat);
  }
  // The activation comes after both additions. Applying it earlier would give a different result
  // wherever an addend is negative.
  if (c.activation == Activation::RELU) {
    expected = at::relu(expected);
  } else if (c.activation == Activation::GELU) {
    expected = at::gelu(expected, "tanh");
  }
  // The scale comes last and applies to FP8 outputs only. In the last column of the last row of
  // the e4m3 RELU case, bias 3.0 plus addend 2.5 gives 5.5, RELU keeps it, and the scale makes it
  // 2.75.
  if (c.scale_result && velmora::cuda::blas::detail::isFloat8(c.out)) {
    expected = expected * 0.5;
  }
  EXPECT_EQ(out.scalar_type(), c.out);
  // The reference is computed in Float and rounded to the output type once, at the end. Both sides
  // are then widened to Float and must agree exactly, with no tolerance, so a change in the order
  // or precision of the steps can fail this.
  EXPECT_TRUE(at::equal(out.to(at::kFloat), expected.to(c.out).to(at::kFloat)));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledMmEmptyInner,
    ::testing::Values(
        ZeroKCase{at::kBFloat16, false, 0, Activation::None, false}, // plain zeros
        ZeroKCase{at::kBFloat16, true, 0, Activation::None, false},
        ZeroKCase{at::kBFloat16, true, 4, Activation::RELU, false},
        ZeroKCase{at::kHalf, true, 1, Activation::GELU, false},
        ZeroKCase{at::kFloat, false, 4, Activation::GELU, true}, // no output scale off FP8
        ZeroKCase{kE4, true, 4, Activation::RELU, true},
        ZeroKCase{kE4, false, 0, Activation::None, true}));

// The row count is the product of the sizes before the last, so {2, 7, 64} gives 14 rows and a
// lone vector gives 1. It cannot be left to a reshape with -1: when the last size is 0, PyTorch
// has no elements from which to infer the rows, yet {2, 3, 0} must still give 6.
TEST(ScaledLinearFold, KeepsTheLastSizeAndFoldsTheRestEvenWhenEmpty) {
  const auto folded = [](at::IntArrayRef sizes) { return vd::foldToRows(meta(sizes, kE4), "input").sizes().vec(); };
  EXPECT_EQ(folded({2, 7, 64}), (std::vector<int64_t>{14, 64}));
  EXPECT_EQ(folded({64}), (std::vector<int64_t>{1, 64}));
  EXPECT_EQ(folded({4, 0}), (std::vector<int64_t>{4, 0}));
  EXPECT_EQ(folded({2, 3, 0}), (std::vector<int64_t>{6, 0}));
  EXPECT_EQ(folded({2, 0, 16}), (std::vector<int64_t>{0, 16}));
}

// Sizes given to foldedRows as plain numbers, since many of them describe tensors far too large to
// allocate.
struct RowsCase {
  std::vector<int64_t> sizes;
  int64_t rows; // -1: refused
};

// GoogleTest finds this overload through the argument's type and prints the sizes for a case,
// instead of the raw bytes of the struct.
void PrintTo(const RowsCase& c, std::ostream* os) {
  *os << c10::IntArrayRef(c.sizes);
}

class FoldedRows : public ::testing::TestWithParam<RowsCase> {};

// Rows are counted as PyTorch counts a tensor's elements: a row count is
// refused exactly when PyTorch refuses a tensor of the leading sizes, and
// none wraps around.
TEST_P(FoldedRows, ProductOfTheLeadingSizesWithinInt64) {
  const RowsCase& c = GetParam();
  // The comparison sits inside the guarded lambda. When foldedRows refuses the sizes it throws
  // before the comparison is reached, so the -1 marker of a refused case is never compared with a
  // real count.
  const std::string error = errorOf([&] { EXPECT_EQ(vd::foldedRows("some_op", "input", c.sizes), c.rows); });
  if (c.rows >= 0) {
    EXPECT_EQ(error, "");
  } else {
    // The refusal names the operator and the operand it was given, the largest int64, and the full
    // shape including the last size, although that size plays no part in the product.
    EXPECT_EQ(
        error,
        "some_op: expected input's sizes before the last to multiply to at most 9223372036854775807 rows, but got "
        "input of shape " + c10::str(c10::IntArrayRef(c.sizes)));
  }
  // PyTorch's own verdict; expanded, so that no stride is computed.
  const std::vector<int64_t> leading(c.sizes.begin(), c.sizes.end() - 1);
  // One size-1 dimension per leading size, so that expand can stretch it to the wanted shape
  // without memory. For {64} there are no leading sizes and the tensor is zero-dimensional, which
  // counts as one row.
  const std::vector<int64_t> ones(leading.size(), 1);
  EXPECT_EQ(errorOf([&] { meta(ones, kE4).expand(leading); }).empty(), c.rows >= 0);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The square of this is 2^64, one more than an unsigned 64-bit number can hold; twice the constant
// below is 2^63, one more than an int64 can hold.
constexpr int64_t k2p32 = int64_t{1} << 32;
constexpr int64_t k2p62 = int64_t{1} << 62;

// The last rows separate the two limits. 2^62 * 2 = 2^63 is too large for a final count but still
// fits in 64 unsigned bits, so a following zero brings it to 0. 2^62 * 4 = 2^64 does not fit, and
// the zero comes too late. A zero placed first keeps the partial product at 0 throughout.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FoldedRows,
    ::testing::Values(
        RowsCase{{2, 7, 64}, 14},
        RowsCase{{64}, 1},
        RowsCase{{5, 0}, 5},
        // 3037000500^2 passes the int64 maximum; 3037000499^2 stays below it.
        RowsCase{{3037000500, 3037000500, 0}, -1},
        RowsCase{{3037000500, 3037000500, 16}, -1},
        RowsCase{{3037000499, 3037000499, 16}, int64_t{3037000499} * 3037000499},
        RowsCase{{kMax, 1, 16}, kMax},
        RowsCase{{1, kMax, 0}, kMax},
        RowsCase{{k2p62, 2, 16}, -1},
        RowsCase{{kMax, kMax, 16}, -1},
        // A zero among the leading sizes gives no rows, unless the partial
        // product before it has already passed 64 bits.
        RowsCase{{0, k2p32, k2p32, 16}, 0},
        RowsCase{{k2p32, 0, k2p32, 16}, 0},
        RowsCase{{3037000500, 3037000500, 0, 16}, 0},
        RowsCase{{k2p62, 2, 0, 16}, 0},
        RowsCase{{k2p32, k2p32, 0, 16}, -1},
        RowsCase{{k2p62, 4, 0, 16}, -1}));

// The addend has no rows, so no product would read it, yet a wrong dtype is refused all the same.
// A caller thus gets the same answer whether or not its batch is empty.
TEST(ScaledMat3Dtype, CheckedOnEveryRoad) {
  const at::Tensor out = meta({0, 48}, at::kBFloat16);
  EXPECT_EQ(errorOf([&] { vd::checkScaledMat3Dtype(out, meta({0, 48}, at::kBFloat16), at::kBFloat16); }), "");
  EXPECT_EQ(
      errorOf([&] { vd::checkScaledMat3Dtype(out, meta({0, 48}, at::kHalf), at::kBFloat16); }),
      "mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8");
}

TEST(UnitScale, OnePerDeviceMadeOnceAndSharedAcrossThreads) {
  // One slot per thread, sized before any thread starts. Each thread writes only its own element
  // and the vector does not grow, so the slots need no lock.
  std::vector<const c10::TensorImpl*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Identity is compared
    // through the tensor's implementation pointer: equal values would not prove that the threads
    // got the same tensor.
    threads.emplace_back([&seen, i] { seen[i] = velmora::compat::unitScale(at::kCPU).unsafeGetTensorImpl(); });
  }
  for (auto& t : threads) {
    // Joining makes the threads' writes visible here; the slots must not be read before this.
    t.join();
  }
  for (const auto* impl : seen) {
    EXPECT_EQ(impl, seen[0]);
  }
  const at::Tensor& one = velmora::compat::unitScale(at::kCPU);
  EXPECT_EQ(one.scalar_type(), at::kFloat);
  EXPECT_EQ(one.numel(), 1);
  EXPECT_EQ(one.item<float>(), 1.0f);
  // The tensor is shared by unrelated callers, so it must not draw any of them into autograd.
  EXPECT_FALSE(one.requires_grad());

  // Another device has its own; made under inference mode, it is still an
  // ordinary tensor that later calls outside that mode may use.
  const c10::InferenceMode inference;
  const at::Tensor& on_meta = velmora::compat::unitScale(at::kMeta);
  EXPECT_TRUE(on_meta.is_meta());
  EXPECT_NE(on_meta.unsafeGetTensorImpl(), seen[0]);
  // This says something about creation only if the request above is the process's first for the
  // meta device; a scale made earlier, outside inference mode, would pass in any case.
  EXPECT_FALSE(on_meta.is_inference());
}

// The unit-scale cache over a scripted device: capture, the fill's progress
// and the fill itself are the test's to decide.
struct ScriptedDevice {
  using Marker = std::shared_ptr<std::atomic<bool>>;

  // The script is static because the cache receives this type as a template argument and the
  // functions below are static too. Fields that several threads may touch are atomic; during_fill
  // is not, so it has to be set before a second thread starts.
  static inline std::atomic<bool> capturing_now{false};
  static inline std::atomic<bool> fills_done{true};
  static inline std::atomic<int> fills{0};
  static inline std::atomic<int> done_queries{0};
  static inline std::function<void(const c10::Device&)> during_fill;

  // Static state outlives a test, so the fixture calls this on both sides of each one. The
  // defaults describe the simple case: no capture, and fills that are finished as soon as they are
  // marked.
  static void reset() {
    capturing_now = false;
    fills_done = true;
    fills = 0;
    done_queries = 0;
    during_fill = nullptr;
  }
  static bool capturing(const c10::Device&) {
    return capturing_now;
  }
  // The count goes up before the hook runs, so a hook that blocks is already counted. The result
  // is a new CPU tensor whatever device is named, which lets is_same tell one fill from another
  // without a GPU.
  static at::Tensor fill(const c10::Device& device) {
    ++fills;
    if (during_fill) {
      during_fill(device);
    }
    return at::ones({1});
  }
  // Records whether fills counted as finished at the moment of marking. A marker taken while
  // fills_done is false stays false itself, and done then depends on the script's present state.
  static Marker mark(const c10::Device&) {
    return std::make_shared<std::atomic<bool>>(fills_done.load());
  }
  // Counts the queries so that a test can prove that none was made. A marker is done if its fill
  // had finished when marked, or if the script has let fills finish since.
  static bool done(const Marker& filled) {
    ++done_queries;
    return *filled || fills_done;
  }
};

class UnitScalesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedDevice::reset();
  }
  // Also drops during_fill, whose lambda may refer to the fixture or to locals of the test that
  // has just ended.
  void TearDown() override {
    ScriptedDevice::reset();
  }
  // A new cache per test, so no scale published by one test is found by the next.
  velmora::compat::detail::UnitScales<ScriptedDevice> scales;
  // The CUDA devices serve only as labels here: the scripted fill ignores them and allocates on
  // the CPU, so no GPU is needed.
  const c10::Device gpu0{c10::kCUDA, 0};
  const c10::Device gpu1{c10::kCUDA, 1};
};

// Work issued during a CUDA graph capture is recorded rather than run, so a tensor filled there
// may not hold its value for callers outside the graph. The cache must therefore hand it to its
// own caller and publish nothing.
TEST_F(UnitScalesTest, UnderCaptureEachCallFillsItsOwnAndNothingIsKept) {
  ScriptedDevice::capturing_now = true;
  const at::Tensor first = scales.get(gpu0);
  const at::Tensor second = scales.get(gpu0);
  EXPECT_FALSE(first.is_same(second));
  EXPECT_EQ(first.item<float>(), 1.0f);
  EXPECT_EQ(ScriptedDevice::fills, 2);

  ScriptedDevice::capturing_now = false;
  // The first call outside capture has to fill again, since neither earlier tensor was kept. That
  // makes three fills in total, two under capture and this one, and the repeated call below adds
  // none.
  const at::Tensor kept = scales.get(gpu0);
  EXPECT_FALSE(kept.is_same(first));
  EXPECT_TRUE(scales.get(gpu0).is_same(kept));
  EXPECT_EQ(ScriptedDevice::fills, 3);
}

TEST_F(UnitScalesTest, OtherCallersFillTheirOwnUntilTheSharedFillHasRun) {
  // The fill that follows is marked as still running, so the first caller gets the tensor that
  // will be shared while later callers must not be given it yet.
  ScriptedDevice::fills_done = false;
  const at::Tensor shared = scales.get(gpu0);
  const at::Tensor meanwhile = scales.get(gpu0);
  EXPECT_FALSE(meanwhile.is_same(shared));
  // Under capture the fill's progress is not asked: the query could break it.
  ScriptedDevice::capturing_now = true;
  // A copy of the counter, taken after the earlier queries, so the comparison below isolates the
  // single call made under capture.
  const int queries = ScriptedDevice::done_queries;
  EXPECT_FALSE(scales.get(gpu0).is_same(shared));
  EXPECT_EQ(ScriptedDevice::done_queries, queries);

  ScriptedDevice::capturing_now = false;
  ScriptedDevice::fills_done = true;
  // The first query that finds the fill finished switches callers to the shared tensor, and the
  // cache has to remember the answer for the checks that follow.
  EXPECT_TRUE(scales.get(gpu0).is_same(shared));
  // Known to be filled from then on, even under capture, without asking again.
  ScriptedDevice::capturing_now = true;
  // Both counters are saved because the call under capture could go wrong in two ways: by filling
  // a tensor of its own or by asking for progress again.
  const int fills = ScriptedDevice::fills;
  const int asked = ScriptedDevice::done_queries;
  EXPECT_TRUE(scales.get(gpu0).is_same(shared));
  EXPECT_EQ(ScriptedDevice::fills, fills);
  EXPECT_EQ(ScriptedDevice::done_queries, asked);
}

TEST_F(UnitScalesTest, NoLockIsHeldWhileFilling) {
  // While device 0's scale is being filled, another thread gets device 1's.
  ScriptedDevice::during_fill = [&](const c10::Device& device) {
    if (device == gpu0) {
      // The launch policy forces a real second thread; a deferred task would not run at all during
      // wait_for. If the cache held a lock while filling, this would time out, and the future's
      // destructor would then go on waiting for the blocked task, so the test would hang rather
      // than just fail.
      auto other = std::async(std::launch::async, [&] { return scales.get(gpu1); });
      EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  };
  const at::Tensor on0 = scales.get(gpu0);
  EXPECT_TRUE(scales.get(gpu0).is_same(on0));
  // Each device keeps its own scale: the nested request during device 0's fill did not take that
  // device's place in the cache.
  EXPECT_FALSE(scales.get(gpu1).is_same(on0));
}

TEST_F(UnitScalesTest, FirstPublisherWins) {
  // Both callers fill before either publishes; both then use the winner's.
  std::atomic<int> filling{0};
  // Works as a barrier: each caller announces itself and spins until the other is filling too, so
  // neither can publish before both have missed the cache. A cache that let only one caller fill
  // at a time would leave the first spinning forever.
  ScriptedDevice::during_fill = [&](const c10::Device&) {
    ++filling;
    while (filling < 2) {
      std::this_thread::yield();
    }
  };
  at::Tensor a, b;
  std::thread other([&] { a = scales.get(gpu0); });
  b = scales.get(gpu0);
  // The other thread writes a, so it must be joined before a is read.
  other.join();
  // The caller that publishes second must drop its own tensor and return the one already in place.
  // Two fills were made, yet one tensor is in use, and the later call finds that same one.
  EXPECT_TRUE(a.is_same(b));
  EXPECT_EQ(ScriptedDevice::fills, 2);
  EXPECT_TRUE(scales.get(gpu0).is_same(a));
}

TEST(ScaledMmLayout, OnlyRowMajorTimesColumnMajor) {
  EXPECT_EQ(errorOf([] { vd::checkScaledMmLayout('t', 'n'); }), "");
  EXPECT_EQ(
      errorOf([] { vd::checkScaledMmLayout('n', 't'); }),
      "Only multiplication of row-major and column-major matrices is supported by cuBLASLt. But got transa: n and "
      "transb: t");

  // The usual operands: folded input [M, K] row-major, weight [N, K] seen as [K, N].
  at::Tensor out = meta({32, 48}, at::kBFloat16);
  velmora::cuda::cublasCommonArgs usual(meta({32, 64}, kE4), meta({48, 64}, kE4).t(), out);
  EXPECT_EQ(usual.transa, 't');
  EXPECT_EQ(usual.transb, 'n');
  // The sizes look swapped because the output is row-major and cuBLAS counts in column-major
  // order. A [32, 48] row-major output is the 48 x 32 transpose there, so m comes from the
  // weight's 48 and n from the input's 32, while k stays 64.
  EXPECT_EQ(usual.m, 48);
  EXPECT_EQ(usual.n, 32);
  EXPECT_EQ(usual.k, 64);
  // A row-major [K, N] weight gives the other form.
  velmora::cuda::cublasCommonArgs other_form(meta({32, 64}, kE4), meta({64, 48}, kE4), out);
  // Only the order of the weight's elements differs from the usual operands, its shape being [64,
  // 48] in both. That is enough for a refusal, so callers must pass the transposed view and not a
  // contiguous copy of it.
  EXPECT_NE(errorOf([&] { vd::checkScaledMmLayout(other_form.transa, other_form.transb); }), "");
}

// One plan is reassigned through the cases, each checking which of three things happens to the
// addend: nothing to add, fused into the product, or added afterwards. The dtype rule is tested on
// the same function.
TEST(ScaledMat3, DtypeFusionAndEpilogue) {
  const at::Tensor out_fp8 = meta({32, 48}, kE4);
  const at::Tensor out_bf16 = meta({32, 48}, at::kBFloat16);
  const std::string dtype_error = "mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8";

  // No addend: the activation rides in the epilogue.
  auto plan = vd::planScaledMat3(out_bf16, std::nullopt, at::kBFloat16, Activation::GELU, true);
  EXPECT_FALSE(plan.fused);
  EXPECT_TRUE(plan.resolved);
  EXPECT_EQ(plan.dtype, at::kBFloat16);
  EXPECT_EQ(plan.epilogue, GEMMAndBiasActivationEpilogue::GELU);

  // Full-size contiguous addend of the requested dtype: fused.
  plan = vd::planScaledMat3(out_bf16, meta({32, 48}, at::kBFloat16), at::kBFloat16, Activation::RELU, true);
  EXPECT_TRUE(plan.fused);
  // The distance between the starts of two rows of a contiguous [32, 48] addend, which is its
  // column count.
  EXPECT_EQ(plan.ld, 48);
  EXPECT_EQ(plan.dtype, at::kBFloat16);
  EXPECT_EQ(plan.epilogue, GEMMAndBiasActivationEpilogue::RELU);

  // Broadcast addend: added afterwards, and the activation follows it.
  plan = vd::planScaledMat3(out_bf16, meta({1, 48}, at::kBFloat16), at::kBFloat16, Activation::RELU, true);
  EXPECT_FALSE(plan.fused);
  EXPECT_FALSE(plan.resolved);
  EXPECT_EQ(plan.dtype, at::kBFloat16);
  // The activation has to wait for the addend. For a product value of -3 and an addend of 2, RELU
  // after the sum gives 0, while RELU inside the product would give 0 + 2 = 2.
  EXPECT_EQ(plan.epilogue, GEMMAndBiasActivationEpilogue::None);

  // Strided full-size addend: not fused either.
  plan = vd::planScaledMat3(out_bf16, meta({48, 32}, at::kBFloat16).t(), at::kBFloat16, Activation::None, true);
  // The view has the right shape, [32, 48], but strides {1, 32}: its rows are not consecutive in
  // memory, unlike those of the output.
  EXPECT_FALSE(plan.fused);

  // FP8 output without out_dtype: only a Half or BFloat16 addend.
  EXPECT_TRUE(vd::planScaledMat3(out_fp8, meta({32, 48}, at::kHalf), std::nullopt, Activation::None, true).fused);
  EXPECT_EQ(errorOf([&] { vd::planScaledMat3(out_fp8, meta({32, 48}, at::kFloat), std::nullopt, Activation::None, true); }),
            dtype_error);
  // With an FP8 output, even an addend of the output's own FP8 type is refused; it has to be Half
  // or BFloat16.
  EXPECT_EQ(errorOf([&] { vd::planScaledMat3(out_fp8, meta({32, 48}, kE4), std::nullopt, Activation::None, true); }),
            dtype_error);
  // A requested output dtype must be matched.
  EXPECT_EQ(errorOf([&] { vd::planScaledMat3(out_bf16, meta({32, 48}, at::kHalf), at::kBFloat16, Activation::None, true); }),
            dtype_error);

  // One output row: the addend's stride is arbitrary, cuBLASLt still wants ld >= rows.
  const at::Tensor one_row_out = meta({1, 48}, at::kBFloat16);
  plan = vd::planScaledMat3(one_row_out, meta({48, 1}, at::kBFloat16).t(), at::kBFloat16, Activation::None, true);
  EXPECT_TRUE(plan.fused);
  // The view's strides are {1, 1}, so taking the row stride as it stands would give 1. The plan
  // has to raise it to 48, the length of a row.
  EXPECT_EQ(plan.ld, 48);
}

TEST(ScaledMmBias, DtypeToldToTheProduct) {
  // A bias that is present decides by its own dtype, whatever the output type. Without one, an FP8
  // output gives Half and the other output types give themselves.
  EXPECT_EQ(vd::scaledMmBiasDtype(meta({48}, at::kHalf), at::kFloat), at::kHalf);
  EXPECT_EQ(vd::scaledMmBiasDtype(std::nullopt, kE4), at::kHalf);
  EXPECT_EQ(vd::scaledMmBiasDtype(std::nullopt, at::kBFloat16), at::kBFloat16);
  EXPECT_EQ(vd::scaledMmBiasDtype(std::nullopt, at::kFloat), at::kFloat);
}

// cuBLASLt reads the bias as N consecutive elements from its data pointer.
TEST(ScaledMmBias, ReadInOrderWhateverItsStrides) {
  // The integers 0 to 95 are exact in BFloat16, so neighbouring elements differ and a read at the
  // wrong offset or stride shows up as a wrong value.
  const at::Tensor base = at::arange(96, at::TensorOptions().dtype(at::kBFloat16));
  const at::Tensor dense = base.narrow(0, 0, 48);
  // Four layouts: every second element, one element repeated with stride 0, a dense run that
  // starts three elements (6 bytes) into the buffer, and a dense run from its start. The third has
  // the right strides, so it tests the start address alone.
  for (const at::Tensor& bias :
       {base.slice(0, 0, 96, 2), base.narrow(0, 5, 1).expand({48}), base.narrow(0, 3, 48), dense}) {
    const std::optional<at::Tensor> read = vd::denseBias(bias);
    ASSERT_TRUE(read.has_value());
    // Rebuilds the bias from the bare pointer, ignoring its strides, as the library would read it.
    // The blob owns nothing, so read must stay alive while it is used; the const_cast only
    // satisfies from_blob, as nothing is written.
    const at::Tensor as_read = at::from_blob(
        const_cast<void*>(read->const_data_ptr()), {48}, at::TensorOptions().dtype(at::kBFloat16));
    EXPECT_TRUE(at::equal(as_read, bias));
    EXPECT_TRUE(velmora::cuda::blas::detail::ltBiasAligned(reinterpret_cast<uintptr_t>(read->const_data_ptr())));
  }
  EXPECT_TRUE(vd::denseBias(dense)->is_same(dense)); // no copy of a dense bias
  EXPECT_FALSE(vd::denseBias(std::nullopt).has_value());
}

TEST(ScaledMmFastAccum, ArgumentOrTheVariableReadAtEachCall) {
  ::unsetenv("VELMORA_GEMM_USE_FAST_ACCUM");
  EXPECT_FALSE(vd::readFastAccum(false));
  EXPECT_TRUE(vd::readFastAccum(true));
  ::setenv("VELMORA_GEMM_USE_FAST_ACCUM", "1", 1);
  EXPECT_TRUE(vd::readFastAccum(false));
  ::setenv("VELMORA_GEMM_USE_FAST_ACCUM", "true", 1);
  // Only the text 1 among the values tried switches the feature on; true does not. The changed
  // answer after each setenv also shows that the value is not cached from the first call.
  EXPECT_FALSE(vd::readFastAccum(false));
  ::setenv("VELMORA_GEMM_USE_FAST_ACCUM", "0", 1);
  // A true argument is enough by itself: a variable set to 0 does not veto it.
  EXPECT_TRUE(vd::readFastAccum(true));
  ::unsetenv("VELMORA_GEMM_USE_FAST_ACCUM");
  // The variable was removed just above, which also keeps the setting from leaking into later
  // tests in the process.
  EXPECT_FALSE(vd::readFastAccum(false));
}

TEST(ScaledActivation, ParsesTheTwoNames) {
  EXPECT_EQ(vd::parseScaledActivation(std::nullopt), Activation::None);
  EXPECT_EQ(vd::parseScaledActivation(std::string("relu")), Activation::RELU);
  EXPECT_EQ(vd::parseScaledActivation(std::string("gelu")), Activation::GELU);
  // An absent value is the only way to ask for no activation: the word none and the empty string
  // are errors, and matching is case-sensitive.
  for (const char* bad : {"none", "", "RELU"}) {
    EXPECT_EQ(
        errorOf([&] { vd::parseScaledActivation(std::string(bad)); }),
        std::string("Unsupported activation: ") + bad +
            "; cublas_scaled_linear_add_activation expects 'relu', 'gelu' or None");
  }
}

TEST(ScaledMmCapability, From89On) {
  EXPECT_TRUE(vd::scaledMmAllowedCapability(8, 9));
  // The major number decides before the minor one: 9.0 passes although its minor is below 9, and
  // 8.6 fails because only an equal major brings the minor into play.
  EXPECT_TRUE(vd::scaledMmAllowedCapability(9, 0));
  EXPECT_TRUE(vd::scaledMmAllowedCapability(10, 0));
  EXPECT_FALSE(vd::scaledMmAllowedCapability(8, 6));
  EXPECT_FALSE(vd::scaledMmAllowedCapability(8, 0));
  EXPECT_FALSE(vd::scaledMmAllowedCapability(7, 5));
}

// The operators this thread calls while an instance lives, by name.
class OperatorCalls {
 public:
  OperatorCalls() {
    // The pointer must be set before the callback is registered, since record dereferences it
    // without a check.
    current_ = &names;
    handle_ = at::addThreadLocalCallback(
        at::RecordFunctionCallback(&record).scopes({at::RecordScope::FUNCTION}));
  }
  ~OperatorCalls() {
    // The reverse of the constructor's order: the callback is gone before the pointer is cleared,
    // so no operator call can reach record with a null pointer.
    at::removeCallback(handle_);
    current_ = nullptr;
  }
  // A copy would hold the same handle and remove it a second time, while current_ would still
  // point at the first object's names.
  OperatorCalls(const OperatorCalls&) = delete;
  OperatorCalls& operator=(const OperatorCalls&) = delete;

  std::vector<std::string> names;

 private:
  // RecordFunctionCallback takes a plain function pointer, so this cannot be a member bound to an
  // instance; it finds the list through current_. Returning null means that no context is kept for
  // the end of the call.
  static std::unique_ptr<at::ObserverContext> record(const at::RecordFunction& fn) {
    current_->emplace_back(fn.name());
    return nullptr;
  }
  // One pointer per thread, so instances must not be nested on a thread: the inner one would take
  // over the recording and leave the pointer null for the outer one.
  static inline thread_local std::vector<std::string>* current_ = nullptr;
  at::CallbackHandle handle_ = 0;
};

struct CapabilityCase {
  int major, minor;
  bool allowed;
};

// Shows the capability as 8.9 in a failing case's output.
void PrintTo(const CapabilityCase& c, std::ostream* os) {
  *os << c.major << "." << c.minor;
}

class ScaledLinearOperandOrder : public ::testing::TestWithParam<CapabilityCase> {};

// Every operand here needs a copy before the product; a device without FP8
// kernels is refused before any of them is made, or any other operator runs.
TEST_P(ScaledLinearOperandOrder, RefusedBeforeAnyCopyOnADeviceWithoutFp8) {
  const CapabilityCase c = GetParam();
  // The first dimension is expanded with stride 0, so its 2 x 7 rows cannot be viewed as 14
  // consecutive ones and folding has to copy.
  const at::Tensor input = meta({1, 7, 64}, kE4).expand({2, 7, 64});
  // A [32, 64] weight stored column by column. Its transpose would be row-major, the form the
  // layout check refuses, so a contiguous copy is due first.
  const at::Tensor weight = meta({64, 32}, kE4).t();
  // Has the output's shape [2, 7, 32] but swapped strides, so folding it to 14 rows needs a copy
  // as well.
  const at::Tensor other = meta({7, 2, 32}, at::kBFloat16).transpose(0, 1);
  std::optional<vd::ScaledLinearOperands> operands;
  std::string error;
  std::vector<std::string> called;
  {
    // The scope is kept to the one call under test: building the operands above and the
    // comparisons below also run operators, which would otherwise be recorded. The names are
    // copied out before the recorder is destroyed.
    OperatorCalls calls;
    error = errorOf([&] { operands = vd::prepareScaledLinearOperands(c.major, c.minor, input, weight, other); });
    called = calls.names;
  }
  if (!c.allowed) {
    EXPECT_EQ(
        error,
        "cublas_scaled_linear_add_activation is only supported on CUDA devices with compute capability >= 9.0 or "
        "8.9, but got compute capability " + std::to_string(c.major) + "." + std::to_string(c.minor));
    // No recorded operator at all, not merely no clone, so the capability check has to stay ahead
    // of even views and transposes.
    EXPECT_EQ(called, std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(error, "");
  // The copies are seen where they are due.
  EXPECT_NE(std::find(called.begin(), called.end(), "aten::clone"), called.end());
  ASSERT_TRUE(operands.has_value());
  EXPECT_EQ(operands->mat1.sizes(), at::IntArrayRef({14, 64}));
  EXPECT_TRUE(operands->mat1.is_contiguous());
  EXPECT_EQ(operands->mat2.sizes(), at::IntArrayRef({64, 32}));
  // Column-major strides: the transpose of a contiguous [32, 64] weight, which is what the product
  // needs as its second operand.
  EXPECT_EQ(operands->mat2.strides(), at::IntArrayRef({1, 64}));
  ASSERT_TRUE(operands->mat3.has_value());
  EXPECT_EQ(operands->mat3->sizes(), at::IntArrayRef({14, 32}));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledLinearOperandOrder,
    ::testing::Values(
        CapabilityCase{8, 0, false},
        CapabilityCase{8, 6, false},
        CapabilityCase{8, 9, true},
        CapabilityCase{9, 0, true}));

TEST(ScaledLinear, MetaInputsGiveTheOutputShape) {
  const at::Tensor w = meta({32, 64}, kE4);
  // The leading sizes {2, 7} come back in the result although the product works on 14 folded rows;
  // the last size becomes the weight's 32.
  at::Tensor y = velmora::cuda::cublas_scaled_linear_add_activation(
      meta({2, 7, 64}, kE4), w, std::nullopt, std::nullopt, std::string("gelu"), at::kBFloat16,
      std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(y.is_meta());
  EXPECT_EQ(y.sizes(), at::IntArrayRef({2, 7, 32}));
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);

  // A one-dimensional input is folded to one row for the product and must lose that row again in
  // the result. With no out_dtype given, the output takes the operands' e4m3 type.
  y = velmora::cuda::cublas_scaled_linear_add_activation(
      meta({64}, kE4), w, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, false);
  EXPECT_EQ(y.sizes(), at::IntArrayRef({32}));
  EXPECT_EQ(y.scalar_type(), kE4);
}

TEST(ScaledLinear, RefusesTensorsThatAreNotOnCuda) {
  const at::Tensor x = at::zeros({4, 64}).to(kE4);
  const at::Tensor w = at::zeros({32, 64}).to(kE4);
  // Both operands are on the CPU, so they agree with each other and the refusal is about the
  // device itself.
  EXPECT_EQ(
      errorOf([&] {
        velmora::cuda::cublas_scaled_linear_add_activation(
            x, w, std::nullopt, std::nullopt, std::nullopt, at::kBFloat16, std::nullopt, std::nullopt, std::nullopt,
            false);
      }),
      "cublas_scaled_linear_add_activation is only supported on CUDA tensors");
}

// An operand off a CPU input's device is named, as every operator names it,
// before the CPU input itself is refused.
TEST(ScaledLinear, NamesAnOperandOffACpuInputsDevice) {
  const at::Tensor x = at::zeros({4, 64}).to(kE4);
  const at::Tensor w = at::zeros({32, 64}).to(kE4);
  EXPECT_EQ(
      errorOf([&] {
        velmora::cuda::cublas_scaled_linear_add_activation(
            x, meta({32, 64}, kE4), std::nullopt, std::nullopt, std::nullopt, at::kBFloat16, std::nullopt,
            std::nullopt, std::nullopt, false);
      }),
      "cublas_scaled_linear_add_activation: expected weight on the input's device cpu, got weight on meta");
  // Optional tensors are held to the input's device like the weight. Here input and weight agree,
  // so the scale is the first operand that can be named.
  EXPECT_EQ(
      errorOf([&] {
        velmora::cuda::cublas_scaled_linear_add_activation(
            x, w, std::nullopt, std::nullopt, std::nullopt, at::kBFloat16, std::nullopt, meta({}, at::kFloat),
            std::nullopt, false);
      }),
      "cublas_scaled_linear_add_activation: expected scale_b on the input's device cpu, got scale_b on meta");
}

// One valid FP8 linear call on meta tensors; every case below changes one thing.
struct LinearArgs {
  // Folded for the product this is [14, 64], times the weight's transpose [64, 32]. Hence the bias
  // has 32 elements and other has the sizes {2, 7, 32}; a case that changes one size may need to
  // change its partner.
  at::Tensor input = meta({2, 7, 64}, kE4);
  at::Tensor weight = meta({32, 64}, kE4);
  std::optional<at::Tensor> bias = meta({32}, at::kBFloat16);
  std::optional<at::Tensor> other = meta({2, 7, 32}, at::kBFloat16);
  std::optional<std::string> activation = std::string("gelu");
  std::optional<c10::ScalarType> out_dtype = at::kBFloat16;
  std::optional<at::Tensor> scale_a = meta({}, at::kFloat);
  std::optional<at::Tensor> scale_b = meta({1}, at::kFloat);
  std::optional<at::Tensor> scale_result;
};

struct LinearArgCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique and made of letters, digits and underscores.
  const char* name;
  const char* message; // "" when the call is accepted
  std::function<void(LinearArgs&)> change;
};

class ScaledLinearArgChecks : public ::testing::TestWithParam<LinearArgCase> {};

// The meta road runs the very checks of the CUDA road, so tracing refuses
// what a GPU would refuse, with the same text.
TEST_P(ScaledLinearArgChecks, SharedByTheCudaAndTheMetaRoad) {
  // One changed set of arguments goes through both the check function and the public operator. If
  // a check were added to only one of the two paths, the same row would give two different texts.
  LinearArgs a;
  GetParam().change(a);
  EXPECT_EQ(
      errorOf([&] {
        vd::checkScaledLinearArgs(
            a.input, a.weight, a.bias, a.other, a.activation, a.out_dtype, a.scale_a, a.scale_b, a.scale_result);
      }),
      GetParam().message);
  EXPECT_EQ(
      errorOf([&] {
        velmora::cuda::cublas_scaled_linear_add_activation(
            a.input, a.weight, a.bias, a.other, a.activation, a.out_dtype, a.scale_a, a.scale_b, a.scale_result,
            false);
      }),
      GetParam().message);
}

// Messages quote the folded operands, not the caller's sizes: an input of {2, 7, 48} is reported
// as 14x48, and the [32, 64] weight as 64x32, after its transpose.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledLinearArgChecks,
    ::testing::Values(
        LinearArgCase{"valid", "", [](LinearArgs&) {}},
        LinearArgCase{"broadcast_other", "", [](LinearArgs& a) { a.other = meta({32}, at::kBFloat16); }},
        LinearArgCase{"fp8_output_half_other", "",
                      [](LinearArgs& a) {
                        // Without out_dtype the output is FP8, which is what allows a Half addend;
                        // the same dtype is refused in the other_dtype row, where the output is
                        // BFloat16.
                        a.out_dtype.reset();
                        a.bias.reset();
                        a.other = meta({1, 32}, at::kHalf);
                      }},
        LinearArgCase{"inner_sizes_differ", "mat1 and mat2 shapes cannot be multiplied (14x48 and 64x32)",
                      [](LinearArgs& a) { a.input = meta({2, 7, 48}, kE4); }},
        LinearArgCase{"weight_3d", "mat2 must be a matrix", [](LinearArgs& a) { a.weight = meta({4, 2, 64}, kE4); }},
        LinearArgCase{"weight_1d", "mat2 must be a matrix", [](LinearArgs& a) { a.weight = meta({64}, kE4); }},
        LinearArgCase{"complex_input", "Expected mat1 to be Float8 matrix got ComplexFloat",
                      [](LinearArgs& a) { a.input = meta({2, 7, 64}, at::kComplexFloat); }},
        LinearArgCase{"bool_output",
                      "cublas_scaled_linear_add_activation: expected out_dtype to be Half, BFloat16, Float or a "
                      "Float8 type, but got Bool",
                      [](LinearArgs& a) {
                        // Bias and other are removed because their dtype rules also depend on
                        // out_dtype; with them gone, only the output type itself can be refused.
                        a.out_dtype = at::kBool;
                        a.bias.reset();
                        a.other.reset();
                      }},
        LinearArgCase{"swish",
                      "Unsupported activation: swish; cublas_scaled_linear_add_activation expects 'relu', 'gelu' "
                      "or None",
                      [](LinearArgs& a) { a.activation = std::string("swish"); }},
        LinearArgCase{"cpu_weight",
                      "cublas_scaled_linear_add_activation: expected weight on the input's device meta, got weight "
                      "on cpu",
                      [](LinearArgs& a) { a.weight = at::empty({32, 64}, at::TensorOptions().dtype(kE4)); }},
        LinearArgCase{"cpu_scale_result",
                      "cublas_scaled_linear_add_activation: expected scale_result on the input's device meta, got "
                      "scale_result on cpu",
                      [](LinearArgs& a) { a.scale_result = at::ones({1}); }},
        LinearArgCase{"other_not_broadcastable",
                      "cublas_scaled_linear_add_activation: expected other to broadcast to the output's rows "
                      "[14, 32], but got other of shape [2, 7, 16]",
                      [](LinearArgs& a) { a.other = meta({2, 7, 16}, at::kBFloat16); }},
        LinearArgCase{"other_0d", "cublas_scaled_linear_add_activation: other must have at least one dimension",
                      [](LinearArgs& a) { a.other = meta({}, at::kBFloat16); }},
        LinearArgCase{"other_dtype",
                      "mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8",
                      [](LinearArgs& a) { a.other = meta({2, 7, 32}, at::kHalf); }},
        LinearArgCase{"seven_element_scale", "scale_a must be float scalar",
                      [](LinearArgs& a) { a.scale_a = meta({7}, at::kFloat); }},
        LinearArgCase{"bias_length", "Bias must be size 32 but got 16",
                      [](LinearArgs& a) { a.bias = meta({16}, at::kBFloat16); }},
        LinearArgCase{"inner_not_multiple_of_16",
                      "Expected trailing dimension of mat1 to be divisible by 16 but got mat1 shape: (14x24.",
                      [](LinearArgs& a) {
                        // Input and weight change together so that the inner sizes still match; 24
                        // is then wrong only for not being a multiple of 16.
                        a.input = meta({2, 7, 24}, kE4);
                        a.weight = meta({32, 24}, kE4);
                      }},
        LinearArgCase{"input_0d", "cublas_scaled_linear_add_activation: input must have at least one dimension",
                      [](LinearArgs& a) { a.input = meta({}, kE4); }}),
    [](const ::testing::TestParamInfo<LinearArgCase>& info) { return std::string(info.param.name); });

} // namespace
