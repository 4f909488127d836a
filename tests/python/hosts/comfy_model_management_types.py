"""The types ComfyUI's model manager and patcher share (comfy.model_management_types).

comfy/model_management_types.py of comfyanonymous/ComfyUI is not stored at the
pinned revision 040a3243468ecefd1f2802592d90458f1ce4d65f; `DeviceSettable`,
`ModelManageable` and `MemoryMeasurements` are mirrored from the stored
revision 0549f35e85ce26df99be3fd598ed2643e75254b0, with two members that
comfy/model_patcher.py at the pinned revision imports or reads from this
module and that revision lacks, taken from the stored revision
2a881a768e0a359b7ac45abc01f34d64cfced3a8:

- `MemoryMeasurements.current_weight_patches_uuid`, a field defaulting to
  None (the pinned patcher reads it in `partially_load` before any write);
- `LoadingListItem`, a NamedTuple (module_size, name, module, params).

2a881a7 is a later revision: its `ModelManageable` is a bare protocol whose
default methods moved to a `ModelManageableStub`, its `DeviceSettable` is a
plain `device` attribute and its `MemoryMeasurements.device` also returns
`model.device` when only `hasattr` finds it. The patched models of the tests
are torch modules without a `device` attribute, for which both revisions read
and write `_device` alone.

`ModelManageable.memory_required` (which needs comfy.model_base) is left out.
"""

from __future__ import annotations

import dataclasses
import uuid
from typing import NamedTuple, Optional, Protocol, TypeVar, runtime_checkable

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

    def patch_model_lowvram(self, device_to, lowvram_model_memory, force_patch_weights=False):
        self.patch_model(device_to=device_to, patch_weights=False)
        return self.model

    def patch_model(self, device_to=None, patch_weights=True):
        ...

    def unpatch_model(self, offload_device=None, unpatch_weights=False):
        ...

    def lowvram_patch_counter(self) -> int:
        return 0

    def partially_load(self, device_to, extra_memory=0) -> int:
        self.patch_model(device_to=device_to)
        return self.model_size()

    def partially_unload(self, device_to, extra_memory=0) -> int:
        self.unpatch_model(device_to)
        return self.model_size()

    def loaded_size(self) -> int:
        if self.current_loaded_device() == self.load_device:
            return self.model_size()
        return 0

    def current_loaded_device(self) -> torch.device:
        return self.current_device


@dataclasses.dataclass
class MemoryMeasurements:
    model: torch.nn.Module | DeviceSettable
    model_loaded_weight_memory: int = 0
    lowvram_patch_counter: int = 0
    model_lowvram: bool = False
    current_weight_patches_uuid: Optional[uuid.UUID] = None
    _device: torch.device | None = None

    @property
    def device(self) -> torch.device:
        if isinstance(self.model, DeviceSettable):
            return self.model.device
        else:
            return self._device

    @device.setter
    def device(self, value: torch.device):
        if isinstance(self.model, DeviceSettable):
            self.model.device = value
        self._device = value


class LoadingListItem(NamedTuple):
    module_size: int
    name: str
    module: torch.nn.Module
    params: list[str]
