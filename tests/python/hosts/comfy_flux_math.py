"""ComfyUI's Flux attention and rotary functions, a stand-in for the tests.

Mirrors comfy/ldm/flux/math.py of comfyanonymous/ComfyUI at revision
040a3243468ecefd1f2802592d90458f1ce4d65f, with `attention_pytorch` of
comfy/ldm/modules/attention.py, which math.py imports as
`optimized_attention`, for its skip_reshape=True calls. `rope` computes on the
positions' device (ComfyUI moves MPS, XPU and DirectML positions to the CPU
first) and splits its last axis with a reshape where ComfyUI uses einops,
raising einops' error for positions that are not [batch, tokens].
"""

import torch
from torch import Tensor


def optimized_attention(q, k, v, heads, mask=None, skip_reshape=False):
    # attention_pytorch, for the skip_reshape=True calls of the Flux layers.
    assert skip_reshape
    b, _, _, dim_head = q.shape
    if mask is not None:
        if mask.ndim == 2:
            mask = mask.unsqueeze(0)
        if mask.ndim == 3:
            mask = mask.unsqueeze(1)
    out = torch.nn.functional.scaled_dot_product_attention(q, k, v, attn_mask=mask, dropout_p=0.0, is_causal=False)
    return out.transpose(1, 2).reshape(b, -1, heads * dim_head)


def attention(q: Tensor, k: Tensor, v: Tensor, pe: Tensor, mask=None) -> Tensor:
    q_shape = q.shape
    k_shape = k.shape
    if pe is not None:
        q = q.to(dtype=pe.dtype).reshape(*q.shape[:-1], -1, 1, 2)
        k = k.to(dtype=pe.dtype).reshape(*k.shape[:-1], -1, 1, 2)
        q = (pe[..., 0] * q[..., 0] + pe[..., 1] * q[..., 1]).reshape(*q_shape).type_as(v)
        k = (pe[..., 0] * k[..., 0] + pe[..., 1] * k[..., 1]).reshape(*k_shape).type_as(v)
    heads = q.shape[1]
    return optimized_attention(q, k, v, heads, skip_reshape=True, mask=mask)


def rope(pos: Tensor, dim: int, theta: int) -> Tensor:
    """Rotary table [b, n, dim // 2, 2, 2] for positions ``pos`` [b, n]."""
    assert dim % 2 == 0
    scale = torch.linspace(0, (dim - 2) / dim, steps=dim // 2, dtype=torch.float64, device=pos.device)
    omega = 1.0 / (theta**scale)
    out = torch.einsum("...n,d->...nd", pos.to(dtype=torch.float32), omega)
    out = torch.stack([torch.cos(out), -torch.sin(out), torch.sin(out), torch.cos(out)], dim=-1)
    # ComfyUI splits the last axis with einops' "b n d (i j) -> b n d i j", which
    # refuses (EinopsError, a RuntimeError) positions that are not [batch, tokens].
    if out.ndim != 4:
        raise RuntimeError(
            'Error while processing rearrange-reduction pattern "b n d (i j) -> b n d i j". '
            "Wrong shape: expected 4 dims. Received {}-dim tensor.".format(out.ndim)
        )
    out = out.reshape(*out.shape[:-1], 2, 2)
    return out.to(dtype=torch.float32, device=pos.device)


def apply_rope(xq: Tensor, xk: Tensor, freqs_cis: Tensor):
    xq_ = xq.to(dtype=freqs_cis.dtype).reshape(*xq.shape[:-1], -1, 1, 2)
    xk_ = xk.to(dtype=freqs_cis.dtype).reshape(*xk.shape[:-1], -1, 1, 2)
    xq_out = freqs_cis[..., 0] * xq_[..., 0] + freqs_cis[..., 1] * xq_[..., 1]
    xk_out = freqs_cis[..., 0] * xk_[..., 0] + freqs_cis[..., 1] * xk_[..., 1]
    return xq_out.reshape(*xq.shape).type_as(xq), xk_out.reshape(*xk.shape).type_as(xk)
