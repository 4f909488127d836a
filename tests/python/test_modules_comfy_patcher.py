"""Converted ComfyUI models inside ComfyUI's model patcher: full and low-VRAM
loads with the loader's debug line, per-call casting, and LoRA patches merged
before conversion and given back by unpatch_model(). Then the stand-ins
themselves on a plain ComfyUI stack: the roads that load and unload a patched
model, object patches and missing attributes."""

import copy
import logging
import warnings

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_, run
from hosts import comfy_flux_layers as comfy
from hosts import comfy_model_management as mm
from hosts import comfy_ops
from hosts import comfy_utils
from hosts.comfy_lora import random_lora_patches
from hosts.comfy_model_base import load_model_weights
from hosts.comfy_model_management import module_size
from hosts.comfy_model_patcher import LowVramPatch, ModelPatcher
from hosts.comfy_utils import set_attr_param
from hosts.package_layers import Fp8Linear
from velmora.nn import modules as vm

CPU = torch.device("cpu")


def loaded(model, lowvram_model_memory=0, force_cast_weights=False, device=CPU):
    patcher = ModelPatcher(model, device, CPU)
    patcher.force_cast_weights = force_cast_weights
    patcher.patch_model(device, lowvram_model_memory=lowvram_model_memory)
    return patcher


def inputs_on(device, model, dtype=torch.float32):
    return tuple(t.to(device) for t in flux_tiny.tiny_comfy_inputs(model, dtype=dtype))


# --------------------------------------------------------------------------- printing


@pytest.mark.parametrize("load", ["full", "low-vram"])
def test_a_converted_model_loads_and_every_module_prints(load, caplog):
    converted, counts = flux_tiny.converted_comfy_copy(flux_tiny.build_tiny_comfy_model())
    assert counts["SingleStreamBlock"] == 2
    with caplog.at_level(logging.DEBUG, logger="hosts.comfy_model_patcher"):
        patcher = loaded(converted, lowvram_model_memory=0 if load == "full" else module_size(converted) // 2)
    assert patcher._memory_measurements.model_lowvram == (load == "low-vram")
    for name, module in converted.named_modules():
        assert repr(module)
    linear1 = converted.single_blocks[0].linear1
    assert repr(linear1) == (
        "Linear(in_features=32, out_features=224, bias=True, split into the block's qkv and mlp tensors)"
    )
    assert "single_blocks.0.velmora_wrapper_model.linear1 " + repr(linear1) in caplog.text
    assert repr(linear1) in repr(converted)


# --------------------------------------------------------------------------- low-VRAM loading


@pytest.mark.parametrize("fraction", [0.5, 0.0], ids=["partial", "nothing-fits"])
def test_low_vram_load_with_a_compute_dtype_matches_the_host(fraction):
    # bfloat16 weights computed in float32: the loader turns casting on for
    # every ComfyUI layer, and the block's split tensors must follow.
    host = flux_tiny.build_tiny_comfy_model(torch.bfloat16)
    converted, _ = flux_tiny.converted_comfy_copy(host)
    budget = max(1, int(fraction * module_size(host)))
    for model in (host, converted):
        patcher = loaded(model, lowvram_model_memory=budget, force_cast_weights=True)
        assert patcher._memory_measurements.model_lowvram
    # The block owns parameters and has children: the loader never lists it.
    names = [name for _, name, _, _ in patcher._load_list()]
    assert "single_blocks.0" not in names and "single_blocks.0.velmora_wrapper_model.linear1" in names
    assert converted.single_blocks[0].qkv_w.dtype == torch.bfloat16
    inputs = inputs_on(CPU, host)
    assert_host_close(run(converted, *inputs), run(host, *inputs))


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_a_low_vram_load_on_cuda_computes_what_the_host_computes():
    # (The patcher's device setter then moves the whole model, as ComfyUI's does.)
    # Built, loaded and run under inference mode, as ComfyUI runs a prompt.
    device = torch.device("cuda")
    with torch.inference_mode():
        host = flux_tiny.load_tiny_comfy_model()
        converted, _ = flux_tiny.converted_comfy_copy(host)
        for model in (host, converted):
            loaded(model, lowvram_model_memory=module_size(model) // 2, device=device)
        inputs = inputs_on(device, host)
        expected = host(*inputs)
        got = converted(*inputs)
    scale = expected.abs().max().item()
    torch.testing.assert_close(got, expected, rtol=1e-2, atol=1e-2 * scale)


# --------------------------------------------------------------------------- weights given back


LINEAR1_WEIGHTS = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight"]


@pytest.mark.parametrize("keys", ["weights", "weights-and-biases"])
def test_unpatch_model_gives_linear1_its_weight_back(keys):
    model = flux_tiny.build_tiny_comfy_model()
    plain = copy.deepcopy(model)
    patch_keys = LINEAR1_WEIGHTS + ["single_blocks.0.linear2.weight"]
    if keys == "weights-and-biases":
        patch_keys += [k.replace("weight", "bias") for k in LINEAR1_WEIGHTS]
    patcher = ModelPatcher(model, CPU, CPU)
    assert sorted(patcher.add_patches(random_lora_patches(model, patch_keys))) == sorted(patch_keys)
    patcher.patch_model(CPU)
    merged = copy.deepcopy(model)
    # Converted in place, as a node would convert the patcher's model.
    flux_tiny.replace_comfy_layers(model)
    inputs = flux_tiny.tiny_comfy_inputs(model)
    assert_host_close(run(model, *inputs), run(merged, *inputs))

    patcher.unpatch_model(CPU)
    expected = run(plain, *inputs)
    assert_host_close(run(model, *inputs), expected)
    # The LoRA mattered, and the block let go of its stale copies.
    assert (run(merged, *inputs) - expected).norm() > 0.05 * expected.norm()
    block = model.single_blocks[0]
    assert not any(name in block._parameters for name in ("qkv_w", "mlp_w", "qkv_b", "mlp_b"))
    torch.testing.assert_close(block.linear1.bias, plain.single_blocks[0].linear1.bias, rtol=0, atol=0)
    assert repr(block.linear1) == "Linear(in_features=32, out_features=224, bias=True)"
    # The next load finds a whole layer.
    patcher.patch_model(CPU)
    assert_host_close(run(model, *inputs), expected)


@pytest.mark.parametrize("weight_per_tensor", [True, False])
def test_an_fp8_linear1_given_its_weight_back_is_whole_again(weight_per_tensor):
    host = randomize_(comfy.SingleStreamBlock(32, 2, mlp_ratio=2.0))
    host.linear1 = Fp8Linear.from_linear(host.linear1, torch.float32, weight_per_tensor=weight_per_tensor)
    weight, w_scale = host.linear1.weight, host.linear1.w_scale
    reference = copy.deepcopy(host)
    # Split while it holds another weight (a merged LoRA, say), then given its own back.
    host.linear1.weight = torch.nn.Parameter((-weight.float()).to(weight.dtype), requires_grad=False)
    block = vm.SingleStreamBlock(host)
    assert not dict(host.linear1.named_buffers())
    set_attr_param(block, "linear1.weight", weight)
    x, vec = rand(2, 9, 32, seed=1), rand(2, 32, seed=2)
    assert_host_close(run(block, x, vec, None), run(reference, x, vec, None))
    assert torch.equal(host.linear1.w_scale, w_scale) and "qkv_w_s" not in block._buffers


# --------------------------------------------------------------------------- the stand-ins themselves


def torch_device():
    # ComfyUI's own choice: where unload_all_models() looks for loaded models.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mm.get_torch_device()


# Patched tensors that a half budget splits between merged and per-call weights.
SELF_TEST_KEYS = [
    "single_blocks.0.linear1.weight", "single_blocks.0.linear1.bias", "double_blocks.1.img_mlp.0.weight",
    "final_layer.linear.weight", "txt_in.weight", "vector_in.in_layer.bias",
]


def merged_by_hand(model, patches):
    merged = copy.deepcopy(model)
    with torch.no_grad():
        for key, adapter in patches.items():
            up, down = adapter.weights[0], adapter.weights[1]
            merged.get_parameter(key).add_((up @ down).reshape(merged.get_parameter(key).shape))
    return merged


def half(model):
    return module_size(model) // 2


def applied_per_call(model, keys):
    """The keys whose patch the loader left as a LowVramPatch on their module."""
    found = []
    for key in keys:
        module = model.get_submodule(key.rsplit(".", 1)[0])
        functions = module.weight_function + module.bias_function
        if any(isinstance(f, LowVramPatch) and f.key == key for f in functions):
            found.append(key)
    return found


# road: (load the patcher, unload it, the unload's calls into the patcher)
ROADS = {
    "patch_model": (
        lambda p, m, dev: p.patch_model(dev),
        lambda p: p.unpatch_model(CPU),
        [("unpatch_model", (CPU,), {})],
    ),
    "patch_model-low-vram": (
        lambda p, m, dev: p.patch_model(dev, lowvram_model_memory=half(m)),
        lambda p: p.unpatch_model(CPU),
        [("unpatch_model", (CPU,), {})],
    ),
    "detach": (
        lambda p, m, dev: p.patch_model(dev),
        lambda p: p.detach(),
        [("detach", (), {}), ("unpatch_model", (CPU,), {"unpatch_weights": True})],
    ),
    "load_models_gpu": (
        lambda p, m, dev: mm.load_models_gpu([p]),
        lambda p: mm.unload_all_models(),
        [("detach", (True,), {}), ("unpatch_model", (CPU,), {"unpatch_weights": True})],
    ),
    "load_models_gpu-low-vram": (
        lambda p, m, dev: mm.load_models_gpu([p]),
        lambda p: mm.unload_all_models(),
        [("detach", (True,), {}), ("unpatch_model", (CPU,), {"unpatch_weights": True})],
    ),
}


def spy_calls(monkeypatch, patcher, names):
    calls = []
    for name in names:
        method = getattr(patcher, name)

        def spy(*args, _name=name, _method=method, **kwargs):
            calls.append((_name, args, kwargs))
            return _method(*args, **kwargs)

        monkeypatch.setattr(patcher, name, spy)
    return calls


@pytest.mark.filterwarnings("ignore:torch.cuda.current_device")
@pytest.mark.parametrize("inplace", [False, True], ids=["new-parameters", "inplace-update"])
@pytest.mark.parametrize("road", list(ROADS))
def test_lora_patches_are_merged_on_load_and_given_back_on_unload(road, inplace, monkeypatch, no_loaded_models):
    load, unload, unload_calls = ROADS[road]
    device = torch_device()
    if road == "load_models_gpu-low-vram":
        if device.type == "cpu":
            pytest.skip("ComfyUI's model manager loads every model fully on a CPU load device")
        # Its budget from free memory is at least 128 MiB, more than this tiny
        # model: only ComfyUI's --novram state loads it partially.
        monkeypatch.setattr(mm, "vram_state", mm.VRAMState.NO_VRAM)
    model = flux_tiny.build_tiny_comfy_model()
    plain = copy.deepcopy(model)
    patches = random_lora_patches(model, SELF_TEST_KEYS)
    expected = run(merged_by_hand(model, patches).to(device), *inputs_on(device, model))
    before = dict(model.named_parameters())

    patcher = ModelPatcher(model, device, CPU, weight_inplace_update=inplace)
    assert sorted(patcher.add_patches(patches)) == sorted(SELF_TEST_KEYS)
    load(patcher, model, device)
    if road.startswith("load_models_gpu"):
        assert mm.loaded_models() == [patcher]
    low_vram = road.endswith("low-vram")
    assert patcher._memory_measurements.model_lowvram == low_vram
    per_call = applied_per_call(model, SELF_TEST_KEYS)
    # A low budget applies some or all patches at each call and merges the rest.
    assert bool(per_call) == low_vram and set(patcher.backup) == set(SELF_TEST_KEYS) - set(per_call)
    assert patcher.lowvram_patch_counter() == len(per_call)
    got = run(model, *inputs_on(device, model))
    torch.testing.assert_close(got, expected)
    plain_out = run(plain, *flux_tiny.tiny_comfy_inputs(plain))
    assert (got.cpu() - plain_out).norm() > 0.05 * plain_out.norm()

    calls = spy_calls(monkeypatch, patcher, ["detach", "unpatch_model"])
    unload(patcher)
    assert calls == unload_calls
    assert mm.current_loaded_models == []
    assert torch.equal(run(model, *flux_tiny.tiny_comfy_inputs(model)), plain_out)
    for key, p in model.named_parameters():
        assert torch.equal(p, plain.get_parameter(key)), key
    assert patcher.backup == {} and patcher.loaded_size() == 0
    for m in model.modules():
        assert not hasattr(m, "comfy_patched_weights") and not hasattr(m, "prev_comfy_cast_weights")
        assert getattr(m, "weight_function", []) == [] and getattr(m, "comfy_cast_weights", False) is False
    # In place, the model keeps its tensors; otherwise merged ones were new parameters.
    kept = {key for key in SELF_TEST_KEYS if model.get_parameter(key) is before[key]}
    if inplace:
        assert kept == set(SELF_TEST_KEYS)
    elif not low_vram:
        assert kept == set()


META = torch.device("meta")
MiB = 1024**2
GiB = 1024**3


@pytest.fixture
def free_memory_on(monkeypatch):
    """Has ComfyUI's model manager find ``free`` bytes free on ``device``, at
    the one function it asks (get_free_memory)."""

    def report(device, free):
        real = mm.get_free_memory

        def get_free_memory(dev=None, torch_free_too=False):
            if dev != device:
                return real(dev, torch_free_too)
            return (free, 0) if torch_free_too else free

        monkeypatch.setattr(mm, "get_free_memory", get_free_memory)

    return report


# (VRAM state, free memory, force_full_load) -> the budget partially_load gets
# (1e32: a full load); the model manager keeps 0.8 GiB + its reserve free.
BUDGETS = {
    "normal-vram": ("NORMAL_VRAM", 8 * GiB, False, lambda: 8 * GiB - mm.minimum_inference_memory()),
    "low-vram": ("LOW_VRAM", 8 * GiB, False, lambda: 8 * GiB - mm.minimum_inference_memory()),
    "little-free-memory": ("NORMAL_VRAM", 1 * GiB, False, lambda: 128 * MiB),
    "no-vram": ("NO_VRAM", 8 * GiB, False, lambda: 0.1),
    "force-full-load": ("NORMAL_VRAM", 1 * GiB, True, lambda: 1e32),
}


@pytest.mark.parametrize("case", list(BUDGETS))
def test_load_models_gpu_takes_its_low_vram_budget_from_the_free_memory(case, monkeypatch, free_memory_on,
                                                                       no_loaded_models):
    state, free, force_full_load, budget = BUDGETS[case]
    monkeypatch.setattr(mm, "vram_state", mm.VRAMState[state])
    free_memory_on(META, free)
    model = flux_tiny.build_tiny_comfy_model()
    patcher = ModelPatcher(model, META, CPU)
    calls = spy_calls(monkeypatch, patcher, ["partially_load"])
    mm.load_models_gpu([patcher], force_full_load=force_full_load)
    assert calls == [("partially_load", (META, budget()), {"force_patch_weights": False})]
    # Whatever the free memory, 128 MiB holds this tiny model: only NO_VRAM
    # loads it partially.
    assert patcher._memory_measurements.model_lowvram == (state == "NO_VRAM")
    assert mm.loaded_models() == [patcher]


def test_load_model_weights_fills_a_model_built_under_inference_mode(caplog):
    source = flux_tiny.build_tiny_comfy_flux(seed=1, operations=comfy_ops.disable_weight_init)
    sd = {"model.diffusion_model." + k: v for k, v in source.state_dict().items()}
    sd["model.diffusion_model.extra"] = torch.zeros(1)
    sd["first_stage_model.weight"] = torch.zeros(1)
    inputs = flux_tiny.tiny_comfy_inputs(source)
    # ComfyUI's loader builds and fills the model under inference mode.
    with torch.inference_mode(), caplog.at_level(logging.WARNING):
        model = flux_tiny.build_tiny_comfy_model()
        assert load_model_weights(model, sd, "model.diffusion_model.") is model
        got = run(model, *inputs)
    assert list(sd) == ["first_stage_model.weight"]
    assert "unet unexpected: ['extra']" in caplog.text and "unet missing" not in caplog.text
    assert torch.equal(got, run(source, *inputs))


def test_an_object_patch_is_swapped_in_by_patch_model_and_back_by_unpatch_model():
    model = flux_tiny.build_tiny_comfy_model()
    inputs = flux_tiny.tiny_comfy_inputs(model)
    expected = run(model, *inputs)
    original = model.single_blocks[0].mlp_act
    swapped = torch.nn.GELU()
    patcher = ModelPatcher(model, CPU, CPU)
    patcher.add_object_patch("single_blocks.0.mlp_act", swapped)
    assert patcher.get_model_object("single_blocks.0.mlp_act") is swapped and model.single_blocks[0].mlp_act is original
    patcher.patch_model(CPU)
    assert model.single_blocks[0].mlp_act is swapped
    assert patcher.object_patches_backup == {"single_blocks.0.mlp_act": original}
    assert not torch.equal(run(model, *inputs), expected)
    patcher.unpatch_model(CPU)
    assert model.single_blocks[0].mlp_act is original and patcher.object_patches_backup == {}
    assert torch.equal(run(model, *inputs), expected)


def object_patch_of_a_missing_attribute(model):
    patcher = ModelPatcher(model, CPU, CPU)
    patcher.add_object_patch("single_blocks.0.linear1.missing", torch.nn.Identity())
    patcher.patch_model(CPU)


MISSING = {
    "set_attr": lambda m: comfy_utils.set_attr(m, "single_blocks.0.linear1.missing", torch.zeros(1)),
    "set_attr_param": lambda m: comfy_utils.set_attr_param(m, "single_blocks.0.linear1.missing", torch.zeros(1)),
    "copy_to_param": lambda m: comfy_utils.copy_to_param(m, "single_blocks.0.linear1.missing", torch.zeros(1)),
    "get_attr": lambda m: comfy_utils.get_attr(m, "single_blocks.0.linear1.missing"),
    "object-patch": object_patch_of_a_missing_attribute,
}


@pytest.mark.parametrize("case", list(MISSING))
def test_a_missing_attribute_raises_as_in_comfyui(case):
    model = flux_tiny.build_tiny_comfy_model()
    with pytest.raises(AttributeError, match="'Linear' object has no attribute 'missing'"):
        MISSING[case](model)
    # Read before written: nothing was set.
    assert not hasattr(model.single_blocks[0].linear1, "missing")
