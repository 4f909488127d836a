"""What a call of a module runs besides its forward.

The replacements hand a host layer's tensors to a fused function only where
calling the layer would compute nothing else, and an input's FP8 quantisation
is shared between projections only where no user code can run between them.
Both rules read a module's hooks (its own and the global ones), a forward
replaced on the instance, and ComfyUI's per-call casting and weight functions.
This module knows no replacement class: a replacement says through its class
attribute ``_host_runs_no_user_code`` whether calling it runs its host's code
alone.
"""

from torch import nn
from torch.nn.modules import module as _torch_module

_linear_forward = nn.Linear.forward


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


def _comfy_casts_or_patches(module):
    # A ComfyUI layer (comfy.ops) that casts its weights per call or applies
    # weight functions; its low-VRAM loading turns casting on.
    if getattr(type(module), "comfy_cast_weights", None) is None:
        return False
    return bool(module.comfy_cast_weights or module.weight_function or module.bias_function)


def _has_comfy_patches(linear):
    return (
        isinstance(linear, nn.Linear)
        and getattr(type(linear), "comfy_cast_weights", None) is not None
        and bool(linear.weight_function or linear.bias_function)
    )


def _computes_plain_linear(module):
    # nn.Linear's own forward, or ComfyUI's linear while it neither casts nor
    # patches its weight or bias (its forward is then nn.Linear's).
    cls = type(module)
    if cls.forward is _linear_forward:
        return True
    if isinstance(module, nn.Linear) and getattr(cls, "comfy_cast_weights", None) is not None:
        return not (module.comfy_cast_weights or module.weight_function or module.bias_function)
    return False


def _carries_w_scale(module):
    try:
        return module.w_scale is not None
    except AttributeError:
        return False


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
    return _computes_plain_linear(module) or _carries_w_scale(module)
