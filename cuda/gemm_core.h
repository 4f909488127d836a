#pragma once

// GEMM core: turns a product request on tensors into column-major BLAS
// arguments and picks the cuBLASLt road (bias, one full addend and the
// activation fused into one call) or the plain cuBLAS road.
//
// The core is a template over the layer it calls (`Blas`), so production
// code binds it to the cuBLAS/cuBLASLt layer at compile time while tests
// bind it to a host reference GEMM and run it on CPU tensors. A layer
// provides, as static members:
//   template <class T> gemm(...), bgemm(...), gemm_and_bias(...)  (cuda_blas.h signatures)
//   checkSameDevice(at::CheckedFrom, at::ArrayRef<at::TensorArg>)
//   disableAddmmCudaLt() -> bool

#include "cuda/cuda_blas.h"

#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <ATen/OpMathType.h>
#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/scalar_tensor_native.h>
#include <c10/util/MaybeOwned.h>

#include <algorithm>
#include <optional>
#include <string>

namespace velmora::cuda {

enum class Activation : uint8_t {
  None = 0,
  RELU = 1,
  GELU = 2, // always the tanh approximation
};

inline blas::GEMMAndBiasActivationEpilogue activation_to_gemm_and_blas_arg(Activation a) {
  switch (a) {
    case Activation::None:
      return blas::GEMMAndBiasActivationEpilogue::None;
    case Activation::RELU:
      return blas::GEMMAndBiasActivationEpilogue::RELU;
    case Activation::GELU:
      return blas::GEMMAndBiasActivationEpilogue::GELU;
  }
  TORCH_CHECK(false, "Unsupported activation: ", static_cast<int>(a), " (expected None, RELU or GELU)");
}

inline bool scalarIsZero(const c10::Scalar& s) {
  return s.toComplexDouble() == c10::complex<double>(0.0, 0.0);
}

inline bool scalarIsOne(const c10::Scalar& s) {
  return s.toComplexDouble() == c10::complex<double>(1.0, 0.0);
}

inline void applyActivationInPlace(const at::Tensor& t, Activation activation) {
  switch (activation) {
    case Activation::RELU:
      t.relu_();
      break;
    case Activation::GELU: {
      at::Tensor handle = t; // shares t's storage; at::gelu_ wants a mutable reference
      at::gelu_(handle, "tanh");
      break;
    }
    case Activation::None:
      break;
    default:
      TORCH_CHECK(false, "Unsupported activation function");
  }
}

inline c10::MaybeOwned<at::Tensor> resolve_conj_if_indicated(const at::Tensor& tensor, bool resolve_conj) {
  if (resolve_conj && tensor.is_conj()) {
    return c10::MaybeOwned<at::Tensor>::owned(tensor.resolve_conj());
  }
  return c10::MaybeOwned<at::Tensor>::borrowed(tensor);
}

// How cuBLAS reads a stored matrix without a copy: transposed (row-major
// memory) or not; empty when only a contiguous copy will do. Below two
// dimensions there are no two strides to describe.
inline std::optional<bool> transposeWithoutCopy(const at::Tensor& tensor) {
  if (tensor.is_non_overlapping_and_dense()) {
    return tensor.is_contiguous();
  }
  if (tensor.dim() >= 2) {
    const at::IntArrayRef strides = tensor.strides();
    const at::IntArrayRef sizes = tensor.sizes();
    if (strides[0] == 1 && strides[1] >= std::max<int64_t>(1, sizes[0])) {
      return false;
    }
    if (strides[1] == 1 && strides[0] >= std::max<int64_t>(1, sizes[1])) {
      return true;
    }
  }
  return std::nullopt;
}

// Result and addend form: the conjugation is always resolved.
inline c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor) {
  const std::optional<bool> transpose = transposeWithoutCopy(tensor);
  transpose_tensor = transpose.value_or(true);
  if (!transpose.has_value()) {
    return c10::MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
  }
  return resolve_conj_if_indicated(tensor, true);
}

// Operand form: the conjugation is resolved only where the operation
// character ('c') cannot express it, that is unless the operand is read
// transposed relative to the result.
inline c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(
    const at::Tensor& tensor, bool& transpose_tensor, bool transpose_result) {
  const std::optional<bool> transpose = transposeWithoutCopy(tensor);
  transpose_tensor = transpose.value_or(true);
  if (!transpose.has_value()) {
    return c10::MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
  }
  return resolve_conj_if_indicated(tensor, *transpose == transpose_result);
}

inline c10::MaybeOwned<at::Tensor> prepare_batch_matrix_for_cublas(
    const at::Tensor& tensor, bool& transpose_tensor, int64_t& ld_tensor, bool transpose_result, int64_t m,
    int64_t n) {
  const at::IntArrayRef strides = tensor.strides();
  c10::MaybeOwned<at::Tensor> tensor_;
  const int fast_dim = transpose_result ? 2 : 1;
  const int leading_dim = transpose_result ? 1 : 2;
  if (strides[fast_dim] == 1 && strides[leading_dim] >= std::max<int64_t>(1, m)) {
    transpose_tensor = false;
    tensor_ = resolve_conj_if_indicated(tensor, true);
    ld_tensor = tensor_->strides()[leading_dim];
  } else if (strides[leading_dim] == 1 && strides[fast_dim] >= std::max<int64_t>(1, n)) {
    transpose_tensor = true;
    tensor_ = resolve_conj_if_indicated(tensor, false);
    ld_tensor = tensor_->strides()[fast_dim];
  } else {
    transpose_tensor = !transpose_result;
    // Zero strides would give cuBLAS a zero leading dimension.
    const bool is_stride_non_zero = strides[1] != 0 && strides[2] != 0;
    if (tensor.is_contiguous() && is_stride_non_zero) {
      tensor_ = resolve_conj_if_indicated(tensor, transpose_result);
    } else {
      tensor_ = c10::MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
    }
    ld_tensor = tensor_->strides()[1];
  }
  return tensor_;
}

// Column-major description of one 2-D product. When the result's memory is
// row-major it is handed over transposed, which swaps mat1 and mat2.
struct cublasCommonArgs {
  cublasCommonArgs(const at::Tensor& mat1, const at::Tensor& mat2, at::Tensor& c) {
    bool transpose_c = false;
    result = prepare_matrix_for_cublas(c, transpose_c);
    transpose_result = transpose_c;
    mata = prepare_matrix_for_cublas(transpose_result ? mat2 : mat1, transpose_mat1, transpose_result);
    matb = prepare_matrix_for_cublas(transpose_result ? mat1 : mat2, transpose_mat2, transpose_result);
    at::IntArrayRef sizes1 = mat1.sizes();
    at::IntArrayRef sizes2 = mat2.sizes();
    if (transpose_result) {
      transpose_mat1 = !transpose_mat1;
      transpose_mat2 = !transpose_mat2;
      sizes1 = mata->sizes();
      sizes2 = matb->sizes();
    }
    m = sizes1[transpose_result ? 1 : 0];
    k = sizes1[transpose_result ? 0 : 1];
    n = sizes2[transpose_result ? 0 : 1];
    lda = mata->stride((transpose_mat1 == transpose_result) ? 1 : 0);
    ldb = matb->stride((transpose_mat2 == transpose_result) ? 1 : 0);
    result_ld = result->stride(transpose_result ? 0 : 1);
    transa = transpose_mat1 ? (mata->is_conj() ? 'c' : 't') : 'n';
    transb = transpose_mat2 ? (matb->is_conj() ? 'c' : 't') : 'n';
  }

  bool transpose_result = false;
  bool transpose_mat1 = false;
  bool transpose_mat2 = false;
  char transa = 'n';
  char transb = 'n';
  int64_t m = 0;
  int64_t n = 0;
  int64_t k = 0;
  int64_t lda = 0;
  int64_t ldb = 0;
  int64_t result_ld = 0;
  c10::MaybeOwned<at::Tensor> mata;
  c10::MaybeOwned<at::Tensor> matb;
  c10::MaybeOwned<at::Tensor> result;
};

namespace detail {

// "DISABLE_ADDMM_CUDA_LT": only the exact text "1" disables cuBLASLt.
inline bool parseDisableAddmmCudaLt(const char* text) {
  return text != nullptr && std::string(text) == "1";
}

inline void checkMmShapes(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(
      mat1.sizes()[1] == mat2.sizes()[0], "mat1 and mat2 shapes cannot be multiplied (", mat1.sizes()[0], "x",
      mat1.sizes()[1], " and ", mat2.sizes()[0], "x", mat2.sizes()[1], ")");
}

inline void checkBmmShapes(const at::Tensor& batch1, const at::Tensor& batch2) {
  TORCH_CHECK(batch1.dim() == 3, "batch1 must be a 3D tensor");
  TORCH_CHECK(batch2.dim() == 3, "batch2 must be a 3D tensor");
  const int64_t bs = batch1.sizes()[0];
  const int64_t contraction_size = batch1.sizes()[2];
  TORCH_CHECK(
      batch2.sizes()[0] == bs && batch2.sizes()[1] == contraction_size,
      "Expected size for first two dimensions of batch2 tensor to be: [", bs, ", ", contraction_size,
      "] but got: [", batch2.sizes()[0], ", ", batch2.sizes()[1], "].");
}

// Largest row or column count the cuBLASLt road takes (65535 * 32 - 1).
constexpr int64_t kLtMaxDim = 2097119;

// Whether addmm may take the cuBLASLt road. Only layouts and sizes decide;
// the terms and their coefficients are planned afterwards.
inline bool useLtInterface(
    const at::Tensor& result, c10::ScalarType scalar_type, const at::Tensor& mat1, const at::Tensor& mat2) {
  if (result.dim() != 2 || !result.is_contiguous()) {
    return false;
  }
  const bool reduced = scalar_type == at::kHalf || scalar_type == at::kBFloat16;
  if (!(reduced || scalar_type == at::kFloat || scalar_type == at::kDouble)) {
    return false;
  }
  const auto in_range = [](int64_t v, int64_t lo) { return v >= lo && v <= kLtMaxDim; };
  if (!in_range(mat2.sizes()[0], 2) || !in_range(mat2.sizes()[1], 2)) {
    return false;
  }
  if (mat1.sizes()[0] > kLtMaxDim || mat1.sizes()[1] > kLtMaxDim) {
    return false;
  }
  if (reduced) {
    const auto packed = [](const at::Tensor& t) {
      return (t.stride(0) == 1 && t.stride(1) == t.size(0)) || (t.stride(1) == 1 && t.stride(0) == t.size(1));
    };
    if (!packed(mat1) || !packed(mat2)) {
      return false;
    }
  }
  return true;
}

// How the additive terms of one cuBLASLt addmm are absorbed into the call.
struct LtFusionPlan {
  enum class Term : uint8_t { None, Self, Other };
  Term bias = Term::None;
  Term mat3 = Term::None; // scaled by beta (Self) or gamma (Other)
  int64_t mat3_ld = 0;
  bool self_resolved = false;
  bool other_resolved = false;
  blas::GEMMAndBiasActivationEpilogue epilogue = blas::GEMMAndBiasActivationEpilogue::None;
  // The activation could not ride in the epilogue and runs after the adds.
  bool activation_after = false;
};

// `other_` is the prepared addend (or the work tensor when there is none,
// with gamma zero); `m`, `n` and `transpose_result` come from the product's
// cublasCommonArgs.
inline LtFusionPlan planLtFusion(
    const at::Tensor& self,
    const at::Tensor& other_,
    at::IntArrayRef result_sizes,
    const c10::Scalar& beta,
    const c10::Scalar& gamma,
    Activation activation,
    c10::ScalarType scalar_type,
    bool transpose_result,
    int64_t m,
    int64_t n) {
  using Term = LtFusionPlan::Term;
  LtFusionPlan plan;
  const bool beta_is_zero = scalarIsZero(beta);
  const bool gamma_is_zero = scalarIsZero(gamma);
  plan.epilogue = activation_to_gemm_and_blas_arg(activation);
  plan.self_resolved = beta_is_zero;
  plan.other_resolved = gamma_is_zero;

  // Only a term of the product's own dtype can be read by the library.
  const auto fusable = [&](const at::Tensor& t) {
    return t.defined() && t.scalar_type() == scalar_type && t.is_contiguous();
  };
  const auto is_bias = [&](const at::Tensor& t) {
    return fusable(t) && t.dim() == 1 && t.sizes()[0] == result_sizes[1] &&
        blas::detail::ltBiasAligned(reinterpret_cast<uintptr_t>(t.const_data_ptr()));
  };
  const auto is_full = [&](const at::Tensor& t) { return fusable(t) && t.sizes().equals(result_sizes); };

  if (scalarIsOne(beta) && is_bias(self)) {
    plan.bias = Term::Self;
    plan.self_resolved = true;
    if (!gamma_is_zero && is_full(other_)) {
      plan.mat3 = Term::Other;
      plan.other_resolved = true;
    }
  } else if (scalarIsOne(gamma) && is_bias(other_)) {
    plan.bias = Term::Other;
    plan.other_resolved = true;
    if (!beta_is_zero && is_full(self)) {
      plan.mat3 = Term::Self;
      plan.self_resolved = true;
    }
  } else if (!beta_is_zero && is_full(self)) {
    plan.mat3 = Term::Self;
    plan.self_resolved = true;
  } else if (!gamma_is_zero && is_full(other_)) {
    plan.mat3 = Term::Other;
    plan.other_resolved = true;
  }

  if (plan.mat3 != Term::None) {
    const at::Tensor& t = plan.mat3 == Term::Self ? self : other_;
    plan.mat3_ld = t.stride(transpose_result ? 0 : 1);
    // A single column's stride is arbitrary; cuBLASLt still wants ld >= rows.
    if (n <= 1) {
      plan.mat3_ld = std::max<int64_t>(m, 1);
    }
  }
  if (!(plan.self_resolved && plan.other_resolved)) {
    plan.epilogue = blas::GEMMAndBiasActivationEpilogue::None;
    plan.activation_after = activation != Activation::None;
  }
  return plan;
}

template <class Blas, typename scalar_t>
void addmm_lt_dispatch(
    cublasCommonArgs& args,
    const at::Tensor& self,
    const at::Tensor& other_,
    at::IntArrayRef result_sizes,
    const c10::Scalar& beta,
    const c10::Scalar& alpha,
    const c10::Scalar& gamma_,
    Activation activation) {
  using opmath_t = at::opmath_type<scalar_t>;
  const LtFusionPlan plan = planLtFusion(
      self, other_, result_sizes, beta, gamma_, activation, c10::CppTypeToScalarType<scalar_t>::value,
      args.transpose_result, args.m, args.n);
  using Term = LtFusionPlan::Term;
  const auto term = [&](Term t) -> const at::Tensor& { return t == Term::Self ? self : other_; };

  const scalar_t* bias = plan.bias == Term::None ? nullptr : term(plan.bias).template const_data_ptr<scalar_t>();
  const scalar_t* mat3_ptr = nullptr;
  opmath_t mat3_beta = 0;
  if (plan.mat3 != Term::None) {
    mat3_ptr = term(plan.mat3).template const_data_ptr<scalar_t>();
    mat3_beta = (plan.mat3 == Term::Self ? beta : gamma_).template to<opmath_t>();
  }
  // A single-row mat1 may carry any row stride (the transpose of a column
  // has 1), which cuBLASLt refuses as a leading dimension below the row
  // count; the value is never read for such a size, so repair it as the
  // plain road does.
  int64_t lda = args.lda;
  int64_t ldb = args.ldb;
  int64_t result_ld = args.result_ld;
  blas::detail::_cublasAdjustLdLevel3(args.transa, args.transb, args.m, args.n, args.k, &lda, &ldb, &result_ld);
  Blas::template gemm_and_bias<scalar_t>(
      args.transa == 't',
      args.transb == 't',
      args.m,
      args.n,
      args.k,
      alpha.to<opmath_t>(),
      args.mata->template const_data_ptr<scalar_t>(),
      lda,
      args.matb->template const_data_ptr<scalar_t>(),
      ldb,
      bias,
      args.result->template mutable_data_ptr<scalar_t>(),
      result_ld,
      plan.epilogue,
      mat3_beta,
      mat3_ptr,
      plan.mat3_ld);

  const at::Tensor& work = *args.result;
  if (!plan.self_resolved) {
    work.add_(self, beta);
  }
  if (!plan.other_resolved) {
    work.add_(other_, gamma_);
  }
  if (plan.activation_after) {
    applyActivationInPlace(work, activation);
  }
}

} // namespace detail

// result = act(alpha * (mat1 x mat2) + beta * self + gamma * other). `result`
// is either a fresh [mat1.size(0), mat2.size(1)] tensor or `self` itself.
template <class Blas>
at::Tensor& addmm_out_impl(
    at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const c10::Scalar& beta,
    const c10::Scalar& alpha,
    Activation activation,
    const std::optional<at::Tensor>& other,
    const c10::Scalar& gamma) {
  TORCH_CHECK(mat1.dim() == 2 && mat2.dim() == 2, "tensors must be 2-D");
  TORCH_CHECK(
      mat1.scalar_type() == mat2.scalar_type(), "expected mat1 and mat2 to have the same dtype, but got: ",
      mat1.scalar_type(), " != ", mat2.scalar_type());
  // cuBLAS would read past an operand whose inner size disagrees.
  detail::checkMmShapes(mat1, mat2);
  const bool has_other = other.has_value() && other->defined();
  {
    const at::Tensor no_tensor;
    at::TensorArg targs[]{
        {result, "out", 0},
        {self, "self", 1},
        {mat1, "mat1", 2},
        {mat2, "mat2", 3},
        {has_other ? *other : no_tensor, "other", 4}};
    Blas::checkSameDevice("addmm_out_cuda_impl", targs);
  }

  const bool disable_addmm_cuda_lt = Blas::disableAddmmCudaLt();
  const c10::ScalarType scalar_type = self.scalar_type();
  c10::MaybeOwned<at::Tensor> self_;
  bool useLtInterface = false;
  if (&result != &self) {
    if (!disable_addmm_cuda_lt) {
      useLtInterface = detail::useLtInterface(result, scalar_type, mat1, mat2);
    }
    if (!useLtInterface) {
      self_ = at::expand_size(self, {mat1.sizes()[0], mat2.sizes()[1]}, "addmm");
    }
    at::native::resize_output(result, {mat1.sizes()[0], mat2.sizes()[1]});
    if (!scalarIsZero(beta) && !useLtInterface) {
      result.copy_(*self_);
    }
  } else {
    self_ = c10::MaybeOwned<at::Tensor>::borrowed(self);
    TORCH_CHECK(result.dim() == 2, "tensors must be 2-D");
    TORCH_CHECK(self.sizes()[0] == mat1.sizes()[0], "self_ dim 0 must match mat1 dim 0");
    TORCH_CHECK(self.sizes()[1] == mat2.sizes()[1], "self_ dim 1 must match mat2 dim 1");
  }

  const at::IntArrayRef result_sizes = result.sizes();
  if (result_sizes[0] == 0 || result_sizes[1] == 0) {
    return result;
  }

  cublasCommonArgs args(mat1, mat2, result);

  c10::MaybeOwned<at::Tensor> other_;
  c10::Scalar gamma_ = 0.0;
  if (has_other && !scalarIsZero(gamma)) {
    bool transpose_other = false;
    other_ = prepare_matrix_for_cublas(*other, transpose_other);
    gamma_ = gamma;
  } else {
    other_ = args.result;
  }

  if (mat1.numel() == 0) {
    // k == 0: only the additive terms remain; a zero coefficient never reads
    // its term.
    if (scalarIsZero(beta)) {
      result.zero_();
    } else {
      // Expanded, so that a vector self fills every row of the result.
      at::mul_out(
          result,
          self.expand(result.sizes()),
          at::native::scalar_tensor(beta, self.scalar_type(), std::nullopt, at::kCPU, std::nullopt));
    }
    if (!scalarIsZero(gamma_)) {
      result.add_(*other_, gamma_);
    }
    applyActivationInPlace(result, activation);
    return result;
  }

  if (useLtInterface) {
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, scalar_type, "addmm_cuda_lt", [&] {
      detail::addmm_lt_dispatch<Blas, scalar_t>(args, self, *other_, result_sizes, beta, alpha, gamma_, activation);
    });
  } else {
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, scalar_type, "addmm_cuda", [&] {
      using opmath_t = at::opmath_type<scalar_t>;
      const opmath_t alpha_val = alpha.to<opmath_t>();
      const opmath_t beta_val = beta.to<opmath_t>();
      Blas::template gemm<scalar_t>(
          args.transa,
          args.transb,
          args.m,
          args.n,
          args.k,
          alpha_val,
          args.mata->template const_data_ptr<scalar_t>(),
          args.lda,
          args.matb->template const_data_ptr<scalar_t>(),
          args.ldb,
          beta_val,
          args.result->template mutable_data_ptr<scalar_t>(),
          args.result_ld);
    });
    const at::Tensor& work = *args.result;
    if (!scalarIsZero(gamma_)) {
      work.add_(*other_, gamma_);
    }
    applyActivationInPlace(work, activation);
  }

  if (!result.is_same(*args.result)) {
    result.copy_(*args.result);
  }
  return result;
}

// result = beta * self + alpha * (batch1 x batch2), batch by batch. `result`
// is either a fresh [b, m, n] tensor or `self` itself with beta zero.
template <class Blas>
const at::Tensor& baddbmm_out_impl(
    const at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& batch1,
    const at::Tensor& batch2,
    const c10::Scalar& beta,
    const c10::Scalar& alpha) {
  detail::checkBmmShapes(batch1, batch2);
  {
    at::TensorArg targs[]{{result, "out", 0}, {self, "self", 1}, {batch1, "batch1", 2}, {batch2, "batch2", 3}};
    Blas::checkSameDevice("baddbmm_out_cuda_impl", targs);
  }

  if (!scalarIsZero(beta)) {
    c10::MaybeOwned<at::Tensor> self_ =
        at::expand_size(self, {batch1.size(0), batch1.size(1), batch2.size(2)}, "baddbmm_out_cuda_impl");
    TORCH_CHECK(
        self.scalar_type() == batch1.scalar_type(), "Input dtypes must be the same, got: input ",
        self.scalar_type(), ", batch1: ", batch1.scalar_type(), ", batch2: ", batch2.scalar_type());
    if (!result.is_same(*self_)) {
      result.copy_(*self_);
    }
  }

  if (result.numel() == 0) {
    return result;
  }
  if (batch1.size(2) == 0) {
    if (scalarIsZero(beta)) {
      return result.zero_();
    }
    return result.mul_(beta);
  }

  const at::IntArrayRef s = result.strides();
  const at::IntArrayRef z = result.sizes();
  bool transpose_result = false;
  c10::MaybeOwned<at::Tensor> result_;
  if (s[1] == 1 && (z[2] == 1 || s[2] >= std::max<int64_t>(1, z[1]))) {
    result_ = resolve_conj_if_indicated(result, true);
  } else if (s[2] == 1 && (z[1] == 1 || s[1] >= std::max<int64_t>(1, z[2]))) {
    transpose_result = true;
    result_ = resolve_conj_if_indicated(result, true);
  } else {
    result_ = c10::MaybeOwned<at::Tensor>::owned(
        result.transpose(1, 2).clone(at::MemoryFormat::Contiguous).transpose(1, 2));
  }

  const int leading_dim = transpose_result ? 1 : 2;
  const int64_t m = z[transpose_result ? 2 : 1];
  const int64_t n = z[leading_dim];
  const int64_t k = (transpose_result ? batch2 : batch1).sizes()[leading_dim];
  int64_t lda = 0;
  int64_t ldb = 0;
  bool transpose_batch1 = false;
  bool transpose_batch2 = false;
  const c10::MaybeOwned<at::Tensor> batch1_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch2 : batch1, transpose_batch1, lda, transpose_result, m, k);
  const c10::MaybeOwned<at::Tensor> batch2_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch1 : batch2, transpose_batch2, ldb, transpose_result, k, n);
  const int64_t ldc = result_->strides()[leading_dim];
  const int64_t num_batches = result_->sizes()[0];

  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "baddbmm_cuda", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    const opmath_t alpha_val = alpha.to<opmath_t>();
    const opmath_t beta_val = beta.to<opmath_t>();
    const char transa = transpose_batch1 ? (batch1_->is_conj() ? 'c' : 't') : 'n';
    const char transb = transpose_batch2 ? (batch2_->is_conj() ? 'c' : 't') : 'n';
    Blas::template bgemm<scalar_t>(
        transa,
        transb,
        m,
        n,
        k,
        alpha_val,
        batch1_->template const_data_ptr<scalar_t>(),
        lda,
        batch1_->strides()[0],
        batch2_->template const_data_ptr<scalar_t>(),
        ldb,
        batch2_->strides()[0],
        beta_val,
        result_->template mutable_data_ptr<scalar_t>(),
        ldc,
        result_->strides()[0],
        num_batches);
  });
  if (!result.is_same(*result_)) {
    result.copy_(*result_);
  }
  return result;
}

} // namespace velmora::cuda
