"""Triton kernels of the package.

Kept as plain Python: Triton compiles a kernel from its source text.
"""

import triton
import triton.language as tl

# ActivationType values, as constexprs the kernels can compare against.
_ACT_GELU = tl.constexpr(1)
_ACT_GELU_TANH = tl.constexpr(2)
_ACT_SILU = tl.constexpr(3)


@triton.jit
def _apply_activation(y, ACTIVATION_METHOD: tl.constexpr):
    if ACTIVATION_METHOD == _ACT_GELU:
        y = 0.5 * y * (1.0 + tl.math.erf(y * 0.7071067811865476))
    elif ACTIVATION_METHOD == _ACT_GELU_TANH:
        inner = 0.7978845608028654 * (y + 0.044715 * y * y * y)
        # tanh(u) = 2 * sigmoid(2u) - 1
        y = 0.5 * y * (2.0 * tl.sigmoid(2.0 * inner))
    elif ACTIVATION_METHOD == _ACT_SILU:
        y = y * tl.sigmoid(y)
    return y


@triton.jit
def _fuse_mul_bias_scale_residual(
    x_ptr,
    act_scale_ptr,
    w_scale_ptr,
    bias_ptr,
    gate_ptr,
    residual_ptr,
    out_ptr,
    N,
    gate_rows,
    stride_xm,
    stride_xn,
    stride_rm,
    stride_rn,
    stride_om,
    stride_on,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr,
):
    """One program per row m of an [M, N] product x:

    out[m, n] = residual[m, n] + gate[m // gate_rows, n]
                * act(x[m, n] * act_scale[m] * w_scale[n] + bias[n])

    act_scale is one value with ACT_PER_TENSOR, w_scale one value with
    WEIGHT_PER_TENSOR; the gate (contiguous [M // gate_rows, N]) and the
    residual are skipped when passed as None. BLOCK_SIZE must cover N.
    """
    row = tl.program_id(0).to(tl.int64)
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < N

    y = tl.load(x_ptr + row * stride_xm + cols * stride_xn, mask=mask, other=0.0).to(tl.float32)
    if ACT_PER_TENSOR:
        a_scale = tl.load(act_scale_ptr).to(tl.float32)
    else:
        a_scale = tl.load(act_scale_ptr + row).to(tl.float32)
    if WEIGHT_PER_TENSOR:
        w_scale = tl.load(w_scale_ptr).to(tl.float32)
    else:
        w_scale = tl.load(w_scale_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    y = y * a_scale * w_scale
    if HAS_BIAS:
        y = y + tl.load(bias_ptr + cols, mask=mask, other=0.0).to(tl.float32)
    y = _apply_activation(y, ACTIVATION_METHOD)
    if gate_ptr is not None:
        gate = tl.load(gate_ptr + (row // gate_rows) * N + cols, mask=mask, other=0.0)
        y = y * gate.to(tl.float32)
    if residual_ptr is not None:
        res = tl.load(residual_ptr + row * stride_rm + cols * stride_rn, mask=mask, other=0.0)
        y = y + res.to(tl.float32)
    tl.store(out_ptr + row * stride_om + cols * stride_on, y.to(out_ptr.dtype.element_ty), mask=mask)
