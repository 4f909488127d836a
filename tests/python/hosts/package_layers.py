"""Stand-ins for the package's own layer types that live outside velmora.nn.modules.

`Fp8Linear` is an FP8-quantised linear (weight, w_scale, bias, dtype, fp8_dtype,
in_features, out_features, act_per_tensor, weight_per_tensor); `LoraLayer` is a
LoRA-adapted linear (base `linear` plus `cal_lora_states`). Their forward passes
are the plain reference computation.
"""

import torch
from torch import nn

from velmora.kernels.utils import QuantType, fp8_quantize


class Fp8Linear(nn.Module):
    def __init__(self, weight, w_scale, bias, dtype, fp8_dtype=torch.float8_e4m3fn,
                 act_per_tensor=True, weight_per_tensor=True, persistent_scale=True):
        super().__init__()
        self.out_features, self.in_features = weight.shape
        self.weight = nn.Parameter(weight, requires_grad=False)
        self.register_buffer("w_scale", w_scale, persistent=persistent_scale)
        self.bias = None if bias is None else nn.Parameter(bias, requires_grad=False)
        self.dtype = dtype
        self.fp8_dtype = fp8_dtype
        self.act_per_tensor = act_per_tensor
        self.weight_per_tensor = weight_per_tensor

    @classmethod
    def from_linear(cls, linear, dtype, act_per_tensor=True, weight_per_tensor=True, fp8_dtype=torch.float8_e4m3fn):
        w = linear.weight.detach().float()
        fp8_max = torch.finfo(fp8_dtype).max
        if weight_per_tensor:
            w_scale = (w.abs().max() / fp8_max).reshape(1)
        else:
            w_scale = w.abs().amax(1) / fp8_max
        q = (w / w_scale.reshape(-1, 1)).to(fp8_dtype)
        bias = None if linear.bias is None else linear.bias.detach().to(dtype)
        return cls(q, w_scale, bias, dtype, fp8_dtype, act_per_tensor, weight_per_tensor)

    def dequantized_weight(self):
        return self.weight.float() * self.w_scale.float().reshape(-1, 1)

    def forward(self, x):
        if x.dtype == self.weight.dtype:
            x = x.to(self.dtype)
        quant = QuantType.PER_TENSOR if self.act_per_tensor else QuantType.PER_TOKEN
        q, scale = fp8_quantize(x, self.fp8_dtype, quant)
        rows = q.reshape(-1, self.in_features).float() * scale.reshape(-1, 1)
        bias = None if self.bias is None else self.bias.float()
        y = nn.functional.linear(rows, self.dequantized_weight(), bias)
        return y.reshape(*x.shape[:-1], self.out_features).to(x.dtype)


def e5m2_activations(layer):
    """An FP8 layer whose activations use another FP8 format than its weight."""
    layer.fp8_dtype = torch.float8_e5m2
    return layer


class LoraLayer(nn.Module):
    def __init__(self, base, rank=2, scale=0.5, seed=0, enabled=True):
        super().__init__()
        self.linear = base
        gen = torch.Generator().manual_seed(seed)
        dtype = base.bias.dtype if getattr(base, "bias", None) is not None else torch.float32
        if dtype not in (torch.float32, torch.float16, torch.bfloat16):
            dtype = torch.float32
        self.lora_down = nn.Parameter(0.3 * torch.randn(rank, base.in_features, generator=gen).to(dtype))
        self.lora_up = nn.Parameter(0.3 * torch.randn(base.out_features, rank, generator=gen).to(dtype))
        self.scale = scale
        self.enabled = enabled
        self.lora_inputs = []

    def cal_lora_states(self, x):
        self.lora_inputs.append(x)
        if not self.enabled:
            return None
        down = nn.functional.linear(x.to(self.lora_down.dtype), self.lora_down)
        return (self.scale * nn.functional.linear(down, self.lora_up)).to(x.dtype)

    def forward(self, x):
        out = self.linear(x)
        states = self.cal_lora_states(x)
        return out if states is None else out + states
