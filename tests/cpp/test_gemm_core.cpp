// The GEMM core on CPU tensors: its calls into the BLAS layer are served by a
// plain host column-major GEMM that enforces cuBLAS's own argument rules, and
// the results are compared with at::addmm / at::baddbmm.

#include "cuda/gemm_core.h"
#include "tests/cpp/error_text.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using velmora::cuda::Activation;
using velmora::cuda::blas::GEMMAndBiasActivationEpilogue;
namespace core = velmora::cuda;
namespace cd = velmora::cuda::detail;

using velmora::testing::errorOf;

// ---------------------------------------------------------------------------
// Host reference of the BLAS layer
// ---------------------------------------------------------------------------

struct BlasCall {
  // Tells which HostBlas entry made the record: gemm, bgemm or gemm_and_bias. It has no default,
  // so the brace lists passed to push_back must start with it and then follow the field order.
  enum class Kind { Gemm, Bgemm, Lt } kind;
  // The operation characters as the core passed them. For gemm_and_bias they are rebuilt from its
  // two bool flags, so a conjugate 'c' cannot appear in an Lt record.
  char transa = 'n';
  char transb = 'n';
  bool bias = false;
  // Like bias, this notes whether a non-null pointer arrived, not whether the operand was used: a
  // mat3 passed along with a zero beta is still recorded as true. Gemm and Bgemm records leave
  // both at false.
  bool mat3 = false;
  GEMMAndBiasActivationEpilogue epilogue = GEMMAndBiasActivationEpilogue::None;
};

// Real overload: the flag is ignored, because std::conj on a real number returns a complex value,
// which would not convert back to T. Partial ordering prefers the other overload for c10::complex.
template <typename T>
T conjIf(const T& v, bool) {
  return v;
}
template <typename T>
c10::complex<T> conjIf(const c10::complex<T>& v, bool conj) {
  return conj ? std::conj(v) : v;
}

// Reads through op() without building a transposed copy. With ld = 4, element (1, 2) is at 1 + 2 *
// 4 = 9 for 'n' and at 2 + 1 * 4 = 6 for a transposed operand. The value is widened to acc_t
// before it is conjugated or multiplied.
template <typename acc_t, typename T>
acc_t opElement(const T* p, char trans, int64_t row, int64_t col, int64_t ld) {
  // Element (row, col) of op(X), X stored column-major with leading dimension ld.
  if (trans == 'n' || trans == 'N') {
    return static_cast<acc_t>(p[row + col * ld]);
  }
  return conjIf(static_cast<acc_t>(p[col + row * ld]), trans == 'c' || trans == 'C');
}

// Element (row, col) of op(A) x op(B), accumulated in acc_t.
template <typename acc_t, typename T>
acc_t productElement(const T* a, char transa, int64_t lda, const T* b, char transb, int64_t ldb, int64_t row,
                     int64_t col, int64_t k) {
  // Summing in acc_t means half types are rounded once, when the caller stores the element, and
  // not at every step. With k == 0 the loop is skipped and the product is zero.
  acc_t acc = 0;
  for (int64_t l = 0; l < k; ++l) {
    acc += opElement<acc_t>(a, transa, row, l, lda) * opElement<acc_t>(b, transb, l, col, ldb);
  }
  return acc;
}

// cuBLAS refuses leading dimensions smaller than the stored row count.
void checkLd(const char* name, int64_t ld, int64_t rows) {
  // The floor of 1 means that a leading dimension of 0 is refused even for an operand with no
  // rows.
  TORCH_CHECK(ld >= std::max<int64_t>(1, rows), "reference BLAS: ", name, " = ", ld, " < rows ", rows);
}

// Stands in for the BLAS layer as the template argument of addmm_out_impl and baddbmm_out_impl,
// which reach it through static members. Its state is therefore shared by the whole test binary
// and has to be reset between tests, and between the roads compared inside one test when calls are
// counted.
struct HostBlas {
  // Each entry appends its record before it checks any argument, so a call that is then refused
  // still shows up here. An empty list therefore proves that the core did not reach gemm, bgemm or
  // gemm_and_bias.
  static inline std::vector<BlasCall> calls;
  // Answer given by disableAddmmCudaLt(). Setting it to true pushes addmm onto the plain road;
  // reset() clears it, so a test must set it after resetting.
  static inline bool disable_lt = false;

  static void reset() {
    calls.clear();
    disable_lt = false;
  }

  template <typename T>
  static void gemm(VELMORA_CUDABLAS_GEMM_ARGTYPES(T)) {
    calls.push_back({BlasCall::Kind::Gemm, transa, transb});
    hostGemm<T>(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }

  template <typename T>
  static void bgemm(VELMORA_CUDABLAS_BGEMM_ARGTYPES(T)) {
    calls.push_back({BlasCall::Kind::Bgemm, transa, transb});
    // Batch i starts i strides into each buffer, so a stride of 0 reuses the same matrix for every
    // batch. The whole loop counts as one record, which is what lets the tests expect a single
    // call whatever the batch count.
    for (int64_t i = 0; i < num_batches; ++i) {
      hostGemm<T>(transa, transb, m, n, k, alpha, a + i * stridea, lda, b + i * strideb, ldb, beta, c + i * stridec,
                  ldc);
    }
  }

  template <typename T>
  static void gemm_and_bias(
      bool transpose_mat1, bool transpose_mat2, int64_t m, int64_t n, int64_t k, at::opmath_type<T> alpha,
      const T* mat1, int64_t mat1_ld, const T* mat2, int64_t mat2_ld, const T* bias, T* result, int64_t result_ld,
      GEMMAndBiasActivationEpilogue activation, at::opmath_type<T> beta, const T* mat3, int64_t mat3_ld) {
    using acc_t = at::opmath_type<T>;
    // Recorded ahead of the checks below, so the pointers and flags are seen exactly as the core
    // handed them over.
    calls.push_back({BlasCall::Kind::Lt, transpose_mat1 ? 't' : 'n', transpose_mat2 ? 't' : 'n', bias != nullptr,
                     mat3 != nullptr, activation});
    const char ta = transpose_mat1 ? 't' : 'n';
    const char tb = transpose_mat2 ? 't' : 'n';
    // A transposed operand is stored with its dimensions exchanged: mat1 is then k x m, so its
    // columns are k long, and mat2 is n x k, so its columns are n long.
    checkLd("mat1_ld", mat1_ld, transpose_mat1 ? k : m);
    checkLd("mat2_ld", mat2_ld, transpose_mat2 ? n : k);
    checkLd("result_ld", result_ld, m);
    // Three cases for the scaled addend: beta zero reads nothing, a non-null mat3 is the source
    // when beta is non-zero, and a null mat3 with non-zero beta falls back to the old contents of
    // result.
    const bool use_mat3 = mat3 != nullptr && beta != acc_t(0);
    if (use_mat3) {
      checkLd("mat3_ld", mat3_ld, m);
    }
    // The order within an element is fixed: product, scaled addend, bias, then activation. Each
    // old result element is read before it is overwritten, so accumulating in place works.
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) {
        acc_t acc = alpha * productElement<acc_t>(mat1, ta, mat1_ld, mat2, tb, mat2_ld, i, j, k);
        if (use_mat3) {
          acc += beta * static_cast<acc_t>(mat3[i + j * mat3_ld]);
        } else if (beta != acc_t(0)) {
          acc += beta * static_cast<acc_t>(result[i + j * result_ld]);
        }
        if (bias != nullptr) {
          // The bias is indexed by the column-major row and repeated for every j. For a contiguous
          // row-major output, that index runs along the tensor's columns, so a self of shape [n]
          // fits here.
          acc += static_cast<acc_t>(bias[i]);
        }
        if (activation == GEMMAndBiasActivationEpilogue::RELU) {
          // acc comes first on purpose: std::max returns its first argument when the comparison is
          // false, so a NaN passes through and still makes the caller's comparison fail. The
          // explicit acc_t lets the integer 0 convert.
          acc = std::max<acc_t>(acc, 0);
        } else if (activation == GEMMAndBiasActivationEpilogue::GELU) {
          // The tanh form of GELU, which the tests compare with at::gelu(..., "tanh"). For acc =
          // 1, inner is about 0.798 * 1.0447 = 0.834, its tanh is about 0.682, and the result is
          // 0.5 * 1.682 = 0.841.
          const acc_t inner = std::sqrt(acc_t(2) / acc_t(M_PI)) * (acc + acc_t(0.044715) * acc * acc * acc);
          acc = acc_t(0.5) * acc * (acc_t(1) + std::tanh(inner));
        }
        result[i + j * result_ld] = static_cast<T>(acc);
      }
    }
  }

  // The first defined tensor sets the device and each later one is compared with it. Undefined
  // arguments are skipped, so an absent optional operand passes. The message names both tensors,
  // and the device tests search for that text.
  static void checkSameDevice(at::CheckedFrom c, at::ArrayRef<at::TensorArg> tensors) {
    const at::TensorArg* first = nullptr;
    for (const auto& t : tensors) {
      if (!t->defined()) {
        continue;
      }
      if (first == nullptr) {
        first = &t;
        continue;
      }
      TORCH_CHECK(
          t->device() == (*first)->device(), "reference BLAS: ", t.name, " is on ", t->device(), ", ", first->name,
          " on ", (*first)->device(), " (", c, ")");
    }
  }

  static bool disableAddmmCudaLt() {
    return disable_lt;
  }

 private:
  // Shared by gemm and bgemm, so both follow the same argument rules. It keeps no record itself;
  // otherwise a batched call would be counted once per batch.
  template <typename T>
  static void hostGemm(VELMORA_CUDABLAS_GEMM_ARGTYPES(T)) {
    using acc_t = at::opmath_type<T>;
    // The same repair and checks the real layer applies before calling cuBLAS.
    velmora::cuda::blas::detail::_cublasOpFromChar(transa);
    velmora::cuda::blas::detail::_cublasOpFromChar(transb);
    // Runs after the operation characters have been handled and before the value checks, since the
    // stored row count depends on the transposes and the checks must see the adjusted leading
    // dimensions.
    velmora::cuda::blas::detail::_cublasAdjustLdLevel3(transa, transb, m, n, k, &lda, &ldb, &ldc);
    velmora::cuda::blas::detail::checkGemmArgValues("reference", m, n, k, lda, ldb, ldc);
    // Both 't' and 'c' count as transposed when sizes are checked; the conjugation that sets them
    // apart is applied element by element in opElement.
    const bool ta = transa != 'n' && transa != 'N';
    const bool tb = transb != 'n' && transb != 'N';
    checkLd("lda", lda, ta ? k : m);
    checkLd("ldb", ldb, tb ? n : k);
    checkLd("ldc", ldc, m);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) {
        acc_t acc = alpha * productElement<acc_t>(a, transa, lda, b, transb, ldb, i, j, k);
        // As in cuBLAS, a zero beta never reads C.
        if (beta != acc_t(0)) {
          acc += beta * static_cast<acc_t>(c[i + j * ldc]);
        }
        c[i + j * ldc] = static_cast<T>(acc);
      }
    }
  }
};

// Resets HostBlas on both sides of a test, so a disable_lt left at true or old call records cannot
// affect a neighbour. The tests of the planner and the parsers use plain TEST because they do not
// touch that state.
class GemmCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBlas::reset();
    // A fixed seed makes the random operands the same in each run, so a tolerance failure can be
    // reproduced.
    at::manual_seed(0);
  }
  void TearDown() override {
    HostBlas::reset();
  }
};

// Binds the core to HostBlas and supplies defaults for a bare addmm: no activation, no second
// addend, and a gamma of one. It returns the reference the core returns, so a test can check which
// tensor came back.
at::Tensor& addmmRef(
    at::Tensor& result, const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const c10::Scalar& beta,
    const c10::Scalar& alpha, Activation act = Activation::None, const std::optional<at::Tensor>& other = std::nullopt,
    const c10::Scalar& gamma = 1.0) {
  return core::addmm_out_impl<HostBlas>(result, self, mat1, mat2, beta, alpha, act, other, gamma);
}

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------

enum class Layout {
  RowMajor,      // contiguous
  ColMajor,      // transpose of a contiguous tensor
  SlicedRows,    // row-major, stride(0) larger than the column count
  SlicedCols,    // column-major with ld larger than the row count
  Strided,       // neither: gets copied
  Conj,          // conjugate view (complex only)
  ConjColMajor,  // conjugate view of a transposed tensor (complex only)
};

// Without a default label, compilers can warn when an enumerator is added but not handled. The
// return after the switch covers values outside the enumeration.
const char* name(Layout l) {
  switch (l) {
    case Layout::RowMajor: return "RowMajor";
    case Layout::ColMajor: return "ColMajor";
    case Layout::SlicedRows: return "SlicedRows";
    case Layout::SlicedCols: return "SlicedCols";
    case Layout::Strided: return "Strided";
    case Layout::Conj: return "Conj";
    case Layout::ConjColMajor: return "ConjColMajor";
  }
  return "?";
}

// Every branch yields a rows x cols view and differs in strides, offset or conjugation. The core
// therefore gets the same shape through different memory layouts.
at::Tensor make(int64_t rows, int64_t cols, Layout layout, at::ScalarType dtype) {
  const auto opts = at::TensorOptions().dtype(dtype);
  switch (layout) {
    case Layout::RowMajor:
      return at::randn({rows, cols}, opts);
    case Layout::ColMajor:
      return at::randn({cols, rows}, opts).t();
    case Layout::SlicedRows:
      // For rows = 5 and cols = 3 this takes columns 1 to 3 of a 5 x 6 tensor: strides (6, 1) and
      // a storage offset of 1. The offset catches code that starts from the beginning of the
      // storage.
      return at::randn({rows, cols + 3}, opts).narrow(1, 1, cols);
    case Layout::SlicedCols:
      // For rows = 3 and cols = 4 this narrows a 4 x 6 tensor to 4 x 3 and transposes it, which
      // gives strides (1, 6): a leading dimension of 6 for 3 rows.
      return at::randn({cols, rows + 3}, opts).narrow(1, 1, rows).t();
    case Layout::Strided:
      // Takes every second row and column. For rows = 6 and cols = 4 the base is 12 x 8 and the
      // strides are (16, 2). Neither stride is 1, so BLAS cannot describe it with one leading
      // dimension.
      return at::randn({rows * 2, cols * 2}, opts).slice(0, 0, rows * 2, 2).slice(1, 0, cols * 2, 2);
    case Layout::Conj:
      // For complex types conj() is lazy: it sets a flag on a view and leaves the stored values
      // alone, so the core has to carry the conjugation into the product.
      return at::randn({rows, cols}, opts).conj();
    case Layout::ConjColMajor:
      return at::randn({cols, rows}, opts).conj().t();
  }
  return {};
}

enum class ResultKind { Fresh, ColMajor, Strided, SameAsSelf };

const char* name(ResultKind r) {
  switch (r) {
    case ResultKind::Fresh: return "Fresh";
    case ResultKind::ColMajor: return "ColMajor";
    case ResultKind::Strided: return "Strided";
    case ResultKind::SameAsSelf: return "SameAsSelf";
  }
  return "?";
}

struct AddmmCase {
  at::ScalarType dtype;
  // Stored in the order m, n, k: 5, 4, 3 means mat1 is 5 x 3, mat2 is 3 x 4 and the result is 5 x
  // 4.
  int64_t m, n, k;
  Layout mat1, mat2;
  ResultKind result;
  bool vector_self; // self of shape [n] instead of [m, n]
  double beta, alpha;
  // Compared only when a product is computed. With a zero size no call is recorded, and this value
  // is not looked at.
  bool expect_lt;
};

// Prints the sizes as m x k x n, unlike the field order, so m = 5, n = 4, k = 3 reads "5x3x4".
// Alpha is left out, so two cases that differ only there would share a name.
std::string caseName(const AddmmCase& c) {
  return std::string(c10::toString(c.dtype)) + " " + std::to_string(c.m) + "x" + std::to_string(c.k) + "x" +
      std::to_string(c.n) + " " + name(c.mat1) + "*" + name(c.mat2) + " result " + name(c.result) +
      (c.vector_self ? " vector self" : "") + " beta " + std::to_string(c.beta);
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it, the struct would be printed as raw bytes.
void PrintTo(const AddmmCase& c, std::ostream* os) {
  *os << caseName(c);
}

class AddmmLayouts : public GemmCoreTest, public ::testing::WithParamInterface<AddmmCase> {};

TEST_P(AddmmLayouts, MatchesAtAddmm) {
  const AddmmCase c = GetParam();
  SCOPED_TRACE(caseName(c));
  const at::Tensor mat1 = make(c.m, c.k, c.mat1, c.dtype);
  const at::Tensor mat2 = make(c.k, c.n, c.mat2, c.dtype);
  at::Tensor self = c.vector_self ? at::randn({c.n}, at::TensorOptions().dtype(c.dtype))
                                  : make(c.m, c.n, Layout::RowMajor, c.dtype);
  // Computed before the core runs, because the SameAsSelf cases overwrite self.
  const at::Tensor expected = at::addmm(self, mat1, mat2, c.beta, c.alpha);

  at::Tensor result;
  switch (c.result) {
    case ResultKind::Fresh:
      result = at::empty({c.m, c.n}, self.options());
      break;
    case ResultKind::ColMajor:
      // The transpose of a contiguous n x m tensor has strides (1, m), which makes it a
      // column-major output.
      result = at::empty({c.n, c.m}, self.options()).t();
      break;
    case ResultKind::Strided:
      // Every second column of a wider tensor: its column stride is 2, so BLAS cannot write into
      // it directly.
      result = at::empty({c.m, c.n * 2}, self.options()).slice(1, 0, c.n * 2, 2);
      break;
    case ResultKind::SameAsSelf:
      // Copies the handle, not the data, so writing to result also writes to self.
      result = self;
      break;
  }
  // Garbage in the output must never leak into the result.
  if (c.result != ResultKind::SameAsSelf) {
    // NaN is the strictest filler: 0 * NaN is still NaN, so even an old value multiplied by a zero
    // beta would make allclose fail. SameAsSelf is left out because there the old contents are a
    // real input.
    result.fill_(std::nan(""));
  }
  // A second handle to the same tensor object, kept so that is_same can detect a replaced output.
  const at::Tensor result_before = result;
  at::Tensor& out = c.result == ResultKind::SameAsSelf
      ? addmmRef(result, result, mat1, mat2, c.beta, c.alpha)
      : addmmRef(result, self, mat1, mat2, c.beta, c.alpha);

  EXPECT_TRUE(out.is_same(result_before)); // written in place, never reallocated
  ASSERT_EQ(out.sizes(), expected.sizes());
  // Half and BFloat16 keep few significant bits; one BFloat16 step at 1.0 is already about 0.0078,
  // so they need a far wider tolerance than the other types.
  const double tol = (c.dtype == at::kHalf || c.dtype == at::kBFloat16) ? 2e-2 : 1e-5;
  EXPECT_TRUE(at::allclose(out, expected, tol, tol)) << out << expected;
  // An empty output or a zero k needs no product, so the BLAS layer must stay untouched; every
  // other case must finish in exactly one call on the expected road.
  if (c.m > 0 && c.n > 0 && c.k > 0) {
    ASSERT_EQ(HostBlas::calls.size(), 1u);
    EXPECT_EQ(HostBlas::calls[0].kind == BlasCall::Kind::Lt, c.expect_lt);
  } else {
    EXPECT_TRUE(HostBlas::calls.empty());
  }
}

constexpr auto kF = at::kFloat;
constexpr auto kD = at::kDouble;
constexpr auto kH = at::kHalf;
constexpr auto kB = at::kBFloat16;
constexpr auto kC = at::kComplexFloat;
constexpr auto kZ = at::kComplexDouble;
using L = Layout;
using R = ResultKind;

// The rows are positional, so a new field in AddmmCase must be added to each of them. The final
// bool states the road, which lets a case fail on a wrong road even when its numbers are right.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AddmmLayouts,
    ::testing::Values(
        // cuBLASLt road: contiguous result, real type, mat2 at least 2x2.
        AddmmCase{kF, 5, 4, 3, L::RowMajor, L::RowMajor, R::Fresh, false, 1.0, 1.0, true},
        AddmmCase{kD, 5, 4, 3, L::ColMajor, L::RowMajor, R::Fresh, true, 0.5, 2.0, true},
        AddmmCase{kF, 5, 4, 3, L::SlicedRows, L::SlicedCols, R::Fresh, false, 1.0, -1.0, true},
        AddmmCase{kF, 6, 5, 4, L::Strided, L::ColMajor, R::Fresh, true, 1.0, 1.0, true},
        AddmmCase{kH, 8, 6, 4, L::RowMajor, L::ColMajor, R::Fresh, true, 1.0, 1.0, true},
        AddmmCase{kB, 8, 6, 4, L::ColMajor, L::RowMajor, R::Fresh, false, 2.0, 0.5, true},
        AddmmCase{kF, 1, 4, 3, L::RowMajor, L::RowMajor, R::Fresh, true, 1.0, 1.0, true}, // one row
        // One row read from a column's transpose: its row stride is 1.
        AddmmCase{kF, 1, 4, 3, L::ColMajor, L::RowMajor, R::Fresh, true, 1.0, 1.0, true},
        AddmmCase{kH, 1, 6, 4, L::ColMajor, L::ColMajor, R::Fresh, false, 0.0, 1.0, true},
        // Plain road: half operands that are not packed, one column, a
        // non-contiguous result, complex types, result == self.
        AddmmCase{kH, 8, 6, 4, L::SlicedRows, L::RowMajor, R::Fresh, true, 1.0, 1.0, false},
        AddmmCase{kB, 8, 6, 4, L::RowMajor, L::SlicedCols, R::Fresh, false, 1.0, 1.0, false},
        AddmmCase{kF, 5, 1, 3, L::RowMajor, L::RowMajor, R::Fresh, false, 1.0, 1.0, false}, // one column
        AddmmCase{kF, 5, 4, 1, L::ColMajor, L::RowMajor, R::Fresh, false, 1.0, 1.0, false},  // mat2 one row
        AddmmCase{kF, 5, 4, 3, L::RowMajor, L::SlicedRows, R::ColMajor, true, 1.0, 1.0, false},
        AddmmCase{kD, 5, 4, 3, L::SlicedCols, L::Strided, R::Strided, false, 0.5, 1.0, false},
        AddmmCase{kF, 5, 4, 3, L::RowMajor, L::RowMajor, R::SameAsSelf, false, 0.5, 1.0, false},
        AddmmCase{kF, 5, 4, 3, L::ColMajor, L::ColMajor, R::SameAsSelf, false, 0.0, 1.0, false},
        AddmmCase{kC, 5, 4, 3, L::Conj, L::RowMajor, R::Fresh, false, 1.0, 1.0, false},
        AddmmCase{kC, 5, 4, 3, L::ConjColMajor, L::Conj, R::Fresh, true, 1.0, 1.0, false},
        AddmmCase{kZ, 5, 4, 3, L::RowMajor, L::ConjColMajor, R::ColMajor, false, 0.5, 2.0, false},
        AddmmCase{kZ, 4, 3, 2, L::Strided, L::Conj, R::Strided, false, 1.0, 1.0, false},
        // Zero sizes: no product at all; k == 0 leaves beta * self.
        AddmmCase{kF, 0, 4, 3, L::RowMajor, L::RowMajor, R::Fresh, false, 1.0, 1.0, false},
        AddmmCase{kF, 5, 0, 3, L::RowMajor, L::RowMajor, R::Fresh, false, 1.0, 1.0, false},
        AddmmCase{kF, 5, 4, 0, L::RowMajor, L::RowMajor, R::Fresh, true, 2.0, 1.0, false},
        AddmmCase{kF, 5, 4, 0, L::RowMajor, L::RowMajor, R::Fresh, false, 0.0, 1.0, false},
        AddmmCase{kH, 5, 4, 0, L::RowMajor, L::RowMajor, R::SameAsSelf, false, 3.0, 1.0, false}));

TEST_F(GemmCoreTest, DisableAddmmCudaLtSelectsThePlainRoad) {
  // The operands below, a contiguous float result and a 3 x 4 mat2, would otherwise qualify for
  // the cuBLASLt road, so this flag alone accounts for the Gemm record.
  HostBlas::disable_lt = true;
  const at::Tensor self = at::randn({4});
  const at::Tensor mat1 = at::randn({5, 3});
  const at::Tensor mat2 = at::randn({3, 4});
  at::Tensor result = at::empty({5, 4});
  addmmRef(result, self, mat1, mat2, 1.0, 1.0);
  ASSERT_EQ(HostBlas::calls.size(), 1u);
  EXPECT_EQ(HostBlas::calls[0].kind, BlasCall::Kind::Gemm);
  EXPECT_TRUE(at::allclose(result, at::addmm(self, mat1, mat2), 1e-5, 1e-5));
}

// Null and empty text must both be accepted and leave the cuBLASLt road enabled, while "01" and
// "true" rule out parsing the text as a number or a truth value.
TEST(DisableAddmmCudaLtText, OnlyTheExactTextOneDisables) {
  EXPECT_TRUE(cd::parseDisableAddmmCudaLt("1"));
  EXPECT_FALSE(cd::parseDisableAddmmCudaLt(nullptr));
  EXPECT_FALSE(cd::parseDisableAddmmCudaLt(""));
  EXPECT_FALSE(cd::parseDisableAddmmCudaLt("true"));
  EXPECT_FALSE(cd::parseDisableAddmmCudaLt("01"));
}

// ---------------------------------------------------------------------------
// Addend, activation and the cuBLASLt fusion
// ---------------------------------------------------------------------------

struct FusedCase {
  const char* what;
  bool vector_self;
  double beta;
  bool has_other;
  bool vector_other;
  double gamma;
  Activation act;
  // expectations on the cuBLASLt call
  bool bias;
  // This, bias and epilogue describe the cuBLASLt call and are checked in that pass alone; on the
  // plain road only the values and the call count are compared.
  bool mat3;
  GEMMAndBiasActivationEpilogue epilogue;
};

class AddendAndActivation : public GemmCoreTest, public ::testing::WithParamInterface<FusedCase> {};

// Spells out the order the core must keep: product plus beta * self, then gamma * other, then the
// activation. A vector other is broadcast over the rows by the addition.
at::Tensor referenceOf(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, double beta, const at::Tensor& other,
    double gamma, Activation act) {
  at::Tensor r = at::addmm(self, mat1, mat2, beta, 1.0);
  // A zero gamma drops other completely instead of multiplying by zero, so non-finite values in it
  // cannot spread.
  if (other.defined() && gamma != 0.0) {
    r = r + gamma * other;
  }
  if (act == Activation::RELU) {
    r = at::relu(r);
  } else if (act == Activation::GELU) {
    // The approximation has to match the fused epilogue; the exact erf form differs by far more
    // than the 1e-9 tolerance used below.
    r = at::gelu(r, "tanh");
  }
  return r;
}

// Runs each case on both roads against one expected tensor: the values must agree whichever road
// is taken, while the placement of the terms is checked for cuBLASLt only.
TEST_P(AddendAndActivation, FusesWhatTheLayoutsAllowAndMatchesTheReference) {
  const FusedCase c = GetParam();
  SCOPED_TRACE(c.what);
  // Three different sizes, so exchanged dimensions cannot pass unnoticed.
  const int64_t m = 6, n = 5, k = 4;
  const at::Tensor mat1 = at::randn({m, k}, at::kDouble);
  const at::Tensor mat2 = at::randn({k, n}, at::kDouble);
  const at::Tensor self = c.vector_self ? at::randn({n}, at::kDouble) : at::randn({m, n}, at::kDouble);
  at::Tensor other;
  if (c.has_other) {
    other = c.vector_other ? at::randn({n}, at::kDouble) : at::randn({m, n}, at::kDouble);
  }
  const at::Tensor expected = referenceOf(self, mat1, mat2, c.beta, other, c.gamma, c.act);

  for (const bool lt : {true, false}) {
    // Must come before the flag is set, because reset() also clears disable_lt. It empties the
    // records too, so the count below covers one road.
    HostBlas::reset();
    HostBlas::disable_lt = !lt;
    at::Tensor result = at::full({m, n}, std::nan(""), at::kDouble);
    std::optional<at::Tensor> other_opt;
    if (c.has_other) {
      other_opt = other;
    }
    addmmRef(result, self, mat1, mat2, c.beta, 1.0, c.act, other_opt, c.gamma);
    EXPECT_TRUE(at::allclose(result, expected, 1e-9, 1e-9)) << (lt ? "cuBLASLt road" : "plain road");
    ASSERT_EQ(HostBlas::calls.size(), 1u);
    if (lt) {
      const BlasCall& call = HostBlas::calls[0];
      ASSERT_EQ(call.kind, BlasCall::Kind::Lt);
      EXPECT_EQ(call.bias, c.bias);
      EXPECT_EQ(call.mat3, c.mat3);
      EXPECT_EQ(call.epilogue, c.epilogue);
    }
  }
}

using E = GEMMAndBiasActivationEpilogue;

// A vector with coefficient one can be the bias, and a full matrix can be mat3 with its
// coefficient as beta. If a term remains, the epilogue must be None: when product plus self is -1
// and the remaining term is 3, RELU of the sum is 2, but clipping first would give 0 + 3 = 3.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AddendAndActivation,
    ::testing::Values(
        FusedCase{"vector self, beta one: bias, GELU fused", true, 1.0, false, false, 1.0, Activation::GELU, true,
                  false, E::GELU},
        FusedCase{"vector self, beta two: added after, then the activation", true, 2.0, false, false, 1.0,
                  Activation::RELU, false, false, E::None},
        FusedCase{"bias self and full other: everything in one call", true, 1.0, true, false, 0.5, Activation::GELU,
                  true, true, E::GELU},
        FusedCase{"full self and full other: self is mat3, other added after", false, 0.5, true, false, 2.0,
                  Activation::RELU, false, true, E::None},
        FusedCase{"vector other with gamma one is the bias, full self mat3", false, 2.0, true, true, 1.0,
                  Activation::RELU, true, true, E::RELU},
        FusedCase{"beta zero and full other: other is mat3", false, 0.0, true, false, 3.0, Activation::GELU, false,
                  true, E::GELU},
        FusedCase{"other with gamma zero is ignored", false, 0.0, true, false, 0.0, Activation::RELU, false, false,
                  E::RELU},
        FusedCase{"vector other with gamma two is broadcast after", true, 1.0, true, true, 2.0, Activation::None,
                  true, false, E::None}));

// The NaN self would turn the whole output into NaN if it were merely multiplied by zero. Both
// roads are compared by value; the records pile up over the two passes and are not counted.
TEST_F(GemmCoreTest, ZeroBetaNeverReadsSelf) {
  const at::Tensor self = at::full({5}, std::nan(""));
  const at::Tensor mat1 = at::randn({6, 3});
  const at::Tensor mat2 = at::randn({3, 5});
  for (const bool lt : {true, false}) {
    HostBlas::disable_lt = !lt;
    at::Tensor result = at::empty({6, 5});
    addmmRef(result, self, mat1, mat2, 0, 1, Activation::GELU);
    EXPECT_TRUE(at::allclose(result, at::gelu(at::mm(mat1, mat2), "tanh"), 1e-5, 1e-5));
  }
}

// A linear layer without bias hands its own uninitialised output in as
// `self` with beta zero: nothing is read from it, and the activation still
// rides in the cuBLASLt epilogue, with no bias.
TEST_F(GemmCoreTest, OutputStandingInForSelfKeepsTheEpilogueWithoutABias) {
  const at::Tensor mat1 = at::randn({6, 3});
  // The transpose of a contiguous 5 x 3 tensor, the way a linear layer passes its [out, in]
  // weight.
  const at::Tensor mat2 = at::randn({5, 3}).t();
  for (const bool lt : {true, false}) {
    HostBlas::reset();
    HostBlas::disable_lt = !lt;
    at::Tensor result = at::full({6, 5}, std::nan(""));
    // A separate handle to the output tensor. The SameAsSelf cases of AddmmLayouts pass result
    // itself for both parameters and expect the plain road; this call must still take the cuBLASLt
    // road.
    const at::Tensor self = result;
    addmmRef(result, self, mat1, mat2, 0, 1, Activation::GELU);
    EXPECT_TRUE(at::allclose(result, at::gelu(at::mm(mat1, mat2), "tanh"), 1e-5, 1e-5)) << lt;
    ASSERT_EQ(HostBlas::calls.size(), 1u);
    const BlasCall& call = HostBlas::calls[0];
    EXPECT_EQ(call.kind, lt ? BlasCall::Kind::Lt : BlasCall::Kind::Gemm);
    // Beta zero removes self altogether, so neither addend slot may be filled, and with nothing
    // left to add later the activation can be fused.
    if (lt) {
      EXPECT_FALSE(call.bias);
      EXPECT_FALSE(call.mat3);
      EXPECT_EQ(call.epilogue, GEMMAndBiasActivationEpilogue::GELU);
    }
  }
  // The same hand-in with k == 0: the product is zero and self is ignored, so the NaN contents
  // must be replaced by exact zeros, which RELU leaves unchanged.
  at::Tensor empty_k = at::full({6, 5}, std::nan(""));
  const at::Tensor self = empty_k;
  addmmRef(empty_k, self, at::empty({6, 0}), at::empty({0, 5}), 0, 1, Activation::RELU);
  EXPECT_TRUE(at::equal(empty_k, at::zeros({6, 5})));
}

TEST_F(GemmCoreTest, EmptyInnerDimensionKeepsTheResultShape) {
  // beta * self + gamma * other, then the activation; a vector self fills
  // every row instead of shrinking the result to one.
  const at::Tensor self = at::randn({4});
  const at::Tensor other = at::randn({3, 4});
  at::Tensor result = at::empty({3, 4});
  // Neither coefficient is one, so leaving out either would show. With self = 1 and other = -6 an
  // element is 2 * 1 + 0.5 * -6 = -1, which RELU turns into 0.
  addmmRef(result, self, at::empty({3, 0}), at::empty({0, 4}), 2.0, 1.0, Activation::RELU, other, 0.5);
  ASSERT_EQ(result.sizes(), at::IntArrayRef({3, 4}));
  EXPECT_TRUE(at::allclose(result, at::relu(2.0 * self.expand({3, 4}) + 0.5 * other)));
  EXPECT_TRUE(HostBlas::calls.empty());

  // NaN in both the output and the vector self shows that beta zero writes zeros without reading
  // either of them.
  at::Tensor zeros = at::full({3, 4}, std::nan(""));
  addmmRef(zeros, at::full({4}, std::nan("")), at::empty({3, 0}), at::empty({0, 4}), 0.0, 1.0);
  EXPECT_TRUE(at::equal(zeros, at::zeros({3, 4})));
}

// ---------------------------------------------------------------------------
// Planner and road choice in isolation
// ---------------------------------------------------------------------------

TEST(LtRoad, SizeBoundaryLayoutsAndTypes) {
  // Meta tensors carry sizes, strides and a dtype but no storage, so shapes as large as the limit
  // cost no memory. The dtype defaults to half, the type with the stricter layout rule.
  const auto meta = [](std::initializer_list<int64_t> sizes, at::ScalarType t = at::kHalf) {
    return at::empty(sizes, at::TensorOptions().device(at::kMeta).dtype(t));
  };
  const int64_t lim = cd::kLtMaxDim;
  // The limit itself is still accepted; the next two lines go one past it, first in the columns
  // and then in the rows of the result.
  EXPECT_TRUE(cd::useLtInterface(meta({4, lim}), at::kHalf, meta({4, 8}), meta({8, lim})));
  EXPECT_FALSE(cd::useLtInterface(meta({4, lim + 1}), at::kHalf, meta({4, 8}), meta({8, lim + 1})));
  EXPECT_FALSE(cd::useLtInterface(meta({lim + 1, 4}), at::kHalf, meta({lim + 1, 8}), meta({8, 4})));
  EXPECT_FALSE(cd::useLtInterface(meta({4, 4}), at::kHalf, meta({4, 1}), meta({1, 4})));  // mat2 one row
  EXPECT_FALSE(cd::useLtInterface(meta({4, 1}), at::kHalf, meta({4, 4}), meta({4, 1})));  // one column
  EXPECT_FALSE(cd::useLtInterface(meta({4, 4}).t(), at::kHalf, meta({4, 4}), meta({4, 4})));  // result col-major
  EXPECT_FALSE(cd::useLtInterface(meta({4, 4}, at::kInt), at::kInt, meta({4, 4}, at::kInt), meta({4, 4}, at::kInt)));
  // Four of eight columns leave a row stride of 8 and gaps between the rows, so the operand is not
  // packed.
  const at::Tensor sliced = meta({4, 8}).narrow(1, 0, 4);
  EXPECT_FALSE(cd::useLtInterface(meta({4, 4}), at::kHalf, sliced, meta({4, 4})));  // half needs packed operands
  const at::Tensor sliced_float = meta({4, 8}, at::kFloat).narrow(1, 0, 4);
  // The same slice is accepted for float, which ties the refusal above to the half type and not to
  // the slice as such.
  EXPECT_TRUE(cd::useLtInterface(meta({4, 4}, at::kFloat), at::kFloat, sliced_float, meta({4, 4}, at::kFloat)));
  // A transposed operand without gaps still counts as packed, so half accepts it.
  EXPECT_TRUE(cd::useLtInterface(meta({4, 4}), at::kHalf, meta({4, 4}).t(), meta({4, 4})));
}

TEST(LtPlan, RulesAndTheEpilogueReset) {
  using Term = cd::LtFusionPlan::Term;
  // Sizes in tensor order. The 4, 3 at the end of the calls below are the same result seen as
  // column-major, with the dimensions exchanged; the one-row case likewise pairs {1, 4} with 4, 1.
  const std::vector<int64_t> sizes{3, 4};
  const at::Tensor vec = at::empty({4});
  const at::Tensor full = at::empty({3, 4});
  const at::Tensor none = at::empty({3, 4});  // stands for the work tensor when there is no addend

  auto plan = cd::planLtFusion(vec, none, sizes, 1, 0.0, Activation::GELU, at::kFloat, true, 4, 3);
  // A vector with beta one goes into the bias slot. Nothing remains to be added, so GELU is fused
  // and no activation is left for afterwards.
  EXPECT_EQ(plan.bias, Term::Self);
  EXPECT_EQ(plan.mat3, Term::None);
  EXPECT_EQ(plan.epilogue, E::GELU);
  EXPECT_FALSE(plan.activation_after);

  // A non-contiguous full self is added after the product.
  plan = cd::planLtFusion(at::empty({4, 3}).t(), none, sizes, 1, 0.0, Activation::RELU, at::kFloat, true, 4, 3);
  EXPECT_EQ(plan.bias, Term::None);
  EXPECT_EQ(plan.mat3, Term::None);
  // An unresolved self still has to be added once the product is done, which is why the epilogue
  // falls back to None and activation_after becomes true.
  EXPECT_FALSE(plan.self_resolved);
  EXPECT_EQ(plan.epilogue, E::None);
  EXPECT_TRUE(plan.activation_after);

  // Complex beta one (1 + 0i) counts as one; 1 + 1i does not.
  plan = cd::planLtFusion(vec, none, sizes, c10::complex<double>(1, 0), 0.0, Activation::None, at::kFloat, true, 4, 3);
  EXPECT_EQ(plan.bias, Term::Self);
  plan = cd::planLtFusion(full, none, sizes, c10::complex<double>(1, 1), 0.0, Activation::None, at::kFloat, true, 4, 3);
  EXPECT_EQ(plan.mat3, Term::Self);

  // A term of another dtype is never handed to the library as data.
  plan = cd::planLtFusion(vec, full.to(at::kDouble), sizes, 1, 2.0, Activation::None, at::kFloat, true, 4, 3);
  // Each term is judged separately: the float vector still rides as the bias, while the double
  // matrix stays out of the call and is reported as unresolved.
  EXPECT_EQ(plan.bias, Term::Self);
  EXPECT_EQ(plan.mat3, Term::None);
  EXPECT_FALSE(plan.other_resolved);

  // A vector less than 16-byte aligned never rides in the epilogue (cuBLASLt
  // may load it in vectors): it is added after the product.
  const at::Tensor offset_vec = at::empty({5}).narrow(0, 1, 4);
  plan = cd::planLtFusion(offset_vec, none, sizes, 1, 0.0, Activation::GELU, at::kFloat, true, 4, 3);
  // Starting one float into the buffer puts the data 4 bytes past an aligned address, so the bias
  // slot is refused although the shape and beta would fit.
  EXPECT_EQ(plan.bias, Term::None);
  EXPECT_FALSE(plan.self_resolved);
  EXPECT_TRUE(plan.activation_after);
  // Starting four floats in is 4 * 4 = 16 bytes, aligned again, so an offset alone does not rule
  // out the fusion.
  const at::Tensor aligned_vec = at::empty({8}).narrow(0, 4, 4);
  plan = cd::planLtFusion(aligned_vec, none, sizes, 1, 0.0, Activation::GELU, at::kFloat, true, 4, 3);
  EXPECT_EQ(plan.bias, Term::Self);

  // Rule 3's leading dimension, and its repair for a single column.
  plan = cd::planLtFusion(full, none, sizes, 2, 0.0, Activation::None, at::kFloat, true, 4, 3);
  // Each row of the contiguous 3 x 4 self holds 4 elements, and that row stride is the leading
  // dimension.
  EXPECT_EQ(plan.mat3_ld, 4);
  const at::Tensor one_row = at::empty({4, 1}).t();  // [1, 4], strides (1, 1)
  plan = cd::planLtFusion(one_row, none, at::IntArrayRef({1, 4}), 2, 0.0, Activation::None, at::kFloat, true, 4, 1);
  EXPECT_EQ(plan.mat3, Term::Self);
  // The row stride of one_row is 1, which is less than the 4 rows of the column-major view and
  // would be refused as a leading dimension. With a single column the value addresses nothing, so
  // raising it to 4 is harmless.
  EXPECT_EQ(plan.mat3_ld, 4);
}

TEST(ActivationMap, RefusesValuesOutsideTheEnumeration) {
  // The cast 9 below matches no enumerator, so the mapping must throw instead of picking an
  // epilogue, and the message has to carry the raw number.
  EXPECT_EQ(core::activation_to_gemm_and_blas_arg(Activation::RELU), E::RELU);
  EXPECT_EQ(
      errorOf([] { core::activation_to_gemm_and_blas_arg(static_cast<Activation>(9)); }),
      "Unsupported activation: 9 (expected None, RELU or GELU)");
}

// ---------------------------------------------------------------------------
// Checks of the core
// ---------------------------------------------------------------------------

TEST_F(GemmCoreTest, AddmmChecks) {
  // r and s have valid shapes for a 2 x 3 by 3 x 5 product, so each of the first four refusals
  // comes from the one argument made wrong.
  at::Tensor r = at::empty({2, 5});
  const at::Tensor s = at::empty({2, 5});
  EXPECT_EQ(
      errorOf([&] { addmmRef(r, s, at::empty({2, 3}), at::empty({4, 5}), 1, 1); }),
      "mat1 and mat2 shapes cannot be multiplied (2x3 and 4x5)");
  EXPECT_EQ(errorOf([&] { addmmRef(r, s, at::empty({2, 3, 1}), at::empty({3, 5}), 1, 1); }), "tensors must be 2-D");
  EXPECT_EQ(
      errorOf([&] { addmmRef(r, s, at::empty({2, 3}), at::empty({3, 5}, at::kDouble), 1, 1); }),
      "expected mat1 and mat2 to have the same dtype, but got: Float != Double");
  EXPECT_EQ(
      errorOf([&] { addmmRef(r, at::Tensor(), at::empty({2, 3}), at::empty({3, 5}), 1, 1); }),
      "addmm(...) called with an undefined Tensor");
  // Passed as both output and self, so its own shape is checked against the product: 3 rows here
  // against 2 in mat1, and further down 4 columns against 5 in mat2.
  at::Tensor same = at::empty({3, 5});
  EXPECT_EQ(
      errorOf([&] { addmmRef(same, same, at::empty({2, 3}), at::empty({3, 5}), 1, 1); }),
      "self_ dim 0 must match mat1 dim 0");
  same = at::empty({2, 4});
  EXPECT_EQ(
      errorOf([&] { addmmRef(same, same, at::empty({2, 3}), at::empty({3, 5}), 1, 1); }),
      "self_ dim 1 must match mat2 dim 1");
  at::Tensor ints = at::empty({2, 2}, at::kInt);
  // Closes the cuBLASLt road, so the dtype refusal has to come from the plain one.
  HostBlas::disable_lt = true;
  EXPECT_EQ(
      errorOf([&] { addmmRef(ints, ints, at::ones({2, 2}, at::kInt), at::ones({2, 2}, at::kInt), 0, 1); }),
      "\"addmm_cuda\" not implemented for 'Int'");
  // HostBlas records a call before checking it, so an empty list shows that all the refusals above
  // happened in the core before any product was started.
  EXPECT_TRUE(HostBlas::calls.empty());
}

TEST_F(GemmCoreTest, EveryOperandIncludingTheAddendIsDeviceChecked) {
  at::Tensor r = at::empty({2, 5});
  const at::Tensor other_elsewhere = at::empty({2, 5}, at::TensorOptions().device(at::kMeta));
  // self is a clone and every other operand is a valid CPU tensor, so the addend alone can trigger
  // the device error. The text is searched, not compared whole, because the message also names the
  // reference tensor and the caller.
  const std::string err = errorOf(
      [&] { addmmRef(r, r.clone(), at::empty({2, 3}), at::empty({3, 5}), 1, 1, Activation::None, other_elsewhere, 1); });
  EXPECT_NE(err.find("other is on meta"), std::string::npos) << err;
  EXPECT_TRUE(HostBlas::calls.empty());

  // Repeats the check for the batched entry, with the second batch as the misplaced operand.
  const at::Tensor b_elsewhere = at::empty({2, 3, 5}, at::TensorOptions().device(at::kMeta));
  const at::Tensor out = at::empty({2, 4, 5});
  const std::string berr =
      errorOf([&] { core::baddbmm_out_impl<HostBlas>(out, out, at::empty({2, 4, 3}), b_elsewhere, 0, 1); });
  EXPECT_NE(berr.find("batch2 is on meta"), std::string::npos) << berr;
  EXPECT_TRUE(HostBlas::calls.empty());
}

// ---------------------------------------------------------------------------
// Batched product
// ---------------------------------------------------------------------------

enum class BLayout { Contiguous, InnerTransposed, BatchLast, Expanded, Conj };

// Batched counterpart of make: the shape is b x rows x cols in every branch, and the strides or
// the conjugation differ.
at::Tensor makeBatch(int64_t b, int64_t rows, int64_t cols, BLayout layout, at::ScalarType t) {
  const auto opts = at::TensorOptions().dtype(t);
  switch (layout) {
    case BLayout::Contiguous:
      return at::randn({b, rows, cols}, opts);
    case BLayout::InnerTransposed:
      return at::randn({b, cols, rows}, opts).transpose(1, 2);
    case BLayout::BatchLast:
      // For b = 3, rows = 4, cols = 2 the strides become (1, 6, 3): the batches are interleaved
      // element by element and neither inner stride is 1, so no leading dimension can describe a
      // matrix.
      return at::randn({rows, cols, b}, opts).permute({2, 0, 1});
    case BLayout::Expanded:
      // Gives a batch stride of 0: all batches read the same stored matrix.
      return at::randn({1, rows, cols}, opts).expand({b, rows, cols});
    case BLayout::Conj:
      return at::randn({b, rows, cols}, opts).conj();
  }
  return {};
}

enum class BResult { Fresh, Transposed, Permuted, SameAsSelf };

struct BmmCase {
  at::ScalarType dtype;
  // Stored as b, m, n, k: 3, 4, 5, 2 means three products of 4 x 2 by 2 x 5.
  int64_t b, m, n, k;
  BLayout batch1, batch2;
  BResult result;
  double beta, alpha;
};

class BaddbmmLayouts : public GemmCoreTest, public ::testing::WithParamInterface<BmmCase> {};

TEST_P(BaddbmmLayouts, MatchesAtBaddbmm) {
  const BmmCase c = GetParam();
  const at::Tensor b1 = makeBatch(c.b, c.m, c.k, c.batch1, c.dtype);
  const at::Tensor b2 = makeBatch(c.b, c.k, c.n, c.batch2, c.dtype);
  const at::Tensor self = at::randn({c.b, c.m, c.n}, at::TensorOptions().dtype(c.dtype));
  const at::Tensor expected = at::baddbmm(self, b1, b2, c.beta, c.alpha);
  at::Tensor result;
  switch (c.result) {
    case BResult::Fresh:
      result = at::empty({c.b, c.m, c.n}, self.options());
      break;
    case BResult::Transposed:
      // Each matrix of the output is column-major, while the batches still lie one after another.
      result = at::empty({c.b, c.n, c.m}, self.options()).transpose(1, 2);
      break;
    case BResult::Permuted:
      // For b = 2, m = 4, n = 5 the strides are (5, 10, 1): the rows of the two batches alternate
      // in memory, so the batch stride is smaller than one matrix.
      result = at::empty({c.m, c.b, c.n}, self.options()).permute({1, 0, 2});
      break;
    case BResult::SameAsSelf:
      // Cloned so that the call overwrites the copy; below, in refers to result itself, which
      // makes output and input the same tensor.
      result = self.clone();
      break;
  }
  const at::Tensor& in = c.result == BResult::SameAsSelf ? result : self;
  const at::Tensor& out = core::baddbmm_out_impl<HostBlas>(result, in, b1, b2, c.beta, c.alpha);
  const double tol = c.dtype == at::kHalf ? 2e-2 : 1e-5;
  EXPECT_TRUE(at::allclose(out, expected, tol, tol)) << out << expected;
  // k is tested separately because a zero k still leaves a non-empty output to fill with beta *
  // self, though without a BLAS call.
  if (c.b * c.m * c.n > 0 && c.k > 0) {
    ASSERT_EQ(HostBlas::calls.size(), 1u);  // one strided-batched call, also for one batch
    EXPECT_EQ(HostBlas::calls[0].kind, BlasCall::Kind::Bgemm);
  } else {
    EXPECT_TRUE(HostBlas::calls.empty());
  }
}

using BL = BLayout;
using BR = BResult;

// The rows with k = 0 come as a pair: beta 2 must leave 2 * self, and beta 0 must leave zeros.
INSTANTIATE_TEST_SUITE_P(
    Table,
    BaddbmmLayouts,
    ::testing::Values(
        BmmCase{kF, 3, 4, 5, 2, BL::Contiguous, BL::Contiguous, BR::Fresh, 1.0, 1.0},
        BmmCase{kD, 3, 4, 5, 2, BL::InnerTransposed, BL::Contiguous, BR::Fresh, 0.5, 2.0},
        BmmCase{kF, 3, 4, 5, 2, BL::BatchLast, BL::InnerTransposed, BR::Transposed, 1.0, 1.0},
        BmmCase{kF, 2, 4, 5, 3, BL::Expanded, BL::BatchLast, BR::Permuted, 0.0, 1.0},
        BmmCase{kH, 2, 4, 5, 3, BL::Contiguous, BL::Expanded, BR::Fresh, 1.0, 1.0},
        BmmCase{kF, 1, 4, 5, 3, BL::Contiguous, BL::Contiguous, BR::Fresh, 1.0, 1.0},  // one batch
        BmmCase{kF, 3, 1, 5, 3, BL::Contiguous, BL::Contiguous, BR::Fresh, 1.0, 1.0},  // one row
        BmmCase{kF, 3, 4, 1, 3, BL::InnerTransposed, BL::Contiguous, BR::Fresh, 1.0, 1.0},  // one column
        BmmCase{kF, 3, 4, 5, 2, BL::Contiguous, BL::Contiguous, BR::SameAsSelf, 0.5, 1.0},
        BmmCase{kC, 2, 3, 4, 2, BL::Conj, BL::Contiguous, BR::Fresh, 1.0, 1.0},
        BmmCase{kZ, 2, 3, 4, 2, BL::InnerTransposed, BL::Conj, BR::Transposed, 1.0, 1.0},
        BmmCase{kF, 0, 3, 4, 2, BL::Contiguous, BL::Contiguous, BR::Fresh, 1.0, 1.0},
        BmmCase{kF, 2, 3, 4, 0, BL::Contiguous, BL::Contiguous, BR::Fresh, 2.0, 1.0},
        BmmCase{kF, 2, 3, 4, 0, BL::Contiguous, BL::Contiguous, BR::Fresh, 0.0, 1.0}));

TEST_F(GemmCoreTest, BaddbmmChecks) {
  const at::Tensor out = at::empty({2, 3, 5});
  // The expected pair is batch1's batch count and its column count, [2, 4] for a 2 x 3 x 4 tensor.
  // This call breaks the first number and the next one the second.
  EXPECT_EQ(
      errorOf([&] { core::baddbmm_out_impl<HostBlas>(out, out, at::empty({2, 3, 4}), at::empty({3, 4, 5}), 0, 1); }),
      "Expected size for first two dimensions of batch2 tensor to be: [2, 4] but got: [3, 4].");
  EXPECT_EQ(
      errorOf([&] { core::baddbmm_out_impl<HostBlas>(out, out, at::empty({2, 3, 4}), at::empty({2, 3, 5}), 0, 1); }),
      "Expected size for first two dimensions of batch2 tensor to be: [2, 4] but got: [2, 3].");
  EXPECT_EQ(
      errorOf([&] { core::baddbmm_out_impl<HostBlas>(out, out, at::empty({3, 4}), at::empty({4, 5}), 0, 1); }),
      "batch1 must be a 3D tensor");
  EXPECT_EQ(
      errorOf([&] {
        // The two batches agree on Double and only self is Float, so the check has to include self
        // and not just compare the batches.
        core::baddbmm_out_impl<HostBlas>(
            out, at::empty({2, 3, 5}), at::empty({2, 3, 4}, at::kDouble), at::empty({2, 4, 5}, at::kDouble), 1, 1);
      }),
      "Input dtypes must be the same, got: input Float, batch1: Double, batch2: Double");
  EXPECT_EQ(
      errorOf([&] {
        core::baddbmm_out_impl<HostBlas>(out, at::Tensor(), at::empty({2, 3, 4}), at::empty({2, 4, 5}), 1, 1);
      }),
      "baddbmm_out_cuda_impl(...) called with an undefined Tensor");
  // One cube-shaped tensor can fill all four roles, so the shape and dtype agreement checks pass
  // and the unsupported type is what is refused.
  const at::Tensor ints = at::empty({2, 2, 2}, at::kInt);
  EXPECT_EQ(
      errorOf([&] { core::baddbmm_out_impl<HostBlas>(ints, ints, ints, ints, 0, 1); }),
      "\"baddbmm_cuda\" not implemented for 'Int'");
  EXPECT_TRUE(HostBlas::calls.empty());
}

} // namespace
