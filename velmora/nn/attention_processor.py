"""Attention function and diffusers attention processors for Flux blocks.

The processors are plain callables in diffusers' processor protocol; they do
not import diffusers, so this module loads in hosts without it (ComfyUI).
"""

import torch
import torch.nn.functional as F

import velmora  # noqa: F401  (registers the velmora_cuda operators)

from .call_rules import (
    TORCH_ATTENTION,
    HostClassMethod,
    HostFunction,
    _calls_no_user_code,
    _host_attribute,
    _runs_host_code,
    _torch_attention_is_own,
)
from .functional import share_fp8_activations, triton_apply_rope

velmora_cuda = torch.ops.velmora_cuda

__all__ = ["FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0", "opt_scaled_dot_product_attention"]


def opt_scaled_dot_product_attention(q, k, v):
    """Attention over [batch, heads, tokens, head_dim] without mask or dropout.

    cuDNN's attention kernel where it takes the call; the operator falls back
    to ATen's attention by itself (always on the CPU). Where a package replaced
    torch.nn.functional.scaled_dot_product_attention, or a TorchFunctionMode is
    active, the function found there computes, as in the hosts.
    """
    if not _torch_attention_is_own():
        return F.scaled_dot_product_attention(q, k, v)
    return velmora_cuda.cudnn_scaled_dot_product_attention(q, k, v)


def _rotation_table(freqs, device):
    """diffusers' real rotary form as the 2x2 rotation per pair that
    ``triton_apply_rope`` takes.

    (cos, sin) tables of [tokens, head_dim] rotate interleaved pairs:
    out[2i] = x[2i] cos[2i] - x[2i+1] sin[2i] and
    out[2i+1] = x[2i] sin[2i+1] + x[2i+1] cos[2i+1]. The table is
    [tokens, head_dim // 2, 2, 2] in the tables' dtype, so the products run in
    the precision diffusers uses; q and k then rotate in one pass.
    """
    cos, sin = (t.to(device) for t in freqs)
    cos = cos.reshape(*cos.shape[:-1], -1, 2)
    sin = sin.reshape(*sin.shape[:-1], -1, 2)
    even = torch.stack([cos[..., 0], -sin[..., 0]], dim=-1)
    odd = torch.stack([sin[..., 1], cos[..., 1]], dim=-1)
    return torch.stack([even, odd], dim=-2)


def _heads(t, batch_size, heads, head_dim):
    return t.view(batch_size, -1, heads, head_dim).transpose(1, 2)


def _shareable(t, projections):
    """(t,) when the FP8 ``projections`` of t may share its quantisation, else ().

    Only where their calls run no user code (hooks, a user's forward): such
    code could write into t in place where the sharing cannot see it (under
    inference_mode, through .data). Compiled code shares nothing (see
    share_fp8_activations), so it asks nothing either.
    """
    if torch.compiler.is_compiling():
        return ()
    return (t,) if all(_calls_no_user_code(p) for p in projections) else ()


def _check_rotary_tokens(query, image_rotary_emb):
    """Refuse a rotary table for another token count as diffusers does.

    diffusers multiplies q [batch, heads, tokens, head_dim] by its cos table
    [tokens, head_dim] and fails in that broadcast, naming q's count first;
    the rotation table here would name them the other way round.
    """
    tokens = image_rotary_emb[0].shape[-2]
    if tokens != 1 and tokens != query.shape[2]:
        raise RuntimeError(
            "The size of tensor a (%d) must match the size of tensor b (%d) at non-singleton dimension 2"
            % (query.shape[2], tokens)
        )


_DIFFUSERS_ATTENTION = "diffusers.models.attention_processor"


class _FluxAttnProcessor:
    """Shared body of the two processors; they differ only in the projections.

    Each recomputes a diffusers processor (_diffusers_class), whose __call__
    calls apply_rotary_emb by its name in diffusers' embeddings and PyTorch's
    attention. Where any of that is not diffusers' or PyTorch's own, or a
    TorchFunctionMode is active, diffusers' processor computes instead."""

    _diffusers_class = None
    _host_code = ()
    # Read by the host-code rules, which know no processor's host class.
    _host_class = None
    _other_host_classes = ()

    def _sample_projections(self, attn):
        """The modules that project hidden_states to q, k and v."""
        raise NotImplementedError

    def _context_projections(self, attn):
        raise NotImplementedError

    def _sample_qkv(self, attn, hidden_states):
        raise NotImplementedError

    def _context_qkv(self, attn, encoder_hidden_states):
        raise NotImplementedError

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        if not _runs_host_code(self, type(self)):
            diffusers_class = _host_attribute(_DIFFUSERS_ATTENTION, self._diffusers_class)
            if diffusers_class is not None:
                return diffusers_class()(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        batch_size = (hidden_states if encoder_hidden_states is None else encoder_hidden_states).shape[0]

        # FP8 projections of one input quantise it once between them.
        with share_fp8_activations(*_shareable(hidden_states, self._sample_projections(attn))):
            query, key, value = self._sample_qkv(attn, hidden_states)
        head_dim = key.shape[-1] // attn.heads
        query, key, value = (_heads(t, batch_size, attn.heads, head_dim) for t in (query, key, value))
        if attn.norm_q is not None:
            query = attn.norm_q(query)
        if attn.norm_k is not None:
            key = attn.norm_k(key)

        if encoder_hidden_states is not None:
            with share_fp8_activations(*_shareable(encoder_hidden_states, self._context_projections(attn))):
                context_qkv = self._context_qkv(attn, encoder_hidden_states)
            c_query, c_key, c_value = (_heads(t, batch_size, attn.heads, head_dim) for t in context_qkv)
            if attn.norm_added_q is not None:
                c_query = attn.norm_added_q(c_query)
            if attn.norm_added_k is not None:
                c_key = attn.norm_added_k(c_key)
            # Text tokens first, as the rotary table is laid out.
            query = torch.cat([c_query, query], dim=2)
            key = torch.cat([c_key, key], dim=2)
            value = torch.cat([c_value, value], dim=2)

        if image_rotary_emb is not None:
            _check_rotary_tokens(query, image_rotary_emb)
            query, key = triton_apply_rope(query, key, _rotation_table(image_rotary_emb, query.device))

        if attention_mask is None:
            out = opt_scaled_dot_product_attention(query, key, value)
        else:
            out = F.scaled_dot_product_attention(query, key, value, attn_mask=attention_mask)
        out = out.transpose(1, 2).reshape(batch_size, -1, attn.heads * head_dim).to(query.dtype)

        if encoder_hidden_states is None:
            return out
        text_tokens = encoder_hidden_states.shape[1]
        context_out, out = out[:, :text_tokens], out[:, text_tokens:]
        out = attn.to_out[1](attn.to_out[0](out))
        context_out = attn.to_add_out(context_out)
        return out, context_out


def _diffusers_processor_code(class_name):
    return (
        HostClassMethod(_DIFFUSERS_ATTENTION, class_name + ".__call__"),
        HostFunction("diffusers.models.embeddings", "apply_rotary_emb"),
        TORCH_ATTENTION,
    )


class FluxAttnProcessor2_0(_FluxAttnProcessor):
    """Processor for a Flux attention with separate q, k and v projections."""

    _diffusers_class = "FluxAttnProcessor2_0"
    _host_code = _diffusers_processor_code(_diffusers_class)

    def _sample_projections(self, attn):
        return attn.to_q, attn.to_k, attn.to_v

    def _context_projections(self, attn):
        return attn.add_q_proj, attn.add_k_proj, attn.add_v_proj

    def _sample_qkv(self, attn, hidden_states):
        return attn.to_q(hidden_states), attn.to_k(hidden_states), attn.to_v(hidden_states)

    def _context_qkv(self, attn, encoder_hidden_states):
        return (
            attn.add_q_proj(encoder_hidden_states),
            attn.add_k_proj(encoder_hidden_states),
            attn.add_v_proj(encoder_hidden_states),
        )


class FusedFluxAttnProcessor2_0(_FluxAttnProcessor):
    """Processor for a Flux attention whose projections were fused (to_qkv, to_added_qkv)."""

    _diffusers_class = "FusedFluxAttnProcessor2_0"
    _host_code = _diffusers_processor_code(_diffusers_class)

    def _sample_projections(self, attn):
        return (attn.to_qkv,)

    def _context_projections(self, attn):
        return (attn.to_added_qkv,)

    def _sample_qkv(self, attn, hidden_states):
        qkv = attn.to_qkv(hidden_states)
        return torch.split(qkv, qkv.shape[-1] // 3, dim=-1)

    def _context_qkv(self, attn, encoder_hidden_states):
        qkv = attn.to_added_qkv(encoder_hidden_states)
        return torch.split(qkv, qkv.shape[-1] // 3, dim=-1)
