"""Converted ComfyUI models as ComfyUI runs them: every prompt executes under
torch.inference_mode(), and its loaders build the model there, so the
parameters are inference tensors that keep requires_grad=True. Each flow runs
the converted model beside its unconverted host doing the same, and the two
must agree at every step; so must a model built outside inference mode and
run inside it."""

import copy
import io
import pickle
import threading

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close, randomize_
from hosts import comfy_flux_layers as comfy
from hosts import comfy_model_management as mm
from hosts.comfy_lora import random_lora_patches
from hosts.comfy_model_patcher import ModelPatcher
from hosts.comfy_utils import set_attr_param
from hosts.package_layers import Fp8Linear
from velmora.nn import modules as vm

CPU = torch.device("cpu")
H, HEADS = 32, 2

# Where the model's parameters were made: inside inference mode (ComfyUI's loaders) or outside it.
BUILT = ["built-inside", "built-outside"]

LINEAR1_LORA = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight", "single_blocks.0.linear1.bias"]


def comfy_model(built):
    if built == "built-outside":
        return flux_tiny.build_tiny_comfy_model()
    model = flux_tiny.load_tiny_comfy_model()
    assert all(p.is_inference() and p.requires_grad for p in model.parameters())
    return model


# (load the patcher onto its device, take the patches out again)
ENDS = {
    "unpatch_model": (lambda p: p.patch_model(CPU), lambda p: p.unpatch_model(CPU)),
    "detach": (lambda p: p.patch_model(CPU), lambda p: p.detach()),
    "unload_all_models": (lambda p: mm.load_models_gpu([p]), lambda p: mm.unload_all_models()),
}


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("end", list(ENDS))
@pytest.mark.parametrize("inplace", [False, True], ids=["new-parameters", "inplace-update"])
@pytest.mark.parametrize("built", BUILT)
def test_a_merged_lora_converted_then_taken_out_under_inference_mode(built, inplace, end, no_loaded_models):
    load, unload = ENDS[end]
    inputs = flux_tiny.tiny_comfy_inputs(flux_tiny.build_tiny_comfy_model())
    runs = {}
    for convert in (False, True):
        with torch.inference_mode():
            model = comfy_model(built)
            patcher = ModelPatcher(model, CPU, CPU, weight_inplace_update=inplace)
            patcher.add_patches(random_lora_patches(model, LINEAR1_LORA))
            load(patcher)
            if convert:
                flux_tiny.replace_comfy_layers(model)
            merged = model(*inputs)
            # A full load moves the model as a whole (.to()), here to bfloat16 and back.
            model.to(torch.bfloat16)
            model.to(torch.float32)
            round_trip = model(*inputs)
            unload(patcher)
            plain = model(*inputs)
        runs[convert] = (merged, round_trip, plain)
    for got, expected in zip(runs[True], runs[False]):
        assert_host_close(got, expected)
    # The LoRA made a difference that was taken out again.
    assert (runs[False][0] - runs[False][2]).abs().max() > 1e-2


@pytest.mark.parametrize("built", BUILT)
def test_the_original_model_runs_beside_a_clone_converted_with_object_patches(built):
    # An A/B workflow: the host branch and the converted branch share one model.
    with torch.inference_mode():
        model = comfy_model(built)
        reference = copy.deepcopy(model)
        inputs = flux_tiny.tiny_comfy_inputs(model)
        expected = reference(*inputs)
        base = ModelPatcher(model, CPU, CPU)
        converting = base.clone()
        for i, block in enumerate(model.single_blocks):
            converting.add_object_patch("single_blocks.%d" % i, vm.SingleStreamBlock(block))
        for patcher in (base, converting, base, converting, base):
            patcher.patch_model(CPU)
            assert_host_close(model(*inputs), expected)
            patcher.unpatch_model(CPU)
        assert_host_close(model(*inputs), expected)
        # The shared model's state dict (what ComfyUI's LoRA loader reads) lists linear1 whole.
        assert "single_blocks.0.linear1.weight" in model.state_dict()


@pytest.mark.parametrize("built", BUILT)
def test_a_converted_model_moved_to_another_dtype_and_back(built):
    with torch.inference_mode():
        host = comfy_model(built)
        model, _ = flux_tiny.converted_comfy_copy(host)
        inputs = flux_tiny.tiny_comfy_inputs(host)
        for module in (host, model):
            module.to(torch.bfloat16)
        bf16_inputs = tuple(t.to(torch.bfloat16) if t.is_floating_point() else t for t in inputs)
        assert_host_close(model(*bf16_inputs), host(*bf16_inputs))
        for module in (host, model):
            module.to(torch.float32)
        assert_host_close(model(*inputs), host(*inputs))
    # And outside it again, as a user's script may.
    with torch.no_grad():
        assert_host_close(model(*inputs), host(*inputs))


# --------------------------------------------------------------------------- linear1 exchanged


def single_block_inputs():
    x = torch.randn(2, 9, H, generator=torch.Generator().manual_seed(1))
    vec = torch.randn(2, H, generator=torch.Generator().manual_seed(2))
    pe = comfy.EmbedND(H // HEADS, 10000, [4, 6, 6])(torch.zeros(2, 9, 3))
    return x, vec, pe


def split_block():
    host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0))
    reference = copy.deepcopy(host)
    return host, reference, vm.SingleStreamBlock(host)


@pytest.mark.parametrize("through", ["replacement", "host"])
def test_a_linear1_assigned_after_conversion_is_the_one_that_computes(through):
    host, reference, block = split_block()
    original = host.linear1
    owner = block if through == "replacement" else host
    owner.linear1 = randomize_(copy.deepcopy(reference.linear1), seed=7)
    exchanged = copy.deepcopy(reference)
    exchanged.linear1 = copy.deepcopy(owner.linear1)
    with torch.inference_mode():
        assert_host_close(block(*single_block_inputs()), exchanged(*single_block_inputs()))
    # The layer the pieces were cut from, put back: they serve again.
    owner.linear1 = original
    assert "qkv_w" in block._parameters
    with torch.inference_mode():
        assert_host_close(block(*single_block_inputs()), reference(*single_block_inputs()))


def test_a_linear1_object_patch_on_a_converted_model_computes_until_it_is_undone():
    with torch.inference_mode():
        host = comfy_model("built-inside")
        model, _ = flux_tiny.converted_comfy_copy(host)
        inputs = flux_tiny.tiny_comfy_inputs(host)
        expected = host(*inputs)
        new = randomize_(copy.deepcopy(host.single_blocks[1].linear1), seed=7)
        patched_host = copy.deepcopy(host)
        patched_host.single_blocks[1].linear1 = copy.deepcopy(new)

        patcher = ModelPatcher(model, CPU, CPU).clone()
        patcher.add_object_patch("single_blocks.1.linear1", new)
        patcher.patch_model(CPU)
        assert_host_close(model(*inputs), patched_host(*inputs))
        patcher.unpatch_model(CPU)
        assert "qkv_w" in model.single_blocks[1]._parameters
        assert_host_close(model(*inputs), expected)


# --------------------------------------------------------------------------- threads and pickling


def test_stores_and_reads_by_name_on_three_threads_are_neither_refused_nor_lost():
    # nn.Module looks a name up in the table and then reads it: a give-back
    # on another thread in between must not turn the read into a KeyError,
    # nor drop a store into the table it retired. The host gives neither.
    for trial in range(100):
        host, reference, block = split_block()
        weight = torch.nn.Parameter(reference.linear1.weight * 2, requires_grad=False)
        bias = torch.nn.Parameter(reference.linear1.bias * 3, requires_grad=False)
        barrier = threading.Barrier(3)
        errors = []

        def act(action):
            barrier.wait()
            try:
                action()
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        actions = [
            lambda: setattr(host.linear1, "weight", weight),
            lambda: setattr(host.linear1, "bias", bias),
            lambda: host.linear1.bias,
        ]
        threads = [threading.Thread(target=act, args=(action,)) for action in actions]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors, (trial, errors)
        assert host.linear1.weight is weight and host.linear1.bias is bias, trial
        assert "qkv_w" not in block._parameters


# (PyTorch's own pickling of an FP8 tensor outside torch.save fails, host or not.)
@pytest.mark.parametrize("kind, save", [("plain", "torch.save"), ("plain", "pickle"), ("fp8-channel", "torch.save")])
def test_a_converted_block_saved_whole_loads_and_computes(kind, save):
    host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0))
    if kind == "fp8-channel":
        host.linear1 = Fp8Linear.from_linear(host.linear1, torch.float32, act_per_tensor=False, weight_per_tensor=False)
    # linear1 holds a tensor of its own besides the ones the block takes (as
    # ComfyUI's scaled FP8 layers hold scale_input).
    host.linear1.scale_input = torch.nn.Parameter(torch.ones(1), requires_grad=False)
    reference = copy.deepcopy(host)
    block = vm.SingleStreamBlock(host)
    if save == "torch.save":
        buffer = io.BytesIO()
        torch.save(block, buffer)
        buffer.seek(0)
        loaded = torch.load(buffer, weights_only=False)
    else:
        loaded = pickle.loads(pickle.dumps(block))
    assert "qkv_w" in loaded._parameters
    assert torch.equal(loaded.velmora_wrapper_model.linear1.scale_input, torch.ones(1))
    with torch.inference_mode():
        assert_host_close(loaded(*single_block_inputs()), reference(*single_block_inputs()))
    # Still served by name, and given back by name.
    set_attr_param(loaded.velmora_wrapper_model, "linear1.weight", reference.linear1.weight.clone())
    assert "qkv_w" not in loaded._parameters
    with torch.inference_mode():
        assert_host_close(loaded(*single_block_inputs()), reference(*single_block_inputs()))
