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


def build_tiny_comfy_model(dtype=torch.float32):
    """The tiny ComfyUI stack built with ComfyUI's own layers (casting, weight
    functions), as ComfyUI's loader builds a model for its model patcher."""
    from hosts import comfy_ops

    return build_tiny_comfy_flux(operations=comfy_ops.disable_weight_init, dtype=dtype)


def load_tiny_comfy_model():
    """The tiny ComfyUI stack as ComfyUI's loader makes it while a prompt runs:
    built from ComfyUI's layers under torch.inference_mode() and filled with
    the checkpoint there, so its parameters are inference tensors."""
    from hosts import comfy_ops
    from hosts.comfy_flux_model import Flux
    from hosts.comfy_model_base import load_model_weights

    checkpoint = build_tiny_comfy_model().state_dict()
    with torch.inference_mode():
        model = Flux(**TINY_COMFY_CONFIG, operations=comfy_ops.disable_weight_init).eval()
        load_model_weights(model, checkpoint)
    return model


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


def _replacement_for(module, name, include_blocks=True):
    from diffusers.models.activations import GELU as HostGELU
    from diffusers.models.embeddings import Timesteps as HostTimesteps
    from diffusers.models.normalization import AdaLayerNormZero as HostAdaLayerNormZero
    from diffusers.models.normalization import AdaLayerNormZeroSingle as HostAdaLayerNormZeroSingle
    from diffusers.models.normalization import RMSNorm as HostRMSNorm
    from diffusers.models.transformers.transformer_flux import (
        FluxSingleTransformerBlock as HostFluxSingleTransformerBlock,
        FluxTransformerBlock as HostFluxTransformerBlock,
    )

    from velmora.nn import modules as vm

    if isinstance(module, vm.VelmoraModuleWrapper):
        return None
    if type(module) is HostTimesteps:
        return vm.Timesteps
    if type(module) is HostRMSNorm:
        return vm.RMSNorm4D if name.rsplit(".", 1)[-1] in _QK_NORM_NAMES else vm.RMSNorm
    if type(module) is nn.LayerNorm:
        return vm.LayerNorm
    if not include_blocks:
        return None
    blocks = {
        HostFluxTransformerBlock: vm.FluxTransformerBlock,
        HostFluxSingleTransformerBlock: vm.FluxSingleTransformerBlock,
        HostAdaLayerNormZero: vm.AdaLayerNormZero,
        HostAdaLayerNormZeroSingle: vm.AdaLayerNormZeroSingle,
        HostGELU: vm.GELU,
    }
    return blocks.get(type(module))


def _swap(model, plan):
    # Children are set on their original parents: a parent that was itself
    # replaced keeps its host as the place its children live.
    counts = {}
    for parent, child, module, cls in plan:
        setattr(parent, child, cls(module))
        counts[cls.__name__] = counts.get(cls.__name__, 0) + 1
    return counts


def _plan(model, replacement_for):
    from velmora.nn import modules as vm

    plan = []
    for name, module in model.named_modules():
        cls = replacement_for(module, name)
        if cls is not None:
            parent_name, _, child = name.rpartition(".")
            parent = model.get_submodule(parent_name) if parent_name else model
            plan.append((parent, child, module, cls))
    # LoRA layers first: a single-stream block splits a linear1 that is a
    # LoraLinear, with its LoRA states, and calls any other LoRA layer whole.
    plan.sort(key=lambda step: step[3] is not vm.LoraLinear)
    return plan


def replace_layers(model, include_blocks=True):
    """Swap the layers and blocks of a diffusers Flux ``model`` in place.

    Without ``include_blocks`` only the Timesteps, RMSNorm and nn.LayerNorm
    layers are swapped. Returns the number of modules replaced, by
    replacement class name.
    """
    return _swap(model, _plan(model, lambda m, n: _replacement_for(m, n, include_blocks)))


def converted_copy(model, include_blocks=True):
    """A deep copy of ``model`` with its layers replaced; the original is untouched."""
    new = copy.deepcopy(model)
    counts = replace_layers(new, include_blocks)
    return new, counts


# ---------------------------------------------------------------------------
# The ComfyUI form: a tiny Flux stack of the host stand-ins.
# ---------------------------------------------------------------------------

TINY_COMFY_CONFIG = dict(
    in_channels=8,
    out_channels=8,
    vec_in_dim=20,
    context_in_dim=24,
    hidden_size=32,
    mlp_ratio=4.0,
    num_heads=2,
    depth=2,
    depth_single_blocks=2,
    axes_dim=[4, 6, 6],
    theta=10000,
    qkv_bias=True,
    guidance_embed=True,
)


def build_tiny_comfy_flux(seed=0, dtype=torch.float32, **overrides):
    """A ComfyUI-style Flux stack of TINY_COMFY_CONFIG with random weights."""
    from hosts.comfy_flux_model import Flux

    gen = torch.Generator().manual_seed(seed)
    model = Flux(**dict(TINY_COMFY_CONFIG, **overrides))
    with torch.no_grad():
        for name, p in model.named_parameters():
            noise = torch.randn(p.shape, generator=gen)
            p.copy_(1.0 + 0.1 * noise if name.endswith("scale") else 0.1 * noise)
    return model.to(dtype).eval()


def tiny_comfy_inputs(model, batch=2, img_tokens=12, txt_tokens=5, seed=1, dtype=torch.float32):
    """Positional arguments for one forward pass of a tiny ComfyUI stack."""
    cfg = TINY_COMFY_CONFIG
    gen = torch.Generator().manual_seed(seed)
    img_ids = torch.zeros(batch, img_tokens, 3)
    img_ids[..., 1] = torch.arange(img_tokens) // 4
    img_ids[..., 2] = torch.arange(img_tokens) % 4
    return (
        torch.randn(batch, img_tokens, cfg["in_channels"], generator=gen).to(dtype),
        img_ids,
        torch.randn(batch, txt_tokens, cfg["context_in_dim"], generator=gen).to(dtype),
        torch.zeros(batch, txt_tokens, 3),
        torch.tensor([0.25, 0.5])[:batch].to(dtype),
        torch.randn(batch, cfg["vec_in_dim"], generator=gen).to(dtype),
        torch.full((batch,), 4.0, dtype=dtype),
    )


def _comfy_replacement_for(module, name):
    from hosts import comfy_flux_layers as comfy
    from hosts.package_layers import Fp8Linear, LoraLayer

    from velmora.nn import modules as vm

    if isinstance(module, vm.VelmoraModuleWrapper):
        return None
    if type(module) is comfy.RMSNorm:
        # Only the q/k norms exist in Flux; they see [batch, heads, tokens, head_dim].
        return vm.RMSNorm4Comfy4D
    if type(module) is nn.LayerNorm:
        return vm.LayerNorm
    if type(module) is Fp8Linear and not name.endswith("linear1"):
        # A single-stream block's linear1 hands its tensors to the block.
        return vm.Fp8QuantLinear
    classes = {
        comfy.DoubleStreamBlock: vm.DoubleStreamBlock,
        comfy.SingleStreamBlock: vm.SingleStreamBlock,
        comfy.LastLayer: vm.LastLayer,
        comfy.MLPEmbedder: vm.MLPEmbedder,
        comfy.Modulation: vm.Modulation,
        LoraLayer: vm.LoraLinear,
    }
    return classes.get(type(module))


def replace_comfy_layers(model):
    """Swap the blocks and layers of a ComfyUI Flux stack in place; counts by class."""
    return _swap(model, _plan(model, _comfy_replacement_for))


def converted_comfy_copy(model):
    new = copy.deepcopy(model)
    counts = replace_comfy_layers(new)
    return new, counts


def quantize_linears(model, dtype, act_per_tensor=True, weight_per_tensor=True, skip=("img_in", "txt_in")):
    """Make the stack's linears FP8-quantised layers in place (as an FP8 checkpoint loads)."""
    from hosts.package_layers import Fp8Linear

    targets = [
        (name, module)
        for name, module in model.named_modules()
        if type(module) is nn.Linear and name not in skip
    ]
    for name, module in targets:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        setattr(parent, child, Fp8Linear.from_linear(module, dtype, act_per_tensor, weight_per_tensor))
    return model
