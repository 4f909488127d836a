"""Converting a ComfyUI Flux model inside a workflow, as ComfyUI runs one:
prompts run by the executor under torch.inference_mode(), node outputs kept
alive between prompts by its cache (the default one, or a larger LRU cache),
one model shared by every clone of the loader's patcher, models left loaded
until another clone of the same model loads, LoRA files mapped onto the
model by ComfyUI's LoRA loader from the model's state dict, and samplings
that run the model patcher's `pre_run` and `cleanup` around the model calls.

The converting node is the README's, as written there: its code block saved
as a file in a custom_nodes folder and loaded as ComfyUI loads a custom node,
with the stand-ins registered as the ComfyUI modules it imports. Each graph runs
twice, once with the converting node and once with a node that hands its
model on unchanged (the same graph without the converting node), and every
sampled output must agree. The forms the README advises against are pinned
where the README says what they compute."""

import copy
import logging
import re
import sys
import tempfile
from pathlib import Path

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close
from hosts import comfy_lora
from hosts import comfy_ops
from hosts import comfy_model_management as mm
from hosts import comfy_nodes
from hosts import comfy_sd
from hosts.comfy_execution import PromptExecutor
from hosts.comfy_flux_model import Flux
from hosts.comfy_hunyuan_video_model import HunyuanVideo
from hosts.comfy_lumina_model import NextDiT
from hosts.comfy_model_base import BaseModel, ModelConfig
from hosts.comfy_model_patcher import LowVramPatch, ModelPatcher
from hosts.comfy_patcher_extension import CallbacksMP, WrappersMP
from hosts.comfy_utils import copy_to_param, get_attr, set_attr
from velmora.nn import modules as vm

CPU = torch.device("cpu")

README = Path(__file__).resolve().parents[2] / "README.md"



def readme_node_source():
    """The converting node's file as the README's "Converting in a ComfyUI workflow" shows it."""
    text = README.read_text()
    section = text.split("### Converting in a ComfyUI workflow", 1)[1].split("\n### ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section shows one node file"
    return blocks[0]


def load_readme_node():
    """The README's node file saved in a custom_nodes folder and loaded by
    ComfyUI's loader; the node classes it registered."""
    with tempfile.TemporaryDirectory() as root:
        path = Path(root) / "custom_nodes" / "velmora_flux.py"
        path.parent.mkdir()
        path.write_text(readme_node_source())
        before = dict(comfy_nodes.NODE_CLASS_MAPPINGS)
        assert comfy_nodes.load_custom_node(str(path)), "ComfyUI skipped the README's node file"
    return {name: cls for name, cls in comfy_nodes.NODE_CLASS_MAPPINGS.items() if before.get(name) is not cls}


README_NODES = load_readme_node()
# The graphs name the node as its file registers it.
(CONVERT_NODE,) = README_NODES
VelmoraConvert = README_NODES[CONVERT_NODE]

# A LoRA file (kohya names) touching linear1 of both single blocks, both kinds
# of block, and layers outside the blocks; the same file without the blocks'
# part is what ComfyUI samples when it drops the blocks' keys.
BLOCK_KEYS = [
    "single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight", "single_blocks.0.linear1.bias",
    "single_blocks.1.linear2.weight", "double_blocks.0.img_attn.qkv.weight", "double_blocks.1.txt_mlp.0.weight",
]
OUTER_KEYS = ["img_in.weight", "txt_in.weight", "final_layer.linear.weight"]


def _lora_files():
    full = comfy_lora.random_lora_file(flux_tiny.build_tiny_comfy_model(), BLOCK_KEYS + OUTER_KEYS)
    outer = {k: v for k, v in full.items() if any(k.startswith(comfy_lora.lora_file_name(o)) for o in OUTER_KEYS)}
    assert len(outer) == 2 * len(OUTER_KEYS)
    return {"style.safetensors": full, "style_outer_only.safetensors": outer}


comfy_nodes.LORA_FILES.update(_lora_files())


# --------------------------------------------------------------------------- the tests' own nodes


class TinyFluxLoader:
    """In UNETLoader's place: a patcher of a BaseModel holding the tiny stack, loaded as ComfyUI loads it."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {}}

    RETURN_TYPES = ("MODEL",)
    FUNCTION = "load"

    def load(self):
        model = BaseModel(ModelConfig(), flux_tiny.load_tiny_comfy_model())
        return (ModelPatcher(model, CPU, CPU),)


class TinyPrompt:
    """In the text encoder's and the empty latent's place: a conditioning and a latent of the tiny stack."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {"seed": ("INT", {"default": 1})}}

    RETURN_TYPES = ("CONDITIONING", "LATENT")
    FUNCTION = "encode"

    def encode(self, seed):
        img, _, txt, _, _, y, _ = flux_tiny.tiny_comfy_inputs(None, seed=seed)
        return ([[txt, {"pooled_output": y, "guidance": 4.0}]], {"samples": img})


class ModelNode:
    """A node that takes a model and gives a model."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {"model": ("MODEL",)}}

    RETURN_TYPES = ("MODEL",)
    FUNCTION = "convert"


class PassThrough(ModelNode):
    """The same graph without the converting node: the model goes on unchanged."""

    def convert(self, model):
        return (model,)


def compiled_while_applied(compiled):
    # ComfyUI's torch_compile helper: an APPLY_MODEL wrapper swaps the compiled
    # modules in only while the model runs, and the plain ones back after.
    def wrapper(executor, *args, **kwargs):
        originals = {}
        try:
            for key, module in compiled.items():
                originals[key] = get_attr(executor.class_obj, key)
                set_attr(executor.class_obj, key, module)
            return executor(*args, **kwargs)
        finally:
            for key, module in originals.items():
                set_attr(executor.class_obj, key, module)

    return wrapper


class TorchCompileModel(ModelNode):
    """ComfyUI's compile node: the diffusion model compiled, in the model only while it runs."""

    def convert(self, model):
        compiled = model.clone()
        modules = {"diffusion_model": torch.compile(compiled.get_model_object("diffusion_model"))}
        compiled.add_wrapper_with_key(WrappersMP.APPLY_MODEL, "torch.compile", compiled_while_applied(modules))
        return (compiled,)


class TorchCompileModelObjectPatch(ModelNode):
    """ComfyUI's compile node in its earlier form: the compiled model as an object patch."""

    def convert(self, model):
        compiled = model.clone()
        compiled.add_object_patch("diffusion_model", torch.compile(compiled.get_model_object("diffusion_model")))
        return (compiled,)


# Whether each sampling ran converted single blocks, as the low-VRAM node found them.
CONVERTED_WHEN_LEFT_OFF = []


def linear1_left_off_the_device(patcher):
    # What ComfyUI's low-VRAM load does to a layer it leaves behind, here once
    # the sampling started: the LoRA applied per call by weight and bias
    # functions, not merged into linear1's tensors (what was merged is taken
    # out again, in place), and casting turned on, to be undone at unpatch.
    flux = patcher.model.diffusion_model
    CONVERTED_WHEN_LEFT_OFF.append(isinstance(flux.single_blocks[0], vm.SingleStreamBlock))
    for i, block in enumerate(flux.single_blocks):
        linear1 = block.linear1
        for kind in ("weight", "bias"):
            key = "diffusion_model.single_blocks.%d.linear1.%s" % (i, kind)
            if key in patcher.backup:
                copy_to_param(patcher.model, key, patcher.backup[key].weight)
            if key in patcher.patches:
                setattr(linear1, kind + "_function", [LowVramPatch(key, patcher.patches)])
        if not hasattr(linear1, "prev_comfy_cast_weights"):
            linear1.prev_comfy_cast_weights = linear1.comfy_cast_weights
        linear1.comfy_cast_weights = True
    patcher._memory_measurements.model_lowvram = True


class LowVramLinear1(ModelNode):
    """Leaves each single block's linear1 off the device after every other ON_PRE_RUN callback."""

    def convert(self, model):
        patched = model.clone()
        patched.add_callback_with_key(CallbacksMP.ON_PRE_RUN, "low-vram linear1", linear1_left_off_the_device)
        return (patched,)


class ObjectPatchConvert(ModelNode):
    """The form the README advises against: replacements as object patches on a clone."""

    def convert(self, model):
        converted = model.clone()
        flux = model.model.diffusion_model
        for i, block in enumerate(flux.single_blocks):
            converted.add_object_patch("diffusion_model.single_blocks.%d" % i, vm.SingleStreamBlock(block))
        for i, block in enumerate(flux.double_blocks):
            converted.add_object_patch("diffusion_model.double_blocks.%d" % i, vm.DoubleStreamBlock(block))
        return (converted,)


NODES = {
    "TinyFluxLoader": TinyFluxLoader,
    "TinyPrompt": TinyPrompt,
    CONVERT_NODE: VelmoraConvert,
    "PassThrough": PassThrough,
    "ObjectPatchConvert": ObjectPatchConvert,
    "TorchCompileModel": TorchCompileModel,
    "TorchCompileModelObjectPatch": TorchCompileModelObjectPatch,
    "LowVramLinear1": LowVramLinear1,
    "LoraLoaderModelOnly": comfy_nodes.LoraLoaderModelOnly,
    "ModelMergeSimple": comfy_nodes.ModelMergeSimple,
    "CreateHookLoraModelOnly": comfy_nodes.CreateHookLoraModelOnly,
    "ConditioningSetProperties": comfy_nodes.ConditioningSetProperties,
    "KSampler": comfy_nodes.KSampler,
}


# --------------------------------------------------------------------------- prompts


def loader():
    return {"class_type": "TinyFluxLoader", "inputs": {}}


def text(seed=1):
    return {"class_type": "TinyPrompt", "inputs": {"seed": seed}}


def convert(model):
    return {"class_type": CONVERT_NODE, "inputs": {"model": [model, 0]}}


def lora(model, strength=1.0, name="style.safetensors"):
    return {"class_type": "LoraLoaderModelOnly", "inputs": {"model": [model, 0], "lora_name": name, "strength_model": strength}}


def sampler(model, seed=0, positive="text"):
    return {"class_type": "KSampler", "inputs": {
        "model": [model, 0], "seed": seed, "steps": 2, "cfg": 1.0,
        "positive": [positive, 0], "negative": ["text", 0], "latent_image": ["text", 1]}}


def base(**nodes):
    return dict({"loader": loader(), "text": text()}, **nodes)


UNLOAD = "unload all models"


class Graph:
    """Prompts run in turn by one executor, each with the output nodes it samples
    (UNLOAD in place of a prompt: ComfyUI unloads every model there)."""

    def __init__(self, *prompts, lru_size=None):
        self.prompts = prompts
        self.lru_size = lru_size


def lora_then_convert():
    # The same prompt twice: the second reuses every cached output.
    prompt = (base(lora=lora("loader"), convert=convert("lora"), sampler=sampler("convert")), ["sampler"])
    return Graph(prompt, prompt)


def convert_then_lora():
    return Graph((base(convert=convert("loader"), lora=lora("convert"), sampler=sampler("lora")), ["sampler"]))


def a_b_branches():
    # A host branch and a converted branch on one LoRA output, sampled in either order.
    def prompt(seed, outputs):
        return (base(lora=lora("loader"), convert=convert("lora"),
                     host=sampler("lora", seed), converted=sampler("convert", seed)), outputs)
    return Graph(prompt(0, ["host", "converted"]), prompt(1, ["converted", "host"]))


def strength_change():
    # Prompt 2 changes the LoRA's strength, prompt 3 removes the LoRA.
    return Graph(
        (base(lora=lora("loader", 1.0), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]),
        (base(lora=lora("loader", 0.5), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]),
        (base(convert=convert("loader"), sampler=sampler("convert")), ["sampler"]),
    )


def plain_then_lora():
    return Graph(
        (base(convert=convert("loader"), sampler=sampler("convert")), ["sampler"]),
        (base(lora=lora("loader"), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]),
    )


def lora_branch_beside_converted_branch():
    # The LoRA loader runs before either sampler; the plain converted branch samples first.
    return Graph((base(lora=lora("loader"), convert=convert("loader"), converted=sampler("convert"),
                       host=sampler("lora")), ["lora", "converted", "host"]))


def convert_then_lora_on_the_cached_convert():
    # Issue: prompt 1 Convert -> KSampler, prompt 2 the cached Convert -> LoRA -> KSampler.
    return Graph(
        (base(convert=convert("loader"), sampler=sampler("convert")), ["sampler"]),
        (base(convert=convert("loader"), lora=lora("convert"), sampler=sampler("lora")), ["sampler"]),
    )


def host_lora_branch_beside_a_cached_converted_branch():
    # Issue: a velmora branch cached from one prompt, and a host branch with its own LoRA loader added in the next.
    first = base(convert=convert("loader"), converted=sampler("convert"))
    return Graph((first, ["converted"]), (dict(first, lora=lora("loader"), host=sampler("lora")), ["converted", "host"]))


def a_b_branches_with_their_own_loras():
    # Issue: A/B in one prompt, each branch with its own LoRA loader, the converted branch sampled first.
    # (Loaders of one signature would share one output: ComfyUI runs such a node once.)
    return Graph((base(lora_a=lora("loader", 1.0), convert=convert("lora_a"), converted=sampler("convert"),
                       lora_b=lora("loader", 0.8), host=sampler("lora_b")), ["converted", "host"]))


def strength_change_with_a_larger_cache():
    # Issue: the strength changed while the previous prompt's outputs stay cached (--cache-lru).
    return Graph(
        (base(lora=lora("loader", 1.0), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]),
        (base(lora=lora("loader", 0.5), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]),
        (base(lora=lora("loader", 1.0), convert=convert("lora"), sampler=sampler("convert", seed=1)), ["sampler"]),
        lru_size=10,
    )


def hook_lora_sampled_three_times():
    # Issue: a hook LoRA (create_hook_lora) on its second and third sampling.
    def prompt(seed):
        return (base(hook={"class_type": "CreateHookLoraModelOnly",
                           "inputs": {"lora_name": "style.safetensors", "strength_model": 1.0}},
                     hooked={"class_type": "ConditioningSetProperties",
                             "inputs": {"cond_NEW": ["text", 0], "strength": 1.0, "set_cond_area": "default",
                                        "hooks": ["hook", 0]}},
                     convert=convert("loader"), sampler=sampler("convert", seed, positive="hooked")), ["sampler"])
    return Graph(prompt(0), prompt(1), prompt(2))


def model_merge_after_a_converted_branch_sampled():
    # Issue: ModelMergeSimple run after a converted branch sampled.
    first = base(lora=lora("loader"), host=sampler("lora"), convert=convert("loader"), converted=sampler("convert"))
    merge = {"class_type": "ModelMergeSimple", "inputs": {"model1": ["loader", 0], "model2": ["lora", 0], "ratio": 0.5}}
    return Graph((first, ["host", "converted"]), (dict(first, merge=merge, merged=sampler("merge")), ["merged"]))


GRAPHS = [lora_then_convert, convert_then_lora, a_b_branches, strength_change, plain_then_lora,
          lora_branch_beside_converted_branch]
ISSUE_GRAPHS = [convert_then_lora_on_the_cached_convert, host_lora_branch_beside_a_cached_converted_branch,
                a_b_branches_with_their_own_loras, strength_change_with_a_larger_cache,
                hook_lora_sampled_three_times, model_merge_after_a_converted_branch_sampled]


# --------------------------------------------------------------------------- running graphs


def without_node(prompt, replacement="PassThrough"):
    """The prompt with its converting nodes replaced."""
    return {k: dict(v, class_type=replacement) if v["class_type"] == CONVERT_NODE else v for k, v in prompt.items()}


def with_lora_file(prompt, name):
    """The prompt with every LoRA (loader or hook) reading file ``name``."""
    out = {}
    for k, v in prompt.items():
        if "lora_name" in v["inputs"]:
            v = dict(v, inputs=dict(v["inputs"], lora_name=name))
        out[k] = v
    return out


class SamplingRecorder:
    """Records, per model call, whether the tiny stack's blocks were velmora's, with linear1 split."""

    def __init__(self, monkeypatch):
        self.calls = []
        original = BaseModel._apply_model

        def recording(model, *args, **kwargs):
            blocks = list(model.diffusion_model.double_blocks) + list(model.diffusion_model.single_blocks)
            split = all("qkv_w" in b._parameters for b in model.diffusion_model.single_blocks)
            self.calls.append(all(isinstance(b, vm.VelmoraModuleWrapper) for b in blocks) and split)
            assert self.calls[-1] or not any(isinstance(b, vm.VelmoraModuleWrapper) for b in blocks)
            return original(model, *args, **kwargs)

        monkeypatch.setattr(BaseModel, "_apply_model", recording)


def record_converted_blocks(monkeypatch):
    """A list that gets, per model call, which of the tiny stack's blocks were velmora's."""
    calls = []
    original = BaseModel._apply_model

    def recording(model, *args, **kwargs):
        flux = model.diffusion_model
        calls.append([isinstance(b, vm.VelmoraModuleWrapper) for b in list(flux.double_blocks) + list(flux.single_blocks)])
        return original(model, *args, **kwargs)

    monkeypatch.setattr(BaseModel, "_apply_model", recording)
    return calls


def holds_host_blocks(patcher):
    flux = patcher.model.diffusion_model
    return not any(isinstance(b, vm.VelmoraModuleWrapper) for b in list(flux.double_blocks) + list(flux.single_blocks))


def run_graph(graph, transform=lambda prompt: prompt, host_blocks=None):
    """The latents each prompt's output nodes sampled, in order; ``host_blocks``
    collects, after each prompt, whether the shared model holds the host blocks."""
    executor = PromptExecutor(NODES, lru_size=graph.lru_size)
    outputs = []
    for i, step in enumerate(graph.prompts):
        if step == UNLOAD:
            mm.unload_all_models()
            continue
        prompt, sampled = step
        executor.execute(transform(prompt), "prompt-%d" % i, execute_outputs=sampled)
        outputs += [executor.caches.outputs.get(node_id)[0][0]["samples"] for node_id in sampled
                    if prompt[node_id]["class_type"] == "KSampler"]
        if host_blocks is not None:
            host_blocks.append(holds_host_blocks(executor.caches.outputs.get("loader")[0][0]))
    mm.unload_all_models()
    return outputs


def run_with_and_without_the_node(graph, recorder):
    outputs, host_blocks, calls = {}, [], {}
    for with_node in (False, True):
        recorder.calls.clear()
        outputs[with_node] = run_graph(graph, (lambda p: p) if with_node else without_node, host_blocks)
        calls[with_node] = list(recorder.calls)
    for got, expected in zip(outputs[True], outputs[False]):
        assert_host_close(got, expected)
    # The converted blocks run, on their split tensors, in the samplings of the
    # converted branches only; between samplings the shared model holds the host blocks.
    assert any(calls[True]) and not any(calls[False])
    assert all(host_blocks)
    return outputs[False]


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("graph", GRAPHS + ISSUE_GRAPHS, ids=[g.__name__ for g in GRAPHS + ISSUE_GRAPHS])
def test_a_workflow_with_the_converting_node_samples_what_the_same_graph_without_it_samples(
        graph, monkeypatch, no_loaded_models):
    outputs = run_with_and_without_the_node(graph(), SamplingRecorder(monkeypatch))
    assert all(torch.isfinite(out).all() for out in outputs)


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("graph", ISSUE_GRAPHS, ids=[g.__name__ for g in ISSUE_GRAPHS])
def test_the_lora_blocks_count_in_each_graph(graph, no_loaded_models):
    # The comparisons above mean something: a sampling that loses the LoRA's
    # block part (ComfyUI's result when it maps the blocks' keys onto
    # converted names) differs from the host's at every LoRA sampling.
    host = run_graph(graph(), without_node)
    outer_only = run_graph(graph(), lambda p: with_lora_file(without_node(p), "style_outer_only.safetensors"))
    moved = [(a - b).abs().max().item() for a, b in zip(host, outer_only)]
    assert max(moved) > 1e-2, moved


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_the_lora_and_its_strength_count(no_loaded_models):
    first, second, third = run_graph(strength_change(), without_node)
    plain, with_lora = run_graph(plain_then_lora(), without_node)
    assert torch.equal(third, plain) and torch.equal(first, with_lora)
    for a, b in [(first, second), (second, third)]:
        assert (a - b).abs().max() > 1e-2


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_the_node_converts_for_the_sampling_only(monkeypatch, no_loaded_models):
    # The converted blocks compute every model call of the sampling; before and
    # after it, the shared model holds the host blocks and ComfyUI's LoRA key
    # map reads the host's names.
    recorder = SamplingRecorder(monkeypatch)
    executor = PromptExecutor(NODES)
    executor.execute(base(convert=convert("loader"), sampler=sampler("convert")), "p", execute_outputs=["sampler"])
    assert recorder.calls == [True, True]
    patcher = executor.caches.outputs.get("convert")[0][0]
    assert mm.loaded_models() == [patcher] and holds_host_blocks(patcher)
    key_map = comfy_lora.model_lora_keys_unet(patcher.model)
    assert "lora_unet_single_blocks_0_linear1" in key_map
    assert not any("velmora_wrapper_model" in k for k in key_map)
    mm.unload_all_models()


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_a_failed_sampling_leaves_the_host_blocks(monkeypatch, no_loaded_models):
    def failing(model, *args, **kwargs):
        raise RuntimeError("interrupted")

    monkeypatch.setattr(BaseModel, "_apply_model", failing)
    executor = PromptExecutor(NODES)
    # ComfyUI's executor logs a node's exception and ends the prompt; it raises it only when asked to.
    executor.raise_exceptions = True
    with pytest.raises(RuntimeError, match="interrupted"):
        executor.execute(base(convert=convert("loader"), sampler=sampler("convert")), "p", execute_outputs=["sampler"])
    assert holds_host_blocks(executor.caches.outputs.get("convert")[0][0])
    mm.unload_all_models()


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_add_patches_by_host_name_on_a_sibling_while_the_converted_clone_is_loaded(no_loaded_models):
    # Issue: add_patches on a host sibling while the converted clone is loaded.
    host_keys = ["diffusion_model." + k for k in BLOCK_KEYS]
    executor = PromptExecutor(NODES)
    executor.execute(base(convert=convert("loader"), sampler=sampler("convert")), "p", execute_outputs=["sampler"])
    converted = executor.caches.outputs.get("convert")[0][0]
    assert mm.loaded_models() == [converted]
    with torch.inference_mode():
        sibling = executor.caches.outputs.get("loader")[0][0].clone()
        # Patches by host names (as ComfyUI maps a diffusers Flux LoRA, from the model config).
        patches = comfy_lora.load_lora(comfy_nodes.LORA_FILES["style.safetensors"],
                                       {comfy_lora.lora_file_name(k): "diffusion_model." + k for k in BLOCK_KEYS},
                                       log_missing=False)
        added = sibling.add_patches(patches)
        assert sorted(added) == sorted(host_keys)
        assert sorted(sibling.get_key_patches("diffusion_model.").keys()) == sorted(sibling.model.state_dict())
    mm.unload_all_models()


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_a_checkpoint_saved_after_a_sampling_holds_the_hosts_names_and_the_merged_lora(no_loaded_models):
    # ComfyUI's save_checkpoint loads the model and saves its state dict outside a sampling.
    saved = {}
    for with_node in (False, True):
        executor = PromptExecutor(NODES)
        prompt = base(convert=convert("loader"), lora=lora("convert"), sampler=sampler("lora"))
        executor.execute(prompt if with_node else without_node(prompt), "p", execute_outputs=["sampler"])
        with torch.inference_mode():
            saved[with_node] = comfy_sd.save_checkpoint(executor.caches.outputs.get("lora")[0][0])
        mm.unload_all_models()
    assert list(saved[True]) == list(saved[False])
    assert "model.diffusion_model.single_blocks.0.linear1.weight" in saved[True]
    for k in saved[False]:
        assert torch.equal(saved[True][k], saved[False][k]), k


def test_comfy_loads_the_readme_file_as_a_custom_node():
    # Loaded unchanged: each ComfyUI module it imports is a stand-in
    # registered under ComfyUI's name. ComfyUI's menu shows the display name,
    # and its graph links a MODEL output only into a MODEL input.
    imported = re.findall(r"^from (comfy\S*) import", readme_node_source(), re.M)
    assert imported and all(sys.modules[name].__name__.startswith("hosts.") for name in imported)
    assert comfy_nodes.NODE_DISPLAY_NAME_MAPPINGS[CONVERT_NODE]
    assert VelmoraConvert.INPUT_TYPES()["required"] == {"model": ("MODEL",)}
    assert VelmoraConvert.RETURN_TYPES == ("MODEL",) and VelmoraConvert.CATEGORY


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_a_low_vram_load_keeps_the_lora(no_loaded_models):
    # A partial load attaches the LoRA to the host's layers as weight functions
    # before the sampling; the blocks then call those layers whole. (A CPU load
    # device always loads fully, so the load is the patcher's own, followed by
    # what a sampling does with it.)
    inputs = flux_tiny.tiny_comfy_inputs(None)
    outputs = {}
    for with_node in (False, True):
        with torch.inference_mode():
            base_patcher = TinyFluxLoader().load()[0]
            lora_patcher = comfy_nodes.LoraLoaderModelOnly().load_lora_model_only(base_patcher, "style.safetensors", 1.0)[0]
            patcher = VelmoraConvert().convert(lora_patcher)[0] if with_node else lora_patcher
            budget = mm.module_size(patcher.model) // 2
            runs = []
            for _ in range(2):
                patcher.patch_model(CPU, lowvram_model_memory=budget)
                assert patcher._memory_measurements.model_lowvram
                patcher.pre_run()
                flux = patcher.model.diffusion_model
                assert all(isinstance(b, vm.VelmoraModuleWrapper) for b in flux.single_blocks) == with_node
                runs.append(flux(*inputs))
                patcher.cleanup()
                assert holds_host_blocks(patcher)
                patcher.unpatch_model(CPU)
            runs.append(patcher.model.diffusion_model(*inputs))
        outputs[with_node] = runs
    for got, expected in zip(outputs[True], outputs[False]):
        assert_host_close(got, expected)
    assert (outputs[False][0] - outputs[False][2]).abs().max() > 1e-2


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("compile_node, converts", [("TorchCompileModel", True), ("TorchCompileModelObjectPatch", False)])
def test_a_compiled_model_with_a_lora_weight_function_reaching_linear1_after_the_split(compile_node, converts,
                                                                                        no_loaded_models):
    # The README's node, a LoRA, ComfyUI's compile node, and a LoRA left off
    # the device once the blocks are converted: linear1 is then called as a
    # module inside compiled code. The compile node's earlier form puts the
    # compiled model in Flux's place, and the node leaves it as it is.
    def node(class_type, model):
        return {"class_type": class_type, "inputs": {"model": [model, 0]}}

    prompt = base(lora=lora("loader"), convert=convert("lora"), compile=node(compile_node, "convert"),
                  low_vram=node("LowVramLinear1", "compile"), sampler=sampler("low_vram"))
    torch._dynamo.reset()
    CONVERTED_WHEN_LEFT_OFF.clear()
    try:
        outputs = {with_node: run_graph(Graph((prompt, ["sampler"])), (lambda p: p) if with_node else without_node)
                   for with_node in (False, True)}
    finally:
        torch._dynamo.reset()
    assert CONVERTED_WHEN_LEFT_OFF == [False, converts]
    assert_host_close(outputs[True][0], outputs[False][0])
    # The LoRA counts there, applied by the weight and bias functions.
    plain = run_graph(Graph((base(sampler=sampler("loader")), ["sampler"])))
    assert (outputs[False][0] - plain[0]).abs().max() > 1e-2


# --------------------------------------------------------------------------- blocks other nodes changed


def _scaled(out):
    # A change another node makes to a block's result: 1.01 times it.
    return tuple(1.01 * o for o in out) if isinstance(out, tuple) else 1.01 * out


class ScalingWrapper(torch.nn.Module):
    """Another node's wrapper module around a whole block."""

    def __init__(self, block):
        super().__init__()
        self.block = block

    def forward(self, *args, **kwargs):
        return _scaled(self.block(*args, **kwargs))


def scaling_subclass(block):
    """A copy of ``block`` whose class overrides forward (another node's own block class)."""
    host_class = type(block)
    subclass = type("Scaling" + host_class.__name__, (host_class,),
                    {"forward": lambda self, *args, **kwargs: _scaled(host_class.forward(self, *args, **kwargs))})
    copied = copy.deepcopy(block)
    copied.__class__ = subclass
    return copied


class ChangeBlock(ModelNode):
    """Another node changing one whole block of the shared model: a forward
    hook registered on it, or an object patch with a wrapper module or with
    a subclass whose forward differs."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {"model": ("MODEL",), "block": ("STRING",), "change": ("STRING",)}}

    def convert(self, model, block, change):
        name = "diffusion_model." + block
        changed = model.clone()
        host = changed.get_model_object(name)
        if change == "hook":
            host.register_forward_hook(lambda module, args, out: _scaled(out))
        elif change == "wrapper":
            changed.add_object_patch(name, ScalingWrapper(host))
        else:
            changed.add_object_patch(name, scaling_subclass(host))
        return (changed,)


NODES["ChangeBlock"] = ChangeBlock

BLOCK_CHANGES = [(block, change) for change in ("hook", "wrapper", "subclass")
                 for block in ("double_blocks.1", "single_blocks.0")]


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("block,change", BLOCK_CHANGES, ids=["%s-%s" % c for c in BLOCK_CHANGES])
def test_a_block_another_node_changed_stays_a_host_block_and_the_next_prompt_is_comfys(
        block, change, monkeypatch, no_loaded_models):
    # The changed block runs as ComfyUI runs it, the others convert; whatever
    # the sampling met, the shared model holds the host blocks afterwards, and
    # the next prompt, a host graph with a LoRA, samples what ComfyUI samples.
    changed = {"class_type": "ChangeBlock", "inputs": {"model": ["loader", 0], "block": block, "change": change}}
    graph = Graph(
        (base(lora=lora("loader"), change=dict(changed, inputs=dict(changed["inputs"], model=["lora", 0])),
              convert=convert("change"), sampler=sampler("convert")), ["sampler"]),
        (base(lora=lora("loader", 0.5), sampler=sampler("lora", seed=1)), ["sampler"]),
    )
    converted_per_call = record_converted_blocks(monkeypatch)
    host_blocks = []
    expected = run_graph(graph, without_node)
    assert not any(any(c) for c in converted_per_call)
    converted_per_call.clear()
    got = run_graph(graph, host_blocks=host_blocks)
    for a, b in zip(got, expected):
        assert_host_close(a, b)
    assert all(host_blocks)
    # Prompt 1's two model calls ran every block converted but the changed
    # one; prompt 2 (no converting node) ran the host blocks.
    index = 1 if block == "double_blocks.1" else 2
    converted = [True, True, True, True]
    converted[index] = False
    assert converted_per_call == [converted, converted, [False] * 4, [False] * 4]
    # The change counts: without it the first prompt samples something else.
    (unchanged,) = run_graph(Graph(graph.prompts[0]), lambda p: without_node(
        dict(p, change=dict(p["change"], class_type="PassThrough", inputs={"model": ["lora", 0]}))))
    assert (unchanged - expected[0]).abs().max() > 1e-3


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_an_inject_that_fails_gives_back_what_it_converted(monkeypatch, no_loaded_models):
    # ComfyUI marks a model injected only once every inject returned, and only
    # then ejects it; a failure half-way must leave no block converted.
    def failing(org_model):
        raise ValueError("conversion failed")

    executor = PromptExecutor(NODES)
    executor.raise_exceptions = True
    monkeypatch.setattr(vm, "SingleStreamBlock", failing)
    with pytest.raises(ValueError, match="conversion failed"):
        executor.execute(base(convert=convert("loader"), sampler=sampler("convert")), "p", execute_outputs=["sampler"])
    assert holds_host_blocks(executor.caches.outputs.get("loader")[0][0])
    mm.unload_all_models()


# --------------------------------------------------------------------------- models that are not Flux


class AnotherNodesFlux(Flux):
    """Another node's model class built on ComfyUI's Flux."""


def tiny_model(kind):
    """A tiny model of ``kind`` with random weights, built from ComfyUI's
    layers under inference mode as ComfyUI's loader builds one."""
    cfg = flux_tiny.TINY_COMFY_CONFIG
    with torch.inference_mode():
        if kind == "lumina":
            model = NextDiT(in_channels=cfg["in_channels"], cap_feat_dim=cfg["context_in_dim"], dim=cfg["hidden_size"],
                            n_layers=2, n_heads=cfg["num_heads"], operations=comfy_ops.disable_weight_init)
        elif kind == "hunyuan_video":
            model = HunyuanVideo(**cfg, operations=comfy_ops.disable_weight_init)
        else:
            model = AnotherNodesFlux(**cfg, operations=comfy_ops.disable_weight_init)
        gen = torch.Generator().manual_seed(0)
        for param in model.parameters():
            param.copy_(0.1 * torch.randn(param.shape, generator=gen))
    return model.eval()


class TinyModelLoader:
    """In a model loader's place: a patcher of a BaseModel holding a tiny model of another kind."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {"kind": ("STRING",)}}

    RETURN_TYPES = ("MODEL",)
    FUNCTION = "load"

    def load(self, kind):
        return (ModelPatcher(BaseModel(ModelConfig(), tiny_model(kind)), CPU, CPU),)


class SwapDiffusionModel(ModelNode):
    """Another node putting a model of another kind in the diffusion model's place (an object patch)."""

    @classmethod
    def INPUT_TYPES(s):
        return {"required": {"model": ("MODEL",), "kind": ("STRING",)}}

    def convert(self, model, kind):
        swapped = model.clone()
        swapped.add_object_patch("diffusion_model", tiny_model(kind))
        return (swapped,)


NODES["TinyModelLoader"] = TinyModelLoader
NODES["SwapDiffusionModel"] = SwapDiffusionModel

OTHER_MODELS = {"lumina": "NextDiT", "hunyuan_video": "HunyuanVideo", "flux_subclass": "AnotherNodesFlux"}


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("kind", list(OTHER_MODELS))
def test_the_node_refuses_a_model_that_is_not_comfys_flux_and_comfy_goes_on(kind, no_loaded_models):
    # The prompt stops at the node with a RuntimeError naming the model's
    # class, before anything of the model changed; the same graph without the
    # node then samples, on the cached loader's model, what a fresh ComfyUI
    # samples, and unloads.
    prompt = base(loader={"class_type": "TinyModelLoader", "inputs": {"kind": kind}},
                  convert=convert("loader"), sampler=sampler("convert"))
    executor = PromptExecutor(NODES)
    executor.raise_exceptions = True
    message = r"Flux model \(comfy\.ldm\.flux\.model\.Flux\) only, not \S+\.%s$" % OTHER_MODELS[kind]
    with pytest.raises(RuntimeError, match=message):
        executor.execute(prompt, "p1", execute_outputs=["sampler"])
    loaded = executor.caches.outputs.get("loader")[0][0]
    assert not loaded.injections and not loaded.get_all_callbacks(CallbacksMP.ON_PRE_RUN)
    executor.execute(without_node(prompt), "p2", execute_outputs=["sampler"])
    got = executor.caches.outputs.get("sampler")[0][0]["samples"]
    assert not any(isinstance(m, vm.VelmoraModuleWrapper) for m in loaded.model.modules())
    mm.unload_all_models()
    (expected,) = run_graph(Graph((without_node(prompt), ["sampler"])))
    assert torch.equal(got, expected)


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("kind", ["lumina", "hunyuan_video"])
def test_a_model_swapped_in_after_the_node_samples_as_comfy_samples_it(kind, no_loaded_models):
    # Another node after the converting node puts a model that is not Flux in
    # the diffusion model's place: the node leaves it as it is (its blocks
    # stay the host's), and ComfyUI's loads, samplings and unloads go on,
    # a LoRA on a clone of the loader's model included.
    graph = Graph(
        (base(convert=convert("loader"),
              swap={"class_type": "SwapDiffusionModel", "inputs": {"model": ["convert", 0], "kind": kind}},
              sampler=sampler("swap")), ["sampler"]),
        (base(lora=lora("loader"), sampler=sampler("lora", seed=1)), ["sampler"]),
        UNLOAD,
        (base(lora=lora("loader", 0.5), sampler=sampler("lora", seed=2)), ["sampler"]),
    )
    got = run_graph(graph)
    expected = run_graph(graph, without_node)
    assert len(got) == len(expected) == 3
    for a, b in zip(got, expected):
        assert torch.equal(a, b)


# --------------------------------------------------------------------------- the forms the README advises against


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("order", ["lora-first", "conversion-first"])
def test_object_patches_of_replacements_sample_without_the_lora_on_the_blocks(order, no_loaded_models):
    # ComfyUI sets object patches before it merges weight patches by name, so
    # the blocks it swapped in never meet the LoRA.
    if order == "lora-first":
        graph = Graph((base(lora=lora("loader"), convert=convert("lora"), sampler=sampler("convert")), ["sampler"]))
    else:
        graph = Graph((base(convert=convert("loader"), lora=lora("convert"), sampler=sampler("lora")), ["sampler"]))
    (got,) = run_graph(graph, lambda p: without_node(p, "ObjectPatchConvert"))
    (with_outer_part,) = run_graph(graph, lambda p: with_lora_file(without_node(p), "style_outer_only.safetensors"))
    (with_lora,) = run_graph(graph, without_node)
    assert_host_close(got, with_outer_part)
    assert (with_lora - with_outer_part).abs().max() > 1e-2


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_object_patches_share_the_patches_uuid_with_the_host_branch(no_loaded_models):
    # The converting clone loads first and records its parent's patches as
    # merged (only those outside the blocks it swapped in); the host branch
    # then skips merging them until the model is unloaded.
    prompt = base(lora=lora("loader"), convert=convert("lora"), converted=sampler("convert"), host=sampler("lora"))
    graph = Graph((prompt, ["converted", "host"]), UNLOAD, (dict(prompt, host=sampler("lora", seed=1)), ["host"]))
    _, host_after_object_patches, host_after_unload = run_graph(graph, lambda p: without_node(p, "ObjectPatchConvert"))
    _, host_with_outer_part, _ = run_graph(graph, lambda p: with_lora_file(without_node(p), "style_outer_only.safetensors"))
    _, host, _ = run_graph(graph, without_node)
    assert_host_close(host_after_object_patches, host_with_outer_part)
    assert_host_close(host_after_unload, host)
    assert (host - host_with_outer_part).abs().max() > 1e-2


def convert_in_place(flux):
    for blocks, replacement in ((flux.double_blocks, vm.DoubleStreamBlock), (flux.single_blocks, vm.SingleStreamBlock)):
        for i, block in enumerate(blocks):
            blocks[i] = replacement(block)


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_a_model_converted_in_place_drops_the_lora_at_a_later_merge(caplog, no_loaded_models):
    # A LoRA merged before the in-place conversion is kept; a later LoRA
    # loader maps the file onto the converted names and logs every block key
    # as not loaded; a reload of patches added before the conversion, and a
    # partial load, skip the blocks without a message.
    def outer_only(strength):
        graph = Graph((base(lora=lora("loader", strength, "style_outer_only.safetensors"), sampler=sampler("lora")),
                       ["sampler"]))
        return run_graph(graph)[0]

    outer_only_half, outer_only_full = outer_only(0.5), outer_only(1.0)
    inputs = flux_tiny.tiny_comfy_inputs(None)
    with torch.inference_mode():
        reference = comfy_nodes.LoraLoaderModelOnly().load_lora_model_only(
            TinyFluxLoader().load()[0], "style_outer_only.safetensors", 1.0)[0]
        reference.patch_model(CPU)
        outer_only_call = reference.model.diffusion_model(*inputs)
        reference.unpatch_model(CPU)

    # A larger cache keeps the first prompt's LoRA output (its patches, by host names).
    executor = PromptExecutor(NODES, lru_size=10)
    first = base(lora=lora("loader"), sampler=sampler("lora"))
    executor.execute(first, "p1", execute_outputs=["sampler"])
    merged = executor.caches.outputs.get("sampler")[0][0]["samples"]
    loader_patcher = executor.caches.outputs.get("loader")[0][0]
    lora_patcher = executor.caches.outputs.get("lora")[0][0]
    with torch.inference_mode():
        convert_in_place(loader_patcher.model.diffusion_model)
    # (A new seed only makes the sampler run again.)
    executor.execute(dict(first, sampler=sampler("lora", seed=1)), "p2", execute_outputs=["sampler"])
    assert_host_close(executor.caches.outputs.get("sampler")[0][0]["samples"], merged)

    caplog.clear()
    with caplog.at_level(logging.WARNING):
        executor.execute(base(lora=lora("loader", 0.5), sampler=sampler("lora")), "p3", execute_outputs=["sampler"])
    not_loaded = sorted(r.getMessage() for r in caplog.records if r.getMessage().startswith("lora key not loaded"))
    assert not_loaded == sorted("lora key not loaded: " + comfy_lora.lora_file_name(k) + suffix
                                for k in BLOCK_KEYS for suffix in (".lora_down.weight", ".lora_up.weight"))
    assert_host_close(executor.caches.outputs.get("sampler")[0][0]["samples"], outer_only_half)

    mm.unload_all_models()
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        executor.execute(dict(first, sampler=sampler("lora", seed=2)), "p4", execute_outputs=["sampler"])
    assert not caplog.records
    assert_host_close(executor.caches.outputs.get("sampler")[0][0]["samples"], outer_only_full)

    mm.unload_all_models()
    with torch.inference_mode():
        lora_patcher.patch_model(CPU, lowvram_model_memory=mm.module_size(lora_patcher.model) // 2)
        assert lora_patcher._memory_measurements.model_lowvram
        assert_host_close(lora_patcher.model.diffusion_model(*inputs), outer_only_call)
        lora_patcher.unpatch_model(CPU)


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_blocks_of_a_class_another_node_patched_at_import_stay_host_blocks(monkeypatch, no_loaded_models):
    # A custom node replaced SingleStreamBlock.forward when ComfyUI loaded it,
    # before any conversion: those blocks run as ComfyUI runs them, the double
    # blocks convert.
    from hosts import comfy_flux_layers

    original = comfy_flux_layers.SingleStreamBlock.forward
    monkeypatch.setattr(comfy_flux_layers.SingleStreamBlock, "forward",
                        lambda self, *args, **kwargs: _scaled(original(self, *args, **kwargs)))
    converted_per_call = record_converted_blocks(monkeypatch)
    graph = Graph((base(convert=convert("loader"), sampler=sampler("convert")), ["sampler"]))
    expected = run_graph(graph, without_node)
    converted_per_call.clear()
    got = run_graph(graph)
    for a, b in zip(got, expected, strict=True):
        assert_host_close(a, b)
    assert converted_per_call == [[True, True, False, False]] * 2
