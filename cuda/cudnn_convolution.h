#pragma once

// Fused convolution operator of `velmora_cuda`:
// output = act(conv(x, weight) + bias + alpha * z), through cuDNN where it
// applies and composed from stock PyTorch operators elsewhere.

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/util/ArrayRef.h>
#include <cudnn.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::cuda {

at::Tensor cudnn_convolution_bias_add_act(
    const at::Tensor& input_t,
    const at::Tensor& weight_t,
    const std::optional<at::Tensor>& bias_t,
    const std::optional<at::Tensor>& z_t,
    const std::optional<c10::Scalar>& alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    bool transposed,
    c10::IntArrayRef output_padding,
    int64_t groups,
    const std::optional<std::string>& act);

// Bias [C] reshaped to broadcast over a `dim`-dimensional convolution output.
at::Tensor cudnn_convolution_reshape_bias(int64_t dim, const at::Tensor& bias);

// The output-writing step of the cuDNN road: a plain convolution goes to
// PyTorch's cuDNN convolution, everything else to the fused path. `bias` is
// undefined when `with_bias` is false.
void cudnn_convolution_add_act_out(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

// The same result from separate PyTorch operators.
void raw_cudnn_convolution_add_act_fallback_out(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

namespace detail {

// "identity", "sigmoid", "relu", "tanh" or none (identity).
cudnnActivationMode_t parseActivationMode(const std::optional<std::string>& act);

std::vector<int64_t> expand_param_if_needed(c10::IntArrayRef list_param, const char* param_name, int64_t expected_dim);

// A required tensor argument that came as None (an undefined tensor).
void checkRequiredTensor(const char* op, const at::Tensor& tensor, const char* name);

// Whether a convolution, as the caller describes it (settings of one entry
// or one per spatial dimension), fits the 32-bit fields of the cuDNN key that
// both cuDNN roads cache by; with `legacy_descriptors`, also those of the
// legacy API's tensor descriptors (every size, and the batch stride of the
// dense input, weight and output). What does not fit is composed from stock
// PyTorch operators instead.
bool fitsCudnnInt32Fields(
    c10::IntArrayRef input_sizes,
    c10::IntArrayRef weight_sizes,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool legacy_descriptors);

// [N, C, L] <-> [N, C, 1, L]: one-dimensional convolutions run as 2-D ones.
at::Tensor view4d(const at::Tensor& tensor);
at::Tensor view3d(const at::Tensor& tensor);

// Layout of the operator's output on every road and device, the memory format
// PyTorch suggests for cuDNN: channels-last for a 2-D or 3-D convolution whose
// input or weight is channels-last, contiguous otherwise (float64 and 1-D
// convolutions included).
at::MemoryFormat output_memory_format(const at::Tensor& input, const at::Tensor& weight);

} // namespace detail

namespace cudnn {

// Graph-API driver; hands over to the legacy API when PyTorch's cuDNN v8
// switch is off. Returns at once for an empty output. `bias` is undefined
// when `with_bias` is false.
void raw_cudnn_convolution_add_act_out(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

} // namespace cudnn
} // namespace velmora::cuda
