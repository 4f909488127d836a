"""linear1 of ComfyUI's SingleStreamBlock, split between the replacement and its host.

A SingleStreamBlock replacement computes the host's fused input projection as
two products, qkv and MLP. At construction it cuts linear1's weight, bias and
FP8 scale into two pieces each and holds them as its own tensors (``qkv_w``,
``mlp_w``, ``qkv_b``, ``mlp_b``, buffers ``qkv_w_s``, ``mlp_w_s``; the scales
are persistent where linear1's was). What holds:

- Who holds each tensor. While split, the block holds the pieces and linear1
  holds none of those tensors: its tables (a ``_SplitLinearTable``) serve
  ``weight``, ``bias`` and ``w_scale`` on reading, as one view over the two
  pieces (a Parameter where the host has one, the same object for as long as
  it stays a view of them), but do not list them, so ``state_dict()``,
  ``named_parameters()`` and ``.to()`` meet each tensor once, through the
  block. linear1's other tensors stay with it. One tensor shared by two
  linear1s is cut once: both blocks hold the same pieces.
- When they go back. linear1 takes them back, rebuilt from the pieces (views
  where the pieces sit side by side), and the block drops its pieces and calls
  linear1 whole from then on, when anything uses linear1 by the host's names
  rather than through the replacement: a store or delete by name, a call of
  linear1 (the block calls it only after a give-back, when hooks or weight
  functions reached it), a ``state_dict()`` or ``load_state_dict()``
  of a model that reaches linear1 but not through the block (with linear1's
  keys, for a load), any ``state_dict()`` once linear1 has state-dict
  post-hooks (they read its entries by name), a ``_apply`` (``.to()``,
  ``.half()``...) of the host block on its own, the host block registered
  into a module other than its replacement (ComfyUI puts it back when it
  ejects or unpatches), and the block freed while the layer lives on.
- While linear1 is another module. A linear1 exchanged on the host block
  after the split (another layer, a module put around the layer) is called.
  The block keeps its pieces while the layer they were cut from lives on
  anywhere, so that they serve again once it is back, but they are none of
  the host's tensors meanwhile: the block's ``state_dict()`` does not list
  them and a load does not miss them. Once that layer is freed, the block
  lets them go.
- In which mode. Tensors are cut and rebuilt in the mode the originals were
  made in: inference tensors (ComfyUI builds its models under
  ``inference_mode``) inside inference mode, plain ones outside it, so neither
  kind turns into the other.
- On which device and dtype. The pieces move and cast with the block; a
  give-back rebuilds on the pieces' device and dtype, or on the device of a
  tensor stored by name, or of the input of a call.
- Threads. No lock is held while hooks, loads or forwards run. Each split
  layer has a lock of its own: its moves (split, give-back) and the
  ``_apply`` walks of its block or host block (they run no hooks, only the
  conversions and any ``_apply`` of a module inside) take turns. A forward reads
  the block's tables without one: moves replace whole tables. A
  ``state_dict()`` holds none: linear1's pre-hook decides whether the layer
  lists its tensors (where its block did not list its pieces), and its
  post-hook makes the listing say so whatever moved meanwhile; a load's
  post-hook loads what a split that landed meanwhile hid from the layer's
  own load, into whichever holds it by then.
  Generator walks (``named_parameters()``...) hold none.
- Nothing here keeps a model alive: the layer's tables, and what this module
  sets on the layer and the host block, refer to the block, the layer and the
  host weakly, so a converted model, or one converted and given back, is
  freed by reference counting alone.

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

from .call_rules import _PackageHook, _comfy_casts_or_patches, _linear1_source

# One lock per split layer: the moves of its tensors between a block and the
# layer, and the .to() walks that pass it, take turns. Models that share
# nothing never wait on each other, and no lock is held while hooks, loads or
# forwards run (a forward reads the block's tables without one; see
# _split_pieces).
# Keyed by identity (a layer class may define __eq__ and no hash): id ->
# (weak reference to the layer, its lock). A dead layer's entry goes before its
# id can be taken by another.
_LAYER_LOCKS = {}


def _forget_lock(key, ref):
    entry = _LAYER_LOCKS.get(key)
    if entry is not None and entry[0] is ref:
        del _LAYER_LOCKS[key]


def _layer_lock(layer):
    if layer is None:
        return _ALREADY_IN_MODE
    key = id(layer)
    entry = _LAYER_LOCKS.get(key)
    if entry is None:
        # setdefault keeps the first of two threads that come here at once.
        ref = weakref.ref(layer, lambda dead, key=key: _forget_lock(key, dead))
        entry = _LAYER_LOCKS.setdefault(key, (ref, threading.RLock()))
    return entry[1]

# Layer name -> the block's pieces it is cut into, and the table that holds them.
_SPLIT_PIECES = {
    "weight": ("qkv_w", "mlp_w", "_parameters"),
    "bias": ("qkv_b", "mlp_b", "_parameters"),
    "w_scale": ("qkv_w_s", "mlp_w_s", "_buffers"),
}
_PIECE_NAMES = frozenset(piece for head, tail, _ in _SPLIT_PIECES.values() for piece in (head, tail))


def _linear1_layer(host):
    """The layer under the host block's linear1 that a block may split (one
    rule with the block's: see call_rules._linear1_source), or None."""
    linear1 = host.__dict__["_modules"].get("linear1")
    return None if linear1 is None else _linear1_source(linear1)


def _served_tables(layer):
    """{kind: table} of the layer's tables (parameters, then buffers) that
    serve a block's pieces; empty while the layer holds its own tensors."""
    state = getattr(layer, "__dict__", None)
    if not isinstance(state, dict):
        return {}
    tables = {}
    for kind in ("_parameters", "_buffers"):
        table = state.get(kind)
        if isinstance(table, _SplitLinearTable) and table.served:
            tables[kind] = table
    return tables


def _holding_block_or_give_back(layer):
    """The SingleStreamBlock that holds this layer's tensors, or None (for anything).

    A layer whose block was freed takes its tensors back here: nothing but
    the layer uses them any more."""
    table = _served_tables(layer).get("_parameters")
    if table is None:
        return None
    block = table.block
    if block is None:
        _give_back_linear1(None, layer)
    return block


def _block_host(block):
    return block.__dict__["_modules"].get("velmora_wrapper_model")


def _block_layer(block):
    """The layer whose tensors this block holds, or None."""
    host = _block_host(block)
    if host is None:
        return None
    layer = _linear1_layer(host)
    table = _served_tables(layer).get("_parameters")
    if table is not None and table.block is block:
        return layer
    return None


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


_ALREADY_IN_MODE = contextlib.nullcontext()


@contextlib.contextmanager
def _plain_mode():
    with torch.inference_mode(False), torch.no_grad():
        yield


def _mode_of(*tensors):
    """Work on linear1's tensors in the mode they were made in. Inference
    tensors (ComfyUI builds and runs its models under inference_mode) take
    new data, views and a requires_grad flag only inside it; views of plain
    tensors made inside it would refuse later in-place writes. Nothing is
    entered where the mode is already the right one."""
    if any(t is not None and t.is_inference() for t in tensors):
        return _ALREADY_IN_MODE if torch.is_inference_mode_enabled() else torch.inference_mode()
    if torch.is_inference_mode_enabled():
        return _plain_mode()
    return torch.no_grad() if torch.is_grad_enabled() else _ALREADY_IN_MODE


# ---------------------------------------------------------------------------
# Whole tensors and their pieces
# ---------------------------------------------------------------------------

# id of a whole tensor, and of the head piece cut from it or rebuilt into it ->
# the _Cut that pairs them. A whole tensor that is still a view of its two
# pieces is the one linear1 serves and takes back (its reads return one
# object, as the host's do), and a tensor shared by two linear1s is cut once.
# Entries whose tensors died are swept out as the table grows.
_CUTS = {}
_CUTS_SWEEP_AT = [1024]


class _Cut:
    """A whole tensor of linear1 and its two pieces, held weakly."""

    def __init__(self, whole, head, tail):
        self.whole = weakref.ref(whole)
        self.head = weakref.ref(head)
        self.tail = weakref.ref(tail)
        if len(_CUTS) >= _CUTS_SWEEP_AT[0]:
            _sweep_cuts()
        _CUTS[id(whole)] = self
        _CUTS[id(head)] = self

    def alive(self):
        return self.whole() is not None and self.head() is not None


def _sweep_cuts():
    for key, cut in list(_CUTS.items()):
        if not cut.alive():
            _CUTS.pop(key, None)
    _CUTS_SWEEP_AT[0] = max(1024, 2 * len(_CUTS))


def _views_both(whole, head, tail):
    # ``whole`` covers the two pieces, side by side, with their dtype and flags.
    return (
        _side_by_side(head, tail)
        and whole.dtype == head.dtype
        and _same_storage(whole, head)
        and whole.storage_offset() == head.storage_offset()
        and whole.shape == (head.shape[0] + tail.shape[0], *head.shape[1:])
        and whole.is_contiguous()
        and whole.requires_grad == head.requires_grad
        and whole.is_inference() == head.is_inference()
    )


def _live_cut(tensor):
    """(whole, head, tail) of the cut this tensor is the whole of, or the head
    of, while the whole still views both pieces; else None."""
    cut = _CUTS.get(id(tensor))
    if cut is None:
        return None
    whole, head, tail = cut.whole(), cut.head(), cut.tail()
    if tensor is not whole and tensor is not head:
        return None
    if whole is None or head is None or tail is None or not _views_both(whole, head, tail):
        return None
    return whole, head, tail


def _unseen():
    """velmora's own moves of linear1's tensors (cut, joined, given back): the
    host makes none, so a TorchFunctionMode active on the thread does not see
    them, and runs no code under the layer's lock for them."""
    return torch._C.DisableTorchFunction()


def _whole_tensor(pieces, layer, name):
    """linear1's tensor ``name`` as one view of the block's two pieces, which
    it shares storage with: an in-place write into it reaches them. Pieces
    moved or copied one by one (.to(), deepcopy) are first joined again, so
    the block never holds a second copy. The view is the one served before
    while it still covers both pieces; a parameter is served as a Parameter."""
    with _unseen():
        return _joined_view(pieces, layer, name)


def _joined_view(pieces, layer, name):
    head_name, tail_name, kind = _SPLIT_PIECES[name]
    table = pieces[kind]
    head, tail = table[head_name], table[tail_name]
    if head is None:
        return None
    if name == "w_scale" and layer.weight_per_tensor:
        # One scale serves both products.
        if tail is not head:
            table[tail_name] = head
        return head
    cut = _live_cut(head)
    if cut is not None and cut[1] is head and cut[2] is tail:
        return cut[0]
    with _mode_of(head, tail):
        if not _side_by_side(head, tail):
            joined = torch.cat((head.detach(), tail.detach()))
            rows = head.shape[0]
            # Both pieces rebased together, only once the joined tensor exists.
            if kind == "_parameters":
                head.data, tail.data = joined[:rows], joined[rows:]
            else:
                table[head_name], table[tail_name] = joined[:rows], joined[rows:]
                head, tail = table[head_name], table[tail_name]
        rows = head.shape[0] + tail.shape[0]
        whole = head.detach().as_strided((rows, *head.shape[1:]), head.stride(), head.storage_offset())
        if kind == "_parameters":
            whole = Parameter(whole, requires_grad=head.requires_grad)
    _Cut(whole, head, tail)
    return whole


def _cut_pieces(name, tensor, rows, layer):
    """The block's two pieces of linear1's ``tensor``: those already cut from
    this very tensor for another layer that shares it, else new views."""
    if tensor is None:
        return None, None
    if name == "w_scale" and layer.weight_per_tensor:
        return tensor, tensor
    cut = _live_cut(tensor)
    if cut is not None and cut[0] is tensor and cut[1].shape[0] == rows:
        return cut[1], cut[2]
    if name == "w_scale":
        head, tail = tensor[:rows], tensor[rows:]
    else:
        # The cut tensors keep the host's requires_grad (frozen FP8 weights stay frozen).
        head = Parameter(tensor[:rows], requires_grad=tensor.requires_grad)
        tail = Parameter(tensor[rows:], requires_grad=tensor.requires_grad)
    _Cut(tensor, head, tail)
    return head, tail


# ---------------------------------------------------------------------------
# linear1's tables
# ---------------------------------------------------------------------------


class _SplitLinearTable(dict):
    """linear1's parameter or buffer table while a SingleStreamBlock holds its
    tensors.

    The names the block took are served on reading, computed from the block's
    pieces (ComfyUI's patcher reads ``linear1.weight`` before it writes it), but
    they are not entries: iteration, ``state_dict()``, ``named_parameters()``
    and ``.to()`` see only the layer's other tensors, so each tensor is held
    and saved once, by the block. Storing or deleting one of these names gives
    the layer all its tensors back first (see _give_back_linear1).

    The table refers to the block and the layer weakly, and to the block's own
    tables (``pieces``) strongly: a layer whose block was freed still has its
    tensors, and takes them back.

    A give-back retires the table, but code on another thread may still hold
    it (``nn.Module`` looks a name up in the table and then reads it): a
    retired table hands every lookup and store on to the layer's table of the
    moment, so nothing is missed and nothing stored is lost.
    """

    # Class-level defaults: unpickling stores the entries before it restores
    # the instance's attributes.
    served = ()
    kind = None
    retired = False
    pieces = None
    _block = None
    _layer = None

    def __init__(self, entries, block, layer, served, kind):
        super().__init__(entries)
        self._block = weakref.ref(block)
        self._layer = weakref.ref(layer)
        self.pieces = {"_parameters": block.__dict__["_parameters"], "_buffers": block.__dict__["_buffers"]}
        self.served = served
        self.kind = kind

    @property
    def block(self):
        return None if self._block is None else self._block()

    @property
    def layer(self):
        return None if self._layer is None else self._layer()

    def __getstate__(self):
        # Pickles and copies hold the block and the layer themselves.
        return {
            "block": self.block,
            "layer": self.layer,
            "pieces": self.pieces,
            "served": self.served,
            "kind": self.kind,
            "retired": self.retired,
        }

    def __setstate__(self, state):
        block, layer = state["block"], state["layer"]
        self._block = None if block is None else weakref.ref(block)
        self._layer = None if layer is None else weakref.ref(layer)
        self.pieces = state["pieces"]
        self.served = state["served"]
        self.kind = state["kind"]
        self.retired = state["retired"]
        if self.served and block is not None and layer is not None and self.kind == "_parameters":
            # A copy of a split layer: its copied block lets the pieces go with it.
            _watch_layer(block, layer)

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
            with _layer_lock(self.layer):
                current = self._current()
                if current is not None:
                    return current[name]
                if self._serves(name):
                    return _whole_tensor(self.pieces, self.layer, name)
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
            with _layer_lock(self.layer):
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
            with _layer_lock(self.layer):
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
            with _layer_lock(self.layer):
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


# ---------------------------------------------------------------------------
# What the split sets on linear1 and its host block. Each refers to its
# module weakly (a strong reference from a module's own attribute would make
# a cycle), and pickles and copies with it.
# ---------------------------------------------------------------------------


def _on_module(cls, module):
    # Unpickles an _OnModule.
    made = cls.__new__(cls)
    if module is not None:
        made._module = weakref.ref(module)
    return made


class _OnModule:
    """Base of the callables set on a module's instance: weak, pickled with it."""

    _module = None

    def __init__(self, module):
        self._module = weakref.ref(module)

    @property
    def module(self):
        return None if self._module is None else self._module()

    def __reduce__(self):
        state = {k: v for k, v in self.__dict__.items() if k != "_module"}
        return _on_module, (type(self), self.module), state or None


class _SplitLinearRepr(_OnModule):
    """extra_repr of a linear1 that a SingleStreamBlock split: the layer must
    still print (ComfyUI's loader logs every module it loads)."""

    def __call__(self):
        layer = self.module
        table = _served_tables(layer).get("_parameters")
        if table is None or table.block is None:
            return type(layer).extra_repr(layer)
        pieces = table.pieces["_parameters"]
        return "in_features=%d, out_features=%d, bias=%s, split into the block's qkv and mlp tensors" % (
            pieces["qkv_w"].shape[1],
            pieces["qkv_w"].shape[0] + pieces["mlp_w"].shape[0],
            pieces["qkv_b"] is not None,
        )


# Per thread: the walk (state_dict(), _apply()) of a block under way, the
# load whose block just loaded its pieces, and what each split linear1 that a
# state_dict() reached decided to list. They use linear1 through the
# replacement, so none gives anything back.
_THREAD_STATE = threading.local()


class _Walk:
    """A state_dict() or _apply() of a block under way on this thread, and
    whether the block listed its pieces (state_dict())."""

    def __init__(self, block):
        self.block = block
        self.pieces_listed = False


@contextlib.contextmanager
def _walk_of(block):
    previous = getattr(_THREAD_STATE, "walking", None)
    walk = _Walk(block)
    _THREAD_STATE.walking = walk
    try:
        yield walk
    finally:
        _THREAD_STATE.walking = previous


def _walk_through(layer):
    """The walk under way on this thread of the block over this layer, or None."""
    walk = getattr(_THREAD_STATE, "walking", None)
    if walk is None:
        return None
    host = _block_host(walk.block)
    if host is None or _linear1_layer(host) is not layer:
        return None
    return walk


def _walked_through(block):
    walk = getattr(_THREAD_STATE, "walking", None)
    return walk is not None and walk.block is block


@contextlib.contextmanager
def _block_apply(block):
    """The block's _apply() under way on this thread: linear1 stays split, and
    no move of its tensors lands in the middle of the walk (it runs no hooks)."""
    host = _block_host(block)
    with _layer_lock(None if host is None else _linear1_layer(host)), _walk_of(block):
        yield


@torch.compiler.disable
def _give_back_for_call(block):
    """The block is about to call its linear1 as a module (hooks or weight
    functions reached it after the split, or the host block is called for
    its hooks): linear1 takes its tensors back first and is called whole from
    then on. Its call then reads plain tables, which torch.compile traces
    (it cannot trace the split tables' methods); the give-back itself is left
    out of the graph."""
    layer = _block_layer(block)
    if layer is not None:
        _give_back_linear1(block, layer)


def _has_user_hooks(hooks):
    return any(not isinstance(hook, _PackageHook) for hook in hooks.values())


def _block_state_dict(block, state_dict, *args, **kwargs):
    """state_dict() of a block, ``state_dict`` being nn.Module's. State-dict
    post-hooks on linear1 read its entries by its own names, so linear1 takes
    its tensors back before it is saved. No lock is held: what linear1 lists
    follows what the block listed (see _TakeBackOnStateDict)."""
    layer = _block_layer(block)
    if layer is not None and _has_user_hooks(layer._state_dict_hooks):
        _give_back_linear1(block, layer)
    with _walk_of(block):
        return state_dict(*args, **kwargs)


def _block_saved(block, destination, prefix):
    """The block's own tensors are saved. Its pieces stay listed only while
    the layer they were cut from is its host's linear1 (or the layer under
    it): with another linear1 in its place, the host lists that one alone.
    The walk records whether they are listed."""
    if prefix + "qkv_w" in destination and _block_layer(block) is None:
        for piece in _PIECE_NAMES:
            destination.pop(prefix + piece, None)
    walk = getattr(_THREAD_STATE, "walking", None)
    if walk is not None and walk.block is block:
        walk.pieces_listed = prefix + "qkv_w" in destination


class _TakeBackOnCall(_PackageHook):
    """Forward pre-hook of a split linear1.

    The block never calls the layer while it holds the tensors, so a call
    means the host block runs on its own again (a replacement swapped in by
    ComfyUI's object patches and out again), or someone else calls the
    layer. The layer then takes its tensors back, onto the input's device as
    a load would have put them, unless it casts them per call.
    """

    def __call__(self, module, args):
        block = _holding_block_or_give_back(module)
        if block is None:
            return None
        device = None
        if args and isinstance(args[0], Tensor) and not _comfy_casts_or_patches(module):
            device = args[0].device
        _give_back_linear1(block, module, device=device)
        return None


def _thread_table(name):
    # A dict of this thread's, kept in _THREAD_STATE under ``name``.
    table = getattr(_THREAD_STATE, name, None)
    if table is None:
        table = {}
        setattr(_THREAD_STATE, name, table)
    return table


class _TakeBackOnStateDict(_PackageHook):
    """state_dict() pre-hook of a split linear1: it decides whether the layer
    lists the tensors a block may hold, and _ListOnce, its post-hook, makes the
    listing say so whatever moved on another thread in between.

    Reached through the block, the layer lists them where the block did not
    list its pieces. Saved as part of a model that reaches the layer through
    its host block but not through the replacement (the host block is back in
    its model, and ComfyUI's LoRA loader finds its keys in that model's state
    dict), the layer takes its tensors back, so that they are listed, moved
    and patched with the model. A state dict of the layer alone (ComfyUI sizes
    each layer it loads that way) changes nothing, unless the layer has
    post-hooks, which read its entries.
    """

    def __call__(self, module, prefix, keep_vars):
        walk = _walk_through(module)
        if walk is not None:
            lists_whole = not walk.pieces_listed
        else:
            block = _holding_block_or_give_back(module)
            lists_whole = block is None
            if block is not None and (prefix or _has_user_hooks(module._state_dict_hooks)):
                _give_back_linear1(block, module)
                lists_whole = True
        _thread_table("listing")[id(module)] = (lists_whole, keep_vars)


class _ListOnce(_PackageHook):
    """state_dict() post-hook of a split linear1, run before any of the user's
    (see _TakeBackOnStateDict): a give-back on another thread after the block
    listed its pieces would list the layer's tensors twice, a split after the
    pre-hook not at all."""

    def __call__(self, module, state_dict, prefix, local_metadata):
        decided = _thread_table("listing").pop(id(module), None)
        if decided is None:
            return
        lists_whole, keep_vars = decided
        if not lists_whole:
            for name in _SPLIT_PIECES:
                state_dict.pop(prefix + name, None)
            return
        with _layer_lock(module):
            tables = _served_tables(module)
            for name, (_, _, kind) in _SPLIT_PIECES.items():
                if prefix + name in state_dict or name in module._non_persistent_buffers_set:
                    continue
                if kind in tables:
                    if name not in tables[kind].served:
                        continue
                    tensor = _whole_tensor(tables[kind].pieces, module, name)
                else:
                    tensor = module.__dict__[kind].get(name)
                if tensor is not None:
                    state_dict[prefix + name] = tensor if keep_vars else tensor.detach()


def _loading_block(block, state_dict, prefix, missing_keys):
    """A load reaches the block's own tables. One that brings linear1's
    tensors by the host's names under the block (a host state dict renamed
    under ``velmora_wrapper_model.``) gives them back first, so that they are
    loaded there and the block expects no pieces; otherwise the block loads
    its pieces, and linear1, reached next through it, expects nothing."""
    layer = _block_layer(block)
    if layer is None:
        if _split_pieces(block) is not None:
            # linear1 was exchanged: the pieces are no tensors of the host's,
            # so the load misses none of them (they load where it names them).
            _THREAD_STATE.unlisted_pieces = (weakref.ref(block), missing_keys, prefix)
        return
    linear1 = _block_host(block).__dict__["_modules"]["linear1"]
    path = next(name for name, module in linear1.named_modules(prefix="linear1") if module is layer)
    layer_prefix = prefix + "velmora_wrapper_model." + path + "."
    if any(layer_prefix + name in state_dict for table in _served_tables(layer).values() for name in table.served):
        _give_back_linear1(block, layer)
        return
    _THREAD_STATE.loading = (weakref.ref(block), missing_keys)


class _EndOfBlockLoad(_PackageHook):
    """load_state_dict() post-hook of a block that split its linear1: the load
    is over, so the thread forgets it (and its list of missing keys). A block
    whose linear1 was exchanged takes its pieces off the missing keys."""

    def __call__(self, module, incompatible_keys):
        loading = getattr(_THREAD_STATE, "loading", None)
        if loading is not None and loading[0]() is module:
            _THREAD_STATE.loading = None
        unlisted = getattr(_THREAD_STATE, "unlisted_pieces", None)
        if unlisted is not None and unlisted[0]() is module:
            _THREAD_STATE.unlisted_pieces = None
            _, missing_keys, prefix = unlisted
            if missing_keys is incompatible_keys.missing_keys:
                missing_keys[:] = [key for key in missing_keys if not (
                    key.startswith(prefix) and key[len(prefix):] in _PIECE_NAMES)]


def _loaded_through(block, missing_keys):
    # The block loaded its pieces in this very load (one list of missing keys per load).
    loading = getattr(_THREAD_STATE, "loading", None)
    return loading is not None and loading[0]() is block and loading[1] is missing_keys


class _TakeBackOnLoad(_PackageHook):
    """load_state_dict() pre-hook of a split linear1: a load that brings the
    layer's tensors by its own names (a host state dict loaded into the host
    block or its model) gives them back first, so that they are loaded, and
    the block computes with them. A load that reaches the layer not through
    its block and brings none of them misses them, as the host's would."""

    def __call__(self, module, state_dict, prefix, local_metadata, strict, missing_keys, *args):
        # Recorded for this load alone (its list of missing keys tells it apart):
        # a load that raised before its post-hooks leaves nothing for the next.
        loads = _thread_table("layer_loads")
        if any(prefix + name in state_dict for name in _SPLIT_PIECES):
            error_msgs = args[1] if len(args) > 1 else None
            loads[id(module)] = _LayerLoad(state_dict, prefix, local_metadata, missing_keys, error_msgs)
        else:
            loads.pop(id(module), None)
        block = _holding_block_or_give_back(module)
        if block is None:
            return
        tables = _served_tables(module).values()
        if any(prefix + name in state_dict for table in tables for name in table.served):
            _give_back_linear1(block, module)
            return
        if not strict or _loaded_through(block, missing_keys):
            return
        for table in tables:
            for name in table.served:
                head_name, _, kind = _SPLIT_PIECES[name]
                if kind == "_buffers" and name in module._non_persistent_buffers_set:
                    continue
                if table.pieces[kind][head_name] is not None:
                    missing_keys.append(prefix + name)


class _LayerLoad:
    """What a load brings to a split linear1, recorded by its pre-hook for its post-hook."""

    def __init__(self, state_dict, prefix, local_metadata, missing_keys, error_msgs):
        self.state_dict = state_dict
        self.prefix = prefix
        self.assign = bool(local_metadata.get("assign_to_params_buffers", False))
        self.missing_keys = missing_keys
        self.error_msgs = error_msgs


def _held_tensor(layer, name):
    """linear1's tensor ``name`` wherever it is held now: a whole view of the
    block's pieces while they serve it, else the layer's own entry; None where
    the layer has none, or where it is a buffer that is not saved. Called
    under the layer's lock."""
    kind = _SPLIT_PIECES[name][2]
    if kind == "_buffers" and name in layer._non_persistent_buffers_set:
        return None
    table = _served_tables(layer).get(kind)
    if table is not None and name in table.served:
        return _whole_tensor(table.pieces, layer, name)
    return dict.get(layer.__dict__[kind], name)


def _fitting_value(key, value, target, error_msgs):
    """``value`` as nn.Module's own load takes it into ``target``, or None with
    the message it reports where it takes none."""
    if not torch.overrides.is_tensor_like(value):
        message = 'While copying the parameter named "%s", expected torch.Tensor or Tensor-like object from ' \
            "checkpoint but received %s" % (key, type(value))
    else:
        if target.dim() == 0 and value.shape == (1,):
            value = value[0]
        if value.shape == target.shape:
            return value
        message = "size mismatch for %s: copying a param with shape %s from checkpoint, the shape in current " \
            "model is %s." % (key, value.shape, target.shape)
    if error_msgs is not None:
        error_msgs.append(message)
    return None


class _LoadedWhereSplit(_PackageHook):
    """load_state_dict() post-hook of a split linear1. A conversion on another
    thread may split the layer after its pre-hook found it whole and before
    it loaded: its load then does not reach the tensors the state dict brings
    by its names (they are the block's pieces) and reports them unexpected,
    and more give-backs and splits may land before this hook. Those tensors
    are loaded here into whichever holds them now, the block's pieces or the
    layer, as the layer's own load takes them (a copy, or a store by name
    with ``assign``; a tensor of another shape is an error), and are not
    unexpected. The copies are made under the layer's lock, so no move
    drops one; stores by name take it themselves."""

    def __call__(self, module, incompatible_keys):
        load = _thread_table("layer_loads").pop(id(module), None)
        if load is None or load.missing_keys is not incompatible_keys.missing_keys:
            return
        unexpected = incompatible_keys.unexpected_keys
        keys = {name: load.prefix + name for name in _SPLIT_PIECES}
        if not any(key in unexpected and key in load.state_dict for key in keys.values()):
            return
        stores = []
        with _layer_lock(module):
            for name, key in keys.items():
                if key not in unexpected or key not in load.state_dict:
                    continue
                target = _held_tensor(module, name)
                if target is None:
                    # The host has no such tensor to load either.
                    continue
                unexpected.remove(key)
                value = _fitting_value(key, load.state_dict[key], target, load.error_msgs)
                if value is None:
                    continue
                if load.assign:
                    stores.append((name, value, target))
                    continue
                try:
                    with _mode_of(target), torch.no_grad():
                        target.copy_(value)
                except Exception as error:
                    if load.error_msgs is not None:
                        load.error_msgs.append(
                            'While copying the parameter named "%s", whose dimensions in the model are %s and '
                            "whose dimensions in the checkpoint are %s, an exception occurred : %s."
                            % (key, target.size(), value.size(), error.args)
                        )
        # No lock is held while a store runs registration hooks and __setattr__.
        for name, value, target in stores:
            with torch.no_grad():
                if isinstance(target, Parameter):
                    if isinstance(value, Parameter):
                        value.requires_grad_(target.requires_grad)
                    else:
                        value = Parameter(value, requires_grad=target.requires_grad)
                setattr(module, name, value)


class _TakeBackOnApply(_OnModule):
    """_apply of a host block whose linear1 was split, set on the instance.

    ``.to()``, ``.half()`` and the like on the host block alone (not through
    its replacement) first give linear1 its tensors back, so that they are
    moved and cast with the rest of the host, as on a plain host. The walk
    holds linear1's lock (it runs no hooks), so no give-back or split lands
    in the middle of it.
    """

    def __call__(self, fn, recurse=True):
        host = self.module
        with _layer_lock(_linear1_layer(host)):
            block, layer = _split_of(host)
            if block is not None and not _walked_through(block):
                _give_back_linear1(block, layer)
            return type(host)._apply(host, fn, recurse)


class _RequiresGradReachesPieces(_OnModule):
    """requires_grad_ of a host block whose linear1 was split, of linear1 and
    of the layer under it, set on the instance: it reaches the pieces a block
    holds for the layer too, as the host's reaches the layer's tensors."""

    def __call__(self, requires_grad=True):
        module = self.module
        type(module).requires_grad_(module, requires_grad)
        for submodule in module.modules():
            table = _served_tables(submodule).get("_parameters")
            if table is None:
                continue
            for name in table.served:
                head_name, tail_name, _ = _SPLIT_PIECES[name]
                for piece in (table.pieces["_parameters"][head_name], table.pieces["_parameters"][tail_name]):
                    if piece is not None:
                        piece.requires_grad_(requires_grad)
        return module


def _split_of(host):
    """(block, layer): the replacement that holds the tensors of this host
    block's linear1, and the layer they were cut from; (None, None) if none."""
    layer = _linear1_layer(host)
    if layer is None:
        return None, None
    block = _holding_block_or_give_back(layer)
    if block is None:
        return None, None
    return block, layer


# Host blocks whose linear1 a replacement split here, by identity: id -> weak
# reference. The registration hook answers every other module with one lookup.
_SPLIT_HOSTS = {}
_PUT_BACK_HOOK = []
_PUT_BACK_HOOK_LOCK = threading.Lock()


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
        with _PUT_BACK_HOOK_LOCK:
            if not _PUT_BACK_HOOK:
                _PUT_BACK_HOOK.append(_torch_module.register_module_module_registration_hook(_host_block_put_back))


def _has_hook(hooks, kind):
    return any(isinstance(getattr(hook, "hook", hook), kind) for hook in hooks.values())


# Set once on the instance of a host block whose linear1 is split.
_ON_HOST = {"_apply": _TakeBackOnApply, "requires_grad_": _RequiresGradReachesPieces}


def _modules_down_to(top, layer):
    """``top`` and the modules under it down to ``layer``, found by identity
    (a module class may define __eq__ and no hash); empty if it is not there."""
    if top is layer:
        return [top]
    for child in top.__dict__["_modules"].values():
        if child is not None:
            path = _modules_down_to(child, layer)
            if path:
                return [top, *path]
    return []


def _split_linear1(block, layer, rows):
    """Cut linear1's weight, bias and FP8 scale after ``rows`` rows into the
    block's qkv and MLP pieces; the layer keeps serving them by name."""
    with _layer_lock(layer):
        holder = _holding_block_or_give_back(layer)
        if holder is not None:
            # Another replacement took them meanwhile: whole again first.
            _give_back_linear1(holder, layer)
        params = layer.__dict__["_parameters"]
        buffers = layer.__dict__["_buffers"]
        weight = params.get("weight")
        bias = params.get("bias")
        w_scale = buffers.get("w_scale")
        # Cut in the mode the tensors were made in: a block ComfyUI built under
        # inference_mode may be converted outside it.
        # Stored straight into the block's tables, as the pieces are given
        # back: no registration hook or __setattr__ (user code) runs under the lock.
        block_params = block.__dict__["_parameters"]
        block_buffers = block.__dict__["_buffers"]
        with _unseen(), _mode_of(weight, bias, w_scale):
            block_params["qkv_w"], block_params["mlp_w"] = _cut_pieces("weight", weight, rows, layer)
            block_params["qkv_b"], block_params["mlp_b"] = _cut_pieces("bias", bias, rows, layer)
            if w_scale is not None:
                block_buffers["qkv_w_s"], block_buffers["mlp_w_s"] = _cut_pieces("w_scale", w_scale, rows, layer)
                # Saved with the block where the host saves it.
                if "w_scale" in layer._non_persistent_buffers_set:
                    block.__dict__["_non_persistent_buffers_set"] |= {"qkv_w_s", "mlp_w_s"}

        # Registered once per layer and host and left in place after a
        # give-back (they then do nothing): removing a hook would change a
        # table that another thread may be iterating. All are in place before
        # the tables change.
        for hooks, register, kind in (
            (layer._forward_pre_hooks, layer.register_forward_pre_hook, _TakeBackOnCall),
            (layer._state_dict_pre_hooks, layer.register_state_dict_pre_hook, _TakeBackOnStateDict),
            (layer._state_dict_hooks, layer.register_state_dict_post_hook, _ListOnce),
            (block._load_state_dict_post_hooks, block.register_load_state_dict_post_hook, _EndOfBlockLoad),
            (layer._load_state_dict_pre_hooks, layer.register_load_state_dict_pre_hook, _TakeBackOnLoad),
            (layer._load_state_dict_post_hooks, layer.register_load_state_dict_post_hook, _LoadedWhereSplit),
        ):
            if not _has_hook(hooks, kind):
                register(kind())
        if not isinstance(layer.__dict__.get("extra_repr"), _SplitLinearRepr):
            layer.__dict__["extra_repr"] = _SplitLinearRepr(layer)
        host = _block_host(block)
        for name, kind in _ON_HOST.items():
            if not isinstance(host.__dict__.get(name), kind):
                host.__dict__[name] = kind(host)
        # linear1 and the modules down to the layer freeze and thaw the pieces too.
        for module in _modules_down_to(host.__dict__["_modules"]["linear1"], layer):
            if not isinstance(module.__dict__.get("requires_grad_"), _RequiresGradReachesPieces):
                module.__dict__["requires_grad_"] = _RequiresGradReachesPieces(module)

        served = ("weight", "bias") if "bias" in params else ("weight",)
        # Its name stays among the non-persistent ones where the host put it,
        # so that the buffer keeps its persistence when it is given back.
        tables = {"_parameters": served, "_buffers": ("w_scale",) if w_scale is not None else ()}
        for kind, names in tables.items():
            if names:
                table = layer.__dict__[kind]
                layer.__dict__[kind] = _SplitLinearTable(
                    {k: v for k, v in table.items() if k not in names}, block, layer, names, kind
                )
        _watch_layer(block, layer)
    _watch_host(block)


def _rebuilt_tables(layer, tables, given, device):
    """linear1's plain tables: what was given by name, the rest rebuilt from the block's pieces."""
    rebuilt = {}
    for kind, table in tables.items():
        whole = {}
        for name in table.served:
            if given is not None and given[0] == name:
                whole[name] = given[1]
                continue
            tensor = _whole_tensor(table.pieces, layer, name)
            if tensor is not None and device is not None and tensor.device != device:
                moved = tensor.to(device)
                tensor = Parameter(moved, requires_grad=tensor.requires_grad) if kind == "_parameters" else moved
            whole[name] = tensor
        whole.update(dict.items(table))
        rebuilt[kind] = whole
    return rebuilt


def _give_back_linear1(block, layer, given=None, device=None):
    """linear1 is whole again; the block lets go of its pieces and from then on
    calls the layer. ``given`` (name, value) is what was stored by name; the
    other tensors are rebuilt from the block's pieces, as views where they sit
    together, on the given tensor's device (or ``device``). ``block`` None:
    the block that held them was freed."""
    with _layer_lock(layer):
        tables = _served_tables(layer)
        if not tables or tables["_parameters"].block is not block:
            return
        if given is not None and isinstance(given[1], Tensor):
            device = given[1].device
        # Rebuilt in the mode the block's tensors were made in: plain tensors
        # stay plain under inference mode (ComfyUI samples in it), inference
        # tensors (a model ComfyUI built in it) stay inference tensors.
        held = tables["_parameters"].pieces
        pieces = [held[kind].get(piece) for head, tail, kind in _SPLIT_PIECES.values() for piece in (head, tail)]
        with _unseen(), _mode_of(*pieces):
            rebuilt = _rebuilt_tables(layer, tables, given, device)
        for kind, whole in rebuilt.items():
            table = layer.__dict__[kind]
            layer.__dict__[kind] = whole
            table.served = ()
            table._block = None
            table.retired = True

        if block is not None:
            _drop_pieces(block)


def _drop_pieces(block):
    # New tables rather than entries popped: another thread may be iterating
    # the block's (state_dict(), named_parameters(), .to()). The parameter
    # table goes first (see _split_pieces).
    state = block.__dict__
    state["_parameters"] = {k: v for k, v in state["_parameters"].items() if k not in _PIECE_NAMES}
    state["_buffers"] = {k: v for k, v in state["_buffers"].items() if k not in _PIECE_NAMES}
    state["_non_persistent_buffers_set"] = state["_non_persistent_buffers_set"] - _PIECE_NAMES


# Split layers by identity: id -> (weak reference to the layer, [weak reference
# to the block that last split it]). A layer exchanged out of its host block
# may still be put back, so the block keeps its pieces while the layer lives
# anywhere; once the layer is freed nothing can bring it back, and the block
# lets them go, as the host frees the layer's tensors.
_SPLIT_LAYERS = {}


def _layer_freed(key, ref, holder):
    if _SPLIT_LAYERS.get(key, (None,))[0] is ref:
        del _SPLIT_LAYERS[key]
    block = holder[0]()
    # A block splits one layer: pieces it still holds are that layer's. No
    # lock: nothing can move the tensors of a freed layer any more.
    if block is not None and _split_pieces(block) is not None:
        _drop_pieces(block)


def _watch_layer(block, layer):
    key = id(layer)
    entry = _SPLIT_LAYERS.get(key)
    if entry is not None and entry[0]() is layer:
        entry[1][0] = weakref.ref(block)
        return
    holder = [weakref.ref(block)]
    ref = weakref.ref(layer, lambda dead, key=key, holder=holder: _layer_freed(key, dead, holder))
    _SPLIT_LAYERS[key] = (ref, holder)


def _split_pieces(block):
    """The block's qkv and MLP tensors, read together without a lock; None once
    linear1 is whole. A give-back installs the block's new parameter table
    before its new buffer table: the buffer table read first is never newer
    than the parameter table read after it."""
    buffers = block.__dict__["_buffers"]
    params = block.__dict__["_parameters"]
    if "qkv_w" not in params:
        return None
    return (
        params["qkv_w"],
        params["qkv_b"],
        buffers.get("qkv_w_s"),
        params["mlp_w"],
        params["mlp_b"],
        buffers.get("mlp_w_s"),
    )
