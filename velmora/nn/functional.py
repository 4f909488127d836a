"""Fused layer functions used by the replacement modules.

Products run through the velmora_cuda operators (cuBLAS/cuBLASLt with fused
bias, addend and activation epilogues; FP8 products on the FP8 operators) and
the package's Triton kernels. On the CPU the same operators take their stock
PyTorch roads, and every Triton kernel has a plain-PyTorch counterpart, so a
converted model computes what its host computes.
"""

import contextlib
import threading

import torch
import torch.nn.functional as F

import velmora  # noqa: F401  (registers the velmora_cuda operators)

from ..kernels.activations import ActivationType
from ..kernels.utils import _FP8_DTYPES, QuantType, _launch_device, fp8_quantize

velmora_cuda = torch.ops.velmora_cuda

__all__ = [
    "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "fuse_linear_mul_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "skip_layer_norm",
    "triton_apply_rope",
    "triton_rms_norm_4d",
]


def _gpu_road(t):
    """True when t takes the CUDA road of these functions.

    The one place that decides: tests turn it on for CPU tensors to run that
    road's Triton kernels in Triton's interpreter.
    """
    return t.is_cuda


def _check_activation(method):
    if method is not None and not isinstance(method, ActivationType):
        raise RuntimeError("unsupported activation method: %r" % (method,))


def _activate(x, method):
    """method(x) as a new tensor."""
    _check_activation(method)
    if method is None or method is ActivationType.IDENTITY:
        return x
    if method is ActivationType.GELU:
        return F.gelu(x)
    if method is ActivationType.GELU_TANH:
        return F.gelu(x, approximate="tanh")
    return F.silu(x)


def _activate_(y, method):
    """method(y) in place; y is a fresh output that nothing else holds."""
    _check_activation(method)
    if method is None or method is ActivationType.IDENTITY:
        return y
    if method is ActivationType.GELU:
        return torch.ops.aten.gelu_(y)
    if method is ActivationType.GELU_TANH:
        return torch.ops.aten.gelu_(y, approximate="tanh")
    return F.silu(y, inplace=True)


def _per_sample(mod, y):
    # A per-sample modulation of [batch, D] applies to every token of a
    # [batch, tokens, D] activation.
    if mod.dim() == 2 and y.dim() == 3:
        return mod.unsqueeze(1)
    return mod


def _lora_like(lora_states, y_dtype):
    # The states are added into the product as a LoRA layer adds them to its
    # base linear's output: in the output's dtype.
    if lora_states is None or lora_states.dtype == y_dtype:
        return lora_states
    return lora_states.to(y_dtype)


def _linear(x, weight, bias, lora_states):
    """x @ weight.T + bias + lora_states, the addend fused into the product."""
    if lora_states is None:
        return velmora_cuda.cublas_lowp_linear(x, weight, bias)
    return velmora_cuda.cublas_lowp_linear_add(x, weight, _lora_like(lora_states, x.dtype), bias, 1)


def _mul_residual(y, gate, residual):
    """residual + gate * y, in one pass on CUDA.

    Elsewhere with the host's two roundings: a reduced-precision result that
    feeds an FP8 quantisation must not move by an ulp.
    """
    gate = _per_sample(gate, y)
    if _gpu_road(y) and residual.dtype == gate.dtype == y.dtype:
        return torch.addcmul(residual, gate, y)
    return residual + gate * y


def act_matmul_and_act(x, weight, bias=None, lora_states=None, pre_act_method=None, post_act_method=None):
    """post_act(pre_act(x) @ weight.T + bias + lora_states).

    A tanh-GELU rides in the product's epilogue; with LoRA states the addend
    does instead and the activation follows.
    """
    _check_activation(post_act_method)
    x = _activate(x, pre_act_method)
    if lora_states is None and post_act_method is ActivationType.GELU_TANH:
        return velmora_cuda.cublas_lowp_linear_activation(x, weight, bias, True)
    return _activate_(_linear(x, weight, bias, lora_states), post_act_method)


def fuse_linear_mul_residual(x, weight, bias, gate, residual, lora_states=None):
    """residual + gate * (x @ weight.T + bias + lora_states)."""
    return _mul_residual(_linear(x, weight, bias, lora_states), gate, residual)


def fuse_layer_norm_broadcast_add_mul_residual(x, normalized_shape, weight, bias, eps, scale_offset, scale, shift):
    """layer_norm(x) * (scale_offset + scale) + shift, scale and shift per sample."""
    y = F.layer_norm(x, _shape(normalized_shape), weight, bias, eps)
    scale = scale_offset + _per_sample(scale, y)
    shift = _per_sample(shift, y)
    # One pass on CUDA; elsewhere the host's order of roundings (see _mul_residual).
    if _gpu_road(y) and shift.dtype == scale.dtype == y.dtype:
        return torch.addcmul(shift, y, scale)
    return y * scale + shift


# ---------------------------------------------------------------------------
# FP8 products. The activations are quantised in the layer's FP8 format and
# multiplied with the stored FP8 weight; the weight is never dequantised.
# One-value scales ride in the cuBLASLt FP8 product with the bias, the LoRA
# addend and the activation; per-token or per-channel scales are applied by
# one epilogue pass over a product made with unit scales.
# ---------------------------------------------------------------------------

def _check_fp8_operands(x, weight, w_scale, weight_per_tensor):
    if weight.dtype not in _FP8_DTYPES:
        raise RuntimeError("expected an FP8 weight, got %s" % (weight.dtype,))
    if weight.dim() != 2 or x.shape[-1] != weight.shape[1]:
        raise RuntimeError(
            "input has %d features but the weight of shape %s expects %d"
            % (x.shape[-1], list(weight.shape), weight.shape[1] if weight.dim() == 2 else -1)
        )
    if weight_per_tensor and w_scale.numel() != 1:
        raise RuntimeError("a per-tensor weight scale must hold one value, got %d" % w_scale.numel())
    if not weight_per_tensor and w_scale.numel() != weight.shape[0]:
        raise RuntimeError(
            "a per-row weight scale must hold %d values, got %d" % (weight.shape[0], w_scale.numel())
        )


def _activation_fp8_dtype(weight, fp8_dtype):
    """The FP8 format the activations are quantised in: ``fp8_dtype``, by default the weight's.

    Never e5m2 against an e5m2 weight: no FP8 product on the GPU takes two
    e5m2 operands, so such activations are quantised in e4m3 on every road
    (which keeps a mantissa bit more of them).
    """
    if weight.dtype == torch.float8_e5m2 and fp8_dtype in (None, torch.float8_e5m2):
        return torch.float8_e4m3fn
    if fp8_dtype is not None:
        return fp8_dtype
    return weight.dtype


# While a block's FP8 layers read one activation (the q, k, v and MLP
# projections of one normalised input), the first of them that quantises it
# shares the result with the others that use the same format and scaling.
_SHARED_ACTIVATIONS = threading.local()


def share_fp8_activations(*tensors):
    """Within this scope each of ``tensors`` is quantised at most once per FP8 format and scaling.

    A tensor's sharing ends when the scope is left, or at an in-place write
    that its version counter sees. It cannot see a write under
    ``torch.inference_mode`` (inference tensors keep no version counter) nor
    one through ``.data``: keep the scope over code you own, code that runs
    no user code (module hooks, a user's forward) that could make such a
    write into ``tensors``.

    Compiled code shares nothing: a scope entered while TorchDynamo traces is
    empty, since looking a tensor up by identity would guard the compiled
    frame on that identity and recompile it for every new input.
    """
    if not tensors or torch.compiler.is_compiling():
        return contextlib.nullcontext()
    return _sharing_scope(tensors)


@contextlib.contextmanager
def _sharing_scope(tensors):
    shared = getattr(_SHARED_ACTIVATIONS, "tensors", None)
    if shared is None:
        shared = _SHARED_ACTIVATIONS.tensors = {}
    # Each tensor is entered once, so each is removed once, however often named.
    added = []
    for t in tensors:
        if id(t) not in shared:
            shared[id(t)] = (t, {})
            added.append(t)
    try:
        yield
    finally:
        for t in added:
            del shared[id(t)]


def _quantize_activations(x, fp8_dtype, quant_type):
    """fp8_quantize(x, ...), shared within share_fp8_activations."""
    if torch.compiler.is_compiling():
        # Not a look at the scopes, either: compiled code would be guarded on
        # what they hold (see share_fp8_activations).
        return fp8_quantize(x, fp8_dtype, quant_type)
    shared = getattr(_SHARED_ACTIVATIONS, "tensors", None)
    entry = None if shared is None else shared.get(id(x))
    if entry is None or entry[0] is not x:
        return fp8_quantize(x, fp8_dtype, quant_type)
    # An in-place write ends the sharing; inference tensors (ComfyUI runs
    # under inference_mode) keep no version: shared for the whole scope.
    key = (fp8_dtype, quant_type, None if x.is_inference() else x._version)
    result = entry[1].get(key)
    if result is None:
        result = entry[1][key] = fp8_quantize(x, fp8_dtype, quant_type)
    return result


def _mul_bias_scale_residual_torch(mm_out, act_scale, w_scale, bias, gate, residual, out, gate_rows, act):
    """The plain road of the epilogue kernel, in float32 like the kernel."""
    y = mm_out.float() * act_scale.float().reshape(-1, 1) * w_scale.float().reshape(1, -1)
    if bias is not None:
        y = y + bias.float()
    y = _activate_(y, act)
    if gate is not None:
        y = y * gate.float().repeat_interleave(gate_rows, 0)
    if residual is not None:
        y = y + residual.float()
    return out.copy_(y)


def _scaled_epilogue(mm_out, act_scale, w_scale, bias, out_dtype, act=None, gate=None, residual=None):
    """out[m, n] = residual + gate * act(mm_out * act_scale[m] * w_scale[n] + bias[n]).

    mm_out [M, N]; gate [G, N], each row for M // G consecutive rows (one
    sample's tokens); residual [M, N].
    """
    M, N = mm_out.shape
    out = torch.empty((M, N), device=mm_out.device, dtype=out_dtype)
    # The kernel reads these flat, by row and column: a tensor of another
    # size or layout would be read past its end.
    if bias is not None:
        if bias.numel() != N:
            raise RuntimeError("the bias holds %d values for %d output features" % (bias.numel(), N))
        bias = bias.contiguous()
    w_scale = w_scale.contiguous()
    # Without a gate there are no gate rows (the kernel then never reads the count).
    gate_rows = 0
    if gate is not None:
        gate = gate.reshape(-1, N).contiguous()
        if gate.shape[0] and M % gate.shape[0]:
            raise RuntimeError("a gate of %d rows does not divide %d output rows" % (gate.shape[0], M))
        gate_rows = M // gate.shape[0] if gate.shape[0] else 1
    if residual is not None and tuple(residual.shape) != (M, N):
        raise RuntimeError("the addend has shape %s for an output of %s" % (list(residual.shape), [M, N]))
    act_per_tensor = act_scale.numel() == 1
    weight_per_tensor = w_scale.numel() == 1
    if not _gpu_road(mm_out):
        return _mul_bias_scale_residual_torch(mm_out, act_scale, w_scale, bias, gate, residual, out, gate_rows, act)
    if M == 0 or N == 0:
        return out
    import triton

    from ..kernels.triton_kernels import _fuse_mul_bias_scale_residual

    BLOCK_SIZE = triton.next_power_of_2(N)
    num_warps = 4 if BLOCK_SIZE < 2048 else (8 if BLOCK_SIZE < 4096 else 16)
    with _launch_device(mm_out, act_scale, w_scale, bias, gate, residual):
        _fuse_mul_bias_scale_residual[(M,)](
            mm_out,
            act_scale,
            w_scale,
            bias,
            gate,
            residual,
            out,
            N,
            gate_rows,
            mm_out.stride(0),
            mm_out.stride(1),
            0 if residual is None else residual.stride(0),
            0 if residual is None else residual.stride(1),
            out.stride(0),
            out.stride(1),
            HAS_BIAS=bias is not None,
            ACT_PER_TENSOR=act_per_tensor,
            WEIGHT_PER_TENSOR=weight_per_tensor,
            BLOCK_SIZE=BLOCK_SIZE,
            num_warps=num_warps,
            ACTIVATION_METHOD=ActivationType.IDENTITY if act is None else act,
        )
    return out


def _output_rows(t, out_shape):
    """t, broadcast to the output's shape, as [M, N] rows for the epilogue."""
    return t.expand(out_shape).reshape(-1, out_shape[-1])


def _gate_rows(gate, out_shape):
    """The gate as [G, N] rows, each applying to M // G consecutive output rows.

    A per-sample gate ([batch, N] or [batch, 1, N]) stays as small as it is;
    a gate broadcast any other way is expanded to every output row.
    """
    if gate.dim() == 2 and len(out_shape) == 3:
        gate = gate.unsqueeze(1)
    sizes = (1,) * (len(out_shape) - gate.dim()) + tuple(gate.shape)
    lead = len(out_shape) - 1
    while lead > 0 and sizes[lead - 1] == 1:
        lead -= 1
    if len(sizes) == len(out_shape) and sizes[:lead] == tuple(out_shape[:lead]) and sizes[-1] == out_shape[-1]:
        return gate.reshape(-1, out_shape[-1])
    return _output_rows(gate, out_shape)


def _fp8_linear(x, weight, w_scale, bias, lora_states, post_act_method, act_per_tensor, weight_per_tensor,
                fp8_dtype, gate=None, residual=None):
    """[residual + gate *] post_act(quant(x) @ weight.T * scales + bias + lora_states), in x's dtype."""
    _check_fp8_operands(x, weight, w_scale, weight_per_tensor)
    _check_activation(post_act_method)
    out_dtype = x.dtype
    out_features = weight.shape[0]
    out_shape = (*x.shape[:-1], out_features)
    act_dtype = _activation_fp8_dtype(weight, fp8_dtype)
    w_scale = w_scale if w_scale.dtype == torch.float32 else w_scale.float()

    if _gpu_road(x) and act_per_tensor and weight_per_tensor and out_dtype in (torch.float16, torch.bfloat16):
        # cuBLASLt takes the bias in the output's dtype only.
        if bias is not None and bias.dtype != out_dtype:
            bias = bias.to(out_dtype)
        fp8_x, x_scale = _quantize_activations(x, act_dtype, QuantType.PER_TENSOR)
        fuse_act = post_act_method is ActivationType.GELU_TANH
        y = velmora_cuda.cublas_scaled_linear_add_activation(
            fp8_x,
            weight,
            bias=bias,
            other=_lora_like(lora_states, out_dtype),
            activation="gelu" if fuse_act else None,
            out_dtype=out_dtype,
            scale_a=x_scale,
            scale_b=w_scale.reshape(1),
        )
        if not fuse_act:
            y = _activate_(y, post_act_method)
        if gate is None:
            return y
        return _mul_residual(y, gate, residual)

    quant = QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN
    fp8_x, x_scale = _quantize_activations(x, act_dtype, quant)
    # The unscaled product stays float32 until the epilogue has scaled it:
    # float16 would overflow, and either half format would round it twice.
    # No scales: the operator multiplies with its own unit scales.
    mm_out = velmora_cuda._scaled_mm(fp8_x.reshape(-1, x.shape[-1]), weight.t(), bias=None, out_dtype=torch.float32)
    if not _gpu_road(x):
        # The host's order: the scaled product in the activation dtype, then
        # the LoRA states, the activation and the gated residual.
        y = _scaled_epilogue(mm_out, x_scale, w_scale, bias, out_dtype).view(out_shape)
        if lora_states is not None:
            y += _lora_like(lora_states, out_dtype)
        y = _activate_(y, post_act_method)
        return y if gate is None else _mul_residual(y, gate, residual)
    if lora_states is None:
        # Everything after the product in the one epilogue pass.
        gate_2d = None if gate is None else _gate_rows(gate, out_shape)
        residual_2d = None if residual is None else _output_rows(residual, out_shape)
        y = _scaled_epilogue(mm_out, x_scale, w_scale, bias, out_dtype, post_act_method, gate_2d, residual_2d)
        return y.view(out_shape)
    # The LoRA addend comes before the activation and the gate: the epilogue
    # takes it as its residual, the rest follows.
    lora_2d = _output_rows(_lora_like(lora_states, out_dtype), out_shape)
    y = _scaled_epilogue(mm_out, x_scale, w_scale, bias, out_dtype, None, None, lora_2d)
    y = _activate_(y, post_act_method).view(out_shape)
    return y if gate is None else _mul_residual(y, gate, residual)


def quant_fp8_act_matmul_and_act(
    x,
    weight,
    w_scale,
    bias=None,
    lora_states=None,
    pre_act_method=None,
    post_act_method=None,
    act_per_tensor=True,
    weight_per_tensor=True,
    fp8_dtype=None,
):
    """act_matmul_and_act with an FP8 weight and FP8-quantised activations.

    ``fp8_dtype`` is the activations' FP8 format, by default the weight's
    (always e4m3 for an e5m2 weight, which cannot meet another e5m2 operand).
    """
    x = _activate(x, pre_act_method)
    return _fp8_linear(
        x, weight, w_scale, bias, lora_states, post_act_method, act_per_tensor, weight_per_tensor, fp8_dtype
    )


def fuse_quant_fp8_linear_mul_residual(
    x,
    weight,
    w_scale,
    bias,
    gate,
    residual,
    lora_states=None,
    act_per_tensor=True,
    weight_per_tensor=True,
    fp8_dtype=None,
):
    """fuse_linear_mul_residual with an FP8 weight and FP8-quantised activations."""
    return _fp8_linear(
        x, weight, w_scale, bias, lora_states, None, act_per_tensor, weight_per_tensor, fp8_dtype,
        gate=gate, residual=residual,
    )


def _shape(normalized_shape):
    if isinstance(normalized_shape, int):
        return (normalized_shape,)
    return tuple(normalized_shape)


def _in_input_dtype(x, weight, bias):
    # The RMS norms take their scale and bias in the input's dtype, as
    # ComfyUI casts them before use: an FP8 scale (FP8 checkpoints store every
    # parameter in FP8) or a float32 one rounds as the host's does, and the
    # Triton kernel never meets an FP8 operand (sm_80/86 cannot compile one).
    if weight is not None and weight.dtype != x.dtype:
        weight = weight.to(x.dtype)
    if bias is not None and bias.dtype != x.dtype:
        bias = bias.to(x.dtype)
    return weight, bias


def _rms_norm(x, normalized_shape, weight, bias, eps):
    ndim = len(_shape(normalized_shape))
    if ndim == 0 or ndim > x.dim() or tuple(x.shape[x.dim() - ndim:]) != _shape(normalized_shape):
        raise RuntimeError(
            "normalized_shape %s does not match the trailing sizes of an input of shape %s"
            % (list(_shape(normalized_shape)), list(x.shape))
        )
    weight, bias = _in_input_dtype(x, weight, bias)
    # Reduce in float32 whatever the input dtype; one rounding at the end.
    xf = x.to(torch.float32)
    dims = tuple(range(x.dim() - ndim, x.dim()))
    y = xf * torch.rsqrt(xf.pow(2).mean(dims, keepdim=True) + eps)
    if weight is not None:
        y = y * weight.to(torch.float32)
    if bias is not None:
        y = y + bias.to(torch.float32)
    return y.to(x.dtype)


def skip_layer_norm(x, normalized_shape, weight=None, bias=None, eps=1e-5, out=None, rms_norm=False):
    """Layer norm (or RMS norm with ``rms_norm``) over the trailing ``normalized_shape``.

    The RMS norm takes its weight and bias in x's dtype, as ComfyUI does.

    With ``out`` the result is written into that tensor, which is returned.
    """
    if rms_norm:
        y = _rms_norm(x, normalized_shape, weight, bias, eps)
    else:
        y = F.layer_norm(x, _shape(normalized_shape), weight, bias, eps)
    return _write_out(y, out)


def _write_out(y, out):
    """y, or y written into ``out`` (of y's shape), which is returned."""
    if out is None:
        return y
    if tuple(out.shape) != tuple(y.shape):
        raise RuntimeError(
            "out has shape %s but the result has shape %s" % (list(out.shape), list(y.shape))
        )
    return out.copy_(y)


def triton_rms_norm_4d(x, normalized_shape, weight=None, bias=None, eps=1e-6):
    """RMS norm of a [batch, heads, tokens, head_dim] tensor over its last dimension.

    Weight and bias are taken in x's dtype, as by ``skip_layer_norm``.
    Computed in float32, result in x's dtype; on CUDA one Triton kernel reads
    x once, whatever its strides, and writes a contiguous result.
    """
    if x.dim() != 4:
        raise RuntimeError("triton_rms_norm_4d expects a 4-D input, got %d dimensions" % x.dim())
    if not _gpu_road(x):
        return _rms_norm(x, normalized_shape, weight, bias, eps)
    if tuple(_shape(normalized_shape)) != (x.shape[-1],):
        raise RuntimeError(
            "triton_rms_norm_4d normalises the last dimension only: normalized_shape %s, input of shape %s"
            % (list(_shape(normalized_shape)), list(x.shape))
        )
    return _rms_norm_4d_triton(x, weight, bias, eps)


def _rms_norm_4d_triton(x, weight, bias, eps):
    import triton

    from ..kernels.triton_kernels import _rms_norm_4d_kernel

    B, H, T, D = x.shape
    out = torch.empty((B, H, T, D), device=x.device, dtype=x.dtype)
    n_rows = B * H * T
    if n_rows == 0 or D == 0:
        return out
    for t, name in ((weight, "weight"), (bias, "bias")):
        if t is not None and t.numel() != D:
            raise RuntimeError("triton_rms_norm_4d: %s has %d values for a last dimension of %d" % (name, t.numel(), D))
    weight, bias = _in_input_dtype(x, weight, bias)
    weight = None if weight is None else weight.contiguous()
    bias = None if bias is None else bias.contiguous()
    with _launch_device(x, weight, bias):
        _rms_norm_4d_kernel[lambda meta: (triton.cdiv(n_rows, meta["BLOCK_M"]),)](
            x, weight, bias, out, n_rows, H, T, D, *x.stride(), eps,
            HAS_WEIGHT=weight is not None, HAS_BIAS=bias is not None, BLOCK_D=triton.next_power_of_2(D),
        )
    return out


def triton_apply_rope(q, k, pe):
    """Rotate q and k [batch, heads, tokens, head_dim] by the rotary table ``pe``.

    ``pe`` holds a 2x2 rotation per token and frequency pair,
    [..., tokens, head_dim // 2, 2, 2]; the products run in ``pe``'s dtype and
    the results take q's and k's dtypes. On CUDA one Triton kernel rotates q
    and k together in one pass.
    """
    if q.shape[-1] % 2 or k.shape[-1] % 2:
        raise RuntimeError("rotary embedding needs an even head size")
    if not _gpu_road(q):
        # Sizes spelled out: an empty batch leaves nothing to infer a -1 from.
        q_ = q.to(dtype=pe.dtype).reshape(*q.shape[:-1], q.shape[-1] // 2, 1, 2)
        k_ = k.to(dtype=pe.dtype).reshape(*k.shape[:-1], k.shape[-1] // 2, 1, 2)
        q_out = pe[..., 0] * q_[..., 0] + pe[..., 1] * q_[..., 1]
        k_out = pe[..., 0] * k_[..., 0] + pe[..., 1] * k_[..., 1]
        return q_out.reshape(*q.shape).type_as(q), k_out.reshape(*k.shape).type_as(k)
    if q.dim() != 4 or k.dim() != 4:
        raise RuntimeError("triton_apply_rope expects 4-D q and k, got %d and %d dimensions" % (q.dim(), k.dim()))
    if q.shape == k.shape:
        return _apply_rope_triton(q, k, pe)
    return _apply_rope_triton(q, None, pe)[0], _apply_rope_triton(k, None, pe)[0]


def _apply_rope_triton(q, k, pe):
    import triton

    from ..kernels.triton_kernels import _apply_rope_kernel

    B, H, T, D = q.shape
    if pe.dim() > 6 or tuple(pe.shape[-3:]) != (D // 2, 2, 2):
        raise RuntimeError(
            "triton_apply_rope: pe of shape %s does not fit a head size of %d" % (list(pe.shape), D)
        )
    # Broadcast dimensions get stride 0; nothing is copied.
    pe = pe.expand(B, H, T, D // 2, 2, 2)
    q_out = torch.empty((B, H, T, D), device=q.device, dtype=q.dtype)
    k_out = None if k is None else torch.empty((B, H, T, D), device=k.device, dtype=k.dtype)
    n_rows = B * H * T
    if n_rows == 0 or D == 0:
        return q_out, k_out
    k_strides = (0, 0, 0, 0) if k is None else k.stride()
    with _launch_device(q, k, pe):
        _apply_rope_kernel[lambda meta: (triton.cdiv(n_rows, meta["BLOCK_M"]),)](
            q, k, pe, q_out, k_out, n_rows, H, T, D, *q.stride(), *k_strides, *pe.stride(),
            HAS_K=k is not None, BLOCK_D2=triton.next_power_of_2(D // 2),
        )
    return q_out, k_out
