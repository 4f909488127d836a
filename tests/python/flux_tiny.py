"""A tiny diffusers Flux transformer with random weights, and the converter
that swaps its layers for velmora's replacements.

Plain module (no pytest): the tests use it and so can a demo script.
Nothing is downloaded; everything runs on the CPU.
"""

import copy

import torch
from torch import nn

# Sizes of the tiny model: two heads of 16, rotary axes summing to 16.
TINY_CONFIG = dict(
    patch_size=1,
    in_channels=8,
    num_layers=2,
    num_single_layers=2,
    attention_head_dim=16,
    num_attention_heads=2,
    joint_attention_dim=24,
    pooled_projection_dim=20,
    guidance_embeds=True,
    axes_dims_rope=(4, 6, 6),
)

# The diffusers Attention children that normalise [batch, heads, tokens, head_dim].
_QK_NORM_NAMES = ("norm_q", "norm_k", "norm_added_q", "norm_added_k")


def build_tiny_flux(seed=0, dtype=torch.float32, **overrides):
    """A FluxTransformer2DModel of TINY_CONFIG (plus ``overrides``) with random weights."""
    from diffusers import FluxTransformer2DModel

    gen = torch.Generator().manual_seed(seed)
    model = FluxTransformer2DModel(**dict(TINY_CONFIG, **overrides))
    with torch.no_grad():
        for name, p in model.named_parameters():
            noise = torch.randn(p.shape, generator=gen)
            # Norm weights near one keep activations in range; everything else
            # random, so that no layer can be skipped without notice.
            p.copy_(1.0 + 0.1 * noise if "norm" in name else 0.1 * noise)
    return model.to(dtype).eval()


def tiny_flux_inputs(model, batch=2, img_tokens=12, txt_tokens=5, seed=1, dtype=torch.float32):
    """Keyword arguments for one forward pass of ``model``."""
    cfg = model.config
    gen = torch.Generator().manual_seed(seed)
    img_ids = torch.zeros(img_tokens, 3)
    img_ids[:, 1] = torch.arange(img_tokens) // 4
    img_ids[:, 2] = torch.arange(img_tokens) % 4
    inputs = dict(
        hidden_states=torch.randn(batch, img_tokens, cfg.in_channels, generator=gen).to(dtype),
        encoder_hidden_states=torch.randn(batch, txt_tokens, cfg.joint_attention_dim, generator=gen).to(dtype),
        pooled_projections=torch.randn(batch, cfg.pooled_projection_dim, generator=gen).to(dtype),
        # Flux scales these by 1000 before the sinusoidal projection; these
        # values (and the guidance) stay exact in bfloat16 after scaling, so
        # reduced-precision runs differ only by their arithmetic.
        timestep=torch.tensor([0.25, 0.5])[:batch].to(dtype),
        img_ids=img_ids,
        txt_ids=torch.zeros(txt_tokens, 3),
        return_dict=False,
    )
    if cfg.guidance_embeds:
        inputs["guidance"] = torch.full((batch,), 4.0, dtype=dtype)
    return inputs


def _replacement_for(module, name):
    from diffusers.models.embeddings import Timesteps as HostTimesteps
    from diffusers.models.normalization import RMSNorm as HostRMSNorm

    from velmora.nn import modules as vm

    if isinstance(module, vm.VelmoraModuleWrapper):
        return None
    if type(module) is HostTimesteps:
        return vm.Timesteps
    if type(module) is HostRMSNorm:
        return vm.RMSNorm4D if name.rsplit(".", 1)[-1] in _QK_NORM_NAMES else vm.RMSNorm
    if type(module) is nn.LayerNorm:
        return vm.LayerNorm
    return None


def replace_layers(model):
    """Swap every Timesteps, RMSNorm and nn.LayerNorm of ``model`` in place.

    Returns the number of modules replaced, by replacement class name.
    """
    plan = []
    for name, module in model.named_modules():
        cls = _replacement_for(module, name)
        if cls is not None:
            plan.append((name, module, cls))
    counts = {}
    for name, module, cls in plan:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        setattr(parent, child, cls(module))
        counts[cls.__name__] = counts.get(cls.__name__, 0) + 1
    return counts


def converted_copy(model):
    """A deep copy of ``model`` with its layers replaced; the original is untouched."""
    new = copy.deepcopy(model)
    counts = replace_layers(new)
    return new, counts
