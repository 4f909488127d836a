#pragma once

// The cuDNN-side places where the PyTorch we build against (2.14) differs
// from the 2.x API the convolution and attention operators were written for.
// The GEMM family keeps its own in cuda/torch_compat.h.

#include <ATen/core/Tensor.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/_scaled_dot_product_cudnn_attention_native.h>
#include <c10/cuda/CUDAGraphsC10Utils.h>
#include <c10/util/ArrayRef.h>

#include <optional>
#include <string>
#include <tuple>

namespace velmora::compat {

// at::native::errorIfCapturingCudnnBenchmark is gone. Timing algorithms while
// the stream is captured into a CUDA graph would record the benchmark runs.
inline void errorIfCapturingCudnnBenchmark(const std::string& version) {
  const c10::cuda::CaptureStatus status = c10::cuda::currentStreamCaptureStatusMayInitCtx();
  TORCH_CHECK(
      status == c10::cuda::CaptureStatus::None,
      "Current cudaStreamCaptureStatus: ", status, "\nCapturing ", version,
      "is prohibited. Possible causes of this error:\n"
      "1. No warmup iterations occurred before capture.\n"
      "2. The convolutions you're trying to capture use dynamic shapes, "
      "in which case capturing them is generally prohibited.");
}

// Only the SymInt overload of select_conv_backend is left.
inline at::native::ConvBackend select_conv_backend(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    bool transposed,
    c10::IntArrayRef output_padding,
    int64_t groups) {
  return at::native::select_conv_backend(
      input, weight, bias, c10::fromIntArrayRefSlow(stride), c10::fromIntArrayRefSlow(padding),
      c10::fromIntArrayRefSlow(dilation), transposed, c10::fromIntArrayRefSlow(output_padding), c10::SymInt(groups),
      std::nullopt);
}

// _scaled_dot_product_cudnn_attention_cuda now takes an optional attention
// bias and a debug-mask flag, and moved compute_log_sumexp before dropout_p.
// Only the attention output (element 0) is used.
inline at::Tensor scaled_dot_product_cudnn_attention(
    const at::Tensor& query,
    const at::Tensor& key,
    const at::Tensor& value,
    double dropout_p,
    bool is_causal,
    bool compute_logsumexp,
    std::optional<double> scale) {
  return std::get<0>(at::native::_scaled_dot_product_cudnn_attention_cuda(
      query, key, value, /*attn_bias=*/std::nullopt, compute_logsumexp, dropout_p, is_causal,
      /*return_debug_mask=*/false, scale));
}

} // namespace velmora::compat
