"""linear1 of ComfyUI's SingleStreamBlock, split between the replacement and its host.

A SingleStreamBlock replacement computes the host's fused input projection as
two products, qkv and MLP. At construction it cuts linear1's weight, bias and
FP8 scale into two pieces each and holds them as its own tensors (``qkv_w``,
``mlp_w``, ``qkv_b``, ``mlp_b``, buffers ``qkv_w_s``, ``mlp_w_s``). What holds:

- Who holds each tensor. While split, the block holds the pieces and linear1
  holds none of those tensors: its tables (a ``_SplitLinearTable``) serve
  ``weight``, ``bias`` and ``w_scale`` on reading, as one view over the two
  pieces, but do not list them, so ``state_dict()``, ``named_parameters()``
  and ``.to()`` meet each tensor once, through the block. linear1's other
  tensors stay with it.
- When they go back. linear1 takes them back, rebuilt from the pieces (views
  where the pieces sit side by side), and the block drops its pieces and calls
  linear1 whole from then on, when anything uses linear1 by the host's names
  rather than through the replacement: a store or delete by name, a call of
  linear1 by anyone but its block, a ``state_dict()`` or ``load_state_dict()``
  of a model that reaches linear1 but not through the block (with linear1's
  keys, for a load), a ``_apply`` (``.to()``, ``.half()``...) of the host block
  on its own, and the host block registered into a module other than its
  replacement (ComfyUI puts it back when it ejects or unpatches).
- In which mode. Tensors are cut and rebuilt in the mode the originals were
  made in: inference tensors (ComfyUI builds its models under
  ``inference_mode``) inside inference mode, plain ones outside it, so neither
  kind turns into the other.
- On which device and dtype. The pieces move and cast with the block; a
  give-back rebuilds on the pieces' device and dtype, or on the device of a
  tensor stored by name, or of the input of a call.

Only host blocks split here (or restored from a pickle or a deep copy of a
split block) are watched: the process-wide registration hook looks a module
up by identity and leaves every other module alone. The hooks this module
puts on linear1 and its host stay registered after a give-back and then do
nothing, so that no hook table changes while another thread may be walking
it.
"""

import contextlib
import threading
import weakref

import torch
from torch import nn, Tensor
from torch.nn import Parameter
from torch.nn.modules import module as _torch_module

from .call_rules import _PackageHook, _comfy_casts_or_patches

# Guards the moves of linear1's tensors between a block and its layer against
# a forward pass reading the block's pieces on another thread.
_SPLIT_LOCK = threading.RLock()

# Layer name -> the block's pieces it is cut into, and the table that holds them.
_SPLIT_PIECES = {
    "weight": ("qkv_w", "mlp_w", "_parameters"),
    "bias": ("qkv_b", "mlp_b", "_parameters"),
    "w_scale": ("qkv_w_s", "mlp_w_s", "_buffers"),
}
_PIECE_NAMES = frozenset(piece for head, tail, _ in _SPLIT_PIECES.values() for piece in (head, tail))


def _split_source(linear1):
    # The layer holding linear1's tensors: a LoRA layer's base linear, else linear1.
    if hasattr(linear1, "linear"):
        return linear1.linear
    return linear1


def _holding_block(layer):
    """The SingleStreamBlock that holds this layer's tensors, or None (for anything)."""
    state = getattr(layer, "__dict__", None)
    table = state.get("_parameters") if isinstance(state, dict) else None
    if isinstance(table, _SplitLinearTable) and table.served:
        return table.block
    return None


def _block_host(block):
    return block.__dict__["_modules"].get("velmora_wrapper_model")


def _same_storage(a, b):
    return a.untyped_storage()._cdata == b.untyped_storage()._cdata


def _side_by_side(head, tail):
    # tail continues head in one dense storage: one view covers both.
    return (
        head.dtype == tail.dtype
        and head.device == tail.device
        and head.shape[1:] == tail.shape[1:]
        and head.is_contiguous()
        and tail.is_contiguous()
        and _same_storage(head, tail)
        and tail.storage_offset() == head.storage_offset() + head.numel()
    )


@contextlib.contextmanager
def _mode_of(*tensors):
    """Work on linear1's tensors in the mode they were made in. Inference
    tensors (ComfyUI builds and runs its models under inference_mode) take
    new data, views and a requires_grad flag only inside it; views of plain
    tensors made inside it would refuse later in-place writes."""
    if any(t is not None and t.is_inference() for t in tensors):
        with torch.inference_mode():
            yield
    else:
        with torch.inference_mode(False), torch.no_grad():
            yield


def _whole_tensor(block, layer, name):
    """linear1's tensor ``name`` as one view of the block's two pieces, which
    it shares storage with: an in-place write into it reaches them. Pieces
    moved or copied one by one (.to(), deepcopy) are first joined again, so
    the block never holds a second copy."""
    head_name, tail_name, kind = _SPLIT_PIECES[name]
    table = block.__dict__[kind]
    head, tail = table[head_name], table[tail_name]
    if head is None:
        return None
    if name == "w_scale" and layer.weight_per_tensor:
        # One scale serves both products.
        if tail is not head:
            table[tail_name] = head
        return head
    with _mode_of(head, tail):
        if not _side_by_side(head, tail):
            whole = torch.cat((head.detach(), tail.detach()))
            rows = head.shape[0]
            # Both pieces rebased together, only once the joined tensor exists.
            if kind == "_parameters":
                head.data, tail.data = whole[:rows], whole[rows:]
            else:
                table[head_name], table[tail_name] = whole[:rows], whole[rows:]
            head = table[head_name]
        rows = head.shape[0] + table[tail_name].shape[0]
        return head.detach().as_strided((rows, *head.shape[1:]), head.stride(), head.storage_offset())


class _SplitLinearTable(dict):
    """linear1's parameter or buffer table while a SingleStreamBlock holds its
    tensors.

    The names the block took are served on reading, computed from the block's
    pieces (ComfyUI's patcher reads ``linear1.weight`` before it writes it), but
    they are not entries: iteration, ``state_dict()``, ``named_parameters()``
    and ``.to()`` see only the layer's other tensors, so each tensor is held
    and saved once, by the block. Storing or deleting one of these names gives
    the layer all its tensors back first (see _give_back_linear1).

    A give-back retires the table, but code on another thread may still hold
    it (``nn.Module`` looks a name up in the table and then reads it): a
    retired table hands every lookup and store on to the layer's table of the
    moment, so nothing is missed and nothing stored is lost.
    """

    # Class-level defaults: unpickling stores the entries before it restores
    # the instance's attributes.
    block = None
    layer = None
    served = ()
    kind = None
    retired = False

    def __init__(self, entries, block, layer, served, kind):
        super().__init__(entries)
        self.block = block
        self.layer = layer
        self.served = served
        self.kind = kind

    def _current(self):
        # The table the layer uses now, where this one was retired.
        return self.layer.__dict__[self.kind] if self.retired else None

    def _serves(self, name):
        return name in self.served

    def __contains__(self, name):
        current = self._current()
        if current is not None:
            return name in current
        return self._serves(name) or super().__contains__(name)

    def __getitem__(self, name):
        if self.retired or self._serves(name):
            with _SPLIT_LOCK:
                current = self._current()
                if current is not None:
                    return current[name]
                if self._serves(name):
                    return _whole_tensor(self.block, self.layer, name)
        return super().__getitem__(name)

    def get(self, name, default=None):
        if name in self:
            return self[name]
        return default

    def _whole_again(self):
        # The layer's table of this kind once it took its tensors back.
        layer = self.layer
        _give_back_linear1(self.block, layer)
        return layer.__dict__[self.kind]

    def __setitem__(self, name, value):
        if self.retired or self._serves(name):
            with _SPLIT_LOCK:
                current = self._current()
                if current is not None:
                    current[name] = value
                    return
                if self._serves(name):
                    _give_back_linear1(self.block, self.layer, given=(name, value))
                    return
        super().__setitem__(name, value)

    def __delitem__(self, name):
        if self.retired or self._serves(name):
            with _SPLIT_LOCK:
                current = self._current()
                if current is not None:
                    del current[name]
                    return
                if self._serves(name):
                    del self._whole_again()[name]
                    return
        super().__delitem__(name)

    def pop(self, name, *default):
        if self.retired or self._serves(name):
            with _SPLIT_LOCK:
                current = self._current()
                if current is not None:
                    return current.pop(name, *default)
                if self._serves(name):
                    return self._whole_again().pop(name, *default)
        return super().pop(name, *default)

    def setdefault(self, name, default=None):
        if name in self:
            return self[name]
        self[name] = default
        return default

    def update(self, *args, **kwargs):
        for name, value in dict(*args, **kwargs).items():
            self[name] = value


class _SplitLinearRepr:
    """extra_repr of a linear1 that a SingleStreamBlock split: the layer must
    still print (ComfyUI's loader logs every module it loads)."""

    # Pickled by an earlier version, it holds the sizes instead of the layer.
    layer = None

    def __init__(self, layer):
        self.layer = layer

    def __call__(self):
        layer = self.layer
        if layer is None:
            return "in_features=%d, out_features=%d, bias=%s" % (self.in_features, self.out_features, self.bias)
        block = _holding_block(layer)
        if block is None:
            return type(layer).extra_repr(layer)
        pieces = block.__dict__["_parameters"]
        return "in_features=%d, out_features=%d, bias=%s, split into the block's qkv and mlp tensors" % (
            pieces["qkv_w"].shape[1],
            pieces["qkv_w"].shape[0] + pieces["mlp_w"].shape[0],
            pieces["qkv_b"] is not None,
        )


# Per thread: the block whose walk (state_dict(), _apply()) is under way, and
# the block that is calling its own linear1. Both use linear1 through the
# replacement, so neither gives anything back.
_THREAD_STATE = threading.local()


@contextlib.contextmanager
def _through_block(kind, block):
    previous = getattr(_THREAD_STATE, kind, None)
    setattr(_THREAD_STATE, kind, block)
    try:
        yield
    finally:
        setattr(_THREAD_STATE, kind, previous)


def _walking_block(block):
    """The block's state_dict() or _apply() is under way on this thread."""
    return _through_block("walking", block)


def _block_calls_linear1(block):
    """The block calls its linear1 as a module (hooks or weight functions
    reached it after the split): the layer reads its tensors whole from the
    pieces and keeps them split."""
    return _through_block("calling", block)


def _walking():
    return getattr(_THREAD_STATE, "walking", None) is not None


class _TakeBackOnCall(_PackageHook):
    """Forward pre-hook of a split linear1.

    Only the block calls the layer while it holds the tensors (and says so),
    so any other call means the host block runs on its own again (a
    replacement swapped in by ComfyUI's object patches and out again). The
    layer then takes its tensors back, onto the input's device as a load
    would have put them, unless it casts them per call.
    """

    def __call__(self, module, args):
        block = _holding_block(module)
        if block is None or block is getattr(_THREAD_STATE, "calling", None):
            return None
        device = None
        if args and isinstance(args[0], Tensor) and not _comfy_casts_or_patches(module):
            device = args[0].device
        _give_back_linear1(block, module, device=device)
        return None


class _TakeBackOnStateDict:
    """state_dict() pre-hook of a split linear1.

    Saved as part of a model that reaches the layer through its host block
    but not through the replacement (the host block is back in its model, and
    ComfyUI's LoRA loader finds its keys in that model's state dict), the
    layer takes its tensors back, so that they are listed, moved and patched
    with the model. A state dict of the layer alone (ComfyUI sizes each layer
    it loads that way) changes nothing.
    """

    def __call__(self, module, prefix, keep_vars):
        if not prefix or _walking():
            return
        block = _holding_block(module)
        if block is not None:
            _give_back_linear1(block, module)


class _TakeBackOnLoad:
    """load_state_dict() pre-hook of a split linear1: a load that brings the
    layer's tensors by its own names (a host state dict loaded into the host
    block or its model) gives them back first, so that they are loaded, and
    the block computes with them."""

    def __call__(self, module, state_dict, prefix, *args):
        block = _holding_block(module)
        if block is None:
            return
        for kind in ("_parameters", "_buffers"):
            table = module.__dict__[kind]
            if isinstance(table, _SplitLinearTable) and any(prefix + name in state_dict for name in table.served):
                _give_back_linear1(block, module)
                return


class _TakeBackOnApply:
    """_apply of a host block whose linear1 was split, set on the instance.

    ``.to()``, ``.half()`` and the like on the host block alone (not through
    its replacement) first give linear1 its tensors back, so that they are
    moved and cast with the rest of the host, as on a plain host.
    """

    def __init__(self, host):
        self.host = host

    def __call__(self, fn, recurse=True):
        host = self.host
        if not _walking():
            block, layer = _split_of(host)
            if block is not None:
                _give_back_linear1(block, layer)
        return type(host)._apply(host, fn, recurse)


def _split_of(host):
    """(block, layer): the replacement of this host block that holds its
    linear1's tensors, and the layer they were cut from; (None, None) if none."""
    layer = _split_source(host.__dict__["_modules"].get("linear1"))
    block = _holding_block(layer)
    if block is not None and _block_host(block) is host:
        return block, layer
    return None, None


# Host blocks whose linear1 a replacement split here, by identity: id -> weak
# reference. The registration hook answers every other module with one lookup.
_SPLIT_HOSTS = {}
_PUT_BACK_HOOK = []


def _host_block_put_back(parent, name, submodule):
    """Module-registration hook: a host block registered anywhere but in its
    own replacement (ComfyUI puts the host block back when it ejects or
    unpatches a replacement) takes linear1's tensors back at once, so that the
    model it is in lists, moves and patches them by their own names."""
    ref = _SPLIT_HOSTS.get(id(submodule))
    if ref is None or ref() is not submodule:
        return None
    block, layer = _split_of(submodule)
    if block is not None and parent is not block:
        _give_back_linear1(block, layer)
    return None


def _forget_host(key, ref):
    if _SPLIT_HOSTS.get(key) is ref:
        del _SPLIT_HOSTS[key]


def _watch_host(block):
    """Watch the host of a block that holds linear1's pieces (split here, or
    restored by unpickling or copying). The registration hook is installed
    with the first, so that a process that never holds one pays nothing."""
    host = _block_host(block)
    if host is None:
        return
    key = id(host)
    ref = _SPLIT_HOSTS.get(key)
    if ref is None or ref() is not host:
        ref = weakref.ref(host, lambda dead, key=key: _forget_host(key, dead))
        _SPLIT_HOSTS[key] = ref
    if not _PUT_BACK_HOOK:
        with _SPLIT_LOCK:
            if not _PUT_BACK_HOOK:
                _PUT_BACK_HOOK.append(_torch_module.register_module_module_registration_hook(_host_block_put_back))


def _has_hook(hooks, kind):
    return any(isinstance(getattr(hook, "hook", hook), kind) for hook in hooks.values())


def _split_linear1(block, layer, rows):
    """Cut linear1's weight, bias and FP8 scale after ``rows`` rows into the
    block's qkv and MLP pieces; the layer keeps serving them by name."""
    params = layer.__dict__["_parameters"]
    buffers = layer.__dict__["_buffers"]
    weight = params.get("weight")
    bias = params.get("bias")
    w_scale = buffers.get("w_scale")
    # Cut in the mode the tensors were made in: a block ComfyUI built under
    # inference_mode may be converted outside it.
    with _mode_of(weight, bias, w_scale):
        # The cut tensors keep the host's requires_grad (frozen FP8 weights stay frozen).
        block.qkv_w = Parameter(weight[:rows], requires_grad=weight.requires_grad)
        block.mlp_w = Parameter(weight[rows:], requires_grad=weight.requires_grad)
        if w_scale is not None:
            if layer.weight_per_tensor:
                block.register_buffer("qkv_w_s", w_scale)
                block.register_buffer("mlp_w_s", w_scale)
            else:
                block.register_buffer("qkv_w_s", w_scale[:rows])
                block.register_buffer("mlp_w_s", w_scale[rows:])
        if bias is not None:
            block.qkv_b = Parameter(bias[:rows], requires_grad=bias.requires_grad)
            block.mlp_b = Parameter(bias[rows:], requires_grad=bias.requires_grad)
        else:
            block.register_parameter("qkv_b", None)
            block.register_parameter("mlp_b", None)

    served = ("weight", "bias") if "bias" in params else ("weight",)
    layer.__dict__["_parameters"] = _SplitLinearTable(
        {k: v for k, v in params.items() if k not in served}, block, layer, served, "_parameters"
    )
    if w_scale is not None:
        # Its name stays among the non-persistent ones where the host put it,
        # so that the buffer keeps its persistence when it is given back.
        layer.__dict__["_buffers"] = _SplitLinearTable(
            {k: v for k, v in buffers.items() if k != "w_scale"}, block, layer, ("w_scale",), "_buffers"
        )
    # Registered once per layer and left in place after a give-back (they
    # then do nothing): removing a hook would change a table that another
    # thread may be iterating.
    if not _has_hook(layer._forward_pre_hooks, _TakeBackOnCall):
        layer.register_forward_pre_hook(_TakeBackOnCall())
    if not _has_hook(layer._state_dict_pre_hooks, _TakeBackOnStateDict):
        layer.register_state_dict_pre_hook(_TakeBackOnStateDict())
    if not _has_hook(layer._load_state_dict_pre_hooks, _TakeBackOnLoad):
        layer.register_load_state_dict_pre_hook(_TakeBackOnLoad())
    if not isinstance(layer.__dict__.get("extra_repr"), _SplitLinearRepr):
        layer.extra_repr = _SplitLinearRepr(layer)
    host = _block_host(block)
    if not isinstance(host.__dict__.get("_apply"), _TakeBackOnApply):
        host._apply = _TakeBackOnApply(host)
    _watch_host(block)


def _rebuilt_tables(block, layer, tables, given, device):
    """linear1's plain tables: what was given by name, the rest rebuilt from the block's pieces."""
    rebuilt = {}
    for kind, table in tables.items():
        whole = {}
        for name in table.served:
            if given is not None and given[0] == name:
                whole[name] = given[1]
                continue
            tensor = _whole_tensor(block, layer, name)
            if tensor is not None:
                if device is not None:
                    tensor = tensor.to(device)
                if kind == "_parameters":
                    head = block.__dict__["_parameters"][_SPLIT_PIECES[name][0]]
                    tensor = Parameter(tensor, requires_grad=head.requires_grad)
            whole[name] = tensor
        whole.update(dict.items(table))
        rebuilt[kind] = whole
    return rebuilt


def _give_back_linear1(block, layer, given=None, device=None):
    """linear1 is whole again; the block lets go of its pieces and from then on
    calls the layer. ``given`` (name, value) is what was stored by name; the
    other tensors are rebuilt from the block's pieces, as views where they sit
    together, on the given tensor's device (or ``device``)."""
    with _SPLIT_LOCK:
        if _holding_block(layer) is not block:
            return
        params = layer.__dict__["_parameters"]
        buffers = layer.__dict__["_buffers"]
        if given is not None and isinstance(given[1], Tensor):
            device = given[1].device
        tables = {"_parameters": params}
        if isinstance(buffers, _SplitLinearTable) and buffers.served:
            tables["_buffers"] = buffers
        # Rebuilt in the mode the block's tensors were made in: plain tensors
        # stay plain under inference mode (ComfyUI samples in it), inference
        # tensors (a model ComfyUI built in it) stay inference tensors.
        pieces = [block.__dict__[kind].get(piece) for head, tail, kind in _SPLIT_PIECES.values() for piece in (head, tail)]
        with _mode_of(*pieces):
            rebuilt = _rebuilt_tables(block, layer, tables, given, device)
        for kind, whole in rebuilt.items():
            table = layer.__dict__[kind]
            layer.__dict__[kind] = whole
            table.served = ()
            table.block = None
            table.retired = True

        # New tables rather than entries popped: another thread may be
        # iterating the block's (state_dict(), named_parameters(), .to()).
        state = block.__dict__
        state["_parameters"] = {k: v for k, v in state["_parameters"].items() if k not in _PIECE_NAMES}
        state["_buffers"] = {k: v for k, v in state["_buffers"].items() if k not in _PIECE_NAMES}


def _split_pieces(block):
    """The block's qkv and MLP tensors, read together; None once linear1 is whole."""
    with _SPLIT_LOCK:
        params = block.__dict__["_parameters"]
        if "qkv_w" not in params:
            return None
        buffers = block.__dict__["_buffers"]
        return (
            params["qkv_w"],
            params["qkv_b"],
            buffers.get("qkv_w_s"),
            params["mlp_w"],
            params["mlp_b"],
            buffers.get("mlp_w_s"),
        )
