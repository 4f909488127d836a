"""What a call of a module runs besides its forward.

The replacements hand a host layer's tensors to a fused function only where
calling the layer would compute nothing else, and an input's FP8 quantisation
is shared between projections only where no user code can run between them.
Both rules read a module's hooks (its own and the global ones), a forward
replaced on the instance, and ComfyUI's per-call casting and weight functions.
They hold only for classes whose forward is known here: PyTorch's own, and
ComfyUI's cast-op layers as comfy.ops defines them, the package's FP8 linear,
and only over plain tensors. A subclass with a forward of its own is called,
and so is a layer whose weight or bias is a tensor subclass (torchao's
quantised weights): such a tensor computes its own product. This module knows
no replacement class: a replacement
says through its class attribute ``_host_runs_no_user_code`` whether calling
it runs its host's code alone.
"""

import sys

from torch import nn, Tensor
from torch.nn.modules import module as _torch_module

_linear_forward = nn.Linear.forward
_layer_norm_forward = nn.LayerNorm.forward
_gelu_forward = nn.GELU.forward
_silu_forward = nn.SiLU.forward
_sequential_forward = nn.Sequential.forward


def _host_attribute(module_name, path):
    """An attribute of a host library's module (a class, a class's forward), or
    None. Looked up among the loaded modules only: a module of a host class
    exists only once the host loaded the file that defines it, and importing a
    host (ComfyUI) from here would run its start-up."""
    found = sys.modules.get(module_name)
    for name in path.split("."):
        if found is None:
            return None
        found = getattr(found, name, None)
    return found


def _is_forward_of(module, module_name, path):
    # The module's class runs the forward that ``path`` names in the host, not
    # one of its own.
    known = _host_attribute(module_name, path)
    return known is not None and type(module).forward is known


def _is_plain_tensor(tensor):
    # None, or a tensor of no subclass: a subclass may compute any operation
    # its own way (__torch_function__, __torch_dispatch__).
    tensor_type = type(tensor)
    return tensor is None or tensor_type is Tensor or tensor_type is nn.Parameter


def _holds_plain_tensors(module):
    # Its weight and bias are plain tensors, as the fused products read them.
    return _is_plain_tensor(getattr(module, "weight", None)) and _is_plain_tensor(getattr(module, "bias", None))


class _PackageHook:
    """Base of the hooks this package registers itself. They only move a
    layer's tensors back to it and change no result, so a module that carries
    them and nothing else counts as unhooked."""


def _forward_replaced(module):
    # diffusers' hook registry and accelerate set forward on the instance;
    # removing diffusers' last hook leaves the plain bound forward there.
    forward = module.__dict__.get("forward")
    if forward is None:
        return False
    return not (
        getattr(forward, "__self__", None) is module
        and getattr(forward, "__func__", None) is getattr(type(module), "forward", None)
    )


def _has_own_hooks(module):
    # Module hooks, and a forward replaced on the instance, change what a
    # call of this module does.
    return bool(
        any(not isinstance(hook, _PackageHook) for hook in module._forward_pre_hooks.values())
        or module._forward_hooks
        or module._backward_pre_hooks
        or module._backward_hooks
        or _forward_replaced(module)
    )


def _is_hooked(module):
    # A call of this module does more than its forward: its own hooks, or
    # global module hooks.
    return bool(
        _has_own_hooks(module)
        or _torch_module._global_forward_pre_hooks
        or _torch_module._global_forward_hooks
        or _torch_module._global_backward_pre_hooks
        or _torch_module._global_backward_hooks
    )


def _is_comfy_cast_op(module):
    # A layer of ComfyUI's cast operations (comfy.ops): its class carries the switch.
    return getattr(type(module), "comfy_cast_weights", None) is not None


def _comfy_patches(module):
    # ComfyUI's weight or bias functions (its run-time LoRA patches) on a
    # cast-op layer: only the layer's own call applies them.
    return _is_comfy_cast_op(module) and bool(module.weight_function or module.bias_function)


def _comfy_casts_or_patches(module):
    # A ComfyUI layer (comfy.ops) that casts its weights per call or applies
    # weight functions; its low-VRAM loading turns casting on.
    return _is_comfy_cast_op(module) and bool(module.comfy_cast_weights or _comfy_patches(module))


def _comfy_casts_its_own_way(module, class_path):
    # A cast-op layer that casts, through a forward_comfy_cast_weights of its
    # operation family's own (ComfyUI's FP8 families override it) instead of
    # the one of comfy.ops' class at ``class_path``: its call computes
    # something else than the cast product.
    if not (_is_comfy_cast_op(module) and module.comfy_cast_weights):
        return False
    known = _host_attribute("comfy.ops", class_path + ".forward_comfy_cast_weights")
    return type(module).forward_comfy_cast_weights is not known


def _computes_plain_linear(module):
    # nn.Linear's own forward, or ComfyUI's cast-op linear while it neither
    # casts nor patches its weight or bias (its forward is then nn.Linear's),
    # of plain tensors. A subclass with a forward of its own computes
    # something else.
    if not _holds_plain_tensors(module):
        return False
    if type(module).forward is _linear_forward:
        return True
    if _is_forward_of(module, "comfy.ops", "disable_weight_init.Linear.forward"):
        return not _comfy_casts_or_patches(module)
    return False


def _computes_plain_layer_norm(module):
    # nn.LayerNorm's own forward, or ComfyUI's cast-op layer norm while it
    # neither casts nor patches a weight or bias it holds, of plain tensors.
    if not _holds_plain_tensors(module):
        return False
    if type(module).forward is _layer_norm_forward:
        return True
    if _is_forward_of(module, "comfy.ops", "disable_weight_init.LayerNorm.forward"):
        if not _comfy_casts_or_patches(module):
            return True
        # Without tensors ComfyUI's own casting call is the plain layer norm.
        return (
            module.weight is None
            and module.bias is None
            and not _comfy_casts_its_own_way(module, "disable_weight_init.LayerNorm")
        )
    return False


def _is_tanh_gelu(module):
    # nn.GELU's own forward with the tanh approximation, nothing else around it.
    return type(module).forward is _gelu_forward and module.approximate == "tanh" and not _is_hooked(module)


def _is_silu(module):
    # nn.SiLU's own forward, nothing else around it.
    return type(module).forward is _silu_forward and not _is_hooked(module)


def _runs_in_turn(sequential, length):
    """An nn.Sequential of ``length`` modules whose call runs them in turn and nothing else."""
    return type(sequential).forward is _sequential_forward and len(sequential) == length and not _is_hooked(sequential)


def _carries_w_scale(module):
    try:
        return module.w_scale is not None
    except AttributeError:
        return False


def _is_fp8_linear(module):
    # The package's FP8 linear: a layer with a weight scale that is no
    # nn.Linear. Every nn.Linear computes F.linear of its weight, or a
    # forward of its own, which is called.
    return not isinstance(module, nn.Linear) and _carries_w_scale(module)


def _calls_no_user_code(module):
    """True when a call of ``module`` runs only this package's code and PyTorch's.

    No hooks (its own, those of the module it wraps, global ones) and no
    forward of a user's: a plain linear, the package's FP8 linear, or a
    replacement of those (LoRA included). A quantisation of an input may be
    reused across such calls only: user code could write into the input in
    place where no version counter sees it (under inference_mode, through
    .data).
    """
    if not isinstance(module, nn.Module) or _is_hooked(module):
        return False
    host_rule = getattr(type(module), "_host_runs_no_user_code", None)
    if host_rule is not None:
        # A replacement: it runs its host's tensors or layers.
        host = module.__dict__["_modules"].get("velmora_wrapper_model")
        if host is None or _has_own_hooks(host):
            return False
        return host_rule(host)
    if _computes_plain_linear(module):
        return True
    return _is_fp8_linear(module) and _holds_plain_tensors(module)
