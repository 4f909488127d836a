"""Fused layer functions used by the replacement modules.

Written in plain PyTorch so that every function runs on the CPU and the GPU
alike; each one computes in the same order of operations as the host layers
it stands in for, so that replaced models keep their results.
"""

import torch
import torch.nn.functional as F

from ..kernels.activations import ActivationType
from ..kernels.utils import _FP8_DTYPES, QuantType, fp8_quantize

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


def _activate(x, method):
    if method is None or method is ActivationType.IDENTITY:
        return x
    if method is ActivationType.GELU:
        return F.gelu(x)
    if method is ActivationType.GELU_TANH:
        return F.gelu(x, approximate="tanh")
    if method is ActivationType.SILU:
        return F.silu(x)
    raise RuntimeError("unsupported activation method: %r" % (method,))


def _per_sample(mod, y):
    # A per-sample modulation of [batch, D] applies to every token of a
    # [batch, tokens, D] activation.
    if mod.dim() == 2 and y.dim() == 3:
        return mod.unsqueeze(1)
    return mod


def _dequantized_weight(weight, w_scale, weight_per_tensor):
    scale = w_scale.to(torch.float32)
    if weight_per_tensor:
        if scale.numel() != 1:
            raise RuntimeError(
                "a per-tensor weight scale must hold one value, got %d" % scale.numel()
            )
        scale = scale.reshape(())
    else:
        if scale.numel() != weight.shape[0]:
            raise RuntimeError(
                "a per-row weight scale must hold %d values, got %d"
                % (weight.shape[0], scale.numel())
            )
        scale = scale.reshape(-1, 1)
    return weight.to(torch.float32) * scale


def _fp8_linear(x, weight, w_scale, bias, act_per_tensor, weight_per_tensor):
    """float32 product of FP8-quantised activations and a scaled FP8 weight."""
    if x.shape[-1] != weight.shape[1]:
        raise RuntimeError(
            "input has %d features but the weight expects %d" % (x.shape[-1], weight.shape[1])
        )
    # Activations take the weight's FP8 format.
    act_dtype = weight.dtype if weight.dtype in _FP8_DTYPES else torch.float8_e4m3fn
    quant = QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN
    q, scale = fp8_quantize(x, act_dtype, quant)
    rows = q.reshape(-1, x.shape[-1]).to(torch.float32) * scale.reshape(-1, 1)
    y = F.linear(
        rows,
        _dequantized_weight(weight, w_scale, weight_per_tensor),
        None if bias is None else bias.to(torch.float32),
    )
    return y.reshape(*x.shape[:-1], weight.shape[0])


def act_matmul_and_act(x, weight, bias=None, lora_states=None, pre_act_method=None, post_act_method=None):
    """post_act(pre_act(x) @ weight.T + bias + lora_states)."""
    y = F.linear(_activate(x, pre_act_method), weight, bias)
    if lora_states is not None:
        y = y + lora_states
    return _activate(y, post_act_method)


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
):
    """act_matmul_and_act with an FP8 weight and FP8-quantised activations."""
    y = _fp8_linear(_activate(x, pre_act_method), weight, w_scale, bias, act_per_tensor, weight_per_tensor)
    if lora_states is not None:
        y = y + lora_states.to(torch.float32)
    return _activate(y, post_act_method).to(x.dtype)


def fuse_layer_norm_broadcast_add_mul_residual(x, normalized_shape, weight, bias, eps, scale_offset, scale, shift):
    """layer_norm(x) * (scale_offset + scale) + shift, scale and shift per sample."""
    y = F.layer_norm(x, _shape(normalized_shape), weight, bias, eps)
    return y * (scale_offset + _per_sample(scale, y)) + _per_sample(shift, y)


def fuse_linear_mul_residual(x, weight, bias, gate, residual, lora_states=None):
    """residual + gate * (x @ weight.T + bias + lora_states)."""
    y = F.linear(x, weight, bias)
    if lora_states is not None:
        y = y + lora_states
    return residual + _per_sample(gate, y) * y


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
):
    """fuse_linear_mul_residual with an FP8 weight and FP8-quantised activations."""
    y = _fp8_linear(x, weight, w_scale, bias, act_per_tensor, weight_per_tensor)
    if lora_states is not None:
        y = y + lora_states.to(torch.float32)
    y = y.to(x.dtype)
    return residual + _per_sample(gate, y) * y


def _shape(normalized_shape):
    if isinstance(normalized_shape, int):
        return (normalized_shape,)
    return tuple(normalized_shape)


def _rms_norm(x, normalized_shape, weight, bias, eps):
    ndim = len(_shape(normalized_shape))
    if ndim == 0 or ndim > x.dim() or tuple(x.shape[x.dim() - ndim:]) != _shape(normalized_shape):
        raise RuntimeError(
            "normalized_shape %s does not match the trailing sizes of an input of shape %s"
            % (list(_shape(normalized_shape)), list(x.shape))
        )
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

    With ``out`` the result is written into that tensor, which is returned.
    """
    if rms_norm:
        y = _rms_norm(x, normalized_shape, weight, bias, eps)
    else:
        y = F.layer_norm(x, _shape(normalized_shape), weight, bias, eps)
    if out is None:
        return y
    if tuple(out.shape) != tuple(y.shape):
        raise RuntimeError(
            "out has shape %s but the result has shape %s" % (list(out.shape), list(y.shape))
        )
    return out.copy_(y)


def triton_rms_norm_4d(x, normalized_shape, weight=None, bias=None, eps=1e-6):
    """RMS norm of a [batch, heads, tokens, head_dim] tensor over its last dimension."""
    if x.dim() != 4:
        raise RuntimeError("triton_rms_norm_4d expects a 4-D input, got %d dimensions" % x.dim())
    return _rms_norm(x, normalized_shape, weight, bias, eps)


def triton_apply_rope(q, k, pe):
    """Rotate q and k [batch, heads, tokens, head_dim] by the rotary table ``pe``.

    ``pe`` holds a 2x2 rotation per token and frequency pair,
    [..., tokens, head_dim // 2, 2, 2]; the products run in ``pe``'s dtype.
    """
    if q.shape[-1] % 2 or k.shape[-1] % 2:
        raise RuntimeError("rotary embedding needs an even head size")
    q_ = q.to(dtype=pe.dtype).reshape(*q.shape[:-1], -1, 1, 2)
    k_ = k.to(dtype=pe.dtype).reshape(*k.shape[:-1], -1, 1, 2)
    q_out = pe[..., 0] * q_[..., 0] + pe[..., 1] * q_[..., 1]
    k_out = pe[..., 0] * k_[..., 0] + pe[..., 1] * k_[..., 1]
    return q_out.reshape(*q.shape).type_as(q), k_out.reshape(*k.shape).type_as(k)
