"""ComfyUI's attribute helpers (comfy.utils), as the model patcher uses them.

comfy/utils.py of comfyanonymous/ComfyUI is not stored at the pinned revision
040a3243468ecefd1f2802592d90458f1ce4d65f; `set_attr`, `set_attr_param`,
`copy_to_param` and `get_attr` are mirrored from the stored revision
00728eb20fce05955f89ef1ccf5f6167416e94cf, line for line. None of them has a
default: a missing attribute raises AttributeError, as in ComfyUI.

`unet_to_diffusers`, which the LoRA key map calls with the model config's
unet_config, is mirrored as far as a config without "num_res_blocks" (Flux's)
takes it: to its first return, an empty map.

The rest of comfy/utils.py (checkpoint loading, the UNet and DiT key maps,
upscaling) is left out: no test reaches it.
"""

import torch


def set_attr(obj, attr, value):
    attrs = attr.split(".")
    for name in attrs[:-1]:
        obj = getattr(obj, name)
    prev = getattr(obj, attrs[-1])
    setattr(obj, attrs[-1], value)
    return prev


def set_attr_param(obj, attr, value):
    return set_attr(obj, attr, torch.nn.Parameter(value, requires_grad=False))


def copy_to_param(obj, attr, value):
    # In place: the tensor object the module holds stays the same.
    attrs = attr.split(".")
    for name in attrs[:-1]:
        obj = getattr(obj, name)
    prev = getattr(obj, attrs[-1])
    prev.data.copy_(value)


def get_attr(obj, attr):
    attrs = attr.split(".")
    for name in attrs:
        obj = getattr(obj, name)
    return obj


def unet_to_diffusers(unet_config):
    if "num_res_blocks" not in unet_config:
        return {}
    raise NotImplementedError("the ComfyUI stand-in maps no UNet keys to diffusers' names")
