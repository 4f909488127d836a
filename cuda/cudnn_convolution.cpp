// Fused convolution operator and the bias-reshape operator of
// `velmora_cuda`, and their registration.

#include "cuda/cudnn_convolution.h"

#include "common/arg_checks.h"

#include "cuda/cudnn_compat.h"
#include "cuda/cudnn_utils.h"

#include <ATen/Context.h>
#include <ATen/TensorUtils.h>
#include <ATen/cuda/EmptyTensor.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/add.h>
#include <ATen/ops/convolution.h>
#include <ATen/ops/cudnn_convolution.h>
#include <c10/util/irange.h>
#include <torch/library.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace velmora::cuda {

namespace detail {

// Runs a convolution, its bias, a scaled residual and an activation as one operator, over one of
// two roads. The registered entry parses the activation and checks the required tensors; the
// forward function then asks PyTorch which back end it would pick and whether the numbers fit
// cuDNN's 32-bit fields. The cuDNN road expands the settings, lifts 1-D convolutions to 2-D,
// brings the operands into one memory format and hands them on with a preallocated output. The
// other road composes stock operators, and converts its result to the same memory format.
cudnnActivationMode_t parseActivationMode(const std::optional<std::string>& act) {
  if (!act.has_value()) {
    return CUDNN_ACTIVATION_IDENTITY;
  }
  const std::string& name = *act;
  if (name == "identity") {
    return CUDNN_ACTIVATION_IDENTITY;
  }
  if (name == "sigmoid") {
    return CUDNN_ACTIVATION_SIGMOID;
  }
  if (name == "relu") {
    return CUDNN_ACTIVATION_RELU;
  }
  if (name == "tanh") {
    return CUDNN_ACTIVATION_TANH;
  }
  TORCH_CHECK(
      false, "Unsupported activation mode: ", name,
      "; cudnn_convolution_bias_add_act expects None, 'identity', 'sigmoid', 'relu' or 'tanh'");
}

// A single entry is repeated for each spatial dimension, and a full list is copied as it is. For a
// 2-D convolution [2] becomes [2, 2], [1, 2] stays, and [1, 2, 3] or an empty list throws.
std::vector<int64_t> expand_param_if_needed(
    c10::IntArrayRef list_param, const char* param_name, int64_t expected_dim) {
  if (list_param.size() == 1) {
    return std::vector<int64_t>(expected_dim, list_param[0]);
  }
  if (static_cast<int64_t>(list_param.size()) != expected_dim) {
    std::ostringstream ss;
    ss << "expected " << param_name << " to be a single integer value or a " << "list of " << expected_dim
       << " values to match the convolution " << "dimensions, but got " << param_name << "=" << list_param;
    TORCH_CHECK(false, ss.str());
  }
  return list_param.vec();
}

void checkRequiredTensor(const char* op, const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(tensor.defined(), op, ": expected a tensor for argument '", name, "', got None");
}

// Works in two stages: the raw values first, then, for the legacy API alone, the output sizes and
// strides derived from them. False sends the convolution to the stock operators; true also covers
// malformed lists, so that the cuDNN road raises the error for them.
bool fitsCudnnInt32Fields(
    c10::IntArrayRef input_sizes,
    c10::IntArrayRef weight_sizes,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool legacy_descriptors) {
  // Compared as 64-bit values, before anything is narrowed to int: 2147483647 passes and
  // 2147483648 does not.
  const auto fits = [](int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
  };
  const auto all_fit = [&](c10::IntArrayRef values) { return std::all_of(values.begin(), values.end(), fits); };
  if (!all_fit(input_sizes) || !all_fit(weight_sizes) || !all_fit(stride) || !all_fit(padding) ||
      !all_fit(dilation) || !fits(groups)) {
    return false;
  }
  if (!legacy_descriptors) {
    return true;
  }
  // Lists of another length are the cuDNN road's to refuse.
  const int64_t spatial = static_cast<int64_t>(weight_sizes.size()) - 2;
  // Same rule as expand_param_if_needed, but a wrong length gives nullopt instead of throwing,
  // because this function only judges and leaves the error to the road it selects.
  const auto expanded = [&](c10::IntArrayRef list) -> std::optional<std::vector<int64_t>> {
    if (list.size() == 1 && spatial > 0) {
      return std::vector<int64_t>(spatial, list[0]);
    }
    if (static_cast<int64_t>(list.size()) != spatial) {
      return std::nullopt;
    }
    return list.vec();
  };
  const auto stride_ = expanded(stride), padding_ = expanded(padding), dilation_ = expanded(dilation);
  // Also shields conv_output_size below, which indexes the lists by spatial dimension and needs
  // input and weight of equal rank.
  if (!stride_ || !padding_ || !dilation_ || input_sizes.size() != weight_sizes.size()) {
    return true;
  }
  // A dense tensor's largest stride is the product of its sizes past the
  // batch dimension, whichever memory format it is in.
  const auto batch_stride_fits = [](c10::IntArrayRef sizes) {
    int64_t extent = 1;
    for (const int64_t size : sizes.slice(1)) {
      // Dividing the limit instead of multiplying first keeps the product from overflowing. For
      // sizes [N, 65536, 32768] the extent is 65536 at the last step, and 2147483647 / 32768 =
      // 65535 is smaller, so the 2^31 stride is refused. A size of 0 skips the test, which would
      // otherwise divide by zero, and turns the extent into 0.
      if (size != 0 && extent > std::numeric_limits<int>::max() / size) {
        return false;
      }
      extent *= size;
    }
    return true;
  };
  // conv_output_size takes padding before stride, the reverse of this file's own functions. All
  // are integer lists, so a swap would compile and give wrong sizes.
  const std::vector<int64_t> output_sizes =
      at::native::conv_output_size(input_sizes, weight_sizes, *padding_, *stride_, *dilation_);
  // The output is tested separately because it can outgrow the input: its channels come from the
  // weight, and padding can lengthen its spatial sizes.
  return all_fit(output_sizes) && batch_stride_fits(input_sizes) && batch_stride_fits(weight_sizes) &&
      batch_stride_fits(output_sizes);
}

// Inserts a height of 1 before the length, [N, C, L] to [N, C, 1, L], as a view on the same
// storage. view1d_as_2d has to put its neutral settings in the matching position.
at::Tensor view4d(const at::Tensor& tensor) {
  TORCH_CHECK(tensor.ndimension() == 3, "expected 3D tensor, got tensor with ", tensor.ndimension(),
              " dimensions instead");
  return tensor.unsqueeze(2);
}

// squeeze removes dimension 2 only when its size is 1. That holds for a convolution lifted from
// 1-D: height 1, kernel height 1, padding 0 and stride 1 give an output height of (1 + 0 - 1) / 1
// + 1 = 1.
at::Tensor view3d(const at::Tensor& tensor) {
  TORCH_CHECK(tensor.ndimension() == 4, "expected 4D tensor, got tensor with ", tensor.ndimension(),
              " dimensions instead");
  return tensor.squeeze(2);
}

at::MemoryFormat output_memory_format(const at::Tensor& input, const at::Tensor& weight) {
  return at::native::cudnn_conv_suggest_memory_format(input, weight);
}

} // namespace detail

namespace {

// Convolution settings after expansion to one entry per spatial dimension.
struct ConvParams {
  std::vector<int64_t> stride;
  std::vector<int64_t> padding;
  std::vector<int64_t> dilation;
  bool transposed;
  std::vector<int64_t> output_padding;
  int64_t groups;
};

// Prepends settings that leave the added height untouched: stride [2] becomes [1, 2] and padding
// [3] becomes [0, 3]. They go in front because view4d puts the height before the length. Testing
// stride alone is enough, since the caller has already expanded all four lists to one length.
void view1d_as_2d(ConvParams& params) {
  if (params.stride.size() == 1) {
    params.stride.insert(params.stride.begin(), 1);
    params.padding.insert(params.padding.begin(), 0);
    params.dilation.insert(params.dilation.begin(), 1);
    params.output_padding.insert(params.output_padding.begin(), 0);
  }
}

// Works in place, so the tensor passed in is overwritten. The default branch is needed because
// cuDNN's enum has more modes than parseActivationMode can return.
void apply_activation_(at::Tensor& output, cudnnActivationMode_t activation_mode) {
  switch (activation_mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      output.sigmoid_();
      break;
    case CUDNN_ACTIVATION_RELU:
      output.relu_();
      break;
    case CUDNN_ACTIVATION_TANH:
      output.tanh_();
      break;
    case CUDNN_ACTIVATION_IDENTITY:
      break;
    default:
      TORCH_CHECK(false, "Unsupported activation mode: ", static_cast<int>(activation_mode));
  }
}

// The caller's alpha as the float both roads compute with, 1 when absent.
float alphaAsFloat(const std::optional<c10::Scalar>& alpha) {
  if (!alpha.has_value()) {
    return 1.0f;
  }
  // Refused here because a complex value has no float equivalent.
  TORCH_CHECK(!alpha->isComplex(), "cudnn_convolution_bias_add_act: expected a real alpha, got ", *alpha);
  if (alpha->isFloatingPoint()) {
    const double value = alpha->toDouble();
    // Stops a finite double such as 1e39 from turning into infinity when narrowed. Infinity and
    // NaN given by the caller pass through unchanged. Integer alphas skip the test, as 64-bit
    // integers lie well within a float's range.
    TORCH_CHECK(
        !std::isfinite(value) || std::abs(value) <= std::numeric_limits<float>::max(),
        "cudnn_convolution_bias_add_act: expected an alpha that fits a float, got ", value);
  }
  return alpha->to<float>();
}

// Stock operators would drop or mis-add an operand on another device (a meta
// z with a CPU input, say) rather than refuse it. The cuDNN road refuses a
// mix with PyTorch's own argument checks instead.
void checkOperandDevices(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& z) {
  using velmora::utils::tensorOrUndefined;
  velmora::utils::checkSameDevice(
      "cudnn_convolution_bias_add_act", {input, "input", 1},
      {{weight, "weight", 2}, {tensorOrUndefined(bias), "bias", 4}, {tensorOrUndefined(z), "z", 3}});
}

at::native::ConvBackend select_conv_backend(
    const at::Tensor& input_r,
    const at::Tensor& weight_r,
    const std::optional<at::Tensor>& bias_opt,
    c10::IntArrayRef stride_,
    c10::IntArrayRef padding_,
    c10::IntArrayRef dilation_,
    bool transposed_,
    c10::IntArrayRef output_padding_,
    int64_t groups_) {
  return compat::select_conv_backend(
      input_r, weight_r, bias_opt, stride_, padding_, dilation_, transposed_, output_padding_, groups_);
}

// The cuDNN road's operand checks, run before its first copy of an operand.
void checkCudnnOperands(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& z) {
  const at::TensorArg input_arg{input, "input", 1}, weight_arg{weight, "weight", 2};
  const at::CheckedFrom c = "cudnn_convolution_bias_add_activation";
  // Each operand is compared with the input in turn. A z of another dtype does not get this far,
  // because the caller sends it to the stock road, where type promotion handles it; a weight or
  // bias of another dtype is refused here.
  at::checkAllSameGPU(c, {input_arg, weight_arg});
  at::checkAllSameType(c, {input_arg, weight_arg});
  if (z.has_value() && z->defined()) {
    const at::TensorArg z_arg{*z, "z", 3};
    at::checkAllSameGPU(c, {input_arg, z_arg});
    at::checkAllSameType(c, {input_arg, z_arg});
  }
  if (bias.has_value() && bias->defined()) {
    const at::TensorArg bias_arg{*bias, "bias", 4};
    at::checkAllSameGPU(c, {input_arg, bias_arg});
    at::checkAllSameType(c, {input_arg, bias_arg});
    // One bias value per output channel, and weight dimension 0 counts those channels: a weight of
    // [8, 4, 3, 3] needs a bias of [8].
    TORCH_CHECK(bias->dim() == 1 && bias->size(0) == weight.size(0), "bias should have shape [", weight.size(0), "]");
  }
}

// Expects settings already expanded to one entry per spatial dimension and operands already
// checked. It allocates the output and lines up every operand with it before the kernel call.
at::Tensor cudnn_convolution_bias_add_activation(
    const at::Tensor& input_t,
    const at::Tensor& weight_t,
    const std::optional<at::Tensor>& bias_t,
    const std::optional<at::Tensor>& z_t,
    const std::optional<c10::Scalar>& alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    cudnnActivationMode_t activation_mode) {
  // Chosen once from the tensors as given, then applied to input, weight, output and z alike, so
  // that all four agree in layout when they reach the kernel.
  const at::MemoryFormat memory_format = detail::output_memory_format(input_t, weight_t);
  const at::Tensor input = input_t.contiguous(memory_format);
  const at::Tensor weight = weight_t.contiguous(memory_format);

  at::Tensor output = at::detail::empty_cuda(
      at::native::conv_output_size(input.sizes(), weight.sizes(), padding, stride, dilation),
      input.options().memory_format(memory_format));
  if (output.numel() == 0) {
    return output;
  }

  const bool has_z = z_t.has_value() && z_t->defined();
  at::Tensor z;
  if (has_z) {
    z = *z_t;
    if (z.sizes() != output.sizes()) {
      // Broadcasting makes a view with zero strides, for example z of [1, 8, 1, 1] against an
      // output of [4, 8, 32, 32]. The contiguous call below turns it into a dense tensor; a z that
      // already has the right shape and layout is not copied.
      z = z.broadcast_to(output.sizes());
    }
    if (z.suggest_memory_format() != memory_format) {
      z = z.to(memory_format);
    }
    z = z.contiguous(memory_format);
  } else {
    // The callee takes a z in any case, so the output stands in with the right shape and layout.
    // Its memory is still uninitialised, which is why alpha is forced to 0 below; the two belong
    // together.
    z = output;
  }

  at::Context& ctx = at::globalContext();
  const bool deterministic = ctx.deterministicCuDNN();
  const bool allow_tf32 = ctx.allowTF32CuDNN();
  const bool benchmark = ctx.benchmarkCuDNN();

  // Converted before the z test, so an unusable alpha is refused even when there is no z to scale.
  float alpha_ = alphaAsFloat(alpha);
  // Replaces the default of 1 that an absent alpha gets. The zero also lets
  // cudnn_convolution_add_act_out recognise a plain convolution.
  if (!has_z) {
    alpha_ = 0.0f;
  }

  const bool with_bias = bias_t.has_value() && bias_t->defined();
  at::Tensor bias;
  if (with_bias) {
    // Both back ends describe the bias as packed; a strided one is copied.
    bias = bias_t->contiguous();
  }
  // Without a bias none is passed on: the graph API leaves it out of the
  // operation graph, and the legacy API binds zeros.

  cudnn_convolution_add_act_out(
      output, input, weight, bias, z, alpha_, stride, padding, dilation, groups, benchmark, deterministic, allow_tf32,
      activation_mode, with_bias);
  return output;
}

at::Tensor cudnn_convolution_bias_add_activation_with_fallback_forward(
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
    cudnnActivationMode_t activation_mode) {
  const bool has_z = z_t.has_value() && z_t->defined();
  // The meta test comes first, so meta tensors never reach backend selection and take the stock
  // road. So does a transposed convolution, for which PyTorch selects CudnnTranspose instead of
  // Cudnn. A z of another dtype goes there too, as the fused call needs one type throughout.
  const bool use_cudnn = !input_t.is_meta() &&
      select_conv_backend(input_t, weight_t, bias_t, stride, padding, dilation, transposed, output_padding,
                          groups) == at::native::ConvBackend::Cudnn &&
      (!has_z || z_t->scalar_type() == input_t.scalar_type()) &&
      // Judged in the caller's dimensions (a 1-D convolution runs as a 2-D
      // one); what cuDNN's 32-bit fields cannot hold, PyTorch computes.
      detail::fitsCudnnInt32Fields(
          input_t.sizes(), weight_t.sizes(), stride, padding, dilation, groups,
          /*legacy_descriptors=*/!at::native::cudnnv8_enabled_check_debug());
  // Neither check copies: a refusal comes before the first copy on both roads.
  if (!use_cudnn) {
    checkOperandDevices(input_t, weight_t, bias_t, z_t);
  }
  if (use_cudnn) {
    checkCudnnOperands(input_t, weight_t, bias_t, z_t);
    at::Tensor input = input_t;
    at::Tensor weight = weight_t;
    std::optional<at::Tensor> z = has_z ? z_t : std::nullopt;

    const int64_t k = weight.ndimension();
    const int64_t dim = k - 2;
    TORCH_CHECK(dim > 0, "weight should have at least three dimensions");

    ConvParams params;
    // From here each list has exactly dim entries, which view1d_as_2d and the size computation
    // rely on.
    params.stride = detail::expand_param_if_needed(stride, "stride", dim);
    params.padding = detail::expand_param_if_needed(padding, "padding", dim);
    params.dilation = detail::expand_param_if_needed(dilation, "dilation", dim);
    params.transposed = transposed;
    params.output_padding = detail::expand_param_if_needed(output_padding, "output_padding", dim);
    params.groups = groups;

    if (k == 3) {
      // Settings and tensors must be lifted together, or the lists would no longer match the
      // spatial dimensions. The bias stays 1-D, since it is tied to the channels alone.
      view1d_as_2d(params);
      // Both contiguous, so the 4-D views never suggest channels-last and
      // the 1-D output is contiguous on every road.
      input = detail::view4d(input.contiguous());
      weight = detail::view4d(weight.contiguous());
      // A z of [1, 8, 1] becomes [1, 8, 1, 1] and is broadcast later, against the 4-D output.
      if (z.has_value()) {
        z = detail::view4d(*z);
      }
    }

    at::Tensor output = cudnn_convolution_bias_add_activation(
        input, weight, bias_t, z, alpha, params.stride, params.padding, params.dilation, params.groups,
        activation_mode);
    if (k == 3) {
      output = detail::view3d(output);
    }
    return output;
  }

  // Gets the caller's original settings and tensors, not the expanded ones: at::convolution does
  // its own expansion and handles 1-D inputs itself.
  at::Tensor output =
      at::convolution(input_t, weight_t, bias_t, stride, padding, dilation, transposed, output_padding, groups);
  const float alpha_ = alphaAsFloat(alpha);
  // A zero-scaled residual is never read; NaN is not zero.
  if (alpha_ != 0.0f && has_z) {
    if (output.scalar_type() == z_t->scalar_type()) {
      output.add_(*z_t, static_cast<double>(alpha_));
    } else {
      // An in-place add would keep the output's dtype. Adding out of place lets PyTorch promote
      // instead: a half output plus a float z gives a float result.
      output = output.add(*z_t, static_cast<double>(alpha_));
    }
  }
  apply_activation_(output, activation_mode);
  // PyTorch's own convolutions pick their layout by backend (and meta tensors
  // come back contiguous); return the cuDNN road's layout on every device so
  // the meta kernel promises what the real call returns.
  return output.contiguous(detail::output_memory_format(input_t, weight_t));
}

} // namespace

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
    const std::optional<std::string>& act) {
  // Parsed before any tensor is touched, so a misspelt activation fails at once on every device.
  const cudnnActivationMode_t activation_mode = detail::parseActivationMode(act);
  // Both checks must precede weight_t.dim() and the backend choice, which need defined tensors.
  // The names in the messages are those of the operator schema.
  detail::checkRequiredTensor("cudnn_convolution_bias_add_act", input_t, "x");
  detail::checkRequiredTensor("cudnn_convolution_bias_add_act", weight_t, "weight");
  // [out_channels, in_channels / groups, *kernel_size]: a smaller weight has
  // no spatial dimension to convolve over.
  TORCH_CHECK(
      weight_t.dim() >= 3, "cudnn_convolution_bias_add_act: expected weight to have at least 3 dimensions "
      "([out_channels, in_channels / groups, *kernel_size]), but got a ", weight_t.dim(), "-D weight");
  return cudnn_convolution_bias_add_activation_with_fallback_forward(
      input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
      activation_mode);
}

// With dim = 4, a bias of [8] comes back as [1, 8, 1, 1], ready to be added to an [N, 8, H, W]
// output.
at::Tensor cudnn_convolution_reshape_bias(int64_t dim, const at::Tensor& bias) {
  // The shape has `dim` entries with entry 1 the channels: a huge dim would
  // allocate without end, a negative one fails inside std::vector.
  TORCH_CHECK(
      dim >= 2 && dim <= cudnn::kMaxConvolutionDim, "cudnn_convolution_reshape_bias: dim (", dim,
      ") must lie between 2 and ", cudnn::kMaxConvolutionDim);
  detail::checkRequiredTensor("cudnn_convolution_reshape_bias", bias, "bias");
  // The schema declares no aliasing: return a new tensor, never a view of
  // `bias`, or compiled and eager code would differ on an in-place change.
  return at::native::reshape_bias(dim, bias).clone(at::MemoryFormat::Contiguous);
}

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
    bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  // The exact comparison with zero is intended: alpha is 0 when there is no z or when the caller
  // passed 0, and either way the residual adds nothing. An activation or a bias is enough to need
  // the fused path.
  const bool is_simple_conv = alpha == 0.0f && activation_mode == CUDNN_ACTIVATION_IDENTITY && !with_bias;
  if (is_simple_conv) {
    // The out variant takes a non-const reference. This second handle shares the storage, so the
    // result lands in the caller's tensor. Note that padding comes before stride in this call.
    at::Tensor out = output;
    at::cudnn_convolution_out(
        out, input, weight, padding, stride, dilation, groups, benchmark, deterministic, allow_tf32);
    return;
  }
  cudnn::raw_cudnn_convolution_add_act_out(
      output, input, weight, bias, z, alpha, stride, padding, dilation, groups, benchmark, deterministic, allow_tf32,
      activation_mode, with_bias);
}

// Builds the result in steps inside the caller's output: convolution, then bias and residual, then
// activation.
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
    bool with_bias) {
  at::Tensor out = output;
  at::cudnn_convolution_out(out, input, weight, padding, stride, dilation, groups, benchmark, deterministic, allow_tf32);
  if (with_bias) {
    // Shaped to the input's rank so that it broadcasts along the channel dimension; a plain [C]
    // would line up with the last spatial dimension instead.
    at::Tensor alpha_mul_z_add_bias = at::native::reshape_bias(input.dim(), bias);
    if (alpha != 0.0f) {
      // Creates a new tensor of the output's shape, leaving the caller's bias unchanged, and bias
      // and residual then go in with a single add. With alpha at 0, z is not read, so a NaN in it
      // cannot spread.
      alpha_mul_z_add_bias = alpha_mul_z_add_bias.add(z, static_cast<double>(alpha));
    }
    out.add_(alpha_mul_z_add_bias);
  } else if (alpha != 0.0f) {
    out.add_(z, static_cast<double>(alpha));
  }
  // Has to come last, because the activation applies to the whole sum. With relu, a convolution
  // value of -1 and a bias of 3 give 2; activating before the bias would give 3.
  apply_activation_(out, activation_mode);
}

} // namespace velmora::cuda

TORCH_LIBRARY_FRAGMENT(velmora_cuda, m) {
  // Tells PyTorch's compiler to pass tensors in the stride order seen in eager mode. The output
  // layout here follows the layout of input and weight, so a changed order could change the
  // result's layout.
  const std::vector<at::Tag> tags{at::Tag::needs_fixed_stride_order};
  m.def(
      "cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, Scalar? alpha, "
      "int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, int groups, "
      "str? act) -> Tensor",
      tags);
  m.def("cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor", tags);
}

namespace {

// One registration list for both dispatch keys: the front itself tells meta,
// CPU and CUDA tensors apart.
void registerConvolutionKernels(torch::Library& m) {
  // The lambda receives owning vectors and optionals, and the array references made from them stay
  // valid for the whole call.
  m.impl(
      "cudnn_convolution_bias_add_act",
      [](const at::Tensor& input, const at::Tensor& weight, std::optional<at::Tensor> bias,
         std::optional<at::Tensor> z, std::optional<c10::Scalar> alpha, std::vector<int64_t> stride,
         std::vector<int64_t> padding, std::vector<int64_t> dilation, bool transposed,
         std::vector<int64_t> output_padding, int64_t groups, std::optional<std::string> act) -> at::Tensor {
        return velmora::cuda::cudnn_convolution_bias_add_act(
            input, weight, bias, z, alpha, stride, padding, dilation, transposed, output_padding, groups, act);
      });
  m.impl("cudnn_convolution_reshape_bias", TORCH_FN(velmora::cuda::cudnn_convolution_reshape_bias));
}

} // namespace

// This alias key supplies the kernel for CPU and CUDA alike, so the choice of road is made inside
// the operator and not by the dispatcher.
TORCH_LIBRARY_IMPL(velmora_cuda, CompositeExplicitAutograd, m) {
  registerConvolutionKernels(m);
}

// Shape inference runs the same code on meta tensors. It follows the stock road, and the final
// layout conversion there makes the predicted strides match those of a real call.
TORCH_LIBRARY_IMPL(velmora_cuda, Meta, m) {
  registerConvolutionKernels(m);
}
