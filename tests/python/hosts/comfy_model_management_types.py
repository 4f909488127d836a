"""The types ComfyUI's model manager and patcher share (comfy.model_management_types).

comfy/model_management_types.py of comfyanonymous/ComfyUI is not stored at the
pinned revision 040a3243468ecefd1f2802592d90458f1ce4d65f. Mirrored from the
stored copy that fits what comfy/model_patcher.py at the pinned revision
imports and does, the fork doctorpangloss/ComfyUI at revision
76b7cbdc56b8266af91c53b9720b024e34afbde4: `DeviceSettable`, `ModelManageable`,
`MemoryMeasurements` (with `current_weight_patches_uuid`) and
`LoadingListItem`. The pinned patcher imports `ModelOptions`, `LatentFormatT`
and `LoadingListItem` from this module and its `unpatch_model` remarks that
its own `self.model.to(device_to)` may be redundant with the one in the
`MemoryMeasurements.device` setter; the earlier stored revision
0549f35e85ce26df99be3fd598ed2643e75254b0 has none of these, and the later
2a881a768e0a359b7ac45abc01f34d64cfced3a8 drops the setter's `to`.

So setting a patcher's `model_device` moves a torch module without a `device`
attribute (the diffusion models that the patcher and lifecycle tests patch
directly) wholly to that device: a low-VRAM load, which ends by setting it,
leaves every weight on the load device while the layers it lowvrams still
cast per call. A `BaseModel` (the workflow tests' patched model) has a
`device` attribute: the setter only sets it, and moves nothing.

Left out: `ModelManageable.memory_required` (it needs comfy.model_base),
`LatentFormatT` (comfy.latent_formats) and the `TransformerOptions` /
`ModelOptions` typed dicts, which only annotate.
"""

from __future__ import annotations

import dataclasses
from typing import Any, NamedTuple, Optional, Protocol, TypeVar, runtime_checkable

import torch

ModelManageableT = TypeVar("ModelManageableT", bound="ModelManageable")


@runtime_checkable
class DeviceSettable(Protocol):
    @property
    def device(self) -> torch.device:
        ...

    @device.setter
    def device(self, value: torch.device):
        ...


class ModelManageable(Protocol):
    load_device: torch.device
    offload_device: torch.device
    model: torch.nn.Module

    @property
    def current_device(self) -> torch.device:
        return next(self.model.parameters()).device

    def is_clone(self, other: ModelManageableT) -> bool:
        return other.model is self.model

    def clone_has_same_weights(self, clone: ModelManageableT) -> bool:
        return clone.model is self.model

    def model_size(self) -> int:
        from .comfy_model_management import module_size

        return module_size(self.model)

    def model_patches_to(self, arg: torch.device | torch.dtype):
        pass

    def model_dtype(self) -> torch.dtype:
        return next(self.model.parameters()).dtype

    def patch_model(self, device_to: torch.device | None = None, lowvram_model_memory: int = 0,
                    load_weights: bool = True, force_patch_weights: bool = False) -> torch.nn.Module:
        ...

    def unpatch_model(self, device_to: torch.device | None = None,
                      unpatch_weights: Optional[bool] = False) -> torch.nn.Module:
        ...

    def lowvram_patch_counter(self) -> int:
        return 0

    def partially_load(self, device_to: torch.device, extra_memory: int = 0, force_patch_weights: bool = False):
        self.patch_model(device_to=device_to)
        return self.model_size()

    def partially_unload(self, device_to: torch.device, memory_to_free: int = 0):
        self.unpatch_model(device_to)
        return self.model_size()

    def loaded_size(self) -> int:
        if self.current_loaded_device() == self.load_device:
            return self.model_size()
        return 0

    def current_loaded_device(self) -> torch.device:
        return self.current_device

    def get_model_object(self, name: str) -> torch.nn.Module:
        from . import comfy_utils as utils

        return utils.get_attr(self.model, name)

    @property
    def model_options(self):
        if not hasattr(self, "_model_options"):
            setattr(self, "_model_options", {"transformer_options": {}})
        return getattr(self, "_model_options")

    @model_options.setter
    def model_options(self, value):
        setattr(self, "_model_options", value)

    def __del__(self):
        del self.model

    @property
    def parent(self) -> ModelManageableT | None:
        return None

    def detach(self, unpatch_all: bool = True):
        self.model_patches_to(self.offload_device)
        if unpatch_all:
            self.unpatch_model(self.offload_device, unpatch_weights=unpatch_all)
        return self.model

    def set_model_compute_dtype(self, dtype: torch.dtype):
        pass

    def add_weight_wrapper(self, name, function):
        pass

    @property
    def force_cast_weights(self) -> bool:
        return False


@dataclasses.dataclass
class MemoryMeasurements:
    model: torch.nn.Module | DeviceSettable
    model_loaded_weight_memory: int = 0
    lowvram_patch_counter: int = 0
    model_lowvram: bool = False
    current_weight_patches_uuid: Any = None
    _device: torch.device | None = None

    @property
    def device(self) -> torch.device:
        if isinstance(self.model, DeviceSettable):
            return self.model.device
        elif hasattr(self.model, "device"):
            return self.model.device
        else:
            return self._device

    @device.setter
    def device(self, value: torch.device):
        if isinstance(self.model, DeviceSettable):
            self.model.device = value
        elif hasattr(self.model, "to"):
            self.model.to(value)
        self._device = value


class LoadingListItem(NamedTuple):
    module_size: int
    name: str
    module: torch.nn.Module
    params: list[str]
