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

The host code a replacement recomputes (its host class's methods, the
functions they call by name, PyTorch's attention) is checked the same way:
where a package replaced any of it, or a TorchFunctionMode is active, the
replacement calls its host.

What a class decides is resolved once per class, host attributes again only
when the module's attribute changes, whether a function is the host's own
once per function object; what an instance does per call (hooks, casting
switched on, weight functions, its tensors) is read at every call.
"""

import functools
import sys
import types
import weakref

import torch
from torch import nn, Tensor
from torch._dynamo.eval_frame import FrameAction, FrameExecStrategy, set_code_exec_strategy
from torch.nn.modules import module as _torch_module
from torch.utils._device import DeviceContext as _DeviceContext


def _defined_as(function, module, qualname):
    """Whether ``function`` is the plain function that ``module`` defines under
    ``qualname``. A replacement defined elsewhere is not, and neither is a
    wrapper (functools.wraps copies the names, not the code or its globals)
    or another function of the same module; a module reloaded in place
    defines its functions anew and they are."""
    return (
        type(function) is types.FunctionType
        and module is not None
        and function.__globals__ is module.__dict__
        and function.__code__.co_qualname == qualname
    )


def _defines(cls, name, function):
    # ``function`` is the method ``name`` as ``cls`` defines it in its module.
    if cls is None or function is None:
        return False
    return _defined_as(function, sys.modules.get(cls.__module__), "%s.%s" % (cls.__qualname__, name))


def _replaced_on_instance(module, name):
    # A method set on the instance (diffusers' hook registry and accelerate
    # set forward there, a node its own cast). Removing diffusers' last hook
    # leaves the plain bound method there, which is the class's.
    on_instance = module.__dict__.get(name)
    return on_instance is not None and not (
        getattr(on_instance, "__self__", None) is module
        and getattr(on_instance, "__func__", None) is getattr(type(module), name, None)
    )


def _torch_own(cls, name):
    # A method of a torch.nn class as PyTorch defines it, or None: a method
    # some package replaced before this module was imported is then never
    # taken for PyTorch's.
    function = cls.__dict__.get(name)
    if _defined_as(function, sys.modules.get(cls.__module__), "%s.%s" % (cls.__qualname__, name)):
        return function
    return None


_linear_forward = _torch_own(nn.Linear, "forward")
_layer_norm_forward = _torch_own(nn.LayerNorm, "forward")
_gelu_forward = _torch_own(nn.GELU, "forward")
_silu_forward = _torch_own(nn.SiLU, "forward")
_sequential_forward = _torch_own(nn.Sequential, "forward")

# (module name, path) -> (the loaded module, the top-level attribute, the
# attribute found at path).
_host_attributes = {}


def _host_attribute(module_name, path):
    """An attribute of a host library's module (a class, a class's method), or
    None. Looked up among the loaded modules only: a module of a host class
    exists only once the host loaded the file that defines it, and importing a
    host (ComfyUI) from here would run its start-up. Resolved again when the
    module object or its top-level attribute changes (a reload of the module
    makes new classes in the same module object)."""
    module = sys.modules.get(module_name)
    if module is None:
        return None
    top_name, _, rest = path.partition(".")
    top = module.__dict__.get(top_name)
    resolved = _host_attributes.get((module_name, path))
    if resolved is not None and resolved[0] is module and resolved[1] is top:
        return resolved[2]
    found = top
    if rest:
        for name in rest.split("."):
            found = getattr(found, name, None)
            if found is None:
                break
    _host_attributes[(module_name, path)] = (module, top, found)
    return found


# ---------------------------------------------------------------------------
# Host code. A replacement recomputes its host class's methods and the
# functions they call by name; packages replace that code at run time (a
# class's forward patched by a custom node, a module function swapped for
# regional prompting, PyTorch's attention taken over). Each replacement lists
# what it recomputes in its class attribute _host_code; where an entry is not
# the host's own, or a TorchFunctionMode is active, the replacement calls its
# host instead. An entry decides once per function object, by where that
# function was defined, and then compares identities per call.
# ---------------------------------------------------------------------------


class HostFunction:
    """A function that host code calls by its name in a module (``module_name``),
    defined as ``name`` in ``defined_in`` (the same module unless given).
    While that module lacks the name, the host calls nothing of it either."""

    __slots__ = ("module_name", "name", "defined_in", "_verdict")

    def __init__(self, module_name, name, defined_in=None):
        self.module_name = module_name
        self.name = name
        self.defined_in = defined_in or module_name
        # (the function last seen, whether it is the host's own)
        self._verdict = (None, True)

    def holds(self, host, replacement_type):
        module = sys.modules.get(self.module_name)
        function = None if module is None else module.__dict__.get(self.name)
        verdict = self._verdict
        if verdict[0] is function:
            return verdict[1]
        own = _defined_as(function, sys.modules.get(self.defined_in), self.name)
        self._verdict = (function, own)
        return own

    def __repr__(self):
        return "%s.%s" % (self.module_name, self.name)


class HostMethod:
    """A method of the host's class (``forward``), as one of the replacement's
    host classes defines it. A subclass that inherits it runs it; one with a
    method of its own, a class patched after import, and a method set on the
    host instance do not. One per replacement class: the verdicts hold for
    that class's known host classes."""

    __slots__ = ("name", "_verdicts")

    def __init__(self, name):
        self.name = name
        # function -> whether it is a known class's own; a few entries at most
        self._verdicts = {}

    def holds(self, host, replacement_type):
        if _replaced_on_instance(host, self.name):
            return False
        function = getattr(type(host), self.name, None)
        own = self._verdicts.get(function)
        if own is None:
            own = any(_defines(known, self.name, function) for known in _known_host_classes(replacement_type))
            if function is not None:
                self._verdicts[function] = own
        return own

    def __repr__(self):
        return "<host class>.%s" % self.name


class HostClassMethod:
    """A method of a named host class (``FluxAttnProcessor2_0.__call__``) that a
    replacement recomputes without holding an instance of the class."""

    __slots__ = ("module_name", "class_path", "name", "_verdict")

    def __init__(self, module_name, path):
        self.module_name = module_name
        self.class_path, _, self.name = path.rpartition(".")
        self._verdict = (None, True)

    def holds(self, host, replacement_type):
        cls = _host_attribute(self.module_name, self.class_path)
        function = None if cls is None else getattr(cls, self.name, None)
        verdict = self._verdict
        if verdict[0] is function:
            return verdict[1]
        own = _defines(cls, self.name, function)
        self._verdict = (function, own)
        return own

    def __repr__(self):
        return "%s.%s.%s" % (self.module_name, self.class_path, self.name)


class TorchAttention:
    """PyTorch's scaled_dot_product_attention, which both hosts call at every
    attention. The replacements' attention computes with the function found
    as torch.nn.functional.scaled_dot_product_attention wherever that is not
    PyTorch's own (see _torch_attention_is_own), so a block needs no fallback
    for it."""

    __slots__ = ()

    def holds(self, host, replacement_type):
        return True

    def __repr__(self):
        return "torch.nn.functional.scaled_dot_product_attention"


_TORCH_SDPA = torch._C._nn.scaled_dot_product_attention
_functional = torch.nn.functional


def _torch_attention_is_own():
    # A builtin, so identity alone tells PyTorch's own.
    return _functional.scaled_dot_product_attention is _TORCH_SDPA and not _function_mode_active()


TORCH_ATTENTION = TorchAttention()


_len_function_stack = torch._C._len_torch_function_stack
_function_stack_at = torch._C._get_function_stack_at
_function_mode_enabled = torch._C._is_torch_function_mode_enabled


def _function_mode_active():
    """A TorchFunctionMode other than PyTorch's device context is active: it
    sees every torch function the host calls, and none of the fused
    operators'."""
    if not _function_mode_enabled():
        return False
    for index in range(_len_function_stack()):
        if type(_function_stack_at(index)) is not _DeviceContext:
            return True
    return False


def _known_host_classes(replacement_type):
    # The classes a replacement's host may be of, as their modules hold them now.
    classes = []
    if replacement_type._host_class is not None:
        for module_name, class_name in (replacement_type._host_class, *replacement_type._other_host_classes):
            known = _host_attribute(module_name, class_name)
            if known is not None:
                classes.append(known)
    return classes


def _runs_host_code(host, replacement_type):
    """Whether the host code a replacement recomputes (its class's _host_code)
    is the host's own, and no TorchFunctionMode would see the host compute:
    else the replacement calls its host."""
    if _function_mode_active():
        return False
    for entry in replacement_type._host_code:
        if not entry.holds(host, replacement_type):
            return False
    return True


# The Cython-compiled replacements call this from code that compiled code runs
# eagerly; TorchDynamo would compile its frame anew for each replacement class
# (and again as the verdicts fill) and find nothing to put in a graph. Its
# frames and those it calls run as they are. Python code that Dynamo traces
# (the attention processors) still traces it inline, guarded on what it read.
set_code_exec_strategy(_runs_host_code.__code__, FrameExecStrategy(FrameAction.SKIP, FrameAction.SKIP))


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
        # at run time (custom nodes do) gets a new decision. Decided by where
        # they were defined: comfy.ops' own code, in whatever module object
        # holds it now (a reload makes new classes).
        forward = self.forward = getattr(cls, "forward", None)
        self.cast = getattr(cls, "forward_comfy_cast_weights", None)
        comfy_linear_class = _host_attribute("comfy.ops", "disable_weight_init.Linear")
        comfy_layer_norm_class = _host_attribute("comfy.ops", "disable_weight_init.LayerNorm")
        self.comfy_linear = _defines(comfy_linear_class, "forward", forward)
        self.comfy_layer_norm = _defines(comfy_layer_norm_class, "forward", forward)
        self.comfy_cast_op = getattr(cls, "comfy_cast_weights", None) is not None
        if self.comfy_linear:
            own_class = comfy_linear_class
        elif self.comfy_layer_norm:
            own_class = comfy_layer_norm_class
        else:
            own_class = None
        self.comfy_casts_as_comfy = _defines(own_class, "forward_comfy_cast_weights", self.cast)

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


def _has_own_hooks(module):
    # Module hooks, and a forward replaced on the instance, change what a
    # call of this module does.
    pre_hooks = module._forward_pre_hooks
    if pre_hooks and any(not isinstance(hook, _PackageHook) for hook in pre_hooks.values()):
        return True
    if module._forward_hooks or module._backward_pre_hooks or module._backward_hooks:
        return True
    return _replaced_on_instance(module, "forward")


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


# comfy.ops' casting calls this function by name.
_COMFY_CAST_BIAS_WEIGHT = HostFunction("comfy.ops", "cast_bias_weight")


def _casts_as_comfy(module, rule):
    # Its casting call runs comfy.ops' own code: the class's own
    # forward_comfy_cast_weights, none set on the instance, and comfy.ops'
    # own cast_bias_weight.
    return (
        rule.comfy_casts_as_comfy
        and not _replaced_on_instance(module, "forward_comfy_cast_weights")
        and _COMFY_CAST_BIAS_WEIGHT.holds(module, None)
    )


def _comfy_casts_its_own_way(module):
    # A cast-op layer casting through other code than comfy.ops' own (ComfyUI's
    # FP8 families override forward_comfy_cast_weights; a node may set one on
    # the instance or replace cast_bias_weight): its call computes something
    # else than the cast product.
    rule = _class_rule(type(module))
    return rule.comfy_cast_op and bool(module.comfy_cast_weights) and not _casts_as_comfy(module, rule)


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
    # Neither casting nor patching, it runs nn.Linear's forward.
    return nn.Linear.forward is _linear_forward and not (
        module.comfy_cast_weights or module.weight_function or module.bias_function
    )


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
        # It runs nn.LayerNorm's forward.
        return nn.LayerNorm.forward is _layer_norm_forward
    # Without tensors comfy.ops' own casting call is the plain layer norm.
    return module.weight is None and module.bias is None and _casts_as_comfy(module, rule)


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
