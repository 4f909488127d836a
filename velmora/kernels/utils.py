"""Switches and FP8 helpers shared by the package's kernels."""

import contextlib
import enum
import math
import os

import torch

_TRUE_WORDS = ("1", "true", "yes", "on")
_FALSE_WORDS = ("0", "false", "no", "off", "")

_FP8_DTYPES = tuple(
    getattr(torch, name)
    for name in ("float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz")
    if hasattr(torch, name)
)


def _env_flag(name, default):
    # Read at every call so that tests and launchers may flip a switch late.
    raw = os.environ.get(name)
    if raw is None:
        return default
    word = raw.strip().lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    raise RuntimeError(
        "%s must be one of 1/true/yes/on or 0/false/no/off, got %r" % (name, raw)
    )


def enabled_triton_autotune_cache():
    """True when the Triton autotuner should keep its choices in Triton's cache."""
    return _env_flag("VELMORA_TRITON_AUTOTUNE_CACHE", False)


def force_torch_scaled_mm():
    """True when FP8 linears should always multiply through the native scaled mm."""
    return _env_flag("VELMORA_FORCE_TORCH_SCALED_MM", False)


class QuantType(enum.Enum):
    PER_TENSOR = "per_tensor"
    PER_TOKEN = "per_token"


def _launch_device(*tensors):
    """Context for a Triton launch over ``tensors`` (None skipped).

    Triton takes raw pointers and launches on the current CUDA device, not on
    the tensors' one: every tensor must live on one device, made current here.
    """
    given = [t for t in tensors if t is not None]
    device = given[0].device
    for t in given[1:]:
        if t.device != device:
            raise RuntimeError("expected all tensors on %s, got one on %s" % (device, t.device))
    if device.type == "cuda":
        return torch.cuda.device(device)
    return contextlib.nullcontext()


def _token_rows(x):
    """x as [tokens, features]."""
    if x.shape[-1]:
        return x.reshape(-1, x.shape[-1])
    # With no features there is nothing to infer a -1 from.
    return x.reshape(math.prod(x.shape[:-1]), 0)


# Keeps an all-zero tensor or row from dividing by zero.
_MIN_SCALE = 1e-12


def fp8_quantize(x, fp8_dtype, quant_type):
    """Quantise ``x`` to ``fp8_dtype``; returns ``(q, scale)`` with ``x ~= q * scale``.

    ``scale`` is float32 on ``x``'s device: one element for PER_TENSOR, a column
    ``[rows, 1]`` of ``x`` flattened to two dimensions for PER_TOKEN. On CUDA a
    Triton kernel finds the amax, the scale and the cast in one pass per row
    (per tensor: one reduction for the amax, then one pass for the cast).
    """
    if not isinstance(x, torch.Tensor) or not x.is_floating_point():
        raise RuntimeError("fp8_quantize expects a floating-point tensor")
    if fp8_dtype not in _FP8_DTYPES:
        raise RuntimeError("fp8_quantize expects an FP8 dtype, got %s" % (fp8_dtype,))
    if not isinstance(quant_type, QuantType):
        raise RuntimeError("fp8_quantize expects a QuantType, got %r" % (quant_type,))
    if quant_type is QuantType.PER_TOKEN and x.dim() == 0:
        raise RuntimeError("fp8_quantize with PER_TOKEN needs a tensor of at least one dimension")
    if x.is_cuda:
        return _fp8_quantize_triton(x, fp8_dtype, quant_type)
    return _fp8_quantize_torch(x, fp8_dtype, quant_type)


def _fp8_quantize_torch(x, fp8_dtype, quant_type):
    fp8_max = torch.finfo(fp8_dtype).max
    xf = x.float()
    if quant_type is QuantType.PER_TENSOR:
        amax = xf.abs().amax() if xf.numel() else xf.new_zeros(())
        scale = (amax / fp8_max).clamp(min=_MIN_SCALE).reshape(1)
        q = (xf / scale).clamp(-fp8_max, fp8_max).to(fp8_dtype)
        return q, scale
    rows = _token_rows(xf)
    if rows.shape[1] == 0:
        amax = rows.new_zeros((rows.shape[0], 1))
    else:
        amax = rows.abs().amax(dim=1, keepdim=True)
    scale = (amax / fp8_max).clamp(min=_MIN_SCALE)
    q = (rows / scale).clamp(-fp8_max, fp8_max).to(fp8_dtype).reshape(x.shape)
    return q, scale


def _fp8_cvt_from_f32(device_type, capability):
    """True when the quantisation kernels convert float32 to FP8 in one
    instruction (inline PTX, sm_89 and later) rather than with integers.

    Triton's interpreter runs no inline assembly: while it is on, the integer
    road, whatever the device. Its switch is read at every call, as Triton does.
    """
    import triton

    if triton.knobs.runtime.interpret:
        return False
    return device_type == "cuda" and capability >= (8, 9)


def _fp8_cast_options(fp8_dtype, device):
    """The FP8 format and cast road of the quantisation kernels."""
    if fp8_dtype not in (torch.float8_e4m3fn, torch.float8_e5m2):
        raise RuntimeError("fp8_quantize on the GPU takes float8_e4m3fn or float8_e5m2, got %s" % (fp8_dtype,))
    capability = torch.cuda.get_device_capability(device) if device.type == "cuda" else None
    return dict(E4M3=fp8_dtype == torch.float8_e4m3fn, CVT_FROM_F32=_fp8_cvt_from_f32(device.type, capability))


def _fp8_quantize_triton(x, fp8_dtype, quant_type):
    import triton

    from .triton_kernels import _fp8_quantize_rows_kernel, _fp8_quantize_tensor_kernel

    fp8_max = torch.finfo(fp8_dtype).max
    cast = _fp8_cast_options(fp8_dtype, x.device)
    if quant_type is QuantType.PER_TENSOR:
        x = x.contiguous()
        q = torch.empty(x.shape, device=x.device, dtype=fp8_dtype)
        scale = torch.empty(1, device=x.device, dtype=torch.float32)
        if x.numel() == 0:
            return q, scale.fill_(_MIN_SCALE)
        # One read of x for the amax, without a temporary of |x|.
        amax = torch.linalg.vector_norm(x, float("inf"), dtype=torch.float32)
        BLOCK = 4096
        with _launch_device(x):
            # The kernels write FP8 bits: Triton has no e4m3 type before sm_89.
            _fp8_quantize_tensor_kernel[(triton.cdiv(x.numel(), BLOCK),)](
                x, q.view(torch.uint8), amax, scale, x.numel(), fp8_max, _MIN_SCALE, BLOCK=BLOCK, num_warps=8,
                **cast,
            )
        return q, scale
    rows = _token_rows(x)
    M, K = rows.shape
    q = torch.empty((M, K), device=x.device, dtype=fp8_dtype)
    scale = torch.empty((M, 1), device=x.device, dtype=torch.float32)
    if M == 0:
        return q.reshape(x.shape), scale
    BLOCK_K = min(max(triton.next_power_of_2(K), 16), 4096)
    with _launch_device(x):
        _fp8_quantize_rows_kernel[(M,)](
            rows, q.view(torch.uint8), scale, K, rows.stride(0), rows.stride(1), fp8_max, _MIN_SCALE,
            BLOCK_K=BLOCK_K, num_warps=4 if BLOCK_K <= 1024 else 8, **cast,
        )
    return q.reshape(x.shape), scale
