import builtins
import math
from dataclasses import dataclass
from typing import Optional, Tuple

import torch
from torch import nn, Tensor

import velmora

velmora_cuda = torch.ops.velmora_cuda

# Every name below must exist for the module to import, even where one class uses it.
from ..kernels.activations import ActivationType
from ..kernels.utils import force_torch_scaled_mm
from ..nn.functional import (
    _activate,
    _activation_fp8_dtype,
    _mul_residual,
    _quantize_activations,
    _scaled_epilogue,
    _write_out,
    act_matmul_and_act,
    fuse_layer_norm_broadcast_add_mul_residual,
    fuse_linear_mul_residual,
    fuse_quant_fp8_linear_mul_residual,
    quant_fp8_act_matmul_and_act,
    share_fp8_activations,
    skip_layer_norm,
    triton_apply_rope,
    triton_rms_norm_4d,
)

from .attention_processor import FluxAttnProcessor2_0, FusedFluxAttnProcessor2_0, opt_scaled_dot_product_attention
from .call_rules import (
    TORCH_ATTENTION,
    HostClassMethod,
    HostFunction,
    HostMethod,
    _calls_no_user_code,
    _carries_w_scale,
    _comfy_casts_its_own_way,
    _comfy_casts_or_patches,
    _comfy_patches,
    _computes_plain_layer_norm,
    _computes_plain_linear,
    _defines,
    _has_own_hooks,
    _holds_plain_tensors,
    _is_fp8_linear,
    _is_hooked,
    _is_silu,
    _is_tanh_gelu,
    _known_host_classes,
    _linear1_source,
    _modules_run_in_turn,
    _runs_host_code,
    _runs_linear_forward,
)
from . import split_linear


# The interpreter's own hasattr: on a type it answers a miss without raising
# (compiled code would raise and clear an AttributeError there).
_class_has = builtins.hasattr


class VelmoraModuleWrapper(nn.Module):
    # (module, class) of the host class whose forward this replacement's
    # forward takes the place of, for the replacements of whole host blocks;
    # None where the host is not checked. _other_host_classes: more such
    # classes, for a replacement that computes the forward of either.
    # _host_code: the host code the forward recomputes (the class's methods,
    # the functions they call by name, PyTorch's attention); where any of it
    # is not the host's own, the replacement calls its host (see call_rules).
    _host_class = None
    _other_host_classes = ()
    _host_code = ()

    def __init__(self, org_model):
        super().__init__()
        # Every refusal comes before the host is touched.
        if isinstance(org_model, VelmoraModuleWrapper):
            # Wrapping a replacement would nest a second host level under
            # every name and run nothing faster.
            raise RuntimeError(_already_converted_message(self, org_model))
        if not _replaces_host_forward(self, org_model):
            raise RuntimeError(_unknown_host_message(self, org_model))
        if _bypasses_host_hooks(self, org_model):
            raise RuntimeError(_host_hooks_message(self, org_model))
        self.velmora_wrapper_model = org_model

    def __call__(self, *args, **kwargs):
        # Hooks can reach the host after conversion (diffusers' leaf-level
        # group offloading hooks the modules that own parameters); only the
        # host's own call runs them, so it is called as the host model would.
        if _wraps_hooked_host(self):
            host = self.__dict__["_modules"]["velmora_wrapper_model"]
            if _has_own_hooks(self):
                raise RuntimeError(
                    _wrapped_hooks_message(self, host, "calling the wrapped module would bypass its own hooks")
                )
            # A split linear1 is called whole: it takes its tensors back first.
            split_linear._give_back_for_call(self)
            return host(*args, **kwargs)
        return super().__call__(*args, **kwargs)

    @staticmethod
    def _host_runs_no_user_code(host):
        # Whether calling this replacement of ``host`` runs only this
        # package's code and PyTorch's (see call_rules._calls_no_user_code).
        return False

    def forward(self, *args, **kwargs):
        return self.velmora_wrapper_model(*args, **kwargs)

    def __getattr__(self, attr_name):
        state = self.__dict__
        # Python calls this only after its ordinary lookup failed; repeating
        # that lookup (and its exception) is worth it only where it could
        # succeed now: a name on the instance or its classes (a direct call,
        # or a property whose getter raised).
        if attr_name in state or _class_has(type(self), attr_name):
            try:
                return super().__getattribute__(attr_name)
            except Exception:
                pass
        # Before nn.Module.__init__ the registries are missing and reading
        # them would land here again, without end.
        if "_modules" not in state or "_parameters" not in state or "_buffers" not in state:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, attr_name))
        modules = state["_modules"]
        if attr_name in modules:
            return modules[attr_name]
        parameters = state["_parameters"]
        if attr_name in parameters:
            return parameters[attr_name]
        buffers = state["_buffers"]
        if attr_name in buffers:
            return buffers[attr_name]
        if "velmora_wrapper_model" not in modules:
            # The host was deleted: answer as an ordinary missing attribute
            # so that hasattr() and friends keep working.
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, attr_name))
        return getattr(modules["velmora_wrapper_model"], attr_name)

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

_COMFY_FLUX_LAYERS = "comfy.ldm.flux.layers"
_DIFFUSERS_EMBEDDINGS = "diffusers.models.embeddings"


# A fused function may take a linear's tensors only where calling the linear
# would compute nothing but their product: the plain road for a weight of the
# activations' dtype, the FP8 road for the package's FP8 linears (they carry
# `w_scale` and are no nn.Linear). Anything else, a PEFT LoRA layer, a layer
# with hooks (diffusers' layerwise casting and group offloading, accelerate),
# a ComfyUI linear that casts or carries patches, a weight or bias of a tensor
# subclass (torchao's quantised weights), is called as a module, so that its
# own forward, hooks and patches apply; the rest of the fused step is then
# done on its output.
_PLAIN_ROAD = 1
_FP8_ROAD = 2


def _bypasses_host_hooks(replacement, host):
    # A replacement with its own forward never calls its host's.
    return (
        type(replacement).forward is not VelmoraModuleWrapper.forward
        and isinstance(host, nn.Module)
        and _has_own_hooks(host)
    )


def _host_hooks_message(replacement, host):
    return (
        "%s cannot run the hooks of the %s it replaces (module hooks, or a forward replaced by "
        "diffusers' hooks, group offloading or accelerate): its forward takes the place of the %s's. "
        "Convert the model first, then register hooks or enable offloading on the converted model"
        % (type(replacement).__name__, type(host).__name__, type(host).__name__)
    )


def _known_host_class_of(replacement, host):
    # The known host class whose forward ``host`` runs (its own class, or one
    # it inherits the forward from), or None.
    if not isinstance(host, nn.Module):
        return None
    forward = type(host).forward
    for known in _known_host_classes(type(replacement)):
        if forward is known.forward:
            return known
    return None


def _replaces_host_forward(replacement, host):
    # A block replacement computes what its host class's forward computes: it
    # cannot stand in for a module of another class, nor for a subclass that
    # computes something else in a forward of its own, nor for a class whose
    # forward a package replaced.
    if type(replacement)._host_class is None:
        return True
    known = _known_host_class_of(replacement, host)
    return known is not None and _defines(known, "forward", known.forward)


def _unknown_host_message(replacement, host):
    replacement_type = type(replacement)
    known_names = " or ".join(
        "%s.%s" % host_class for host_class in (replacement_type._host_class, *replacement_type._other_host_classes)
    )
    host_type = type(host)
    if _known_host_class_of(replacement, host) is not None:
        return (
            "%s cannot replace %s.%s: it computes what the forward of %s computes, and that forward was replaced "
            "at run time (it is not the one its module defines). Leave this module unconverted"
            % (replacement_type.__name__, host_type.__module__, host_type.__qualname__, known_names)
        )
    return (
        "%s cannot replace %s.%s: it computes what the forward of %s computes, and this module is of "
        "another class or a subclass with a forward of its own. Leave this module unconverted"
        % (replacement_type.__name__, host_type.__module__, host_type.__qualname__, known_names)
    )


def _computes_as_host(replacement):
    """Whether the replacement must call its host: some host code it
    recomputes is not the host's own, or a TorchFunctionMode is active."""
    host = replacement.__dict__["_modules"].get("velmora_wrapper_model")
    return host is not None and not _runs_host_code(host, type(replacement))


def _call_host(replacement, *args, **kwargs):
    # The host computes; a split linear1 takes its tensors back first.
    split_linear._give_back_for_call(replacement)
    return replacement.__dict__["_modules"]["velmora_wrapper_model"](*args, **kwargs)


def _already_converted_message(replacement, org_model):
    return (
        "%s cannot wrap %s: the module is already converted (it is a velmora replacement, not a host "
        "module). Convert each host module once and skip the modules that are already replacements"
        % (type(replacement).__name__, type(org_model).__name__)
    )


def _wrapped_hooks_message(replacement, host, reason):
    name = type(replacement).__name__
    return (
        "%s cannot run the hooks registered on the %s it wraps (velmora_wrapper_model): %s. "
        "Register the hooks on the %s itself" % (name, type(host).__name__, reason, name)
    )


def _wraps_hooked_host(module):
    # A replacement whose host gained hooks after conversion: reading the
    # host's tensors would skip them.
    if not isinstance(module, VelmoraModuleWrapper):
        return False
    host = module.__dict__["_modules"].get("velmora_wrapper_model")
    return host is not None and _bypasses_host_hooks(module, host)


def _fused_road(linear, dtype):
    """_PLAIN_ROAD or _FP8_ROAD for activations of ``dtype``; None: call the linear."""
    base = linear
    if _wraps_hooked_host(linear):
        # Called, it runs that module with its hooks.
        return None
    if isinstance(linear, LoraLinear):
        # Its fused road adds the LoRA states to its base linear's product,
        # computed first; hooks inside the LoRA layer must see the host's order.
        if _is_hooked(linear) or _lora_layer_hooked(linear):
            return None
        base = linear.linear
    if _is_hooked(base):
        return None
    if _computes_plain_linear(base):
        # Any other dtype fails or casts in the host's own call.
        return _PLAIN_ROAD if base.weight.dtype == dtype else None
    if not (_is_fp8_linear(base) and _holds_plain_tensors(base)):
        return None
    return _PLAIN_ROAD if base.weight.dtype == dtype else _FP8_ROAD


def _any_module_hooked(module):
    # Hooks on the module or on any module inside it.
    return any(_has_own_hooks(inner) for inner in module.modules())


def _lora_layer_hooked(lora_linear):
    # Hooks on the LoRA layer or any module of it that cal_lora_states may call.
    host = lora_linear.__dict__["_modules"].get("velmora_wrapper_model")
    return host is None or _any_module_hooked(host)


def _lora_states(linear, x):
    # A LoraLinear's side states are added inside the fused product.
    if isinstance(linear, LoraLinear):
        return linear.cal_lora_states(x)
    return None


def _act_fp8_dtype(linear):
    # The activations are quantised in the layer's own FP8 format, as its
    # forward would; a layer that names none gets the functions' default.
    return getattr(linear, "fp8_dtype", None)


def _fused_linear_act(linear, road, x, **fused_kwargs):
    # The caller's keywords go through as given, ahead of the FP8 flags.
    if road == _PLAIN_ROAD:
        return act_matmul_and_act(x, linear.weight, linear.bias, **fused_kwargs)
    return quant_fp8_act_matmul_and_act(
        x,
        linear.weight,
        linear.w_scale,
        linear.bias,
        **fused_kwargs,
        act_per_tensor=linear.act_per_tensor,
        weight_per_tensor=linear.weight_per_tensor,
        fp8_dtype=_act_fp8_dtype(linear),
    )


def _linear_act(linear, x, post_act_method, road_dtype=None, lora_keyword=True):
    """post_act(linear(x)). road_dtype lets a caller choose the road by another
    tensor's dtype than x's; without lora_keyword the keyword lora_states is
    passed only for a LoraLinear."""
    if road_dtype is None:
        road_dtype = x.dtype
    road = _fused_road(linear, road_dtype)
    if road is None:
        return _activate(linear(x), post_act_method)
    if lora_keyword or isinstance(linear, LoraLinear):
        return _fused_linear_act(
            linear, road, x, lora_states=_lora_states(linear, x), post_act_method=post_act_method
        )
    return _fused_linear_act(linear, road, x, post_act_method=post_act_method)


def _linear_mul_residual(linear, x, gate, residual):
    # residual + gate * linear(x), LoRA states and FP8 as above.
    road = _fused_road(linear, x.dtype)
    if road is None:
        return _mul_residual(linear(x), gate, residual)
    lora_states = _lora_states(linear, x)
    if road == _PLAIN_ROAD:
        return fuse_linear_mul_residual(x, linear.weight, linear.bias, gate, residual, lora_states=lora_states)
    return fuse_quant_fp8_linear_mul_residual(
        x,
        linear.weight,
        linear.w_scale,
        linear.bias,
        gate,
        residual,
        lora_states=lora_states,
        act_per_tensor=linear.act_per_tensor,
        weight_per_tensor=linear.weight_per_tensor,
        fp8_dtype=_act_fp8_dtype(linear),
    )


def _fuses_layer_norm(norm):
    # The fused kernel reads the norm's tensors: a norm whose call does more
    # (hooks, on it or on the module it replaces; ComfyUI casting or weight
    # functions; a forward of its own; tensors of a subclass) is called as a
    # module, as a linear is.
    if _is_hooked(norm):
        return False
    if isinstance(norm, LayerNorm):
        # It computes the plain layer norm of its host's tensors only while the host would.
        host = norm.__dict__["_modules"].get("velmora_wrapper_model")
        return host is not None and not _wraps_hooked_host(norm) and _computes_plain_layer_norm(host)
    return _computes_plain_layer_norm(norm)


def _modulated_norm(norm, x, scale, shift):
    # norm(x) * (1 + scale) + shift, in one kernel when the norm is a layer norm.
    if _fuses_layer_norm(norm):
        return fuse_layer_norm_broadcast_add_mul_residual(
            x, norm.normalized_shape, norm.weight, norm.bias, norm.eps, 1, scale, shift
        )
    return norm(x) * (1 + scale) + shift


def _modulation_linear(linear, silu, vec):
    # SiLU then the projection; with LoRA states, which need the activated
    # input, the SiLU runs once up front instead of inside the product.
    if isinstance(linear, LoraLinear):
        vec = silu(vec)
        road = _fused_road(linear, vec.dtype)
        if road is None:
            return linear(vec)
        return _fused_linear_act(
            linear, road, vec, lora_states=linear.cal_lora_states(vec), pre_act_method=ActivationType.IDENTITY
        )
    road = _fused_road(linear, vec.dtype)
    if road is None:
        return linear(silu(vec))
    return _fused_linear_act(linear, road, vec, lora_states=None, pre_act_method=ActivationType.SILU)


class GELU(VelmoraModuleWrapper):
    _host_class = ("diffusers.models.activations", "GELU")
    # diffusers' GELU.forward hands the activation to self.gelu.
    _host_code = (HostMethod("forward"), HostMethod("gelu"))

    def forward(self, hidden_states):
        if _computes_as_host(self):
            return _call_host(self, hidden_states)
        if self.approximate == "tanh":
            act_type = ActivationType.GELU_TANH
        else:
            act_type = ActivationType.GELU
        return _linear_act(self.proj, hidden_states, act_type, lora_keyword=False)


class LayerNorm(VelmoraModuleWrapper):
    _host_class = ("torch.nn", "LayerNorm")
    _other_host_classes = (("comfy.ops", "disable_weight_init.LayerNorm"),)
    _host_code = (HostMethod("forward"),)

    def forward(self, input: Tensor, out: Optional[Tensor] = None) -> Tensor:
        host = self.velmora_wrapper_model
        if _computes_as_host(self) or not _computes_plain_layer_norm(host):
            # ComfyUI's casting or weight functions, or tensors of a subclass:
            # only the host's own call computes them.
            return _write_out(host(input), out)
        return skip_layer_norm(input, host.normalized_shape, host.weight, host.bias, host.eps, out=out)


def _rms_norm_dtype(x, weight, bias):
    # The dtype diffusers' RMSNorm returns: it normalises in float32, casts to
    # a half-precision weight's dtype and otherwise keeps the promotion with
    # the weight (a float32 weight gives float32 for half inputs).
    if weight is None:
        return x.dtype
    if weight.dtype == torch.float16 or weight.dtype == torch.bfloat16:
        dtype = weight.dtype
    else:
        dtype = torch.promote_types(torch.promote_types(x.dtype, torch.float32), weight.dtype)
    if bias is not None:
        dtype = torch.promote_types(dtype, bias.dtype)
    return dtype


def _diffusers_rms_norm(norm, norm_function, x, **kwargs):
    # diffusers' RMSNorm may carry an affine bias; older hosts lack the attribute.
    try:
        bias = norm.bias
    except AttributeError:
        bias = None
    dim, weight, eps = norm.dim, norm.weight, norm.eps
    out_dtype = _rms_norm_dtype(x, weight, bias)
    if out_dtype == x.dtype:
        return norm_function(x, dim, weight, bias, eps, **kwargs)
    # Normalise in the wider of the two dtypes, then give the host's dtype.
    work_dtype = torch.promote_types(x.dtype, out_dtype)
    if work_dtype != x.dtype:
        x = x.to(work_dtype)
    out = norm_function(x, dim, weight, bias, eps, **kwargs)
    if out.dtype != out_dtype:
        out = out.to(out_dtype)
    return out


class RMSNorm(VelmoraModuleWrapper):
    _host_class = ("diffusers.models.normalization", "RMSNorm")
    _host_code = (HostMethod("forward"),)

    def forward(self, hidden_states):
        if _computes_as_host(self):
            return _call_host(self, hidden_states)
        return _diffusers_rms_norm(self, skip_layer_norm, hidden_states, rms_norm=True)


class RMSNorm4D(VelmoraModuleWrapper):
    """RMSNorm for [batch, heads, tokens, head_dim] inputs (an attention's q/k norms)."""

    _host_class = ("diffusers.models.normalization", "RMSNorm")
    _host_code = (HostMethod("forward"),)

    def forward(self, hidden_states):
        if _computes_as_host(self):
            return _call_host(self, hidden_states)
        return _diffusers_rms_norm(self, triton_rms_norm_4d, hidden_states)


_EMBEDDABLE_TIMESTEP_DTYPES = (torch.float32, torch.float16, torch.bfloat16, torch.int32, torch.int64)


class Timesteps(VelmoraModuleWrapper):
    _host_class = (_DIFFUSERS_EMBEDDINGS, "Timesteps")
    _host_code = (HostMethod("forward"), HostFunction(_DIFFUSERS_EMBEDDINGS, "get_timestep_embedding"))

    def forward(self, timesteps):
        if _computes_as_host(self):
            return _call_host(self, timesteps)
        # A real check: an assert would vanish under python -O.
        if timesteps.dim() != 1:
            raise RuntimeError(
                "Timesteps expects a 1-D tensor of timesteps, got %d dimensions" % timesteps.dim()
            )
        if timesteps.dtype not in _EMBEDDABLE_TIMESTEP_DTYPES:
            # The host computes through timesteps.float(); the operator takes
            # these dtypes as they are and refuses the rest.
            timesteps = timesteps.float()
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


class AdaLayerNormZero(VelmoraModuleWrapper):
    _host_class = ("diffusers.models.normalization", "AdaLayerNormZero")
    _host_code = (HostMethod("forward"),)

    def forward(
        self,
        x: torch.Tensor,
        timestep: Optional[torch.Tensor] = None,
        class_labels: Optional[torch.LongTensor] = None,
        hidden_dtype: Optional[torch.dtype] = None,
        emb: Optional[torch.Tensor] = None,
    ) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        if _computes_as_host(self):
            return _call_host(self, x, timestep, class_labels, hidden_dtype, emb)
        if self.emb is not None:
            emb = self.emb(timestep, class_labels, hidden_dtype=hidden_dtype)
        emb = self.linear(self.silu(emb))
        shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = emb.chunk(6, dim=1)
        x = _modulated_norm(self.norm, x, scale_msa[:, None], shift_msa[:, None])
        return x, gate_msa, shift_mlp, scale_mlp, gate_mlp


class AdaLayerNormZeroSingle(VelmoraModuleWrapper):
    _host_class = ("diffusers.models.normalization", "AdaLayerNormZeroSingle")
    _host_code = (HostMethod("forward"),)

    def forward(
        self,
        x: torch.Tensor,
        emb: Optional[torch.Tensor] = None,
    ) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        if _computes_as_host(self):
            return _call_host(self, x, emb)
        emb = self.linear(self.silu(emb))
        shift_msa, scale_msa, gate_msa = emb.chunk(3, dim=1)
        x = _modulated_norm(self.norm, x, scale_msa[:, None], shift_msa[:, None])
        return x, gate_msa


# ---------------------------------------------------------------------------
# diffusers Flux blocks. Construction installs the package's attention
# processor on the host attention; the host's submodules do the rest.
# ---------------------------------------------------------------------------


def _holds_stock_flux_processor(attn):
    # Only diffusers' own Flux processors (or ours, from an earlier
    # construction) are exchanged: a user's processor (IP-adapter, custom)
    # stays in place.
    # A stock class whose __call__ a package replaced (to capture attention
    # maps, say) is a user's processor too.
    processor = getattr(attn, "processor", None)
    if processor is None:
        return True
    processor_type = type(processor)
    if processor_type is FluxAttnProcessor2_0 or processor_type is FusedFluxAttnProcessor2_0:
        return True
    try:
        from diffusers.models import attention_processor as diffusers_attention
    except ImportError:
        return False
    for name in ("FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0"):
        stock = getattr(diffusers_attention, name, None)
        if processor_type is stock:
            # A call looks __call__ up on the class, never on the instance.
            return _defines(stock, "__call__", stock.__call__)
    return False


class _DiffusersAttention:
    # diffusers' Attention, whose forward calls its processor and nothing else.
    _host_class = ("diffusers.models.attention_processor", "Attention")
    _other_host_classes = ()
    _host_code = (HostMethod("forward"),)


def _runs_velmora_processor(attn):
    # A call of attn runs our processor alone (no hooks on attn), and the
    # projections it calls on hidden_states run no user code either: nothing
    # can write into that input between its projections.
    processor = getattr(attn, "processor", None)
    processor_type = type(processor)
    if processor_type is not FluxAttnProcessor2_0 and processor_type is not FusedFluxAttnProcessor2_0:
        return False
    # An attention class with a forward of its own may write into the input.
    if not _runs_host_code(attn, _DiffusersAttention):
        return False
    if _is_hooked(attn):
        return False
    # Where it hands the call to diffusers' processor, that code calls the projections.
    if not _runs_host_code(processor, processor_type):
        return False
    return all(_calls_no_user_code(p) for p in processor._sample_projections(attn))


def _install_flux_attn_processor(attn):
    if not _holds_stock_flux_processor(attn):
        return
    processor = FusedFluxAttnProcessor2_0() if attn.fused_projections else FluxAttnProcessor2_0()
    # Its host-code verdicts are decided here, not first inside compiled code,
    # which would compile the processor again once they are.
    _runs_host_code(processor, type(processor))
    attn.set_processor(processor)


class _DiffusersFluxBlock(VelmoraModuleWrapper):
    """What both diffusers Flux blocks do besides their forward."""

    def __init__(self, org_model):
        super().__init__(org_model)
        _install_flux_attn_processor(self.attn)

    def _load_from_state_dict(self, state_dict, prefix, *args, **kwargs):
        # A LoRA made for the unconverted model names the block's layers without
        # velmora_wrapper_model. Loading on would apply it only in part, and PEFT,
        # which matches targets by suffix, may have injected layers under that child
        # that would run on weights never loaded. When the load raises, diffusers
        # deletes the adapter it injected. Other host-named tensors are left to
        # load_state_dict: diffusers restores a Control LoRA's norms by host names.
        # What ran before this load cannot be undone from a block: PEFT has made the
        # new adapter the only active one in every LoRA layer (the former choice is
        # gone), and diffusers has widened a Control LoRA's x_embedder on the model.
        # As after any load that fails in diffusers, the user puts these back.
        own_prefix = prefix + "velmora_wrapper_model."
        for key in state_dict:
            if not key.startswith(prefix) or key.startswith(own_prefix):
                continue
            if any(part.startswith("lora_") for part in key[len(prefix):].split(".")):
                raise RuntimeError(
                    "%s cannot load %r: it names a LoRA layer as the unconverted model does, and the layers are "
                    "now under %r. Load LoRAs before converting the model" % (type(self).__name__, key, own_prefix)
                )
        super()._load_from_state_dict(state_dict, prefix, *args, **kwargs)


class FluxSingleTransformerBlock(_DiffusersFluxBlock):
    _host_class = ("diffusers.models.transformers.transformer_flux", "FluxSingleTransformerBlock")
    _host_code = (HostMethod("forward"),)

    def forward(
        self,
        hidden_states: torch.FloatTensor,
        temb: torch.FloatTensor,
        image_rotary_emb=None,
        joint_attention_kwargs=None,
    ):
        if _computes_as_host(self):
            return _call_host(self, hidden_states, temb, image_rotary_emb, joint_attention_kwargs)
        residual = hidden_states
        norm_hidden_states, gate = self.norm(hidden_states, emb=temb)

        # proj_mlp and the attention's q, k and v projections read one input:
        # FP8 layers among them quantise it once. Only where no user code runs
        # between them (a user's processor, hooks, a user's linear or
        # activation): it could write into the input where the sharing cannot
        # see it (under inference_mode, through .data).
        act_mlp = self.act_mlp
        fuses_act = _is_tanh_gelu(act_mlp)
        shareable = fuses_act and _calls_no_user_code(self.proj_mlp) and _runs_velmora_processor(self.attn)
        shared = (norm_hidden_states,) if shareable else ()
        with share_fp8_activations(*shared):
            # LoRA-adapted linears add their side states inside the fused products.
            # The road follows the block input's dtype, not the norm output's.
            if fuses_act:
                mlp_hidden_states = _linear_act(
                    self.proj_mlp, norm_hidden_states, ActivationType.GELU_TANH, road_dtype=hidden_states.dtype
                )
            else:
                # Another activation, or one with hooks, is called on the product.
                mlp_hidden_states = act_mlp(
                    _linear_act(
                        self.proj_mlp, norm_hidden_states, ActivationType.IDENTITY, road_dtype=hidden_states.dtype
                    )
                )

            joint_attention_kwargs = joint_attention_kwargs or {}
            attn_output = self.attn(
                hidden_states=norm_hidden_states,
                image_rotary_emb=image_rotary_emb,
                **joint_attention_kwargs,
            )

        hidden_states = torch.cat([attn_output, mlp_hidden_states], dim=2)
        hidden_states = _linear_mul_residual(self.proj_out, hidden_states, gate, residual)
        if hidden_states.dtype == torch.float16:
            hidden_states = hidden_states.clip(-65504, 65504)
        return hidden_states


class FluxTransformerBlock(_DiffusersFluxBlock):
    _host_class = ("diffusers.models.transformers.transformer_flux", "FluxTransformerBlock")
    _host_code = (HostMethod("forward"),)

    def forward(
        self,
        hidden_states: torch.FloatTensor,
        encoder_hidden_states: torch.FloatTensor,
        temb: torch.FloatTensor,
        image_rotary_emb=None,
        joint_attention_kwargs=None,
    ):
        if _computes_as_host(self):
            return _call_host(
                self, hidden_states, encoder_hidden_states, temb, image_rotary_emb, joint_attention_kwargs
            )
        norm_hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp = self.norm1(hidden_states, emb=temb)
        norm_encoder_hidden_states, c_gate_msa, c_shift_mlp, c_scale_mlp, c_gate_mlp = self.norm1_context(
            encoder_hidden_states, emb=temb
        )
        joint_attention_kwargs = joint_attention_kwargs or {}
        attention_outputs = self.attn(
            hidden_states=norm_hidden_states,
            encoder_hidden_states=norm_encoder_hidden_states,
            image_rotary_emb=image_rotary_emb,
            **joint_attention_kwargs,
        )
        # An IP-adapter processor adds a third output, which joins the image
        # stream after its feed-forward.
        ip_attn_output = None
        if len(attention_outputs) == 3:
            attn_output, context_attn_output, ip_attn_output = attention_outputs
        else:
            attn_output, context_attn_output = attention_outputs

        # Image stream.
        hidden_states = _mul_residual(attn_output, gate_msa, hidden_states)
        norm_hidden_states = _modulated_norm(self.norm2, hidden_states, scale_mlp[:, None], shift_mlp[:, None])
        hidden_states = _mul_residual(self.ff(norm_hidden_states), gate_mlp, hidden_states)
        if ip_attn_output is not None:
            hidden_states = hidden_states + ip_attn_output

        # Context stream.
        encoder_hidden_states = _mul_residual(context_attn_output, c_gate_msa, encoder_hidden_states)
        norm_encoder_hidden_states = _modulated_norm(
            self.norm2_context, encoder_hidden_states, c_scale_mlp[:, None], c_shift_mlp[:, None]
        )
        encoder_hidden_states = _mul_residual(
            self.ff_context(norm_encoder_hidden_states), c_gate_mlp, encoder_hidden_states
        )
        if encoder_hidden_states.dtype == torch.float16:
            encoder_hidden_states = encoder_hidden_states.clip(-65504, 65504)

        return encoder_hidden_states, hidden_states


# ---------------------------------------------------------------------------
# ComfyUI Flux layers and blocks.
# ---------------------------------------------------------------------------


def optimize_attention_for_comfy(q: Tensor, k: Tensor, v: Tensor, pe: Tensor, mask=None) -> Tensor:
    # ComfyUI runs its Flux blocks without positions when the model has no ids.
    if pe is not None:
        q, k = triton_apply_rope(q, k, pe)
    heads = q.shape[1]
    b, _, _, dim_head = q.shape
    if mask is None:
        x = opt_scaled_dot_product_attention(q, k, v)
    else:
        # A [tokens, tokens] or [batch, tokens, tokens] mask, as ComfyUI accepts it.
        if mask.ndim == 2:
            mask = mask.unsqueeze(0)
        if mask.ndim == 3:
            mask = mask.unsqueeze(1)
        x = nn.functional.scaled_dot_product_attention(q, k, v, attn_mask=mask)
    return x.transpose(1, 2).reshape(b, -1, heads * dim_head)


class MLPEmbedder(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "MLPEmbedder")
    _host_code = (HostMethod("forward"),)

    def forward(self, x: Tensor) -> Tensor:
        if _computes_as_host(self):
            return _call_host(self, x)
        silu = self.silu
        if not _is_silu(silu):
            # Another module in the SiLU's place is called.
            return self.out_layer(silu(self.in_layer(x)))
        x = _linear_act(self.in_layer, x, ActivationType.SILU)
        return self.out_layer(x)


# ComfyUI's RMSNorm.forward calls rms_norm, which its layers import from common_dit.
_COMFY_RMS_NORM_CODE = (HostMethod("forward"), HostFunction(_COMFY_FLUX_LAYERS, "rms_norm", "comfy.ldm.common_dit"))


class RMSNorm4Comfy(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "RMSNorm")
    _host_code = _COMFY_RMS_NORM_CODE

    def forward(self, hidden_states):
        if _computes_as_host(self):
            return _call_host(self, hidden_states)
        # Like ComfyUI's rms_norm, take the scale to the input: a low-VRAM load may leave it behind.
        scale = _to_input(self.scale, hidden_states, False)
        return skip_layer_norm(hidden_states, scale.shape, scale, None, 1e-6, rms_norm=True)


class RMSNorm4Comfy4D(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "RMSNorm")
    _host_code = _COMFY_RMS_NORM_CODE

    def forward(self, hidden_states):
        if _computes_as_host(self):
            return _call_host(self, hidden_states)
        # Like ComfyUI's rms_norm, take the scale to the input: a low-VRAM load may leave it behind.
        scale = _to_input(self.scale, hidden_states, False)
        return triton_rms_norm_4d(hidden_states, scale.shape, scale, None, 1e-6)


@dataclass
class ModulationOut:
    shift: Tensor
    scale: Tensor
    gate: Tensor


class Modulation(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "Modulation")
    _host_code = (HostMethod("forward"),)

    def forward(self, vec: Tensor) -> tuple:
        if _computes_as_host(self):
            return _call_host(self, vec)
        out = _modulation_linear(self.lin, nn.functional.silu, vec)
        # Like the host, add the token axis only to a [batch, features] vector.
        if out.ndim == 2:
            out = out[:, None, :]
        out = out.chunk(self.multiplier, dim=-1)
        first = ModulationOut(*out[:3])
        if self.is_double:
            return first, ModulationOut(*out[3:])
        return first, None


def _to_input(tensor, x, cast):
    # ComfyUI's partial loader moves or casts only the modules it lists, and
    # never a block that owns parameters and has children; ComfyUI's layers
    # bring what was left behind to the input per call (cast_bias_weight).
    if tensor is None:
        return None
    if cast and tensor.dtype != x.dtype:
        return tensor.to(device=x.device, dtype=x.dtype)
    if tensor.device != x.device:
        return tensor.to(device=x.device)
    return tensor


def _split_projections(block, linear1, source, x_mod, pieces):
    # qkv and MLP projections from the tensors cut at construction.
    qkv_w, qkv_b, qkv_w_s, mlp_w, mlp_b, mlp_w_s = pieces

    # A layer that casts (ComfyUI turns casting on for low-VRAM loads and
    # forced compute dtypes) computes in the input's dtype.
    cast = _comfy_casts_or_patches(source)
    qkv_w = _to_input(qkv_w, x_mod, cast)
    qkv_b = _to_input(qkv_b, x_mod, cast)
    mlp_w = _to_input(mlp_w, x_mod, cast)
    mlp_b = _to_input(mlp_b, x_mod, cast)

    qkv_lora_states = None
    mlp_lora_states = None
    if isinstance(linear1, LoraLinear):
        lora_states_1 = linear1.cal_lora_states(x_mod)
        if lora_states_1 is not None:
            qkv_lora_states = lora_states_1[..., : 3 * block.hidden_size]
            mlp_lora_states = lora_states_1[..., 3 * block.hidden_size :]

    if x_mod.dtype != qkv_w.dtype and qkv_w_s is None:
        # Not an FP8 linear: the host's own product, which refuses (or under
        # autocast casts) the other dtype.
        qkv = nn.functional.linear(x_mod, qkv_w, qkv_b)
        mlp = nn.functional.linear(x_mod, mlp_w, mlp_b)
        if qkv_lora_states is not None:
            qkv = qkv + qkv_lora_states
            mlp = mlp + mlp_lora_states
        return qkv, _activate(mlp, ActivationType.GELU_TANH)

    if x_mod.dtype == qkv_w.dtype:
        if qkv_lora_states is not None:
            qkv = act_matmul_and_act(x_mod, qkv_w, qkv_b, lora_states=qkv_lora_states)
        else:
            qkv = nn.functional.linear(x_mod, qkv_w, qkv_b)
    else:
        qkv = quant_fp8_act_matmul_and_act(
            x_mod,
            qkv_w,
            _to_input(qkv_w_s, x_mod, False),
            qkv_b,
            lora_states=qkv_lora_states,
            act_per_tensor=linear1.act_per_tensor,
            weight_per_tensor=linear1.weight_per_tensor,
            fp8_dtype=_act_fp8_dtype(linear1),
        )
    if x_mod.dtype == mlp_w.dtype:
        mlp = act_matmul_and_act(
            x_mod, mlp_w, mlp_b, lora_states=mlp_lora_states, post_act_method=ActivationType.GELU_TANH
        )
    else:
        mlp = quant_fp8_act_matmul_and_act(
            x_mod,
            mlp_w,
            _to_input(mlp_w_s, x_mod, False),
            mlp_b,
            lora_states=mlp_lora_states,
            post_act_method=ActivationType.GELU_TANH,
            act_per_tensor=linear1.act_per_tensor,
            weight_per_tensor=linear1.weight_per_tensor,
            fp8_dtype=_act_fp8_dtype(linear1),
        )
    return qkv, mlp


def _split_products_suffice(linear1, source):
    # Calling linear1 would compute nothing but its product: no hooks (its
    # own, the wrapped layer's, global ones), no ComfyUI weight functions and
    # no casting but comfy.ops' own (which the block does on the pieces).
    if isinstance(linear1, LoraLinear) and _lora_layer_hooked(linear1):
        return False
    if isinstance(source, nn.Linear) and not _runs_linear_forward(source):
        # Its class's forward was patched, or its class exchanged, since the cut.
        return False
    return not (
        _is_hooked(linear1)
        or _wraps_hooked_host(linear1)
        or (source is not linear1 and _is_hooked(source))
        or _comfy_patches(source)
        or _comfy_casts_its_own_way(source)
    )


def _holds_own_tensors(layer):
    # Its weight, bias and FP8 scale are plain entries of its own tables, as
    # the split takes them: not computed (a parametrization), not held by a
    # module it wraps (Fp8QuantLinear), not a scale kept as a parameter.
    params = layer.__dict__["_parameters"]
    if not isinstance(params.get("weight"), Tensor):
        return False
    bias = getattr(layer, "bias", None)
    if bias is not None and params.get("bias") is not bias:
        return False
    if _carries_w_scale(layer) and layer.__dict__["_buffers"].get("w_scale") is None:
        return False
    return True


def _splits_linear1(linear1, source):
    """Whether the block's two products compute what calling linear1 would:
    nn.Linear's or ComfyUI's plain product, or the package's FP8 product, of
    plain tensors the layer holds itself, with no hooks anywhere on the way."""
    if not _split_products_suffice(linear1, source):
        return False
    # A weight scale on a plain linear scales nothing there; the pieces would
    # take it for an FP8 one.
    plain = _computes_plain_linear(source) and not _carries_w_scale(source)
    fp8 = _is_fp8_linear(source) and _holds_plain_tensors(source)
    return (plain or fp8) and _holds_own_tensors(source)


def _mlp_activation(mlp_act, mlp):
    # The host block's mlp_act: a plain tanh GELU is computed here (fused
    # with the MLP product where the block splits linear1); any other module
    # is called.
    if _is_tanh_gelu(mlp_act):
        return _activate(mlp, ActivationType.GELU_TANH)
    return mlp_act(mlp)


# What ComfyUI's Flux blocks call by name: the attention (rotary embedding,
# then ComfyUI's attention backend, which stays its own), imported by the
# layers from flux.math, and the modulation.
_COMFY_BLOCK_FUNCTIONS = (
    HostFunction(_COMFY_FLUX_LAYERS, "attention", "comfy.ldm.flux.math"),
    HostFunction(_COMFY_FLUX_LAYERS, "apply_mod"),
    TORCH_ATTENTION,
)


class SingleStreamBlock(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "SingleStreamBlock")
    _host_code = (HostMethod("forward"), *_COMFY_BLOCK_FUNCTIONS)

    def __init__(self, org_model):
        super().__init__(org_model)
        # The fused input projection runs as two products, qkv and MLP, cut
        # from the host's one weight; the tensors move to the replacement
        # (see split_linear). A linear1 whose call does more than that
        # product (a PEFT LoRA layer, hooks, ComfyUI casting or patches, a
        # class with a forward of its own) stays whole and is called.
        linear1 = self.linear1
        source = _linear1_source(linear1)
        holder = split_linear._holding_block_or_give_back(source)
        if holder is not None:
            # Another replacement of this host block holds them: whole again first.
            split_linear._give_back_linear1(holder, source)
        # The forward uses the two products only beside a plain tanh GELU;
        # with another mlp_act it calls linear1 whole, so it is not cut.
        if _is_tanh_gelu(self.mlp_act) and _splits_linear1(linear1, source):
            split_linear._split_linear1(self, source, 3 * self.hidden_size)

    def __setstate__(self, state):
        # Unpickled or deep-copied while holding linear1's pieces: its host
        # is watched as that of a block split in this process.
        super().__setstate__(state)
        if "qkv_w" in self.__dict__["_parameters"]:
            split_linear._watch_host(self)

    def state_dict(self, *args, **kwargs):
        # linear1, reached through this block, stays split, and lists what
        # this block did not list (no lock is held while hooks run).
        return split_linear._block_state_dict(self, super().state_dict, *args, **kwargs)

    def _save_to_state_dict(self, destination, prefix, keep_vars):
        super()._save_to_state_dict(destination, prefix, keep_vars)
        split_linear._block_saved(self, destination, prefix)

    def _apply(self, fn, recurse=True):
        # The pieces move and cast with the block; linear1 stays split.
        with split_linear._block_apply(self):
            return super()._apply(fn, recurse)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, *args):
        # linear1's tensors load where the state dict names them: under the
        # block's pieces, or under linear1's own names.
        split_linear._loading_block(self, state_dict, prefix, missing_keys)
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, *args)

    def forward(self, x: Tensor, vec: Tensor, pe: Tensor, attn_mask=None) -> Tensor:
        if _computes_as_host(self):
            return _call_host(self, x, vec, pe, attn_mask=attn_mask)
        mod, _ = self.modulation(vec)
        x_mod = _modulated_norm(self.pre_norm, x, mod.scale, mod.shift)

        linear1 = self.linear1
        source = _linear1_source(linear1)
        pieces = split_linear._split_pieces(self)
        if pieces is not None and split_linear._holding_block_or_give_back(source) is not self:
            # linear1 was exchanged after the split (an assignment, ComfyUI's
            # object patches, a wrapper around the layer): the module there
            # now computes. The pieces serve again once the layer they were
            # cut from is back.
            pieces = None
        mlp_act = self.mlp_act
        if pieces is not None and _split_products_suffice(linear1, source) and _is_tanh_gelu(mlp_act):
            # The qkv and MLP products quantise x_mod once between them.
            with share_fp8_activations(x_mod):
                qkv, mlp = _split_projections(self, linear1, source, x_mod, pieces)
        else:
            # linear1's own call, then the cut and the activation: linear1 kept
            # whole, or hooks or weight functions that reached it after the
            # split (it then takes its tensors back and is called whole).
            if pieces is not None:
                split_linear._give_back_for_call(self)
            out = linear1(x_mod)
            qkv = out[..., : 3 * self.hidden_size]
            mlp = _mlp_activation(mlp_act, out[..., 3 * self.hidden_size :])

        q, k, v = qkv.view(qkv.shape[0], qkv.shape[1], 3, self.num_heads, -1).permute(2, 0, 3, 1, 4)
        q, k = self.norm(q, k, v)
        if attn_mask is None:
            attn = optimize_attention_for_comfy(q, k, v, pe=pe)
        else:
            attn = optimize_attention_for_comfy(q, k, v, pe=pe, mask=attn_mask)
        hidden_states = torch.cat((attn, mlp), 2)

        x = _linear_mul_residual(self.linear2, hidden_states, mod.gate, x)
        if x.dtype == torch.float16:
            x = torch.nan_to_num(x, nan=0.0, posinf=65504, neginf=-65504)
        return x


def _stream_qkv(x, mod1, norm1, attn, num_heads):
    # One stream of a double-stream block up to attention: modulated norm,
    # qkv projection split into [batch, heads, tokens, head_dim], q/k norm.
    modulated = _modulated_norm(norm1, x, mod1.scale, mod1.shift)
    qkv = attn.qkv(modulated)
    q, k, v = qkv.view(qkv.shape[0], qkv.shape[1], 3, num_heads, -1).permute(2, 0, 3, 1, 4)
    q, k = attn.norm(q, k, v)
    return q, k, v


def _stream_after_attention(x, attn_out, proj, norm2, mlp, mod1, mod2):
    # The rest of one stream: gated output projection, then the gated MLP.
    x = _linear_mul_residual(proj, attn_out, mod1.gate, x)
    states = _modulated_norm(norm2, x, mod2.scale, mod2.shift)
    layers = _modules_run_in_turn(mlp, 3)
    if layers is not None and _is_tanh_gelu(layers[1]):
        # Linear, tanh GELU, linear: the first linear with its GELU fused.
        states = layers[2](_linear_act(layers[0], states, ActivationType.GELU_TANH))
    else:
        states = mlp(states)
    return _mul_residual(states, mod2.gate, x)


class DoubleStreamBlock(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "DoubleStreamBlock")
    _host_code = (HostMethod("forward"), *_COMFY_BLOCK_FUNCTIONS)

    def forward(self, img: Tensor, txt: Tensor, vec: Tensor, pe: Tensor, attn_mask=None):
        if _computes_as_host(self):
            return _call_host(self, img, txt, vec, pe, attn_mask=attn_mask)
        img_mod1, img_mod2 = self.img_mod(vec)
        txt_mod1, txt_mod2 = self.txt_mod(vec)
        img_q, img_k, img_v = _stream_qkv(img, img_mod1, self.img_norm1, self.img_attn, self.num_heads)
        txt_q, txt_k, txt_v = _stream_qkv(txt, txt_mod1, self.txt_norm1, self.txt_attn, self.num_heads)

        # Joint attention. Hosts built with flipped_img_txt put the image
        # tokens first, and their rotary table follows that order.
        mask_kwargs = {} if attn_mask is None else {"mask": attn_mask}
        if getattr(self, "flipped_img_txt", False):
            attn = optimize_attention_for_comfy(
                torch.cat((img_q, txt_q), dim=2),
                torch.cat((img_k, txt_k), dim=2),
                torch.cat((img_v, txt_v), dim=2),
                pe=pe,
                **mask_kwargs,
            )
            img_attn, txt_attn = attn[:, : img.shape[1]], attn[:, img.shape[1] :]
        else:
            attn = optimize_attention_for_comfy(
                torch.cat((txt_q, img_q), dim=2),
                torch.cat((txt_k, img_k), dim=2),
                torch.cat((txt_v, img_v), dim=2),
                pe=pe,
                **mask_kwargs,
            )
            txt_attn, img_attn = attn[:, : txt.shape[1]], attn[:, txt.shape[1] :]

        img = _stream_after_attention(
            img, img_attn, self.img_attn.proj, self.img_norm2, self.img_mlp, img_mod1, img_mod2
        )
        txt = _stream_after_attention(
            txt, txt_attn, self.txt_attn.proj, self.txt_norm2, self.txt_mlp, txt_mod1, txt_mod2
        )
        if txt.dtype == torch.float16:
            txt = torch.nan_to_num(txt, nan=0.0, posinf=65504, neginf=-65504)
        return img, txt


class LastLayer(VelmoraModuleWrapper):
    _host_class = (_COMFY_FLUX_LAYERS, "LastLayer")
    _host_code = (HostMethod("forward"), HostFunction(_COMFY_FLUX_LAYERS, "apply_mod"))

    def forward(self, x: Tensor, vec: Tensor) -> Tensor:
        if _computes_as_host(self):
            return _call_host(self, x, vec)
        ada_ln_modulation = self.adaLN_modulation
        layers = _modules_run_in_turn(ada_ln_modulation, 2)
        if layers is not None and _is_silu(layers[0]):
            mod = _modulation_linear(layers[1], layers[0], vec)
        else:
            # Anything else than SiLU then a linear is called whole.
            mod = ada_ln_modulation(vec)
        # Like the host, add the token axis only to a [batch, features] vector.
        if mod.ndim == 2:
            mod = mod[:, None, :]
        shift, scale = mod.chunk(2, dim=-1)
        x = _modulated_norm(self.norm_final, x, scale, shift)
        return self.linear(x)


# ---------------------------------------------------------------------------
# FP8-quantised linear: activations are quantised per call and multiplied
# with the stored FP8 weight.
# ---------------------------------------------------------------------------


class Fp8QuantLinear(VelmoraModuleWrapper):
    @staticmethod
    def _host_runs_no_user_code(host):
        # Its forward computes with the host's tensors, which run no user
        # code unless they are of a subclass.
        return _holds_plain_tensors(host)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if _computes_as_host(self):
            # A TorchFunctionMode sees the layer's own computation.
            return _call_host(self, x)
        if x.dtype == self.weight.dtype:
            x = x.to(self.dtype)
        out_shape = (*x.shape[:-1], self.out_features)
        out_dtype = x.dtype
        assert out_dtype == torch.float16 or out_dtype == torch.bfloat16

        from ..kernels.utils import QuantType

        per_tensor = self.act_per_tensor and self.weight_per_tensor
        if self.in_features > 8192 or force_torch_scaled_mm():
            fp8_dtype = _activation_fp8_dtype(self.weight, self.fp8_dtype)
            if per_tensor:
                act_type = QuantType.PER_TENSOR if self.act_per_tensor else QuantType.PER_TOKEN
                fp8_x, fp8_scale = _quantize_activations(x, fp8_dtype, act_type)
                # reshape, not view: a permuted input quantises to a permuted layout.
                fp8_x = fp8_x.reshape(-1, self.in_features)
                fp8_scale = fp8_scale.view(-1, 1)
                # The product takes its bias in the output's dtype only.
                bias = self.bias
                if bias is not None and bias.dtype != out_dtype:
                    bias = bias.to(out_dtype)
                output = velmora_cuda._scaled_mm(
                    fp8_x,
                    self.weight.t(),
                    bias=bias,
                    out_dtype=out_dtype,
                    scale_a=fp8_scale,
                    scale_b=self.w_scale.to(torch.float32),
                )
            else:
                # _scaled_mm takes one-value scales only: multiply unscaled,
                # then scale per row / per column, add the bias and cast in
                # one epilogue (its Triton kernel on CUDA, its plain-PyTorch
                # counterpart elsewhere).
                act_type = QuantType.PER_TENSOR if self.act_per_tensor else QuantType.PER_TOKEN
                fp8_x, fp8_scale = _quantize_activations(x, fp8_dtype, act_type)
                fp8_x = fp8_x.reshape(-1, self.in_features)
                fp8_scale = fp8_scale.view(-1, 1)
                # Unscaled (the operator's own unit scales) and in float32 until
                # the epilogue has scaled it: float16 would overflow, and either
                # half format would round it twice.
                mm_out = velmora_cuda._scaled_mm(fp8_x, self.weight.t(), bias=None, out_dtype=torch.float32)
                output = _scaled_epilogue(mm_out, fp8_scale, self.w_scale, self.bias, out_dtype)
        else:
            output = quant_fp8_act_matmul_and_act(
                x,
                self.weight,
                self.w_scale.to(torch.float32),
                self.bias,
                act_per_tensor=self.act_per_tensor,
                weight_per_tensor=self.weight_per_tensor,
                fp8_dtype=self.fp8_dtype,
            )
        return output.view(out_shape)


# ---------------------------------------------------------------------------
# LoRA: looks like the base linear first, then like the LoRA layer.
# ---------------------------------------------------------------------------


class LoraLinear(VelmoraModuleWrapper):
    # Its product is its base linear's plus the LoRA states, which a
    # SingleStreamBlock adds to its own products (call_rules._linear1_source).
    _adds_lora_to_base = True

    @staticmethod
    def _host_runs_no_user_code(host):
        # It calls its LoRA layer's base linear, then the LoRA states, which
        # may call any module of the LoRA layer: none may carry hooks.
        return _calls_no_user_code(host.linear) and not _any_module_hooked(host)

    def __getattr__(self, attr_name):
        try:
            return getattr(self.__dict__["_modules"]["velmora_wrapper_model"].linear, attr_name)
        except Exception:
            return super().__getattr__(attr_name)

    def forward(self, input: torch.Tensor, *args, **kwargs) -> torch.Tensor:
        if _computes_as_host(self):
            return _call_host(self, input, *args, **kwargs)
        out = self.linear(input, *args, **kwargs)
        lora_states = self.cal_lora_states(input)
        if lora_states is not None:
            out += lora_states
        return out
