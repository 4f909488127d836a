// Host-side logic of the extension entry and the timestep embedding.

#include "common/cuda_utils.h"
#include "cuda/elementwise.h"
#include "cuda/python_module.h"
#include "cuda/timestep_embedding_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace {

// The compiled side is fixed at "3.12" in the test body, so each case varies only the string
// reported by the interpreter.
struct VersionCase {
  const char* interpreter;
  bool matches;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. The quotes keep the empty-string case visible in failure output.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << '"' << c.interpreter << '"';
}

class PythonVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersionTest, MatchesOnlyTheCompiledMinorVersion) {
  EXPECT_EQ(velmora::PythonVersionMatches(GetParam().interpreter, "3.12"), GetParam().matches)
      << GetParam().interpreter;
}

// What follows the "3.12" prefix decides: end of string, '.' or '+' matches, while a further digit
// does not, so "3.120" is a different minor version. "3.1" and the empty string are too short to
// match.
INSTANTIATE_TEST_SUITE_P(
    Versions,
    PythonVersionTest,
    ::testing::Values(
        VersionCase{"3.12", true},
        VersionCase{"3.12.1 (main, Dec 17 2026, 04:44:27) [GCC 12.2.0]", true},
        VersionCase{"3.12.10", true},
        VersionCase{"3.12+", true},
        VersionCase{"3.120", false},
        VersionCase{"3.121.0", false},
        VersionCase{"3.13.0", false},
        VersionCase{"3.1", false},
        VersionCase{"3.11.7", false},
        VersionCase{"", false}));

TEST(PythonVersionTest, MismatchMessage) {
  EXPECT_EQ(
      velmora::PythonVersionMismatchMessage("3.12", "3.13.0 (main, Oct  8 2024)"),
      "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
      "incompatible: 3.13.0 (main, Oct  8 2024).");
}

struct BlocksCase {
  int64_t n;
  int multiprocessors;
  int threads_per_multiprocessor;
  int expected;
};

void PrintTo(const BlocksCase& c, std::ostream* os) {
  *os << "n=" << c.n << " sms=" << c.multiprocessors << " threads=" << c.threads_per_multiprocessor;
}

class NumBlocksTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(NumBlocksTest, SizesTheGrid) {
  const BlocksCase& c = GetParam();
  EXPECT_EQ(velmora::elementwise::NumBlocksFor(c.n, c.multiprocessors, c.threads_per_multiprocessor), c.expected);
}

// Expected values follow ceil(n / 256) held between 1 and a cap: 257 elements need 2 blocks. With
// 2048 threads a multiprocessor holds 2048 / 256 = 8 blocks, so the cap is 132 * 8 * 32 = 33792;
// with 1024 threads it is 80 * 4 * 32 = 10240.
INSTANTIATE_TEST_SUITE_P(
    Grids,
    NumBlocksTest,
    ::testing::Values(
        BlocksCase{128, 132, 2048, 1}, // one block covers the frequencies
        BlocksCase{0, 132, 2048, 1}, // never an empty grid
        BlocksCase{256, 132, 2048, 1},
        BlocksCase{257, 132, 2048, 2},
        BlocksCase{int64_t{1} << 40, 132, 2048, 33792}, // capped at 32 waves
        BlocksCase{int64_t{1} << 40, 80, 1024, 10240},
        BlocksCase{33792LL * 256, 132, 2048, 33792},
        BlocksCase{33792LL * 256 + 1, 132, 2048, 33792},
        BlocksCase{1000, 0, 2048, 1})); // no multiprocessors reported: still one block

struct TableCase {
  int64_t dim;
  size_t shared_mem_per_block;
  bool shared;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << "dim=" << c.dim << " smem=" << c.shared_mem_per_block;
}

class TableChoiceTest : public ::testing::TestWithParam<TableCase> {};

// The function takes a count of floats, two per unit of dim, whereas the limit is in bytes.
TEST_P(TableChoiceTest, SharedMemoryWhenTheTableFits) {
  const TableCase& c = GetParam();
  EXPECT_EQ(velmora::cuda::UseSharedMemoryTable(2 * c.dim, c.shared_mem_per_block), c.shared) << c.dim;
}

// The limit is inclusive: 12288 floats * 4 bytes = 49152 fits 48 KiB, and dim 6145 needs 49160,
// which does not. The last case needs 2^33 - 8 bytes, so the size must be computed in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Tables,
    TableChoiceTest,
    ::testing::Values(
        TableCase{0, 48 * 1024, true},
        TableCase{128, 48 * 1024, true},
        TableCase{6144, 48 * 1024, true}, // 12288 floats, exactly 48 KiB
        TableCase{6145, 48 * 1024, false},
        TableCase{6145, 100 * 1024, true},
        TableCase{(int64_t{1} << 30) - 1, 228 * 1024, false}));

// The comparison is exact, so the product with 2.5 must be formed in double and narrowed last;
// rounding the exponential to float first could change the final bit.
TEST(TimestepEmbeddingMath, FrequencyRoundsOnceFromDouble) {
  const double factor = -std::log(10000.0) / 128.0;
  for (int64_t j : {0, 1, 7, 127}) {
    const float expected = static_cast<float>(std::exp(static_cast<double>(j) * factor) * 2.5);
    EXPECT_EQ(velmora::cuda::TimestepFrequency(j, factor, 2.5), expected) << j;
  }
}

TEST(TimestepEmbeddingMath, IntegerTimestepsRoundToNearestEven) {
  // 2^24 + 1 is not a float; ties go to the even neighbour 2^24.
  EXPECT_EQ(velmora::cuda::TimestepToFloat<int64_t>((int64_t{1} << 24) + 1), 16777216.0f);
  // 2^24 + 3 lies midway between 16777218 and 16777220, and here the tie goes up. Paired with the
  // tie above that goes down, it rules out plain truncation.
  EXPECT_EQ(velmora::cuda::TimestepToFloat<int32_t>((1 << 24) + 3), 16777220.0f);
}

TEST(TimestepEmbeddingMath, ZeroTimestepGivesSinZeroCosOne) {
  // Starting from -1, which is neither expected result, makes an output that is left unwritten
  // fail the test.
  float s = -1.0f, c = -1.0f;
  velmora::cuda::EmbedTimestep(0.0f, 123.0f, &s, &c);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(c, 1.0f);
}

struct SmCase {
  int major;
  int minor;
  bool in_range;
};

void PrintTo(const SmCase& c, std::ostream* os) {
  *os << "sm_" << c.major << c.minor;
}

class SmVersionTest : public ::testing::TestWithParam<SmCase> {};

TEST_P(SmVersionTest, ChecksBothBounds) {
  cudaDeviceProp props{};
  props.major = GetParam().major;
  props.minor = GetParam().minor;
  using Lower = velmora::utils::SMVersion<8, 0>;
  using Upper = velmora::utils::SMVersion<9, 0>;
  // The extra parentheses stop the macro from splitting its arguments at the comma between the
  // template parameters.
  EXPECT_EQ((velmora::utils::check_sm_version<Lower, Upper>(props)), GetParam().in_range);
}

// Both bounds are inclusive and major is compared before minor: 8.9 passes although its minor
// exceeds that of the upper bound 9.0, while 9.1 fails.
INSTANTIATE_TEST_SUITE_P(
    Capabilities,
    SmVersionTest,
    ::testing::Values(
        SmCase{7, 5, false},
        SmCase{8, 0, true},
        SmCase{8, 9, true},
        SmCase{9, 0, true},
        SmCase{9, 1, false},
        SmCase{10, 0, false}));

} // namespace
