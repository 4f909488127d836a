// cuDNN scaled-dot-product attention with its eligibility gates, and its
// registration.

#include "cuda/cudnn_sdpa.h"

#include "common/arg_checks.h"
#include "common/cuda_utils.h"
#include "cuda/cudnn_compat.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/ops/empty_strided.h>
#include <ATen/ops/scaled_dot_product_attention.h>
#include <c10/core/GradMode.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/CallOnce.h>
#include <c10/util/env.h>
#include <c10/util/irange.h>
#include <cudnn.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <numeric>
#include <sstream>
#include <utility>
#include <string>

namespace velmora::cuda {
namespace sdpa {

namespace {

// Gradients matter only if an input asks for them and grad mode is on, so under no_grad a
// parameter with requires_grad=True still counts as not needing a gradient. The mask is not
// consulted.
bool input_requires_grad(const sdp_params& params) {
  const bool any_inputs_require_grad =
      params.query.requires_grad() || params.key.requires_grad() || params.value.requires_grad();
  const bool gradmode_enabled = at::GradMode::is_enabled();
  return any_inputs_require_grad && gradmode_enabled;
}

// Looks only for nested tensors of strided layout; one such tensor among the three is enough. It
// reads no sizes, so it can run before code that would call size() on them.
bool has_for_nested_inputs(const sdp_params& params) {
  return (params.query.is_nested() && params.query.layout() == c10::kStrided) ||
      (params.key.is_nested() && params.key.layout() == c10::kStrided) ||
      (params.value.is_nested() && params.value.layout() == c10::kStrided);
}

// BF16 joins the list from compute capability 8.0 upwards. Inside can_use_cudnn_attention the
// hardware gate has already refused older GPUs, so the half-only answer matters only to a direct
// caller. device.properties must not be null.
std::vector<c10::ScalarType> allowed_dtypes(const CudnnDeviceInfo& device) {
  if (device.properties->major >= 8) {
    return {at::kHalf, at::kBFloat16};
  }
  return {at::kHalf};
}

// The query's dtype is the reference: key and value must equal it, and it must be in the list.
// Half, half and BF16 is therefore refused even where both types are allowed. The list of names is
// built only when a warning will be printed.
bool check_tensor_dtype(const sdp_params& params, const std::vector<c10::ScalarType>& allowed_types, bool debug) {
  const auto query_dtype = params.query.scalar_type();
  const bool allowed = std::find(allowed_types.begin(), allowed_types.end(), query_dtype) != allowed_types.end();
  if (!(query_dtype == params.key.scalar_type() && query_dtype == params.value.scalar_type() && allowed)) {
    if (debug) {
      std::ostringstream names;
      for (size_t i = 0; i < allowed_types.size(); ++i) {
        names << (i == 0 ? "" : ", ") << c10::toString(allowed_types[i]);
      }
      TORCH_WARN(
          "Expected query, key and value to all be of dtype: {", names.str(), "}. Got ", "Query dtype: ",
          c10::toString(params.query.scalar_type()), ", Key dtype: ", c10::toString(params.key.scalar_type()),
          ", and Value dtype: ", c10::toString(params.value.scalar_type()), " instead.");
    }
    return false;
  }
  return true;
}

// Compares strides in elements, exactly, and without looking at sizes: a dimension of size 1 gets
// no leniency. The tensor must have four dimensions, because stride(3) is read.
bool strides_are(const at::Tensor& t, int64_t s0, int64_t s1, int64_t s2, int64_t s3) {
  return t.stride(0) == s0 && t.stride(1) == s1 && t.stride(2) == s2 && t.stride(3) == s3;
}

} // namespace

// Runs first in the gate list and dereferences device.properties, so the gates must never be given
// the null placeholder that the operator builds for tensors off the GPU.
bool check_cudnn_hardware_support(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  (void)params;
  using sm80 = utils::SMVersion<8, 0>;
  using sm10240 = utils::SMVersion<1024, 0>;
  const cudaDeviceProp& dprops = *device.properties;
  if (!utils::check_sm_version<sm80, sm10240>(dprops)) {
    if (debug) {
      TORCH_WARN(
          "cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. Attempting to run on a sm ",
          dprops.major, ".", dprops.minor, " gpu.");
    }
    return false;
  }
  return true;
}

// Device equality includes the index, so cuda:0 beside cuda:1 fails just as a CPU tensor does.
// With an empty list only the query's device type decides.
bool on_one_cuda_device(c10::Device query, std::initializer_list<c10::Device> others) {
  if (query.type() != c10::DeviceType::CUDA) {
    return false;
  }
  // A CUDA device without an index means the current one; the tensors that
  // reach here always carry one.
  return std::all_of(others.begin(), others.end(), [&](const c10::Device& d) { return d == query; });
}

bool all_tensors_on_one_cuda_device(const sdp_params& params) {
  const c10::Device query = params.query.device();
  // An optional that holds an undefined tensor counts as no mask; asking such a tensor for its
  // device would throw.
  if (params.attn_mask.has_value() && params.attn_mask->defined()) {
    return on_one_cuda_device(query, {params.key.device(), params.value.device(), params.attn_mask->device()});
  }
  return on_one_cuda_device(query, {params.key.device(), params.value.device()});
}

bool has_4d_inputs(const sdp_params& params) {
  return params.query.dim() == 4 && params.key.dim() == 4 && params.value.dim() == 4;
}

// Needs at least one dimension in every tensor, since size(0) is read; sizes_suit_cudnn_attention
// establishes that by checking the rank first. Batches of 2, 2 and 1 are refused: broadcasting is
// left to PyTorch's attention.
bool has_equal_batches_and_no_empty_dimension(const sdp_params& params) {
  // A nested tensor has no sizes to read; PyTorch's attention takes it.
  if (has_for_nested_inputs(params)) {
    return false;
  }
  const int64_t batch = params.query.size(0);
  for (const at::Tensor* t : {&params.query, &params.key, &params.value}) {
    if (t->size(0) != batch) {
      return false;
    }
    for (const int64_t size : t->sizes()) {
      if (size == 0) {
        return false;
      }
    }
  }
  return true;
}

// Reads positions 1 to 3 and so relies on the rank check. For example, query [2, 8, 64, 32], key
// [2, 8, 128, 32] and value [2, 8, 128, 16] pass: the query may have its own sequence length, and
// the value its own head size.
bool has_matching_heads_and_sequence_lengths(const sdp_params& params) {
  const at::Tensor& query = params.query;
  const at::Tensor& key = params.key;
  const at::Tensor& value = params.value;
  return key.size(1) == query.size(1) && value.size(1) == query.size(1) && value.size(2) == key.size(2) &&
      key.size(3) == query.size(3);
}

bool sizes_suit_cudnn_attention(const sdp_params& params) {
  // The order matters: && stops at the first failure, so the later checks index dimensions 0 to 3
  // only once all three tensors are known to be 4-D.
  return has_4d_inputs(params) && has_equal_batches_and_no_empty_dimension(params) &&
      has_matching_heads_and_sequence_lengths(params);
}

// The gate form of the device check. It ignores the device record, which lets the operator call it
// for its warning alone before any CUDA query has been made.
bool check_all_tensors_on_device(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  (void)device;
  // The cuDNN kernel is called directly, past the dispatcher's common-device
  // check: a key or value elsewhere would reach cuDNN as a device pointer.
  if (!all_tensors_on_one_cuda_device(params)) {
    if (debug) {
      TORCH_WARN(
          "All tensors need to be on cuda device. Got query on device: ", params.query.device(),
          ", key on device: ", params.key.device(), ", value on device: ", params.value.device());
    }
    return false;
  }
  return true;
}

// Encodes the size limits per cuDNN release, by positions that must already be known to exist.
// From 90000 on only the head sizes are judged; older releases go through a chain in which each
// step assumes the earlier ones passed. With 8906, s_q = 100 and no dropout pass, while the same
// call with dropout is refused because 100 % 64 = 36.
bool check_cudnn_tensor_shapes(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  const auto s_q = params.query.sym_size(2);
  const auto s_k = params.key.sym_size(2);
  const auto head_dim = params.query.sym_size(3);
  const auto head_dim_v = params.value.sym_size(3);
  const size_t cudnn_version = device.cudnn_version;
  // Any non-zero probability counts as dropout, and only the branch for releases before 9.0.0
  // reads this flag.
  const bool has_dropout = params.dropout != 0.0;
  if (cudnn_version >= 90000) {
    if (head_dim % 8 != 0 || head_dim > 256 || head_dim_v % 8 != 0 || head_dim_v > 256) {
      if (debug) {
        TORCH_WARN("head_dim should be a multiple of 8 and no more than 256");
      }
      return false;
    }
  } else {
    // The query's head size stands for the key's as well, which sizes_suit_cudnn_attention has
    // compared. The value's head size is tested separately because it may differ: 64 for the query
    // and 20 for the value fails, as 20 % 8 = 4.
    if (head_dim % 8 != 0 || head_dim > 128 || head_dim_v % 8 != 0 || head_dim_v > 128) {
      if (debug) {
        TORCH_WARN("head_dim should be a multiple of 8 and no more than 128");
      }
      return false;
    }
    if (cudnn_version < 8903) {
      if (debug) {
        TORCH_WARN("SDPA fprop requires cudnn 8.9.3 or higher");
      }
      return false;
    }
    if (has_dropout && cudnn_version < 8906) {
      if (debug) {
        TORCH_WARN("Dropout reference is only supported on 8.9.6 onwards.");
      }
      return false;
    }
    // Only the query has this lower bound. The key's length is judged by its remainder modulo 64,
    // here together with dropout and again below for the oldest accepted releases.
    if (s_q < 64) {
      if (debug) {
        TORCH_WARN("s_q less than 64 is not supported before cudnn 9.0.0");
      }
      return false;
    }
    if ((s_q % 64 != 0 || s_k % 64 != 0) && has_dropout) {
      if (debug) {
        TORCH_WARN("s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0");
      }
      return false;
    }
  }
  // Reached by both branches, but it can refuse only releases 8903 to 8905, since older ones have
  // already returned. With 8905, s_q = 64, s_k = 100 and no dropout, the branch above passes and
  // this test refuses the call.
  if (s_k % 64 != 0 && cudnn_version < 8906) {
    if (debug) {
      TORCH_WARN("not-multiple-of-64 seq_kv is not supported below 8.9.6");
    }
    return false;
  }
  return true;
}

// Accepts a call when all three tensors fit one and the same arrangement; a query that fits one
// and a key that fits another do not combine. It works purely on strides, so the shapes must have
// been checked beforehand.
bool check_cudnn_layout(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  (void)device;
  const at::Tensor& query = params.query;
  const at::Tensor& key = params.key;
  const at::Tensor& value = params.value;
  // Heads and head size come from the query and are the yardstick for key and value too. With d =
  // 64, a contiguous value of head size 32 has stride(2) = 32 where 64 is expected, so it does not
  // match.
  const int64_t h = query.size(1);
  const int64_t s_q = query.size(2);
  const int64_t d = query.size(3);
  const int64_t s_k = key.size(2);
  const int64_t s_v = value.size(2);

  // Query, key and value interleaved in one buffer, each a slice of a [batch, sequence, 3 * heads
  // * head_dim] block. With h = 8, s = 64 and d = 32 the strides are 49152, 32, 768 and 1.
  auto packed_qkv = [&](const at::Tensor& t, int64_t s) {
    return strides_are(t, 3 * s * h * d, d, 3 * h * d, 1);
  };
  // The same idea with two tensors sharing the buffer: for h = 8, s = 64 and d = 32 the strides
  // are 32768, 32, 512 and 1.
  auto packed_kv = [&](const at::Tensor& t, int64_t s) {
    return strides_are(t, 2 * s * h * d, d, 2 * h * d, 1);
  };
  // A separate dense [batch, sequence, heads, head_dim] buffer seen with sequence and heads
  // transposed: 16384, 32, 256 and 1 for the same numbers.
  auto unpacked = [&](const at::Tensor& t, int64_t s) {
    return strides_are(t, s * h * d, d, h * d, 1);
  };
  // Dense in the order of the dimensions themselves, heads outside the sequence: 16384, 2048, 32
  // and 1 for the same numbers.
  auto contiguous = [&](const at::Tensor& t, int64_t s) {
    return strides_are(t, s * h * d, s * d, d, 1);
  };

  const bool packed_query_layout_ok = packed_qkv(query, s_q);
  const bool packed_key_layout_ok = packed_qkv(key, s_k);
  const bool packed_value_layout_ok = packed_qkv(value, s_v);
  const bool packed_layout_ok = packed_query_layout_ok && packed_key_layout_ok && packed_value_layout_ok;

  // In the packed KV arrangement only key and value share a buffer, so the query is held to the
  // unpacked strides.
  const bool packed_kv_query_layout_ok = unpacked(query, s_q);
  const bool packed_kv_key_layout_ok = packed_kv(key, s_k);
  const bool packed_kv_value_layout_ok = packed_kv(value, s_v);
  const bool packed_kv_layout_ok = packed_kv_query_layout_ok && packed_kv_key_layout_ok && packed_kv_value_layout_ok;

  const bool query_layout_ok = unpacked(query, s_q);
  const bool key_layout_ok = unpacked(key, s_k);
  const bool value_layout_ok = unpacked(value, s_v);
  const bool layout_ok = query_layout_ok && key_layout_ok && value_layout_ok;

  const bool conti_query_layout_ok = contiguous(query, s_q);
  const bool conti_key_layout_ok = contiguous(key, s_k);
  const bool conti_value_layout_ok = contiguous(value, s_v);
  const bool conti_layout_ok = conti_query_layout_ok && conti_key_layout_ok && conti_value_layout_ok;

  if (packed_layout_ok || packed_kv_layout_ok || layout_ok || conti_layout_ok) {
    return true;
  }
  if (debug) {
    // One warning per tensor that misses a layout, layout by layout.
    const std::array<std::pair<const char*, const at::Tensor*>, 3> tensors{
        {{"Query", &query}, {"Key", &key}, {"Value", &value}}};
    auto warn_misses = [&](const char* layout, const std::array<bool, 3>& ok) {
      for (size_t i = 0; i < tensors.size(); ++i) {
        if (!ok[i]) {
          TORCH_WARN(tensors[i].first, " tensor was not in cuDNN-supported ", layout, " layout",
                     tensors[i].second->strides());
        }
      }
    };
    if (!packed_layout_ok) {
      warn_misses("packed QKV", {packed_query_layout_ok, packed_key_layout_ok, packed_value_layout_ok});
    }
    warn_misses("packed KV", {packed_kv_query_layout_ok, packed_kv_key_layout_ok, packed_kv_value_layout_ok});
    warn_misses("unpacked QKV", {query_layout_ok, key_layout_ok, value_layout_ok});
    warn_misses("contiguous", {conti_query_layout_ok, conti_key_layout_ok, conti_value_layout_ok});
  }
  return false;
}

bool check_for_nested_inputs(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  (void)device;
  if (has_for_nested_inputs(params)) {
    if (debug) {
      TORCH_WARN("CuDNN currently does not support nested inputs.");
    }
    return false;
  }
  return true;
}

bool check_cudnn_requires_grad(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  (void)device;
  if (input_requires_grad(params)) {
    if (debug) {
      TORCH_WARN("CuDNN does not currently support inputs with requires_grad=True.");
    }
    return false;
  }
  return true;
}

bool check_dtypes_low_precision(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  return check_tensor_dtype(params, allowed_dtypes(device), debug);
}

// Stops at the first refusal, so in debug mode a call reports the reason of one gate only, even if
// others would refuse it too. The caller must have passed sizes_suit_cudnn_attention, because
// several gates read dimensions by position without checking the rank.
bool can_use_cudnn_attention(const sdp_params& params, const CudnnDeviceInfo& device, bool debug) {
  for (const Gate gate : general_constraints) {
    if (!gate(params, device, debug)) {
      return false;
    }
  }
  return true;
}

} // namespace sdpa

namespace {

// Written once, under supported_flag, by the first call of the operator and only read afterwards.
// Changing the environment variable later in the process has no effect.
bool debug = false;
c10::once_flag supported_flag;

// Strides of the output that PyTorch's cuDNN attention allocates for `query`:
// dense, its dimensions in the query's memory order (what `empty_like` gives
// when the shapes agree). Symbolic, so that the meta road serves traced shapes.
std::vector<c10::SymInt> cudnn_output_strides(const at::Tensor& query, c10::SymIntArrayRef sizes) {
  const size_t ndim = sizes.size();
  // Shortcut for the usual case: equal shapes and no gaps or overlaps mean the query's own strides
  // already describe the wanted output.
  if (query.sym_sizes() == sizes && query.is_non_overlapping_and_dense()) {
    return query.sym_strides().vec();
  }
  std::vector<size_t> perm(ndim); // innermost dimension first
  // Filling from the back gives 3, 2, 1, 0 for four dimensions, which is contiguous order. It
  // stays that way if the query's rank differs from the output's, because then its strides cannot
  // be matched to output dimensions.
  std::iota(perm.rbegin(), perm.rend(), size_t{0});
  if (query.dim() == static_cast<int64_t>(ndim)) {
    // PyTorch's stable insertion sort by stride (infer_dense_strides): a zero
    // stride leaves a dimension in place, equal strides put the smaller size
    // inside.
    const c10::SymIntArrayRef q_sizes = query.sym_sizes();
    const c10::SymIntArrayRef q_strides = query.sym_strides();
    auto compare = [&](size_t d0, size_t d1) -> int {
      if (q_strides[d0] == 0 || q_strides[d1] == 0) {
        return 0;
      }
      if (q_strides[d0] != q_strides[d1]) {
        return q_strides[d0] < q_strides[d1] ? -1 : 1;
      }
      return q_sizes[d0] > q_sizes[d1] ? 1 : 0;
    };
    // Example: query strides [16384, 32, 256, 1] and output sizes [2, 8, 64, 16]. The order 3, 2,
    // 1, 0 becomes 3, 1, 2, 0, and the loop below yields strides [8192, 16, 128, 1]: the query's
    // order, but the output's sizes.
    for (size_t i = 1; i < ndim; ++i) {
      size_t d1 = i;
      for (size_t d0 = i; d0-- > 0;) {
        // A result of 0 neither swaps nor stops: the scan moves on to the next dimension further
        // in while d1 stays put, so a dimension can still be moved past one it could not be
        // ordered against.
        const int order = compare(perm[d0], perm[d1]);
        if (order > 0) {
          std::swap(perm[d0], perm[d1]);
          d1 = d0;
        } else if (order < 0) {
          break;
        }
      }
    }
  }
  std::vector<c10::SymInt> strides(ndim);
  c10::SymInt stride = 1;
  for (const size_t d : perm) {
    strides[d] = stride;
    // Sizes 0 and 1 leave the running stride alone, so an empty dimension does not turn the
    // strides outside it into zero.
    if (sizes[d] > 1) {
      stride = stride * sizes[d];
    }
  }
  return strides;
}

// PyTorch's general attention picks its layout by backend (the CPU kernel
// follows the query, the meta kernel is contiguous, the CUDA kernels differ);
// every road returns the cuDNN road's layout so that compiled graphs can trust
// the meta kernel's strides. Strides of size-1 dimensions carry no meaning.
at::Tensor in_cudnn_output_layout(const at::Tensor& output, const at::Tensor& query) {
  const c10::SymIntArrayRef sizes = output.sym_sizes();
  const std::vector<c10::SymInt> strides = cudnn_output_strides(query, sizes);
  bool same_layout = true;
  for (const size_t d : c10::irange(sizes.size())) {
    if (sizes[d] != 1 && output.sym_stride(d) != strides[d]) {
      same_layout = false;
      break;
    }
  }
  if (same_layout) {
    return output;
  }
  return at::empty_strided_symint(sizes, strides, output.options()).copy_(output);
}

// The common exit for every call that does not end in cuDNN. It receives the caller's original
// arguments, mask included, so PyTorch's attention also raises the errors for shapes or dtypes it
// does not accept.
at::Tensor torch_scaled_dot_product_attention(
    const at::Tensor& query,
    const at::Tensor& key,
    const at::Tensor& value,
    const std::optional<at::Tensor>& attn_mask,
    double dropout_p,
    bool is_causal,
    std::optional<double> scale) {
  return in_cudnn_output_layout(
      at::scaled_dot_product_attention(query, key, value, attn_mask, dropout_p, is_causal, scale), query);
}

} // namespace

// Validates the arguments, then narrows step by step: devices, sizes, hardware and the other
// gates, mask, and finally the cuDNN call. Each step relies on those before it, and each refusal
// leads to PyTorch's attention, so reordering them could index missing dimensions or query a
// missing GPU.
at::Tensor cudnn_scaled_dot_product_attention(
    const at::Tensor& query_,
    const at::Tensor& key,
    const at::Tensor& value,
    const std::optional<at::Tensor>& attn_mask_,
    double dropout_p,
    bool is_causal,
    std::optional<double> scale) {
  // An unset or unrecognised variable yields an empty optional, and the comparison with true turns
  // that into false.
  c10::call_once(supported_flag, []() { debug = c10::utils::check_env("VELMORA_CUDNN_SDPA_DEBUG") == true; });
  for (const auto& [tensor, name] : {std::pair<const at::Tensor&, const char*>{query_, "query"},
                                     std::pair<const at::Tensor&, const char*>{key, "key"},
                                     std::pair<const at::Tensor&, const char*>{value, "value"}}) {
    TORCH_CHECK(
        tensor.defined(), "cudnn_scaled_dot_product_attention: expected a tensor for argument '", name,
        "', got None");
  }
  // PyTorch's attention compares the devices of query, key and value only: a
  // mask elsewhere (a meta one beside CPU tensors) would be read as data.
  velmora::utils::checkSameDevice(
      "cudnn_scaled_dot_product_attention", {query_, "query", 1},
      {{key, "key", 2}, {value, "value", 3}, {velmora::utils::tensorOrUndefined(attn_mask_), "attn_mask", 4}});

  // Holds tensor handles, not copies of the data, so building it for each call is cheap and the
  // gates see the caller's tensors.
  sdpa::sdp_params params{query_, key, value, attn_mask_, dropout_p, is_causal};

  // Tensors off the GPU, or spread over devices, never reach cuDNN: leave
  // before asking CUDA about a device that may not exist. PyTorch's
  // attention computes them or refuses the mix.
  if (!sdpa::all_tensors_on_one_cuda_device(params)) {
    // Called for its debug warning only; the result is already known to be false. The null
    // properties are harmless here because this gate does not read them.
    sdpa::check_all_tensors_on_device(params, sdpa::CudnnDeviceInfo{nullptr, 0}, debug);
    return torch_scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale);
  }
  // The gates read [batch, heads, sequence, head_dim] by position.
  if (!sdpa::sizes_suit_cudnn_attention(params)) {
    return torch_scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale);
  }

  // The operator is dispatched without a device guard: judge, and run on,
  // the query's GPU rather than the current one.
  const c10::cuda::CUDAGuard device_guard(query_.device());
  const sdpa::CudnnDeviceInfo device{at::cuda::getCurrentDeviceProperties(), cudnnGetVersion()};
  if (!sdpa::can_use_cudnn_attention(params, device, debug)) {
    return torch_scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale);
  }
  // The cuDNN kernel takes no mask.
  if (attn_mask_.has_value() && attn_mask_->defined()) {
    return torch_scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale);
  }

  try {
    if (debug) {
      TORCH_WARN("Using CuDNN SDPA");
    }
    // Unlike the gate, this ignores grad mode. Inputs that require a gradient while grad mode is
    // on were refused above, so it is true only when grad mode is off.
    const bool compute_logsumexp = query_.requires_grad() || key.requires_grad() || value.requires_grad();
    return compat::scaled_dot_product_cudnn_attention(
        query_, key, value, dropout_p, is_causal, compute_logsumexp, scale);
  } catch (c10::CuDNNError&) {
    if (debug) {
      TORCH_WARN("CuDNN SDPA execute failed! Using torch::SDPA now!");
    }
  }
  return torch_scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale);
}

} // namespace velmora::cuda

TORCH_LIBRARY_FRAGMENT(velmora_cuda, m) {
  m.def(
      "cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, Tensor? attn_mask=None, "
      "float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
      {at::Tag::needs_fixed_stride_order});
}

namespace {

// One adapter for both dispatch keys: the front sends meta and CPU tensors to
// PyTorch's attention.
void registerAttentionKernels(torch::Library& m) {
  // The lambda's parameter types have to agree with the schema above, including the optional mask
  // and scale, or registration fails.
  m.impl(
      "cudnn_scaled_dot_product_attention",
      [](const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
         std::optional<at::Tensor> attn_mask, double dropout_p, bool is_causal,
         std::optional<double> scale) -> at::Tensor {
        return velmora::cuda::cudnn_scaled_dot_product_attention(
            query, key, value, attn_mask, dropout_p, is_causal, scale);
      });
}

} // namespace

// This key covers all backends with one kernel, which is why the function itself must sort out CPU
// tensors and mixed devices.
TORCH_LIBRARY_IMPL(velmora_cuda, CompositeExplicitAutograd, m) {
  registerAttentionKernels(m);
}

// Meta tensors fail the CUDA device test, so shape inference runs without touching a GPU, yet
// still gets the output strides derived from the query.
TORCH_LIBRARY_IMPL(velmora_cuda, Meta, m) {
  registerAttentionKernels(m);
}
