"""ComfyUI's HunyuanVideo model (comfy/ldm/hunyuan_video/model.py), reduced
to what sets it apart for velmora: a model that is not Flux, built from the
Flux layers' `DoubleStreamBlock` (with `flipped_img_txt=True`),
`SingleStreamBlock` and `LastLayer`, and calling them with its own keywords
`modulation_dims_img`, `modulation_dims_txt` and `modulation_dims`, passed
even when they are None.

Mirrored from comfyanonymous/ComfyUI at the pinned revision
040a3243468ecefd1f2802592d90458f1ce4d65f: `HunyuanVideo.__init__` (its
`dtype` attribute, no `device`, and its ValueErrors for a hidden size that
the heads do not divide or axes that do not sum to the head size) and
`HunyuanVideo.forward_orig` on token sequences without a guiding frame, text
mask, patches or ControlNet. As in the Flux stand-in, the model takes token
sequences (no patchify) in the Flux stand-in's call, and keeps
`guidance_embed` and `vec_in_dim` as attributes where the host reads them
from its `params`. The patch embedding `img_in` and the token refiner
`txt_in` are linear layers here; `attn_mask` stands for the mask the host
builds from a text mask (None without one).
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


class HunyuanVideo(nn.Module):
    def __init__(self, in_channels, out_channels, vec_in_dim, context_in_dim, hidden_size, mlp_ratio, num_heads,
                 depth, depth_single_blocks, axes_dim, theta, qkv_bias, guidance_embed, dtype=None, device=None,
                 operations=_TorchOperations):
        super().__init__()
        ops = dict(dtype=dtype, device=device, operations=operations)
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
        self.pe_embedder = EmbedND(dim=pe_dim, theta=theta, axes_dim=axes_dim)
        self.img_in = operations.Linear(in_channels, hidden_size, bias=True, dtype=dtype, device=device)
        self.time_in = MLPEmbedder(in_dim=256, hidden_dim=hidden_size, **ops)
        self.vector_in = MLPEmbedder(vec_in_dim, hidden_size, **ops)
        self.guidance_in = MLPEmbedder(in_dim=256, hidden_dim=hidden_size, **ops) if guidance_embed else nn.Identity()
        self.txt_in = operations.Linear(context_in_dim, hidden_size, bias=True, dtype=dtype, device=device)
        self.double_blocks = nn.ModuleList(
            [DoubleStreamBlock(hidden_size, num_heads, mlp_ratio=mlp_ratio, qkv_bias=qkv_bias, flipped_img_txt=True, **ops)
             for _ in range(depth)]
        )
        self.single_blocks = nn.ModuleList(
            [SingleStreamBlock(hidden_size, num_heads, mlp_ratio=mlp_ratio, **ops) for _ in range(depth_single_blocks)]
        )
        self.final_layer = LastLayer(hidden_size, 1, out_channels, **ops)

    def forward(self, img, img_ids, txt, txt_ids, timesteps, y, guidance=None, attn_mask=None):
        img = self.img_in(img)
        vec = self.time_in(timestep_embedding(timesteps, 256, time_factor=1.0).to(img.dtype))
        vec = vec + self.vector_in(y[:, :self.vec_in_dim])
        modulation_dims = None
        modulation_dims_txt = None
        if self.guidance_embed:
            if guidance is not None:
                vec = vec + self.guidance_in(timestep_embedding(guidance, 256).to(img.dtype))
        txt = self.txt_in(txt)

        ids = torch.cat((img_ids, txt_ids), dim=1)
        pe = self.pe_embedder(ids)

        img_len = img.shape[1]
        for block in self.double_blocks:
            img, txt = block(img=img, txt=txt, vec=vec, pe=pe, attn_mask=attn_mask, modulation_dims_img=modulation_dims,
                             modulation_dims_txt=modulation_dims_txt)

        img = torch.cat((img, txt), 1)
        for block in self.single_blocks:
            img = block(img, vec=vec, pe=pe, attn_mask=attn_mask, modulation_dims=modulation_dims)

        img = img[:, :img_len]
        return self.final_layer(img, vec, modulation_dims=modulation_dims)
