"""How ComfyUI's loader fills a freshly built model with a checkpoint
(comfy.model_base.BaseModel.load_model_weights).

Mirrored from comfy/model_base.py of comfyanonymous/ComfyUI at the pinned
revision 040a3243468ecefd1f2802592d90458f1ce4d65f. The model patched in these
tests is the diffusion model itself, not a BaseModel holding it, so
`load_model_weights` takes it as its first argument; the model config's
`process_unet_state_dict` step is left out (the tests' checkpoints carry the
diffusion model's own keys). As in ComfyUI, the keys under `unet_prefix` are
popped from ``sd`` and copied into the model's existing parameters with
`load_state_dict(strict=False)`; missing or unexpected keys are logged, not
raised.
"""

import logging


def load_model_weights(diffusion_model, sd, unet_prefix=""):
    to_load = {}
    keys = list(sd.keys())
    for k in keys:
        if k.startswith(unet_prefix):
            to_load[k[len(unet_prefix):]] = sd.pop(k)

    m, u = diffusion_model.load_state_dict(to_load, strict=False)
    if len(m) > 0:
        logging.warning("unet missing: {}".format(m))

    if len(u) > 0:
        logging.warning("unet unexpected: {}".format(u))
    del to_load
    return diffusion_model
