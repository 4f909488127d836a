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
no replacement class: a replacement says through its class attribute
``_host_runs_no_user_code`` whether calling it runs its host's code alone.

What a class decides is resolved once per class, host attributes once per
loaded host module; what an instance does per call (hooks, casting switched
on, weight functions, its tensors) is read at every call.
"""

import functools
import sys
import weakref

from torch import nn, Tensor
from torch.nn.modules import module as _torch_module

_linear_forward = nn.Linear.forward
_layer_norm_forward = nn.LayerNorm.forward
_gelu_forward = nn.GELU.forward
_silu_forward = nn.SiLU.forward
_sequential_forward = nn.Sequential.forward

# (module name, path) -> (the loaded module, the attribute found in it).
_host_attributes = {}


def _host_attribute(module_name, path):
    """An attribute of a host library's module (a class, a class's forward), or
    None. Looked up among the loaded modules only: a module of a host class
    exists only once the host loaded the file that defines it, and importing a
    host (ComfyUI) from here would run its start-up. Resolved once per loaded
    module object."""
    module = sys.modules.get(module_name)
    if module is None:
        return None
    resolved = _host_attributes.get((module_name, path))
    if resolved is not None and resolved[0] is module:
        return resolved[1]
    found = module
    for name in path.split("."):
        found = getattr(found, name, None)
        if found is None:
            break
    _host_attributes[(module_name, path)] = (module, found)
    return found


class _ClassRule:
    """What a layer's class decides, resolved once per class: whether it runs
    the forward of comfy.ops' cast-op Linear or LayerNorm (torch's while it
    neither casts nor patches), and whether it casts with comfy.ops' own
    forward_comfy_cast_weights. What an instance does per call (hooks,
    casting switched on, weight functions, its tensors) is read at every
    call."""

    __slots__ = ("forward", "cast", "comfy_linear", "comfy_layer_norm", "comfy_cast_op", "comfy_casts_as_comfy")

    def __init__(self, cls):
        # The methods it was decided for: code that patches a class's methods
        # at run time (custom nodes do) gets a new decision.
        forward = self.forward = getattr(cls, "forward", None)
        self.cast = getattr(cls, "forward_comfy_cast_weights", None)
        self.comfy_linear = forward is not None and forward is _host_attribute(
            "comfy.ops", "disable_weight_init.Linear.forward"
        )
        self.comfy_layer_norm = forward is not None and forward is _host_attribute(
            "comfy.ops", "disable_weight_init.LayerNorm.forward"
        )
        self.comfy_cast_op = getattr(cls, "comfy_cast_weights", None) is not None
        if self.comfy_linear:
            own_cast = _host_attribute("comfy.ops", "disable_weight_init.Linear.forward_comfy_cast_weights")
        elif self.comfy_layer_norm:
            own_cast = _host_attribute("comfy.ops", "disable_weight_init.LayerNorm.forward_comfy_cast_weights")
        else:
            own_cast = None
        self.comfy_casts_as_comfy = own_cast is not None and self.cast is own_cast

    def holds_for(self, cls):
        return getattr(cls, "forward", None) is self.forward and (
            getattr(cls, "forward_comfy_cast_weights", None) is self.cast
        )


# id(class) -> (weak reference to the class, its _ClassRule); all made again
# once another comfy.ops is loaded. Weak: a class may be made and dropped at
# run time, and its id taken by another.
_class_rules = {}
_class_rules_comfy_ops = None


def _forget_class(ref, key):
    entry = _class_rules.get(key)
    if entry is not None and entry[0] is ref:
        del _class_rules[key]


def _class_rule(cls):
    global _class_rules_comfy_ops
    comfy_ops = sys.modules.get("comfy.ops")
    if comfy_ops is not _class_rules_comfy_ops:
        _class_rules.clear()
        _class_rules_comfy_ops = comfy_ops
    key = id(cls)
    entry = _class_rules.get(key)
    if entry is not None and entry[0]() is cls and entry[1].holds_for(cls):
        return entry[1]
    rule = _ClassRule(cls)
    _class_rules[key] = (weakref.ref(cls, functools.partial(_forget_class, key=key)), rule)
    return rule


def _holds_plain_tensors(module):
    # Its weight and bias are None or tensors of no subclass, as the fused
    # products read them: a subclass may compute any operation its own way
    # (__torch_function__, __torch_dispatch__).
    params = module.__dict__.get("_parameters", {})
    weight = params["weight"] if "weight" in params else getattr(module, "weight", None)
    if weight is not None and type(weight) is not nn.Parameter and type(weight) is not Tensor:
        return False
    bias = params["bias"] if "bias" in params else getattr(module, "bias", None)
    return bias is None or type(bias) is nn.Parameter or type(bias) is Tensor


class _PackageHook:
    """Base of the hooks this package registers itself. They only move a
    layer's tensors back to it and change no result, so a module that carries
    them and nothing else counts as unhooked."""


def _forward_replaced(module, forward):
    # diffusers' hook registry and accelerate set forward on the instance;
    # removing diffusers' last hook leaves the plain bound forward there.
    return not (
        getattr(forward, "__self__", None) is module
        and getattr(forward, "__func__", None) is getattr(type(module), "forward", None)
    )


def _has_own_hooks(module):
    # Module hooks, and a forward replaced on the instance, change what a
    # call of this module does.
    pre_hooks = module._forward_pre_hooks
    if pre_hooks and any(not isinstance(hook, _PackageHook) for hook in pre_hooks.values()):
        return True
    if module._forward_hooks or module._backward_pre_hooks or module._backward_hooks:
        return True
    forward = module.__dict__.get("forward")
    return forward is not None and _forward_replaced(module, forward)


def _is_hooked(module):
    # A call of this module does more than its forward: global module hooks,
    # or its own.
    return bool(
        _torch_module._global_forward_pre_hooks
        or _torch_module._global_forward_hooks
        or _torch_module._global_backward_pre_hooks
        or _torch_module._global_backward_hooks
        or _has_own_hooks(module)
    )


def _comfy_patches(module):
    # ComfyUI's weight or bias functions (its run-time LoRA patches) on a
    # cast-op layer (comfy.ops, whose class carries the casting switch): only
    # the layer's own call applies them.
    if getattr(type(module), "comfy_cast_weights", None) is None:
        return False
    return bool(module.weight_function or module.bias_function)


def _comfy_casts_or_patches(module):
    # A ComfyUI layer (comfy.ops) that casts its weights per call or applies
    # weight functions; its low-VRAM loading turns casting on.
    if getattr(type(module), "comfy_cast_weights", None) is None:
        return False
    return bool(module.comfy_cast_weights or module.weight_function or module.bias_function)


def _comfy_casts_its_own_way(module):
    # A cast-op layer that casts through a forward_comfy_cast_weights of its
    # operation family's own (ComfyUI's FP8 families override it) instead of
    # comfy.ops' own: its call computes something else than the cast product.
    rule = _class_rule(type(module))
    return rule.comfy_cast_op and not rule.comfy_casts_as_comfy and bool(module.comfy_cast_weights)


def _runs_linear_forward(module):
    # nn.Linear's own forward, or comfy.ops' cast-op Linear's, whatever its
    # casting and tensors at the moment: what a split linear1 must still run.
    module_type = type(module)
    return module_type.forward is _linear_forward or _class_rule(module_type).comfy_linear


def _computes_plain_linear(module):
    # nn.Linear's own forward, or ComfyUI's cast-op linear while it neither
    # casts nor patches its weight or bias (its forward is then nn.Linear's),
    # of plain tensors. A subclass with a forward of its own computes
    # something else.
    module_type = type(module)
    if module_type.forward is _linear_forward:
        return _holds_plain_tensors(module)
    if not _class_rule(module_type).comfy_linear or not _holds_plain_tensors(module):
        return False
    return not (module.comfy_cast_weights or module.weight_function or module.bias_function)


def _computes_plain_layer_norm(module):
    # nn.LayerNorm's own forward, or ComfyUI's cast-op layer norm while it
    # neither casts nor patches a weight or bias it holds, of plain tensors.
    module_type = type(module)
    if module_type.forward is _layer_norm_forward:
        return _holds_plain_tensors(module)
    rule = _class_rule(module_type)
    if not rule.comfy_layer_norm or not _holds_plain_tensors(module):
        return False
    if not (module.comfy_cast_weights or module.weight_function or module.bias_function):
        return True
    # Without tensors comfy.ops' own casting call is the plain layer norm.
    return module.weight is None and module.bias is None and rule.comfy_casts_as_comfy


def _is_tanh_gelu(module):
    # nn.GELU's own forward with the tanh approximation, nothing else around it.
    return type(module).forward is _gelu_forward and module.approximate == "tanh" and not _is_hooked(module)


def _is_silu(module):
    # nn.SiLU's own forward, nothing else around it.
    return type(module).forward is _silu_forward and not _is_hooked(module)


def _modules_run_in_turn(sequential, length):
    """The ``length`` modules of an nn.Sequential whose call runs them in turn
    and nothing else, or None."""
    if type(sequential).forward is not _sequential_forward or _is_hooked(sequential):
        return None
    modules = tuple(sequential._modules.values())
    return modules if len(modules) == length else None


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


def _linear1_source(linear1):
    """The layer whose product linear1 of a ComfyUI SingleStreamBlock computes,
    one rule for the block (modules) and for its split (split_linear): the
    base linear of a replacement whose class sets ``_adds_lora_to_base``
    (LoraLinear: the block adds its LoRA states to its two products), else
    linear1 itself. Any other module around a linear (a user's wrapper, a
    LoRA layer that is not so replaced) computes more than the product and is
    called."""
    if getattr(type(linear1), "_adds_lora_to_base", False):
        return linear1.linear
    return linear1
