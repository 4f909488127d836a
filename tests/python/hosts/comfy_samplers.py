"""ComfyUI's sampling of a model (comfy.samplers): the guider that loads the
model, runs the model patcher's `pre_run`, the denoising loop and `cleanup`,
and the per-step batch that applies a cond's hooks before calling the model.

comfy/samplers.py of comfyanonymous/ComfyUI is not stored at the pinned
revision 040a3243468ecefd1f2802592d90458f1ce4d65f, nor at any stored revision
of the hooks era. Mirrored from the same fork's comfy/samplers.py
(hiddenswitch/pip-and-uv-installable-ComfyUI, the repository the pinned
revision belongs to, at 02420c71c81eda189574874eb02be94854b1aa2b), as the
pinned model patcher calls it (`prepare_state(timestep)` with one argument,
no multi-GPU clones, no nested latents):

- `CFGGuider`: `__init__`, `set_conds`, `set_cfg`, `inner_set_conds`,
  `__call__` (to `predict_noise`), `predict_noise`, `inner_sample`,
  `outer_sample` (`prepare_sampling`; the noise and latent cast to float32
  on the load device, `pre_run` and the sampling, with `cleanup` in a
  `finally`; `cleanup_models`) and `sample` (the conds' hooks, the hook
  mode, `prepare_model_patcher`, the OUTER_SAMPLE wrappers,
  `restore_hook_patches` in a `finally`), and the module's `sample`;
- `preprocess_conds_hooks`, `filter_registered_hooks_on_conds`,
  `get_total_hook_groups_in_conds`, `cast_to_load_options`,
  `cast_transformer_options`, `calc_cond_batch`, `sampling_function` and
  `cfg_function` (without the pre-/post-CFG functions, which no test sets);
- `_calc_cond_batch`: conds grouped by their hooks, the hooks' keyframes,
  `prepare_state`, then per group `apply_hooks` on the model's current
  patcher and the model call, the outputs summed with their counts. Each
  cond runs alone (ComfyUI batches conds of one shape that fit in memory;
  areas and masks, which the tests never set, are left out with
  `get_area_and_mult`'s cropping: every cond covers the whole input).

Reduced to what a test of model conversion needs, and no ComfyUI code:
`process_conds` keeps the hooks' `initialize_timesteps` and turns the cond's
"pooled_output" and "guidance" into the model conds "y" and "guidance" (what
Flux's `extra_conds` does), without ComfyUI's areas, masks, ControlNets and
timestep ranges; latents are not scaled (`process_latent_in` /
`process_latent_out`); and the sampler is `FixedStepSampler`, which calls the
guided model once per sigma and feeds each output to the next call, in place
of the k-diffusion samplers and their noise schedules.
"""

from __future__ import annotations

import collections
import math

import torch

from . import comfy_model_patcher
from . import comfy_patcher_extension as patcher_extension
from . import comfy_sampler_helpers as sampler_helpers
from .comfy_hooks import EnumHookMode, HookGroup


def get_area_and_mult(conds, x_in, timestep_in):
    # ComfyUI's timestep ranges, areas and masks are left out: the cond covers the whole input.
    input_x = x_in
    mult = torch.ones_like(input_x)
    area = None
    conditioning = dict(conds["model_conds"])
    hooks = conds.get("hooks", None)
    control = conds.get("control", None)
    patches = None
    cond_obj = collections.namedtuple("cond_obj", ["input_x", "mult", "conditioning", "area", "control", "patches", "uuid", "hooks"])
    return cond_obj(input_x, mult, conditioning, area, control, patches, conds["uuid"], hooks)


def calc_cond_batch(model, conds: list, x_in: torch.Tensor, timestep, model_options):
    executor = patcher_extension.WrapperExecutor.new_executor(
        _calc_cond_batch,
        patcher_extension.get_all_wrappers(patcher_extension.WrappersMP.CALC_COND_BATCH, model_options, is_model_options=True)
    )
    return executor.execute(model, conds, x_in, timestep, model_options)


def _calc_cond_batch(model, conds: list, x_in: torch.Tensor, timestep, model_options):
    out_conds = []
    out_counts = []
    # separate conds by matching hooks
    hooked_to_run: dict[HookGroup, list[tuple[tuple, int]]] = {}

    for i in range(len(conds)):
        out_conds.append(torch.zeros_like(x_in))
        out_counts.append(torch.ones_like(x_in) * 1e-37)

        cond = conds[i]
        if cond is not None:
            for x in cond:
                p = get_area_and_mult(x, x_in, timestep)
                if p is None:
                    continue
                if p.hooks is not None:
                    model.current_patcher.prepare_hook_patches_current_keyframe(timestep, p.hooks, model_options)
                hooked_to_run.setdefault(p.hooks, list())
                hooked_to_run[p.hooks] += [(p, i)]

    model.current_patcher.prepare_state(timestep)

    # run every hooked_to_run separately
    for hooks, to_run in hooked_to_run.items():
        while len(to_run) > 0:
            o = to_run.pop(0)
            p = o[0]
            input_x = p.input_x
            mult = p.mult
            c = dict(p.conditioning)
            cond_index = o[1]

            transformer_options = model.current_patcher.apply_hooks(hooks=hooks)
            if "transformer_options" in model_options:
                transformer_options = patcher_extension.merge_nested_dicts(transformer_options,
                                                                           model_options["transformer_options"],
                                                                           copy_dict1=False)
            transformer_options["cond_or_uncond"] = [cond_index]
            transformer_options["uuids"] = [p.uuid]
            transformer_options["sigmas"] = timestep

            c["transformer_options"] = transformer_options

            if "model_function_wrapper" in model_options:
                output = model_options["model_function_wrapper"](model.apply_model, {"input": input_x, "timestep": timestep, "c": c, "cond_or_uncond": [cond_index]})
            else:
                output = model.apply_model(input_x, timestep, **c)

            out_conds[cond_index] += output * mult
            out_counts[cond_index] += mult

    for i in range(len(out_conds)):
        out_conds[i] /= out_counts[i]

    return out_conds


def cfg_function(model, cond_pred, uncond_pred, cond_scale, x, timestep, model_options={}, cond=None, uncond=None):
    if "sampler_cfg_function" in model_options:
        raise NotImplementedError("the ComfyUI stand-in has no sampler CFG functions")
    else:
        cfg_result = uncond_pred + (cond_pred - uncond_pred) * cond_scale
    return cfg_result


def sampling_function(model, x, timestep, uncond, cond, cond_scale, model_options={}, seed=None):
    if math.isclose(cond_scale, 1.0) and model_options.get("disable_cfg1_optimization", False) == False:  # noqa: E712
        uncond_ = None
    else:
        uncond_ = uncond

    conds = [cond, uncond_]
    out = calc_cond_batch(model, conds, x, timestep, model_options)
    return cfg_function(model, out[0], out[1], cond_scale, x, timestep, model_options=model_options, cond=cond, uncond=uncond_)


def process_conds(model, noise, conds, device, latent_image=None, denoise_mask=None, seed=None):
    # Reduced (see the module's docstring): the hooks' timesteps, and Flux's extra conds.
    for k in conds:
        conds[k] = conds[k][:]

    for k in conds:
        for i, c in enumerate(conds[k]):
            c = c.copy()
            model_conds = c["model_conds"].copy()
            model_conds["y"] = c["pooled_output"]
            model_conds["guidance"] = torch.full((noise.shape[0],), float(c.get("guidance", 3.5)))
            c["model_conds"] = model_conds
            conds[k][i] = c

    for k in conds:
        for c in conds[k]:
            if "hooks" in c:
                for hook in c["hooks"].hooks:
                    hook.initialize_timesteps(model)

    return conds


def preprocess_conds_hooks(conds: dict):
    # determine which ControlNets have extra_hooks that should be combined with normal hooks
    hook_replacement: dict = {}
    for k in conds:
        for kk in conds[k]:
            if "control" in kk:
                control = kk["control"]
                extra_hooks = control.get_extra_hooks()
                if len(extra_hooks) > 0:
                    hooks: HookGroup = kk.get("hooks", None)
                    to_replace = hook_replacement.setdefault((control, hooks), [])
                    to_replace.append(kk)
    # if nothing to replace, do nothing
    if len(hook_replacement) == 0:
        return

    # for optimal sampling performance, common ControlNets + hook combos should have identical hooks
    # on the cond dicts
    for key, conds_to_modify in hook_replacement.items():
        control = key[0]
        hooks = key[1]
        hooks = HookGroup.combine_all_hooks(control.get_extra_hooks() + [hooks])
        # if combined hooks are not None, set as new hooks for all relevant conds
        if hooks is not None:
            for cond in conds_to_modify:
                cond["hooks"] = hooks


def filter_registered_hooks_on_conds(conds: dict, model_options: dict):
    """Modify 'hooks' on conds so that only hooks that were registered remain. Properly accounts for
    HookGroups that have the same reference."""
    registered: HookGroup = model_options.get("registered_hooks", None)
    # if None were registered, make sure all hooks are cleaned from conds
    if registered is None:
        for k in conds:
            for kk in conds[k]:
                kk.pop("hooks", None)
        return
    # find conds that contain hooks to be replaced - group by common HookGroup refs
    hook_replacement: dict[HookGroup, list[dict]] = {}
    for k in conds:
        for kk in conds[k]:
            hooks: HookGroup = kk.get("hooks", None)
            if hooks is not None:
                if not hooks.is_subset_of(registered):
                    to_replace = hook_replacement.setdefault(hooks, [])
                    to_replace.append(kk)
    # for each hook to replace, create a new proper HookGroup and assign to all common conds
    for hooks, conds_to_modify in hook_replacement.items():
        new_hooks = hooks.new_with_common_hooks(registered)
        if len(new_hooks) == 0:
            new_hooks = None
        for kk in conds_to_modify:
            kk["hooks"] = new_hooks


def get_total_hook_groups_in_conds(conds: dict):
    hooks_set = set()
    for k in conds:
        for kk in conds[k]:
            hooks_set.add(kk.get("hooks", None))
    return len(hooks_set)


def cast_to_load_options(model_options: dict, device=None, dtype=None):
    """
    If any patches from hooks, wrappers, or callbacks have .to to be called, call it.
    """
    if model_options is None:
        return
    to_load_options = model_options.get("to_load_options", None)
    if to_load_options is None:
        return
    cast_transformer_options(to_load_options, device, dtype)


def cast_transformer_options(transformer_options: dict, device=None, dtype=None):
    casts = []
    if device is not None:
        casts.append(device)
    if dtype is not None:
        casts.append(dtype)
    # if nothing to apply, do nothing
    if len(casts) == 0:
        return
    # try to call .to on patches
    if "patches" in transformer_options:
        patches = transformer_options["patches"]
        for name in patches:
            patch_list = patches[name]
            for i in range(len(patch_list)):
                if hasattr(patch_list[i], "to"):
                    for cast in casts:
                        patch_list[i] = patch_list[i].to(cast)
    if "patches_replace" in transformer_options:
        patches = transformer_options["patches_replace"]
        for name in patches:
            patch_list = patches[name]
            for k in patch_list:
                if hasattr(patch_list[k], "to"):
                    for cast in casts:
                        patch_list[k] = patch_list[k].to(cast)
    # try to call .to on any wrappers/callbacks
    wrappers_and_callbacks = ["wrappers", "callbacks"]
    for wc_name in wrappers_and_callbacks:
        if wc_name in transformer_options:
            wc: dict[str, list] = transformer_options[wc_name]
            for wc_dict in wc.values():
                for wc_list in wc_dict.values():
                    for i in range(len(wc_list)):
                        if hasattr(wc_list[i], "to"):
                            for cast in casts:
                                wc_list[i] = wc_list[i].to(cast)


class FixedStepSampler:
    """No ComfyUI code: in place of a k-diffusion sampler, the guided model once per sigma, each output the next input."""

    def sample(self, model_wrap, sigmas, extra_args, callback, noise, latent_image=None, denoise_mask=None, disable_pbar=False):
        x = noise
        for i in range(len(sigmas) - 1):
            sigma = sigmas[i] * x.new_ones([x.shape[0]])
            x = model_wrap(x, sigma, model_options=extra_args["model_options"], seed=extra_args.get("seed"))
        return x


class CFGGuider:
    def __init__(self, model_patcher):
        self.model_patcher = model_patcher
        self.model_options = model_patcher.model_options
        self.original_conds = {}
        self.cfg = 1.0

    def set_conds(self, positive, negative):
        self.inner_set_conds({"positive": positive, "negative": negative})

    def set_cfg(self, cfg):
        self.cfg = cfg

    def inner_set_conds(self, conds):
        for k in conds:
            self.original_conds[k] = sampler_helpers.convert_cond(conds[k])

    def __call__(self, *args, **kwargs):
        return self.predict_noise(*args, **kwargs)

    def predict_noise(self, x, timestep, model_options={}, seed=None):
        return sampling_function(self.inner_model, x, timestep, self.conds.get("negative", None), self.conds.get("positive", None), self.cfg, model_options=model_options, seed=seed)

    def inner_sample(self, noise, latent_image, device, sampler, sigmas, denoise_mask, callback, disable_pbar, seed):
        # (ComfyUI scales a non-empty latent with process_latent_in here; see the module's docstring.)
        self.conds = process_conds(self.inner_model, noise, self.conds, device, latent_image, denoise_mask, seed)

        extra_model_options = comfy_model_patcher.create_model_options_clone(self.model_options)
        extra_model_options.setdefault("transformer_options", {})["sample_sigmas"] = sigmas
        extra_args = {"model_options": extra_model_options, "seed": seed}

        executor = patcher_extension.WrapperExecutor.new_class_executor(
            sampler.sample,
            sampler,
            patcher_extension.get_all_wrappers(patcher_extension.WrappersMP.SAMPLER_SAMPLE, extra_args["model_options"], is_model_options=True)
        )
        samples = executor.execute(self, sigmas, extra_args, callback, noise, latent_image, denoise_mask, disable_pbar)
        return samples.to(torch.float32)

    def outer_sample(self, noise, latent_image, sampler, sigmas, denoise_mask=None, callback=None, disable_pbar=False, seed=None):
        self.inner_model, self.conds, self.loaded_models = sampler_helpers.prepare_sampling(self.model_patcher, noise.shape, self.conds, self.model_options)
        device = self.model_patcher.load_device

        try:
            noise = noise.to(device=device, dtype=torch.float32)
            latent_image = latent_image.to(device=device, dtype=torch.float32)
            sigmas = sigmas.to(device)
            cast_to_load_options(self.model_options, device=device, dtype=self.model_patcher.model_dtype())

            self.model_patcher.pre_run()
            output = self.inner_sample(noise, latent_image, device, sampler, sigmas, denoise_mask, callback, disable_pbar, seed)
        finally:
            self.model_patcher.cleanup()

        sampler_helpers.cleanup_models(self.conds, self.loaded_models)
        del self.inner_model
        del self.loaded_models
        return output

    def sample(self, noise, latent_image, sampler, sigmas, denoise_mask=None, callback=None, disable_pbar=False, seed=None):
        if sigmas.shape[-1] == 0:
            return latent_image

        self.conds = {}
        for k in self.original_conds:
            self.conds[k] = list(map(lambda a: a.copy(), self.original_conds[k]))
        preprocess_conds_hooks(self.conds)

        try:
            orig_model_options = self.model_options
            self.model_options = comfy_model_patcher.create_model_options_clone(self.model_options)
            # if one hook type (or just None), then don't bother caching weights for hooks (will never change after first step)
            orig_hook_mode = self.model_patcher.hook_mode
            if get_total_hook_groups_in_conds(self.conds) <= 1:
                self.model_patcher.hook_mode = EnumHookMode.MinVram
            sampler_helpers.prepare_model_patcher(self.model_patcher, self.conds, self.model_options)
            filter_registered_hooks_on_conds(self.conds, self.model_options)
            executor = patcher_extension.WrapperExecutor.new_class_executor(
                self.outer_sample,
                self,
                patcher_extension.get_all_wrappers(patcher_extension.WrappersMP.OUTER_SAMPLE, self.model_options, is_model_options=True)
            )
            output = executor.execute(noise, latent_image, sampler, sigmas, denoise_mask, callback, disable_pbar, seed)
        finally:
            cast_to_load_options(self.model_options, device=self.model_patcher.offload_device)
            self.model_options = orig_model_options
            self.model_patcher.hook_mode = orig_hook_mode
            self.model_patcher.restore_hook_patches()

        del self.conds
        return output


def sample(model, noise, positive, negative, cfg, device, sampler, sigmas, model_options={}, latent_image=None, denoise_mask=None, callback=None, disable_pbar=False, seed=None):
    cfg_guider = CFGGuider(model)
    cfg_guider.set_conds(positive, negative)
    cfg_guider.set_cfg(cfg)
    return cfg_guider.sample(noise, latent_image, sampler, sigmas, denoise_mask, callback, disable_pbar, seed)
