// Host-side decisions of the cuBLAS/cuBLASLt call layer.

#include "cuda/cuda_blas.h"
#include "cuda/torch_compat.h"
#include "tests/cpp/error_text.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

namespace bd = velmora::cuda::blas::detail;
using velmora::cuda::blas::GEMMAndBiasActivationEpilogue;

using velmora::testing::errorOf;

// Checks the host-side choices made before a cuBLAS or cuBLASLt call: argument validation,
// leading-dimension repair, data and compute types, epilogues, workspace size, heuristic picks and
// alignments. The tests pass plain values to the helpers and compare what comes back, so no matrix
// is multiplied. Failures are compared as whole messages through errorOf, which makes the exact
// wording part of what is tested. Larger decision tables use a case struct, a parameterized
// fixture and a list of rows. Two pieces of state outlive a single check: the fake call counter,
// which its test resets, and the workspace size, which is read once per process.
TEST(CublasOpFromChar, MapsEveryAcceptedCharacter) {
  EXPECT_EQ(bd::_cublasOpFromChar('n'), CUBLAS_OP_N);
  EXPECT_EQ(bd::_cublasOpFromChar('N'), CUBLAS_OP_N);
  EXPECT_EQ(bd::_cublasOpFromChar('t'), CUBLAS_OP_T);
  EXPECT_EQ(bd::_cublasOpFromChar('T'), CUBLAS_OP_T);
  EXPECT_EQ(bd::_cublasOpFromChar('c'), CUBLAS_OP_C);
  EXPECT_EQ(bd::_cublasOpFromChar('C'), CUBLAS_OP_C);
}

// The rejected character is quoted back between backquotes, so the expected text depends on the
// input 'x' as well as on the fixed wording.
TEST(CublasOpFromChar, RefusesOtherCharactersWithItsText) {
  EXPECT_EQ(
      errorOf([] { bd::_cublasOpFromChar('x'); }),
      "_cublasOpFromChar input should be 't', 'n' or 'c' but got `x`");
}

// Stands in for a cuBLAS entry point: returns the status it is given and
// counts its calls.
int fake_cublas_calls = 0;
// The arguments m and alpha do not affect the result. They give the checking macro a realistic
// argument list to quote, while status decides whether the check passes.
cublasStatus_t fakeCublasGemm(int64_t m, const void* alpha, cublasStatus_t status) {
  ++fake_cublas_calls;
  return status;
}

// The quoted call is the source text of the macro argument, not its values: the message shows m
// and &halpha, not 4 and an address. Renaming a local variable here therefore changes the expected
// string.
TEST(CublasCheck, NamesTheCallAsMadeAndMakesItOnce) {
  // The counter is global and is never reset elsewhere, so the exact counts below hold only if it
  // starts from zero, also when the test is repeated in one process.
  fake_cublas_calls = 0;
  const int64_t m = 4;
  const c10::Half halpha = 1.0f;
  EXPECT_EQ(
      errorOf([&] { VELMORA_CUBLAS_CHECK(fakeCublasGemm(m, &halpha, CUBLAS_STATUS_NOT_SUPPORTED)); }),
      "CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling `fakeCublasGemm(m, &halpha, CUBLAS_STATUS_NOT_SUPPORTED)`");
  // A macro that expanded its argument twice, once to test the status and once to report it, would
  // submit the product twice. A count of 1 rules that out on the failing path.
  EXPECT_EQ(fake_cublas_calls, 1);
  // A call broken after its opening parenthesis reads "( " in the text.
  EXPECT_EQ(
      errorOf([&] {
        // The line break is deliberate. Preprocessor stringizing turns a run of whitespace between
        // tokens into one space, so the newline and indentation after the parenthesis become "( ".
        // Reformatting this call onto one line would break the expectation.
        VELMORA_CUBLAS_CHECK(fakeCublasGemm(
            m, &halpha, CUBLAS_STATUS_EXECUTION_FAILED));
      }),
      "CUDA error: CUBLAS_STATUS_EXECUTION_FAILED when calling "
      "`fakeCublasGemm( m, &halpha, CUBLAS_STATUS_EXECUTION_FAILED)`");
  // A success status must raise nothing, which shows up here as an empty error text.
  EXPECT_EQ(errorOf([&] { VELMORA_CUBLAS_CHECK(fakeCublasGemm(m, &halpha, CUBLAS_STATUS_SUCCESS)); }), "");
  // Three checks have run by now, two failing and one succeeding, with one call each.
  EXPECT_EQ(fake_cublas_calls, 3);
}

// Table rows fill these fields by position, so reordering or inserting a field silently shifts the
// meaning of the rows. The sizes and transpose characters decide which of the want values may
// differ from the ones passed.
struct LdCase {
  char transa, transb;
  int64_t m, n, k;
  int64_t lda, ldb, ldc;                      // as passed
  int64_t want_lda, want_ldb, want_ldc;       // after the repair
};

class LdRepair : public ::testing::TestWithParam<LdCase> {};

TEST_P(LdRepair, RepairsOnlyDegenerateLeadingDimensions) {
  const LdCase c = GetParam();
  // The repair writes through pointers, so it gets local copies and the case keeps the original
  // values.
  int64_t lda = c.lda, ldb = c.ldb, ldc = c.ldc;
  // Row 'N', 'T', 2, 3, 0 with 5, 6, 7 shows the rule. With k = 0 the stored A has at most one
  // column, so lda drops from 5 to m = 2; the transposed B likewise goes from 6 to n = 3. The
  // result has three columns, so ldc stays 7. Degeneracy comes from the sizes, so a nonzero stride
  // can be replaced too.
  bd::_cublasAdjustLdLevel3(c.transa, c.transb, c.m, c.n, c.k, &lda, &ldb, &ldc);
  EXPECT_EQ(lda, c.want_lda);
  EXPECT_EQ(ldb, c.want_ldb);
  EXPECT_EQ(ldc, c.want_ldc);
}

// In the first row the natural replacement for lda and ldc would be m = 0, but a leading dimension
// has to be at least 1, hence the expected ones.
INSTANTIATE_TEST_SUITE_P(
    Table,
    LdRepair,
    ::testing::Values(
        // All three zero leading dimensions of a 0x1 result become 1.
        LdCase{'n', 'n', 0, 1, 1, 0, 0, 0, 1, 1, 1},
        // Transposed A with one row takes k; B keeps its stride.
        LdCase{'t', 'n', 1, 5, 7, 3, 9, 2, 7, 9, 2},
        // One column: ldc and a non-transposed A take m; a transposed B with k <= 1 takes n.
        LdCase{'n', 't', 4, 1, 1, 0, 0, 0, 4, 1, 4},
        // Nothing degenerate: untouched, whatever the case of the characters.
        LdCase{'c', 'C', 3, 4, 5, 10, 11, 12, 10, 11, 12},
        // Empty inner dimension.
        LdCase{'N', 'T', 2, 3, 0, 5, 6, 7, 2, 3, 7}));

TEST(GemmArgChecks, ReportsTheFirstFailingArgumentWithTheMemberName) {
  // The sum is done in 64 bits, where INT_MAX + 1 is the valid value 2147483648; in int it would
  // overflow. The checker must likewise see the 64-bit value before any narrowing.
  constexpr int64_t kTooBig = int64_t{INT_MAX} + 1;
  EXPECT_EQ(
      errorOf([&] { bd::checkGemmArgValues("gemm<double>", kTooBig, 1, 1, 1, 1, 1); }),
      "at::cuda::blas::gemm<double> argument m must be non-negative and less than 2147483647 but got 2147483648");
  // The largest int passes as a size and as a leading dimension.
  EXPECT_EQ(errorOf([] { bd::checkGemmArgValues("gemm<double>", INT_MAX, 1, 1, INT_MAX, 1, INT_MAX); }), "");
  EXPECT_EQ(
      errorOf([] { bd::checkGemmArgValues("gemm<float>", 1, 1, -1, 1, 1, 1); }),
      "at::cuda::blas::gemm<float> argument k must be non-negative and less than 2147483647 but got -1");
  // Sizes are checked before leading dimensions.
  EXPECT_EQ(
      errorOf([&] { bd::checkGemmArgValues("gemm<at::Half>", 1, kTooBig, 1, 0, 0, 0); }),
      "at::cuda::blas::gemm<at::Half> argument n must be non-negative and less than 2147483647 but got 2147483648");
  // Zero is treated differently by kind: m = 0 is an accepted empty size, while lda = 0 is
  // refused. Since ldb and ldc are zero too, naming lda also fixes the order among the leading
  // dimensions.
  EXPECT_EQ(
      errorOf([] { bd::checkGemmArgValues("bgemm<at::BFloat16>", 0, 1, 1, 0, 0, 0, 1); }),
      "at::cuda::blas::bgemm<at::BFloat16> argument lda must be positive and less than 2147483647 but got 0");
  // The batch count is a trailing argument that the unbatched calls above leave out. With the
  // other values valid, its own message is reached.
  EXPECT_EQ(
      errorOf([] { bd::checkGemmArgValues("bgemm<float>", 1, 1, 1, 1, 1, 1, -3); }),
      "at::cuda::blas::bgemm<float> argument num_batches must be non-negative and less than 2147483647 but got -3");
}

// A scalar fails when conversion changes its kind, from finite to infinite or from nonzero to
// zero. The largest finite half is 65504, so -65504 passes and -70000 does not. Infinity and zero
// pass because they convert to themselves.
TEST(HalfScalars, OnlyValuesThatSurviveTheConversionCountAsHeld) {
  EXPECT_TRUE(bd::halfCanHold(1.0f));
  EXPECT_TRUE(bd::halfCanHold(0.0f));
  EXPECT_TRUE(bd::halfCanHold(-65504.0f));
  EXPECT_TRUE(bd::halfCanHold(0.0883883f)); // rounding is not a reason to leave half
  EXPECT_TRUE(bd::halfCanHold(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(bd::halfCanHold(100000.0f)); // would become inf
  EXPECT_FALSE(bd::halfCanHold(-70000.0f));
  EXPECT_FALSE(bd::halfCanHold(1e-9f)); // would become 0
}

struct WorkspaceCase {
  const char* text; // nullptr: unset
  // The text counts KiB while this field holds bytes, so "4096" is expected as 4096 * 1024 =
  // 4194304.
  size_t bytes;
  const char* warning; // nullptr: none
};

class WorkspaceSizeParse : public ::testing::TestWithParam<WorkspaceCase> {};

TEST_P(WorkspaceSizeParse, ParsesKiBAndFallsBackWithAWarning) {
  const WorkspaceCase c = GetParam();
  const bd::WorkspaceSizeChoice choice = bd::_parseChosenWorkspaceSize(c.text);
  EXPECT_EQ(choice.bytes, c.bytes);
  if (c.warning == nullptr) {
    // The streamed message is evaluated only when the expectation fails, that is when a warning
    // exists, so the dereference never touches an empty optional.
    EXPECT_FALSE(choice.warning.has_value()) << *choice.warning;
  } else {
    // ASSERT leaves the test body on failure, which keeps the dereference below from running on an
    // empty optional.
    ASSERT_TRUE(choice.warning.has_value());
    EXPECT_EQ(*choice.warning, c.warning);
  }
}

// The default of 1048576 bytes is 1024 KiB. It appears in both warnings and in the table rows, so
// changing it means updating all of them.
constexpr const char* kInvalid =
    "invalid VELMORA_CUBLASLT_WORKSPACE_SIZE, using default workspace size of 1048576 bytes.";
constexpr const char* kOutOfRange =
    "VELMORA_CUBLASLT_WORKSPACE_SIZE out of range, using default workspace size of 1048576 bytes.";

// Text without a leading number, such as "abc", is invalid, while "-4" and "2147483648" are
// numbers outside 0 to 2147483647 and get the other warning. An unset variable takes the default
// silently. The largest accepted count is widened to size_t before multiplying, because the
// product does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Table,
    WorkspaceSizeParse,
    ::testing::Values(
        WorkspaceCase{nullptr, 1048576, nullptr},
        WorkspaceCase{"4096", 4194304, nullptr},
        WorkspaceCase{"2048KiB", 2097152, nullptr}, // parsing stops at the first non-digit
        WorkspaceCase{"  +12", 12288, nullptr},
        WorkspaceCase{"0", 0, nullptr},
        WorkspaceCase{"2147483647", size_t{2147483647} * 1024, nullptr},
        WorkspaceCase{"abc", 1048576, kInvalid},
        WorkspaceCase{"", 1048576, kInvalid},
        WorkspaceCase{"2147483648", 1048576, kOutOfRange},
        WorkspaceCase{"99999999999999999999", 1048576, kOutOfRange},
        WorkspaceCase{"-4", 1048576, kOutOfRange}));

// The two results are compared with each other and not with 4194304, because an earlier call in
// the same process may already have fixed the value. Only the change from "4096" to "8" must have
// no effect.
TEST(WorkspaceSize, IsReadOncePerProcess) {
  ::setenv("VELMORA_CUBLASLT_WORKSPACE_SIZE", "4096", 1);
  const size_t first = velmora::cuda::blas::_getWorkspaceSize();
  ::setenv("VELMORA_CUBLASLT_WORKSPACE_SIZE", "8", 1);
  const size_t second = velmora::cuda::blas::_getWorkspaceSize();
  ::unsetenv("VELMORA_CUBLASLT_WORKSPACE_SIZE");
  EXPECT_EQ(first, second);
}

// Activation and bias are independent inputs: the bias flag selects the _BIAS variant of whichever
// activation applies. The value 7 lies outside the named activations and still keeps its bias.
TEST(Epilogue, TableOfActivationAndBias) {
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::None, true), CUBLASLT_EPILOGUE_BIAS);
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::None, false), CUBLASLT_EPILOGUE_DEFAULT);
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::RELU, true), CUBLASLT_EPILOGUE_RELU_BIAS);
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::RELU, false), CUBLASLT_EPILOGUE_RELU);
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::GELU, true), CUBLASLT_EPILOGUE_GELU_BIAS);
  EXPECT_EQ(bd::epilogueFor(GEMMAndBiasActivationEpilogue::GELU, false), CUBLASLT_EPILOGUE_GELU);
  // Any other value means no activation.
  EXPECT_EQ(bd::epilogueFor(static_cast<GEMMAndBiasActivationEpilogue>(7), true), CUBLASLT_EPILOGUE_BIAS);
  EXPECT_EQ(bd::epilogueFor(static_cast<GEMMAndBiasActivationEpilogue>(7), false), CUBLASLT_EPILOGUE_DEFAULT);
}

TEST(ReductionOption, OnlyTheReducedPrecisionValueCountsAsOn) {
  using velmora::compat::allowsReducedPrecision;
  EXPECT_TRUE(allowsReducedPrecision(at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK));
  EXPECT_FALSE(allowsReducedPrecision(at::CuBLASReductionOption::DisallowReducedPrecisionAllowSplitK));
  EXPECT_FALSE(allowsReducedPrecision(at::CuBLASReductionOption::DisallowReducedPrecisionDisallowSplitK));
}

struct ReductionMaskCase {
  at::CuBLASReductionOption option;
  std::optional<uint32_t> mask; // empty: the preference is left at "any scheme"
};

class ReductionMask : public ::testing::TestWithParam<ReductionMaskCase> {};

// The comparison is between optionals, so an empty result is distinct from a mask of zero.
TEST_P(ReductionMask, OptionToSchemeMask) {
  EXPECT_EQ(bd::reductionSchemeMask(GetParam().option), GetParam().mask);
}

// The masks are OR-ed bits. Allowing split K permits the compute-type scheme beside no reduction
// at all, and the strictest option leaves only the latter.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ReductionMask,
    ::testing::Values(
        ReductionMaskCase{at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK, std::nullopt},
        ReductionMaskCase{at::CuBLASReductionOption::DisallowReducedPrecisionAllowSplitK,
                          CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE | CUBLASLT_REDUCTION_SCHEME_NONE},
        ReductionMaskCase{at::CuBLASReductionOption::DisallowReducedPrecisionDisallowSplitK,
                          CUBLASLT_REDUCTION_SCHEME_NONE}));

// The two options are given different values so that swapping them inside the helper would be
// noticed. This plain suite can share its name with the fixture because the table's cases are
// registered under the prefix "Table/".
TEST(ReductionMask, HalfReadsTheFp16OptionBfloat16TheBf16OneOthersNone) {
  using O = at::CuBLASReductionOption;
  const O fp16 = O::DisallowReducedPrecisionDisallowSplitK;
  const O bf16 = O::DisallowReducedPrecisionAllowSplitK;
  EXPECT_EQ(bd::reductionOptionFor(at::kHalf, fp16, bf16), fp16);
  EXPECT_EQ(bd::reductionOptionFor(at::kBFloat16, fp16, bf16), bf16);
  EXPECT_EQ(bd::reductionOptionFor(at::kFloat, fp16, bf16), std::nullopt);
  EXPECT_EQ(bd::reductionOptionFor(at::kDouble, fp16, bf16), std::nullopt);
}

struct LtTypeCase {
  c10::ScalarType type;
  bool fp16_reduction;
  bool tf32;
  bool disallow_fp16; // what the thread-local switch would say
  float alpha, beta;
  cublasComputeType_t compute;
  cudaDataType_t scale;
  int switch_reads; // how often the thread-local switch may be looked up
};

class LtTypes : public ::testing::TestWithParam<LtTypeCase> {};

TEST_P(LtTypes, ComputeAndScaleTypesFollowTheFlagsAndTheSwitch) {
  const LtTypeCase c = GetParam();
  int reads = 0;
  // The switch is passed as a callable so that it is looked up only when the answer matters.
  // Counting the calls lets the test catch an unneeded lookup even when the resulting types are
  // right.
  const bd::LtTypes t = bd::ltTypesFor(c.type, c.fp16_reduction, c.tf32, c.alpha, c.beta, [&] {
    ++reads;
    return c.disallow_fp16;
  });
  EXPECT_EQ(t.compute_type, c.compute);
  EXPECT_EQ(t.scale_type, c.scale);
  EXPECT_EQ(reads, c.switch_reads);
}

// For half, the flag, the switch and the scalars must all permit FP16. With alpha = 100000 the
// flag is on, the switch is read once and allows it, but the value exceeds 65504, so compute and
// scale both become FP32. TF32 changes the compute type of float alone; bfloat16 and double rows
// set it without effect.
INSTANTIATE_TEST_SUITE_P(
    Table,
    LtTypes,
    ::testing::Values(
        LtTypeCase{at::kHalf, true, false, false, 1, 0, CUBLAS_COMPUTE_16F, CUDA_R_16F, 1},
        LtTypeCase{at::kHalf, true, false, true, 1, 0, CUBLAS_COMPUTE_32F, CUDA_R_32F, 1},
        // Flag off: FP32, and the switch is not consulted at all.
        LtTypeCase{at::kHalf, false, true, false, 1, 0, CUBLAS_COMPUTE_32F, CUDA_R_32F, 0},
        // An alpha or beta beyond half's range scales in float.
        LtTypeCase{at::kHalf, true, false, false, 100000, 0, CUBLAS_COMPUTE_32F, CUDA_R_32F, 1},
        LtTypeCase{at::kHalf, true, false, false, 1, 1e-9f, CUBLAS_COMPUTE_32F, CUDA_R_32F, 1},
        LtTypeCase{at::kBFloat16, true, true, false, 1, 0, CUBLAS_COMPUTE_32F, CUDA_R_32F, 0},
        LtTypeCase{at::kFloat, true, true, false, 1, 0, CUBLAS_COMPUTE_32F_FAST_TF32, CUDA_R_32F, 0},
        LtTypeCase{at::kFloat, true, false, false, 1, 0, CUBLAS_COMPUTE_32F, CUDA_R_32F, 0},
        LtTypeCase{at::kDouble, true, true, false, 1, 0, CUBLAS_COMPUTE_64F, CUDA_R_64F, 0}));

// The matrix type follows the element type and not the compute type: bfloat16 operands stay
// CUDA_R_16BF although their products are computed in FP32.
TEST(LtTypes, MatrixTypes) {
  const auto never = [] { return false; };
  EXPECT_EQ(bd::ltTypesFor(at::kHalf, true, false, 1, 0, never).matrix_type, CUDA_R_16F);
  EXPECT_EQ(bd::ltTypesFor(at::kBFloat16, true, false, 1, 0, never).matrix_type, CUDA_R_16BF);
  EXPECT_EQ(bd::ltTypesFor(at::kFloat, true, false, 1, 0, never).matrix_type, CUDA_R_32F);
  EXPECT_EQ(bd::ltTypesFor(at::kDouble, true, false, 1, 0, never).matrix_type, CUDA_R_64F);
}

// The arguments are the compute type, the operand type, the math mode and the TF32 flag. TF32
// matters only when both types are FP32 and the mode is not pedantic; for half compute it is
// ignored.
TEST(GemmExComputeType, MigratesUnderTheMathModeAndTf32) {
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_16F, CUDA_R_16F, CUBLAS_DEFAULT_MATH, true), CUBLAS_COMPUTE_16F);
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_16F, CUDA_R_16F, CUBLAS_PEDANTIC_MATH, false), CUBLAS_COMPUTE_16F_PEDANTIC);
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_32F, CUDA_R_32F, CUBLAS_DEFAULT_MATH, true), CUBLAS_COMPUTE_32F_FAST_TF32);
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_32F, CUDA_R_32F, CUBLAS_DEFAULT_MATH, false), CUBLAS_COMPUTE_32F);
  // cuBLAS has no TF32 kernel for bfloat16 or half operands.
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_32F, CUDA_R_16BF, CUBLAS_DEFAULT_MATH, true), CUBLAS_COMPUTE_32F);
  EXPECT_EQ(bd::gemmExComputeType(CUDA_R_32F, CUDA_R_16F, CUBLAS_DEFAULT_MATH, true), CUBLAS_COMPUTE_32F);
  // Only the low four bits name the mode; pedantic wins over TF32.
  EXPECT_EQ(
      bd::gemmExComputeType(
          CUDA_R_32F, CUDA_R_32F, CUBLAS_PEDANTIC_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION, true),
      CUBLAS_COMPUTE_32F_PEDANTIC);
  // This flag sits above the low four bits, so on its own it leaves the default mode.
  EXPECT_EQ(
      bd::gemmExComputeType(CUDA_R_32F, CUDA_R_32F, CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION, false),
      CUBLAS_COMPUTE_32F);
  // FP64 has no mapping here and yields an empty optional, so a caller must test the result before
  // using it.
  EXPECT_FALSE(bd::gemmExComputeType(CUDA_R_64F, CUDA_R_64F, CUBLAS_DEFAULT_MATH, false).has_value());
}

// To reach index i, i + 1 results must be requested, so index 3 asks for 4. The request is capped,
// which also avoids overflow when the index is INT_MAX.
TEST(HeuristicChoice, RequestCountAndEntry) {
  EXPECT_EQ(bd::heuristicRequestCount(0), 1);
  EXPECT_EQ(bd::heuristicRequestCount(3), 4);
  EXPECT_EQ(bd::heuristicRequestCount(INT_MAX), bd::kMaxHeuristicResults);
  EXPECT_EQ(
      errorOf([] { bd::heuristicRequestCount(-1); }), "velmora_cublaslt_matmul_algo_idx must be non-negative, but got -1");

  // The second argument is how many results came back. The index is used only if it is below that
  // count; otherwise entry 0 is taken, as with INT_MAX against the capped count.
  EXPECT_EQ(bd::heuristicEntry(0, 1), 0);
  EXPECT_EQ(bd::heuristicEntry(3, 2), 0); // fewer results than the index: the first
  EXPECT_EQ(bd::heuristicEntry(3, 4), 3);
  EXPECT_EQ(bd::heuristicEntry(3, 9), 3);
  EXPECT_EQ(bd::heuristicEntry(INT_MAX, bd::kMaxHeuristicResults), 0);
}

// The answer is the lowest set bit of the address, capped at 256. An address ending in 0x1080 has
// 0x80 as its lowest bit and gives 128, while one ending in 0x1000 would allow 4096 and is cut to
// 256. Zero has no set bit and takes the cap.
TEST(Alignment, LargestPowerOfTwoUpTo256) {
  EXPECT_EQ(bd::_getAlignment(0), 256u);
  EXPECT_EQ(bd::_getAlignment(0x7f0000001000), 256u);
  EXPECT_EQ(bd::_getAlignment(0x7f0000001080), 128u);
  EXPECT_EQ(bd::_getAlignment(0x7f0000001010), 16u);
  EXPECT_EQ(bd::_getAlignment(0x7f0000001002), 2u); // a half element one past an aligned base
  EXPECT_EQ(bd::_getAlignment(0x7f0000001001), 1u);
}

// These pointers are invented from numbers and point to no real storage, so they may be inspected
// but must not be dereferenced.
const void* address(uintptr_t a) {
  return reinterpret_cast<const void*>(a);
}

TEST(Alignment, EachOperandFromItsOwnAddressAndAnOffsetBiasLowersD) {
  constexpr uintptr_t kBase = 0x7f0000001000;
  const auto plain = bd::ltAlignments(address(kBase + 2), address(kBase + 16), address(kBase + 64), address(kBase),
                                      nullptr);
  // Each offset from the 256-aligned base sets the lowest bit, so offsets 2, 16 and 64 come back
  // unchanged.
  EXPECT_EQ(plain.a, 2u);
  EXPECT_EQ(plain.b, 16u);
  EXPECT_EQ(plain.c, 64u);
  EXPECT_EQ(plain.d, 256u);
  // A half bias sliced one element into its buffer: the result is aligned,
  // but a kernel that loads the bias in 16-byte vectors would fault.
  const auto sliced_bias =
      bd::ltAlignments(address(kBase), address(kBase), address(kBase), address(kBase), address(kBase + 2));
  // D reports the smaller of the result and bias alignments: min(256, 2) = 2 here, and min(8, 32)
  // = 8 in the last case. C shares no such limit and keeps 256.
  EXPECT_EQ(sliced_bias.d, 2u);
  EXPECT_EQ(sliced_bias.c, 256u);
  // An absent C (no third matrix) asks for nothing.
  EXPECT_EQ(bd::ltAlignments(address(kBase), address(kBase), nullptr, address(kBase + 8), address(kBase + 32)).d, 8u);
}

struct CTypeCase {
  c10::ScalarType result;
  c10::ScalarType bias;
  std::optional<c10::ScalarType> mat3;
  c10::ScalarType expected;
};

class ScaledGemmCType : public ::testing::TestWithParam<CTypeCase> {};

// The second expectation does not depend on the table, so a row that wrongly listed a float8 type
// as expected would still fail.
TEST_P(ScaledGemmCType, NeverFloat8) {
  const CTypeCase& c = GetParam();
  EXPECT_EQ(bd::scaledGemmCType(c.result, c.bias, c.mat3), c.expected);
  EXPECT_FALSE(bd::isFloat8(bd::scaledGemmCType(c.result, c.bias, c.mat3)));
}

// A third matrix takes precedence over both other types: a float8 result with a half bias and a
// bfloat16 matrix gives bfloat16. Without one, the bias type matters only for float8 outputs, so a
// float result with a bfloat16 bias stays float.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledGemmCType,
    ::testing::Values(
        // float8 output: the bias type stands in (Half when there is no bias)
        CTypeCase{at::kFloat8_e4m3fn, at::kHalf, std::nullopt, at::kHalf},
        CTypeCase{at::kFloat8_e4m3fn, at::kBFloat16, std::nullopt, at::kBFloat16},
        CTypeCase{at::kFloat8_e5m2, at::kHalf, std::nullopt, at::kHalf},
        // other outputs: C is described like D
        CTypeCase{at::kBFloat16, at::kBFloat16, std::nullopt, at::kBFloat16},
        CTypeCase{at::kFloat, at::kBFloat16, std::nullopt, at::kFloat},
        CTypeCase{at::kHalf, at::kHalf, std::nullopt, at::kHalf},
        // a fused third matrix is described by its own type
        CTypeCase{at::kFloat8_e4m3fn, at::kHalf, at::kBFloat16, at::kBFloat16},
        CTypeCase{at::kFloat, at::kBFloat16, at::kFloat, at::kFloat}));

struct OutputPointersCase {
  c10::ScalarType result;
  bool scale_given;
  bool expect_scale;
  bool expect_amax;
};

class ScaledGemmOutputPointers : public ::testing::TestWithParam<OutputPointersCase> {};

// A result scale handed to cuBLASLt beside a 16- or 32-bit output makes it
// refuse the product (or scale an output that must not be scaled).
TEST_P(ScaledGemmOutputPointers, OnlyAFloat8OutputIsScaledAndMeasured) {
  const OutputPointersCase& c = GetParam();
  // Only the addresses of these two locals are compared, so their values carry no meaning.
  float scale = 2.0f;
  float amax = 0.0f;
  // The amax address is supplied in every row, so a null amax in the result comes from the
  // helper's decision and not from the input.
  const auto ptrs = bd::scaledGemmOutputPointers(c.result, c.scale_given ? &scale : nullptr, &amax);
  EXPECT_EQ(ptrs.d_scale, c.expect_scale ? static_cast<const void*>(&scale) : nullptr);
  EXPECT_EQ(ptrs.amax, c.expect_amax ? static_cast<void*>(&amax) : nullptr);
}

// The last row separates the two pointers: a float8 output without a scale still has its maximum
// recorded, while the scale stays null.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ScaledGemmOutputPointers,
    ::testing::Values(
        OutputPointersCase{at::kBFloat16, true, false, false},
        OutputPointersCase{at::kHalf, true, false, false},
        OutputPointersCase{at::kFloat, true, false, false},
        OutputPointersCase{at::kBFloat16, false, false, false},
        OutputPointersCase{at::kFloat8_e4m3fn, true, true, true},
        OutputPointersCase{at::kFloat8_e5m2, true, true, true},
        OutputPointersCase{at::kFloat8_e4m3fnuz, true, true, true},
        OutputPointersCase{at::kFloat8_e4m3fn, false, false, true}));

// Being eight bits wide is not enough: kFloat8_e8m0fnu holds only an exponent, with no sign or
// mantissa, and is not counted.
TEST(Float8Types, TheFourFloat8Types) {
  EXPECT_TRUE(bd::isFloat8(at::kFloat8_e5m2));
  EXPECT_TRUE(bd::isFloat8(at::kFloat8_e4m3fn));
  EXPECT_TRUE(bd::isFloat8(at::kFloat8_e5m2fnuz));
  EXPECT_TRUE(bd::isFloat8(at::kFloat8_e4m3fnuz));
  EXPECT_FALSE(bd::isFloat8(at::kHalf));
  EXPECT_FALSE(bd::isFloat8(at::kFloat8_e8m0fnu));
}

} // namespace
