"""ComfyUI's weight casting and patch mechanics (comfy.ops), as small stand-ins.

Mirrors comfy/ops.py of comfyanonymous/ComfyUI at revision
040a3243468ecefd1f2802592d90458f1ce4d65f for the layers the Flux stack uses
(Linear, LayerNorm), with `cast_to` of comfy/model_management.py at the same
revision (hosts.comfy_model_management, which comfy.ops aliases as
`cast_to`):

- `cast_bias_weight` casts bias then weight to the input's dtype and device,
  copying whenever functions are attached, with the non_blocking flag
  `model_management.device_supports_non_blocking` gives;
- `disable_weight_init` layers call the plain torch layer unless casting is on
  (`comfy_cast_weights`) or functions are attached to their weight or bias
  (`weight_function`, `bias_function`: how ComfyUI applies LoRA patches at run
  time, for instance in low-VRAM mode);
- `manual_cast` layers always cast: their weights are stored in another dtype
  (an FP8 checkpoint) and cast to the input's dtype at every call.

The other layer types, the FP8 and scaled-FP8 operations and
`pick_operations` are left out. `LoraPatch` is no ComfyUI code: a test helper
shaped like ComfyUI's weight functions.
"""

import torch

from . import comfy_model_management as model_management

cast_to = model_management.cast_to


def cast_to_input(weight, input, non_blocking=False, copy=True):
    return model_management.cast_to(weight, input.dtype, input.device, non_blocking=non_blocking, copy=copy)


def cast_bias_weight(s, input=None, dtype=None, device=None, bias_dtype=None):
    if input is not None:
        if dtype is None:
            dtype = input.dtype
        if bias_dtype is None:
            bias_dtype = dtype
        if device is None:
            device = input.device

    bias = None
    non_blocking = True if torch.jit.is_tracing() or torch.jit.is_scripting() else model_management.device_supports_non_blocking(device)
    if s.bias is not None:
        has_function = len(s.bias_function) > 0
        bias = model_management.cast_to(s.bias, bias_dtype, device, non_blocking=non_blocking, copy=has_function)
        if has_function:
            for f in s.bias_function:
                bias = f(bias)

    has_function = len(s.weight_function) > 0
    weight = model_management.cast_to(s.weight, dtype, device, non_blocking=non_blocking, copy=has_function)
    if has_function:
        for f in s.weight_function:
            weight = f(weight)
    return weight, bias


class CastWeightBiasOp:
    comfy_cast_weights = False
    weight_function = []
    bias_function = []


class disable_weight_init:
    class Linear(torch.nn.Linear, CastWeightBiasOp):
        def reset_parameters(self):
            return None

        def forward_comfy_cast_weights(self, input):
            weight, bias = cast_bias_weight(self, input)
            return torch.nn.functional.linear(input, weight, bias)

        def forward(self, *args, **kwargs):
            if self.comfy_cast_weights or len(self.weight_function) > 0 or len(self.bias_function) > 0:
                return self.forward_comfy_cast_weights(*args, **kwargs)
            return super().forward(*args, **kwargs)

    class LayerNorm(torch.nn.LayerNorm, CastWeightBiasOp):
        def reset_parameters(self):
            return None

        def forward_comfy_cast_weights(self, input):
            if self.weight is not None:
                weight, bias = cast_bias_weight(self, input)
            else:
                weight = None
                bias = None
            return torch.nn.functional.layer_norm(input, self.normalized_shape, weight, bias, self.eps)

        def forward(self, *args, **kwargs):
            if self.comfy_cast_weights or len(self.weight_function) > 0 or len(self.bias_function) > 0:
                return self.forward_comfy_cast_weights(*args, **kwargs)
            return super().forward(*args, **kwargs)


class manual_cast(disable_weight_init):
    class Linear(disable_weight_init.Linear):
        comfy_cast_weights = True

    class LayerNorm(disable_weight_init.LayerNorm):
        comfy_cast_weights = True


class LoraPatch:
    """A run-time LoRA patch in the shape of ComfyUI's weight functions: w + scale * up @ down."""

    def __init__(self, weight, rank=2, scale=0.5, seed=0):
        gen = torch.Generator().manual_seed(seed)
        self.down = 0.3 * torch.randn(rank, weight.shape[1], generator=gen)
        self.up = 0.3 * torch.randn(weight.shape[0], rank, generator=gen)
        self.scale = scale

    def __call__(self, weight):
        delta = self.scale * (self.up @ self.down)
        return (weight.float() + delta).to(weight.dtype)
