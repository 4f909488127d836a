// cuBLAS and cuBLASLt call layer: thin, stateless wrappers that check sizes,
// choose the accumulation type and make one library call on PyTorch's
// current handle and stream.

#include "cuda/cuda_blas.h"

#include "common/states.h"
#include "cuda/torch_compat.h"

#include <ATen/Context.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/CUDADataType.h>
#include <ATen/cuda/Exceptions.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::cuda::blas {

// ==========================================================================
// Host-side decisions
// ==========================================================================
namespace detail {

cublasOperation_t _cublasOpFromChar(char op) {
  switch (op) {
    case 'n':
    case 'N':
      return CUBLAS_OP_N;
    case 't':
    case 'T':
      return CUBLAS_OP_T;
    case 'c':
    case 'C':
      return CUBLAS_OP_C;
    default:
      break;
  }
  TORCH_CHECK(false, "_cublasOpFromChar input should be 't', 'n' or 'c' but got `", op, "`");
}

void _cublasAdjustLdLevel3(
    char transa, char transb, int64_t m, int64_t n, int64_t k, int64_t* lda, int64_t* ldb, int64_t* ldc) {
  const bool transa_ = transa != 'n' && transa != 'N';
  const bool transb_ = transb != 'n' && transb != 'N';
  if (n <= 1) {
    *ldc = std::max<int64_t>(m, 1);
  }
  if (transa_) {
    if (m <= 1) {
      *lda = std::max<int64_t>(k, 1);
    }
  } else if (k <= 1) {
    *lda = std::max<int64_t>(m, 1);
  }
  if (transb_) {
    if (k <= 1) {
      *ldb = std::max<int64_t>(n, 1);
    }
  } else if (n <= 1) {
    *ldb = std::max<int64_t>(k, 1);
  }
}

namespace {
void checkNonNegative(const char* member, const char* name, int64_t value) {
  TORCH_CHECK(
      value >= 0 && value <= INT_MAX,
      "at::cuda::blas::", member, " argument ", name, " must be non-negative and less than ", INT_MAX,
      " but got ", value);
}
void checkPositive(const char* member, const char* name, int64_t value) {
  TORCH_CHECK(
      value > 0 && value <= INT_MAX,
      "at::cuda::blas::", member, " argument ", name, " must be positive and less than ", INT_MAX,
      " but got ", value);
}
} // namespace

void checkGemmArgValues(
    const char* member,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t lda,
    int64_t ldb,
    int64_t ldc,
    std::optional<int64_t> num_batches) {
  checkNonNegative(member, "m", m);
  checkNonNegative(member, "n", n);
  checkNonNegative(member, "k", k);
  checkPositive(member, "lda", lda);
  checkPositive(member, "ldb", ldb);
  checkPositive(member, "ldc", ldc);
  if (num_batches.has_value()) {
    checkNonNegative(member, "num_batches", *num_batches);
  }
}

bool halfCanHold(float value) {
  const float back = static_cast<float>(c10::Half(value));
  if (std::isfinite(value) && !std::isfinite(back)) {
    return false;
  }
  return !(value != 0.0f && back == 0.0f);
}

WorkspaceSizeChoice _parseChosenWorkspaceSize(const char* text) {
  constexpr int64_t kDefaultKiB = 1024;
  const size_t default_bytes = kDefaultKiB * 1024;
  if (text == nullptr) {
    return {default_bytes, std::nullopt};
  }
  int kib = 0;
  try {
    kib = std::stoi(text);
  } catch (const std::invalid_argument&) {
    return {default_bytes,
            c10::str("invalid VELMORA_CUBLASLT_WORKSPACE_SIZE,", " using default workspace size of ",
                     default_bytes, " bytes.")};
  } catch (const std::out_of_range&) {
    kib = -1;
  }
  // A negative size has no meaning; treat it like one that does not fit.
  if (kib < 0) {
    return {default_bytes,
            c10::str("VELMORA_CUBLASLT_WORKSPACE_SIZE out of range,", " using default workspace size of ",
                     default_bytes, " bytes.")};
  }
  return {static_cast<size_t>(kib) * 1024, std::nullopt};
}

cublasLtEpilogue_t epilogueFor(GEMMAndBiasActivationEpilogue activation, bool has_bias) {
  switch (activation) {
    case GEMMAndBiasActivationEpilogue::RELU:
      return has_bias ? CUBLASLT_EPILOGUE_RELU_BIAS : CUBLASLT_EPILOGUE_RELU;
    case GEMMAndBiasActivationEpilogue::GELU:
      return has_bias ? CUBLASLT_EPILOGUE_GELU_BIAS : CUBLASLT_EPILOGUE_GELU;
    default:
      return has_bias ? CUBLASLT_EPILOGUE_BIAS : CUBLASLT_EPILOGUE_DEFAULT;
  }
}

std::optional<uint32_t> reductionSchemeMask(at::CuBLASReductionOption option) {
  switch (option) {
    case at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK:
      return std::nullopt;
    case at::CuBLASReductionOption::DisallowReducedPrecisionAllowSplitK:
      return CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE | CUBLASLT_REDUCTION_SCHEME_NONE;
    case at::CuBLASReductionOption::DisallowReducedPrecisionDisallowSplitK:
      break;
  }
  return CUBLASLT_REDUCTION_SCHEME_NONE;
}

std::optional<at::CuBLASReductionOption> reductionOptionFor(
    c10::ScalarType type, at::CuBLASReductionOption fp16, at::CuBLASReductionOption bf16) {
  if (type == c10::ScalarType::Half) {
    return fp16;
  }
  if (type == c10::ScalarType::BFloat16) {
    return bf16;
  }
  return std::nullopt;
}

int heuristicRequestCount(int algo_idx) {
  TORCH_CHECK(
      algo_idx >= 0, "velmora_cublaslt_matmul_algo_idx must be non-negative, but got ", algo_idx);
  return algo_idx >= kMaxHeuristicResults ? kMaxHeuristicResults : algo_idx + 1;
}

int heuristicEntry(int algo_idx, int returned) {
  return returned > algo_idx ? algo_idx : 0;
}

uint32_t _getAlignment(uintptr_t address) {
  uint32_t alignment = 256;
  while (address % alignment != 0) {
    alignment /= 2;
  }
  return alignment;
}

LtAlignments ltAlignments(const void* a, const void* b, const void* c, const void* d, const void* bias) {
  const auto alignmentOf = [](const void* p) { return _getAlignment(reinterpret_cast<uintptr_t>(p)); };
  LtAlignments alignments{alignmentOf(a), alignmentOf(b), alignmentOf(c), alignmentOf(d)};
  alignments.d = std::min(alignments.d, alignmentOf(bias));
  return alignments;
}

ScaledGemmOutputPointers scaledGemmOutputPointers(
    c10::ScalarType result_dtype, const void* result_scale_ptr, void* amax_ptr) {
  if (!isFloat8(result_dtype)) {
    return {nullptr, nullptr};
  }
  return {result_scale_ptr, amax_ptr};
}

c10::ScalarType scaledGemmCType(
    c10::ScalarType result_dtype, c10::ScalarType bias_dtype, std::optional<c10::ScalarType> mat3_dtype) {
  if (mat3_dtype.has_value()) {
    return *mat3_dtype;
  }
  return isFloat8(result_dtype) ? bias_dtype : result_dtype;
}

std::optional<cublasComputeType_t> gemmExComputeType(
    cudaDataType_t type, cudaDataType_t operand_type, int math_mode, bool tf32_allowed) {
  const bool pedantic = (math_mode & 0xf) == CUBLAS_PEDANTIC_MATH;
  switch (type) {
    case CUDA_R_16F:
      return pedantic ? CUBLAS_COMPUTE_16F_PEDANTIC : CUBLAS_COMPUTE_16F;
    case CUDA_R_32F:
      if (pedantic) {
        return CUBLAS_COMPUTE_32F_PEDANTIC;
      }
      return tf32_allowed && operand_type == CUDA_R_32F ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F;
    default:
      return std::nullopt;
  }
}

} // namespace detail

using detail::_cublasAdjustLdLevel3;
using detail::_cublasOpFromChar;
using detail::checkGemmArgValues;

namespace {

// cublasGemmEx with the compute type given the old way; unlike cuBLAS's own
// overload it also moves FP32 onto TF32 when PyTorch allows it.
cublasStatus_t cublasGemmEx_(
    cublasHandle_t handle,
    cublasOperation_t transa,
    cublasOperation_t transb,
    int m,
    int n,
    int k,
    const void* alpha,
    const void* A,
    cudaDataType Atype,
    int lda,
    const void* B,
    cudaDataType Btype,
    int ldb,
    const void* beta,
    void* C,
    cudaDataType Ctype,
    int ldc,
    cudaDataType computeType,
    cublasGemmAlgo_t algo) {
  cublasMath_t mode = CUBLAS_DEFAULT_MATH;
  const cublasStatus_t status = cublasGetMathMode(handle, &mode);
  if (status != CUBLAS_STATUS_SUCCESS) {
    return status;
  }
  const bool tf32 = !at::NoTF32Guard::should_disable_tf32() && at::globalContext().allowTF32CuBLAS();
  const auto migrated = detail::gemmExComputeType(computeType, Atype, static_cast<int>(mode), tf32);
  if (!migrated.has_value()) {
    return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  return cublasGemmEx(
      handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc, *migrated, algo);
}

// Puts the handle back to the default math mode on every exit. The success
// path resets explicitly so that a failing reset is reported; the unwinding
// path cannot report and only tries.
class MathModeReset {
 public:
  explicit MathModeReset(cublasHandle_t handle) : handle_(handle) {}
  MathModeReset(const MathModeReset&) = delete;
  MathModeReset& operator=(const MathModeReset&) = delete;
  ~MathModeReset() {
    if (armed_) {
      (void)cublasSetMathMode(handle_, CUBLAS_DEFAULT_MATH);
    }
  }
  void reset() {
    armed_ = false;
    VELMORA_CUBLAS_CHECK(cublasSetMathMode(handle_, CUBLAS_DEFAULT_MATH));
  }

 private:
  cublasHandle_t handle_;
  bool armed_ = true;
};

// Start of every plain member: the determinism alert, PyTorch's current
// handle, the operation characters, then the leading-dimension repair and the
// 32-bit checks on the repaired values. Past these checks the members pass
// the 64-bit sizes straight to cuBLAS's int parameters.
struct PlainCall {
  cublasHandle_t handle;
  cublasOperation_t opa;
  cublasOperation_t opb;
};

PlainCall beginPlainCall(
    const char* member,
    char transa,
    char transb,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t* lda,
    int64_t* ldb,
    int64_t* ldc,
    std::optional<int64_t> num_batches = std::nullopt) {
  compat::alertCuBLASConfigNotDeterministic();
  const PlainCall call{at::cuda::getCurrentCUDABlasHandle(), _cublasOpFromChar(transa), _cublasOpFromChar(transb)};
  _cublasAdjustLdLevel3(transa, transb, m, n, k, lda, ldb, ldc);
  checkGemmArgValues(member, m, n, k, *lda, *ldb, *ldc, num_batches);
  return call;
}

} // namespace

// ==========================================================================
// gemm
// ==========================================================================

template <>
void gemm<double>(VELMORA_CUDABLAS_GEMM_ARGTYPES(double)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<double>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  VELMORA_CUBLAS_CHECK(cublasDgemm(
      handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

template <>
void gemm<float>(VELMORA_CUDABLAS_GEMM_ARGTYPES(float)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<float>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  VELMORA_CUBLAS_CHECK(cublasSgemm(
      handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

template <>
void gemm<c10::complex<double>>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::complex<double>)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<c10::complex<double>>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  VELMORA_CUBLAS_CHECK(cublasZgemm(
      handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha),
      reinterpret_cast<const cuDoubleComplex*>(a), lda, reinterpret_cast<const cuDoubleComplex*>(b), ldb,
      reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc));
}

template <>
void gemm<c10::complex<float>>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::complex<float>)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<c10::complex<float>>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  VELMORA_CUBLAS_CHECK(cublasCgemm(
      handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha),
      reinterpret_cast<const cuComplex*>(a), lda, reinterpret_cast<const cuComplex*>(b), ldb,
      reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(c), ldc));
}

template <>
void gemm<c10::Half>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::Half)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<at::Half>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  const float falpha = alpha;
  const float fbeta = beta;
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  if (prop->major >= 5) {
    const cublasMath_t cublas_flags = compat::allowFP16ReductionCuBLAS()
        ? CUBLAS_DEFAULT_MATH
        : CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
    MathModeReset mode_reset(handle);
    VELMORA_CUBLAS_CHECK(cublasSetMathMode(handle, cublas_flags));
    // FP16 accumulation needs alpha and beta in half; a value half cannot
    // carry would silently become inf or 0, so such a call accumulates in FP32.
    if (compat::allowFP16ReductionCuBLAS() && detail::halfCanHold(falpha) && detail::halfCanHold(fbeta)) {
      const c10::Half halpha = falpha;
      const c10::Half hbeta = fbeta;
      VELMORA_CUBLAS_CHECK(cublasGemmEx_(
          handle, opa, opb, m, n, k, &halpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &hbeta, c, CUDA_R_16F, ldc,
          CUDA_R_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
      VELMORA_CUBLAS_CHECK(cublasGemmEx(
          handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, CUDA_R_16F, ldc,
          CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }
    mode_reset.reset();
  } else {
    VELMORA_CUBLAS_CHECK(cublasSgemmEx(
        handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, CUDA_R_16F, ldc));
  }
}

template <>
void gemm<c10::BFloat16>(VELMORA_CUDABLAS_GEMM_ARGTYPES(c10::BFloat16)) {
  const auto [handle, opa, opb] =
      beginPlainCall("gemm<at::BFloat16>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  const float falpha = alpha;
  const float fbeta = beta;
  const cublasMath_t cublas_flags = compat::allowBF16ReductionCuBLAS()
      ? CUBLAS_DEFAULT_MATH
      : CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  MathModeReset mode_reset(handle);
  VELMORA_CUBLAS_CHECK(cublasSetMathMode(handle, cublas_flags));
  VELMORA_CUBLAS_CHECK(cublasGemmEx_(
      handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16BF, lda, b, CUDA_R_16BF, ldb, &fbeta, c, CUDA_R_16BF, ldc,
      CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
  mode_reset.reset();
}

// ==========================================================================
// bgemm
// ==========================================================================

template <>
void bgemm<double>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(double)) {
  const auto [handle, opa, opb] =
      beginPlainCall("bgemm<double>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  VELMORA_CUBLAS_CHECK(cublasDgemmStridedBatched(
      handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, ldc, stridec, num_batches));
}

template <>
void bgemm<float>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(float)) {
  const auto [handle, opa, opb] =
      beginPlainCall("bgemm<float>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  VELMORA_CUBLAS_CHECK(cublasSgemmStridedBatched(
      handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, ldc, stridec, num_batches));
}

template <>
void bgemm<c10::complex<double>>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::complex<double>)) {
  const auto [handle, opa, opb] =
      beginPlainCall("bgemm<c10::complex<double>>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  VELMORA_CUBLAS_CHECK(cublasZgemmStridedBatched(
      handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha),
      reinterpret_cast<const cuDoubleComplex*>(a), lda, stridea, reinterpret_cast<const cuDoubleComplex*>(b), ldb,
      strideb, reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc, stridec,
      num_batches));
}

template <>
void bgemm<c10::complex<float>>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::complex<float>)) {
  const auto [handle, opa, opb] =
      beginPlainCall("bgemm<c10::complex<float>>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  VELMORA_CUBLAS_CHECK(cublasCgemmStridedBatched(
      handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha), reinterpret_cast<const cuComplex*>(a),
      lda, stridea, reinterpret_cast<const cuComplex*>(b), ldb, strideb, reinterpret_cast<const cuComplex*>(&beta),
      reinterpret_cast<cuComplex*>(c), ldc, stridec, num_batches));
}

template <>
void bgemm<c10::Half>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::Half)) {
  const auto [handle, opa, opb] =
      beginPlainCall("bgemm<at::Half>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  const float falpha = alpha;
  const float fbeta = beta;
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  if (prop->major >= 5) {
    if (compat::allowFP16ReductionCuBLAS() && detail::halfCanHold(falpha) && detail::halfCanHold(fbeta)) {
      const c10::Half halpha = falpha;
      const c10::Half hbeta = fbeta;
      VELMORA_CUBLAS_CHECK(cublasGemmStridedBatchedEx(
          handle, opa, opb, m, n, k, &halpha, a, CUDA_R_16F, lda, stridea, b, CUDA_R_16F, ldb, strideb, &hbeta, c,
          CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
      VELMORA_CUBLAS_CHECK(cublasGemmStridedBatchedEx(
          handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, stridea, b, CUDA_R_16F, ldb, strideb, &fbeta, c,
          CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }
  } else {
    for (int64_t i = 0; i < num_batches; ++i) {
      gemm<c10::Half>(transa, transb, m, n, k, alpha, a + i * stridea, lda, b + i * strideb, ldb, beta,
                      c + i * stridec, ldc);
    }
  }
}

template <>
void bgemm<c10::BFloat16>(VELMORA_CUDABLAS_BGEMM_ARGTYPES(c10::BFloat16)) {
  compat::alertCuBLASConfigNotDeterministic();
  // This member checks the caller's leading dimensions, before any repair.
  checkGemmArgValues("bgemm<at::BFloat16>", m, n, k, lda, ldb, ldc, num_batches);
  cublasHandle_t handle = at::cuda::getCurrentCUDABlasHandle();
  cublasOperation_t opa = _cublasOpFromChar(transa);
  cublasOperation_t opb = _cublasOpFromChar(transb);
  const float falpha = alpha;
  const float fbeta = beta;
  _cublasAdjustLdLevel3(transa, transb, m, n, k, &lda, &ldb, &ldc);
  VELMORA_CUBLAS_CHECK(cublasGemmStridedBatchedEx(
      handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16BF, lda, stridea, b, CUDA_R_16BF, ldb, strideb, &fbeta, c,
      CUDA_R_16BF, ldc, stridec, num_batches, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
}

// ==========================================================================
// cuBLASLt
// ==========================================================================

size_t _getWorkspaceSize() {
  static const size_t workspace_size = [] {
    auto choice = detail::_parseChosenWorkspaceSize(std::getenv("VELMORA_CUBLASLT_WORKSPACE_SIZE"));
    if (choice.warning.has_value()) {
      TORCH_WARN(*choice.warning);
    }
    return choice.bytes;
  }();
  return workspace_size;
}

namespace {

// Destroys a cuBLASLt object. Runs inside destructors, so a failing status
// is only warned about: throwing here would end the process.
template <typename T, cublasStatus_t (*destructor)(T*)>
struct CuBlasLtDeleter {
  void operator()(T* x) const noexcept {
    if (x == nullptr) {
      return;
    }
    const cublasStatus_t status = destructor(x);
    if (status != CUBLAS_STATUS_SUCCESS) {
      try {
        TORCH_WARN("CUDA error: ", at::cuda::blas::_cublasGetErrorEnum(status), " when calling `destructor(x)`");
      } catch (...) {
      }
    }
  }
};

template <typename T, cublasStatus_t (*destructor)(T*)>
class CuBlasLtDescriptor {
 public:
  T* descriptor() const {
    return descriptor_.get();
  }
  T* descriptor() {
    return descriptor_.get();
  }

 protected:
  std::unique_ptr<T, CuBlasLtDeleter<T, destructor>> descriptor_;
};

class CuBlasLtMatmulDescriptor
    : public CuBlasLtDescriptor<cublasLtMatmulDescOpaque_t, &cublasLtMatmulDescDestroy> {
 public:
  CuBlasLtMatmulDescriptor(cublasComputeType_t compute_type, cudaDataType_t scale_type) {
    cublasLtMatmulDesc_t raw_descriptor = nullptr;
    VELMORA_CUBLAS_CHECK(cublasLtMatmulDescCreate(&raw_descriptor, compute_type, scale_type));
    descriptor_.reset(raw_descriptor);
  }
  template <typename T>
  void setAttribute(cublasLtMatmulDescAttributes_t attr, const T value) {
    VELMORA_CUBLAS_CHECK(::cublasLtMatmulDescSetAttribute(
        descriptor(), attr, &value, sizeof(T)));
  }
};

class CuBlasLtMatrixLayout
    : public CuBlasLtDescriptor<cublasLtMatrixLayoutOpaque_t, &cublasLtMatrixLayoutDestroy> {
 public:
  CuBlasLtMatrixLayout(cudaDataType_t type, uint64_t rows, uint64_t cols, int64_t ld, bool t = false) {
    cublasLtMatrixLayout_t raw_descriptor = nullptr;
    VELMORA_CUBLAS_CHECK(cublasLtMatrixLayoutCreate(
        &raw_descriptor, type, t ? cols : rows, t ? rows : cols, ld));
    descriptor_.reset(raw_descriptor);
  }
};

class CuBlasLtMatmulPreference
    : public CuBlasLtDescriptor<cublasLtMatmulPreferenceOpaque_t, &cublasLtMatmulPreferenceDestroy> {
 public:
  CuBlasLtMatmulPreference() {
    cublasLtMatmulPreference_t raw_descriptor = nullptr;
    VELMORA_CUBLAS_CHECK(cublasLtMatmulPreferenceCreate(&raw_descriptor));
    descriptor_.reset(raw_descriptor);
  }
  template <typename T>
  void setAttribute(cublasLtMatmulPreferenceAttributes_t attr, const T value) {
    VELMORA_CUBLAS_CHECK(::cublasLtMatmulPreferenceSetAttribute(
        descriptor(), attr, &value, sizeof(T)));
  }
};

c10::DataPtr allocateWorkspace(size_t workspaceSize) {
  c10::DataPtr workspace = c10::cuda::CUDACachingAllocator::get()->allocate(workspaceSize);
  TORCH_CHECK(workspaceSize == 0 || workspace.get() != nullptr, "OOM trying to allocate workspace for cublaslt");
  return workspace;
}

int readAlgoIndex() {
  return velmora::utils::getTLSPythonValue<int>("velmora_cublaslt_matmul_algo_idx", 0, false).value();
}

cublasLtHandle_t currentLtHandle() {
  // PyTorch's cuBLAS handle doubles as the cuBLASLt handle.
  return reinterpret_cast<cublasLtHandle_t>(at::cuda::getCurrentCUDABlasHandle());
}

// Workspace and algorithm of one cuBLASLt product.
struct LtAlgorithm {
  c10::DataPtr workspace;
  size_t workspaceSize = 0;
  cublasLtMatmulHeuristicResult_t heuristicResult{};
};

// Asks the heuristic for the thread-local index + 1 candidates under the
// workspace limit and the operands' real alignments (an offset view must not
// get a kernel that assumes more), and keeps the selected one, or the first
// when the list is shorter.
LtAlgorithm chooseLtAlgorithm(
    cublasLtHandle_t ltHandle,
    const CuBlasLtMatmulDescriptor& computeDesc,
    const CuBlasLtMatrixLayout& Adesc,
    const CuBlasLtMatrixLayout& Bdesc,
    const CuBlasLtMatrixLayout& Cdesc,
    const CuBlasLtMatrixLayout& Ddesc,
    const detail::LtAlignments& alignments,
    std::optional<uint32_t> reduction_mask) {
  LtAlgorithm chosen;
  chosen.workspaceSize = _getWorkspaceSize();
  CuBlasLtMatmulPreference preference;
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, chosen.workspaceSize);
  if (reduction_mask.has_value()) {
    // Keeps split-K from reducing in the output's reduced precision when
    // PyTorch disallows it.
    preference.setAttribute(CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK, *reduction_mask);
  }
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, alignments.a);
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, alignments.b);
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, alignments.c);
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, alignments.d);
  chosen.workspace = allocateWorkspace(chosen.workspaceSize);

  const int algo_idx = readAlgoIndex();
  std::vector<cublasLtMatmulHeuristicResult_t> heuristicResults(detail::heuristicRequestCount(algo_idx));
  int returnedResult = 0;
  VELMORA_CUBLAS_CHECK(cublasLtMatmulAlgoGetHeuristic(
      ltHandle, computeDesc.descriptor(), Adesc.descriptor(), Bdesc.descriptor(), Cdesc.descriptor(),
      Ddesc.descriptor(), preference.descriptor(), static_cast<int>(heuristicResults.size()),
      heuristicResults.data(), &returnedResult));
  if (returnedResult == 0) {
    VELMORA_CUBLAS_CHECK(CUBLAS_STATUS_NOT_SUPPORTED);
  }
  chosen.heuristicResult = heuristicResults[detail::heuristicEntry(algo_idx, returnedResult)];
  return chosen;
}

// Reduction-scheme mask of a gemm_and_bias product, from PyTorch's option
// read at this call.
std::optional<uint32_t> reductionMaskFor(c10::ScalarType type) {
  const auto option = detail::reductionOptionFor(
      type, at::globalContext().allowFP16ReductionCuBLAS(), at::globalContext().allowBF16ReductionCuBLAS());
  return option.has_value() ? detail::reductionSchemeMask(*option) : std::nullopt;
}

} // namespace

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
    GEMMAndBiasActivationEpilogue activation,
    at::opmath_type<Dtype> beta_val,
    const Dtype* mat3_ptr,
    int64_t mat3_ld) {
  using opmath_t = at::opmath_type<Dtype>;
  const detail::LtTypes types = detail::ltTypesFor(
      c10::CppTypeToScalarType<Dtype>::value,
      compat::allowFP16ReductionCuBLAS(),
      at::globalContext().allowTF32CuBLAS(),
      static_cast<float>(alpha_val),
      static_cast<float>(beta_val),
      [] {
        return velmora::utils::getTLSPythonValue<bool>("velmora_disallow_fp16_compute_type_cublaslt", false, false)
            .value();
      });

  CuBlasLtMatmulDescriptor computeDesc(types.compute_type, types.scale_type);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSA, transpose_mat1 ? CUBLAS_OP_T : CUBLAS_OP_N);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSB, transpose_mat2 ? CUBLAS_OP_T : CUBLAS_OP_N);
  const cublasLtEpilogue_t epilogue = detail::epilogueFor(activation, bias != nullptr);
  if (bias != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias);
  }
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_EPILOGUE, epilogue);

  CuBlasLtMatrixLayout Adesc(types.matrix_type, m, k, mat1_ld, transpose_mat1);
  CuBlasLtMatrixLayout Bdesc(types.matrix_type, k, n, mat2_ld, transpose_mat2);
  CuBlasLtMatrixLayout Cdesc(types.matrix_type, m, n, result_ld);

  const bool use_mat3 = mat3_ptr != nullptr && beta_val != opmath_t(0);
  const void* c_ptr = use_mat3 ? static_cast<const void*>(mat3_ptr) : result_ptr;
  cublasLtHandle_t ltHandle = currentLtHandle();
  const LtAlgorithm algorithm = chooseLtAlgorithm(
      ltHandle, computeDesc, Adesc, Bdesc, Cdesc, Cdesc,
      detail::ltAlignments(mat1_ptr, mat2_ptr, c_ptr, result_ptr, bias),
      reductionMaskFor(c10::CppTypeToScalarType<Dtype>::value));

  // Half compute takes half scalars.
  const bool half_scalars = types.scale_type == CUDA_R_16F;
  const c10::Half falpha_val = static_cast<float>(alpha_val);
  const c10::Half fbeta_val = static_cast<float>(beta_val);
  const void* alpha_ptr = half_scalars ? static_cast<const void*>(&falpha_val) : static_cast<const void*>(&alpha_val);
  const void* beta_ptr = half_scalars ? static_cast<const void*>(&fbeta_val) : static_cast<const void*>(&beta_val);

  std::optional<CuBlasLtMatrixLayout> mat3desc;
  if (use_mat3) {
    mat3desc.emplace(types.matrix_type, m, n, mat3_ld);
  }
  const CuBlasLtMatrixLayout& c_layout = use_mat3 ? *mat3desc : Cdesc;
  VELMORA_CUBLAS_CHECK(cublasLtMatmul(
      ltHandle, computeDesc.descriptor(), alpha_ptr, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(),
      beta_ptr, c_ptr, c_layout.descriptor(), result_ptr, Cdesc.descriptor(), &algorithm.heuristicResult.algo,
      algorithm.workspace.get(), algorithm.workspaceSize, at::cuda::getCurrentCUDAStream()));
}

template void gemm_and_bias<double>(bool, bool, int64_t, int64_t, int64_t, double, const double*, int64_t,
    const double*, int64_t, const double*, double*, int64_t, GEMMAndBiasActivationEpilogue, double, const double*,
    int64_t);
template void gemm_and_bias<float>(bool, bool, int64_t, int64_t, int64_t, float, const float*, int64_t,
    const float*, int64_t, const float*, float*, int64_t, GEMMAndBiasActivationEpilogue, float, const float*,
    int64_t);
template void gemm_and_bias<c10::Half>(bool, bool, int64_t, int64_t, int64_t, float, const c10::Half*, int64_t,
    const c10::Half*, int64_t, const c10::Half*, c10::Half*, int64_t, GEMMAndBiasActivationEpilogue, float,
    const c10::Half*, int64_t);
template void gemm_and_bias<c10::BFloat16>(bool, bool, int64_t, int64_t, int64_t, float, const c10::BFloat16*,
    int64_t, const c10::BFloat16*, int64_t, const c10::BFloat16*, c10::BFloat16*, int64_t,
    GEMMAndBiasActivationEpilogue, float, const c10::BFloat16*, int64_t);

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
    bool use_fast_accum) {
  const cublasComputeType_t computeType = CUBLAS_COMPUTE_32F;
  const cudaDataType_t scaleType = CUDA_R_32F;
  const float alpha_val = 1.0f;
  const float beta_val = mat3_ptr != nullptr ? 1.0f : 0.0f;

  CuBlasLtMatmulDescriptor computeDesc(computeType, scaleType);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSA, _cublasOpFromChar(transa));
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSB, _cublasOpFromChar(transb));
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, mat1_scale_ptr);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, mat2_scale_ptr);
  const detail::ScaledGemmOutputPointers output =
      detail::scaledGemmOutputPointers(result_dtype, result_scale_ptr, amax_ptr);
  if (output.d_scale != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, output.d_scale);
  }
  if (output.amax != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_AMAX_D_POINTER, output.amax);
  }
  const int8_t fastAccuMode = use_fast_accum ? 1 : 0;
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_FAST_ACCUM, fastAccuMode);

  CuBlasLtMatrixLayout Adesc(at::cuda::ScalarTypeToCudaDataType(mat1_dtype), m, k, mat1_ld, transa == 't');
  CuBlasLtMatrixLayout Bdesc(at::cuda::ScalarTypeToCudaDataType(mat2_dtype), k, n, mat2_ld, transb == 't');
  CuBlasLtMatrixLayout Ddesc(at::cuda::ScalarTypeToCudaDataType(result_dtype), m, n, result_ld);
  // Without a third matrix beta is 0 and C is never read: no pointer is
  // passed, since C aliasing D under another type or layout is refused.
  const c10::ScalarType c_dtype = detail::scaledGemmCType(
      result_dtype, bias_dtype, mat3_ptr != nullptr ? std::optional<c10::ScalarType>(mat3_dtype) : std::nullopt);
  CuBlasLtMatrixLayout Cdesc(
      at::cuda::ScalarTypeToCudaDataType(c_dtype), m, n, mat3_ptr != nullptr ? mat3_ld : result_ld);

  const cublasLtEpilogue_t epilogue = detail::epilogueFor(activation, bias_ptr != nullptr);
  if (bias_ptr != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias_ptr);
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE, at::cuda::ScalarTypeToCudaDataType(bias_dtype));
  }
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_EPILOGUE, epilogue);

  cublasLtHandle_t ltHandle = currentLtHandle();
  const LtAlgorithm algorithm = chooseLtAlgorithm(
      ltHandle, computeDesc, Adesc, Bdesc, Cdesc, Ddesc,
      detail::ltAlignments(mat1_ptr, mat2_ptr, mat3_ptr, result_ptr, bias_ptr),
      std::nullopt);

  const cublasStatus_t cublasStatus = cublasLtMatmul(
      ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(),
      &beta_val, mat3_ptr, Cdesc.descriptor(), result_ptr, Ddesc.descriptor(), &algorithm.heuristicResult.algo,
      algorithm.workspace.get(), algorithm.workspaceSize, at::cuda::getCurrentCUDAStream());
  TORCH_CHECK(
      cublasStatus == CUBLAS_STATUS_SUCCESS,
      "CUDA error: ", at::cuda::blas::_cublasGetErrorEnum(cublasStatus),
      " when calling cublasLtMatmul with transpose_mat1 ", transa, " transpose_mat2 ", transb, " m ", m, " n ", n,
      " k ", k, " mat1_ld ", mat1_ld, " mat2_ld ", mat2_ld, " mat3_ld ", mat3_ld, " result_ld ", result_ld,
      " computeType ", static_cast<int>(computeType), " scaleType ", static_cast<int>(scaleType));
}

} // namespace velmora::cuda::blas
