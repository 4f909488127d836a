#pragma once

// Scaled-dot-product attention of `velmora_cuda`: PyTorch's cuDNN attention
// kernel when an ordered list of gates finds the call suitable, PyTorch's
// general scaled_dot_product_attention otherwise.

#include <ATen/core/Tensor.h>
#include <cuda_runtime_api.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>

namespace velmora::cuda {

at::Tensor cudnn_scaled_dot_product_attention(
    const at::Tensor& query_,
    const at::Tensor& key,
    const at::Tensor& value,
    const std::optional<at::Tensor>& attn_mask_,
    double dropout_p,
    bool is_causal,
    std::optional<double> scale);

namespace sdpa {

struct sdp_params {
  at::Tensor query;
  at::Tensor key;
  at::Tensor value;
  std::optional<at::Tensor> attn_mask;
  double dropout;
  bool is_causal;
};

// What the gates know of the hardware: the current CUDA device and the
// loaded cuDNN release (8903 for 8.9.3, 90000 for 9.0.0). Only asked for
// when the query lives on a CUDA device.
struct CudnnDeviceInfo {
  const cudaDeviceProp* properties;
  size_t cudnn_version;
};

// Whether the query is on a CUDA device and every other tensor on that one.
bool on_one_cuda_device(c10::Device query, std::initializer_list<c10::Device> others);
// ... for the query, key, value and the mask, if any.
bool all_tensors_on_one_cuda_device(const sdp_params& params);
// Whether query, key and value are all 4-D, as the gates read them.
bool has_4d_inputs(const sdp_params& params);
// Whether the 4-D query, key and value share one batch size and have no empty
// dimension. The gates judge strides only, while PyTorch's cuDNN kernel takes
// the batch from the query (a smaller key or value would be read past its
// end) and returns an unwritten output when the key or value is empty.
// False for nested inputs.
bool has_equal_batches_and_no_empty_dimension(const sdp_params& params);
// Whether the 4-D query, key and value have one head count, the key and the
// value one sequence length, and the key the query's head size. PyTorch's
// cuDNN kernel takes heads and lengths from one tensor each and cuDNN does not
// compare them: a mismatch would be read out of bounds, or run as
// grouped-query attention where PyTorch's attention refuses it. The value's
// head size may differ (the shape gate judges it as PyTorch does).
bool has_matching_heads_and_sequence_lengths(const sdp_params& params);
// All of the above: what the operator asks of the sizes before it asks the
// device; anything else goes to PyTorch's attention.
bool sizes_suit_cudnn_attention(const sdp_params& params);

using Gate = bool (*)(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);

bool check_cudnn_hardware_support(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_all_tensors_on_device(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_cudnn_tensor_shapes(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_cudnn_layout(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_for_nested_inputs(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_cudnn_requires_grad(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);
bool check_dtypes_low_precision(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);

inline constexpr std::array<Gate, 7> general_constraints{
    check_cudnn_hardware_support,
    check_all_tensors_on_device,
    check_cudnn_tensor_shapes,
    check_cudnn_layout,
    check_for_nested_inputs,
    check_cudnn_requires_grad,
    check_dtypes_low_precision,
};

// False at the first gate that finds the call unsuitable.
bool can_use_cudnn_attention(const sdp_params& params, const CudnnDeviceInfo& device, bool debug);

} // namespace sdpa
} // namespace velmora::cuda
