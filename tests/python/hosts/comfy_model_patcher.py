"""ComfyUI's model patcher (comfy.model_patcher.ModelPatcher), module-level mechanics only.

Written after comfy/model_patcher.py of comfyanonymous/ComfyUI at revision
040a3243468ecefd1f2802592d90458f1ce4d65f, with the helpers it calls from
comfy/utils.py and comfy/model_management.py:

- weight patches by state-dict key, merged into the weights on load
  (`patch_weight_to_device`) with the original saved by key and put back by
  `unpatch_model()`;
- the partial loader's choice of modules (`_load_list`): leaf-like modules that
  own parameters, or ComfyUI layers (they have `comfy_cast_weights`); a module
  that owns parameters and has children with parameters is skipped;
- low-VRAM loading: modules past the memory budget keep their weights where they
  are, cast per call (`comfy_cast_weights`), with LoRA patches as
  `LowVramPatch` weight functions;
- the debug line built from each module loaded regularly, even with debug
  logging off.

Left out: hooks, callbacks, wrappers, injections, object patches, clones and
streams. LoRA patches here are (up, down) pairs: weight + strength * up @ down.
"""

import collections
import logging

import torch

logger = logging.getLogger(__name__)

ATTR_UNSET = {}


def get_attr(obj, attr):
    for name in attr.split("."):
        obj = getattr(obj, name)
    return obj


def set_attr(obj, attr, value):
    names = attr.split(".")
    for name in names[:-1]:
        obj = getattr(obj, name)
    prev = getattr(obj, names[-1], ATTR_UNSET)
    setattr(obj, names[-1], value)
    return prev


def set_attr_param(obj, attr, value):
    return set_attr(obj, attr, torch.nn.Parameter(value, requires_grad=False))


def module_size(module):
    return sum(t.nelement() * t.element_size() for t in module.state_dict().values())


def calculate_weight(patches, weight, key, intermediate_dtype=torch.float32):
    for strength, adapter, strength_model, offset, function in patches:
        if strength_model != 1.0:
            weight *= strength_model
        up, down = adapter
        delta = (up.to(intermediate_dtype) @ down.to(intermediate_dtype)).reshape(weight.shape)
        weight += (strength * delta).to(weight.dtype)
    return weight


class LowVramPatch:
    def __init__(self, key, patches):
        self.key = key
        self.patches = patches

    def __call__(self, weight):
        intermediate_dtype = weight.dtype
        if intermediate_dtype not in (torch.float32, torch.float16, torch.bfloat16):
            intermediate_dtype = torch.float32
            patched = calculate_weight(self.patches[self.key], weight.to(intermediate_dtype), self.key)
            return patched.to(weight.dtype)
        return calculate_weight(self.patches[self.key], weight, self.key, intermediate_dtype=intermediate_dtype)


def wipe_lowvram_weight(m):
    if hasattr(m, "prev_comfy_cast_weights"):
        m.comfy_cast_weights = m.prev_comfy_cast_weights
        del m.prev_comfy_cast_weights
    if hasattr(m, "weight_function"):
        m.weight_function = []
    if hasattr(m, "bias_function"):
        m.bias_function = []


Backup = collections.namedtuple("Backup", ["weight", "inplace_update"])


class ModelPatcher:
    def __init__(self, model, load_device, offload_device):
        self.model = model
        self.load_device = load_device
        self.offload_device = offload_device
        self.patches = {}
        self.backup = {}
        self.force_cast_weights = False
        self.model_lowvram = False
        self.lowvram_patch_counter = 0
        self.model_loaded_weight_memory = 0

    def add_patches(self, patches, strength_patch=1.0, strength_model=1.0):
        model_sd = self.model.state_dict()
        added = []
        for key, adapter in patches.items():
            if key in model_sd:
                added.append(key)
                self.patches.setdefault(key, []).append((strength_patch, adapter, strength_model, None, None))
        return added

    def patch_weight_to_device(self, key, device_to=None):
        if key not in self.patches:
            return
        weight = get_attr(self.model, key)
        if key not in self.backup:
            self.backup[key] = Backup(weight.to(device=self.offload_device, copy=False), False)
        if device_to is not None:
            temp_weight = weight.to(device=device_to, dtype=torch.float32, copy=True)
        else:
            temp_weight = weight.to(torch.float32, copy=True)
        out_weight = calculate_weight(self.patches[key], temp_weight, key)
        set_attr_param(self.model, key, out_weight.to(weight.dtype))

    def _load_list(self):
        loading = []
        for n, m in self.model.named_modules():
            params = [name for name, _ in m.named_parameters(recurse=False)]
            # Skip modules whose children hold parameters too.
            skip = any(name not in params for name, _ in m.named_parameters(recurse=True))
            if not skip and (hasattr(m, "comfy_cast_weights") or len(params) > 0):
                loading.append((module_size(m), n, m, params))
        return loading

    def load(self, device_to=None, lowvram_model_memory=0, force_patch_weights=False, full_load=False):
        mem_counter = 0
        patch_counter = 0
        lowvram_counter = 0
        loading = self._load_list()
        load_completely = []
        loading.sort(reverse=True, key=lambda x: (x[0], x[1]))
        for module_mem, n, m, params in loading:
            lowvram_weight = False
            weight_key = "{}.weight".format(n)
            bias_key = "{}.bias".format(n)

            if not full_load and hasattr(m, "comfy_cast_weights"):
                if mem_counter + module_mem >= lowvram_model_memory:
                    lowvram_weight = True
                    lowvram_counter += 1
                    if hasattr(m, "prev_comfy_cast_weights"):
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
                    load_completely.append((module_mem, n, m, params))

            if cast_weight and hasattr(m, "comfy_cast_weights"):
                m.prev_comfy_cast_weights = m.comfy_cast_weights
                m.comfy_cast_weights = True

        load_completely.sort(reverse=True, key=lambda x: (x[0], x[1]))
        for module_mem, n, m, params in load_completely:
            if getattr(m, "comfy_patched_weights", False):
                continue
            for param in params:
                self.patch_weight_to_device("{}.{}".format(n, param), device_to=device_to)
            # Formatted whatever the logging level: every module loaded must print.
            logger.debug("lowvram: loaded module regularly {} {}".format(n, m))
            m.comfy_patched_weights = True

        for module_mem, n, m, params in load_completely:
            m.to(device_to)

        if lowvram_counter > 0:
            self.model_lowvram = True
        else:
            self.model_lowvram = False
            if full_load:
                self.model.to(device_to)
                mem_counter = module_size(self.model)
        self.lowvram_patch_counter += patch_counter
        self.model_loaded_weight_memory = mem_counter

    def patch_model(self, device_to=None, lowvram_model_memory=0, load_weights=True, force_patch_weights=False):
        if load_weights:
            self.load(
                device_to,
                lowvram_model_memory=lowvram_model_memory,
                force_patch_weights=force_patch_weights,
                full_load=lowvram_model_memory == 0,
            )
        return self.model

    def unpatch_model(self, device_to=None, unpatch_weights=True):
        if not unpatch_weights:
            return
        if self.model_lowvram:
            for m in self.model.modules():
                wipe_lowvram_weight(m)
            self.model_lowvram = False
            self.lowvram_patch_counter = 0
        for key, bk in self.backup.items():
            set_attr_param(self.model, key, bk.weight)
        self.backup.clear()
        if device_to is not None:
            self.model.to(device_to)
        self.model_loaded_weight_memory = 0
        for m in self.model.modules():
            if hasattr(m, "comfy_patched_weights"):
                del m.comfy_patched_weights
