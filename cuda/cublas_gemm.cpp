// GEMM-family operators of `velmora_cuda`: the low-precision cuBLAS/cuBLASLt
// products with fused bias, addend and activation, the FP8 scaled linear and
// `_scaled_mm`, and their registration.

#include "cuda/cublas_gemm.h"

#include "common/arg_checks.h"
#include "common/states.h"
#include "cuda/cuda_blas.h"
#include "cuda/gemm_core.h"
#include "cuda/torch_compat.h"

#include <ATen/TensorUtils.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/_addmm_activation.h>
#include <ATen/ops/add.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/baddbmm.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/dot.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/zeros.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <c10/util/safe_numerics.h>
#include <torch/library.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace velmora::cuda {

namespace {

// "DISABLE_ADDMM_CUDA_LT" is read once per process.
bool getDisableAddmmCudaLt() {
  // The static is filled at the first call, not at load time, so a change to the environment
  // counts only if it is made before that call. C++ guarantees that concurrent first calls
  // initialise it once.
  static const bool disabled = detail::parseDisableAddmmCudaLt(std::getenv("DISABLE_ADDMM_CUDA_LT"));
  return disabled;
}

// The GEMM core bound to the real cuBLAS/cuBLASLt layer.
struct CudaBlasLayer {
  // The parameter names used in the body (`transa`, `lda` and so on) are declared by the
  // argument-list macro, so renaming one there breaks this forwarder. The same holds for `bgemm`
  // below.
  template <typename T>
  static void gemm(VELMORA_CUDABLAS_GEMM_ARGTYPES(T)) {
    blas::gemm<T>(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
  template <typename T>
  static void bgemm(VELMORA_CUDABLAS_BGEMM_ARGTYPES(T)) {
    blas::bgemm<T>(transa, transb, m, n, k, alpha, a, lda, stridea, b, ldb, strideb, beta, c, ldc, stridec,
                   num_batches);
  }
  // Matrices and bias have the storage type T, while alpha and beta have its opmath type. For Half
  // or BFloat16 operands the coefficients are therefore plain floats and are not rounded to 16
  // bits on the way through.
  template <typename T>
  static void gemm_and_bias(
      bool transpose_mat1, bool transpose_mat2, int64_t m, int64_t n, int64_t k, at::opmath_type<T> alpha_val,
      const T* mat1_ptr, int64_t mat1_ld, const T* mat2_ptr, int64_t mat2_ld, const T* bias, T* result_ptr,
      int64_t result_ld, blas::GEMMAndBiasActivationEpilogue activation, at::opmath_type<T> beta_val,
      const T* mat3_ptr, int64_t mat3_ld) {
    blas::gemm_and_bias<T>(transpose_mat1, transpose_mat2, m, n, k, alpha_val, mat1_ptr, mat1_ld, mat2_ptr,
                           mat2_ld, bias, result_ptr, result_ld, activation, beta_val, mat3_ptr, mat3_ld);
  }
  static void checkSameDevice(at::CheckedFrom c, at::ArrayRef<at::TensorArg> tensors) {
    at::checkAllSameGPU(c, tensors);
  }
  static bool disableAddmmCudaLt() {
    static const bool disable_addmm_cuda_lt = getDisableAddmmCudaLt();
    return disable_addmm_cuda_lt;
  }
};

// Binds the templated core to the real BLAS layer. The core writes into `result`, and some callers
// below pass the same tensor as both `result` and `self`, always with beta zero.
at::Tensor& addmm_out_cuda_impl(
    at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const c10::Scalar& beta,
    const c10::Scalar& alpha,
    Activation activation,
    const std::optional<at::Tensor>& other,
    const c10::Scalar& gamma) {
  return addmm_out_impl<CudaBlasLayer>(result, self, mat1, mat2, beta, alpha, activation, other, gamma);
}

const at::Tensor& baddbmm_out_cuda_impl(
    const at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& batch1,
    const at::Tensor& batch2,
    const c10::Scalar& beta,
    const c10::Scalar& alpha) {
  return baddbmm_out_impl<CudaBlasLayer>(result, self, batch1, batch2, beta, alpha);
}

// Coefficients the front ends make themselves.
const c10::Scalar kZero = int64_t{0};
const c10::Scalar kOne = int64_t{1};
// Accompanies an absent `other` in each call that passes std::nullopt, where there is no addend
// for it to scale.
const c10::Scalar kNoAddendGamma = 1.0;

// Type and device come from `like`, so the choice of `like` decides the type of the product. The
// memory is uninitialised: whoever asks for it must have every element written before handing it
// out.
at::Tensor emptyLike2d(const at::Tensor& like, int64_t rows, int64_t cols) {
  return at::empty({rows, cols}, like.options());
}

// A copy-free [s0*s1, s2] view of a 3-D tensor, when its strides allow one.
std::optional<at::Tensor> viewAs2d(const at::Tensor& t, int64_t rows, int64_t cols) {
  const std::array<int64_t, 2> shape{rows, cols};
  // `view` throws when the strides do not fit, so they are tested first. A dense [2, 3, 4] has
  // strides [12, 4, 1] and folds to [6, 4]. Swap its first two dimensions and the strides become
  // [4, 12, 1]: neighbouring rows are no longer evenly spaced, and the answer is nullopt.
  if (!at::detail::computeStride(t.sizes(), t.strides(), at::IntArrayRef(shape)).has_value()) {
    return std::nullopt;
  }
  return t.view(shape);
}

// An optional can hold an undefined tensor. Turning that into nullopt lets the scaled-product
// helpers rely on `has_value()` alone before they ask a tensor for its type, sizes or data.
std::optional<at::Tensor> definedOrNone(const std::optional<at::Tensor>& t) {
  return (t.has_value() && t->defined()) ? t : std::nullopt;
}

} // namespace

namespace detail {

// Multiplies all sizes but the last. [2, 3, 8] gives 6, a 1-D [8] gives the empty product 1, and a
// zero among the leading sizes gives 0 rows.
int64_t foldedRows(const char* op, const char* name, at::IntArrayRef sizes) {
  // The product below stops at `end() - 1`, which does not exist for an empty list, so callers
  // must pass at least one size.
  TORCH_INTERNAL_ASSERT(!sizes.empty(), op, ": ", name, " has no last size to keep");
  // As TensorImpl::safe_compute_numel: every partial product in 64 unsigned
  // bits, the result at most the int64 maximum.
  constexpr uint64_t max_rows = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t rows = 0;
  const bool overflows = c10::safe_multiplies_u64(sizes.begin(), sizes.end() - 1, &rows);
  // Two separate limits. A product such as 2^32 * 2^31 = 2^63 still fits in 64 unsigned bits, so
  // `overflows` stays false, yet the cast below would turn it negative. The second comparison
  // catches that range.
  TORCH_CHECK(
      !overflows && rows <= max_rows, op, ": expected ", name, "'s sizes before the last to multiply to at most ",
      max_rows, " rows, but got ", name, " of shape ", sizes);
  return static_cast<int64_t>(rows);
}

} // namespace detail

// ==========================================================================
// Low-precision GEMM front ends
// ==========================================================================

at::Tensor cublas_lowp_addmm(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const c10::Scalar& beta,
    const c10::Scalar& alpha) {
  // The order matters: the device comparison calls `device()` on the leading tensor without
  // testing it, so missing tensors have to be refused first. The other front ends keep the same
  // two steps in the same order.
  velmora::utils::checkTensorsGiven("cublas_lowp_addmm", {{self, "self", 1}, {mat1, "mat1", 2}, {mat2, "mat2", 3}});
  velmora::utils::checkSameDevice("cublas_lowp_addmm", {self, "self", 1}, {{mat1, "mat1", 2}, {mat2, "mat2", 3}});
  // `self` gives the result its type, so the direct road is taken only when `mat1` agrees with it.
  // Other combinations, and tensors outside CUDA, go to the stock operator with its own type
  // rules.
  if (self.is_cuda() && self.scalar_type() == mat1.scalar_type()) {
    // Makes the operands' GPU current until the function returns, so operands on cuda:1 work while
    // the caller's current device is cuda:0. The previous device is restored even when the call
    // throws.
    c10::DeviceGuard guard(self.device());
    // The shape comes from the factors and not from `self`, which may be smaller and broadcast. A
    // [4, 8] `mat1` and an [8, 16] `mat2` give [4, 16], and a `self` of [16] fits it.
    at::Tensor result = emptyLike2d(self, mat1.size(0), mat2.size(1));
    addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, Activation::None, std::nullopt, kNoAddendGamma);
    return result;
  }
  return at::addmm(self, mat1, mat2, beta, alpha);
}

// Computes beta * self + alpha * (mat1 @ mat2) + gamma * other. The addend goes into the GEMM core
// together with the product when it matches the output exactly, and is added by a separate
// operator otherwise.
at::Tensor cublas_lowp_addmm_add(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Tensor& other,
    const c10::Scalar& beta, const c10::Scalar& alpha, const c10::Scalar& gamma) {
  velmora::utils::checkTensorsGiven("cublas_lowp_addmm_add",
      {{self, "self", 1}, {mat1, "mat1", 2}, {mat2, "mat2", 3}, {other, "other", 4}});
  velmora::utils::checkSameDevice("cublas_lowp_addmm_add", {self, "self", 1},
      {{mat1, "mat1", 2}, {mat2, "mat2", 3}, {other, "other", 4}});
  if (self.is_cuda() && self.scalar_type() == mat1.scalar_type()) {
    c10::DeviceGuard guard(self.device());
    at::Tensor result = emptyLike2d(self, mat1.size(0), mat2.size(1));
    // The core receives `other` only with the output's type and full shape. With a [4, 16] output,
    // an `other` of [16] or of another type takes the second road.
    if (result.scalar_type() == other.scalar_type() && other.sizes().equals(result.sizes())) {
      addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, Activation::None, other, gamma);
      return result;
    }
    addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, Activation::None, std::nullopt, kNoAddendGamma);
    // Here `at::add` broadcasts and promotes, so the returned tensor can differ from `result`: a
    // Half product plus a Float `other` comes back as Float.
    return at::add(result, other, gamma);
  }
  // The inner call repeats the argument checks under its own name, but they have already passed
  // here, so a None or a wrong device is reported under the name the caller used.
  return at::add(cublas_lowp_addmm(self, mat1, mat2, beta, alpha), other, gamma);
}

at::Tensor cublas_lowp_addmm_activation(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const c10::Scalar& beta,
    const c10::Scalar& alpha, bool use_gelu) {
  velmora::utils::checkTensorsGiven("cublas_lowp_addmm_activation",
      {{self, "self", 1}, {mat1, "mat1", 2}, {mat2, "mat2", 3}});
  velmora::utils::checkSameDevice("cublas_lowp_addmm_activation", {self, "self", 1},
      {{mat1, "mat1", 2}, {mat2, "mat2", 3}});
  if (self.is_cuda() && self.scalar_type() == mat1.scalar_type()) {
    c10::DeviceGuard guard(self.device());
    at::Tensor result = emptyLike2d(self, mat1.size(0), mat2.size(1));
    // The activation is handed to the core together with the product, so the result comes back
    // already activated and must not be activated again by a caller.
    addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, use_gelu ? Activation::GELU : Activation::RELU,
                        std::nullopt, kNoAddendGamma);
    return result;
  }
  return at::_addmm_activation(self, mat1, mat2, beta, alpha, use_gelu);
}

at::Tensor cublas_lowp_mm(const at::Tensor& self, const at::Tensor& mat2) {
  velmora::utils::checkTensorsGiven("cublas_lowp_mm", {{self, "input", 1}, {mat2, "mat2", 2}});
  velmora::utils::checkSameDevice("cublas_lowp_mm", {self, "input", 1}, {{mat2, "mat2", 2}});
  // With no addend to compare against, the device alone decides the road, and the result takes the
  // type of `input`.
  if (self.is_cuda()) {
    c10::DeviceGuard guard(self.device());
    at::Tensor result = emptyLike2d(self, self.size(0), mat2.size(1));
    // The output fills the `self` slot as well. Beta has to stay zero here: any other value would
    // mix the uninitialised contents of `result` into the product.
    addmm_out_cuda_impl(result, result, self, mat2, kZero, kOne, Activation::None, std::nullopt, kNoAddendGamma);
    return result;
  }
  return at::mm(self, mat2);
}

at::Tensor cublas_lowp_baddbmm(
    const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2, const c10::Scalar& beta,
    const c10::Scalar& alpha) {
  velmora::utils::checkTensorsGiven("cublas_lowp_baddbmm",
      {{self, "self", 1}, {batch1, "batch1", 2}, {batch2, "batch2", 3}});
  velmora::utils::checkSameDevice("cublas_lowp_baddbmm", {self, "self", 1},
      {{batch1, "batch1", 2}, {batch2, "batch2", 3}});
  if (self.is_cuda()) {
    c10::DeviceGuard guard(self.device());
    // Batch count and rows come from `batch1`, columns from `batch2`: [2, 3, 4] times [2, 4, 5]
    // gives [2, 3, 5]. As in the 2-D case, `self` contributes type and device but not the shape.
    at::Tensor result = at::empty({batch1.size(0), batch1.size(1), batch2.size(2)}, self.options());
    baddbmm_out_cuda_impl(result, self, batch1, batch2, beta, alpha);
    return result;
  }
  return at::baddbmm(self, batch1, batch2, beta, alpha);
}

at::Tensor cublas_lowp_bmm(const at::Tensor& self, const at::Tensor& batch2) {
  velmora::utils::checkTensorsGiven("cublas_lowp_bmm", {{self, "input", 1}, {batch2, "mat2", 2}});
  velmora::utils::checkSameDevice("cublas_lowp_bmm", {self, "input", 1}, {{batch2, "mat2", 2}});
  if (self.is_cuda()) {
    c10::DeviceGuard guard(self.device());
    at::Tensor result = at::empty({self.size(0), self.size(1), batch2.size(2)}, self.options());
    // Batched form of the trick in `cublas_lowp_mm`: `result` is also `self`, which is sound only
    // because beta is `kZero`.
    baddbmm_out_cuda_impl(result, result, self, batch2, kZero, kOne);
    return result;
  }
  return at::bmm(self, batch2);
}

// Sorts the operands by rank. Only vector-by-matrix and matrix-by-matrix reach the low-precision
// road; two vectors go to `at::dot`, and matrix-by-vector and batched shapes go to the stock
// matmul.
at::Tensor cublas_lowp_matmul(const at::Tensor& tensor1, const at::Tensor& tensor2) {
  velmora::utils::checkTensorsGiven("cublas_lowp_matmul", {{tensor1, "input", 1}, {tensor2, "other", 2}});
  velmora::utils::checkSameDevice("cublas_lowp_matmul", {tensor1, "input", 1}, {{tensor2, "other", 2}});
  if (!tensor1.is_cuda()) {
    return at::matmul(tensor1, tensor2);
  }
  const int64_t dim1 = tensor1.dim();
  const int64_t dim2 = tensor2.dim();
  // Scalars are refused before the rank tests, none of which has a case for a 0-D operand.
  TORCH_CHECK(
      dim1 != 0 && dim2 != 0, "both arguments to matmul need to be at least 1D, but they are ", dim1, "D and ",
      dim2, "D");
  if (dim1 == 1 && dim2 == 1) {
    return at::dot(tensor1, tensor2);
  }
  if (dim1 == 1 && dim2 == 2) {
    // A vector [k] becomes the one-row matrix [1, k]. Times [k, n] that gives [1, n], and dropping
    // the first dimension leaves [n]. The in-place squeeze touches only the freshly made result,
    // not an operand.
    return cublas_lowp_mm(tensor1.unsqueeze(0), tensor2).squeeze_(0);
  }
  if (dim1 == 2 && dim2 == 2) {
    return cublas_lowp_mm(tensor1, tensor2);
  }
  return at::matmul(tensor1, tensor2);
}

at::Tensor cublas_lowp_linear(
    const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias_opt) {
  velmora::utils::checkTensorsGiven("cublas_lowp_linear", {{input, "input", 1}, {weight, "weight", 2}});
  velmora::utils::checkSameDevice("cublas_lowp_linear", {input, "input", 1},
      {{weight, "weight", 2}, {velmora::utils::tensorOrUndefined(bias_opt), "bias", 3}});
  if (!input.is_cuda()) {
    return at::linear(input, weight, bias_opt);
  }
  // The reference points either into `bias_opt` or at a static undefined tensor. Both outlive this
  // call, so the lambda below can capture it by reference.
  const at::Tensor& bias = velmora::utils::tensorOrUndefined(bias_opt);
  const bool has_bias = bias.defined();
  // A weight is stored as [out, in], while the product needs [in, out]. `t()` only swaps sizes and
  // strides, so no data is copied.
  const at::Tensor weight_t = weight.t();
  const auto linear2d = [&](const at::Tensor& x) {
    // The bias takes the place of `self`: a [out] vector broadcasts over the rows of the product.
    // A bias whose type differs from the input's is still accepted here, since `cublas_lowp_addmm`
    // then hands the work to the stock operator.
    return has_bias ? cublas_lowp_addmm(bias, x, weight_t, kOne, kOne) : cublas_lowp_mm(x, weight_t);
  };
  if (input.dim() == 2) {
    return linear2d(input);
  }
  if (input.dim() == 3) {
    const auto sizes = input.sizes();
    // With an input of [2, 3, 8] and a weight of [16, 8], the input is viewed as [6, 8], the
    // product is [6, 16], and the final view gives [2, 3, 16]. An input whose strides do not allow
    // the view leaves this branch and reaches the matmul road below.
    if (const auto x2 = viewAs2d(input, detail::foldedRows("cublas_lowp_linear", "input", sizes), sizes[2])) {
      const at::Tensor r = linear2d(*x2);
      return r.view({sizes[0], sizes[1], r.size(1)});
    }
  }
  // Adds the bias inside the product for a single vector, using one temporary row. Without a bias
  // the vector goes on to `cublas_lowp_matmul`, which does the same unsqueeze itself.
  if (has_bias && input.dim() == 1 && weight.dim() == 2) {
    return cublas_lowp_addmm(bias, input.unsqueeze(0), weight_t, kOne, kOne).squeeze_(0);
  }
  at::Tensor output = cublas_lowp_matmul(input, weight_t);
  if (has_bias) {
    // Added in place because the output is new and owned here. The output keeps its type and
    // shape, so the bias must broadcast to it and cannot enlarge it.
    output.add_(bias);
  }
  return output;
}

at::Tensor cublas_lowp_linear_add(
    const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other,
    const std::optional<at::Tensor>& bias_opt, const c10::Scalar& alpha) {
  velmora::utils::checkTensorsGiven("cublas_lowp_linear_add",
      {{input, "input", 1}, {weight, "weight", 2}, {other, "other", 3}});
  velmora::utils::checkSameDevice("cublas_lowp_linear_add", {input, "input", 1},
      {{weight, "weight", 2}, {other, "other", 3}, {velmora::utils::tensorOrUndefined(bias_opt), "bias", 4}});
  // Two steps, the linear and then a broadcasting add. Each shape or type that the fused roads
  // below cannot express ends here, so both roads must compute the same linear(input) + alpha *
  // other.
  const auto fallback = [&] { return at::add(cublas_lowp_linear(input, weight, bias_opt), other, alpha); };
  if (!input.is_cuda() || input.scalar_type() != other.scalar_type()) {
    return fallback();
  }
  const at::Tensor& bias = velmora::utils::tensorOrUndefined(bias_opt);
  const bool has_bias = bias.defined();
  const at::Tensor weight_t = weight.t();
  // `other` stands in for `self` (beta zero) when there is no bias.
  const auto linear_add2d = [&](const at::Tensor& x, const at::Tensor& o) {
    // In this operator `alpha` scales `other`, so it is passed in the gamma position, while the
    // product itself is scaled by one. Without a bias, `o` appears twice: as `self` with weight
    // zero and as the addend with weight `alpha`.
    return has_bias ? cublas_lowp_addmm_add(bias, x, weight_t, o, kOne, kOne, alpha)
                    : cublas_lowp_addmm_add(o, x, weight_t, o, kZero, kOne, alpha);
  };
  // The fused roads hand `other` over as the output's own rows; an addend of
  // any other shape (even with the right element count) is broadcast by the
  // fallback instead of being reinterpreted.
  const int64_t out_features = weight.size(0);
  if (input.dim() == 2) {
    // With a [4, 8] input and a [16, 8] weight, only an `other` of exactly [4, 16] passes. A [16]
    // or [1, 16] is valid too, but is broadcast by the fallback.
    if (other.sizes().equals({input.size(0), out_features})) {
      return linear_add2d(input, other);
    }
    return fallback();
  }
  if (input.dim() == 3) {
    const auto sizes = input.sizes();
    // Refused here rather than by the fallback's fold, under this name.
    const int64_t rows = detail::foldedRows("cublas_lowp_linear_add", "input", sizes);
    // Comparing all three sizes matters because folding hides them. For an output of [2, 3, 16],
    // an `other` of [3, 2, 16] would also fold to [6, 16], and its rows would be added to the
    // wrong outputs.
    if (other.sizes().equals({sizes[0], sizes[1], out_features})) {
      const auto x2 = viewAs2d(input, rows, sizes[2]);
      const auto o2 = viewAs2d(other, rows, out_features);
      // Both folds must be possible without copying. If either tensor has strides that prevent it,
      // nothing has been computed yet and the fallback starts from the original tensors.
      if (x2.has_value() && o2.has_value()) {
        const at::Tensor r = linear_add2d(*x2, *o2);
        return r.view({sizes[0], sizes[1], r.size(1)});
      }
    }
    return fallback();
  }
  // One input vector and a matching [out] addend are each treated as a single row; the row
  // dimension is removed from the new result afterwards.
  if (input.dim() == 1 && weight.dim() == 2 && other.sizes().equals({out_features})) {
    return linear_add2d(input.unsqueeze(0), other.unsqueeze(0)).squeeze_(0);
  }
  return fallback();
}

at::Tensor cublas_lowp_linear_activation(
    const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias_opt, bool use_gelu) {
  velmora::utils::checkTensorsGiven("cublas_lowp_linear_activation", {{input, "input", 1}, {weight, "weight", 2}});
  velmora::utils::checkSameDevice("cublas_lowp_linear_activation", {input, "input", 1},
      {{weight, "weight", 2}, {velmora::utils::tensorOrUndefined(bias_opt), "bias", 3}});
  // Linear first, activation second, on the new output in place. It serves CPU and meta tensors,
  // 1-D inputs, inputs of more than three dimensions, and 3-D inputs that cannot be viewed as a
  // matrix.
  const auto fallback = [&] {
    at::Tensor output = cublas_lowp_linear(input, weight, bias_opt);
    applyActivationInPlace(output, use_gelu ? Activation::GELU : Activation::RELU);
    return output;
  };
  if (!input.is_cuda()) {
    return fallback();
  }
  const at::Tensor& bias = velmora::utils::tensorOrUndefined(bias_opt);
  const at::Tensor weight_t = weight.t();
  const auto linear_act2d = [&](const at::Tensor& x) {
    if (bias.defined()) {
      return cublas_lowp_addmm_activation(bias, x, weight_t, kOne, kOne, use_gelu);
    }
    // The output stands in for `self`: beta is zero, so it is never read,
    // and the activation still rides in the cuBLASLt epilogue.
    c10::DeviceGuard guard(x.device());
    at::Tensor result = emptyLike2d(x, x.size(0), weight_t.size(1));
    // Copying the handle copies no data: `self` and `result` share one tensor.
    const at::Tensor self = result;
    addmm_out_cuda_impl(result, self, x, weight_t, kZero, kOne, use_gelu ? Activation::GELU : Activation::RELU,
                        std::nullopt, kNoAddendGamma);
    return result;
  };
  if (input.dim() == 2) {
    return linear_act2d(input);
  }
  if (input.dim() == 3) {
    const auto sizes = input.sizes();
    // Computed outside the `if` so that too many rows are refused under this operator's name, even
    // when the input could not have been viewed as a matrix.
    const int64_t rows = detail::foldedRows("cublas_lowp_linear_activation", "input", sizes);
    if (const auto x2 = viewAs2d(input, rows, sizes[2])) {
      const at::Tensor r = linear_act2d(*x2);
      return r.view({sizes[0], sizes[1], r.size(1)});
    }
  }
  return fallback();
}

// ==========================================================================
// FP8 scaled linear
// ==========================================================================

namespace detail {

// The match is exact and case-sensitive: "relu" is accepted and "ReLU" is refused. None means no
// activation.
Activation parseScaledActivation(const std::optional<std::string>& activation) {
  if (!activation.has_value()) {
    return Activation::None;
  }
  if (*activation == "relu") {
    return Activation::RELU;
  }
  if (*activation == "gelu") {
    return Activation::GELU;
  }
  TORCH_CHECK(
      false, "Unsupported activation: ", *activation,
      "; cublas_scaled_linear_add_activation expects 'relu', 'gelu' or None");
}

void checkScaledMmArgs(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& mat3,
    const std::optional<at::Tensor>& bias,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    const at::Tensor& out,
    const at::Tensor& amax) {
  // Ranks come first because the checks below index both sizes of each matrix. For `mat3` only the
  // rank is tested here; its type is judged by `checkScaledMat3Dtype`.
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix");
  TORCH_CHECK(!mat3.has_value() || mat3->dim() == 2, "mat3 must be a matrix");
  // Symbolic sizes: the meta road runs these checks while a graph is traced.
  const c10::SymIntArrayRef sizes1 = mat1.sym_sizes();
  const c10::SymIntArrayRef sizes2 = mat2.sym_sizes();
  TORCH_CHECK(
      sizes1[1] == sizes2[0], "mat1 and mat2 shapes cannot be multiplied (", sizes1[0], "x", sizes1[1], " and ",
      sizes2[0], "x", sizes2[1], ")");
  // An absent scale passes. A given one needs exactly one float32 element but may have any rank,
  // so both [] and [1] are accepted.
  const auto is_float_scalar = [](const std::optional<at::Tensor>& s) {
    return !s.has_value() || (s->sym_numel() == 1 && s->scalar_type() == at::kFloat);
  };
  TORCH_CHECK(is_float_scalar(scale_a), "scale_a must be float scalar");
  TORCH_CHECK(is_float_scalar(scale_b), "scale_b must be a float scalar");
  TORCH_CHECK(is_float_scalar(scale_result), "scale_result must be a float scalar");
  TORCH_CHECK(
      !bias.has_value() || bias->sym_numel() == sizes2[1], "Bias must be size ", sizes2[1], " but got ",
      bias.has_value() ? bias->sym_numel() : c10::SymInt(0));
  // Only the inner size and the output columns must be multiples of 16; the row count of `mat1` is
  // free. [5, 32] times [32, 48] passes, while an inner size of 40 fails because it leaves a
  // remainder of 8.
  TORCH_CHECK(
      sizes1[1] % 16 == 0, "Expected trailing dimension of mat1 to be divisible by 16 ",
      "but got mat1 shape: (", sizes1[0], "x", sizes1[1], ".");
  TORCH_CHECK(
      sizes2[0] % 16 == 0 && sizes2[1] % 16 == 0, "mat2 shape (", sizes2[0], "x", sizes2[1],
      " must be divisible by 16");
  TORCH_CHECK(
      !out_dtype.has_value() || *out_dtype == out.scalar_type(), "out_dtype must match output matrix type");
  TORCH_CHECK(amax.scalar_type() == at::kFloat, "amax must be a float scalar");
  TORCH_CHECK(blas::detail::isFloat8(mat1.scalar_type()), "Expected mat1 to be Float8 matrix got ",
              mat1.scalar_type());
  TORCH_CHECK(blas::detail::isFloat8(mat2.scalar_type()), "Expected mat2 to be Float8 matrix got ",
              mat2.scalar_type());
  // Only the pair of two e5m2 operands is refused. An e5m2 matrix may still be multiplied with
  // another Float8 type, on either side.
  TORCH_CHECK(
      !(mat1.scalar_type() == at::kFloat8_e5m2 && mat2.scalar_type() == at::kFloat8_e5m2),
      "Multiplication of two Float8_e5m2 matrices is not supported");
  // The output type narrows the bias type: BFloat16 and Float outputs need a BFloat16 bias, a Half
  // output needs a Half bias, and a Float8 output takes either of the two.
  if (bias.has_value()) {
    const c10::ScalarType bias_type = bias->scalar_type();
    const c10::ScalarType output_type = out.scalar_type();
    TORCH_CHECK(bias_type == at::kBFloat16 || bias_type == at::kHalf,
                "Bias must be either Half or BFloat16, but got ", bias_type);
    TORCH_CHECK(
        !(output_type == at::kBFloat16 || output_type == at::kFloat) || bias_type == at::kBFloat16,
        "Bias must be BFloat16 to compute ", output_type, " output, but got ", bias_type);
    TORCH_CHECK(output_type != at::kHalf || bias_type == at::kHalf, "Bias must be Float16 to compute ",
                output_type, " output, but got ", bias_type);
  }
}

// Validates the whole call for both the meta and the CUDA road and returns the parsed activation.
// The optionals must already be normalised, with no undefined tensor inside, because the code
// dereferences whatever `has_value()` reports.
Activation checkScaledLinearArgs(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& other,
    const std::optional<std::string>& activation,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result) {
  constexpr const char* op = "cublas_scaled_linear_add_activation";
  using velmora::utils::tensorOrUndefined;
  // A mix of devices is named by its argument first, as by every other
  // operator; only then is a common device other than CUDA or meta refused.
  velmora::utils::checkSameDevice(
      op, {input, "input", 1},
      {{weight, "weight", 2},
       {tensorOrUndefined(bias), "bias", 3},
       {tensorOrUndefined(other), "other", 4},
       {tensorOrUndefined(scale_a), "scale_a", 7},
       {tensorOrUndefined(scale_b), "scale_b", 8},
       {tensorOrUndefined(scale_result), "scale_result", 9}});
  TORCH_CHECK(
      input.is_cuda() || input.is_meta(), "cublas_scaled_linear_add_activation is only supported on CUDA tensors");
  // The output keeps every size but the last, so there must be one.
  TORCH_CHECK(input.dim() >= 1, op, ": input must have at least one dimension");
  // Folding keeps the last size, so a 0-D `other` has none to keep and is refused before `fold`
  // asks for it.
  TORCH_CHECK(!other.has_value() || other->dim() >= 1, op, ": other must have at least one dimension");
  const Activation parsed = parseScaledActivation(activation);

  // The product's operands as the CUDA road folds them, as meta stand-ins:
  // the checks read sizes and types only, and nothing is copied.
  const auto fold = [op](const at::Tensor& t, const char* name) {
    const c10::SymIntArrayRef sizes = t.sym_sizes();
    c10::SymInt rows = 1;
    // Plain integer sizes take the overflow-checked path; the symbolic branch runs only when at
    // least one size is symbolic. Both leave out the last size: [2, 3, 32] gives 6 rows, and a 1-D
    // [32] gives one.
    if (const auto concrete = c10::asIntArrayRefSlowOpt(sizes)) {
      rows = foldedRows(op, name, *concrete);
    } else {
      // Traced sizes multiply symbolically; nothing wraps around.
      for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        rows = rows * sizes[i];
      }
    }
    return at::empty_symint({rows, sizes.back()}, at::TensorOptions().device(at::kMeta).dtype(t.scalar_type()));
  };
  const at::Tensor mat1 = fold(input, "input");
  // A weight of another rank fails the matrix check as it is.
  const at::Tensor mat2 = weight.dim() == 2 ? weight.t() : weight;
  std::optional<at::Tensor> mat3;
  if (other.has_value()) {
    mat3 = fold(*other, "other");
  }
  const c10::ScalarType output_type = out_dtype.value_or(input.scalar_type());
  // A placeholder that carries the output type. Its size of zero does not matter, since
  // `checkScaledMmArgs` and `checkScaledMat3Dtype` read only the type of `out`.
  const at::Tensor out = at::empty({0}, at::TensorOptions().device(at::kMeta).dtype(output_type));
  const at::Tensor amax = at::empty({0}, at::TensorOptions().device(at::kMeta).dtype(at::kFloat));
  checkScaledMmArgs(mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out, amax);
  // cuBLASLt writes FP8 products as these types only.
  TORCH_CHECK(
      blas::detail::isFloat8(output_type) || output_type == at::kHalf || output_type == at::kBFloat16 ||
          output_type == at::kFloat,
      op, ": expected out_dtype to be Half, BFloat16, Float or a Float8 type, but got ", output_type);
  if (mat3.has_value()) {
    checkScaledMat3Dtype(out, mat3, out_dtype);
    // Added to the [rows, N] output in place when it is not fused.
    const c10::SymInt rows = mat1.sym_size(0);
    const c10::SymInt cols = mat2.sym_size(1);
    const c10::SymInt other_rows = mat3->sym_size(0);
    const c10::SymInt other_cols = mat3->sym_size(1);
    // The test is made on folded rows, so it is stricter than ordinary broadcasting. For an input
    // of [2, 3, 32] the output has 6 rows: an `other` of [16] folds to [1, 16] and passes, but [2,
    // 1, 16] folds to [2, 16] and is refused.
    TORCH_CHECK(
        (other_rows == rows || other_rows == 1) && (other_cols == cols || other_cols == 1), op,
        ": expected other to broadcast to the output's rows [", rows, ", ", cols, "], but got other of shape ",
        other->sym_sizes());
  }
  return parsed;
}

void checkScaledMmLayout(char transa, char transb) {
  TORCH_CHECK(
      transa == 't' && transb == 'n',
      "Only multiplication of row-major and column-major matrices is supported by cuBLASLt. But got transa: ",
      transa, " and transb: ", transb);
}

// Two ways to pass: the caller names an `out_dtype` equal to the addend's type, or the output is
// Float8 and the addend is Half or BFloat16. An omitted `out_dtype` never satisfies the first,
// even if the types happen to agree.
void checkScaledMat3Dtype(
    const at::Tensor& out, const std::optional<at::Tensor>& mat3, std::optional<c10::ScalarType> out_dtype) {
  if (!mat3.has_value()) {
    return;
  }
  const c10::ScalarType mat3_type = mat3->scalar_type();
  TORCH_CHECK(
      (out_dtype.has_value() && *out_dtype == mat3_type) ||
          (blas::detail::isFloat8(out.scalar_type()) && (mat3_type == at::kHalf || mat3_type == at::kBFloat16)),
      "mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8");
}

// Produces the result when the product contributes only zeros: bias, then addend, then activation,
// then result scale. With bias 2, addend 1, relu and scale 0.5, an element becomes 3, stays 3 and
// ends as 1.5.
void scaledMmEpilogueOnZeros(
    const at::Tensor& out,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& mat3,
    Activation activation,
    const std::optional<at::Tensor>& scale_result) {
  // Accumulating in float32 means that a narrow output type rounds once, in the final `copy_`, and
  // not after each step.
  at::Tensor acc = at::zeros(out.sizes(), out.options().dtype(at::kFloat));
  if (bias.has_value()) {
    // The bias may have any shape with the right element count. As [1, N] it broadcasts over all
    // rows.
    acc.add_(bias->reshape({1, -1}).to(at::kFloat));
  }
  if (mat3.has_value()) {
    acc.add_(mat3->to(at::kFloat));
  }
  applyActivationInPlace(acc, activation);
  if (scale_result.has_value() && blas::detail::isFloat8(out.scalar_type())) {
    // Reshaping to 0-D lets a one-element scale of any rank multiply in place. A [1, 1, 1] scale
    // would otherwise ask for a 3-D result, which the 2-D accumulator cannot hold.
    acc.mul_(scale_result->to(acc.device()).reshape({}));
  }
  out.copy_(acc);
}

// Decides whether the addend joins the cuBLASLt call or is added afterwards. `fused` tells the
// caller to pass the addend's pointer; `resolved` being false tells it to add `mat3` and apply the
// activation itself.
ScaledMat3Plan planScaledMat3(
    const at::Tensor& out,
    const std::optional<at::Tensor>& mat3,
    std::optional<c10::ScalarType> out_dtype,
    Activation activation,
    bool transpose_result) {
  ScaledMat3Plan plan;
  const c10::ScalarType output_type = out.scalar_type();
  // `fused` and `resolved` keep their defaults here. The caller dereferences `mat3` whenever
  // `resolved` is false, so the default of `resolved` has to be true.
  if (!mat3.has_value()) {
    plan.dtype = output_type;
    plan.epilogue = activation_to_gemm_and_blas_arg(activation);
    return plan;
  }
  const c10::ScalarType mat3_type = mat3->scalar_type();
  checkScaledMat3Dtype(out, mat3, out_dtype);
  // Fusing needs the exact output shape and dense row-major memory, because the kernel gets only a
  // pointer and one leading dimension and cannot broadcast.
  if (out.sizes().equals(mat3->sizes()) && mat3->is_contiguous()) {
    bool transpose_mat3 = false;
    const c10::MaybeOwned<at::Tensor> mat3_ = prepare_matrix_for_cublas(*mat3, transpose_mat3);
    plan.fused = true;
    // For a dense [6, 16] addend and a transposed result, stride(0) is 16: the distance between
    // rows, which are the columns of the column-major view.
    plan.ld = mat3_->stride(transpose_result ? 0 : 1);
    // Column-major view of the output: a single column may carry any stride.
    const int64_t rows = out.size(transpose_result ? 1 : 0);
    const int64_t cols = out.size(transpose_result ? 0 : 1);
    // A one-row output of [1, 16] with a transposed result is a single column of 16 elements. Its
    // stride says nothing dependable, so the leading dimension is set to the column length, and to
    // at least 1.
    if (cols <= 1) {
      plan.ld = std::max<int64_t>(rows, 1);
    }
    plan.dtype = mat3_type;
    plan.epilogue = activation_to_gemm_and_blas_arg(activation);
    plan.resolved = true;
    return plan;
  }
  // The activation is withheld from the kernel because it must follow the addend. For a product of
  // -1 and an addend of 3, relu after adding gives 2, while relu before adding would give 3.
  plan.dtype = output_type;
  plan.epilogue = blas::GEMMAndBiasActivationEpilogue::None;
  plan.resolved = false;
  return plan;
}

std::optional<at::Tensor> denseBias(const std::optional<at::Tensor>& bias) {
  if (!bias.has_value()) {
    return std::nullopt;
  }
  at::Tensor dense = bias->contiguous();
  // `contiguous()` returns the same memory when the bias is already dense, so a slice keeps its
  // offset: a Half bias sliced from element 1 starts 2 bytes past its base. Only such a misaligned
  // start pays for the clone.
  if (!blas::detail::ltBiasAligned(reinterpret_cast<uintptr_t>(dense.const_data_ptr()))) {
    // A fresh allocation is aligned far beyond 16 bytes.
    dense = dense.clone();
  }
  return dense;
}

// The product call needs a bias type even without a bias. It is then Half for a Float8 output, and
// the output's own type otherwise.
c10::ScalarType scaledMmBiasDtype(const std::optional<at::Tensor>& bias, c10::ScalarType output_dtype) {
  if (bias.has_value()) {
    return bias->scalar_type();
  }
  return blas::detail::isFloat8(output_dtype) ? at::kHalf : output_dtype;
}

at::Tensor foldToRows(const at::Tensor& t, const char* name) {
  constexpr const char* op = "cublas_scaled_linear_add_activation";
  TORCH_CHECK(t.dim() >= 1, op, ": expected a tensor of at least one dimension");
  const at::IntArrayRef sizes = t.sizes();
  // `reshape` shares memory when the strides allow it and copies when they do not, so the result
  // may or may not alias `t`.
  return t.reshape({foldedRows(op, name, sizes), sizes.back()});
}

ScaledLinearOperands prepareScaledLinearOperands(
    int major, int minor, const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& other) {
  // No work for a device that cannot run the product, not even a copy.
  TORCH_CHECK(
      scaledMmAllowedCapability(major, minor),
      "cublas_scaled_linear_add_activation is only supported on CUDA devices with compute capability >= 9.0 or 8.9, "
      "but got compute capability ", major, ".", minor);
  ScaledLinearOperands operands;
  operands.mat1 = foldToRows(input.contiguous(), "input");
  // A dense [out, in] weight seen through `t()` is a column-major [in, out] matrix. Together with
  // the row-major `mat1` this is the one pairing that `checkScaledMmLayout` accepts.
  operands.mat2 = weight.contiguous().t();
  if (other.has_value()) {
    // The addend is not forced to be dense: `planScaledMat3` can handle either case, by fusing it
    // or by adding it later.
    operands.mat3 = foldToRows(*other, "other");
  }
  return operands;
}

// The variable can only switch the mode on, not off, and is read anew at each call whose argument
// is false. `value()` cannot fail because a default is given.
bool readFastAccum(bool use_fast_accum) {
  return use_fast_accum || velmora::utils::getEnvVar<bool>("VELMORA_GEMM_USE_FAST_ACCUM", false).value();
}

} // namespace detail

namespace {

const void* dataOrNull(const std::optional<at::Tensor>& t) {
  return t.has_value() ? t->const_data_ptr() : nullptr;
}

std::tuple<at::Tensor&, at::Tensor&> _scaled_mm_out_cuda(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& mat3,
    const std::optional<at::Tensor>& bias,
    Activation activation,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum,
    at::Tensor& out,
    at::Tensor& amax) {
  // The caller has refused a device without FP8 kernels (before copying its
  // operands); cuBLASLt runs on the current device.
  c10::DeviceGuard guard(mat1.device());
  detail::checkScaledMmArgs(mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out, amax);
  {
    // The product reads every scale from device memory: all of them, and the
    // addend, must live on the operands' device.
    const at::Tensor none;
    // Absent tensors are passed as an undefined one, which the same-GPU check skips. `none` is
    // declared outside the lambda so that the returned reference stays valid while `targs` is in
    // use.
    const auto arg = [&none](const std::optional<at::Tensor>& t) -> const at::Tensor& {
      return t.has_value() ? *t : none;
    };
    at::TensorArg targs[]{
        {out, "out", 0},
        {amax, "amax", 1},
        {mat1, "mat1", 2},
        {mat2, "mat2", 3},
        {arg(bias), "bias", 4},
        {arg(scale_a), "scale_a", 5},
        {arg(scale_b), "scale_b", 6},
        {arg(scale_result), "scale_result", 7},
        {arg(mat3), "mat3", 8}};
    at::checkAllSameGPU("_scaled_mm_out_cuda", targs);
  }

  // Resizing follows all the argument checks, so a refused call leaves `out` and `amax` at their
  // old sizes.
  at::native::resize_output(out, {mat1.sizes()[0], mat2.sizes()[1]});
  at::native::resize_output(amax, {});

  const detail::ScaledMmRoad road = detail::planScaledMmRoad(mat1.sizes()[0], mat2.sizes()[1], mat1.sizes()[1]);
  if (road != detail::ScaledMmRoad::Product) {
    // The roads without a product return before `planScaledMat3`, which normally checks the
    // addend's type. Checking here makes empty inputs refuse the same types as full ones.
    detail::checkScaledMat3Dtype(out, mat3, out_dtype);
    if (road == detail::ScaledMmRoad::EpilogueOnly) {
      detail::scaledMmEpilogueOnZeros(out, bias, mat3, activation, scale_result);
    }
    // amax is never handed out; nothing fills it on these roads.
    return {out, amax};
  }

  cublasCommonArgs args(mat1, mat2, out);
  const c10::ScalarType output_type = args.result->scalar_type();
  detail::checkScaledMmLayout(args.transa, args.transb);
  // Takes the transpose flag from the prepared arguments so that the addend's leading dimension is
  // read in the same orientation as the output's.
  const detail::ScaledMat3Plan plan = detail::planScaledMat3(out, mat3, out_dtype, activation, args.transpose_result);
  const c10::ScalarType bias_dtype = detail::scaledMmBiasDtype(bias, output_type);
  // Held in a named variable because `denseBias` may have made a copy, whose memory must stay
  // alive while the call below uses its raw pointer.
  const std::optional<at::Tensor> bias_ = detail::denseBias(bias);

  blas::scaled_gemm(
      args.transa,
      args.transb,
      args.m,
      args.n,
      args.k,
      args.mata->const_data_ptr(),
      dataOrNull(scale_a),
      args.lda,
      args.mata->scalar_type(),
      args.matb->const_data_ptr(),
      dataOrNull(scale_b),
      args.ldb,
      args.matb->scalar_type(),
      plan.fused ? mat3->const_data_ptr() : nullptr,
      plan.ld,
      plan.dtype,
      dataOrNull(bias_),
      bias_dtype,
      plan.epilogue,
      args.result->mutable_data_ptr(),
      dataOrNull(scale_result),
      args.result_ld,
      output_type,
      amax.mutable_data_ptr(),
      detail::readFastAccum(use_fast_accum));

  // The prepared arguments may write to a tensor of their own instead of `out`. The copy must come
  // before the late addend below, which works on `out`.
  if (!out.is_same(*args.result)) {
    out.copy_(*args.result);
  }
  // Completes a plan that did not fuse the addend: the kernel ran without activation, so the sum
  // comes first and the activation second. In-place adding broadcasts a [1, 16] addend and keeps
  // the output type.
  if (!plan.resolved) {
    out.add_(*mat3);
    applyActivationInPlace(out, activation);
  }
  return {out, amax};
}

std::tuple<at::Tensor, at::Tensor> _scaled_mm_cuda(
    const at::Tensor& mat_a,
    const at::Tensor& mat_b,
    const std::optional<at::Tensor>& mat_c,
    const std::optional<at::Tensor>& bias,
    Activation activation,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  const c10::ScalarType output_type = out_dtype.value_or(mat_a.scalar_type());
  // Both tensors start empty and are resized by the call below, which fills in the real shape only
  // after its checks have passed.
  at::Tensor out = at::empty({0}, mat_a.options().dtype(output_type));
  at::Tensor amax = at::empty({0}, mat_a.options().dtype(at::kFloat));
  _scaled_mm_out_cuda(mat_a, mat_b, mat_c, bias, activation, out_dtype, scale_a, scale_b, scale_result,
                      use_fast_accum, out, amax);
  return {out, amax};
}

} // namespace

at::Tensor cublas_scaled_linear_add_activation(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias_opt,
    const std::optional<at::Tensor>& other_opt,
    const std::optional<std::string>& activation_opt,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a_opt,
    const std::optional<at::Tensor>& scale_b_opt,
    const std::optional<at::Tensor>& scale_result_opt,
    bool use_fast_accum) {
  velmora::utils::checkTensorsGiven("cublas_scaled_linear_add_activation",
      {{input, "input", 1}, {weight, "weight", 2}});
  // Both roads refuse the same arguments, and before any operand is copied.
  const Activation activation = detail::checkScaledLinearArgs(
      input, weight, definedOrNone(bias_opt), definedOrNone(other_opt), activation_opt, out_dtype,
      definedOrNone(scale_a_opt), definedOrNone(scale_b_opt), definedOrNone(scale_result_opt));
  // Meta tensors need only the result's shape and type: an input of [2, 3, 32] with a [48, 32]
  // weight gives [2, 3, 48]. Symbolic sizes are passed on unchanged, so tracing keeps them
  // symbolic.
  if (input.is_meta()) {
    std::vector<c10::SymInt> sizes = input.sym_sizes().vec();
    sizes.back() = weight.sym_size(0);
    return at::empty_symint(sizes, input.options().dtype(out_dtype.value_or(input.scalar_type())));
  }

  // The capability asked about is that of the device that runs the product.
  c10::DeviceGuard guard(input.device());
  // Reads the properties of the current device, so the guard above has to be in place first.
  // Otherwise the capability of a different GPU could be tested.
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  const detail::ScaledLinearOperands operands =
      detail::prepareScaledLinearOperands(prop->major, prop->minor, input, weight, definedOrNone(other_opt));
  auto [out, amax] = _scaled_mm_cuda(operands.mat1, operands.mat2, operands.mat3, definedOrNone(bias_opt), activation,
                                     out_dtype, definedOrNone(scale_a_opt), definedOrNone(scale_b_opt),
                                     definedOrNone(scale_result_opt), use_fast_accum);
  // Undoes the folding: the leading sizes come from the original input and the last from the
  // weight, so a [6, 48] product returns as [2, 3, 48]. `amax` is dropped here.
  std::vector<int64_t> out_sizes = input.sizes().vec();
  out_sizes.back() = weight.size(0);
  return out.reshape(out_sizes);
}

at::Tensor scaled_mm(
    const at::Tensor& self,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias_opt,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a_opt,
    const std::optional<at::Tensor>& scale_b_opt,
    const std::optional<at::Tensor>& scale_result_opt,
    bool use_fast_accum) {
  velmora::utils::checkTensorsGiven("_scaled_mm", {{self, "self", 1}, {mat2, "mat2", 2}});
  // PyTorch's own CPU kernel reads a meta scale as if it held data.
  velmora::utils::checkSameDevice(
      "_scaled_mm", {self, "self", 1},
      {{mat2, "mat2", 2},
       {velmora::utils::tensorOrUndefined(bias_opt), "bias", 3},
       {velmora::utils::tensorOrUndefined(scale_a_opt), "scale_a", 4},
       {velmora::utils::tensorOrUndefined(scale_b_opt), "scale_b", 5},
       {velmora::utils::tensorOrUndefined(scale_result_opt), "scale_result", 6}});
  // Only the presence and device checks are made here; types, shapes and the choice of kernel are
  // left to the wrapped operator.
  return compat::scaled_mm(self, mat2, bias_opt, out_dtype, scale_a_opt, scale_b_opt, scale_result_opt,
                           use_fast_accum);
}

} // namespace velmora::cuda

// ==========================================================================
// Registration
// ==========================================================================

TORCH_LIBRARY_FRAGMENT(velmora_cuda, m) {
  // Attached to every schema below. It tells PyTorch's compiler to keep the stride order that the
  // operands had in eager mode, which matters because several roads here depend on strides.
  const std::vector<at::Tag> tags{at::Tag::needs_fixed_stride_order};
  m.def("cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor", tags);
  m.def(
      "cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, Scalar alpha, "
      "Scalar gamma) -> Tensor",
      tags);
  m.def(
      "cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, "
      "bool use_gelu) -> Tensor",
      tags);
  m.def("cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor", tags);
  m.def(
      "cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) -> Tensor", tags);
  m.def("cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor", tags);
  m.def("cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor", tags);
  m.def("cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", tags);
  // `bias` has no default in this schema or in `cublas_lowp_linear_add`, so callers must pass None
  // explicitly, unlike `cublas_lowp_linear`.
  m.def("cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor", tags);
  m.def(
      "cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) -> Tensor",
      tags);
  m.def(
      "cublas_scaled_linear_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, "
      "str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, "
      "Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
      tags);
  m.def(
      "_scaled_mm(Tensor self, Tensor mat2, *, Tensor? bias=None, ScalarType? out_dtype=None, "
      "Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
      tags);
}

namespace {

// One adapter list for both dispatch keys: arguments pass through unchanged.
void registerGemmKernels(torch::Library& m) {
  namespace vc = velmora::cuda;
  // Each adapter's parameter types and order must match the schema of the same name, because
  // PyTorch compares the two at registration. A change to a schema above therefore needs the same
  // change here.
  m.impl(
      "cublas_lowp_addmm",
      [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, c10::Scalar beta,
         c10::Scalar alpha) -> at::Tensor { return vc::cublas_lowp_addmm(self, mat1, mat2, beta, alpha); });
  m.impl(
      "cublas_lowp_addmm_add",
      [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Tensor& other,
         c10::Scalar beta, c10::Scalar alpha, c10::Scalar gamma) -> at::Tensor {
        return vc::cublas_lowp_addmm_add(self, mat1, mat2, other, beta, alpha, gamma);
      });
  m.impl(
      "cublas_lowp_addmm_activation",
      [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, c10::Scalar beta,
         c10::Scalar alpha, bool use_gelu) -> at::Tensor {
        return vc::cublas_lowp_addmm_activation(self, mat1, mat2, beta, alpha, use_gelu);
      });
  m.impl("cublas_lowp_mm", [](const at::Tensor& input, const at::Tensor& mat2) -> at::Tensor {
    return vc::cublas_lowp_mm(input, mat2);
  });
  m.impl(
      "cublas_lowp_baddbmm",
      [](const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2, c10::Scalar beta,
         c10::Scalar alpha) -> at::Tensor { return vc::cublas_lowp_baddbmm(self, batch1, batch2, beta, alpha); });
  m.impl("cublas_lowp_bmm", [](const at::Tensor& input, const at::Tensor& mat2) -> at::Tensor {
    return vc::cublas_lowp_bmm(input, mat2);
  });
  m.impl("cublas_lowp_matmul", [](const at::Tensor& input, const at::Tensor& other) -> at::Tensor {
    return vc::cublas_lowp_matmul(input, other);
  });
  m.impl(
      "cublas_lowp_linear",
      [](const at::Tensor& input, const at::Tensor& weight, std::optional<at::Tensor> bias) -> at::Tensor {
        return vc::cublas_lowp_linear(input, weight, bias);
      });
  m.impl(
      "cublas_lowp_linear_activation",
      [](const at::Tensor& input, const at::Tensor& weight, std::optional<at::Tensor> bias,
         bool use_gelu) -> at::Tensor { return vc::cublas_lowp_linear_activation(input, weight, bias, use_gelu); });
  m.impl(
      "cublas_lowp_linear_add",
      [](const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other, std::optional<at::Tensor> bias,
         c10::Scalar alpha) -> at::Tensor { return vc::cublas_lowp_linear_add(input, weight, other, bias, alpha); });
  m.impl(
      "cublas_scaled_linear_add_activation",
      [](const at::Tensor& input, const at::Tensor& weight, std::optional<at::Tensor> bias,
         std::optional<at::Tensor> other, std::optional<std::string> activation,
         std::optional<c10::ScalarType> out_dtype, std::optional<at::Tensor> scale_a,
         std::optional<at::Tensor> scale_b, std::optional<at::Tensor> scale_result,
         bool use_fast_accum) -> at::Tensor {
        return vc::cublas_scaled_linear_add_activation(input, weight, bias, other, activation, out_dtype, scale_a,
                                                       scale_b, scale_result, use_fast_accum);
      });
  m.impl(
      "_scaled_mm",
      [](const at::Tensor& self, const at::Tensor& mat2, std::optional<at::Tensor> bias,
         std::optional<c10::ScalarType> out_dtype, std::optional<at::Tensor> scale_a,
         std::optional<at::Tensor> scale_b, std::optional<at::Tensor> scale_result,
         bool use_fast_accum) -> at::Tensor {
        return vc::scaled_mm(self, mat2, std::move(bias), out_dtype, std::move(scale_a), std::move(scale_b),
                             std::move(scale_result), use_fast_accum);
      });
}

} // namespace

// Registers one kernel for all backends; the functions choose between CUDA and stock operators
// themselves. This key supplies no gradient formula.
TORCH_LIBRARY_IMPL(velmora_cuda, CompositeExplicitAutograd, m) {
  registerGemmKernels(m);
}

// Meta gets its own registration of the same functions. The scaled linear has a branch for it, and
// the low-precision operators fail their CUDA test and reach stock operators, which work out the
// result shape.
TORCH_LIBRARY_IMPL(velmora_cuda, Meta, m) {
  registerGemmKernels(m);
}
