"""ComfyUI's model patcher (comfy.model_patcher.ModelPatcher), for the roads a
converted model takes through it: weight patches, object patches, full and
low-VRAM loads, partial unloads and the unpatch that gives the weights back.

Mirrored from comfy/model_patcher.py of comfyanonymous/ComfyUI at the pinned
revision 040a3243468ecefd1f2802592d90458f1ce4d65f, with the same reads,
writes, defaults, order of operations and exceptions:

- `string_to_seed`, `wipe_lowvram_weight`, `move_weight_functions`,
  `LowVramPatch`, `get_key_weight`, `AutoPatcherEjector`,
  `create_hook_patches_clone`;
- `ModelPatcher`: `__init__` (its loaded state in `_memory_measurements`, a
  `MemoryMeasurements`), its properties, `lowvram_patch_counter()`,
  `model_size`, `loaded_size`, `clone`, `is_clone`, `add_object_patch`,
  `add_weight_wrapper`, `get_model_object`, `model_patches_to`, `model_dtype`,
  `add_patches`, `get_key_patches`, `model_state_dict`,
  `patch_weight_to_device`, `_load_list`, `load`, `patch_model`,
  `unpatch_model`, `partially_unload`, `partially_load`, `detach`,
  `current_loaded_device`, `__str__`, the callback getters, `set_injections`,
  `remove_injections`, `get_injections`, `use_ejected`,
  `inject_model`, `eject_model`, `unpatch_hooks`, `apply_hooks` and `__del__`.

The patcher's helpers come from the sibling stand-ins, as the real module
imports them: comfy_utils (comfy.utils), comfy_model_management,
comfy_lora (comfy.lora), comfy_float (comfy.float.stochastic_rounding) and
comfy_model_management_types (`ModelManageable`, `MemoryMeasurements`,
`LoadingListItem`). `PatchTuple` / `PatchWeightTuple` are mirrored from
comfy/lora_types.py (stored revision 421c9b88ae7acfc6560fcc2fb10bdb14e0fa6bb8),
`CallbacksMP` / `WrappersMP` / `PatcherInjection` from comfy/patcher_extension.py
(stored revision 093914a24714ef7264e34062fdeae46bd81964d9) and
`create_transformer_options_from_hooks` / `EnumHookMode` from comfy/hooks.py;
none of these three files is stored at the pinned revision.

Hooks: the patcher keeps its hook state (`hook_patches`, `hook_backup`,
`cached_hook_patches`, `current_hooks`, `forced_hooks`, `is_clip`,
`hook_mode`) and calls `unpatch_hooks` / `apply_hooks` where ComfyUI does;
with no hook group ever registered they do what ComfyUI's do for an empty
hook state. Registering or applying a hook group raises NotImplementedError.
Callbacks, wrappers and injections are kept in their real shape (empty unless
a test adds some). `naturalsize` in `__str__` (humanize's) is a small local
formatter: it only feeds debug lines.

Left out, as no test uses them: the sampler / attention / block patch setters
of model_options, `set_model_compute_dtype`, `memory_required` and the
BaseModel roads (the patched model here is the diffusion model itself, a
plain torch module), `clone_has_same_weights`, attachments and additional
models beyond their clone, the hook registration and caching machinery,
`cleanup`, `pre_run`, `prepare_state` and the deprecated `calculate_weight`.
"""

from __future__ import annotations

import collections
import copy
import logging
import uuid
from enum import Enum
from typing import Callable, NamedTuple, Optional

import torch

from . import comfy_lora as lora
from . import comfy_model_management as model_management
from . import comfy_utils as utils
from .comfy_float import stochastic_rounding
from .comfy_model_management_types import LoadingListItem, MemoryMeasurements, ModelManageable

logger = logging.getLogger(__name__)


# ----------------------------------------------------------------- comfy/lora_types.py


class PatchWeightTuple(NamedTuple):
    weight: torch.Tensor
    convert_func: Callable


class PatchTuple(NamedTuple):
    strength_patch: float
    patch: object
    strength_model: float
    offset: object
    function: object


# ----------------------------------------------------------- comfy/patcher_extension.py


class CallbacksMP:
    ON_CLONE = "on_clone"
    ON_LOAD = "on_load_after"
    ON_DETACH = "on_detach_after"
    ON_CLEANUP = "on_cleanup"
    ON_PRE_RUN = "on_pre_run"
    ON_PREPARE_STATE = "on_prepare_state"
    ON_APPLY_HOOKS = "on_apply_hooks"
    ON_REGISTER_ALL_HOOK_PATCHES = "on_register_all_hook_patches"
    ON_INJECT_MODEL = "on_inject_model"
    ON_EJECT_MODEL = "on_eject_model"

    @classmethod
    def init_callbacks(cls) -> dict[str, dict[str, list[Callable]]]:
        return {}


class WrappersMP:
    OUTER_SAMPLE = "outer_sample"
    SAMPLER_SAMPLE = "sampler_sample"
    CALC_COND_BATCH = "calc_cond_batch"
    APPLY_MODEL = "apply_model"
    DIFFUSION_MODEL = "diffusion_model"

    @classmethod
    def init_wrappers(cls) -> dict[str, dict[str, list[Callable]]]:
        return {}


class PatcherInjection:
    def __init__(self, inject: Callable, eject: Callable):
        self.inject = inject
        self.eject = eject


# --------------------------------------------------------------------- comfy/hooks.py


class EnumHookMode(Enum):
    MinVram = "minvram"
    MaxSpeed = "maxspeed"


def create_transformer_options_from_hooks(model, hooks, transformer_options=None):
    if hooks is None or model.is_clip:
        return {}
    raise NotImplementedError("the ComfyUI stand-in has no hook groups")


# ----------------------------------------------------------------------- the patcher


def string_to_seed(data):
    crc = 0xFFFFFFFF
    for byte in data:
        if isinstance(byte, str):
            byte = ord(byte)
        crc ^= byte
        for _ in range(8):
            if crc & 1:
                crc = (crc >> 1) ^ 0xEDB88320
            else:
                crc >>= 1
    return crc ^ 0xFFFFFFFF


def create_hook_patches_clone(orig_hook_patches):
    new_hook_patches = {}
    for hook_ref in orig_hook_patches:
        new_hook_patches[hook_ref] = {}
        for k in orig_hook_patches[hook_ref]:
            new_hook_patches[hook_ref][k] = orig_hook_patches[hook_ref][k][:]
    return new_hook_patches


def wipe_lowvram_weight(m):
    if hasattr(m, "prev_comfy_cast_weights"):
        m.comfy_cast_weights = m.prev_comfy_cast_weights
        del m.prev_comfy_cast_weights

    if hasattr(m, "weight_function"):
        m.weight_function = []

    if hasattr(m, "bias_function"):
        m.bias_function = []


def move_weight_functions(m, device):
    if device is None:
        return 0

    memory = 0
    if hasattr(m, "weight_function"):
        for f in m.weight_function:
            if hasattr(f, "move_to"):
                memory += f.move_to(device=device)

    if hasattr(m, "bias_function"):
        for f in m.bias_function:
            if hasattr(f, "move_to"):
                memory += f.move_to(device=device)
    return memory


class LowVramPatch:
    def __init__(self, key, patches):
        self.key = key
        self.patches = patches

    def __call__(self, weight):
        intermediate_dtype = weight.dtype
        if intermediate_dtype not in [torch.float32, torch.float16, torch.bfloat16]:
            # Math ops need one of these dtypes.
            intermediate_dtype = torch.float32
            return stochastic_rounding(
                lora.calculate_weight(self.patches[self.key], weight.to(intermediate_dtype), self.key,
                                      intermediate_dtype=intermediate_dtype),
                weight.dtype, seed=string_to_seed(self.key),
            )
        return lora.calculate_weight(self.patches[self.key], weight, self.key, intermediate_dtype=intermediate_dtype)


def get_key_weight(model, key):
    set_func = None
    convert_func = None
    op_keys = key.rsplit(".", 1)
    if len(op_keys) < 2:
        weight = utils.get_attr(model, key)
    else:
        op = utils.get_attr(model, op_keys[0])
        try:
            set_func = getattr(op, "set_{}".format(op_keys[1]))
        except AttributeError:
            pass

        try:
            convert_func = getattr(op, "convert_{}".format(op_keys[1]))
        except AttributeError:
            pass

        weight = getattr(op, op_keys[1])
        if convert_func is not None:
            weight = utils.get_attr(model, key)

    return weight, set_func, convert_func


class AutoPatcherEjector:
    def __init__(self, model: "ModelPatcher", skip_and_inject_on_exit_only=False):
        self.model = model
        self.was_injected = False
        self.prev_skip_injection = False
        self.skip_and_inject_on_exit_only = skip_and_inject_on_exit_only

    def __enter__(self):
        self.was_injected = False
        self.prev_skip_injection = self.model.skip_injection
        if self.skip_and_inject_on_exit_only:
            self.model.skip_injection = True
        if self.model.is_injected:
            self.model.eject_model()
            self.was_injected = True

    def __exit__(self, *args):
        if self.skip_and_inject_on_exit_only:
            self.model.skip_injection = self.prev_skip_injection
            self.model.inject_model()
        if self.was_injected and not self.model.skip_injection:
            self.model.inject_model()
        self.model.skip_injection = self.prev_skip_injection


def naturalsize(value, binary=True):
    """humanize.naturalsize(value, binary=True) in short: for debug lines only."""
    value = float(value)
    if abs(value) == 1:
        return "%d Byte" % value
    if abs(value) < 1024:
        return "%d Bytes" % value
    for i, suffix in enumerate(("KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"), 2):
        unit = 1024**i
        if abs(value) < unit:
            break
    return "%.1f %s" % (1024 * value / unit, suffix)


class ModelPatcher(ModelManageable):
    def __init__(self, model, load_device, offload_device, size=0, weight_inplace_update=False, ckpt_name=None):
        self.size = size
        self.model = model
        self.patches = {}
        self.backup = {}
        self.object_patches = {}
        self.object_patches_backup = {}
        self.weight_wrapper_patches = {}
        self._model_options = {"transformer_options": {}}
        self.model_size()
        self.load_device = load_device
        self.offload_device = offload_device
        self.weight_inplace_update = weight_inplace_update
        self._force_cast_weights = False
        self._parent = None
        self.patches_uuid = uuid.uuid4()
        self.ckpt_name = ckpt_name
        self._memory_measurements = MemoryMeasurements(self.model)
        self.attachments = {}
        self.additional_models = {}
        self.callbacks = CallbacksMP.init_callbacks()
        self.wrappers = WrappersMP.init_wrappers()

        self.is_injected = False
        self.skip_injection = False
        self.injections = {}

        self.hook_patches = {}
        self.hook_patches_backup = None
        self.hook_backup = {}
        self.cached_hook_patches = {}
        self.current_hooks = None
        self.forced_hooks = None
        self.is_clip = False
        self.hook_mode = EnumHookMode.MaxSpeed

    @property
    def model_options(self):
        return self._model_options

    @model_options.setter
    def model_options(self, value):
        self._model_options = value

    @property
    def model_device(self) -> torch.device:
        return self._memory_measurements.device

    @model_device.setter
    def model_device(self, value: torch.device):
        self._memory_measurements.device = value

    @property
    def current_weight_patches_uuid(self):
        return self._memory_measurements.current_weight_patches_uuid

    @current_weight_patches_uuid.setter
    def current_weight_patches_uuid(self, value):
        self._memory_measurements.current_weight_patches_uuid = value

    @property
    def parent(self):
        return self._parent

    @property
    def force_cast_weights(self) -> bool:
        return self._force_cast_weights

    @force_cast_weights.setter
    def force_cast_weights(self, value: bool) -> None:
        self._force_cast_weights = value

    def lowvram_patch_counter(self):
        return self._memory_measurements.lowvram_patch_counter

    def model_size(self):
        if self.size > 0:
            return self.size
        self.size = model_management.module_size(self.model)
        return self.size

    def loaded_size(self):
        return self._memory_measurements.model_loaded_weight_memory

    def clone(self):
        n = self.__class__(self.model, self.load_device, self.offload_device, self.size,
                           weight_inplace_update=self.weight_inplace_update)
        n._memory_measurements = self._memory_measurements
        n.ckpt_name = self.ckpt_name
        n.patches = {}
        for k in self.patches:
            n.patches[k] = self.patches[k][:]
        n.patches_uuid = self.patches_uuid

        n.object_patches = self.object_patches.copy()
        n.weight_wrapper_patches = self.weight_wrapper_patches.copy()
        n._model_options = copy.deepcopy(self.model_options)
        n.backup = self.backup
        n.object_patches_backup = self.object_patches_backup
        n._parent = self

        n.force_cast_weights = self.force_cast_weights

        n.attachments = {}
        for k in self.attachments:
            if hasattr(self.attachments[k], "on_model_patcher_clone"):
                n.attachments[k] = self.attachments[k].on_model_patcher_clone()
            else:
                n.attachments[k] = self.attachments[k]
        for k, c in self.additional_models.items():
            n.additional_models[k] = [x.clone() for x in c]
        for k, c in self.callbacks.items():
            n.callbacks[k] = {}
            for k1, c1 in c.items():
                n.callbacks[k][k1] = c1.copy()
        for k, w in self.wrappers.items():
            n.wrappers[k] = {}
            for k1, w1 in w.items():
                n.wrappers[k][k1] = w1.copy()
        n.is_injected = self.is_injected
        n.skip_injection = self.skip_injection
        for k, i in self.injections.items():
            n.injections[k] = i.copy()
        n.hook_patches = create_hook_patches_clone(self.hook_patches)
        n.hook_patches_backup = (
            create_hook_patches_clone(self.hook_patches_backup) if self.hook_patches_backup else self.hook_patches_backup
        )
        for group in self.cached_hook_patches:
            n.cached_hook_patches[group] = {}
            for k in self.cached_hook_patches[group]:
                n.cached_hook_patches[group][k] = self.cached_hook_patches[group][k]
        n.hook_backup = self.hook_backup
        n.current_hooks = self.current_hooks.clone() if self.current_hooks else self.current_hooks
        n.forced_hooks = self.forced_hooks.clone() if self.forced_hooks else self.forced_hooks
        n.is_clip = self.is_clip
        n.hook_mode = self.hook_mode

        for callback in self.get_all_callbacks(CallbacksMP.ON_CLONE):
            callback(self, n)
        return n

    def is_clone(self, other):
        return hasattr(other, "model") and self.model is other.model

    def add_object_patch(self, name, obj):
        self.object_patches[name] = obj

    def add_weight_wrapper(self, name, function):
        self.weight_wrapper_patches[name] = self.weight_wrapper_patches.get(name, []) + [function]
        self.patches_uuid = uuid.uuid4()

    def get_model_object(self, name: str):
        if name in self.object_patches:
            return self.object_patches[name]
        else:
            if name in self.object_patches_backup:
                return self.object_patches_backup[name]
            else:
                return utils.get_attr(self.model, name)

    def model_patches_to(self, device):
        to = self.model_options["transformer_options"]
        if "patches" in to:
            patches = to["patches"]
            for name in patches:
                patch_list = patches[name]
                for i in range(len(patch_list)):
                    if hasattr(patch_list[i], "to"):
                        patch_list[i] = patch_list[i].to(device)
        if "patches_replace" in to:
            patches = to["patches_replace"]
            for name in patches:
                patch_list = patches[name]
                for k in patch_list:
                    if hasattr(patch_list[k], "to"):
                        patch_list[k] = patch_list[k].to(device)
        if "model_function_wrapper" in self.model_options:
            wrap_func = self.model_options["model_function_wrapper"]
            if hasattr(wrap_func, "to"):
                self.model_options["model_function_wrapper"] = wrap_func.to(device)

    def model_dtype(self):
        # ComfyUI first asks a BaseModel's diffusion model; the model here is a plain module.
        if hasattr(self.model, "get_dtype"):
            return self.model.get_dtype()

    def add_patches(self, patches, strength_patch=1.0, strength_model=1.0):
        with self.use_ejected():
            p = set()
            model_sd = self.model.state_dict()
            for k in patches:
                offset = None
                function = None
                if isinstance(k, str):
                    key = k
                else:
                    offset = k[1]
                    key = k[0]
                    if len(k) > 2:
                        function = k[2]

                if key in model_sd:
                    p.add(k)
                    current_patches = self.patches.get(key, [])
                    current_patches.append(PatchTuple(strength_patch, patches[k], strength_model, offset, function))
                    self.patches[key] = current_patches

            self.patches_uuid = uuid.uuid4()
            return list(p)

    def get_key_patches(self, filter_prefix=None):
        model_sd = self.model_state_dict()
        p = {}
        for k in model_sd:
            if filter_prefix is not None:
                if not k.startswith(filter_prefix):
                    continue
            bk = self.backup.get(k, None)
            hbk = self.hook_backup.get(k, None)
            weight, set_func, convert_func = get_key_weight(self.model, k)
            if bk is not None:
                weight = bk.weight
            if hbk is not None:
                weight = hbk[0]
            if convert_func is None:
                convert_func = lambda a, **kwargs: a  # noqa: E731

            if k in self.patches:
                p[k] = [PatchWeightTuple(weight, convert_func)] + self.patches[k]
            else:
                p[k] = [PatchWeightTuple(weight, convert_func)]
        return p

    def model_state_dict(self, filter_prefix=None):
        with self.use_ejected():
            sd = self.model.state_dict()
            keys = list(sd.keys())
            if filter_prefix is not None:
                for k in keys:
                    if not k.startswith(filter_prefix):
                        sd.pop(k)
            return sd

    def patch_weight_to_device(self, key, device_to=None, inplace_update=False):
        if key not in self.patches:
            return

        weight, set_func, convert_func = get_key_weight(self.model, key)
        inplace_update = self.weight_inplace_update or inplace_update

        if key not in self.backup:
            self.backup[key] = collections.namedtuple("Dimension", ["weight", "inplace_update"])(
                weight.to(device=self.offload_device, copy=inplace_update), inplace_update
            )

        if device_to is not None:
            temp_weight = model_management.cast_to_device(weight, device_to, torch.float32, copy=True)
        else:
            temp_weight = weight.to(torch.float32, copy=True)
        if convert_func is not None:
            temp_weight = convert_func(temp_weight, inplace=True)

        out_weight = lora.calculate_weight(self.patches[key], temp_weight, key)
        if set_func is None:
            out_weight = stochastic_rounding(out_weight, weight.dtype, seed=string_to_seed(key))
            if inplace_update:
                utils.copy_to_param(self.model, key, out_weight)
            else:
                utils.set_attr_param(self.model, key, out_weight)
        else:
            set_func(out_weight, inplace_update=inplace_update, seed=string_to_seed(key))

    def _load_list(self):
        loading = []
        for n, m in self.model.named_modules():
            params = []
            skip = False
            for name, param in m.named_parameters(recurse=False):
                params.append(name)
            for name, param in m.named_parameters(recurse=True):
                if name not in params:
                    skip = True  # skip random weights in non leaf modules
                    break
            if not skip and (hasattr(m, "comfy_cast_weights") or len(params) > 0):
                loading.append(LoadingListItem(model_management.module_size(m), n, m, params))
        return loading

    def load(self, device_to=None, lowvram_model_memory=0, force_patch_weights=False, full_load=False):
        with self.use_ejected():
            self.unpatch_hooks()
            mem_counter = 0
            patch_counter = 0
            lowvram_counter = 0
            loading = self._load_list()

            load_completely = []
            loading.sort(reverse=True)
            for x in loading:
                n = x.name
                m = x.module
                params = x.params
                module_mem = x.module_size

                lowvram_weight = False

                weight_key = "{}.weight".format(n)
                bias_key = "{}.bias".format(n)

                if not full_load and hasattr(m, "comfy_cast_weights"):
                    if mem_counter + module_mem >= lowvram_model_memory:
                        lowvram_weight = True
                        lowvram_counter += 1
                        if hasattr(m, "prev_comfy_cast_weights"):  # Already lowvramed
                            continue

                cast_weight = self.force_cast_weights
                if lowvram_weight:
                    if hasattr(m, "comfy_cast_weights"):
                        m.weight_function = []
                        m.bias_function = []

                    if weight_key in self.patches:
                        if force_patch_weights:
                            self.patch_weight_to_device(weight_key)
                        else:
                            m.weight_function = [LowVramPatch(weight_key, self.patches)]
                            patch_counter += 1
                    if bias_key in self.patches:
                        if force_patch_weights:
                            self.patch_weight_to_device(bias_key)
                        else:
                            m.bias_function = [LowVramPatch(bias_key, self.patches)]
                            patch_counter += 1

                    cast_weight = True
                else:
                    if hasattr(m, "comfy_cast_weights"):
                        wipe_lowvram_weight(m)

                    if full_load or mem_counter + module_mem < lowvram_model_memory:
                        mem_counter += module_mem
                        load_completely.append(LoadingListItem(module_mem, n, m, params))

                if cast_weight and hasattr(m, "comfy_cast_weights"):
                    m.prev_comfy_cast_weights = m.comfy_cast_weights
                    m.comfy_cast_weights = True

                if weight_key in self.weight_wrapper_patches:
                    m.weight_function.extend(self.weight_wrapper_patches[weight_key])

                if bias_key in self.weight_wrapper_patches:
                    m.bias_function.extend(self.weight_wrapper_patches[bias_key])

                mem_counter += move_weight_functions(m, device_to)

            load_completely.sort(reverse=True)
            for x in load_completely:
                n = x.name
                m = x.module
                params = x.params
                if hasattr(m, "comfy_patched_weights"):
                    if m.comfy_patched_weights == True:  # noqa: E712 - as ComfyUI
                        continue

                for param in params:
                    self.patch_weight_to_device("{}.{}".format(n, param), device_to=device_to)

                # Formatted whatever the logging level, as in ComfyUI: every module must print.
                logger.debug("lowvram: loaded module regularly {} {}".format(n, m))
                m.comfy_patched_weights = True

            for x in load_completely:
                x.module.to(device_to)

            if lowvram_counter > 0:
                logger.debug("loaded partially {} {} {}".format(
                    lowvram_model_memory / (1024 * 1024), mem_counter / (1024 * 1024), patch_counter))
                self._memory_measurements.model_lowvram = True
            else:
                logger.debug("loaded completely {} {} {}".format(
                    lowvram_model_memory / (1024 * 1024), mem_counter / (1024 * 1024), full_load))
                self._memory_measurements.model_lowvram = False
                if full_load:
                    self.model.to(device_to)
                    mem_counter = self.model_size()

        self._memory_measurements.lowvram_patch_counter += patch_counter

        self.model_device = device_to
        self._memory_measurements.model_loaded_weight_memory = mem_counter
        self._memory_measurements.current_weight_patches_uuid = self.patches_uuid

        for callback in self.get_all_callbacks(CallbacksMP.ON_LOAD):
            callback(self, device_to, lowvram_model_memory, force_patch_weights, full_load)

        self.apply_hooks(self.forced_hooks, force_apply=True)

    def patch_model(self, device_to=None, lowvram_model_memory=0, load_weights=True, force_patch_weights=False):
        with self.use_ejected():
            for k in self.object_patches:
                old = utils.set_attr(self.model, k, self.object_patches[k])
                if k not in self.object_patches_backup:
                    self.object_patches_backup[k] = old

            if lowvram_model_memory == 0:
                full_load = True
            else:
                full_load = False

            if load_weights:
                self.load(device_to, lowvram_model_memory=lowvram_model_memory,
                          force_patch_weights=force_patch_weights, full_load=full_load)
        self.inject_model()
        return self.model

    def unpatch_model(self, device_to=None, unpatch_weights=True):
        self.eject_model()
        if unpatch_weights:
            self.unpatch_hooks()
            if self._memory_measurements.model_lowvram:
                for m in self.model.modules():
                    move_weight_functions(m, device_to)
                    wipe_lowvram_weight(m)

                self._memory_measurements.model_lowvram = False
                self._memory_measurements.lowvram_patch_counter = 0

            keys = list(self.backup.keys())

            for k in keys:
                bk = self.backup[k]
                if bk.inplace_update:
                    utils.copy_to_param(self.model, k, bk.weight)
                else:
                    utils.set_attr_param(self.model, k, bk.weight)

            self._memory_measurements.current_weight_patches_uuid = None
            self.backup.clear()

            if device_to is not None:
                if hasattr(self.model, "to"):
                    self.model.to(device_to)
                self.model_device = device_to
            self._memory_measurements.model_loaded_weight_memory = 0

            for m in self.model.modules():
                if hasattr(m, "comfy_patched_weights"):
                    del m.comfy_patched_weights

        keys = list(self.object_patches_backup.keys())
        for k in keys:
            utils.set_attr(self.model, k, self.object_patches_backup[k])

        self.object_patches_backup.clear()

    def partially_unload(self, device_to, memory_to_free=0):
        with self.use_ejected():
            hooks_unpatched = False
            memory_freed = 0
            patch_counter = 0
            unload_list = self._load_list()
            unload_list.sort()
            for unload in unload_list:
                if memory_to_free < memory_freed:
                    break
                module_mem = unload[0]
                n = unload[1]
                m = unload[2]
                params = unload[3]

                lowvram_possible = hasattr(m, "comfy_cast_weights")
                if hasattr(m, "comfy_patched_weights") and m.comfy_patched_weights == True:  # noqa: E712
                    move_weight = True
                    for param in params:
                        key = "{}.{}".format(n, param)
                        bk = self.backup.get(key, None)
                        if bk is not None:
                            if not lowvram_possible:
                                move_weight = False
                                break

                            if not hooks_unpatched:
                                self.unpatch_hooks()
                                hooks_unpatched = True

                            if bk.inplace_update:
                                utils.copy_to_param(self.model, key, bk.weight)
                            else:
                                utils.set_attr_param(self.model, key, bk.weight)
                            self.backup.pop(key)

                    weight_key = "{}.weight".format(n)
                    bias_key = "{}.bias".format(n)
                    if move_weight:
                        cast_weight = self.force_cast_weights
                        m.to(device_to)
                        module_mem += move_weight_functions(m, device_to)
                        if lowvram_possible:
                            if weight_key in self.patches:
                                m.weight_function.append(LowVramPatch(weight_key, self.patches))
                                patch_counter += 1
                            if bias_key in self.patches:
                                m.bias_function.append(LowVramPatch(bias_key, self.patches))
                                patch_counter += 1
                            cast_weight = True

                        if cast_weight:
                            m.prev_comfy_cast_weights = m.comfy_cast_weights
                            m.comfy_cast_weights = True
                        m.comfy_patched_weights = False
                        memory_freed += module_mem
                        # The root logger, as in ComfyUI.
                        logging.debug("freed {}".format(n))

            self._memory_measurements.model_lowvram = True
            self._memory_measurements.lowvram_patch_counter += patch_counter
            self._memory_measurements.model_loaded_weight_memory -= memory_freed
            return memory_freed

    def partially_load(self, device_to, extra_memory=0, force_patch_weights=False) -> int:
        with self.use_ejected(skip_and_inject_on_exit_only=True):
            unpatch_weights = self._memory_measurements.current_weight_patches_uuid is not None and (
                self._memory_measurements.current_weight_patches_uuid != self.patches_uuid or force_patch_weights
            )
            used = self._memory_measurements.model_loaded_weight_memory
            self.unpatch_model(self.offload_device, unpatch_weights=unpatch_weights)
            if unpatch_weights:
                extra_memory += used - self._memory_measurements.model_loaded_weight_memory

            self.patch_model(load_weights=False)
            full_load = False
            if not self._memory_measurements.model_lowvram and self._memory_measurements.model_loaded_weight_memory > 0:
                return 0
            if self._memory_measurements.model_loaded_weight_memory + extra_memory > self.model_size():
                full_load = True
            current_used = self._memory_measurements.model_loaded_weight_memory
            try:
                self.load(device_to, lowvram_model_memory=current_used + extra_memory,
                          force_patch_weights=force_patch_weights, full_load=full_load)
            except Exception as e:
                self.detach()
                raise e

            return self._memory_measurements.model_loaded_weight_memory - current_used

    def detach(self, unpatch_all=True):
        self.eject_model()
        self.model_patches_to(self.offload_device)
        if unpatch_all:
            self.unpatch_model(self.offload_device, unpatch_weights=unpatch_all)
        for callback in self.get_all_callbacks(CallbacksMP.ON_DETACH):
            callback(self, unpatch_all)
        return self.model

    def current_loaded_device(self):
        return self.model_device

    @property
    def current_device(self) -> torch.device:
        return self.current_loaded_device()

    def __str__(self):
        if hasattr(self.model, "operations"):
            if hasattr(self.model.operations, "__name__"):
                operations_str = self.model.operations.__name__
            else:
                operations_str = str(self.model.operations)
        else:
            operations_str = None
        info_str = (
            f"model_dtype={self.model_dtype()} device={self.model_device} "
            f"size={naturalsize(self._memory_measurements.model_loaded_weight_memory, binary=True)} "
            f"operations={operations_str}"
        )
        if self.ckpt_name is not None:
            return f"<ModelPatcher for {self.ckpt_name} ({self.model.__class__.__name__} {info_str})>"
        else:
            return f"<ModelPatcher for {self.model.__class__.__name__} ({info_str})>"

    def add_callback(self, call_type: str, callback: Callable):
        self.add_callback_with_key(call_type, None, callback)

    def add_callback_with_key(self, call_type: str, key: str, callback: Callable):
        c = self.callbacks.setdefault(call_type, {}).setdefault(key, [])
        c.append(callback)

    def get_all_callbacks(self, call_type: str):
        c_list = []
        for c in self.callbacks.get(call_type, {}).values():
            c_list.extend(c)
        return c_list

    def set_injections(self, key: str, injections: list[PatcherInjection]):
        self.injections[key] = injections

    def remove_injections(self, key: str):
        if key in self.injections:
            self.injections.pop(key)

    def get_injections(self, key: str):
        return self.injections.get(key, None)

    def use_ejected(self, skip_and_inject_on_exit_only=False):
        return AutoPatcherEjector(self, skip_and_inject_on_exit_only=skip_and_inject_on_exit_only)

    def inject_model(self):
        if self.is_injected or self.skip_injection:
            return
        for injections in self.injections.values():
            for inj in injections:
                inj.inject(self)
                self.is_injected = True
        if self.is_injected:
            for callback in self.get_all_callbacks(CallbacksMP.ON_INJECT_MODEL):
                callback(self)

    def eject_model(self):
        if not self.is_injected:
            return
        for injections in self.injections.values():
            for inj in injections:
                inj.eject(self)
        self.is_injected = False
        for callback in self.get_all_callbacks(CallbacksMP.ON_EJECT_MODEL):
            callback(self)

    def apply_hooks(self, hooks, transformer_options=None, force_apply=False):
        if self.current_hooks == hooks and (not force_apply or (not self.is_clip and hooks is None)):
            return create_transformer_options_from_hooks(self, hooks, transformer_options)
        self.patch_hooks(hooks=hooks)
        for callback in self.get_all_callbacks(CallbacksMP.ON_APPLY_HOOKS):
            callback(self, hooks)
        return create_transformer_options_from_hooks(self, hooks, transformer_options)

    def patch_hooks(self, hooks):
        with self.use_ejected():
            if hooks is not None:
                raise NotImplementedError("the ComfyUI stand-in has no hook groups")
            else:
                self.unpatch_hooks()
            self.current_hooks = hooks

    def unpatch_hooks(self, whitelist_keys_set=None) -> None:
        with self.use_ejected():
            if len(self.hook_backup) == 0:
                self.current_hooks = None
                return
            keys = list(self.hook_backup.keys())
            if whitelist_keys_set:
                for k in keys:
                    if k in whitelist_keys_set:
                        utils.copy_to_param(self.model, k, self.hook_backup[k][0].to(device=self.hook_backup[k][1]))
                        self.hook_backup.pop(k)
            else:
                for k in keys:
                    utils.copy_to_param(self.model, k, self.hook_backup[k][0].to(device=self.hook_backup[k][1]))
            self.hook_backup.clear()
            self.current_hooks = None

    def __del__(self):
        self.detach(unpatch_all=False)
