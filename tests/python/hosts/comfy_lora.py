"""ComfyUI's LoRA patches (comfy.lora and the LoRA adapter of comfy.weight_adapter).

At the pinned revision 040a3243468ecefd1f2802592d90458f1ce4d65f of
comfyanonymous/ComfyUI the model patcher merges patches with
`comfy.lora.calculate_weight(patches, weight, key, intermediate_dtype=...,
original_weights=...)`, and `comfy.lora.load_lora` turns a LoRA file into
weight-adapter objects (`LoRAAdapter(loaded_keys, (up, down, alpha, mid,
dora_scale, reshape))`) that `calculate_weight` hands each patch to. Neither
comfy/lora.py nor comfy/weight_adapter/ is stored at that revision; mirrored
from the stored revisions:

- `WeightAdapterBase`, `weight_decompose`, `pad_tensor_to_shape`:
  comfy/weight_adapter/base.py at 14c20852c59de28eec3389840000a8d162ae7d35;
- `LoRAAdapter.load` and `LoRAAdapter.calculate_weight`:
  comfy/weight_adapter/lora.py at 1a25a0ad693a8cdb70f3b708a64c8d0716878841
  (its training classes are left out), less the "<x>.lora_B.default.weight"
  form, which that revision and the later stored ones accept and the pinned
  revision's adapter lacks;
- `calculate_weight`: the loop of comfy/lora.py at
  41444b5236c613ee5ff7d09aa620f94b702f30eb (strength, patch, strength_model,
  offset, function per patch; narrowing by offset; scaling by strength_model),
  with the weight-adapter branch of upstream's later comfy/lora.py (41444b5
  and the other stored revisions read for this mirror have no such branch)
  that calls
  `adapter.calculate_weight(weight, key, strength, strength_model, offset,
  function, intermediate_dtype, original_weights)`, logs "Calculate Weight
  Failed" on None and restores the full weight after an offset patch;
- `load_lora`: alpha and dora_scale read as in comfy/lora.py at 41444b5, then
  each adapter class's `load(x, lora, alpha, dora_scale, loaded_keys)` (the
  signature of the stored adapters) and the warning for keys not loaded.

That the pinned revision loads weight adapters cannot be read from the
stored revisions: the fork's comfy/lora.py at
76b7cbdc56b8266af91c53b9720b024e34afbde4 (older than the pinned revision: its
comfy/ldm/modules/attention.py lacks the `attention_flash` that the pinned
revision's has) still makes ("lora", (up, down, alpha, mid, dora_scale,
reshape)) tuples, merged by a "lora" branch of `calculate_weight` whose
arithmetic and "ERROR lora <key> <error>" log are the adapter's line for line.
Either form merges the same weight.

Only the LoRA adapter is mirrored. Other patch forms (LoHa, LoKr, GLoRA, OFT,
BOFT adapters; the "set" and "model_as_lora" tuples) raise
NotImplementedError here rather than being skipped: `calculate_weight` raises
for any patch that is no weight adapter, "diff" or nested list, and
`load_lora` for a key of a mapped name in the form of another adapter or of
a "diff" / "set" patch ("<x>.hada_w1_a", "<x>.diff", ...; ComfyUI would load
it with that adapter).

`load_lora` takes `log_missing` (the hooks load with it False) and
`model_lora_keys_unet` is mirrored from the fork's own comfy/lora.py at
76b7cbdc56b8266af91c53b9720b024e34afbde4 (doctorpangloss/ComfyUI, the
repository the pinned revision belongs to): the key map read from the model's
state dict (`lora_unet_<name>` and the generic `<name>` for weights, the
generic name for other tensors) and the `unet_to_diffusers` keys of the model
config. Its branches for model families (Stable Cascade, SD3, AuraFlow,
PixArt, HunyuanDiT, Flux, Mochi, HunyuanVideo) are left out: the tests' model
is a plain `comfy_model_base.BaseModel`, of none of those classes. (For a
Flux model ComfyUI adds the diffusers names of `flux_to_diffusers`, computed
from the config, not from the state dict.)

`calculate_weight` also takes the nested lists of `get_key_patches` (a model
merge: the other model's weight and patches, computed and then added as a
"diff"), as at 76b7cbd.

`random_lora_file` and `random_lora_patches` are no ComfyUI code: test
helpers that write a LoRA state dict of random matrices for given state-dict
keys of the diffusion model, named as LoRA files name them (the kohya
`lora_unet_<name>` for weights, the generic `diffusion_model.<key>` for
biases), and, for `random_lora_patches`, load it with `load_lora`, giving the
patches `ModelPatcher.add_patches` takes.
"""

import logging
from typing import Optional

import torch

from . import comfy_model_management as model_management
from . import comfy_utils as utils


class WeightAdapterBase:
    name: str
    loaded_keys: set[str]
    weights: list[torch.Tensor]

    @classmethod
    def load(cls, x: str, lora: dict[str, torch.Tensor]) -> Optional["WeightAdapterBase"]:
        raise NotImplementedError

    def calculate_weight(self, weight, key, strength, strength_model, offset, function,
                         intermediate_dtype=torch.float32, original_weight=None):
        raise NotImplementedError


def weight_decompose(dora_scale, weight, lora_diff, alpha, strength, intermediate_dtype, function):
    dora_scale = model_management.cast_to_device(dora_scale, weight.device, intermediate_dtype)
    lora_diff *= alpha
    weight_calc = weight + function(lora_diff).type(weight.dtype)
    weight_norm = (
        weight_calc.transpose(0, 1)
        .reshape(weight_calc.shape[1], -1)
        .norm(dim=1, keepdim=True)
        .reshape(weight_calc.shape[1], *[1] * (weight_calc.dim() - 1))
        .transpose(0, 1)
    )

    weight_calc *= (dora_scale / weight_norm).type(weight.dtype)
    if strength != 1.0:
        weight_calc -= weight
        weight += strength * (weight_calc)
    else:
        weight[:] = weight_calc
    return weight


def pad_tensor_to_shape(tensor: torch.Tensor, new_shape: list[int]) -> torch.Tensor:
    if any([new_shape[i] < tensor.shape[i] for i in range(len(new_shape))]):
        raise ValueError("The new shape must be larger than the original tensor in all dimensions")

    if len(new_shape) != len(tensor.shape):
        raise ValueError("The new shape must have the same number of dimensions as the original tensor")

    padded_tensor = torch.zeros(new_shape, dtype=tensor.dtype, device=tensor.device)
    orig_slices = tuple(slice(0, dim) for dim in tensor.shape)
    new_slices = tuple(slice(0, dim) for dim in tensor.shape)
    padded_tensor[new_slices] = tensor[orig_slices]
    return padded_tensor


class LoRAAdapter(WeightAdapterBase):
    name = "lora"

    def __init__(self, loaded_keys, weights):
        self.loaded_keys = loaded_keys
        self.weights = weights

    @classmethod
    def load(cls, x, lora, alpha, dora_scale, loaded_keys=None):
        if loaded_keys is None:
            loaded_keys = set()

        reshape_name = "{}.reshape_weight".format(x)
        regular_lora = "{}.lora_up.weight".format(x)
        diffusers_lora = "{}_lora.up.weight".format(x)
        diffusers2_lora = "{}.lora_B.weight".format(x)
        diffusers3_lora = "{}.lora.up.weight".format(x)
        mochi_lora = "{}.lora_B".format(x)
        transformers_lora = "{}.lora_linear_layer.up.weight".format(x)
        A_name = None

        if regular_lora in lora.keys():
            A_name = regular_lora
            B_name = "{}.lora_down.weight".format(x)
            mid_name = "{}.lora_mid.weight".format(x)
        elif diffusers_lora in lora.keys():
            A_name = diffusers_lora
            B_name = "{}_lora.down.weight".format(x)
            mid_name = None
        elif diffusers2_lora in lora.keys():
            A_name = diffusers2_lora
            B_name = "{}.lora_A.weight".format(x)
            mid_name = None
        elif diffusers3_lora in lora.keys():
            A_name = diffusers3_lora
            B_name = "{}.lora.down.weight".format(x)
            mid_name = None
        elif mochi_lora in lora.keys():
            A_name = mochi_lora
            B_name = "{}.lora_A".format(x)
            mid_name = None
        elif transformers_lora in lora.keys():
            A_name = transformers_lora
            B_name = "{}.lora_linear_layer.down.weight".format(x)
            mid_name = None

        if A_name is not None:
            mid = None
            if mid_name is not None and mid_name in lora.keys():
                mid = lora[mid_name]
                loaded_keys.add(mid_name)
            reshape = None
            if reshape_name in lora.keys():
                try:
                    reshape = lora[reshape_name].tolist()
                    loaded_keys.add(reshape_name)
                except:  # noqa: E722 - as ComfyUI
                    pass
            weights = (lora[A_name], lora[B_name], alpha, mid, dora_scale, reshape)
            loaded_keys.add(A_name)
            loaded_keys.add(B_name)
            return cls(loaded_keys, weights)
        else:
            return None

    def calculate_weight(self, weight, key, strength, strength_model, offset, function,
                         intermediate_dtype=torch.float32, original_weight=None):
        v = self.weights
        mat1 = model_management.cast_to_device(v[0], weight.device, intermediate_dtype)
        mat2 = model_management.cast_to_device(v[1], weight.device, intermediate_dtype)
        dora_scale = v[4]
        reshape = v[5]

        if reshape is not None:
            weight = pad_tensor_to_shape(weight, reshape)

        if v[2] is not None:
            alpha = v[2] / mat2.shape[0]
        else:
            alpha = 1.0

        if v[3] is not None:
            # LoCon mid weights.
            mat3 = model_management.cast_to_device(v[3], weight.device, intermediate_dtype)
            final_shape = [mat2.shape[1], mat2.shape[0], mat3.shape[2], mat3.shape[3]]
            mat2 = (
                torch.mm(mat2.transpose(0, 1).flatten(start_dim=1), mat3.transpose(0, 1).flatten(start_dim=1))
                .reshape(final_shape)
                .transpose(0, 1)
            )
        try:
            lora_diff = torch.mm(mat1.flatten(start_dim=1), mat2.flatten(start_dim=1)).reshape(weight.shape)
            if dora_scale is not None:
                weight = weight_decompose(dora_scale, weight, lora_diff, alpha, strength, intermediate_dtype, function)
            else:
                weight += function(((strength * alpha) * lora_diff).type(weight.dtype))
        except Exception as e:
            # As ComfyUI: a patch that does not fit is logged and skipped.
            logging.error("ERROR {} {} {}".format(self.name, key, e))
        return weight


adapters: list[type[WeightAdapterBase]] = [LoRAAdapter]

# The first key of each patch form that ComfyUI loads with its other adapters
# (LoHa, LoKr, GLoRA, OFT, BOFT) or as "diff" / "set" patches.
OTHER_ADAPTER_SUFFIXES = (
    ".hada_w1_a", ".lokr_w1", ".lokr_w2", ".lokr_w1_a", ".lokr_w2_a", ".a1.weight", ".oft_blocks",
    ".oft_R", ".w_norm", ".b_norm", ".diff", ".diff_b", ".set_weight",
)


def load_lora(lora, to_load, log_missing=True):
    patch_dict = {}
    loaded_keys = set()
    for x in to_load:
        alpha_name = "{}.alpha".format(x)
        alpha = None
        if alpha_name in lora.keys():
            alpha = lora[alpha_name].item()
            loaded_keys.add(alpha_name)

        dora_scale_name = "{}.dora_scale".format(x)
        dora_scale = None
        if dora_scale_name in lora.keys():
            dora_scale = lora[dora_scale_name]
            loaded_keys.add(dora_scale_name)

        for adapter_cls in adapters:
            adapter = adapter_cls.load(x, lora, alpha, dora_scale, loaded_keys)
            if adapter is not None:
                patch_dict[to_load[x]] = adapter
                loaded_keys.update(adapter.loaded_keys)
                continue

        # ComfyUI goes on with its other adapters (LoHa, LoKr, GLoRA, OFT, BOFT)
        # and the "diff" / "set" keys; the stand-in loads none of them. (Only
        # their own key forms: the key map's generic names prefix each other,
        # "<x>" and "<x>.bias", so a key under "<x>." may be another name's.)
        others = sorted(x + suffix for suffix in OTHER_ADAPTER_SUFFIXES if x + suffix in lora and x + suffix not in loaded_keys)
        if others:
            raise NotImplementedError(
                "the ComfyUI stand-in loads LoRA up/down patches only, not {}".format(", ".join(others))
            )

    if log_missing:
        for x in lora.keys():
            if x not in loaded_keys:
                logging.warning("lora key not loaded: {}".format(x))

    return patch_dict


def model_lora_keys_unet(model, key_map=None):
    if key_map is None:
        key_map = {}
    sd = model.state_dict()
    sdk = sd.keys()

    for k in sdk:
        if k.startswith("diffusion_model."):
            if k.endswith(".weight"):
                key_lora = k[len("diffusion_model."):-len(".weight")].replace(".", "_")
                key_map["lora_unet_{}".format(key_lora)] = k
                key_map["{}".format(k[:-len(".weight")])] = k  # generic lora format without any weird key names
            else:
                key_map["{}".format(k)] = k  # generic lora format for not .weight without any weird key names

    diffusers_keys = utils.unet_to_diffusers(model.model_config.unet_config)
    for k in diffusers_keys:
        if k.endswith(".weight"):
            unet_key = "diffusion_model.{}".format(diffusers_keys[k])
            key_lora = k[:-len(".weight")].replace(".", "_")
            key_map["lora_unet_{}".format(key_lora)] = unet_key
            key_map["lycoris_{}".format(key_lora)] = unet_key  # simpletuner lycoris format

            diffusers_lora_prefix = ["", "unet."]
            for p in diffusers_lora_prefix:
                diffusers_lora_key = "{}{}".format(p, k[:-len(".weight")].replace(".to_", ".processor.to_"))
                if diffusers_lora_key.endswith(".to_out.0"):
                    diffusers_lora_key = diffusers_lora_key[:-2]
                key_map[diffusers_lora_key] = unet_key

    # (The branches for model families are left out; see the module's docstring.)
    return key_map


def calculate_weight(patches, weight, key, intermediate_dtype=torch.float32, original_weights=None):
    for p in patches:
        strength = p[0]
        v = p[1]
        strength_model = p[2]
        offset = p[3]
        function = p[4]
        if function is None:
            function = lambda a: a  # noqa: E731

        old_weight = None
        if offset is not None:
            old_weight = weight
            weight = weight.narrow(offset[0], offset[1], offset[2])

        if strength_model != 1.0:
            weight *= strength_model

        if isinstance(v, list):
            v = (calculate_weight(v[1:], v[0][1](model_management.cast_to_device(v[0][0], weight.device, intermediate_dtype, copy=True), inplace=True), key, intermediate_dtype=intermediate_dtype),)

        if isinstance(v, WeightAdapterBase):
            output = v.calculate_weight(weight, key, strength, strength_model, offset, function, intermediate_dtype,
                                        original_weights)
            if output is None:
                logging.warning("Calculate Weight Failed: {} {}".format(v.name, key))
            else:
                weight = output
                if old_weight is not None:
                    weight = old_weight
            continue

        patch_type = ""
        if len(v) == 1:
            patch_type = "diff"
        elif len(v) == 2:
            patch_type = v[0]
            v = v[1]

        if patch_type == "diff":
            diff: torch.Tensor = v[0]
            # An extra flag to pad the weight if the diff's shape is larger than the weight
            do_pad_weight = len(v) > 1 and v[1]["pad_weight"]
            if do_pad_weight and diff.shape != weight.shape:
                logging.info("Pad weight {} from {} to shape: {}".format(key, weight.shape, diff.shape))
                weight = pad_tensor_to_shape(weight, diff.shape)

            if strength != 0.0:
                if diff.shape != weight.shape:
                    logging.warning("WARNING SHAPE MISMATCH {} WEIGHT NOT MERGED {} != {}".format(key, diff.shape, weight.shape))
                else:
                    weight += function(strength * model_management.cast_to_device(diff, weight.device, weight.dtype))
        else:
            raise NotImplementedError(
                "the ComfyUI stand-in merges weight adapters, \"diff\" patches and nested lists only, not {!r} (key {})".format(
                    patch_type, key)
            )

        if old_weight is not None:
            weight = old_weight

    return weight


def lora_file_name(key):
    """The name a LoRA file gives the patch of the diffusion model's state-dict ``key``."""
    if key.endswith(".weight"):
        return "lora_unet_" + key[:-len(".weight")].replace(".", "_")
    return "diffusion_model." + key


def random_lora_file(model, keys, rank=2, seed=0, alpha=None):
    """A LoRA state dict of random up/down matrices for the state-dict ``keys`` of the diffusion ``model``.

    The matrices are named as a LoRA file names them ("<x>.lora_up.weight",
    "<x>.lora_down.weight", "<x>.alpha" when ``alpha`` is given, with <x> from
    `lora_file_name`); a 1-D tensor (a bias) gets a down matrix of one column.
    """
    gen = torch.Generator().manual_seed(seed)
    sd = model.state_dict()
    lora = {}
    for key in keys:
        shape = sd[key].shape
        columns = shape[1:].numel() if len(shape) > 1 else 1
        x = lora_file_name(key)
        lora[x + ".lora_up.weight"] = 0.3 * torch.randn(shape[0], rank, generator=gen)
        lora[x + ".lora_down.weight"] = 0.3 * torch.randn(rank, columns, generator=gen)
        if alpha is not None:
            lora[x + ".alpha"] = torch.tensor(float(alpha))
    return lora


def random_lora_patches(model, keys, rank=2, seed=0, alpha=None):
    """The patches of `random_lora_file`, loaded with `load_lora` onto ``model``'s own keys."""
    lora = random_lora_file(model, keys, rank=rank, seed=seed, alpha=alpha)
    return load_lora(lora, {lora_file_name(key): key for key in keys})
