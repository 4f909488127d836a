"""ComfyUI's rounding of patched weights to their storage dtype (comfy.float).

comfy/float.py of comfyanonymous/ComfyUI is not stored at the pinned revision
040a3243468ecefd1f2802592d90458f1ce4d65f; mirrored from the stored revision
07327501df3dd7138d494cc4eebcf5727a4c7468: `stochastic_rounding` (a plain cast
for float32, float16 and bfloat16 and any other non-FP8 dtype; seeded
stochastic rounding for float8_e4m3fn and float8_e5m2) with its helpers.

The other stored revision, eac1f732c84cdbcef2bfc87c07db449ac5767f82, rounds
into `torch.empty_like(value, dtype=dtype)` in slices along the first
dimension (`manual_stochastic_round_to_float8` then returns the float16 values
and `copy_` casts them). Below 4096 * 4096 elements that is a single slice
drawing the same random numbers, and `copy_` casts as `.to` does, so the two
agree on every tensor of one or more dimensions the tests round; a 0-dim
tensor, which the sliced form cannot index, is never rounded by them.
"""

import torch


def calc_mantissa(abs_x, exponent, normal_mask, MANTISSA_BITS, EXPONENT_BIAS, generator=None):
    mantissa_scaled = torch.where(
        normal_mask,
        (abs_x / (2.0 ** (exponent - EXPONENT_BIAS)) - 1.0) * (2**MANTISSA_BITS),
        (abs_x / (2.0 ** (-EXPONENT_BIAS + 1 - MANTISSA_BITS))),
    )
    mantissa_scaled += torch.rand(
        mantissa_scaled.size(), dtype=mantissa_scaled.dtype, layout=mantissa_scaled.layout,
        device=mantissa_scaled.device, generator=generator,
    )
    return mantissa_scaled.floor() / (2**MANTISSA_BITS)


def manual_stochastic_round_to_float8(x, dtype, generator=None):
    if dtype == torch.float8_e4m3fn:
        EXPONENT_BITS, MANTISSA_BITS, EXPONENT_BIAS = 4, 3, 7
    elif dtype == torch.float8_e5m2:
        EXPONENT_BITS, MANTISSA_BITS, EXPONENT_BIAS = 5, 2, 15
    else:
        raise ValueError("Unsupported dtype")

    x = x.half()
    sign = torch.sign(x)
    abs_x = x.abs()
    sign = torch.where(abs_x == 0, 0, sign)

    exponent = torch.clamp(torch.floor(torch.log2(abs_x)) + EXPONENT_BIAS, 0, 2**EXPONENT_BITS - 1)
    normal_mask = ~(exponent == 0)

    abs_x[:] = calc_mantissa(abs_x, exponent, normal_mask, MANTISSA_BITS, EXPONENT_BIAS, generator=generator)

    sign *= torch.where(
        normal_mask,
        (2.0 ** (exponent - EXPONENT_BIAS)) * (1.0 + abs_x),
        (2.0 ** (-EXPONENT_BIAS + 1)) * abs_x,
    )
    del abs_x
    return sign.to(dtype=dtype)


def stochastic_rounding(value, dtype, seed=0):
    if dtype == torch.float32:
        return value.to(dtype=torch.float32)
    if dtype == torch.float16:
        return value.to(dtype=torch.float16)
    if dtype == torch.bfloat16:
        return value.to(dtype=torch.bfloat16)
    if dtype == torch.float8_e4m3fn or dtype == torch.float8_e5m2:
        generator = torch.Generator(device=value.device)
        generator.manual_seed(seed)
        return manual_stochastic_round_to_float8(value, dtype, generator=generator)

    return value.to(dtype=dtype)
