"""ComfyUI's model base (comfy.model_base): the BaseModel that a model patcher
holds, with the diffusion model as its child `diffusion_model`, and how
ComfyUI's loader fills a freshly built model with a checkpoint
(`BaseModel.load_model_weights`).

Mirrored from comfy/model_base.py of comfyanonymous/ComfyUI at the pinned
revision 040a3243468ecefd1f2802592d90458f1ce4d65f:

- `BaseModel`: the fields of `__init__` that the patcher, the samplers and the
  LoRA key map read (`model_config`, `latent_format`, `manual_cast_dtype`,
  `device`, `current_patcher`, `diffusion_model`, `memory_usage_factor`),
  `apply_model` (through the APPLY_MODEL wrappers), `get_dtype` and
  `memory_required` (its branch without xformers or flash attention, which a
  CPU load takes) and `state_dict_for_saving` (without the CLIP, VAE and CLIP
  vision parts, which the tests never save). ComfyUI builds the diffusion model from the config's
  unet_config; the stand-in takes a built one (`BaseModel(model_config,
  diffusion_model)`), so that its state dict has ComfyUI's
  "diffusion_model." keys. `_apply_model` keeps the call of the diffusion
  model with the conditioning's cross attention, pooled vector and guidance,
  and leaves out the model sampling's input and timestep scaling, the dtype
  casts and Flux's patchify: the tiny stack takes token sequences, with the
  positions of a grid four tokens wide (as flux_tiny's inputs) and text
  positions at zero, and its output is returned as the denoised value.
- `load_model_weights`, as a function taking the diffusion model itself (the
  model config's `process_unet_state_dict` step is left out: the tests'
  checkpoints carry the diffusion model's own keys). As in ComfyUI, the keys
  under `unet_prefix` are popped from ``sd`` and copied into the model's
  existing parameters with `load_state_dict(strict=False)`; missing or
  unexpected keys are logged, not raised.

`ModelConfig` is no ComfyUI class: the fields of a model config (comfy
supported_models_base.BASE) the stand-ins read, with Flux's
`memory_usage_factor` (2.8), a unet_config without "num_res_blocks", no
scaled FP8 and BASE's `process_unet_state_dict_for_saving` (the prefix
"model.diffusion_model.", put on the keys of the given state dict in place by
`utils.state_dict_prefix_replace`; mirrored from comfy/supported_models_base.py
at the stored revision 01e93c7b7f3ef8ebcd100507f04b875d60d10cca, as the file
is not stored at the pinned revision), which Flux's config keeps.
"""

import logging
import math
from enum import Enum

import torch

from . import comfy_utils as utils
from .comfy_patcher_extension import WrapperExecutor, WrappersMP, get_all_wrappers


class ModelType(Enum):
    EPS = 1
    V_PREDICTION = 2
    V_PREDICTION_EDM = 3
    STABLE_CASCADE = 4
    EDM = 5
    FLOW = 6
    V_PREDICTION_CONTINUOUS = 7
    FLUX = 8
    IMG_TO_IMG = 9


class ModelConfig:
    def __init__(self, unet_config=None, memory_usage_factor=2.8):
        self.unet_config = dict(unet_config or {"image_model": "flux"})
        self.latent_format = None
        self.manual_cast_dtype = None
        self.memory_usage_factor = memory_usage_factor
        self.scaled_fp8 = None

    def process_unet_state_dict_for_saving(self, state_dict):
        replace_prefix = {"": "model.diffusion_model."}
        return utils.state_dict_prefix_replace(state_dict, replace_prefix)


class BaseModel(torch.nn.Module):
    def __init__(self, model_config, diffusion_model, model_type=ModelType.FLUX, device: torch.device = None):
        super().__init__()

        self.latent_format = model_config.latent_format
        self.model_config = model_config
        self.manual_cast_dtype = model_config.manual_cast_dtype
        self.device: torch.device = device
        self.current_patcher = None
        self.diffusion_model = diffusion_model
        self.model_type = model_type
        self.memory_usage_factor = model_config.memory_usage_factor
        self.training = False

    def apply_model(self, x, t, c_concat=None, c_crossattn=None, control=None, transformer_options={}, **kwargs):
        return WrapperExecutor.new_class_executor(
            self._apply_model,
            self,
            get_all_wrappers(WrappersMP.APPLY_MODEL, transformer_options)
        ).execute(x, t, c_concat, c_crossattn, control, transformer_options, **kwargs)

    def _apply_model(self, x, t, c_concat=None, c_crossattn=None, control=None, transformer_options={}, **kwargs):
        batch, img_tokens, txt_tokens = x.shape[0], x.shape[1], c_crossattn.shape[1]
        img_ids = torch.zeros(batch, img_tokens, 3, device=x.device)
        img_ids[..., 1] = torch.arange(img_tokens, device=x.device) // 4
        img_ids[..., 2] = torch.arange(img_tokens, device=x.device) % 4
        txt_ids = torch.zeros(batch, txt_tokens, 3, device=x.device)
        model_output = self.diffusion_model(x, img_ids, c_crossattn, txt_ids, t, kwargs["y"], kwargs.get("guidance"))
        return model_output.float()

    def get_dtype(self):
        return self.diffusion_model.dtype

    def state_dict_for_saving(self, clip_state_dict=None, vae_state_dict=None, clip_vision_state_dict=None):
        if clip_state_dict is not None or vae_state_dict is not None or clip_vision_state_dict is not None:
            raise NotImplementedError("the ComfyUI stand-in saves the diffusion model only")

        unet_state_dict = self.diffusion_model.state_dict()

        if self.model_config.scaled_fp8 is not None:
            unet_state_dict["scaled_fp8"] = torch.tensor([], dtype=self.model_config.scaled_fp8)

        unet_state_dict = self.model_config.process_unet_state_dict_for_saving(unet_state_dict)

        if self.model_type == ModelType.V_PREDICTION:
            unet_state_dict["v_pred"] = torch.tensor([])

        return unet_state_dict

    def memory_required(self, input_shape):
        # ComfyUI's branch without xformers or PyTorch's flash attention.
        area = input_shape[0] * math.prod(input_shape[2:])
        return (area * 0.15 * self.memory_usage_factor) * (1024 * 1024)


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
