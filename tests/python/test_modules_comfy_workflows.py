"""Converting a ComfyUI Flux model inside a workflow, as ComfyUI runs one:
every node under torch.inference_mode(), one model shared by every clone of
the loader's patcher, node outputs cached between prompts and models left
loaded until another clone of the same model loads.

The converting node the README recommends clones its input and converts the
blocks through a patcher injection: ComfyUI injects after it merged the
weight patches of a load and ejects before it reads or restores weights by
name, so LoRA patches always meet the host blocks. Each workflow runs twice,
once with the converting node and once without it (the host), and every
sampled output must agree. The other conversion forms are pinned where the
README says what they compute."""

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close
from hosts import comfy_flux_layers as comfy
from hosts import comfy_model_management as mm
from hosts.comfy_lora import random_lora_patches
from hosts.comfy_model_patcher import ModelPatcher, PatcherInjection
from velmora.nn import modules as vm

CPU = torch.device("cpu")

# A LoRA file's patches, mapped onto the host's names (ComfyUI's LoRA loader
# maps a file's keys before it adds them), touching linear1 of both single blocks.
LORA_KEYS = [
    "single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight", "single_blocks.0.linear1.bias",
    "single_blocks.1.linear2.weight", "double_blocks.0.img_attn.qkv.weight", "double_blocks.1.txt_mlp.0.weight",
]

REPLACEMENTS = {comfy.DoubleStreamBlock: vm.DoubleStreamBlock, comfy.SingleStreamBlock: vm.SingleStreamBlock}


def inject_velmora(patcher):
    # (In ComfyUI the blocks live in patcher.model.diffusion_model.)
    flux = patcher.model
    for blocks in (flux.double_blocks, flux.single_blocks):
        for i, block in enumerate(blocks):
            if type(block) in REPLACEMENTS:
                blocks[i] = REPLACEMENTS[type(block)](block)


def eject_velmora(patcher):
    flux = patcher.model
    for blocks in (flux.double_blocks, flux.single_blocks):
        for i, block in enumerate(blocks):
            if isinstance(block, vm.VelmoraModuleWrapper):
                blocks[i] = block.velmora_wrapper_model


def converting_node(patcher):
    converted = patcher.clone()
    converted.set_injections("velmora", [PatcherInjection(inject=inject_velmora, eject=eject_velmora)])
    return converted


def lora_node(patcher, patches, strength):
    # LoraLoaderModelOnly: comfy.sd.load_lora_for_models clones and adds the patches.
    lora = patcher.clone()
    assert sorted(lora.add_patches(patches, strength)) == sorted(patches)
    return lora


def sample(patcher, inputs):
    # What a sampler does with the model: load it through the model manager, then run it.
    mm.load_models_gpu([patcher])
    if patcher.get_injections("velmora"):
        # The converted blocks run, on their split tensors where nothing casts or patches linear1.
        for block in patcher.model.single_blocks:
            assert isinstance(block, vm.SingleStreamBlock) and "qkv_w" in block._parameters
    return patcher.model(*inputs)


class Workflow:
    """One loader output and its inputs; `convert` makes the converting node a pass-through when False."""

    def __init__(self, convert):
        model = flux_tiny.load_tiny_comfy_model()
        with torch.inference_mode():
            self.loader = ModelPatcher(model, CPU, CPU)
            self.inputs = flux_tiny.tiny_comfy_inputs(model)
            self.patches = random_lora_patches(model, LORA_KEYS)
        self.convert = convert

    def plain(self):
        """What the loader's model samples without any patch."""
        return flux_tiny.build_tiny_comfy_model()(*self.inputs)

    def converting_node(self, patcher):
        return converting_node(patcher) if self.convert else patcher


def run_workflows(graph):
    """The outputs `graph(workflow)` sampled, with and without the converting node."""
    outputs = {}
    for convert in (False, True):
        workflow = Workflow(convert)
        with torch.inference_mode():
            outputs[convert] = graph(workflow)
        mm.unload_all_models()
    for got, expected in zip(outputs[True], outputs[False]):
        assert_host_close(got, expected)
    return outputs[False]


def lora_then_convert(w):
    # Prompt 1, then the same prompt again (ComfyUI reuses the cached node outputs).
    converted = w.converting_node(lora_node(w.loader, w.patches, 1.0))
    return [sample(converted, w.inputs), sample(converted, w.inputs)]


def convert_then_lora(w):
    return [sample(lora_node(w.converting_node(w.loader), w.patches, 1.0), w.inputs)]


def a_b_branches(w):
    # A host branch and a converted branch on one LoRA output, sampled in turn.
    lora = lora_node(w.loader, w.patches, 1.0)
    converted = w.converting_node(lora)
    return [sample(branch, w.inputs) for branch in (lora, converted, lora, converted)]


def strength_change(w):
    # Prompt 2 changes the LoRA's strength, prompt 3 removes the LoRA.
    first = sample(w.converting_node(lora_node(w.loader, w.patches, 1.0)), w.inputs)
    second = sample(w.converting_node(lora_node(w.loader, w.patches, 0.5)), w.inputs)
    third = sample(w.converting_node(w.loader), w.inputs)
    return [first, second, third]


def plain_then_lora(w):
    # A prompt without LoRA, then one with it on the same loader output.
    return [sample(w.converting_node(w.loader), w.inputs),
            sample(w.converting_node(lora_node(w.loader, w.patches, 1.0)), w.inputs)]


def lora_branch_beside_converted_branch(w):
    # Both nodes run before either sampler; the plain converted branch samples first.
    lora = lora_node(w.loader, w.patches, 1.0)
    converted = w.converting_node(w.loader)
    return [sample(branch, w.inputs) for branch in (converted, lora, converted, lora)]


GRAPHS = [lora_then_convert, convert_then_lora, a_b_branches, strength_change, plain_then_lora,
          lora_branch_beside_converted_branch]


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("graph", GRAPHS, ids=[g.__name__ for g in GRAPHS])
def test_a_workflow_with_the_converting_node_samples_what_the_host_samples(graph, no_loaded_models):
    outputs = run_workflows(graph)
    assert all(torch.isfinite(out).all() for out in outputs)


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_the_lora_counts_in_each_workflow(no_loaded_models):
    # The comparisons above mean something: the LoRA and its strength move the output.
    first, second, third = run_workflows(strength_change)
    plain, with_lora = run_workflows(plain_then_lora)
    assert torch.equal(third, plain) and torch.equal(first, with_lora)
    for a, b in [(first, second), (second, third)]:
        assert (a - b).abs().max() > 1e-2


def test_a_low_vram_load_keeps_the_lora(no_loaded_models):
    # A partial load attaches the LoRA to the host's layers as weight functions
    # before the injection; the blocks then call those layers whole.
    outputs = {}
    for convert in (False, True):
        w = Workflow(convert)
        with torch.inference_mode():
            patcher = w.converting_node(lora_node(w.loader, w.patches, 1.0))
            budget = mm.module_size(patcher.model) // 2
            runs = []
            for _ in range(2):
                patcher.patch_model(CPU, lowvram_model_memory=budget)
                assert patcher._memory_measurements.model_lowvram
                runs.append(patcher.model(*w.inputs))
                patcher.unpatch_model(CPU)
            runs.append(patcher.model(*w.inputs))
        outputs[convert] = runs
    for got, expected in zip(outputs[True], outputs[False]):
        assert_host_close(got, expected)
    assert (outputs[False][0] - outputs[False][2]).abs().max() > 1e-2


# --------------------------------------------------------------------------- the forms the README advises against


def object_patch_node(patcher):
    converted = patcher.clone()
    for i, block in enumerate(patcher.model.single_blocks):
        converted.add_object_patch("single_blocks.%d" % i, vm.SingleStreamBlock(block))
    for i, block in enumerate(patcher.model.double_blocks):
        converted.add_object_patch("double_blocks.%d" % i, vm.DoubleStreamBlock(block))
    return converted


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("order", ["lora-first", "conversion-first"])
def test_object_patches_of_replacements_sample_without_the_lora_on_the_blocks(order, no_loaded_models):
    # ComfyUI sets object patches before it merges weight patches by name, so
    # the blocks it swapped in never meet the LoRA.
    with torch.inference_mode():
        w = Workflow(convert=False)
        plain = w.plain()
        with_lora = sample(lora_node(w.loader, w.patches, 1.0), w.inputs)
        mm.unload_all_models()

        if order == "lora-first":
            patcher = object_patch_node(lora_node(w.loader, w.patches, 1.0))
        else:
            patcher = lora_node(object_patch_node(w.loader), w.patches, 1.0)
        got = sample(patcher, w.inputs)
    assert_host_close(got, plain)
    assert (with_lora - plain).abs().max() > 1e-2


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_object_patches_share_the_patches_uuid_with_the_host_branch(no_loaded_models):
    # The converting clone loads first and records its parent's patches as
    # merged; the host branch then skips merging them.
    with torch.inference_mode():
        w = Workflow(convert=False)
        plain = w.plain()
        lora = lora_node(w.loader, w.patches, 1.0)
        sample(object_patch_node(lora), w.inputs)
        assert_host_close(sample(lora, w.inputs), plain)
        mm.unload_all_models()
        assert (sample(lora, w.inputs) - plain).abs().max() > 1e-2


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
def test_a_model_converted_in_place_drops_the_lora_at_a_partial_load(no_loaded_models):
    with torch.inference_mode():
        w = Workflow(convert=False)
        plain = w.plain()
        lora = lora_node(w.loader, w.patches, 1.0)
        merged = sample(lora, w.inputs)
        flux_tiny.replace_comfy_layers(lora.model)
        assert_host_close(lora.model(*w.inputs), merged)
        mm.unload_all_models()
        lora.patch_model(CPU, lowvram_model_memory=mm.module_size(lora.model) // 2)
        assert lora._memory_measurements.model_lowvram
        assert_host_close(lora.model(*w.inputs), plain)
        lora.unpatch_model(CPU)
