"""ComfyUI's model manager (comfy.model_management), CPU-only, for the load and
unload roads of a model patcher.

Mirrored from comfy/model_management.py of comfyanonymous/ComfyUI at the pinned
revision 040a3243468ecefd1f2802592d90458f1ce4d65f:

- `module_size` (from the state dict), `cast_to`, `cast_to_device`,
  `device_supports_non_blocking`, `is_device_type` / `is_device_cpu` /
  `is_device_mps`, `get_torch_device`, `get_free_memory` (CPU and CUDA only),
  `is_nvidia` and `MIN_WEIGHT_MEMORY_RATIO`, `extra_reserved_memory`,
  `minimum_inference_memory`, `soft_empty_cache`;
- `LoadedModel` (weak references to the patcher and its model, `model_load`,
  `model_unload`, `model_use_more_vram`, equality by patcher) and
  `current_loaded_models`;
- `free_memory`, `loaded_models`, `cleanup_models_gc`, `cleanup_models` and
  `unload_all_models`, with the module's lock.

`load_models_gpu` keeps every call of the real one into the loaded models and
their patchers (a `LoadedModel` per model, reuse of the one already loaded,
`detach(unpatch_all=False)` of every loaded clone, `free_memory` for non-CPU
devices, `model_loaded_memory`, `model_load`, insertion at the front of
`current_loaded_models`) and computes the low-VRAM budget as ComfyUI does:
from `get_free_memory(load_device)`, at least 128 MiB in the NORMAL and
LOW_VRAM states, 0.1 in NO_VRAM, and 0 (a full load) on a CPU load device or
with `force_full_load`. `get_free_memory` is looked up at each call, so a test
can report a device's free memory by replacing it.

The command-line arguments take ComfyUI's defaults (no --cpu, --lowvram,
--novram, --highvram, --deterministic, --disable-smart-memory, --reserve-vram):
the module-level states below are what its import-time checks settle on, and
`args` holds the one flag read at call time (`deterministic`);
no DirectML, XPU, NPU, MLU or MPS device. Left out: OpenTelemetry spans (but
not the strings of their attributes, which the host makes whether or not a
tracer records them: `free_memory` makes `str()` of every model it unloaded,
`load_models_gpu` of every model loaded and freed), dtype
and device choices for the model families (with `get_total_memory`, which
the load road never calls), `use_more_memory` /
`offloaded_memory`, interruption, and the process-wide torch settings the real
module makes when imported: `torch.set_float32_matmul_precision("high")`,
`torch.backends.cuda.enable_math_sdp` / `enable_flash_sdp` /
`enable_mem_efficient_sdp(True)` and
`torch.backends.cuda.allow_fp16_bf16_reduction_math_sdp(True)`. Imported by a
test module, they would hold for the whole test session, the diffusers-hosted
tests included. They make float32 matrix products TF32 where the hardware has
it (a CUDA device, a CPU with such matrix units) and the math attention
back-end reduce in half precision (on a CPU too), which these stand-ins do not
reproduce; on a CPU without TF32 units, whose bfloat16 attention takes the
flash back-end, the ComfyUI tests give the same outcomes with them.
"""

from __future__ import annotations

import gc
import logging
import platform
import sys
import types
import warnings
import weakref
from enum import Enum
from threading import RLock
from typing import Final, List, Sequence

import psutil
import torch

from .comfy_model_management_types import ModelManageable

model_management_lock = RLock()

logger = logging.getLogger(__name__)


class VRAMState(Enum):
    DISABLED = 0  # No vram present: no need to move models to vram
    NO_VRAM = 1  # Very low vram: enable all the options to save vram
    LOW_VRAM = 2
    NORMAL_VRAM = 3
    HIGH_VRAM = 4
    SHARED = 5  # No dedicated vram: memory shared between CPU and GPU but models still need to be moved between both.


class CPUState(Enum):
    GPU = 0
    CPU = 1
    MPS = 2


# ComfyUI's command-line defaults, for the flags read at call time.
args = types.SimpleNamespace(deterministic=False)

# What the module's import-time checks settle on without command-line flags.
cpu_state = CPUState.GPU
vram_state = VRAMState.NORMAL_VRAM
lowvram_available = True
directml_device = None
DISABLE_SMART_MEMORY = False


def is_intel_xpu():
    return False


def get_torch_device():
    if cpu_state == CPUState.MPS:
        return torch.device("mps")
    if cpu_state == CPUState.CPU:
        return torch.device("cpu")
    try:
        return torch.device(f"cuda:{torch.cuda.current_device()}")
    except:  # noqa: E722 - as ComfyUI: any failure means no CUDA device
        warnings.warn("torch.cuda.current_device() did not return a device, returning a CPU torch device")
        return torch.device("cpu")


def is_nvidia():
    if cpu_state == CPUState.GPU:
        if torch.version.cuda:
            return True
    return False


MIN_WEIGHT_MEMORY_RATIO = 0.4
if is_nvidia():
    MIN_WEIGHT_MEMORY_RATIO = 0.0

current_loaded_models: Final[List["LoadedModel"]] = []


def module_size(module):
    module_mem = 0
    sd = module.state_dict()
    for k in sd:
        t = sd[k]
        module_mem += t.nelement() * t.element_size()
    return module_mem


class LoadedModel:
    def __init__(self, model: ModelManageable):
        self._set_model(model)
        self.device = model.load_device
        self.real_model = None
        self.currently_used = True
        self.model_finalizer = None
        self._patcher_finalizer = None

    def _set_model(self, model):
        self._model = weakref.ref(model)
        if model.parent is not None:
            self._parent_model = weakref.ref(model.parent)
            self._patcher_finalizer = weakref.finalize(model, self._switch_parent)

    def _switch_parent(self):
        model = self._parent_model()
        if model is not None:
            self._set_model(model)

    @property
    def model(self) -> ModelManageable:
        return self._model()

    def model_memory(self):
        return self.model.model_size()

    def model_loaded_memory(self):
        return self.model.loaded_size()

    def model_offloaded_memory(self):
        return self.model.model_size() - self.model.loaded_size()

    def model_memory_required(self, device):
        if device == self.model.current_loaded_device():
            return self.model_offloaded_memory()
        else:
            return self.model_memory()

    def model_load(self, lowvram_model_memory=0, force_patch_weights=False):
        self.model.model_patches_to(self.device)
        self.model.model_patches_to(self.model.model_dtype())

        use_more_vram = lowvram_model_memory
        if use_more_vram == 0:
            use_more_vram = 1e32
        self.model_use_more_vram(use_more_vram, force_patch_weights=force_patch_weights)
        real_model = self.model.model

        self.real_model = weakref.ref(real_model)
        self.model_finalizer = weakref.finalize(real_model, cleanup_models)
        return real_model

    def should_reload_model(self, force_patch_weights=False):
        if force_patch_weights and self.model.lowvram_patch_counter() > 0:
            return True
        return False

    def model_unload(self, memory_to_free=None, unpatch_weights=True):
        if memory_to_free is not None:
            if memory_to_free < self.model.loaded_size():
                freed = self.model.partially_unload(self.model.offload_device, memory_to_free)
                if freed >= memory_to_free:
                    return False
        self.model.detach(unpatch_weights)
        self.model_finalizer.detach()
        self.model_finalizer = None
        self.real_model = None
        return True

    def model_use_more_vram(self, extra_memory, force_patch_weights=False):
        return self.model.partially_load(self.device, extra_memory, force_patch_weights=force_patch_weights)

    def __eq__(self, other):
        return self.model is other.model

    def __str__(self):
        if self.model is not None:
            return f"<LoadedModel {str(self.model)}>"
        else:
            return "<LoadedModel>"

    def __del__(self):
        if self._patcher_finalizer is not None:
            self._patcher_finalizer.detach()

    def is_dead(self):
        return self.real_model() is not None and self.model is None


WINDOWS = any(platform.win32_ver())

EXTRA_RESERVED_VRAM = 400 * 1024 * 1024
if WINDOWS:
    EXTRA_RESERVED_VRAM = 600 * 1024 * 1024  # Windows is higher because of the shared vram issue


def extra_reserved_memory():
    return EXTRA_RESERVED_VRAM


def minimum_inference_memory():
    return (1024 * 1024 * 1024) * 0.8 + extra_reserved_memory()


def free_memory(memory_required, device, keep_loaded=[]) -> List[LoadedModel]:
    with model_management_lock:
        unloaded_models = _free_memory(memory_required, device, keep_loaded)
        # The host's span attribute: the strings are made whether or not a tracer records them.
        list(map(str, unloaded_models))
        return unloaded_models


def _free_memory(memory_required, device, keep_loaded=[]):
    cleanup_models_gc()
    unloaded_model = []
    can_unload = []
    unloaded_models = []

    for i in range(len(current_loaded_models) - 1, -1, -1):
        shift_model = current_loaded_models[i]
        if shift_model.device == device:
            if shift_model not in keep_loaded and not shift_model.is_dead():
                can_unload.append((-shift_model.model_offloaded_memory(), sys.getrefcount(shift_model.model), shift_model.model_memory(), i))
                shift_model.currently_used = False

    for x in sorted(can_unload):
        i = x[-1]
        memory_to_free = None
        if not DISABLE_SMART_MEMORY:
            free_mem = get_free_memory(device)
            if free_mem > memory_required:
                break
            memory_to_free = memory_required - free_mem
        logger.debug(f"Unloading {current_loaded_models[i].model.model.__class__.__name__}")
        if current_loaded_models[i].model_unload(memory_to_free):
            unloaded_model.append(i)

    for i in sorted(unloaded_model, reverse=True):
        unloaded_models.append(current_loaded_models.pop(i))

    if len(unloaded_model) > 0:
        soft_empty_cache()
    else:
        if vram_state != VRAMState.HIGH_VRAM:
            mem_free_total, mem_free_torch = get_free_memory(device, torch_free_too=True)
            if mem_free_torch > mem_free_total * 0.25:
                soft_empty_cache()
    return unloaded_models


def load_models_gpu(models: Sequence[ModelManageable], memory_required: int = 0, force_patch_weights=False,
                    minimum_memory_required=None, force_full_load=False) -> None:
    with model_management_lock:
        _load_models_gpu(models, memory_required, force_patch_weights, minimum_memory_required, force_full_load)
        to_load = list(map(str, models))
        logger.debug(f"Loaded {to_load}")


def _load_models_gpu(models: Sequence[ModelManageable], memory_required: int = 0, force_patch_weights=False,
                     minimum_memory_required=None, force_full_load=False) -> None:
    cleanup_models_gc()

    inference_memory = minimum_inference_memory()
    extra_mem = max(inference_memory, memory_required + extra_reserved_memory())
    if minimum_memory_required is None:
        minimum_memory_required = extra_mem
    else:
        minimum_memory_required = max(inference_memory, minimum_memory_required + extra_reserved_memory())

    models = set(models)

    models_to_load = []
    models_freed = []
    for x in models:
        loaded_model = LoadedModel(x)
        try:
            loaded_model_index = current_loaded_models.index(loaded_model)
        except:  # noqa: E722 - as ComfyUI
            loaded_model_index = None

        if loaded_model_index is not None:
            loaded = current_loaded_models[loaded_model_index]
            loaded.currently_used = True
            models_to_load.append(loaded)
        else:
            models_to_load.append(loaded_model)

    for loaded_model in models_to_load:
        to_unload = []
        for i in range(len(current_loaded_models)):
            if loaded_model.model.is_clone(current_loaded_models[i].model):
                to_unload = [i] + to_unload
        for i in to_unload:
            current_loaded_models.pop(i).model.detach(unpatch_all=False)

    total_memory_required = {}
    for loaded_model in models_to_load:
        total_memory_required[loaded_model.device] = total_memory_required.get(loaded_model.device, 0) + loaded_model.model_memory_required(loaded_model.device)

    for device in total_memory_required:
        if device != torch.device("cpu"):
            models_freed += free_memory(total_memory_required[device] * 1.1 + extra_mem, device)

    for device in total_memory_required:
        if device != torch.device("cpu"):
            free_mem = get_free_memory(device)
            if free_mem < minimum_memory_required:
                models_l = free_memory(minimum_memory_required, device)
                models_freed += models_l
                logger.debug("{} models unloaded.".format(len(models_l)))

    for loaded_model in models_to_load:
        model = loaded_model.model
        torch_dev = model.load_device
        if is_device_cpu(torch_dev):
            vram_set_state = VRAMState.DISABLED
        else:
            vram_set_state = vram_state
        lowvram_model_memory = 0
        if lowvram_available and (vram_set_state == VRAMState.LOW_VRAM or vram_set_state == VRAMState.NORMAL_VRAM) and not force_full_load:
            loaded_memory = loaded_model.model_loaded_memory()
            current_free_mem = get_free_memory(torch_dev) + loaded_memory

            lowvram_model_memory = max(128 * 1024 * 1024, (current_free_mem - minimum_memory_required),
                                       min(current_free_mem * MIN_WEIGHT_MEMORY_RATIO,
                                           current_free_mem - minimum_inference_memory()))
            lowvram_model_memory = max(0.1, lowvram_model_memory - loaded_memory)

        if vram_set_state == VRAMState.NO_VRAM:
            lowvram_model_memory = 0.1

        loaded_model.model_load(lowvram_model_memory, force_patch_weights=force_patch_weights)
        current_loaded_models.insert(0, loaded_model)
        logger.debug(f"Loaded {loaded_model}")

    # The host's span attributes: the strings are made whether or not a tracer records them.
    list(map(str, models_to_load))
    list(map(str, models_freed))


def loaded_models(only_currently_used=False):
    with model_management_lock:
        output = []
        for m in current_loaded_models:
            if only_currently_used:
                if not m.currently_used:
                    continue

            output.append(m.model)
        return output


def cleanup_models_gc():
    do_gc = False
    for i in range(len(current_loaded_models)):
        cur = current_loaded_models[i]
        if cur.is_dead():
            logger.info("Potential memory leak detected with model {}, doing a full garbage collect, for maximum performance avoid circular references in the model code.".format(cur.real_model().__class__.__name__))
            do_gc = True
            break

    if do_gc:
        gc.collect()
        soft_empty_cache()

        for i in range(len(current_loaded_models)):
            cur = current_loaded_models[i]
            if cur.is_dead():
                logger.warning("WARNING, memory leak with model {}. Please make sure it is not being referenced from somewhere.".format(cur.real_model().__class__.__name__))


def cleanup_models():
    to_delete = []
    for i in range(len(current_loaded_models)):
        if current_loaded_models[i].real_model() is None:
            to_delete = [i] + to_delete

    for i in to_delete:
        x = current_loaded_models.pop(i)
        del x


def device_supports_non_blocking(device):
    if torch.jit.is_tracing() or torch.jit.is_scripting():
        return True
    if is_device_mps(device):
        return False  # pytorch bug? mps doesn't support non blocking
    if is_intel_xpu():
        return False
    if args.deterministic:  # ComfyUI: deterministic mode breaks non blocking copies from GPU to CPU
        return False
    if directml_device:
        return False
    return True


def cast_to(weight, dtype=None, device=None, non_blocking=False, copy=False):
    if device is None or weight.device == device:
        if not copy:
            if dtype is None or weight.dtype == dtype:
                return weight
        return weight.to(dtype=dtype, copy=copy)

    r = torch.empty_like(weight, dtype=dtype, device=device)
    r.copy_(weight, non_blocking=non_blocking)
    return r


def cast_to_device(tensor, device, dtype, copy=False):
    non_blocking = device_supports_non_blocking(device)
    return cast_to(tensor, dtype=dtype, device=device, non_blocking=non_blocking, copy=copy)


def get_free_memory(dev=None, torch_free_too=False):
    if dev is None:
        dev = get_torch_device()

    if hasattr(dev, "type") and (dev.type == "cpu" or dev.type == "mps"):
        mem_free_total = psutil.virtual_memory().available
        mem_free_torch = mem_free_total
    else:
        stats = torch.cuda.memory_stats(dev)
        mem_active = stats["active_bytes.all.current"]
        mem_reserved = stats["reserved_bytes.all.current"]
        mem_free_cuda, _ = torch.cuda.mem_get_info(dev)
        mem_free_torch = mem_reserved - mem_active
        mem_free_total = mem_free_cuda + mem_free_torch

    if torch_free_too:
        return (mem_free_total, mem_free_torch)
    else:
        return mem_free_total


def is_device_type(device, type):
    if hasattr(device, "type"):
        if device.type == type:
            return True
    return False


def is_device_cpu(device):
    return is_device_type(device, "cpu")


def is_device_mps(device):
    return is_device_type(device, "mps")


def soft_empty_cache(force=False):
    with model_management_lock:
        _soft_empty_cache(force=force)


def _soft_empty_cache(force=False):
    if cpu_state == CPUState.MPS:
        torch.mps.empty_cache()
    elif torch.cuda.is_available():
        torch.cuda.empty_cache()
        torch.cuda.ipc_collect()


def unload_all_models():
    with model_management_lock:
        free_memory(1e30, get_torch_device())
