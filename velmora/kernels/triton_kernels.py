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


# Columns of a row that the epilogue holds in registers at once. A whole row
# of Flux's widest products (N = 12288 to 21504) in one block spills.
_EPILOGUE_TILE = tl.constexpr(2048)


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
    residual are skipped when passed as None. BLOCK_SIZE must cover N; the
    row is walked in tiles of at most _EPILOGUE_TILE columns.
    """
    TILE: tl.constexpr = min(BLOCK_SIZE, _EPILOGUE_TILE)
    row = tl.program_id(0).to(tl.int64)
    if ACT_PER_TENSOR:
        a_scale = tl.load(act_scale_ptr).to(tl.float32)
    else:
        a_scale = tl.load(act_scale_ptr + row).to(tl.float32)
    for start in range(0, N, TILE):
        cols = start + tl.arange(0, TILE)
        mask = cols < N
        y = tl.load(x_ptr + row * stride_xm + cols * stride_xn, mask=mask, other=0.0).to(tl.float32)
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


def _interpreter_prune(configs, named_args, **kwargs):
    # Triton's interpreter cannot time a launch: take the first choice there.
    if triton.knobs.runtime.interpret:
        return configs[:1]
    return configs


# FP8 quantisation keeps NaN: Triton's maximum and minimum drop a NaN operand
# by default, which would let a NaN input pass as a saturated finite value
# (or shrink the scale of its whole tensor) instead of showing up.
_KEEP_NAN = tl.constexpr(tl.PropagateNan.ALL)


@triton.jit
def _max_keeping_nan(a, b):
    return tl.maximum(a, b, propagate_nan=_KEEP_NAN)


@triton.jit
def _fp8_bits_by_cvt(x, E4M3: tl.constexpr):
    # The pair conversion with x as both halves; the low byte is ours.
    if E4M3:
        pair = tl.inline_asm_elementwise("cvt.rn.satfinite.e4m3x2.f32 $0, $1, $1;", "=h,f", [x],
                                         dtype=tl.int16, is_pure=True, pack=1)
    else:
        pair = tl.inline_asm_elementwise("cvt.rn.satfinite.e5m2x2.f32 $0, $1, $1;", "=h,f", [x],
                                         dtype=tl.int16, is_pure=True, pack=1)
    return pair.to(tl.uint8)


@triton.jit
def _fp8_bits_by_integers(x, E4M3: tl.constexpr):
    MANTISSA: tl.constexpr = 3 if E4M3 else 2
    BIAS: tl.constexpr = 7 if E4M3 else 15
    LARGEST: tl.constexpr = 0x7E if E4M3 else 0x7B
    # A float32 power of two whose ulp is the format's subnormal step
    # (2**-9, 2**-16): adding it rounds |x| to that step, to nearest even.
    SUBNORMAL_ROUNDER: tl.constexpr = 16384.0 if E4M3 else 128.0
    ROUNDER_BITS: tl.constexpr = (127 + 14) << 23 if E4M3 else (127 + 7) << 23
    SHIFT: tl.constexpr = 23 - MANTISSA
    bits = x.to(tl.int32, bitcast=True)
    sign = (bits >> 24) & 0x80
    magnitude = bits & 0x7FFFFFFF
    # Normal results: drop the mantissa bits to nearest even and rebias the
    # exponent; a carry out of the mantissa moves into the exponent.
    rounded = magnitude + ((1 << (SHIFT - 1)) - 1) + ((magnitude >> SHIFT) & 1)
    normal = tl.minimum((rounded - ((127 - BIAS) << 23)) >> SHIFT, LARGEST)
    subnormal = (tl.abs(x) + SUBNORMAL_ROUNDER).to(tl.int32, bitcast=True) - ROUNDER_BITS
    code = tl.where(magnitude < ((128 - BIAS) << 23), subnormal, normal)
    code = tl.where(magnitude > 0x7F800000, 0x7F, code)
    return (code | sign).to(tl.uint8)


@triton.jit
def _fp8_bits(x, E4M3: tl.constexpr, CVT_FROM_F32: tl.constexpr):
    """The bits of float32 x (within the format's range, or NaN) in
    float8_e4m3fn (E4M3) or float8_e5m2, rounded once to nearest even, as
    PyTorch casts. Triton's own cast goes through float16 below sm_90 (two
    roundings) and has no e4m3 below sm_89: the hardware conversion from
    float32 is used where the GPU has it (CVT_FROM_F32, sm_89 on), integer
    arithmetic elsewhere."""
    if CVT_FROM_F32:
        return _fp8_bits_by_cvt(x, E4M3)
    else:
        return _fp8_bits_by_integers(x, E4M3)


@triton.jit
def _fp8_quantize_rows_kernel(
    x_ptr,
    q_ptr,
    scale_ptr,
    K,
    stride_xm,
    stride_xk,
    fp8_max,
    min_scale,
    BLOCK_K: tl.constexpr,
    E4M3: tl.constexpr,
    CVT_FROM_F32: tl.constexpr,
):
    """One program per row m of x [M, K]: scale[m] = max(amax(|x[m]|) / fp8_max,
    min_scale) and q[m] = clamp(x[m] / scale[m]) as FP8 bits (q contiguous
    bytes). Divisions round to nearest, as on the CPU."""
    row = tl.program_id(0).to(tl.int64)
    x_row = x_ptr + row * stride_xm
    amax = tl.zeros((BLOCK_K,), dtype=tl.float32)
    for start in range(0, K, BLOCK_K):
        cols = start + tl.arange(0, BLOCK_K)
        x = tl.load(x_row + cols * stride_xk, mask=cols < K, other=0.0).to(tl.float32)
        amax = tl.maximum(amax, tl.abs(x), propagate_nan=_KEEP_NAN)
    amax = tl.reduce(amax, 0, _max_keeping_nan)
    scale = tl.maximum(tl.div_rn(amax, fp8_max), min_scale, propagate_nan=_KEEP_NAN)
    tl.store(scale_ptr + row, scale)
    # The second read of the row mostly hits the cache.
    for start in range(0, K, BLOCK_K):
        cols = start + tl.arange(0, BLOCK_K)
        mask = cols < K
        x = tl.load(x_row + cols * stride_xk, mask=mask, other=0.0).to(tl.float32)
        q = tl.clamp(tl.div_rn(x, scale), -fp8_max, fp8_max, propagate_nan=_KEEP_NAN)
        tl.store(q_ptr + row * K + cols, _fp8_bits(q, E4M3, CVT_FROM_F32), mask=mask)


@triton.jit
def _fp8_quantize_tensor_kernel(
    x_ptr,
    q_ptr,
    amax_ptr,
    scale_ptr,
    numel,
    fp8_max,
    min_scale,
    BLOCK: tl.constexpr,
    E4M3: tl.constexpr,
    CVT_FROM_F32: tl.constexpr,
):
    """Casts a contiguous x to FP8 bits (q) with the one scale
    max(amax / fp8_max, min_scale); program 0 also stores that scale."""
    pid = tl.program_id(0)
    amax = tl.load(amax_ptr).to(tl.float32)
    scale = tl.maximum(tl.div_rn(amax, fp8_max), min_scale, propagate_nan=_KEEP_NAN)
    if pid == 0:
        tl.store(scale_ptr, scale)
    offs = pid.to(tl.int64) * BLOCK + tl.arange(0, BLOCK)
    mask = offs < numel
    x = tl.load(x_ptr + offs, mask=mask, other=0.0).to(tl.float32)
    q = tl.clamp(tl.div_rn(x, scale), -fp8_max, fp8_max, propagate_nan=_KEEP_NAN)
    tl.store(q_ptr + offs, _fp8_bits(q, E4M3, CVT_FROM_F32), mask=mask)


@triton.jit
def _rms_norm_4d_jit(
    x_ptr,
    w_ptr,
    b_ptr,
    out_ptr,
    n_rows,
    H,
    T,
    D,
    stride_xb,
    stride_xh,
    stride_xt,
    stride_xd,
    eps,
    HAS_WEIGHT: tl.constexpr,
    HAS_BIAS: tl.constexpr,
    BLOCK_D: tl.constexpr,
    BLOCK_M: tl.constexpr,
):
    """RMS norm over the last dimension of x [B, H, T, D] (any strides), in
    float32, written to the contiguous out; BLOCK_M rows per program."""
    rows = tl.program_id(0).to(tl.int64) * BLOCK_M + tl.arange(0, BLOCK_M)
    cols = tl.arange(0, BLOCK_D)
    row_mask = rows < n_rows
    col_mask = cols < D
    mask = row_mask[:, None] & col_mask[None, :]
    t = rows % T
    h = (rows // T) % H
    b = rows // (T * H)
    x_offs = b * stride_xb + h * stride_xh + t * stride_xt
    x = tl.load(x_ptr + x_offs[:, None] + cols[None, :] * stride_xd, mask=mask, other=0.0).to(tl.float32)
    # Correctly rounded: Triton's '/' and sqrt are approximate on the GPU.
    mean_square = tl.div_rn(tl.sum(x * x, axis=1), D * 1.0)
    rstd = tl.div_rn(1.0, tl.sqrt_rn(mean_square + eps))
    y = x * rstd[:, None]
    if HAS_WEIGHT:
        y = y * tl.load(w_ptr + cols, mask=col_mask, other=0.0).to(tl.float32)[None, :]
    if HAS_BIAS:
        y = y + tl.load(b_ptr + cols, mask=col_mask, other=0.0).to(tl.float32)[None, :]
    tl.store(out_ptr + rows[:, None] * D + cols[None, :], y.to(out_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _apply_rope_jit(
    q_ptr,
    k_ptr,
    pe_ptr,
    q_out_ptr,
    k_out_ptr,
    n_rows,
    H,
    T,
    D,
    stride_qb,
    stride_qh,
    stride_qt,
    stride_qd,
    stride_kb,
    stride_kh,
    stride_kt,
    stride_kd,
    stride_pb,
    stride_ph,
    stride_pt,
    stride_pi,
    stride_pr,
    stride_pc,
    HAS_K: tl.constexpr,
    BLOCK_D2: tl.constexpr,
    BLOCK_M: tl.constexpr,
):
    """Rotates each pair (x[2i], x[2i+1]) of q and k [B, H, T, D] by the 2x2
    matrix pe[b, h, t, i] (pe's dtype, broadcast dims with stride 0):
    out[2i + r] = pe[.., i, r, 0] * x[2i] + pe[.., i, r, 1] * x[2i+1].
    Outputs are contiguous; k is skipped unless HAS_K."""
    rows = tl.program_id(0).to(tl.int64) * BLOCK_M + tl.arange(0, BLOCK_M)
    pairs = tl.arange(0, BLOCK_D2)
    mask = (rows < n_rows)[:, None] & (pairs < D // 2)[None, :]
    t = rows % T
    h = (rows // T) % H
    b = rows // (T * H)
    pe = pe_ptr + (b * stride_pb + h * stride_ph + t * stride_pt)[:, None] + pairs[None, :] * stride_pi
    pe_ty = pe_ptr.dtype.element_ty
    p00 = tl.load(pe, mask=mask, other=0.0)
    p01 = tl.load(pe + stride_pc, mask=mask, other=0.0)
    p10 = tl.load(pe + stride_pr, mask=mask, other=0.0)
    p11 = tl.load(pe + stride_pr + stride_pc, mask=mask, other=0.0)
    out_offs = rows[:, None] * D + 2 * pairs[None, :]

    q = q_ptr + (b * stride_qb + h * stride_qh + t * stride_qt)[:, None] + (2 * pairs[None, :]) * stride_qd
    q0 = tl.load(q, mask=mask, other=0.0).to(pe_ty)
    q1 = tl.load(q + stride_qd, mask=mask, other=0.0).to(pe_ty)
    tl.store(q_out_ptr + out_offs, (p00 * q0 + p01 * q1).to(q_out_ptr.dtype.element_ty), mask=mask)
    tl.store(q_out_ptr + out_offs + 1, (p10 * q0 + p11 * q1).to(q_out_ptr.dtype.element_ty), mask=mask)
    if HAS_K:
        k = k_ptr + (b * stride_kb + h * stride_kh + t * stride_kt)[:, None] + (2 * pairs[None, :]) * stride_kd
        k0 = tl.load(k, mask=mask, other=0.0).to(pe_ty)
        k1 = tl.load(k + stride_kd, mask=mask, other=0.0).to(pe_ty)
        tl.store(k_out_ptr + out_offs, (p00 * k0 + p01 * k1).to(k_out_ptr.dtype.element_ty), mask=mask)
        tl.store(k_out_ptr + out_offs + 1, (p10 * k0 + p11 * k1).to(k_out_ptr.dtype.element_ty), mask=mask)


# Rows per program and warps of the row kernels: tuned per problem size.
_ROW_CONFIGS = [triton.Config({"BLOCK_M": m}, num_warps=w) for m in (1, 4, 16) for w in (1, 4)]
# RoPE holds four table entries and two operands per pair: 16 rows in one
# warp spill at Flux's head size.
_ROPE_CONFIGS = [c for c in _ROW_CONFIGS if (c.kwargs["BLOCK_M"], c.num_warps) != (16, 1)]


def _autotuned(jit_fn, configs):
    # Imported here: the autotuner reads its switch (VELMORA_TRITON_AUTOTUNE_CACHE)
    # once, at its import, so it is imported when a kernel is first used, not
    # when this module is.
    from .configmemo import cached_autotune

    return cached_autotune(
        configs=configs, key=["n_rows", "D"], prune_configs_by={"early_config_prune": _interpreter_prune}
    )(jit_fn)


_AUTOTUNED = {
    "_rms_norm_4d_kernel": (_rms_norm_4d_jit, _ROW_CONFIGS),
    "_apply_rope_kernel": (_apply_rope_jit, _ROPE_CONFIGS),
}


def __getattr__(name):
    # _rms_norm_4d_kernel and _apply_rope_kernel: the autotuned kernels, built
    # on first access and kept as module attributes from then on.
    entry = _AUTOTUNED.get(name)
    if entry is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    kernel = _autotuned(*entry)
    globals()[name] = kernel
    return kernel
