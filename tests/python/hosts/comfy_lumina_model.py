"""ComfyUI's Lumina 2 model (`NextDiT`, comfy/ldm/lumina/model.py), reduced to
what sets it apart for velmora: a model that is not Flux and has no
`double_blocks` or `single_blocks`; its transformer blocks are the list
`layers` of `JointTransformerBlock`s.

Mirrored from comfyanonymous/ComfyUI (comfy/ldm/lumina/model.py is not
stored at the pinned revision 040a3243468ecefd1f2802592d90458f1ce4d65f; from
stored revision 048746f58b9fcaf9fb0c85ed6ae2bf693830119b): `JointAttention`
without rotary embedding, grouped heads and mask, `FeedForward` without the
rounding of its hidden size to `multiple_of`, `JointTransformerBlock` with
modulation, and `FinalLayer`. torch's RMSNorm stands for ComfyUI's, and the
modulations take `dim` inputs where the host takes `min(dim, 1024)`.
`NextDiT` keeps its `dtype` attribute (no `device`), the embedders (the
timestep embedder is the Flux layers' `MLPEmbedder` on the sinusoidal
embedding, the caption embedder without its RMSNorm), the joint layers over
the caption and image tokens and the final layer; the refiners, rotary
embedding, patchify, the timestep's `1 - t` and the output's sign are left
out. It takes the Flux stand-in's token-sequence call (the ids are unused),
so that the tests' model base samples it.
"""

import torch
import torch.nn.functional as F
from torch import nn

from .comfy_flux_layers import MLPEmbedder, _TorchOperations, timestep_embedding


def modulate(x, scale):
    return x * (1 + scale.unsqueeze(1))


class JointAttention(nn.Module):
    def __init__(self, dim, n_heads, operations, dtype=None, device=None):
        super().__init__()
        self.n_local_heads = n_heads
        self.head_dim = dim // n_heads
        self.qkv = operations.Linear(dim, 3 * dim, bias=False, dtype=dtype, device=device)
        self.out = operations.Linear(dim, dim, bias=False, dtype=dtype, device=device)

    def forward(self, x):
        bsz, seqlen, _ = x.shape
        xq, xk, xv = self.qkv(x).view(bsz, seqlen, 3, self.n_local_heads, self.head_dim).permute(2, 0, 3, 1, 4)
        output = F.scaled_dot_product_attention(xq, xk, xv)
        return self.out(output.transpose(1, 2).reshape(bsz, seqlen, -1))


class FeedForward(nn.Module):
    def __init__(self, dim, hidden_dim, operations, dtype=None, device=None):
        super().__init__()
        self.w1 = operations.Linear(dim, hidden_dim, bias=False, dtype=dtype, device=device)
        self.w2 = operations.Linear(hidden_dim, dim, bias=False, dtype=dtype, device=device)
        self.w3 = operations.Linear(dim, hidden_dim, bias=False, dtype=dtype, device=device)

    def forward(self, x):
        return self.w2(F.silu(self.w1(x)) * self.w3(x))


class JointTransformerBlock(nn.Module):
    def __init__(self, dim, n_heads, operations, dtype=None, device=None):
        super().__init__()
        ops = dict(operations=operations, dtype=dtype, device=device)
        self.attention = JointAttention(dim, n_heads, **ops)
        self.feed_forward = FeedForward(dim, 4 * dim, **ops)
        self.attention_norm1 = nn.RMSNorm(dim, eps=1e-5, dtype=dtype, device=device)
        self.ffn_norm1 = nn.RMSNorm(dim, eps=1e-5, dtype=dtype, device=device)
        self.attention_norm2 = nn.RMSNorm(dim, eps=1e-5, dtype=dtype, device=device)
        self.ffn_norm2 = nn.RMSNorm(dim, eps=1e-5, dtype=dtype, device=device)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), operations.Linear(dim, 4 * dim, bias=True, dtype=dtype, device=device))

    def forward(self, x, adaln_input):
        scale_msa, gate_msa, scale_mlp, gate_mlp = self.adaLN_modulation(adaln_input).chunk(4, dim=1)
        x = x + gate_msa.unsqueeze(1).tanh() * self.attention_norm2(self.attention(modulate(self.attention_norm1(x), scale_msa)))
        x = x + gate_mlp.unsqueeze(1).tanh() * self.ffn_norm2(self.feed_forward(modulate(self.ffn_norm1(x), scale_mlp)))
        return x


class FinalLayer(nn.Module):
    def __init__(self, hidden_size, out_channels, operations, dtype=None, device=None):
        super().__init__()
        self.norm_final = operations.LayerNorm(hidden_size, elementwise_affine=False, eps=1e-6, dtype=dtype, device=device)
        self.linear = operations.Linear(hidden_size, out_channels, bias=True, dtype=dtype, device=device)
        self.adaLN_modulation = nn.Sequential(nn.SiLU(), operations.Linear(hidden_size, hidden_size, bias=True, dtype=dtype, device=device))

    def forward(self, x, c):
        scale = self.adaLN_modulation(c)
        x = modulate(self.norm_final(x), scale)
        return self.linear(x)


class NextDiT(nn.Module):
    def __init__(self, in_channels, cap_feat_dim, dim, n_layers, n_heads, dtype=None, device=None,
                 operations=_TorchOperations):
        super().__init__()
        ops = dict(operations=operations, dtype=dtype, device=device)
        self.dtype = dtype
        self.x_embedder = operations.Linear(in_channels, dim, bias=True, dtype=dtype, device=device)
        self.t_embedder = MLPEmbedder(256, dim, **ops)
        self.cap_embedder = operations.Linear(cap_feat_dim, dim, bias=True, dtype=dtype, device=device)
        self.layers = nn.ModuleList([JointTransformerBlock(dim, n_heads, **ops) for _ in range(n_layers)])
        self.final_layer = FinalLayer(dim, in_channels, **ops)

    def forward(self, img, img_ids, txt, txt_ids, timesteps, y, guidance=None):
        t = self.t_embedder(timestep_embedding(timesteps, 256).to(img.dtype))
        cap_len = txt.shape[1]
        x = torch.cat((self.cap_embedder(txt), self.x_embedder(img)), dim=1)
        for layer in self.layers:
            x = layer(x, t)
        return self.final_layer(x[:, cap_len:], t)
