"""Converted ComfyUI models inside ComfyUI's model patcher: full and low-VRAM
loads with the loader's debug line, per-call casting, and LoRA patches merged
before conversion and given back by unpatch_model()."""

import copy
import logging

import pytest
import torch

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_, run
from hosts import comfy_flux_layers as comfy
from hosts import comfy_ops
from hosts.comfy_lora import random_lora_patches
from hosts.comfy_model_management import module_size
from hosts.comfy_model_patcher import ModelPatcher
from hosts.comfy_utils import set_attr_param
from hosts.package_layers import Fp8Linear
from velmora.nn import modules as vm

CPU = torch.device("cpu")


def comfy_model(dtype=torch.float32):
    return flux_tiny.build_tiny_comfy_flux(operations=comfy_ops.disable_weight_init, dtype=dtype)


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
    converted, counts = flux_tiny.converted_comfy_copy(comfy_model())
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
    host = comfy_model(torch.bfloat16)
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
def test_low_vram_load_on_cuda_brings_the_blocks_tensors_per_call():
    host = comfy_model()
    converted, _ = flux_tiny.converted_comfy_copy(host)
    device = torch.device("cuda")
    for model in (host, converted):
        loaded(model, lowvram_model_memory=module_size(model) // 2, device=device)
    assert converted.single_blocks[0].qkv_w.device.type == "cpu"
    inputs = inputs_on(device, host)
    expected = run(host, *inputs)
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, *inputs), expected, rtol=1e-2, atol=1e-2 * scale)


# --------------------------------------------------------------------------- weights given back


LINEAR1_WEIGHTS = ["single_blocks.0.linear1.weight", "single_blocks.1.linear1.weight"]


@pytest.mark.parametrize("keys", ["weights", "weights-and-biases"])
def test_unpatch_model_gives_linear1_its_weight_back(keys):
    model = comfy_model()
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
    assert "w_scale" not in host.linear1._buffers
    set_attr_param(block, "linear1.weight", weight)
    x, vec = rand(2, 9, 32, seed=1), rand(2, 32, seed=2)
    assert_host_close(run(block, x, vec, None), run(reference, x, vec, None))
    assert torch.equal(host.linear1.w_scale, w_scale) and "qkv_w_s" not in block._buffers

