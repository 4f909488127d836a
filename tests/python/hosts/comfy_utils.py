"""ComfyUI's attribute helpers (comfy.utils), as the model patcher uses them.

comfy/utils.py of comfyanonymous/ComfyUI is not stored at the pinned revision
040a3243468ecefd1f2802592d90458f1ce4d65f; `set_attr`, `set_attr_param`,
`copy_to_param`, `get_attr` and `state_dict_prefix_replace` are mirrored from
the stored revision 00728eb20fce05955f89ef1ccf5f6167416e94cf, line for line. None of them has a
default: a missing attribute raises AttributeError, as in ComfyUI.
`state_dict_prefix_replace` (which the model config's
`process_unet_state_dict_for_saving` calls) renames the keys in the given
state dict itself and returns it, unless `filter_keys` asks for a new dict.

`unet_to_diffusers`, which the LoRA key map calls with the model config's
unet_config, is mirrored as far as a config without "num_res_blocks" (Flux's)
takes it: to its first return, an empty map.

The rest of comfy/utils.py (checkpoint loading, the UNet and DiT key maps,
upscaling) is left out: no test reaches it.
"""

import torch


def state_dict_prefix_replace(state_dict, replace_prefix, filter_keys=False):
    if filter_keys:
        out = {}
    else:
        out = state_dict
    for rp in replace_prefix:
        replace = list(map(lambda a: (a, "{}{}".format(replace_prefix[rp], a[len(rp):])), filter(lambda a: a.startswith(rp), state_dict.keys())))
        for x in replace:
            w = state_dict.pop(x[0])
            out[x[1]] = w
    return out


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
