#pragma once

// Front ends of the GEMM-family operators of the `velmora_cuda` namespace.
// Each takes its CUDA road through the GEMM core when its leading tensor is a
// CUDA tensor and otherwise returns what its stock PyTorch fallback returns
// (CPU and meta tensors alike).

#include "cuda/gemm_core.h"

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>

#include <optional>
#include <string>

namespace velmora::cuda {

at::Tensor cublas_lowp_addmm(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const c10::Scalar& beta,
    const c10::Scalar& alpha);

at::Tensor cublas_lowp_addmm_add(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Tensor& other,
    const c10::Scalar& beta, const c10::Scalar& alpha, const c10::Scalar& gamma);

at::Tensor cublas_lowp_addmm_activation(
    const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const c10::Scalar& beta,
    const c10::Scalar& alpha, bool use_gelu);

at::Tensor cublas_lowp_mm(const at::Tensor& self, const at::Tensor& mat2);

at::Tensor cublas_lowp_baddbmm(
    const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2, const c10::Scalar& beta,
    const c10::Scalar& alpha);

at::Tensor cublas_lowp_bmm(const at::Tensor& self, const at::Tensor& batch2);

at::Tensor cublas_lowp_matmul(const at::Tensor& tensor1, const at::Tensor& tensor2);

at::Tensor cublas_lowp_linear(
    const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias_opt);

at::Tensor cublas_lowp_linear_activation(
    const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias_opt, bool use_gelu);

at::Tensor cublas_lowp_linear_add(
    const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other,
    const std::optional<at::Tensor>& bias_opt, const c10::Scalar& alpha);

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
    bool use_fast_accum);

at::Tensor scaled_mm(
    const at::Tensor& self,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias_opt,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a_opt,
    const std::optional<at::Tensor>& scale_b_opt,
    const std::optional<at::Tensor>& scale_result_opt,
    bool use_fast_accum);

// Host-side decisions of the front ends, free of any device call.
namespace detail {

// The row count of a tensor of `sizes` folded to [rows, sizes.back()]: the
// product of every size but the last, counted as PyTorch counts a tensor's
// elements. A count past int64 is refused naming `op` and the tensor `name`;
// a zero among the sizes gives zero rows unless the sizes before it already
// overflowed 64 bits, as PyTorch refuses such sizes for any tensor.
int64_t foldedRows(const char* op, const char* name, at::IntArrayRef sizes);

// "relu" / "gelu" / absent; anything else is refused.
Activation parseScaledActivation(const std::optional<std::string>& activation);

// FP8 cuBLASLt kernels exist from compute capability 8.9 on.
constexpr bool scaledMmAllowedCapability(int major, int minor) {
  return major > 8 || (major == 8 && minor == 9);
}

// Argument checks of the FP8 product that need no device: dimensions, sizes,
// scales, bias and element types, in the order they are reported.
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
    const at::Tensor& amax);

// What an FP8 product of mat1 [m, k] and mat2 [k, n] needs. cuBLASLt's FP8
// kernels take no empty dimension, so none of them reaches it: with m or n
// zero the result is empty; with k zero the product is all zeros and only the
// epilogue (bias, addend, activation, output scale and type) is left.
enum class ScaledMmRoad : uint8_t { Empty, EpilogueOnly, Product };
constexpr ScaledMmRoad planScaledMmRoad(int64_t m, int64_t n, int64_t k) {
  if (m == 0 || n == 0) {
    return ScaledMmRoad::Empty;
  }
  return k == 0 ? ScaledMmRoad::EpilogueOnly : ScaledMmRoad::Product;
}

// The result of an FP8 product whose inner dimension is empty, written into
// the allocated `out`: act(0 + bias + mat3) computed in float32, times
// `scale_result` for a float8 output (as cuBLASLt scales D), converted to the
// output type.
void scaledMmEpilogueOnZeros(
    const at::Tensor& out,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& mat3,
    Activation activation,
    const std::optional<at::Tensor>& scale_result);

// The addend's type: the requested output type, or Half/BFloat16 beside a
// float8 output.
void checkScaledMat3Dtype(
    const at::Tensor& out, const std::optional<at::Tensor>& mat3, std::optional<c10::ScalarType> out_dtype);

// Argument checks of the FP8 linear, run by its CUDA and its meta road alike
// on the caller's tensors, before any copy: the input's device, every
// operand on it, the activation, and the checks of the folded product
// (checkScaledMmArgs), the output type and the addend's type and shape.
// Returns the parsed activation.
Activation checkScaledLinearArgs(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& other,
    const std::optional<std::string>& activation,
    std::optional<c10::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result);

// cuBLASLt's FP8 kernels take a row-major mat1 and a column-major mat2 only.
void checkScaledMmLayout(char transa, char transb);

// How the addend of the FP8 product is handled: fused as the C matrix when
// it has the output's sizes and is contiguous, else added afterwards (and
// then the activation cannot ride in the epilogue either).
struct ScaledMat3Plan {
  bool fused = false;
  int64_t ld = 0;
  c10::ScalarType dtype = c10::ScalarType::Undefined;
  blas::GEMMAndBiasActivationEpilogue epilogue = blas::GEMMAndBiasActivationEpilogue::None;
  bool resolved = true; // false: add mat3, then apply the activation
};
ScaledMat3Plan planScaledMat3(
    const at::Tensor& out,
    const std::optional<at::Tensor>& mat3,
    std::optional<c10::ScalarType> out_dtype,
    Activation activation,
    bool transpose_result);

// The bias as cuBLASLt reads it: N consecutive elements, 16-byte aligned (its
// epilogue may load the bias in vectors). A strided, expanded or offset
// vector is copied; an aligned dense one is passed as it is.
std::optional<at::Tensor> denseBias(const std::optional<at::Tensor>& bias);

// Bias element type the product is told: the bias's own, else Half for an
// FP8 output (no bias is read then), else the output's.
c10::ScalarType scaledMmBiasDtype(const std::optional<at::Tensor>& bias, c10::ScalarType output_dtype);

// [..., last] as [rows, last]. Unlike reshape(-1, last) it also folds a
// tensor whose last size is 0 (an empty inner dimension). `name` is the
// argument's name in a refusal.
at::Tensor foldToRows(const at::Tensor& t, const char* name);

// The FP8 linear's operands as its CUDA road hands them to the product, on a
// device of compute capability major.minor. A device without FP8 kernels is
// refused first, before any operand is copied; then the input is made
// contiguous and folded to [rows, K], the weight made contiguous and read
// transposed, and the addend folded like the input.
struct ScaledLinearOperands {
  at::Tensor mat1;
  at::Tensor mat2;
  std::optional<at::Tensor> mat3;
};
ScaledLinearOperands prepareScaledLinearOperands(
    int major, int minor, const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& other);

// Fast accumulation: the argument, or else "VELMORA_GEMM_USE_FAST_ACCUM"
// read at this very call (unset means off).
bool readFastAccum(bool use_fast_accum);

} // namespace detail
} // namespace velmora::cuda
