"""Replacements in hosts as people run them: PEFT LoRA, layerwise casting and
hooks, ComfyUI casting and run-time patches, user attention processors."""

import contextlib
import copy
import zlib

import pytest
import torch
from diffusers.hooks import HookRegistry, ModelHook, apply_group_offloading
from diffusers.hooks import group_offloading
from diffusers.models.attention_processor import FluxAttnProcessor2_0 as DiffusersFluxProcessor
from diffusers.models.attention_processor import FluxIPAdapterJointAttnProcessor2_0
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingle
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as HostDouble
from diffusers.models.normalization import AdaLayerNormZero
from peft import LoraConfig, inject_adapter_in_model
from peft.tuners.lora import LoraLayer as PeftLoraLayer
from peft.utils import get_peft_model_state_dict
from torch import nn
from torch.utils.flop_counter import FlopCounterMode

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_, rotary, run
from hosts import comfy_flux_layers as comfy
from hosts import comfy_ops
from hosts.package_layers import LoraLayer
from velmora.nn import modules as vm

DIM, HEADS, HEAD_DIM = 32, 2, 16


def double_inputs(img_tokens=10, txt_tokens=4):
    return dict(
        hidden_states=rand(2, img_tokens, DIM, seed=1),
        encoder_hidden_states=rand(2, txt_tokens, DIM, seed=2),
        temb=rand(2, DIM, seed=3),
        image_rotary_emb=rotary(img_tokens + txt_tokens, HEAD_DIM),
    )


def single_inputs(tokens=14):
    return dict(hidden_states=rand(2, tokens, DIM, seed=1), temb=rand(2, DIM, seed=3), image_rotary_emb=rotary(tokens, HEAD_DIM))


def convert(block):
    """The block with its layers and itself replaced, as the converter does it."""
    holder = nn.ModuleList([block])
    flux_tiny.replace_layers(holder)
    return holder[0]


def linear_names(module):
    return [name for name, m in module.named_modules() if type(m) is nn.Linear]


def inject_lora(module, names):
    # Random LoRA matrices (init_lora_weights=False), so that a dropped LoRA shows.
    config = LoraConfig(r=2, lora_alpha=4, target_modules=names, init_lora_weights=False)
    return inject_adapter_in_model(config, module)


# --------------------------------------------------------------------------- PEFT LoRA


BLOCKS = {
    "double": (lambda: randomize_(HostDouble(DIM, HEADS, HEAD_DIM)), double_inputs),
    "single": (lambda: randomize_(HostSingle(DIM, HEADS, HEAD_DIM)), single_inputs),
}

# Every linear of a diffusers Flux model, as LoRA files name them.
FLUX_LORA_TARGETS = [
    "to_q", "to_k", "to_v", "to_out.0", "add_q_proj", "add_k_proj", "add_v_proj", "to_add_out",
    "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj", "ff_context.net.2",
    "norm1.linear", "norm1_context.linear", "norm.linear", "proj_mlp", "proj_out",
]


def as_tuple(out):
    return out if isinstance(out, tuple) else (out,)


def assert_outputs_close(got, expected):
    for a, b in zip(as_tuple(got), as_tuple(expected), strict=True):
        assert_host_close(a, b)


@pytest.mark.parametrize("block", list(BLOCKS))
@pytest.mark.parametrize("order", ["lora-then-convert", "convert-then-lora"])
def test_peft_lora_on_every_linear(block, order):
    # Attention projections, the norms' linears, GELU's projection, proj_mlp, proj_out.
    build, inputs = BLOCKS[block]
    host = build()
    plain = copy.deepcopy(host)
    names = linear_names(host)
    if order == "lora-then-convert":
        reference = copy.deepcopy(inject_lora(host, names))
        rep = convert(host)
    else:
        reference = inject_lora(copy.deepcopy(host), names)
        rep = convert(host)
        inject_lora(rep, linear_names(rep))
        # The same LoRA matrices as the reference's, layer by layer.
        lora = dict(reference.named_parameters())
        with torch.no_grad():
            for name, p in rep.named_parameters():
                if ".lora_" in name:
                    p.copy_(lora[name.replace("velmora_wrapper_model.", "")])
    assert sum(isinstance(m, PeftLoraLayer) for m in rep.modules()) == len(names)
    expected = run(reference, **inputs())
    assert_outputs_close(run(rep, **inputs()), expected)
    # The LoRA is not negligible: without it the output is far off.
    first, first_plain = as_tuple(expected)[0], as_tuple(run(plain, **inputs()))[0]
    assert (first - first_plain).norm() > 0.05 * first.norm()


def test_tiny_flux_with_a_loaded_lora_matches_the_host():
    # The road of load_lora_weights: a LoRA state dict loaded into the transformer.
    source = inject_lora(flux_tiny.build_tiny_flux(), FLUX_LORA_TARGETS)
    model = flux_tiny.build_tiny_flux()
    model.load_lora_adapter(get_peft_model_state_dict(source), prefix=None, adapter_name="style")
    converted, counts = flux_tiny.converted_copy(model)
    assert counts["GELU"] == 4 and counts["AdaLayerNormZero"] == 4
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = run(model, **inputs)[0]
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, **inputs)[0], expected, rtol=3e-5, atol=3e-5 * scale)
    plain = run(flux_tiny.build_tiny_flux(), **inputs)[0]
    assert (expected - plain).norm() > 0.05 * expected.norm()


# --------------------------------------------------------------------------- hooks and layerwise casting


def test_tiny_flux_with_layerwise_float8_casting_matches_the_host():
    host = flux_tiny.build_tiny_flux()
    converted = flux_tiny.build_tiny_flux()
    for model in (host, converted):
        model.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn, compute_dtype=torch.float32)
    counts = flux_tiny.replace_layers(converted)
    assert counts["GELU"] == 4 and counts["FluxSingleTransformerBlock"] == 2
    # The linears the replacements would read are stored in float8.
    assert converted.single_transformer_blocks[0].proj_mlp.weight.dtype == torch.float8_e4m3fn
    inputs = flux_tiny.tiny_flux_inputs(host)
    expected = run(host, **inputs)[0]
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, **inputs)[0], expected, rtol=3e-5, atol=3e-5 * scale)


def scale_output(module, args, output):
    return output * 0.5


def shift_input(module, args):
    return (args[0] + 0.25,)


@pytest.mark.parametrize("hook", ["forward", "forward_pre"])
@pytest.mark.parametrize("linear", ["proj_mlp", "proj_out"])
def test_hooked_linears_of_the_single_block(hook, linear):
    host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM))
    target = getattr(host, linear)
    if hook == "forward":
        target.register_forward_hook(scale_output)
    else:
        target.register_forward_pre_hook(shift_input)
    reference = copy.deepcopy(host)
    assert_host_close(run(convert(host), **single_inputs()), run(reference, **single_inputs()))
    # The hook counts.
    target.__dict__["_forward_hooks"].clear()
    target.__dict__["_forward_pre_hooks"].clear()
    assert not torch.allclose(run(host, **single_inputs()), run(reference, **single_inputs()))


class ShiftOutput(ModelHook):
    """A diffusers hook on a block: its output, shifted."""

    def post_forward(self, module, output):
        return output + 0.125


def shift_output_hook(module):
    HookRegistry.check_if_exists_or_initialize(module).register_hook(ShiftOutput(), "shift")


def hook_message(replacement, host):
    return (
        "%s cannot run the hooks of the %s it replaces (module hooks, or a forward replaced by "
        "diffusers' hooks, group offloading or accelerate): its forward takes the place of the %s's. "
        "Convert the model first, then register hooks or enable offloading on the converted model"
        % (replacement, host, host)
    )


def shift_hidden_states(module, args, kwargs):
    # Blocks are called by keyword.
    return args, dict(kwargs, hidden_states=kwargs["hidden_states"] + 0.25)


HOST_HOOKS = {
    "diffusers-hook": shift_output_hook,
    "forward-hook": lambda m: m.register_forward_hook(scale_output),
    "forward-pre-hook": lambda m: m.register_forward_pre_hook(shift_hidden_states, with_kwargs=True),
}


@pytest.mark.parametrize("hook", list(HOST_HOOKS))
def test_a_hooked_block_is_refused_at_conversion(hook):
    host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM))
    reference = copy.deepcopy(host)
    HOST_HOOKS[hook](host)
    with pytest.raises(RuntimeError) as info:
        convert(host)
    assert str(info.value) == hook_message("FluxSingleTransformerBlock", "FluxSingleTransformerBlock")
    # Converted first, the block takes the hook as the host does.
    rep = convert(reference)
    hooked = copy.deepcopy(host)
    HOST_HOOKS[hook](rep)
    assert_host_close(run(rep, **single_inputs()), run(hooked, **single_inputs()))


class ScaledSingle(HostSingle):
    """A user's block class with a forward of its own."""

    def forward(self, *args, **kwargs):
        return 1.01 * super().forward(*args, **kwargs)


class ScaledDouble(HostDouble):
    def forward(self, *args, **kwargs):
        return tuple(1.01 * out for out in super().forward(*args, **kwargs))


class ScaledAdaLayerNormZero(AdaLayerNormZero):
    def forward(self, *args, **kwargs):
        return tuple(1.01 * out for out in super().forward(*args, **kwargs))


FLUX = "diffusers.models.transformers.transformer_flux"


@pytest.mark.parametrize(
    "replacement, make, host_path",
    [(vm.FluxSingleTransformerBlock, lambda: ScaledSingle(DIM, HEADS, HEAD_DIM), FLUX),
     (vm.FluxTransformerBlock, lambda: ScaledDouble(DIM, HEADS, HEAD_DIM), FLUX),
     (vm.FluxSingleTransformerBlock, lambda: HostDouble(DIM, HEADS, HEAD_DIM), FLUX),
     (vm.AdaLayerNormZero, lambda: ScaledAdaLayerNormZero(DIM), "diffusers.models.normalization"),
     (vm.RMSNorm, lambda: nn.LayerNorm(DIM), "diffusers.models.normalization")],
    ids=["single-subclass", "double-subclass", "double-as-single", "norm-subclass", "rms-norm-as-layer-norm"],
)
def test_a_module_of_another_class_is_refused_at_conversion(replacement, make, host_path):
    host = randomize_(make())
    processors = [m.processor for m in host.modules() if hasattr(m, "processor")]
    with pytest.raises(RuntimeError) as info:
        replacement(host)
    host_class = type(host)
    assert str(info.value) == (
        "%s cannot replace %s.%s: it computes what the forward of %s.%s computes, and this module is of another "
        "class or a subclass with a forward of its own. Leave this module unconverted"
        % (replacement.__name__, host_class.__module__, host_class.__qualname__, host_path,
           replacement.__name__))
    # Refused before the host's attention processor is exchanged.
    assert [m.processor for m in host.modules() if hasattr(m, "processor")] == processors


@pytest.mark.parametrize("hook", list(HOST_HOOKS))
@pytest.mark.parametrize("target", ["block", "layer-norm"])
def test_hooks_reaching_a_wrapped_module_after_conversion_run_with_it(hook, target):
    host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM))
    reference = copy.deepcopy(host)
    rep = convert(host)
    if target == "block":
        HOST_HOOKS[hook](reference)
        HOST_HOOKS[hook](rep.velmora_wrapper_model)
    else:
        reference.norm.norm.register_forward_hook(scale_output)
        rep.norm.norm.velmora_wrapper_model.register_forward_hook(scale_output)
    assert_host_close(run(rep, **single_inputs()), run(reference, **single_inputs()))


def comfy_single_block():
    return randomize_(comfy.SingleStreamBlock(DIM, HEADS, mlp_ratio=2.0))


def comfy_single_inputs():
    pe = comfy.EmbedND(HEAD_DIM, 10000, [4, 6, 6])(torch.zeros(2, 9, 3))
    return rand(2, 9, DIM, seed=1), rand(2, DIM, seed=2), pe


def test_hooks_on_both_a_replacement_and_its_wrapped_module_are_refused_at_call_time():
    rep = convert(randomize_(HostSingle(DIM, HEADS, HEAD_DIM)))
    rep.register_forward_hook(scale_output)
    rep.velmora_wrapper_model.register_forward_hook(scale_output)
    with pytest.raises(RuntimeError) as info:
        run(rep, **single_inputs())
    assert str(info.value) == (
        "FluxSingleTransformerBlock cannot run the hooks registered on the FluxSingleTransformerBlock it wraps "
        "(velmora_wrapper_model): calling the wrapped module would bypass its own hooks. "
        "Register the hooks on the FluxSingleTransformerBlock itself"
    )


@pytest.mark.parametrize("comfyui", [True, False], ids=["inference-mode", "no-grad"])
def test_hooks_on_the_host_of_a_split_block_run_with_its_split_linear1(comfyui):
    # The host runs with its hooks; its linear1 takes its tensors back first
    # and is called whole.
    mode = torch.inference_mode if comfyui else torch.no_grad
    with mode():
        host = comfy_single_block()
        reference = copy.deepcopy(host)
        rep = vm.SingleStreamBlock(host)
        inputs = comfy_single_inputs()
    reference.register_forward_hook(scale_output)
    host.register_forward_hook(scale_output)
    with mode():
        assert_host_close(rep(*inputs), reference(*inputs))
    assert "qkv_w" not in rep._parameters and "weight" in dict(host.linear1.named_parameters())


def test_a_lora_linear_whose_lora_layer_gains_hooks_is_called():
    # The embedder would otherwise read the base weight and skip the hook.
    host = randomize_(comfy.MLPEmbedder(8, DIM))
    host.in_layer = LoraLayer(host.in_layer)
    reference = copy.deepcopy(host)
    reference.in_layer.register_forward_hook(scale_output)
    rep = vm.MLPEmbedder(host)
    host.in_layer = vm.LoraLinear(host.in_layer)
    host.in_layer.velmora_wrapper_model.register_forward_hook(scale_output)
    x = rand(2, 8, seed=4)
    assert_host_close(run(rep, x), run(reference, x))


def count_onloads(monkeypatch):
    counter = []
    onload = group_offloading.ModuleGroup.onload_

    def counting_onload(group):
        counter.append(group)
        return onload(group)

    monkeypatch.setattr(group_offloading.ModuleGroup, "onload_", counting_onload)
    return counter


def test_block_level_group_offloading_is_enabled_after_conversion(monkeypatch):
    model = flux_tiny.build_tiny_flux()
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = run(model, **inputs)[0]
    offloaded = copy.deepcopy(model)
    offloading = dict(onload_device=torch.device("cpu"), offload_type="block_level", num_blocks_per_group=1)
    apply_group_offloading(offloaded, **offloading)
    with pytest.raises(RuntimeError) as info:
        flux_tiny.replace_layers(offloaded)
    assert str(info.value) == hook_message("FluxTransformerBlock", "FluxTransformerBlock")

    converted, _ = flux_tiny.converted_copy(model)
    apply_group_offloading(converted, **offloading)
    onloads = count_onloads(monkeypatch)
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, **inputs)[0], expected, rtol=3e-5, atol=3e-5 * scale)
    # The model's own group, then each of the 2 + 2 blocks.
    assert len(onloads) == 5


def test_leaf_level_group_offloading_after_conversion_onloads_the_norms(monkeypatch):
    # It hooks the RMS norms that the replacements wrap, since they own the weights.
    model = flux_tiny.build_tiny_flux()
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = run(model, **inputs)[0]
    converted, _ = flux_tiny.converted_copy(model)
    apply_group_offloading(converted, onload_device=torch.device("cpu"), offload_type="leaf_level")
    onloads = count_onloads(monkeypatch)
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, **inputs)[0], expected, rtol=3e-5, atol=3e-5 * scale)
    norm_q = converted.transformer_blocks[0].attn.norm_q.velmora_wrapper_model
    assert any(norm_q in group.modules or group.onload_leader is norm_q for group in onloads)


def comfy_double_block():
    return randomize_(comfy.DoubleStreamBlock(DIM, HEADS, mlp_ratio=2.0, qkv_bias=True))


def comfy_double_inputs():
    pe = comfy.EmbedND(HEAD_DIM, 10000, [4, 6, 6])(torch.zeros(2, 13, 3))
    return rand(2, 9, DIM, seed=1), rand(2, 4, DIM, seed=2), rand(2, DIM, seed=3), pe


def hooked_layer_norm_cases():
    # (host, where its layer norm is, how the block is converted, inputs)
    def diffusers_layers(host):
        # The block and its adaptive norm, the layer norm itself left alone.
        host.norm = vm.AdaLayerNormZeroSingle(host.norm)
        return vm.FluxSingleTransformerBlock(host)

    return {
        "diffusers-hooked-before-conversion": (
            lambda: randomize_(HostSingle(DIM, HEADS, HEAD_DIM)), "norm.norm", diffusers_layers, False,
        ),
        "diffusers-hooked-after-conversion": (
            lambda: randomize_(HostSingle(DIM, HEADS, HEAD_DIM)), "norm.norm", convert, True,
        ),
        "comfy-double-img-norm1": (comfy_double_block, "img_norm1", vm.DoubleStreamBlock, False),
        "comfy-double-txt-norm2": (comfy_double_block, "txt_norm2", vm.DoubleStreamBlock, False),
    }


@pytest.mark.parametrize("case", list(hooked_layer_norm_cases()))
def test_a_hooked_layer_norm_is_called_as_a_module(case):
    build, norm_name, convert_block, hook_after = hooked_layer_norm_cases()[case]
    host = build()
    reference = copy.deepcopy(host)
    reference.get_submodule(norm_name).register_forward_hook(scale_output)
    if not hook_after:
        host.get_submodule(norm_name).register_forward_hook(scale_output)
    rep = convert_block(host)
    if hook_after:
        # The replacement that now stands where the layer norm was.
        assert isinstance(rep.get_submodule(norm_name), vm.LayerNorm)
        rep.get_submodule(norm_name).register_forward_hook(scale_output)
    inputs = single_inputs() if isinstance(host, HostSingle) else comfy_double_inputs()
    if isinstance(inputs, dict):
        assert_outputs_close(run(rep, **inputs), run(reference, **inputs))
    else:
        assert_outputs_close(run(rep, *inputs), run(reference, *inputs))


@pytest.mark.parametrize("dtypes", [(torch.float32, torch.bfloat16), (torch.bfloat16, torch.float32)])
def test_a_plain_linear_of_another_dtype_fails_as_in_the_host(dtypes):
    # Only linears with a weight scale take the FP8 road; this one is the host's to refuse.
    from diffusers.models.activations import GELU as DiffusersGELU

    input_dtype, weight_dtype = dtypes
    host = DiffusersGELU(8, 8, approximate="tanh").to(weight_dtype)
    x = rand(2, 8, dtype=input_dtype)
    with pytest.raises(RuntimeError, match="dtype") as host_error:
        host(x)
    with pytest.raises(RuntimeError) as our_error:
        vm.GELU(host)(x)
    assert str(our_error.value) == str(host_error.value)


# --------------------------------------------------------------------------- ComfyUI casting and patches


class BiasScale:
    """A bias function, as ComfyUI attaches them."""

    def __call__(self, bias):
        return bias * 1.5


def comfy_linears(model):
    return [(name, m) for name, m in model.named_modules() if isinstance(m, comfy_ops.disable_weight_init.Linear)]


def host_name(name):
    return name.replace("velmora_wrapper_model.", "")


def attach_patches(model, skip=()):
    # The same patch for the same host layer, wherever the replacements put it.
    for name, m in comfy_linears(model):
        if "weight" not in dict(m.named_parameters(recurse=False)) or host_name(name) in skip:
            continue
        m.weight_function = [comfy_ops.LoraPatch(m.weight, seed=zlib.crc32(host_name(name).encode()))]
        m.bias_function = [BiasScale()]


def comfy_stack(operations, storage_dtype=None):
    model = flux_tiny.build_tiny_comfy_flux(operations=operations)
    if storage_dtype is not None:
        # A checkpoint stored in another dtype, computed in float32 by casting.
        for _, m in comfy_linears(model):
            m.weight.data = m.weight.data.to(storage_dtype)
    return model


@pytest.mark.parametrize(
    "case",
    ["manual-cast-bfloat16", "manual-cast-float8", "patched-before-conversion", "patched-at-run-time"],
)
def test_comfy_stack_with_casting_and_patches(case):
    if case.startswith("manual-cast"):
        storage = torch.bfloat16 if case.endswith("bfloat16") else torch.float8_e4m3fn
        model = comfy_stack(comfy_ops.manual_cast, storage)
    else:
        model = comfy_stack(comfy_ops.disable_weight_init)
    if case == "patched-before-conversion":
        attach_patches(model)
    converted, counts = flux_tiny.converted_comfy_copy(model)
    assert counts["SingleStreamBlock"] == 2 and counts["DoubleStreamBlock"] == 2 and counts["LastLayer"] == 1
    if case == "patched-at-run-time":
        # linear1 handed its tensors to the block; the rest is patched as ComfyUI does it.
        attach_patches(model, skip={"single_blocks.0.linear1", "single_blocks.1.linear1"})
        attach_patches(converted)
    inputs = flux_tiny.tiny_comfy_inputs(model)
    expected = run(model, *inputs)
    assert_host_close(run(converted, *inputs), expected)
    if case != "manual-cast-bfloat16":
        # The casts and patches matter: the plain stack differs.
        plain = comfy_stack(comfy_ops.disable_weight_init)
        assert (run(plain, *inputs) - expected).norm() > 0.01 * expected.norm()


def test_single_stream_block_keeps_a_patched_linear1_whole():
    host = randomize_(comfy.SingleStreamBlock(DIM, HEADS, mlp_ratio=2.0, operations=comfy_ops.disable_weight_init))
    attach_patches(host)
    reference = copy.deepcopy(host)
    rep = vm.SingleStreamBlock(host)
    assert "qkv_w" not in rep._parameters and "weight" in host.linear1._parameters
    x, vec = rand(2, 9, DIM, seed=1), rand(2, DIM, seed=2)
    pe = comfy.EmbedND(DIM // HEADS, 10000, [4, 6, 6])(torch.zeros(2, 9, 3))
    assert_host_close(run(rep, x, vec, pe), run(reference, x, vec, pe))


def double_input(module, args):
    return (args[0] * 2,)


def scale_linear_outputs(module, args, output):
    return output * 0.5 if isinstance(module, nn.Linear) else None


@contextlib.contextmanager
def global_hook(register, hook):
    handle = register(hook)
    try:
        yield
    finally:
        handle.remove()


# What reaches a split linear1 after conversion: on the layer (added to host and
# replacement alike), or around both runs.
LINEAR1_ADDITIONS = {
    # ComfyUI assigns a new list (the class holds the shared empty one).
    "weight-function": (lambda layer: setattr(layer, "weight_function", [lambda w: w * 1.5]), contextlib.nullcontext),
    "forward-hook": (lambda layer: layer.register_forward_hook(scale_output), contextlib.nullcontext),
    "forward-pre-hook": (lambda layer: layer.register_forward_pre_hook(double_input), contextlib.nullcontext),
    "global-forward-hook": (
        lambda layer: None,
        lambda: global_hook(torch.nn.modules.module.register_module_forward_hook, scale_linear_outputs),
    ),
    "global-forward-pre-hook": (
        lambda layer: None,
        lambda: global_hook(torch.nn.modules.module.register_module_forward_pre_hook, lambda m, args: None),
    ),
    "flop-counter": (lambda layer: None, lambda: FlopCounterMode(display=False)),
}


@pytest.mark.parametrize("addition", list(LINEAR1_ADDITIONS))
@pytest.mark.parametrize("comfyui", [True, False], ids=["inference-mode", "no-grad"])
def test_hooks_and_patches_reaching_a_split_linear1_apply_as_on_the_host(addition, comfyui):
    # The block calls linear1 as a module, which takes its tensors back first
    # and is called whole from then on. ComfyUI builds and runs the block
    # under inference mode.
    mode = torch.inference_mode if comfyui else torch.no_grad
    with mode():
        host = randomize_(comfy.SingleStreamBlock(DIM, HEADS, mlp_ratio=2.0, operations=comfy_ops.disable_weight_init))
        reference = copy.deepcopy(host)
        rep = vm.SingleStreamBlock(host)
        inputs = comfy_single_inputs()
        before = rep(*inputs)
    add, around = LINEAR1_ADDITIONS[addition]
    add(host.linear1)
    add(reference.linear1)
    with around(), mode():
        expected = reference(*inputs)
        got = rep(*inputs)
        again = rep(*inputs)
    assert_host_close(got, expected)
    assert torch.equal(again, got)
    assert "qkv_w" not in rep._parameters and "weight" in dict(host.linear1.named_parameters())
    if addition in ("weight-function", "forward-hook", "forward-pre-hook", "global-forward-hook"):
        # The addition counts: without it the block computes another result.
        assert not torch.allclose(got, before)


# --------------------------------------------------------------------------- attention processors


class HalvedFluxProcessor(DiffusersFluxProcessor):
    """A user's own processor: diffusers' Flux attention, halved."""

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        out = super().__call__(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        if isinstance(out, tuple):
            return tuple(0.5 * o for o in out)
        return 0.5 * out


@pytest.mark.parametrize("block", list(BLOCKS))
def test_a_users_processor_is_kept(block):
    build, inputs = BLOCKS[block]
    host = build()
    processor = HalvedFluxProcessor()
    host.attn.set_processor(processor)
    reference = copy.deepcopy(host)
    rep = convert(host)
    assert host.attn.processor is processor
    assert_outputs_close(run(rep, **inputs()), run(reference, **inputs()))


def test_ip_adapter_processor_output_joins_the_image_stream():
    host = randomize_(HostDouble(DIM, HEADS, HEAD_DIM))
    processor = FluxIPAdapterJointAttnProcessor2_0(DIM, 24, num_tokens=(3,), scale=0.7)
    randomize_(processor, seed=5)
    host.attn.set_processor(processor)
    reference = copy.deepcopy(host)
    rep = convert(host)
    assert host.attn.processor is processor
    kwargs = {"ip_hidden_states": [rand(2, 3, 24, seed=7)]}
    got = run(rep, **double_inputs(), joint_attention_kwargs=kwargs)
    expected = run(reference, **double_inputs(), joint_attention_kwargs=kwargs)
    for a, b in zip(got, expected):
        assert_host_close(a, b)
    # The third output counts: without the image prompt the image stream differs.
    without = run(reference, **double_inputs(), joint_attention_kwargs={"ip_hidden_states": [torch.zeros(2, 3, 24)]})
    assert not torch.allclose(without[1], expected[1])


def test_stock_processors_are_exchanged():
    host = HostDouble(DIM, HEADS, HEAD_DIM)
    assert type(host.attn.processor) is DiffusersFluxProcessor
    vm.FluxTransformerBlock(host)
    assert type(host.attn.processor) is vm.FluxAttnProcessor2_0
