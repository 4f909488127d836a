"""A SingleStreamBlock's linear1 through ComfyUI's lifecycle: its split tensors
read and written by name, given back, its host block running on its own again
once the replacement is swapped out, the flows of ComfyUI's model patcher
(LoRA merged and taken out, object patches, low-VRAM reloads), the same under
inference mode as ComfyUI runs them, a linear1 exchanged after the split,
reads and stores on several threads and pickling, and each tensor held once
as on the host: walks while another thread moves linear1's tensors, loads
that miss them, a model freed without the cycle collector, tied tensors."""

import collections
import contextlib
import copy
import functools
import gc
import io
import logging
import pickle
import sys
import threading
import warnings
import weakref

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_, run
from hosts import comfy_flux_layers as comfy
from hosts import comfy_model_management as mm
from hosts import comfy_ops
from hosts.comfy_model_base import BaseModel, ModelConfig
from hosts.comfy_lora import random_lora_patches
from hosts.comfy_model_management import module_size
from hosts.comfy_model_patcher import ModelPatcher
from hosts.comfy_utils import copy_to_param, get_attr, set_attr, set_attr_param
from hosts.package_layers import Fp8Linear
from velmora.nn import modules as vm

H, HEADS = 32, 2
CPU = torch.device("cpu")
META = torch.device("meta")

# linear1 as a ComfyUI checkpoint gives it: a plain linear with or without a
# bias, or the package's FP8 linear with a persistent per-tensor scale or a
# non-persistent per-channel one.
KINDS = ["plain", "no-bias", "fp8-tensor", "fp8-channel"]


def host_block(kind, operations=None, seed=0):
    if operations is None:
        host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0), seed=seed)
    else:
        host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0, operations=operations), seed=seed)
    if kind == "no-bias":
        host.linear1 = (operations or torch.nn).Linear(H, host.linear1.out_features, bias=False)
        randomize_(host.linear1, seed=5)
    elif kind == "fp8-tensor":
        host.linear1 = Fp8Linear.from_linear(host.linear1, torch.float32)
    elif kind == "fp8-channel":
        linear = Fp8Linear.from_linear(host.linear1, torch.float32, act_per_tensor=False, weight_per_tensor=False)
        host.linear1 = Fp8Linear(linear.weight.data, linear.w_scale, linear.bias.data, torch.float32,
                                 act_per_tensor=False, weight_per_tensor=False, persistent_scale=False)
    return host


def split(kind):
    """(host, reference, block): the block took the host's linear1 tensors; the reference is a whole copy."""
    host = host_block(kind)
    reference = copy.deepcopy(host)
    return host, reference, vm.SingleStreamBlock(host)


def inputs(device=None):
    x, vec = rand(2, 9, H, seed=1), rand(2, H, seed=2)
    pe = comfy.EmbedND(H // HEADS, 10000, [4, 6, 6])(torch.zeros(2, 9, 3))
    return tuple(t.to(device) for t in (x, vec, pe)) if device is not None else (x, vec, pe)


def linear1_names(module):
    return [name for name in ("weight", "bias", "w_scale") if hasattr(module, name)]


# The tensors a host's linear1 holds, by kind.
GIVEN = [("plain", "weight"), ("plain", "bias"), ("no-bias", "weight")] + [
    (kind, name) for kind in ("fp8-tensor", "fp8-channel") for name in ("weight", "bias", "w_scale")
]


def wrapped_state(reference):
    return {"velmora_wrapper_model." + k: v for k, v in reference.state_dict().items()}


def assert_whole_again(block, reference):
    # Each tensor held once, by the layer, under the host's own names.
    assert not any(name in block._parameters for name in ("qkv_w", "mlp_w", "qkv_b", "mlp_b"))
    assert not any(name in block._buffers for name in ("qkv_w_s", "mlp_w_s"))
    state = block.state_dict()
    expected = wrapped_state(reference)
    assert list(state) == list(expected)
    for key, value in expected.items():
        assert torch.equal(state[key].float(), value.float()), key


# --------------------------------------------------------------------------- read by name


@pytest.mark.parametrize("kind", KINDS)
def test_linear1_reads_its_split_tensors_whole_without_holding_them(kind):
    host, reference, block = split(kind)
    names = linear1_names(reference.linear1)
    for name in names:
        expected = getattr(reference.linear1, name)
        got = get_attr(host, "linear1." + name)
        assert (got is None) if expected is None else torch.equal(got, expected), name
    # A view of the block's own tensors, which alone are held and saved.
    assert host.linear1.weight.data_ptr() == block.qkv_w.data_ptr()
    assert not host.linear1.state_dict() and not list(host.linear1.parameters())
    # The scales are saved where the host saves linear1's (a non-persistent one is not).
    saves_scale = "linear1.w_scale" in reference.state_dict()
    own = {"qkv_w", "mlp_w", "qkv_b", "mlp_b"} | ({"qkv_w_s", "mlp_w_s"} if saves_scale else set())
    if kind == "no-bias":
        own -= {"qkv_b", "mlp_b"}
    others = {k for k in wrapped_state(reference) if ".linear1." not in k}
    assert set(block.state_dict()) == own | others

    # Pieces copied one by one (deepcopy, .to()) are joined again on reading.
    moved = copy.deepcopy(block)
    assert moved.mlp_w.untyped_storage().data_ptr() != moved.qkv_w.untyped_storage().data_ptr()
    for name in names:
        expected = getattr(reference.linear1, name)
        got = getattr(moved.linear1, name)
        assert (got is None) if expected is None else torch.equal(got, expected), name
    assert moved.linear1.weight.data_ptr() == moved.qkv_w.data_ptr()
    assert moved.mlp_w.data_ptr() == moved.linear1.weight[3 * H :].data_ptr()


def test_linear1_reads_follow_the_blocks_dtype():
    host, reference, block = split("plain")
    block.double()
    assert host.linear1.weight.dtype == torch.float64 and host.linear1.bias.dtype == torch.float64
    torch.testing.assert_close(host.linear1.weight, reference.linear1.weight.double(), rtol=0, atol=0)
    assert host.linear1.weight.data_ptr() == block.qkv_w.data_ptr()


@pytest.mark.parametrize(
    "kind, name",
    [("plain", "weight"), ("plain", "bias"), ("fp8-tensor", "w_scale"), ("fp8-channel", "w_scale")],
)
def test_an_in_place_write_by_name_reaches_the_block(kind, name):
    # ComfyUI's weight_inplace_update writes its backups back this way.
    host, reference, block = split(kind)
    value = getattr(reference.linear1, name) * 1.5
    for model in (host, reference):
        copy_to_param(model, "linear1." + name, value)
    assert "qkv_w" in block._parameters
    assert_host_close(run(block, *inputs()), run(reference, *inputs()))


# --------------------------------------------------------------------------- given back


def given(reference, name):
    tensor = getattr(reference.linear1, name)
    return (tensor.float() * -1).to(tensor.dtype)


@pytest.mark.parametrize("kind, name", GIVEN)
def test_a_tensor_given_back_by_name_makes_linear1_whole_at_once(kind, name):
    # ComfyUI's unpatch_model() gives back what it saved, the weight alone here.
    host, reference, block = split(kind)
    value = given(reference, name)
    set_attr_param(host, "linear1." + name, value)
    set_attr_param(reference, "linear1." + name, value)
    # Right away, before any call: the state a user can save or load.
    assert_whole_again(block, reference)
    assert repr(host.linear1) == repr(reference.linear1)
    assert_host_close(run(block, *inputs()), run(reference, *inputs()))
    if name != "w_scale":
        # A non-persistent scale stays so: a fresh host loads the file.
        host_block(kind).load_state_dict(host.state_dict(), strict=True)


def test_a_give_back_under_inference_mode_rebuilds_plain_tensors():
    # ComfyUI samples, and may unpatch, under torch.inference_mode().
    host, reference, block = split("fp8-channel")
    with torch.inference_mode():
        value = given(reference, "weight")
        for model in (host, reference):
            set_attr_param(model, "linear1.weight", value)
        assert_host_close(block(*inputs()), reference(*inputs()))
    assert not host.linear1.bias.is_inference() and not host.linear1.w_scale.is_inference()
    assert_host_close(run(block, *inputs()), run(reference, *inputs()))


@pytest.mark.parametrize("kind", ["plain", "fp8-channel"])
def test_the_rebuilt_tensors_live_on_the_given_tensors_device(kind):
    host, reference, block = split(kind)
    set_attr_param(host, "linear1.weight", reference.linear1.weight.to(META))
    for name in linear1_names(reference.linear1):
        assert getattr(host.linear1, name).device == META, name
    assert "qkv_w" not in block._parameters


def test_a_tensor_stored_under_a_held_name_before_a_call_is_taken_as_it_is():
    # A plain tensor where the host keeps a buffer; a deletion, as on the host.
    host, reference, block = split("fp8-tensor")
    for model in (host, reference):
        model.linear1.w_scale = reference.linear1.w_scale * 2
    assert_whole_again(block, reference)
    assert_host_close(run(block, *inputs()), run(reference, *inputs()))

    host, reference, block = split("plain")
    for model in (host, reference):
        del model.linear1.bias
    assert "qkv_w" not in block._parameters and "bias" not in host.linear1._parameters
    assert torch.equal(host.linear1.weight, reference.linear1.weight)


def test_hooks_on_the_host_after_a_give_back_run():
    # The hook rules judge the block as it is once linear1 is whole again.
    host, reference, block = split("plain")
    for model in (host, reference):
        set_attr_param(model, "linear1.weight", given(reference, "weight"))
        model.register_forward_hook(lambda module, args, out: out * 2)
    assert_host_close(run(block, *inputs()), run(reference, *inputs()))


def test_two_threads_on_the_first_call_after_a_give_back():
    for trial in range(60):
        host, reference, block = split("fp8-channel" if trial % 2 else "plain")
        host.linear1.weight = torch.nn.Parameter(reference.linear1.weight.clone(), requires_grad=False)
        expected = run(reference, *inputs())
        barrier = threading.Barrier(2)
        results, errors = [], []

        def call():
            barrier.wait()
            try:
                results.append(run(block, *inputs()))
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        threads = [threading.Thread(target=call) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors, errors
        for result in results:
            assert_host_close(result, expected)


# --------------------------------------------------------------------------- host block on its own


@pytest.mark.parametrize("kind", KINDS)
def test_the_host_block_runs_again_once_the_replacement_is_swapped_out(kind):
    # ComfyUI's object patches: the replacement is set in place of the host
    # block and the host block put back, which may then be moved on its own.
    host, reference, block = split(kind)
    parent = torch.nn.ModuleList([host])
    set_attr(parent, "0", block)
    assert_host_close(run(parent[0], *inputs()), run(reference, *inputs()))
    set_attr(parent, "0", host)
    assert_host_close(run(parent[0], *inputs()), run(reference, *inputs()))
    assert_whole_again(block, reference)
    # The replacement, swapped in again, calls linear1 whole.
    set_attr(parent, "0", block)
    assert_host_close(run(parent[0], *inputs()), run(reference, *inputs()))

    host, reference, block = split(kind)
    host.to(META)
    assert run(host, *inputs(META)).device == META
    assert host.linear1.weight.device == META


# --------------------------------------------------------------------------- ComfyUI's model patcher


def total_numel(model):
    return sum(t.numel() for t in model.state_dict().values())


# A LoRA on both single blocks' linear1 (weights, one bias) and one elsewhere.
LORA_KEYS = {
    "linear1": [
        "single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight", "single_blocks.0.linear1.bias",
        "single_blocks.1.linear2.weight",
    ],
    "elsewhere": ["single_blocks.0.linear2.weight", "double_blocks.0.img_mlp.0.weight"],
}

def comfy_load_device():
    # ComfyUI's own choice, where unload_all_models() looks for loaded models.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mm.get_torch_device()


# (load the patcher onto its load device, unload it back to the CPU)
ENDS = {
    "unpatch_model": (lambda p: p.patch_model(p.load_device), lambda p: p.unpatch_model(CPU)),
    "detach": (lambda p: p.patch_model(p.load_device), lambda p: p.detach()),
    "unload_all_models": (lambda p: mm.load_models_gpu([p]), lambda p: mm.unload_all_models()),
}


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("end", list(ENDS))
@pytest.mark.parametrize("inplace", [False, True], ids=["new-parameters", "inplace-update"])
@pytest.mark.parametrize("keys", list(LORA_KEYS))
def test_a_lora_merged_then_converted_is_taken_out_by_comfyui(keys, inplace, end, no_loaded_models):
    load, unload = ENDS[end]
    device = comfy_load_device()
    model = flux_tiny.build_tiny_comfy_model()
    plain = copy.deepcopy(model)
    inputs = flux_tiny.tiny_comfy_inputs(model)
    patcher = ModelPatcher(model, device, CPU, weight_inplace_update=inplace)
    assert sorted(patcher.add_patches(random_lora_patches(model, LORA_KEYS[keys]))) == sorted(LORA_KEYS[keys])
    load(patcher)
    merged = copy.deepcopy(model)
    # A node converts the patcher's model in place.
    flux_tiny.replace_comfy_layers(model)
    assert_host_close(run(model, *inputs_on(device, inputs)), run(merged, *inputs_on(device, inputs)))

    unload(patcher)
    expected = run(plain, *inputs)
    assert_host_close(run(model, *inputs), expected)
    assert (run(merged, *inputs_on(device, inputs)).cpu() - expected).norm() > 0.05 * expected.norm()
    assert patcher.backup == {} and total_numel(model) == total_numel(plain)
    # Loaded again, the patches find no converted block: nothing is merged.
    patcher.patch_model(device)
    assert_host_close(run(model, *inputs_on(device, inputs)), run(plain.to(device), *inputs_on(device, inputs)))
    patcher.unpatch_model(CPU)


def test_object_patches_of_replacements_leave_the_shared_model_whole():
    model = flux_tiny.build_tiny_comfy_model()
    reference = copy.deepcopy(model)
    inputs = flux_tiny.tiny_comfy_inputs(model)
    base = ModelPatcher(model, CPU, CPU)
    converting = base.clone()
    originals = list(model.single_blocks)
    for i, block in enumerate(originals):
        converting.add_object_patch("single_blocks.%d" % i, vm.SingleStreamBlock(block))

    converting.patch_model(CPU)
    assert isinstance(model.single_blocks[0], vm.SingleStreamBlock)
    assert_host_close(run(model, *inputs), run(reference, *inputs))
    # Sized, saved and loaded by ComfyUI, the converted model keeps linear1 split.
    assert "qkv_w" in model.single_blocks[0]._parameters
    converting.unpatch_model(CPU)
    assert list(model.single_blocks) == originals

    # Another clone of the shared model, with a LoRA on linear1.
    lora = base.clone()
    keys = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.bias"]
    patches = random_lora_patches(model, keys)
    assert sorted(lora.add_patches(patches)) == sorted(keys)
    reference_lora = ModelPatcher(reference, CPU, CPU)
    reference_lora.add_patches(patches)
    lora.patch_model(CPU)
    reference_lora.patch_model(CPU)
    assert_host_close(run(model, *inputs), run(reference, *inputs))
    lora.unpatch_model(CPU)
    reference_lora.unpatch_model(CPU)
    assert_host_close(run(model, *inputs), run(reference, *inputs))

    # The converting clone again: its replacements call linear1 whole.
    converting.patch_model(CPU)
    assert_host_close(run(model, *inputs), run(reference, *inputs))
    converting.unpatch_model(CPU)
    # And the shared model moves as a whole.
    base.patch_model(META)
    assert run(model, *inputs_on(META, inputs)).device == META


def inputs_on(device, inputs):
    return tuple(t.to(device) for t in inputs)


@pytest.mark.parametrize("linear1", ["comfy", "fp8-channel"])
def test_a_low_vram_reload_after_a_give_back_runs_on_another_device(linear1):
    # unpatch_model() gives back linear1's weight alone; the next partial load
    # moves the whole layer, so its bias (and scale) must go with it. The
    # unconverted host runs the same sequence.
    host = flux_tiny.build_tiny_comfy_model()
    if linear1 == "fp8-channel":
        for block in host.single_blocks:
            block.linear1 = Fp8Linear.from_linear(block.linear1, torch.float32, act_per_tensor=False,
                                                  weight_per_tensor=False)
    keys = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight"]
    patches = random_lora_patches(host, keys)
    inputs = flux_tiny.tiny_comfy_inputs(host)
    outputs = []
    for convert in (False, True):
        model = copy.deepcopy(host)
        patcher = ModelPatcher(model, CPU, CPU)
        patcher.add_patches(patches)
        patcher.patch_model(CPU)
        if convert:
            flux_tiny.replace_comfy_layers(model)
        patcher.unpatch_model(CPU)
        layer = model.single_blocks[0].linear1
        assert {t.device for t in layer.state_dict().values()} == {CPU}
        patcher.patch_model(META, lowvram_model_memory=module_size(model) // 2)
        assert patcher._memory_measurements.model_lowvram
        # Wherever the loader put it, the layer is in one piece.
        assert len({t.device for t in layer.state_dict().values()}) == 1
        if linear1 == "comfy":
            # (The package's FP8 layers cannot cast per call: the loader may leave some behind.)
            outputs.append(run(model, *inputs_on(META, inputs)))
    if outputs:
        assert outputs[1].device == META and outputs[1].shape == outputs[0].shape

# --------------------------------------------------------------------------- under inference mode
# ComfyUI runs every prompt under torch.inference_mode(), and its loaders build
# the model there: the parameters are inference tensors that keep
# requires_grad=True. Each flow runs the converted model beside its host doing
# the same; so must a model built outside inference mode and run inside it.


# Where the model's parameters were made: inside inference mode (ComfyUI's loaders) or outside it.
BUILT = ["built-inside", "built-outside"]

LINEAR1_LORA = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight", "single_blocks.0.linear1.bias"]


def comfy_model(built):
    if built == "built-outside":
        return flux_tiny.build_tiny_comfy_model()
    model = flux_tiny.load_tiny_comfy_model()
    assert all(p.is_inference() and p.requires_grad for p in model.parameters())
    return model


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("end", list(ENDS))
@pytest.mark.parametrize("inplace", [False, True], ids=["new-parameters", "inplace-update"])
@pytest.mark.parametrize("built", BUILT)
def test_a_merged_lora_converted_then_taken_out_under_inference_mode(built, inplace, end, no_loaded_models):
    load, unload = ENDS[end]
    runs = {}
    for convert in (False, True):
        with torch.inference_mode():
            model = comfy_model(built)
            inputs = flux_tiny.tiny_comfy_inputs(model)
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


@pytest.mark.parametrize("through", ["replacement", "host"])
def test_a_linear1_assigned_after_conversion_is_the_one_that_computes(through):
    host, reference, block = split("plain")
    original = host.linear1
    owner = block if through == "replacement" else host
    owner.linear1 = randomize_(copy.deepcopy(reference.linear1), seed=7)
    exchanged = copy.deepcopy(reference)
    exchanged.linear1 = copy.deepcopy(owner.linear1)
    with torch.inference_mode():
        assert_host_close(block(*inputs()), exchanged(*inputs()))
    # The layer the pieces were cut from, put back: they serve again.
    owner.linear1 = original
    assert "qkv_w" in block._parameters
    with torch.inference_mode():
        assert_host_close(block(*inputs()), reference(*inputs()))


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


class AroundLinear(torch.nn.Module):
    """A user's module around a linear: it calls it, and so computes its product."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        return self.inner(x)


# A host block's linear1 exchanged after the split: another layer in its place,
# or a module put around the split layer.
EXCHANGES = {
    "another linear1": lambda old, seed: comfy_host(seed=seed).linear1,
    "a module around linear1": lambda old, seed: AroundLinear(old),
}


def saved_and_loaded_with_linear1_exchanged(exchange, convert):
    """What the model lists, loads and computes, its host block's linear1
    exchanged and then put back. ``convert`` (None: a plain host model)
    converts, and names the keys the model takes a host state dict under."""
    blocks = torch.nn.ModuleList([comfy_host(seed=0)])
    host = blocks[0]
    with torch.inference_mode():
        under = convert(blocks) if convert else "0."
        old = host.linear1
        host.linear1 = EXCHANGES[exchange](old, 7)
        saved = as_host_state(blocks.state_dict())
        other = comfy_host(seed=9)
        other.linear1 = EXCHANGES[exchange](other.linear1, 11)
        result = blocks.load_state_dict({under + k: v for k, v in other.state_dict().items()})
        loaded = (result.missing_keys, result.unexpected_keys, as_host_state(blocks.state_dict()), blocks[0](*inputs()))
        host.linear1 = old
        put_back = (as_host_state(blocks.state_dict()), blocks[0](*inputs()))
    return saved, loaded, put_back


def convert_in_place(blocks):
    inject(blocks)
    return "0.velmora_wrapper_model."


@pytest.mark.parametrize("exchange", list(EXCHANGES))
def test_a_block_whose_linear1_was_exchanged_saves_and_loads_as_the_host(exchange):
    # The host lists the new linear1 and not the layer it replaced: so does
    # the block, and it neither expects nor misses the pieces cut from that
    # layer. They serve again once it is back.
    expected = saved_and_loaded_with_linear1_exchanged(exchange, None)
    got = saved_and_loaded_with_linear1_exchanged(exchange, convert_in_place)
    assert_same(got[0], expected[0])
    assert_same(got[1][:3], expected[1][:3])
    assert_host_close(got[1][3], expected[1][3])
    assert_same(got[2][0], expected[2][0])
    assert_host_close(got[2][1], expected[2][1])


def test_the_pieces_go_with_the_layer_they_were_cut_from():
    # linear1 exchanged and the old layer dropped: nothing can bring it back,
    # so its tensors are freed, as the host frees them.
    host = comfy_host(seed=0)
    with torch.inference_mode():
        block = vm.SingleStreamBlock(host)
        piece = weakref.ref(block._parameters["qkv_w"])
        old = host.linear1
        host.linear1 = comfy_host(seed=7).linear1
        expected = copy.deepcopy(host)(*inputs())
        assert piece() is not None
        del old
        assert piece() is None and "qkv_w" not in block._parameters
        assert_host_close(block(*inputs()), expected)
        assert list(block.state_dict()) == ["velmora_wrapper_model." + k for k in host.state_dict()]


# --------------------------------------------------------------------------- threads and pickling


def test_stores_and_reads_by_name_on_three_threads_are_neither_refused_nor_lost():
    # nn.Module looks a name up in the table and then reads it: a give-back
    # on another thread in between must not turn the read into a KeyError,
    # nor drop a store into the table it retired. The host gives neither.
    for trial in range(100):
        host, reference, block = split("plain")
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
    host = host_block(kind)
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
        assert_host_close(loaded(*inputs()), reference(*inputs()))
    # Still served by name, and given back by name.
    set_attr_param(loaded.velmora_wrapper_model, "linear1.weight", reference.linear1.weight.clone())
    assert "qkv_w" not in loaded._parameters
    with torch.inference_mode():
        assert_host_close(loaded(*inputs()), reference(*inputs()))


def copy_by(how, module):
    if how == "deepcopy":
        return copy.deepcopy(module)
    if how == "pickle":
        return pickle.loads(pickle.dumps(module))
    buffer = io.BytesIO()
    torch.save(module, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=False)


# (PyTorch's own pickling of an FP8 tensor outside torch.save fails, host or not.)
@pytest.mark.parametrize("kind, how", [(kind, how) for kind in ("plain", "no-bias") for how in ("deepcopy", "pickle", "torch.save")]
                         + [("fp8-channel", "deepcopy"), ("fp8-channel", "torch.save")])
def test_a_copy_of_the_host_block_computes_as_the_host(kind, how):
    # The host block, not its replacement, copied while its linear1 is split.
    host, reference, block = split(kind)
    copied = copy_by(how, host)
    with torch.inference_mode():
        assert_host_close(copied(*inputs()), reference(*inputs()))
        # The copy holds its own tensors: the original block keeps its pieces.
        set_attr_param(copied, "linear1.weight", torch.zeros_like(reference.linear1.weight))
        assert "qkv_w" in block._parameters
        assert_host_close(block(*inputs()), reference(*inputs()))
    assert sorted(copied.state_dict()) == sorted(reference.state_dict())


# --------------------------------------------------------------------------- torch.compile


class HoldsBlocks(torch.nn.Module):
    def __init__(self, block):
        super().__init__()
        self.blocks = torch.nn.ModuleList([block])

    def forward(self, x, vec, pe):
        return self.blocks[0](x, vec, pe)


@pytest.mark.parametrize("hooked", ["linear1", "host block"])
def test_a_compiled_model_calls_linear1_hooked_after_the_split(hooked):
    # The block then calls linear1 (or its host block) as a module, inside
    # compiled code: it runs, with the hook, as the host does.
    host, reference, block = split("plain")
    for module in (host, reference):
        target = module.linear1 if hooked == "linear1" else module
        target.register_forward_hook(lambda module, args, out: out * 2)
    torch._dynamo.reset()
    try:
        with torch.inference_mode():
            compiled = torch.compile(HoldsBlocks(block))
            for _ in range(2):
                assert_host_close(compiled(*inputs()), reference(*inputs()))
    finally:
        torch._dynamo.reset()


# --------------------------------------------------------------------------- a whole process with split blocks


class ChildWithoutLayer(torch.nn.Module):
    # A child named linear1 that has nothing a split layer has.
    def __init__(self):
        super().__init__()
        self.linear1 = torch.nn.Linear(2, 2)
        self.linear1.linear = None

    def forward(self, x):
        return self.linear1(x)


def scripted_module():
    buffer = io.BytesIO()
    torch.jit.save(torch.jit.script(torch.nn.Linear(2, 2)), buffer)
    buffer.seek(0)
    return torch.jit.load(buffer)


def use_modules_velmora_never_made():
    """Register, copy, save, load and run modules velmora never touched (TorchScript
    ones, a linear1 child without a layer's attributes), as any process does;
    their results must be those of a copy made before."""
    torch.manual_seed(0)
    holder = torch.nn.Module()
    holder.net = scripted_module()
    holder.seq = torch.nn.Sequential(torch.jit.script(torch.nn.Linear(2, 2)), ChildWithoutLayer())
    holder.odd = ChildWithoutLayer()
    holder.odd.linear1 = torch.nn.Linear(2, 2)
    holder.odd.linear1.linear = object()
    x = torch.ones(3, 2)
    expected = [holder.net(x), holder.seq(x), holder.odd(x)]
    buffer = io.BytesIO()
    torch.save(holder.odd, buffer)
    buffer.seek(0)
    copies = [copy.deepcopy(holder), holder]
    copies[1].odd = torch.load(buffer, weights_only=False)
    copies[1].odd.load_state_dict(holder.odd.state_dict())
    for module in copies:
        got = [module.net(x), module.seq(x), module.odd(x)]
        assert all(torch.equal(a, b) for a, b in zip(got, expected))


@pytest.mark.filterwarnings("ignore:`torch.jit.:FutureWarning")
def test_modules_that_velmora_never_split_register_copy_and_run_as_before():
    # The registration hook acts on host blocks whose linear1 was split, and on
    # nothing else. (A process that got its model by torch.load: see below.)
    host, reference, block = split("plain")
    use_modules_velmora_never_made()
    assert "qkv_w" in block._parameters
    with torch.inference_mode():
        assert_host_close(block(*inputs()), reference(*inputs()))


# As ComfyUI would meet it: a fresh process that loads a converted model under
# inference mode, uses modules of its own, puts the host blocks back (what the
# README's eject does), loads host weights by name and casts the model.
CHILD_LOADS_AND_EJECTS = r"""
import sys
import warnings

import torch

warnings.filterwarnings("ignore", "`torch.jit.", FutureWarning)
from test_modules_comfy_lifecycle import use_modules_velmora_never_made

converted, host_state, expected_path = sys.argv[1:4]
with torch.inference_mode():
    model = torch.load(converted, weights_only=False)
    use_modules_velmora_never_made()
    for blocks in (model.double_blocks, model.single_blocks):
        for i, block in enumerate(blocks):
            if hasattr(block, "velmora_wrapper_model"):
                blocks[i] = block.velmora_wrapper_model
    model.load_state_dict(torch.load(host_state), strict=True)
    model.to(torch.bfloat16)
    inputs, expected = torch.load(expected_path)
    got = model(*inputs)
assert got.dtype == torch.bfloat16 and torch.equal(got, expected), (got - expected).abs().max()
print("ok")
"""


def test_a_converted_model_loaded_in_a_fresh_process_gives_linear1_back_when_ejected(tmp_path):
    import os
    import subprocess
    import sys

    with torch.inference_mode():
        model = flux_tiny.load_tiny_comfy_model()
        for i, block in enumerate(model.single_blocks):
            model.single_blocks[i] = vm.SingleStreamBlock(block)
        other = flux_tiny.build_tiny_comfy_flux(seed=7)
        inputs_ = flux_tiny.tiny_comfy_inputs(other, dtype=torch.bfloat16)
        expected = copy.deepcopy(other).to(torch.bfloat16)(*inputs_)
        torch.save(model, tmp_path / "converted.pt")
        torch.save(other.state_dict(), tmp_path / "host.pt")
        torch.save((inputs_, expected), tmp_path / "expected.pt")
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=tests_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    child = subprocess.run(
        [sys.executable, "-P", "-c", CHILD_LOADS_AND_EJECTS, *(str(tmp_path / n) for n in ("converted.pt", "host.pt", "expected.pt"))],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-3000:]


# Where a block is built and where it is then used: as ComfyUI does both
# (inside inference mode), a model built outside it and used by ComfyUI, and
# plain PyTorch code under no_grad.
MODES = {
    "comfyui": (torch.inference_mode, torch.inference_mode),
    "built-outside": (contextlib.nullcontext, torch.inference_mode),
    "no-grad": (contextlib.nullcontext, torch.no_grad),
}


def split_in(mode, kind):
    build, _ = MODES[mode]
    with build():
        return split(kind)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("strict", [True, False], ids=["strict", "non-strict"])
def test_a_host_state_dict_loaded_into_the_host_block_reaches_linear1(kind, strict, mode):
    build, use = MODES[mode]
    host, reference, block = split_in(mode, kind)
    with build():
        loaded = randomize_(host_block(kind), seed=9)
    with use():
        result = host.load_state_dict(loaded.state_dict(), strict=strict)
        assert not result.missing_keys and not result.unexpected_keys
        expected = loaded(*inputs())
        assert_host_close(block(*inputs()), expected)
        assert_host_close(host(*inputs()), expected)
        assert (expected - reference(*inputs())).abs().max() > 1e-2
    # Loaded through the replacement, by its own names, it stays split.
    _, _, first = split_in(mode, kind)
    _, _, again = split_in(mode, kind)
    with use():
        again.load_state_dict(first.state_dict())
    assert "qkv_w" in again._parameters


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("kind", ["plain", "no-bias"])
@pytest.mark.parametrize("call", ["host", "replacement"])
def test_a_host_block_cast_on_its_own_runs_in_its_new_dtype(kind, call, mode):
    _, use = MODES[mode]
    host, reference, block = split_in(mode, kind)
    with use():
        host.to(torch.bfloat16)
        reference.to(torch.bfloat16)
        bf16_inputs = tuple(t.to(torch.bfloat16) for t in inputs())
        got = (host if call == "host" else block)(*bf16_inputs)
        assert_host_close(got, reference(*bf16_inputs))
    # Cast through the replacement, the pieces cast with it and stay split.
    _, reference, block = split_in(mode, kind)
    with use():
        block.to(torch.bfloat16)
    assert block.qkv_w.dtype == torch.bfloat16 and "qkv_w" in block._parameters


@pytest.mark.parametrize("mode", list(MODES))
def test_a_store_by_name_while_another_thread_walks_the_model(mode):
    # The give-back installs new tables for the block instead of emptying the
    # ones another thread may be iterating.
    import sys

    _, use = MODES[mode]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for trial in range(150):
            host, reference, block = split_in(mode, "plain")
            model = torch.nn.ModuleList([block])
            with use():
                weight = reference.linear1.weight * 2
            stop = threading.Event()
            errors = []

            def walk():
                try:
                    # Grad modes are per thread: the walker enters the flow's own.
                    with use():
                        while not stop.is_set():
                            model.state_dict()
                            list(model.named_parameters())
                            model.to(torch.float32)
                except Exception as error:  # noqa: BLE001 - reported below
                    errors.append(error)

            walker = threading.Thread(target=walk)
            walker.start()
            with use():
                set_attr_param(host, "linear1.weight", weight)
            stop.set()
            walker.join()
            assert not errors, (trial, errors)
            assert torch.equal(host.linear1.weight, weight) and "qkv_w" not in block._parameters
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("kind", KINDS)
def test_a_block_built_under_inference_mode_converts_outside_it(kind):
    # A ComfyUI prompt can run without inference mode (a node that turns it off).
    with torch.inference_mode():
        host = host_block(kind)
        reference = copy.deepcopy(host)
    with torch.no_grad():
        block = vm.SingleStreamBlock(host)
    assert "qkv_w" in block._parameters and block.qkv_w.is_inference()
    with torch.inference_mode():
        assert_host_close(block(*inputs()), reference(*inputs()))
    with torch.no_grad():
        model = flux_tiny.load_tiny_comfy_model()
        flux_tiny.replace_comfy_layers(model)
    assert all(isinstance(b, vm.SingleStreamBlock) for b in model.single_blocks)


@pytest.mark.parametrize("mode", list(MODES))
def test_a_state_dict_pre_hook_on_linear1_beside_the_take_back(mode):
    _, use = MODES[mode]
    host, reference, block = split_in(mode, "plain")
    seen = []
    host.linear1.register_state_dict_pre_hook(lambda module, prefix, keep_vars: seen.append(prefix))
    with use():
        state = host.state_dict()
    expected = reference.state_dict()
    assert list(state) == list(expected) and seen == ["linear1."]
    for key, value in expected.items():
        assert torch.equal(state[key], value), key


# --------------------------------------------------------------------------- each tensor once, as on the host
# Host blocks as ComfyUI builds them (its cast-op layers, under inference
# mode), converted and given back by the README node's inject and eject.


def comfy_host(kind="plain", seed=0):
    with torch.inference_mode():
        return host_block(kind, operations=comfy_ops.disable_weight_init, seed=seed)


def inject(blocks):
    for i, block in enumerate(blocks):
        if not isinstance(block, vm.VelmoraModuleWrapper):
            blocks[i] = vm.SingleStreamBlock(block)


def eject(blocks):
    for i, block in enumerate(blocks):
        if isinstance(block, vm.VelmoraModuleWrapper):
            blocks[i] = block.velmora_wrapper_model


# A block's pieces and the linear1 name each joins back into.
PIECES = {"qkv_w": ("mlp_w", "weight"), "qkv_b": ("mlp_b", "bias"), "qkv_w_s": ("mlp_w_s", "w_scale")}


def as_host_state(state):
    """A state dict as the host lists it: each block's pieces joined under
    linear1's names, the wrapper level dropped. A tensor listed twice fails."""
    listed = {}
    for key, value in state.items():
        prefix, _, name = key.rpartition(".")
        prefix = prefix + "." if prefix else ""
        if name in ("mlp_w", "mlp_b", "mlp_w_s"):
            continue
        if name in PIECES:
            tail, name = PIECES[name]
            tail = state[prefix + tail]
            # One per-tensor scale serves both products.
            value = value if tail.data_ptr() == value.data_ptr() else torch.cat((value, tail))
            key = prefix + "linear1." + name
        key = key.replace("velmora_wrapper_model.", "")
        assert key not in listed, "%s listed twice" % key
        listed[key] = value
    return listed


@pytest.fixture
def fast_switches():
    # Threads take turns every microsecond, so that a walk and a move interleave.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def blocks_ready_for(action):
    """Two blocks just before ``action``: hosts for a conversion, else converted."""
    blocks = torch.nn.ModuleList([comfy_host(seed=0), comfy_host(seed=1)])
    with torch.inference_mode():
        # Split once before (see docs/comfyui.md: the first split of a host block
        # can interleave with a walk that entered it before).
        inject(blocks)
        if action == "convert":
            eject(blocks)
    return blocks


def act(action, blocks, dtype):
    # On the main thread, while another walks the model.
    with torch.inference_mode():
        if action == "store by name":
            for block in blocks:
                host = block.velmora_wrapper_model
                set_attr_param(host, "linear1.weight", host.linear1.weight.to(dtype) * 2)
        elif action == "convert":
            inject(blocks)
        elif action == "eject":
            eject(blocks)
        else:
            # The README node across samplings.
            for _ in range(5):
                eject(blocks)
                inject(blocks)


def walk_state_dicts(blocks, stop, seen):
    # Walks the model again and again until told to stop.
    with torch.inference_mode():
        while not stop.is_set():
            seen.append(sorted(as_host_state(blocks.state_dict())))


def walk_to(blocks, stop, seen):
    # One cast of the whole model (checked once both threads are done).
    with torch.inference_mode():
        blocks.to(torch.float64)


THREAD_ACTIONS = ["store by name", "convert", "eject", "eject and convert again"]
WALKS = {"state_dict": walk_state_dicts, ".to()": walk_to}


@pytest.mark.parametrize("action", THREAD_ACTIONS)
@pytest.mark.parametrize("walk", list(WALKS))
def test_a_walk_meets_each_tensor_once_while_another_thread_moves_linear1(walk, action, fast_switches):
    # Thread A walks the model while thread B stores linear1.weight by name,
    # converts or ejects. On the host every state dict lists each tensor once,
    # and after .to() every tensor has the new dtype.
    expected = sorted(as_host_state(blocks_ready_for("convert").state_dict()))
    for trial in range(100):
        blocks = blocks_ready_for(action)
        stop, seen = threading.Event(), []
        errors = []
        start = threading.Barrier(2)

        def walker():
            try:
                start.wait()
                WALKS[walk](blocks, stop, seen)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        thread = threading.Thread(target=walker)
        thread.start()
        start.wait()
        act(action, blocks, torch.float64 if walk == ".to()" else torch.float32)
        stop.set()
        thread.join()
        assert not errors, (trial, errors)
        assert all(keys == expected for keys in seen), trial
        if walk == ".to()":
            state = as_host_state(blocks.state_dict())
            served = [getattr(block.linear1, name) for block in blocks for name in ("weight", "bias")]
            assert {t.dtype for t in list(state.values()) + served} == {torch.float64}, trial
            with torch.inference_mode():
                blocks[0](*(t.double() for t in inputs()))


def forward_on_another_thread(block):
    """Runs a forward of ``block`` on a worker thread; True once it finished (10 s at most)."""
    done = threading.Event()

    def run():
        with torch.inference_mode():
            block(*inputs())
        done.set()

    threading.Thread(target=run, daemon=True).start()
    return done.wait(timeout=10)


@pytest.mark.parametrize("forward_of", ["an unrelated model", "the same block"])
def test_a_state_dict_hook_that_waits_for_a_forward_on_another_thread(forward_of):
    # No lock is held while the hook runs: a model that shares nothing with
    # the one being saved never waits on it, and the same block runs as the
    # host does (a hook that writes to disk, or hands work to a worker).
    blocks = torch.nn.ModuleList([comfy_host(seed=0)])
    inject(blocks)
    other = torch.nn.ModuleList([comfy_host(seed=1)])
    inject(other)
    finished = []
    target = other[0] if forward_of == "an unrelated model" else blocks[0]
    blocks[0].register_state_dict_pre_hook(lambda module, prefix, keep_vars: finished.append(forward_on_another_thread(target)))
    blocks.state_dict()
    assert finished == [True]
    assert "qkv_w" in blocks[0]._parameters and "qkv_w" in other[0]._parameters


def test_a_load_leaves_no_record_behind():
    # The thread forgets each load once it is over, with its list of missing keys.
    from velmora.nn import split_linear

    blocks = torch.nn.ModuleList([comfy_host(seed=0)])
    inject(blocks)
    with torch.inference_mode():
        blocks.load_state_dict(blocks.state_dict())
    assert getattr(split_linear._THREAD_STATE, "loading", None) is None
    assert "qkv_w" in blocks[0]._parameters


def fail_once_in_a_load_pre_hook(host, state_dict):
    # A user's check on linear1 refuses the first load, after velmora's own pre-hook ran.
    refused = []

    def refuse_once(module, state_dict, prefix, *args):
        if not refused:
            refused.append(True)
            raise RuntimeError("refused by the user's check")

    host.linear1._register_load_state_dict_pre_hook(refuse_once, with_module=True)
    with pytest.raises(RuntimeError, match="refused by the user's check"):
        host.load_state_dict(state_dict)


def load_linear1_without_post_hooks(host, state_dict):
    # _load_from_state_dict runs the pre-hooks and never the post-hooks.
    linear1_state = {k[len("linear1."):]: v for k, v in state_dict.items() if k.startswith("linear1.")}
    host.linear1._load_from_state_dict(linear1_state, "", {}, True, [], [], [])


@pytest.mark.parametrize("unfinished_load", [fail_once_in_a_load_pre_hook, load_linear1_without_post_hooks])
def test_a_load_that_never_ends_leaves_nothing_for_the_next(unfinished_load):
    # A load cut short between linear1's pre- and post-hooks must not hand its
    # state dict to a later load of the layer: the later one loads its own.
    host = comfy_host(seed=0)
    vm.SingleStreamBlock(host)
    with torch.inference_mode():
        unfinished_load(host, {k: v + 100 for k, v in host.state_dict().items()})
        block = vm.SingleStreamBlock(host)
        source = vm.SingleStreamBlock(comfy_host(seed=7))
        block.load_state_dict(source.state_dict())
        assert torch.equal(block(*inputs()), source(*inputs()))
    assert torch.equal(host.linear1.weight, source.linear1.weight)


def test_a_registration_hook_that_waits_on_another_thread_during_a_conversion():
    # A process-wide parameter-registration hook is user code: no lock of
    # velmora's is held while it runs, so it may wait for a .to() of the same
    # host block on another thread (the host converted a second time, as
    # another ComfyUI clone's node does).
    from torch.nn.modules import module as torch_module

    host = comfy_host()
    vm.SingleStreamBlock(host)
    moved = threading.Event()

    def move_host():
        with torch.inference_mode():
            host.to(torch.float64)
        moved.set()

    seen = []

    def wait_for_the_move(module, name, param):
        if not seen:
            threading.Thread(target=move_host, daemon=True).start()
            seen.append(moved.wait(timeout=5))

    handle = torch_module.register_module_parameter_registration_hook(wait_for_the_move)
    try:
        with torch.inference_mode():
            vm.SingleStreamBlock(host)
    finally:
        handle.remove()
    assert all(seen)


class LinearWithoutHash(torch.nn.Linear):
    """A linear whose class compares by value and so has no hash; its forward is nn.Linear's."""

    def __eq__(self, other):
        return self is other


def test_a_linear1_of_a_class_without_hash_is_split_and_computes_as_the_host():
    host = comfy_host()
    with torch.inference_mode():
        plain = host.linear1
        host.linear1 = LinearWithoutHash(plain.in_features, plain.out_features)
        host.linear1.weight.copy_(plain.weight)
        host.linear1.bias.copy_(plain.bias)
        expected = host(*inputs())
        block = vm.SingleStreamBlock(host)
        assert "qkv_w" in block._parameters
        assert torch.equal(block(*inputs()), expected)


@pytest.mark.parametrize("strict", [True, False], ids=["strict", "non-strict"])
def test_a_host_state_dict_loads_while_another_thread_converts_the_host_block(strict):
    # The conversion lands after linear1's load pre-hook found it whole and
    # before linear1 loads: the tensors still load, into the block's pieces,
    # and none is unexpected, as on the host.
    blocks = torch.nn.ModuleList([comfy_host(seed=0)])
    host = blocks[0]
    inject(blocks)
    eject(blocks)
    converted = []

    def convert_on_another_thread(module, *args):
        def convert():
            with torch.inference_mode():
                converted.append(vm.SingleStreamBlock(host))

        thread = threading.Thread(target=convert)
        thread.start()
        thread.join(timeout=10)

    host.linear1.register_load_state_dict_pre_hook(convert_on_another_thread)
    loaded = comfy_host(seed=3)
    with torch.inference_mode():
        result = host.load_state_dict(loaded.state_dict(), strict=strict)
        assert not result.missing_keys and not result.unexpected_keys
        assert "qkv_w" in converted[0]._parameters
        assert_host_close(converted[0](*inputs()), loaded(*inputs()))


def on_another_thread(action):
    # Runs ``action`` on a worker thread and waits for it (10 s at most).
    thread = threading.Thread(target=action, daemon=True)
    thread.start()
    thread.join(timeout=10)
    assert not thread.is_alive(), "the other thread is stuck"


# How a host model is loaded, and what it is given: the host's state dict,
# or one whose linear1 weight has another shape (the host then raises).
LOAD_KWARGS = {"strict": {"strict": True}, "non-strict": {"strict": False}, "assign": {"assign": True}}
LOADED = {"host state dict": lambda state: state,
          "weight of another shape": lambda state: {**state, "0.linear1.weight": state["0.linear1.weight"][1:]}}


def host_model_load(blocks, loaded, kwargs):
    # (what the load answers, linear1's tensors and the model's output after it).
    with torch.inference_mode():
        try:
            result = blocks.load_state_dict(loaded, **kwargs)
            outcome = (result.missing_keys, result.unexpected_keys)
        except RuntimeError as error:
            outcome = str(error)
        host = blocks[0].velmora_wrapper_model if isinstance(blocks[0], vm.VelmoraModuleWrapper) else blocks[0]
        return outcome, [host.linear1.weight.clone(), host.linear1.bias.clone()], blocks[0](*inputs())


@pytest.mark.parametrize("loaded", list(LOADED))
@pytest.mark.parametrize("kwargs", list(LOAD_KWARGS))
@pytest.mark.parametrize("before_post_hook", ["eject", "eject and convert again"])
def test_a_host_model_loads_as_the_host_while_another_thread_ejects_and_converts(before_post_hook, kwargs, loaded):
    # The README node across samplings, on another thread, during a load of
    # the host model: a conversion lands after linear1's load pre-hook found it
    # whole and before it loads (its tensors are then the block's pieces), then
    # an eject, or an eject and another conversion, before velmora's load
    # post-hook. Every key loads, or the load raises, as on the host.
    state = LOADED[loaded]({"0." + k: v for k, v in comfy_host(seed=3).state_dict().items()})
    expected = host_model_load(torch.nn.ModuleList([comfy_host(seed=0)]), state, LOAD_KWARGS[kwargs])

    blocks = torch.nn.ModuleList([comfy_host(seed=0)])
    host = blocks[0]
    moves = {"pre": lambda: inject(blocks), "post": {
        "eject": lambda: eject(blocks),
        "eject and convert again": lambda: (eject(blocks), inject(blocks)),
    }[before_post_hook]}

    def move(when):
        def hook(*args):
            action = moves.pop(when, None)
            if action is not None:
                with torch.inference_mode():
                    on_another_thread(action)
        return hook

    # Registered before the first split, so that it runs before velmora's post-hook.
    host.linear1.register_load_state_dict_post_hook(move("post"))
    with torch.inference_mode():
        inject(blocks)
        eject(blocks)
    host.linear1.register_load_state_dict_pre_hook(move("pre"))
    got = host_model_load(blocks, state, LOAD_KWARGS[kwargs])
    assert not moves
    assert got[0] == expected[0]
    assert_same(got[1], expected[1])
    assert_host_close(got[2], expected[2])


# Loads of a host state dict that lacks linear1's tensors (the host misses
# them), and of one renamed under the wrapper (the host misses nothing).
def load_into_host_block(kind, split_it):
    host = comfy_host(kind)
    block = vm.SingleStreamBlock(host) if split_it else None
    state = {k: v for k, v in comfy_host(kind, seed=3).state_dict().items() if not k.startswith("linear1.")}
    return host, block, host, state


def load_renamed_into_a_model(kind, split_it):
    host = comfy_host(kind)
    block = vm.SingleStreamBlock(host)
    if not split_it:
        # The host's form of the same model: linear1 whole under the wrapper.
        set_attr_param(host, "linear1.weight", host.linear1.weight)
    model = torch.nn.ModuleList([block])
    state = {"0.velmora_wrapper_model." + k: v for k, v in comfy_host(kind, seed=3).state_dict().items()}
    return host, block, model, state


LOADS = {"host block without linear1": load_into_host_block, "renamed host state dict": load_renamed_into_a_model}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("strict", [True, False], ids=["strict", "non-strict"])
@pytest.mark.parametrize("load", list(LOADS))
def test_a_load_misses_what_the_host_misses(load, strict, kind):
    outcomes = []
    for split_it in (False, True):
        host, block, target, state = LOADS[load](kind, split_it)
        seen = []
        host.register_load_state_dict_post_hook(lambda module, keys: seen.append(list(keys.missing_keys)))
        with torch.inference_mode():
            try:
                result = target.load_state_dict(state, strict=strict)
                outcome = (result.missing_keys, result.unexpected_keys)
            except RuntimeError as error:
                outcome = str(error)
            outputs = [module(*inputs()) for module in (host, block) if module is not None]
        outcomes.append((outcome, seen, outputs))
    (expected, expected_seen, expected_outputs), (got, got_seen, got_outputs) = outcomes
    assert got == expected and got_seen == expected_seen
    # What was loaded before a strict load raised is loaded as on the host.
    for got_output in got_outputs:
        assert_host_close(got_output, expected_outputs[0])
    if load == "host block without linear1":
        assert ('"linear1.weight"' in expected) if strict else ("linear1.weight" in expected[0])


@pytest.mark.parametrize("end", ["converted", "converted then ejected"])
def test_a_converted_model_is_freed_without_the_cycle_collector(end, caplog, no_loaded_models):
    # As the host is: nothing velmora sets on a block or its layers refers
    # back to them, so the last reference gone frees the model, and ComfyUI's
    # model manager finds no model kept alive by cycles.
    caplog.set_level(logging.INFO)
    gc.collect()
    gc.disable()
    try:
        with torch.inference_mode():
            patcher = ModelPatcher(BaseModel(ModelConfig(), flux_tiny.load_tiny_comfy_model()), CPU, CPU)
            mm.load_models_gpu([patcher])
            flux = patcher.model.diffusion_model
            inject(flux.single_blocks)
            flux(*flux_tiny.tiny_comfy_inputs(flux))
            flux.state_dict()
            flux.to(torch.float32)
            modules = [weakref.ref(module) for module in patcher.model.modules()]
            if end == "converted then ejected":
                eject(flux.single_blocks)
        del patcher, flux
        assert [ref() for ref in modules if ref() is not None] == []
        mm.cleanup_models_gc()
    finally:
        gc.enable()
    assert "memory leak" not in caplog.text


def tied_parameter(convert):
    # One Parameter as the weight of both blocks' linear1, then .double().
    blocks = torch.nn.ModuleList([comfy_host(seed=0), comfy_host(seed=1)])
    blocks[1].linear1.weight = blocks[0].linear1.weight
    hosts = list(blocks)
    with torch.inference_mode():
        convert(blocks)
        blocks.double()
        while_converted = hosts[0].linear1.weight is hosts[1].linear1.weight
        eject(blocks)
        blocks.double()
    return (while_converted, hosts[0].linear1.weight is hosts[1].linear1.weight,
            sum(p.numel() for p in blocks.parameters()), hosts[0].linear1.weight)


def shared_linear1(convert):
    # One linear1 module in two blocks: each block's state dict lists it.
    blocks = torch.nn.ModuleList([comfy_host(seed=0), comfy_host(seed=1)])
    blocks[1].linear1 = blocks[0].linear1
    convert(blocks)
    return [as_host_state(block.state_dict()) for block in blocks]


def requires_grad_off(module_of, convert):
    # requires_grad_(False) on one module of the host block, as the host takes it.
    blocks = torch.nn.ModuleList([comfy_host()])
    host = blocks[0]
    convert(blocks)
    with torch.inference_mode():
        module_of(host).requires_grad_(False)
    read = {name: getattr(host.linear1, name).requires_grad for name in ("weight", "bias")}
    eject(blocks)
    return read, {name: p.requires_grad for name, p in host.named_parameters()}


def get_parameter(convert):
    blocks = torch.nn.ModuleList([comfy_host()])
    host = blocks[0]
    convert(blocks)
    parameter = host.get_parameter("linear1.weight")
    return type(parameter), parameter is host.linear1.weight, parameter


def functional_call(convert):
    blocks = torch.nn.ModuleList([comfy_host()])
    host = blocks[0]
    convert(blocks)
    with torch.inference_mode():
        replaced = {"linear1.weight": host.linear1.weight * 2, "linear1.bias": host.linear1.bias + 1}
        during = torch.func.functional_call(host, replaced, inputs())
        after = blocks[0](*inputs())
    return during, after, {name: type(t) for name, t in host.linear1._parameters.items()}


def saved_non_persistent_scale(convert):
    blocks = torch.nn.ModuleList([comfy_host("fp8-channel")])
    convert(blocks)
    return as_host_state(blocks.state_dict())


def post_hook_reads_the_weight(convert):
    blocks = torch.nn.ModuleList([comfy_host()])
    seen = []
    blocks[0].linear1.register_state_dict_post_hook(lambda module, state, prefix, meta: seen.append(state[prefix + "weight"]))
    convert(blocks)
    return as_host_state(blocks.state_dict()), seen


SMALLER_ITEMS = {
    "tied parameter, .double()": tied_parameter,
    "one linear1 in two blocks": shared_linear1,
    "requires_grad_ on the host block alone": functools.partial(requires_grad_off, lambda host: host),
    "requires_grad_ on linear1 alone": functools.partial(requires_grad_off, lambda host: host.linear1),
    "get_parameter by the host's name": get_parameter,
    "functional_call with the host's names": functional_call,
    "non-persistent scale": saved_non_persistent_scale,
    "state-dict post-hook on linear1": post_hook_reads_the_weight,
}


def assert_same(got, expected):
    if isinstance(expected, torch.Tensor):
        assert type(got) is type(expected) and got.dtype == expected.dtype and torch.equal(got, expected)
    elif isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_same(got[key], expected[key])
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            assert_same(a, b)
    else:
        assert got == expected


@pytest.mark.parametrize("item", list(SMALLER_ITEMS))
def test_a_split_linear1_answers_as_the_host(item):
    # The same steps on host blocks and on blocks the README's inject converted.
    expected = SMALLER_ITEMS[item](lambda blocks: None)
    got = SMALLER_ITEMS[item](inject)
    assert_same(got, expected)
