#pragma once

// cuBLAS and cuBLASLt call layer of the GEMM family. Every product is
// column-major as cuBLAS defines it and runs on PyTorch's current cuBLAS
// handle and stream. The pure host-side decisions of the layer live in
// `detail` so they can be checked without a device.

#include <ATen/Context.h>
#include <ATen/OpMathType.h>
#include <ATen/cuda/Exceptions.h>
#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <c10/util/Exception.h>
#include <c10/util/complex.h>

#include <cublasLt.h>
#include <cublas_v2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Fails with the status name and the call as written at the call site, so
// the text always names the call that was made and its arguments. The text
// follows the source's tokens; a line break becomes one space.
#define VELMORA_CUBLAS_CHECK(EXPR)                                       \
  do {                                                                   \
    const cublasStatus_t velmora_status_ = (EXPR);                       \
    TORCH_CHECK(                                                         \
        velmora_status_ == CUBLAS_STATUS_SUCCESS,                        \
        "CUDA error: ",                                                  \
        at::cuda::blas::_cublasGetErrorEnum(velmora_status_),            \
        " when calling `" #EXPR "`");                                    \
  } while (0)

namespace velmora::cuda::blas {

// --------------------------------------------------------------------------
// Plain cuBLAS
// --------------------------------------------------------------------------

#define VELMORA_CUDABLAS_GEMM_ARGTYPES(Dtype)                                          \
  char transa, char transb, int64_t m, int64_t n, int64_t k, at::opmath_type<Dtype> alpha, \
      const Dtype *a, int64_t lda, const Dtype *b, int64_t ldb, at::opmath_type<Dtype> beta, \
      Dtype *c, int64_t ldc

#define VELMORA_CUDABLAS_BGEMM_ARGTYPES(Dtype)                                                  \
  char transa, char transb, int64_t m, int64_t n, int64_t k, at::opmath_type<Dtype> alpha,     \
      const Dtype *a, int64_t lda, int64_t stridea, const Dtype *b, int64_t ldb, int64_t strideb, \
      at::opmath_type<Dtype> beta, Dtype *c, int64_t ldc, int64_t stridec, int64_t num_batches

template <typename Dtype>
void gemm(VELMORA_CUDABLAS_GEMM_ARGTYPES(Dtype)) = delete;

template <> void gemm<double>(VELMORA_CUDABLAS_GEMM_ARGTYPES(double));
template <> void gemm<float>(VELMORA_CUDABLAS_GEMM_ARGTYPES(float));
template <> void gemm<c10::complex<double>>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::complex<double>));
template <> void gemm<c10::complex<float>>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::complex<float>));
template <> void gemm<c10::Half>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::Half));
template <> void gemm<c10::BFloat16>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::BFloat16));

template <typename Dtype>
void bgemm(VELMORA_CUDABLAS_BGEMM_ARGTYPES(Dtype)) = delete;

template <> void bgemm<double>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(double));
template <> void bgemm<float>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(float));
template <> void bgemm<c10::complex<double>>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::complex<double>));
template <> void bgemm<c10::complex<float>>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::complex<float>));
template <> void bgemm<c10::Half>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::Half));
template <> void bgemm<c10::BFloat16>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::BFloat16));

// --------------------------------------------------------------------------
// cuBLASLt
// --------------------------------------------------------------------------

enum class GEMMAndBiasActivationEpilogue : uint32_t {
  None = 0,
  RELU = 1,
  GELU = 2,
};

// result (m x n) = act(alpha * op(mat1) * op(mat2) + beta * C + bias), where
// C is mat3 when mat3_ptr is given and beta_val is non-zero, else the
// result's own contents, and bias (may be null) has one value per row.
template <typename Dtype>
void gemm_and_bias(
    bool transpose_mat1,
    bool transpose_mat2,
    int64_t m,
    int64_t n,
    int64_t k,
    at::opmath_type<Dtype> alpha_val,
    const Dtype* mat1_ptr,
    int64_t mat1_ld,
    const Dtype* mat2_ptr,
    int64_t mat2_ld,
    const Dtype* bias,
    Dtype* result_ptr,
    int64_t result_ld,
    GEMMAndBiasActivationEpilogue activation = GEMMAndBiasActivationEpilogue::None,
    at::opmath_type<Dtype> beta_val = 0,
    const Dtype* mat3_ptr = nullptr,
    int64_t mat3_ld = 0);

// FP8 product with per-tensor scales read from device memory; alpha is 1,
// mat3 (may be null) is added with beta 1. The result scale and amax apply
// to a float8 result only.
void scaled_gemm(
    char transa,
    char transb,
    int64_t m,
    int64_t n,
    int64_t k,
    const void* mat1_ptr,
    const void* mat1_scale_ptr,
    int64_t mat1_ld,
    c10::ScalarType mat1_dtype,
    const void* mat2_ptr,
    const void* mat2_scale_ptr,
    int64_t mat2_ld,
    c10::ScalarType mat2_dtype,
    const void* mat3_ptr,
    int64_t mat3_ld,
    c10::ScalarType mat3_dtype,
    const void* bias_ptr,
    c10::ScalarType bias_dtype,
    GEMMAndBiasActivationEpilogue activation,
    void* result_ptr,
    const void* result_scale_ptr,
    int64_t result_ld,
    c10::ScalarType result_dtype,
    void* amax_ptr,
    bool use_fast_accum);

// cuBLASLt workspace in bytes; "VELMORA_CUBLASLT_WORKSPACE_SIZE" (KiB) is
// read on the first call and never again.
size_t _getWorkspaceSize();

// --------------------------------------------------------------------------
// Host-side decisions, free of any device call.
// --------------------------------------------------------------------------
namespace detail {

cublasOperation_t _cublasOpFromChar(char op);

// Degenerate sizes make cuBLAS insist on leading dimensions that the tensor
// strides do not provide; the values are never read for such sizes.
void _cublasAdjustLdLevel3(
    char transa, char transb, int64_t m, int64_t n, int64_t k, int64_t* lda, int64_t* ldb, int64_t* ldc);

// The 32-bit interface checks, in the order cuBLAS would trip on them.
// `member` is e.g. "gemm<double>"; num_batches only for bgemm members.
void checkGemmArgValues(
    const char* member,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t lda,
    int64_t ldb,
    int64_t ldc,
    std::optional<int64_t> num_batches = std::nullopt);

// True when `value` survives conversion to IEEE half: no overflow to
// infinity, no flush of a non-zero value to zero.
bool halfCanHold(float value);

struct WorkspaceSizeChoice {
  size_t bytes;
  std::optional<std::string> warning;
};
// Parse of the text of "VELMORA_CUBLASLT_WORKSPACE_SIZE" (null when unset).
WorkspaceSizeChoice _parseChosenWorkspaceSize(const char* text);

cublasLtEpilogue_t epilogueFor(GEMMAndBiasActivationEpilogue activation, bool has_bias);

struct LtTypes {
  cudaDataType_t matrix_type;
  cublasComputeType_t compute_type;
  cudaDataType_t scale_type;
};

// Types of one gemm_and_bias call. `read_disallow_fp16` is only consulted
// for Half when PyTorch allows reduced-precision reduction, and only then
// may the thread-local switch be looked up.
template <typename ReadDisallowFp16>
LtTypes ltTypesFor(
    c10::ScalarType type,
    bool fp16_reduction_allowed,
    bool tf32_allowed,
    float alpha,
    float beta,
    ReadDisallowFp16&& read_disallow_fp16) {
  switch (type) {
    case c10::ScalarType::Half: {
      bool fp16 = fp16_reduction_allowed && !read_disallow_fp16();
      // Half cannot carry every alpha/beta; such a call scales in float.
      fp16 = fp16 && halfCanHold(alpha) && halfCanHold(beta);
      return fp16 ? LtTypes{CUDA_R_16F, CUBLAS_COMPUTE_16F, CUDA_R_16F}
                  : LtTypes{CUDA_R_16F, CUBLAS_COMPUTE_32F, CUDA_R_32F};
    }
    case c10::ScalarType::BFloat16:
      return {CUDA_R_16BF, CUBLAS_COMPUTE_32F, CUDA_R_32F};
    case c10::ScalarType::Float:
      return {CUDA_R_32F, tf32_allowed ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F, CUDA_R_32F};
    case c10::ScalarType::Double:
      return {CUDA_R_64F, CUBLAS_COMPUTE_64F, CUDA_R_64F};
    default:
      break;
  }
  TORCH_CHECK(false, "gemm_and_bias: unsupported type ", type);
}

// Reduction schemes a half or bfloat16 cuBLASLt product may use under
// PyTorch's reduced-precision reduction option: no restriction when reduced
// precision is allowed (empty), split-K only in the compute type when it is
// not, and no split-K at all when that is disallowed too.
std::optional<uint32_t> reductionSchemeMask(at::CuBLASReductionOption option);

// The option that governs a cuBLASLt product of `type` (half and bfloat16
// only; other types have no reduced-precision reduction to restrict).
std::optional<at::CuBLASReductionOption> reductionOptionFor(
    c10::ScalarType type, at::CuBLASReductionOption fp16, at::CuBLASReductionOption bf16);

// Number of heuristic results to ask for when the thread-local setting holds
// `algo_idx`. Negative indices are refused; large ones are capped, since no
// heuristic returns that many candidates and the list is allocated up front.
constexpr int kMaxHeuristicResults = 1024;
int heuristicRequestCount(int algo_idx);
// Entry of the heuristic's list that is run: algo_idx when it exists, else 0.
int heuristicEntry(int algo_idx, int returned);

// cublasGemmEx's compute type for an old-style `cudaDataType_t`, as cuBLAS
// migrates it under the handle's math mode, plus the move of FP32 onto TF32
// when PyTorch allows it. cuBLAS has TF32 kernels for FP32 operands only, so
// 16-bit operands keep plain FP32 compute. Empty for a type that has no
// migration.
std::optional<cublasComputeType_t> gemmExComputeType(
    cudaDataType_t type, cudaDataType_t operand_type, int math_mode, bool tf32_allowed);

// The four float8 element types an FP8 product takes.
constexpr bool isFloat8(c10::ScalarType t) {
  return t == c10::ScalarType::Float8_e5m2 || t == c10::ScalarType::Float8_e4m3fn ||
      t == c10::ScalarType::Float8_e5m2fnuz || t == c10::ScalarType::Float8_e4m3fnuz;
}

// Largest power of two (at most 256) dividing the address, as cuBLASLt's
// minimum-alignment preferences expect.
uint32_t _getAlignment(uintptr_t address);

// Minimum-alignment preferences of one cuBLASLt product. The epilogue bias
// has no preference of its own; kernels that load it vectorised assume D's
// alignment, so an offset bias lowers D's (null pointers are ignored).
struct LtAlignments {
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t d;
};
LtAlignments ltAlignments(const void* a, const void* b, const void* c, const void* d, const void* bias);

// The alignment preferences do not cover the epilogue bias, yet cuBLASLt may
// pick a kernel that loads it in 16-byte vectors: a less aligned bias (a
// slice of a larger buffer) then faults with a misaligned address. Only an
// aligned vector rides in the epilogue.
constexpr uintptr_t kLtBiasAlignment = 16;
constexpr bool ltBiasAligned(uintptr_t address) {
  return address % kLtBiasAlignment == 0;
}

// Output pointers of a scaled product's descriptor. cuBLASLt scales and
// measures only a float8 D; for any other output the result scale is not
// applied (as PyTorch's _scaled_mm documents) and cuBLASLt refuses a D scale
// there, so neither pointer is set.
struct ScaledGemmOutputPointers {
  const void* d_scale;
  void* amax;
};
ScaledGemmOutputPointers scaledGemmOutputPointers(
    c10::ScalarType result_dtype, const void* result_scale_ptr, void* amax_ptr);

// Element type of the C matrix of a scaled product. cuBLASLt's FP8 kernels
// take no float8 C: without a third matrix a float8 output is described
// with the bias type (Half or BFloat16), any other output with its own.
c10::ScalarType scaledGemmCType(
    c10::ScalarType result_dtype, c10::ScalarType bias_dtype, std::optional<c10::ScalarType> mat3_dtype);

} // namespace detail
} // namespace velmora::cuda::blas
