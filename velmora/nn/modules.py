import math
from dataclasses import dataclass
from typing import Optional, Tuple

import torch
from torch import nn, Tensor
from torch.nn import Parameter

import velmora

velmora_cuda = torch.ops.velmora_cuda

# Every name below must exist for the module to import, even where one class uses it.
from ..kernels.activations import ActivationType
from ..kernels.utils import force_torch_scaled_mm
from ..nn.functional import (
    act_matmul_and_act,
    fuse_layer_norm_broadcast_add_mul_residual,
    fuse_linear_mul_residual,
    fuse_quant_fp8_linear_mul_residual,
    quant_fp8_act_matmul_and_act,
    skip_layer_norm,
    triton_apply_rope,
    triton_rms_norm_4d,
)

from .attention_processor import FluxAttnProcessor2_0, FusedFluxAttnProcessor2_0, opt_scaled_dot_product_attention


class VelmoraModuleWrapper(nn.Module):
    def __init__(self, org_model):
        super().__init__()
        self.velmora_wrapper_model = org_model

    def forward(self, *args, **kwargs):
        return self.velmora_wrapper_model(*args, **kwargs)

    def __getattr__(self, attr_name):
        try:
            return super().__getattribute__(attr_name)
        except Exception:
            # Before nn.Module.__init__ the registries are missing and reading
            # them would land here again, without end.
            state = self.__dict__
            if "_modules" not in state or "_parameters" not in state or "_buffers" not in state:
                raise AttributeError(
                    "'%s' object has no attribute '%s'" % (type(self).__name__, attr_name)
                )
            if attr_name in self._modules:
                return self._modules[attr_name]
            if attr_name in self._parameters:
                return self._parameters[attr_name]
            if attr_name in self._buffers:
                return self._buffers[attr_name]
            if "velmora_wrapper_model" not in self._modules:
                # The host was deleted: answer as an ordinary missing attribute
                # so that hasattr() and friends keep working.
                raise AttributeError(
                    "'%s' object has no attribute '%s'" % (type(self).__name__, attr_name)
                )
            return getattr(self._modules["velmora_wrapper_model"], attr_name)

    def __delattr__(self, attr_name):
        try:
            super().__delattr__(attr_name)
        except Exception:
            if attr_name in self._modules:
                del self._modules[attr_name]
            if attr_name in self._parameters:
                del self._parameters[attr_name]
            if attr_name in self._buffers:
                del self._buffers[attr_name]
            delattr(self._modules["velmora_wrapper_model"], attr_name)

    def __repr__(self):
        if "velmora_wrapper_model" not in self._modules:
            # Nothing left to print on behalf of; show the bare module.
            return super().__repr__()
        org_model = self._modules["velmora_wrapper_model"]
        extra_lines = []
        extra_repr = org_model.__repr__()
        if extra_repr:
            extra_lines = extra_repr.split("\n")
        main_str = "VelmoraWrapper." + org_model._get_name() + "("
        if extra_lines:
            if len(extra_lines) == 1:
                main_str += extra_lines[0]
            else:
                main_str += "\n  " + "\n  ".join(extra_lines) + "\n"
        main_str += ")"
        return main_str


# ---------------------------------------------------------------------------
# Layer replacements. Each is built from its host module alone and reads the
# host's settings at every call, so a later change on the host is seen.
# ---------------------------------------------------------------------------


class LayerNorm(VelmoraModuleWrapper):
    def forward(self, input: Tensor, out: Optional[Tensor] = None) -> Tensor:
        return skip_layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps, out=out)


class RMSNorm(VelmoraModuleWrapper):
    def forward(self, hidden_states):
        # diffusers' RMSNorm may carry an affine bias; older hosts lack the attribute.
        try:
            bias = self.bias
        except AttributeError:
            bias = None
        return skip_layer_norm(hidden_states, self.dim, self.weight, bias, self.eps, rms_norm=True)


class RMSNorm4D(VelmoraModuleWrapper):
    def forward(self, hidden_states):
        # diffusers' RMSNorm may carry an affine bias; older hosts lack the attribute.
        try:
            bias = self.bias
        except AttributeError:
            bias = None
        return triton_rms_norm_4d(hidden_states, self.dim, self.weight, bias, self.eps)


class Timesteps(VelmoraModuleWrapper):
    def forward(self, timesteps):
        assert len(timesteps.shape) == 1
        half_dim = self.num_channels // 2
        max_period = 10000
        emb = velmora_cuda.cuda_timestep_embedding.default(
            timesteps,
            timesteps.shape[0],
            self.num_channels // 2,
            0,
            self.num_channels // 2,
            torch.float32,
            timesteps.device,
            False,
            -math.log(max_period),
            half_dim - self.downscale_freq_shift,
            self.scale,
            self.flip_sin_to_cos,
        )
        if self.num_channels % 2 == 1:
            # The host zero-pads an odd width with one trailing column.
            emb = torch.nn.functional.pad(emb, (0, 1, 0, 0))
        return emb


class RMSNorm4Comfy(VelmoraModuleWrapper):
    def forward(self, hidden_states):
        return skip_layer_norm(hidden_states, self.scale.shape, self.scale, None, 1e-6, rms_norm=True)


class RMSNorm4Comfy4D(VelmoraModuleWrapper):
    def forward(self, hidden_states):
        return triton_rms_norm_4d(hidden_states, self.scale.shape, self.scale, None, 1e-6)


@dataclass
class ModulationOut:
    shift: Tensor
    scale: Tensor
    gate: Tensor


# ---------------------------------------------------------------------------
# LoRA: looks like the base linear first, then like the LoRA layer.
# ---------------------------------------------------------------------------


class LoraLinear(VelmoraModuleWrapper):
    def __getattr__(self, attr_name):
        try:
            return getattr(self.__dict__["_modules"]["velmora_wrapper_model"].linear, attr_name)
        except Exception:
            return super().__getattr__(attr_name)

    def forward(self, input: torch.Tensor, *args, **kwargs) -> torch.Tensor:
        out = self.linear(input, *args, **kwargs)
        lora_states = self.cal_lora_states(input)
        if lora_states is not None:
            out += lora_states
        return out
