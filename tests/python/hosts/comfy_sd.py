"""ComfyUI's LoRA loading for models (comfy.sd.load_lora_for_models) and the
LoRA file conversion it runs first (comfy.lora_convert.convert_lora).

`load_lora_for_models` is mirrored from comfy/sd.py of comfyanonymous/ComfyUI
at the pinned revision 040a3243468ecefd1f2802592d90458f1ce4d65f: the key map
is built from `model.model` (the BaseModel's own state dict, through
`comfy.lora.model_lora_keys_unet`), the file is converted and loaded with
`comfy.lora.load_lora`, a clone of the model takes the patches with
`add_patches`, and every loaded key that no model took is logged as
"NOT LOADED". The CLIP half (`model_lora_keys_clip`, the CLIP's clone) is
left out: the tests load LoRAs onto models only (`clip` is None, as
LoraLoaderModelOnly passes it).

`save_checkpoint` is mirrored from the same file up to the state dict it
writes (returned here in place of `utils.save_torch_file`), for the
diffusion model alone: no CLIP, VAE or CLIP vision, no metadata.

comfy/lora_convert.py is not stored at the pinned revision; `convert_lora`
and `convert_lora_bfl_control` are mirrored from the stored revision
02b5222dcc6105dbfa8c1730c87ccd70a9316b67, less its later conversions (Wan
Fun, USO, TwinFlow), which the pinned revision predates or the tests' LoRA
files (kohya names) never match: such a file passes through unchanged.
"""

import logging

import torch

from . import comfy_lora as lora
from . import comfy_model_management as model_management

logger = logging.getLogger(__name__)


def convert_lora_bfl_control(sd):  # BFL loras for Flux
    sd_out = {}
    for k in sd:
        k_to = "diffusion_model.{}".format(k.replace(".lora_B.bias", ".diff_b").replace("_norm.scale", "_norm.set_weight"))
        sd_out[k_to] = sd[k]

    sd_out["diffusion_model.img_in.reshape_weight"] = torch.tensor([sd["img_in.lora_B.weight"].shape[0], sd["img_in.lora_A.weight"].shape[1]])
    return sd_out


def convert_lora(sd):
    if "img_in.lora_A.weight" in sd and "single_blocks.0.norm.key_norm.scale" in sd:
        return convert_lora_bfl_control(sd)
    return sd


def load_lora_for_models(model, clip, _lora, strength_model, strength_clip):
    key_map = {}
    if model is not None:
        key_map = lora.model_lora_keys_unet(model.model, key_map)
    if clip is not None:
        raise NotImplementedError("the ComfyUI stand-in loads LoRAs onto models only")

    _lora = convert_lora(_lora)
    loaded = lora.load_lora(_lora, key_map)
    if model is not None:
        new_modelpatcher = model.clone()
        k = new_modelpatcher.add_patches(loaded, strength_model)
    else:
        k = ()
        new_modelpatcher = None

    k1 = ()
    new_clip = None
    k = set(k)
    k1 = set(k1)
    for x in loaded:
        if (x not in k) and (x not in k1):
            logger.warning("NOT LOADED {}".format(x))

    return (new_modelpatcher, new_clip)


def save_checkpoint(model, extra_keys={}):
    load_models = [model]

    model_management.load_models_gpu(load_models, force_patch_weights=True)
    sd = model.model.state_dict_for_saving(None, None, None)
    for k in extra_keys:
        sd[k] = extra_keys[k]

    for k in sd:
        t = sd[k]
        if not t.is_contiguous():
            sd[k] = t.contiguous()

    return sd
