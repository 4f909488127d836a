"""ComfyUI's Flux model, rewritten as a small stand-in for the tests.

Mirrors comfy/ldm/flux/model.py of comfyanonymous/ComfyUI at revision
040a3243468ecefd1f2802592d90458f1ce4d65f: the block loop of
`Flux.forward_orig` (without patches and ControlNet), with the model's
`device` and `dtype` attributes and its ValueErrors for a hidden size that the
heads do not divide or axes that do not sum to the head size
(`Flux.__init__`; `BaseModel.get_dtype` and the patcher's `model_dtype` read
`dtype`). Its `forward` is `forward_orig` on token sequences: the host's
`forward`, which patchifies a latent and builds the position ids, is left
out, and with it `patch_size`. It keeps `guidance_embed` and `vec_in_dim` as
attributes where the host reads them from its `params`. It imports from the
layers' stand-in what model.py imports from layers.py, and the stand-ins'
default operations (plain torch layers, where the host's `operations=None`
fails).
"""

import torch
from torch import Tensor, nn

from .comfy_flux_layers import (
    DoubleStreamBlock,
    EmbedND,
    LastLayer,
    MLPEmbedder,
    SingleStreamBlock,
    _TorchOperations,
    timestep_embedding,
)


class Flux(nn.Module):
    """The Flux transformer on token sequences (model.py's forward_orig)."""

    def __init__(self, in_channels, out_channels, vec_in_dim, context_in_dim, hidden_size, mlp_ratio, num_heads,
                 depth, depth_single_blocks, axes_dim, theta, qkv_bias, guidance_embed, dtype=None, device=None,
                 operations=_TorchOperations):
        super().__init__()
        ops = dict(dtype=dtype, device=device, operations=operations)
        self.device = device
        self.dtype = dtype
        self.guidance_embed = guidance_embed
        self.vec_in_dim = vec_in_dim
        if hidden_size % num_heads != 0:
            raise ValueError(
                f"Hidden size {hidden_size} must be divisible by num_heads {num_heads}"
            )
        pe_dim = hidden_size // num_heads
        if sum(axes_dim) != pe_dim:
            raise ValueError(f"Got {axes_dim} but expected positional dim {pe_dim}")
        self.hidden_size = hidden_size
        self.num_heads = num_heads
        self.pe_embedder = EmbedND(dim=pe_dim, theta=theta, axes_dim=axes_dim)
        self.img_in = operations.Linear(in_channels, hidden_size, bias=True, dtype=dtype, device=device)
        self.time_in = MLPEmbedder(in_dim=256, hidden_dim=hidden_size, **ops)
        self.vector_in = MLPEmbedder(vec_in_dim, hidden_size, **ops)
        self.guidance_in = MLPEmbedder(in_dim=256, hidden_dim=hidden_size, **ops) if guidance_embed else nn.Identity()
        self.txt_in = operations.Linear(context_in_dim, hidden_size, dtype=dtype, device=device)
        self.double_blocks = nn.ModuleList(
            [DoubleStreamBlock(hidden_size, num_heads, mlp_ratio=mlp_ratio, qkv_bias=qkv_bias, **ops) for _ in range(depth)]
        )
        self.single_blocks = nn.ModuleList(
            [SingleStreamBlock(hidden_size, num_heads, mlp_ratio=mlp_ratio, **ops) for _ in range(depth_single_blocks)]
        )
        self.final_layer = LastLayer(hidden_size, 1, out_channels, **ops)

    def forward(self, img, img_ids, txt, txt_ids, timesteps, y, guidance=None, attn_mask=None):
        if img.ndim != 3 or txt.ndim != 3:
            raise ValueError("Input img and txt tensors must have 3 dimensions.")

        img = self.img_in(img)
        vec = self.time_in(timestep_embedding(timesteps, 256).to(img.dtype))
        if self.guidance_embed:
            if guidance is not None:
                vec = vec + self.guidance_in(timestep_embedding(guidance, 256).to(img.dtype))
        vec = vec + self.vector_in(y[:, :self.vec_in_dim])
        txt = self.txt_in(txt)

        if img_ids is not None:
            ids = torch.cat((txt_ids, img_ids), dim=1)
            pe = self.pe_embedder(ids)
        else:
            pe = None

        for block in self.double_blocks:
            img, txt = block(img=img, txt=txt, vec=vec, pe=pe, attn_mask=attn_mask)

        img = torch.cat((txt, img), 1)
        for block in self.single_blocks:
            img = block(img, vec=vec, pe=pe, attn_mask=attn_mask)

        img = img[:, txt.shape[1]:, ...]
        return self.final_layer(img, vec)
