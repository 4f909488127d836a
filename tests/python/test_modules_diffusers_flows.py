"""diffusers' loaders and model utilities around conversion, on the tiny Flux
model: what still works after conversion, what has to happen before it, and
what a user sees otherwise."""

import logging
import warnings

import pytest
import torch
from accelerate import cpu_offload_with_hook
from diffusers import FluxControlNetModel, FluxPipeline, FluxTransformer2DModel
from diffusers.models.attention_processor import FluxAttnProcessor2_0 as DiffusersFluxProcessor
from diffusers.models.attention_processor import FusedFluxAttnProcessor2_0 as DiffusersFusedProcessor
from peft import LoraConfig, inject_adapter_in_model
from peft.tuners.lora import LoraLayer as PeftLoraLayer
from peft.utils import get_peft_model_state_dict
from torch import nn

import flux_tiny
from helpers_modules import run
from velmora.nn import modules

# The q/k norms a Flux Control LoRA carries weights for.
CONTROL_NORMS = ("norm_q", "norm_k", "norm_added_q", "norm_added_k")


def pipeline(transformer):
    # The loader methods live on the pipeline; the tiny model is its only part.
    return FluxPipeline(
        scheduler=None, vae=None, text_encoder=None, tokenizer=None, text_encoder_2=None, tokenizer_2=None,
        transformer=transformer,
    )


def lora_file(targets, seed=3, norms=False, **source_config):
    """A LoRA state dict as load_lora_weights reads it (random LoRA matrices;
    with norms, new weights for the q/k norms as a Control LoRA has; trained on
    a model of TINY_CONFIG changed by ``source_config``)."""
    source = flux_tiny.build_tiny_flux(seed=seed, **source_config)
    config = LoraConfig(r=2, lora_alpha=4, target_modules=targets, init_lora_weights=False)
    inject_adapter_in_model(config, source)
    state = {"transformer." + k: v for k, v in get_peft_model_state_dict(source).items()}
    if norms:
        gen = torch.Generator().manual_seed(seed + 100)
        for name, p in flux_tiny.build_tiny_flux().named_parameters():
            if any(norm in name for norm in CONTROL_NORMS):
                state["transformer." + name] = 1.0 + 0.5 * torch.randn(p.shape, generator=gen)
    return state


BLOCK_TARGETS = ["to_q", "to_k", "to_v", "proj_mlp", "ff.net.2"]


def convert(transformer):
    """The README's conversion loop."""
    for i, block in enumerate(transformer.transformer_blocks):
        transformer.transformer_blocks[i] = modules.FluxTransformerBlock(block)
    for i, block in enumerate(transformer.single_transformer_blocks):
        transformer.single_transformer_blocks[i] = modules.FluxSingleTransformerBlock(block)
    return transformer


def convert_remaining(transformer):
    """The loop, skipping blocks that are already replacements."""
    for blocks, cls in (
        (transformer.transformer_blocks, modules.FluxTransformerBlock),
        (transformer.single_transformer_blocks, modules.FluxSingleTransformerBlock),
    ):
        for i, block in enumerate(blocks):
            if not isinstance(block, modules.VelmoraModuleWrapper):
                blocks[i] = cls(block)
    return transformer


def output(model, inputs):
    return run(model, **inputs)[0]


def assert_close_to(actual, expected):
    scale = expected.abs().max().item()
    torch.testing.assert_close(actual, expected, rtol=3e-5, atol=3e-5 * scale)


def differs(a, b):
    return (a - b).norm() > 0.05 * b.norm()


def host_and_converted(lora_files):
    """Two equal tiny models with the same LoRAs loaded, the second then converted."""
    pipes = []
    for _ in range(2):
        p = pipeline(flux_tiny.build_tiny_flux())
        for name, state in lora_files.items():
            p.load_lora_weights(dict(state), adapter_name=name)
        pipes.append(p)
    flux_tiny.replace_layers(pipes[1].transformer)
    return pipes


# What diffusers warns about a pipeline without text encoders, as these are.
NO_TEXT_ENCODER = "No LoRA keys associated to NoneType found with the prefix='text_encoder'"


@pytest.fixture
def diffusers_log():
    """Records what diffusers logs at warning level and above (it does not propagate)."""
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    root = logging.getLogger("diffusers")
    root.addHandler(handler)
    yield records
    root.removeHandler(handler)


# --------------------------------------------------------------------------- LoRA loaded before conversion

ADAPTER_STEPS = {
    # name: (steps on the pipeline, whether the output changes from adapter "a" alone)
    "switch": (lambda p: p.set_adapters("b"), True),
    "weights": (lambda p: p.set_adapters(["a", "b"], adapter_weights=[0.5, 1.5]), True),
    "fuse": (lambda p: p.fuse_lora(lora_scale=0.5), True),
    # diffusers leaves the unfused LoRA at the scale it was fused with.
    "fuse-unfuse": (lambda p: (p.fuse_lora(lora_scale=0.5), p.unfuse_lora()), True),
    "delete": (lambda p: p.delete_adapters("a"), True),
    "unload": (lambda p: p.unload_lora_weights(), True),
    "disable": (lambda p: p.disable_lora(), True),
}


@pytest.mark.parametrize("step", list(ADAPTER_STEPS))
def test_adapters_loaded_before_conversion_work_after_it(step):
    host, converted = host_and_converted(
        {"a": lora_file(BLOCK_TARGETS, seed=3), "b": lora_file(BLOCK_TARGETS + ["x_embedder"], seed=4)}
    )
    for p in (host, converted):
        p.set_adapters("a")
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    before = output(host.transformer, inputs)
    assert_close_to(output(converted.transformer, inputs), before)
    steps, changes = ADAPTER_STEPS[step]
    for p in (host, converted):
        steps(p)
    expected = output(host.transformer, inputs)
    assert_close_to(output(converted.transformer, inputs), expected)
    assert bool(differs(expected, before)) == changes
    if step == "fuse-unfuse":
        # The base weights are the plain model's again.
        plain = flux_tiny.build_tiny_flux().transformer_blocks[0].attn.to_q.weight
        unfused = converted.transformer.transformer_blocks[0].attn.to_q.base_layer.weight
        torch.testing.assert_close(unfused, plain, rtol=0, atol=1e-6)


@pytest.mark.parametrize("step", ["unload_lora_weights", "fuse_lora-unfuse_lora"])
def test_control_lora_norms_are_not_restored_after_conversion(step, diffusers_log):
    host, converted = host_and_converted({"control": lora_file(["to_q", "to_k"], norms=True)})
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    plain_model = flux_tiny.build_tiny_flux()
    plain = output(plain_model, inputs)
    diffusers_log.clear()
    for p in (host, converted):
        if step == "unload_lora_weights":
            p.unload_lora_weights()
        else:
            p.fuse_lora()
            p.unfuse_lora()
    plain_norms = {n: p for n, p in plain_model.named_parameters() if any(k in n for k in CONTROL_NORMS)}
    assert len(plain_norms) == 12
    host_params = dict(host.transformer.named_parameters())
    converted_params = {
        n.replace("velmora_wrapper_model.", ""): p for n, p in converted.transformer.named_parameters()
    }
    control = lora_file(["to_q", "to_k"], norms=True)
    for name, weight in plain_norms.items():
        # The host puts its norms back; the converted model keeps the LoRA's.
        assert torch.equal(host_params[name], weight)
        assert torch.equal(converted_params[name], control["transformer." + name])
    if step == "unload_lora_weights":
        assert torch.equal(output(host.transformer, inputs), plain)
    assert differs(output(converted.transformer, inputs), output(host.transformer, inputs))
    # Nothing tells the user.
    assert not diffusers_log


def test_hotswap_after_conversion_raises_and_diffusers_deletes_the_adapter():
    first = lora_file(BLOCK_TARGETS, seed=3)
    host, converted = host_and_converted({"style": first})
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    with_lora = output(host.transformer, inputs)
    with pytest.raises(KeyError) as info:
        converted.load_lora_weights(lora_file(BLOCK_TARGETS, seed=5), adapter_name="style", hotswap=True)
    assert str(info.value) == "'transformer_blocks.0.attn.to_q.lora_A.style.weight'"
    assert "style" not in converted.transformer.peft_config
    # The model runs on without any LoRA.
    host.unload_lora_weights()
    assert differs(with_lora, output(host.transformer, inputs))
    assert_close_to(output(converted.transformer, inputs), output(host.transformer, inputs))
    # Before conversion the same swap works.
    swapped = pipeline(flux_tiny.build_tiny_flux())
    swapped.load_lora_weights(dict(first), adapter_name="style")
    swapped.load_lora_weights(lora_file(BLOCK_TARGETS, seed=5), adapter_name="style", hotswap=True)
    assert differs(output(swapped.transformer, inputs), with_lora)


# --------------------------------------------------------------------------- LoRA loaded after conversion

TOP_LEVEL = ["x_embedder", "context_embedder"]


# PEFT's error when no target of a LoRA without metadata names a layer of the converted model.
TARGETS_NOT_FOUND = "} not found in the base model. Please check the target modules and try again."
# With LoRA layers in the model, PEFT leaves their children out of its matching and says this instead.
NO_MODULES_TARGETED = (
    "No modules were targeted for adaptation. This might be caused by a combination of mismatched target modules "
    "and excluded modules. Please check your `target_modules` and `exclude_modules` configuration. You may also "
    "have only targeted modules that are marked to be saved (`modules_to_save`)."
)


@pytest.mark.parametrize("loaded_before", [False, True])
def test_a_blocks_only_lora_loaded_after_conversion_is_refused(loaded_before):
    earlier = {"a": lora_file(BLOCK_TARGETS, seed=7), "c": lora_file(BLOCK_TARGETS, seed=8)} if loaded_before else {}
    host, converted = host_and_converted(earlier)
    if loaded_before:
        for p in (host, converted):
            p.set_adapters("c")
    model = converted.transformer
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = output(host.transformer, inputs)
    layers = lora_layers(model)
    with pytest.raises(ValueError) as info:
        converted.load_lora_weights(lora_file(["to_q", "to_k"]), adapter_name="style")
    message = str(info.value)
    if loaded_before:
        assert message == NO_MODULES_TARGETED
    else:
        assert message.startswith("Target modules {") and message.endswith(TARGETS_NOT_FOUND)
        assert "'transformer_blocks.0.attn.to_q'" in message
    # PEFT raises before it injects or activates anything: the model is as it was.
    assert "style" not in getattr(model, "peft_config", {})
    assert lora_layers(model) == layers
    assert converted.get_active_adapters() == (["c"] if loaded_before else [])
    assert_close_to(output(model, inputs), expected)


# The suffixes diffusers' Flux training scripts target; their files keep them in the adapter metadata.
ATTENTION_TARGETS = ["to_q", "to_k", "to_v", "to_out.0"]


def attention_lora_config():
    return LoraConfig(r=4, lora_alpha=4, target_modules=ATTENTION_TARGETS, init_lora_weights=False)


def saved_with_metadata(directory):
    """A LoRA file as diffusers' training scripts save it: save_lora_weights with the adapter metadata."""
    source = flux_tiny.build_tiny_flux(seed=3)
    source.add_adapter(attention_lora_config())
    FluxPipeline.save_lora_weights(
        directory, transformer_lora_layers=get_peft_model_state_dict(source),
        transformer_lora_adapter_metadata=source.peft_config["default"].to_dict(),
    )
    return str(directory), {"weight_name": "pytorch_lora_weights.safetensors"}


def every_linear_control_lora(directory):
    # A LoRA on every linear layer, the final proj_out among them, with a Control LoRA's norm weights.
    linears = [name for name, m in flux_tiny.build_tiny_flux().named_modules() if isinstance(m, nn.Linear)]
    assert "proj_out" in linears
    return lora_file(linears, norms=True), {}


HOST_LORAS = {
    # name: (the LoRA as load_lora_weights takes it, the first block tensor it names,
    #        whether PEFT injects layers into the converted double and single blocks)
    "saved-with-metadata": (
        saved_with_metadata, "transformer_blocks.0.attn.to_k.lora_A.style.weight", (True, True)
    ),
    # Without metadata the targets are full host names: those in blocks match nothing,
    # the final proj_out matches the single blocks' proj_out by suffix.
    "every-linear-control": (
        every_linear_control_lora, "transformer_blocks.0.norm1.linear.lora_A.style.weight", (False, True)
    ),
    "blocks-and-top-level": (
        lambda directory: (lora_file(BLOCK_TARGETS + TOP_LEVEL), {}),
        "transformer_blocks.0.attn.to_q.lora_A.style.weight",
        (False, False),
    ),
}


def host_lora_message(key):
    return (
        "FluxTransformerBlock cannot load %r: it names a LoRA layer as the unconverted model does, and the "
        "layers are now under 'transformer_blocks.0.velmora_wrapper_model.'. Load LoRAs before converting the "
        "model" % key
    )


def lora_layers(model):
    return [m for m in model.modules() if isinstance(m, PeftLoraLayer)]


@pytest.mark.parametrize("low_cpu_mem_usage", [True, False])
@pytest.mark.parametrize("kind", list(HOST_LORAS))
def test_a_lora_made_for_the_host_is_refused_after_conversion(kind, low_cpu_mem_usage, tmp_path):
    make, first_key, injected = HOST_LORAS[kind]
    lora, kwargs = make(tmp_path)
    kwargs.update(adapter_name="style", low_cpu_mem_usage=low_cpu_mem_usage)
    host = pipeline(flux_tiny.build_tiny_flux())
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    plain = output(host.transformer, inputs)
    host.load_lora_weights(lora, **kwargs)
    assert differs(output(host.transformer, inputs), plain)

    model = convert(flux_tiny.build_tiny_flux())
    before = output(model, inputs)
    with pytest.raises(RuntimeError) as info:
        pipeline(model).load_lora_weights(lora, **kwargs)
    assert str(info.value) == host_lora_message(first_key)
    # diffusers deleted the adapter from every layer PEFT had injected, and left those layers empty.
    for blocks, expected in zip((model.transformer_blocks, model.single_transformer_blocks), injected):
        assert all(any(isinstance(m, PeftLoraLayer) for m in block.modules()) == expected for block in blocks)
    assert "style" not in getattr(model, "peft_config", {})
    assert not any(layer.lora_A or layer.lora_B for layer in lora_layers(model))
    for _ in range(2):
        assert torch.equal(output(model, inputs), before)
    assert_close_to(before, plain)


def test_a_refused_lora_leaves_the_adapters_loaded_before_conversion(tmp_path):
    host, converted = host_and_converted({"a": lora_file(BLOCK_TARGETS, seed=7)})
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    lora, kwargs = saved_with_metadata(tmp_path)
    with pytest.raises(RuntimeError) as info:
        converted.load_lora_weights(lora, adapter_name="style", **kwargs)
    assert str(info.value) == host_lora_message("transformer_blocks.0.attn.to_k.lora_A.style.weight")
    model = converted.transformer
    assert list(model.peft_config) == ["a"]
    assert all(layer.active_adapters == ["a"] for layer in lora_layers(model) if layer.lora_A)
    assert not any("style" in layer.lora_A for layer in lora_layers(model))
    assert_close_to(output(model, inputs), output(host.transformer, inputs))
    # Deleting "a" activates nothing that was never loaded.
    for p in (host, converted):
        p.delete_adapters("a")
    assert not any(layer.active_adapters for layer in lora_layers(model))
    assert_close_to(output(model, inputs), output(host.transformer, inputs))


def control_lora_file():
    """A Flux Control LoRA: every linear adapted, x_embedder's for twice the model's input channels
    (the control latents join the image latents), and new q/k norm weights."""
    linears = [name for name, m in flux_tiny.build_tiny_flux().named_modules() if isinstance(m, nn.Linear)]
    channels = flux_tiny.TINY_CONFIG["in_channels"]
    return lora_file(linears, seed=5, norms=True, in_channels=2 * channels, out_channels=channels)


def restore_x_embedder(transformer):
    """The documented steps: put back the x_embedder that diffusers widened for a refused Control LoRA."""
    weight = transformer._overwritten_params["x_embedder.weight"]
    bias = transformer._overwritten_params["x_embedder.bias"]
    transformer.x_embedder = nn.Linear(weight.shape[1], weight.shape[0], device=weight.device, dtype=weight.dtype)
    transformer.x_embedder.load_state_dict({"weight": weight, "bias": bias})
    transformer.register_to_config(in_channels=weight.shape[1])


def restore_x_embedder_base_layer(transformer):
    """The documented steps when an earlier adapter targets x_embedder: diffusers widened its base layer."""
    weight = transformer._overwritten_params["base_layer.weight"]
    bias = transformer._overwritten_params["base_layer.bias"]
    base = nn.Linear(weight.shape[1], weight.shape[0], device=weight.device, dtype=weight.dtype)
    transformer.x_embedder.base_layer = base
    transformer.x_embedder.base_layer.load_state_dict({"weight": weight, "bias": bias})


LATE_LORAS = {
    # name: (the LoRA as load_lora_weights takes it, the first block tensor it names,
    #        get_active_adapters() after the refusal)
    "saved-with-metadata": (saved_with_metadata, "transformer_blocks.0.attn.to_k.lora_A.late.weight", ["a"]),
    # PEFT's emptied layers on the top-level linears come first in the model, and hold no adapter.
    "blocks-and-top-level": (
        lambda directory: (lora_file(BLOCK_TARGETS + TOP_LEVEL, seed=5), {}),
        "transformer_blocks.0.attn.to_q.lora_A.late.weight",
        [],
    ),
    "control": (
        lambda directory: (control_lora_file(), {}), "transformer_blocks.0.norm1.linear.lora_A.late.weight", []
    ),
}


@pytest.mark.parametrize("late", list(LATE_LORAS))
def test_what_a_refused_lora_changes_and_how_to_put_it_back(late, tmp_path):
    host, converted = host_and_converted({"a": lora_file(BLOCK_TARGETS, seed=3), "c": lora_file(BLOCK_TARGETS, seed=4)})
    for p in (host, converted):
        p.set_adapters("c")
    model = converted.transformer
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = output(host.transformer, inputs)
    assert_close_to(output(model, inputs), expected)
    config = dict(model.config)
    make, first_key, active = LATE_LORAS[late]
    lora, kwargs = make(tmp_path)
    with pytest.raises(RuntimeError) as info:
        converted.load_lora_weights(lora, adapter_name="late", **kwargs)
    assert str(info.value) == host_lora_message(first_key)
    # PEFT made the new adapter the only active one before the load was refused; as diffusers
    # deletes it, each LoRA layer activates the first adapter (by name) it holds, if any.
    assert all(layer.active_adapters == (["a"] if layer.lora_A else []) for layer in lora_layers(model))
    assert converted.get_active_adapters() == active
    # diffusers widens x_embedder for a Control LoRA before it loads the LoRA.
    widened = late == "control"
    assert model.config.in_channels == (16 if widened else 8)
    if widened:
        with pytest.raises(RuntimeError, match=r"^mat1 and mat2 shapes cannot be multiplied \(24x8 and 16x32\)$"):
            output(model, inputs)
        restore_x_embedder(model)
    else:
        assert differs(output(model, inputs), expected)
    # With the former adapters chosen again the model is as it was (diffusers loads a Control
    # LoRA's norm weights only after the LoRA, so they never were).
    converted.set_adapters("c")
    assert converted.get_active_adapters() == ["c"]
    assert dict(model.config) == config and model.config.in_channels == 8
    assert_close_to(output(model, inputs), expected)


def test_a_refused_control_lora_over_an_x_embedder_adapter_is_put_back_in_its_base_layer():
    host, converted = host_and_converted({"a": lora_file(BLOCK_TARGETS + TOP_LEVEL, seed=3)})
    model = converted.transformer
    inputs = flux_tiny.tiny_flux_inputs(model)
    before = output(model, inputs)
    assert_close_to(before, output(host.transformer, inputs))
    with pytest.raises(RuntimeError, match="^FluxTransformerBlock cannot load "):
        converted.load_lora_weights(control_lora_file(), adapter_name="late")
    # Under the PEFT layer diffusers widens the base layer alone and leaves the config as it was.
    assert isinstance(model.x_embedder, PeftLoraLayer) and model.config.in_channels == 8
    with pytest.raises(RuntimeError, match=r"^mat1 and mat2 shapes cannot be multiplied \(24x8 and 16x32\)$"):
        output(model, inputs)
    with pytest.raises(KeyError, match="^'x_embedder.weight'$"):
        restore_x_embedder(model)
    restore_x_embedder_base_layer(model)
    assert "a" in model.x_embedder.lora_A
    assert torch.equal(output(model, inputs), before)


def test_a_refused_lora_leaves_model_offloading_off(tmp_path):
    _, converted = host_and_converted({"a": lora_file(BLOCK_TARGETS, seed=3)})
    # The hook enable_model_cpu_offload() gives each model (it needs an accelerator to do so itself).
    cpu_offload_with_hook(converted.transformer, execution_device="cpu")
    assert hasattr(converted.transformer, "_hf_hook")
    lora, kwargs = saved_with_metadata(tmp_path)
    with pytest.raises(RuntimeError, match="^FluxTransformerBlock cannot load "):
        converted.load_lora_weights(lora, adapter_name="late", **kwargs)
    # diffusers takes offloading off for a load and puts it back only after a load that succeeds.
    assert not hasattr(converted.transformer, "_hf_hook")


@pytest.mark.parametrize("conversion", ["blocks", "full"])
def test_control_lora_norms_loaded_after_conversion_are_ignored(conversion, diffusers_log):
    # A LoRA whose layers are all outside the blocks loads; its norm weights do not.
    state = lora_file(TOP_LEVEL, norms=True)
    norm_keys = [k for k in state if any(n in k for n in CONTROL_NORMS)]
    assert len(norm_keys) == 12
    without_norms = {k: v for k, v in state.items() if k not in norm_keys}
    host = pipeline(flux_tiny.build_tiny_flux())
    host.load_lora_weights(dict(without_norms), adapter_name="control")
    model = flux_tiny.build_tiny_flux()
    if conversion == "blocks":
        convert(model)
    else:
        flux_tiny.replace_layers(model)
    diffusers_log.clear()
    pipeline(model).load_lora_weights(dict(state), adapter_name="control")
    warnings = [r.getMessage() for r in diffusers_log if not r.getMessage().startswith(NO_TEXT_ENCODER)]
    assert len(warnings) == 1
    assert warnings[0].startswith(
        "Unsupported keys found in state dict when trying to load normalization layers into the transformer. "
        "The following keys will be ignored:\n"
    )
    assert all(repr(k.removeprefix("transformer.")) in warnings[0] for k in norm_keys)
    inputs = flux_tiny.tiny_flux_inputs(host.transformer)
    expected = output(host.transformer, inputs)
    assert_close_to(output(model, inputs), expected)
    # Loaded before conversion, the norm weights change the output.
    whole = pipeline(flux_tiny.build_tiny_flux())
    whole.load_lora_weights(dict(state), adapter_name="control")
    assert differs(output(whole.transformer, inputs), expected)


def copy_lora_matrices(host, model):
    """Gives the converted model's LoRA layers the host's LoRA matrices; each host matrix must have a place."""
    host_lora = {n: p for n, p in host.named_parameters() if ".lora_" in n}
    with torch.no_grad():
        for name, p in model.named_parameters():
            if ".lora_" in name:
                p.copy_(host_lora.pop(name.replace("velmora_wrapper_model.", "")))
    assert not host_lora


def test_a_lora_added_after_conversion_computes_as_on_the_host():
    host = flux_tiny.build_tiny_flux()
    model = convert(flux_tiny.build_tiny_flux())
    inputs = flux_tiny.tiny_flux_inputs(host)
    plain = output(host, inputs)
    for m in (host, model):
        m.add_adapter(attention_lora_config(), adapter_name="style")
    copy_lora_matrices(host, model)
    assert "transformer_blocks.0.velmora_wrapper_model.attn.to_q.lora_A.style.weight" in dict(model.named_parameters())
    expected = output(host, inputs)
    assert differs(expected, plain)
    assert_close_to(output(model, inputs), expected)


# Targets naming layers inside modules that the full conversion replaces (AdaLayerNormZero,
# AdaLayerNormZeroSingle, GELU), by the host's paths and by the converted model's.
HOST_PATHS = ["to_q", "norm1.linear", "norm.linear", "ff.net.0.proj"]
CONVERTED_PATHS = [
    "to_q", "norm1.velmora_wrapper_model.linear", "norm.velmora_wrapper_model.linear",
    "ff.net.0.velmora_wrapper_model.proj",
]

ADDED_TARGETS = {
    # name: (conversion, the host's target_modules, the converted model's,
    #        whether PEFT adapts the layers it adapts on the host)
    "blocks-host-paths": (convert, HOST_PATHS, HOST_PATHS, True),
    # PEFT matches a target as the end of a module's name: these paths cross a replacement's
    # velmora_wrapper_model and match nothing; with to_q matching, PEFT says nothing.
    "full-host-paths": (flux_tiny.replace_layers, HOST_PATHS, HOST_PATHS, False),
    "full-converted-paths": (flux_tiny.replace_layers, HOST_PATHS, CONVERTED_PATHS, True),
    "full-single-names": (flux_tiny.replace_layers, ["linear", "proj"], ["linear", "proj"], True),
}


# LoraConfig's per-module keys match as its targets do; norm1.linear is inside a replaced AdaLayerNormZero.
OTHER_KEYS = {
    # name: (the converted model's extra LoraConfig keys, the rank of every norm1.linear (None: not
    #        adapted), what PEFT warns)
    "rank_pattern-host-path": (dict(rank_pattern={"norm1.linear": 8}), 2, None),
    "rank_pattern-converted-path": (dict(rank_pattern={"norm1.velmora_wrapper_model.linear": 8}), 8, None),
    "exclude-host-path": (
        dict(exclude_modules=["norm1.linear"]), 2,
        "You have passed exclude_modules={'norm1.linear'} but no modules were excluded. "
        "Please check that exclude_modules was set correctly.",
    ),
    "exclude-converted-path": (dict(exclude_modules=["norm1.velmora_wrapper_model.linear"]), None, None),
}


@pytest.mark.parametrize("case", list(OTHER_KEYS))
def test_add_adapter_pattern_keys_match_the_converted_names(case):
    keys, rank, warning = OTHER_KEYS[case]
    model = flux_tiny.build_tiny_flux()
    flux_tiny.replace_layers(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.add_adapter(
            LoraConfig(r=2, lora_alpha=4, target_modules=["to_q", "linear"], init_lora_weights=False, **keys), "style"
        )
    assert [str(w.message) for w in caught] == ([] if warning is None else [warning])
    ranks = {name: m.r["style"] for name, m in model.named_modules() if isinstance(m, PeftLoraLayer)}
    norm1_ranks = [r for name, r in ranks.items() if ".norm1." in name]
    assert norm1_ranks == ([] if rank is None else [rank, rank])
    assert any(name.endswith(".to_q") for name in ranks)


@pytest.mark.parametrize("converted_path", [False, True])
def test_add_adapter_regex_target_matches_the_whole_converted_name(converted_path):
    model = flux_tiny.build_tiny_flux()
    flux_tiny.replace_layers(model)
    target = r".*norm1\.velmora_wrapper_model\.linear" if converted_path else r".*norm1\.linear"
    config = LoraConfig(r=2, lora_alpha=4, target_modules=target, init_lora_weights=False)
    if not converted_path:
        with pytest.raises(ValueError) as info:
            model.add_adapter(config, "style")
        assert str(info.value) == (
            "Target modules .*norm1\\.linear not found in the base model. Please check the target modules and try again."
        )
        return
    model.add_adapter(config, "style")
    assert adapted_layers(model) == ["transformer_blocks.0.norm1.linear", "transformer_blocks.1.norm1.linear"]


def adapted_layers(model):
    return sorted(
        name.replace("velmora_wrapper_model.", "") for name, m in model.named_modules() if isinstance(m, PeftLoraLayer)
    )


@pytest.mark.parametrize("case", list(ADDED_TARGETS))
def test_add_adapter_after_conversion_matches_targets_against_the_converted_names(case):
    conversion, host_targets, targets, as_on_host = ADDED_TARGETS[case]
    host = flux_tiny.build_tiny_flux()
    model = flux_tiny.build_tiny_flux()
    conversion(model)
    host.add_adapter(LoraConfig(r=2, lora_alpha=4, target_modules=host_targets, init_lora_weights=False), "style")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.add_adapter(LoraConfig(r=2, lora_alpha=4, target_modules=targets, init_lora_weights=False), "style")
    assert not caught
    host_layers = adapted_layers(host)
    assert any(".norm1.linear" in name for name in host_layers) and any(".proj" in name for name in host_layers)
    inputs = flux_tiny.tiny_flux_inputs(host)
    expected = output(host, inputs)
    if as_on_host:
        assert adapted_layers(model) == host_layers
        copy_lora_matrices(host, model)
        assert_close_to(output(model, inputs), expected)
    else:
        assert adapted_layers(model) == [name for name in host_layers if name.endswith(".to_q")]
        assert differs(output(model, inputs), expected)


@pytest.mark.parametrize("low_cpu_mem_usage", [True, False])
def test_a_lora_saved_after_conversion_carries_velmora_names(tmp_path, low_cpu_mem_usage, diffusers_log):
    model = convert(flux_tiny.build_tiny_flux())
    model.add_adapter(attention_lora_config(), adapter_name="style")
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = output(model, inputs)
    model.save_lora_adapter(tmp_path, adapter_name="style")
    state = get_peft_model_state_dict(model, adapter_name="style")
    assert len(state) == 28 and all(".velmora_wrapper_model." in k for k in state)
    load = dict(prefix=None, adapter_name="style", low_cpu_mem_usage=low_cpu_mem_usage)
    saved = dict(load, weight_name="pytorch_lora_weights.safetensors")

    # A converted model loads the file.
    again = convert(flux_tiny.build_tiny_flux())
    again.load_lora_adapter(str(tmp_path), **saved)
    assert_close_to(output(again, inputs), expected)

    # A host injects by the file's target suffixes, matches none of its names and warns once.
    host = flux_tiny.build_tiny_flux()
    diffusers_log.clear()
    host.load_lora_adapter(str(tmp_path), **saved)
    warnings = [r.getMessage() for r in diffusers_log]
    assert len(warnings) == 1
    assert warnings[0].startswith(
        "Loading adapter weights from state_dict led to unexpected keys found in the model: "
        "transformer_blocks.0.velmora_wrapper_model.attn.to_k.lora_A.style.weight, "
    )
    assert (
        "Loading adapter weights from state_dict led to missing keys in the model: "
        "transformer_blocks.0.attn.to_q.lora_A.style.weight, "
    ) in warnings[0]
    devices = {p.device.type for n, p in host.named_parameters() if ".lora_" in n}
    if low_cpu_mem_usage:
        # Its LoRA layers stay on the meta device and compute on uninitialised memory.
        assert devices == {"meta"}
        assert not torch.allclose(output(host, inputs), expected)
    else:
        assert devices == {"cpu"}
    # Without the metadata the targets are velmora's names, which a host lacks.
    with pytest.raises(ValueError, match="^Target modules {.*} not found in the base model"):
        flux_tiny.build_tiny_flux().load_lora_adapter(state, **load)


# --------------------------------------------------------------------------- QKV fusion


def test_qkv_fused_before_conversion_cannot_be_unfused_after_it():
    host = flux_tiny.build_tiny_flux()
    host.fuse_qkv_projections()
    model = flux_tiny.build_tiny_flux()
    model.fuse_qkv_projections()
    flux_tiny.replace_layers(model)
    with pytest.raises(KeyError) as info:
        model.unfuse_qkv_projections()
    assert str(info.value) == "'transformer_blocks.0.velmora_wrapper_model.attn.processor'"
    # The model stays fused, on velmora's processor, and computes as before.
    assert all(type(m.attn.processor) is modules.FusedFluxAttnProcessor2_0 for m in model.transformer_blocks)
    inputs = flux_tiny.tiny_flux_inputs(host)
    assert_close_to(output(model, inputs), output(host, inputs))


def test_qkv_fused_after_conversion_unfuses():
    host = flux_tiny.build_tiny_flux()
    model = flux_tiny.build_tiny_flux()
    flux_tiny.replace_layers(model)
    inputs = flux_tiny.tiny_flux_inputs(host)
    expected = output(host, inputs)
    attns = [b.attn for b in list(model.transformer_blocks) + list(model.single_transformer_blocks)]
    model.fuse_qkv_projections()
    assert all(type(a.processor) is DiffusersFusedProcessor for a in attns)
    assert_close_to(output(model, inputs), expected)
    model.unfuse_qkv_projections()
    assert all(type(a.processor) is modules.FluxAttnProcessor2_0 for a in attns)
    assert_close_to(output(model, inputs), expected)
    host.fuse_qkv_projections()
    host.unfuse_qkv_projections()
    assert all(type(p) is DiffusersFluxProcessor for p in host.attn_processors.values())


# --------------------------------------------------------------------------- weights by name


def block_tensors(model):
    return {
        name.replace("velmora_wrapper_model.", ""): t
        for name, t in model.state_dict().items()
        if "transformer_blocks." in name
    }


@pytest.mark.parametrize("order", ["before-conversion", "after-conversion"])
def test_controlnet_from_transformer(order, diffusers_log):
    model = flux_tiny.build_tiny_flux()
    if order == "after-conversion":
        flux_tiny.replace_layers(model)
    cfg = flux_tiny.TINY_CONFIG
    controlnet = FluxControlNetModel.from_transformer(
        model, num_layers=cfg["num_layers"], num_single_layers=cfg["num_single_layers"],
        attention_head_dim=cfg["attention_head_dim"], num_attention_heads=cfg["num_attention_heads"],
    )
    source, copied = block_tensors(model), block_tensors(controlnet)
    assert set(copied) == set(source) and len(copied) == 92
    same = sum(torch.equal(copied[name], source[name]) for name in copied)
    assert same == (92 if order == "before-conversion" else 0)
    assert not diffusers_log


@pytest.mark.parametrize("low_cpu_mem_usage", [True, False])
def test_save_pretrained_of_a_converted_model_loads_without_its_block_weights(
    tmp_path, low_cpu_mem_usage, diffusers_log
):
    model = flux_tiny.build_tiny_flux()
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = output(model, inputs)
    model.save_pretrained(tmp_path / "host")
    flux_tiny.replace_layers(model)
    model.save_pretrained(tmp_path / "converted")

    loaded = FluxTransformer2DModel.from_pretrained(tmp_path / "converted", low_cpu_mem_usage=low_cpu_mem_usage)
    warnings = [r.getMessage() for r in diffusers_log if r.levelno == logging.WARNING]
    assert len(warnings) == 2
    assert warnings[0].startswith("Some weights of the model checkpoint at ")
    assert "transformer_blocks.0.velmora_wrapper_model.attn.to_q.weight" in warnings[0]
    assert " and are newly initialized: " in warnings[1]
    missing = [name for name in block_tensors(loaded)]
    assert len(missing) == 92 and all(repr(name) in warnings[1] for name in missing)
    if low_cpu_mem_usage:
        # The block weights stay on the meta device: moving the model fails, and so does a call.
        with pytest.raises(NotImplementedError) as info:
            loaded.to("cpu")
        assert str(info.value) == (
            "Cannot copy out of meta tensor; no data! Please use torch.nn.Module.to_empty() instead of "
            "torch.nn.Module.to() when moving module from meta to a different device."
        )
        with pytest.raises(RuntimeError) as info:
            output(loaded, inputs)
        assert str(info.value) == "Tensor on device meta is not on the expected device cpu!"
    # Saved before conversion, the model comes back whole.
    again = FluxTransformer2DModel.from_pretrained(tmp_path / "host", low_cpu_mem_usage=low_cpu_mem_usage)
    assert torch.equal(output(again, inputs), expected)


# --------------------------------------------------------------------------- converting


def already_converted_message(replacement, host):
    return (
        "%s cannot wrap %s: the module is already converted (it is a velmora replacement, not a host "
        "module). Convert each host module once and skip the modules that are already replacements"
        % (replacement, host)
    )


REWRAPS = {
    # name: (the module converted once, what wraps it again)
    "double-block": (lambda m: m.transformer_blocks[0], modules.FluxTransformerBlock),
    "single-block": (lambda m: m.single_transformer_blocks[0], modules.FluxSingleTransformerBlock),
    "rms-norm": (lambda m: m.transformer_blocks[0].attn.norm_q, modules.RMSNorm4D),
    "another-class": (lambda m: m.transformer_blocks[0].norm1, modules.AdaLayerNormZeroSingle),
    "base-class": (lambda m: m.norm_out.norm, modules.VelmoraModuleWrapper),
}


@pytest.mark.parametrize("case", list(REWRAPS))
def test_a_replacement_is_refused_as_a_host(case):
    model = flux_tiny.build_tiny_flux()
    flux_tiny.replace_layers(model)
    find, cls = REWRAPS[case]
    converted = find(model)
    assert isinstance(converted, modules.VelmoraModuleWrapper)
    with pytest.raises(RuntimeError) as info:
        cls(converted)
    assert str(info.value) == already_converted_message(cls.__name__, type(converted).__name__)


def test_the_conversion_loop_refuses_a_second_run():
    host = flux_tiny.build_tiny_flux()
    model = convert(flux_tiny.build_tiny_flux())
    names = [name for name, _ in model.named_parameters()]
    with pytest.raises(RuntimeError) as info:
        convert(model)
    assert str(info.value) == already_converted_message("FluxTransformerBlock", "FluxTransformerBlock")
    assert [name for name, _ in model.named_parameters()] == names
    assert not any("velmora_wrapper_model.velmora_wrapper_model" in name for name in names)
    inputs = flux_tiny.tiny_flux_inputs(host)
    assert_close_to(output(model, inputs), output(host, inputs))


def test_a_converter_walking_the_module_tree_has_to_skip_the_hosts_under_replacements():
    # The hosts are plain diffusers modules again; only the converter can tell.
    model = flux_tiny.build_tiny_flux()
    flux_tiny.replace_layers(model)
    assert not isinstance(model.transformer_blocks[0].velmora_wrapper_model, modules.VelmoraModuleWrapper)
    flux_tiny.replace_layers(model)
    assert "transformer_blocks.0.velmora_wrapper_model.velmora_wrapper_model.attn.to_q.weight" in dict(
        model.named_parameters()
    )


def scale_output(module, args, output):
    return output * 0.5 if isinstance(output, torch.Tensor) else tuple(0.5 * o for o in output)


def test_a_conversion_refused_halfway_can_be_finished():
    host = flux_tiny.build_tiny_flux()
    model = flux_tiny.build_tiny_flux()
    inputs = flux_tiny.tiny_flux_inputs(host)
    host_hook = host.transformer_blocks[1].register_forward_hook(scale_output)
    hook = model.transformer_blocks[1].register_forward_hook(scale_output)
    with pytest.raises(RuntimeError, match="^FluxTransformerBlock cannot run the hooks of the FluxTransformerBlock"):
        convert(model)
    # The blocks before the refused one are converted, the rest untouched.
    assert isinstance(model.transformer_blocks[0], modules.FluxTransformerBlock)
    assert not isinstance(model.transformer_blocks[1], modules.VelmoraModuleWrapper)
    assert not any(isinstance(b, modules.VelmoraModuleWrapper) for b in model.single_transformer_blocks)
    hooked = output(host, inputs)
    assert_close_to(output(model, inputs), hooked)
    # The plain loop now stops at the converted block; skipping those finishes the job.
    hook.remove()
    host_hook.remove()
    with pytest.raises(RuntimeError) as info:
        convert(model)
    assert str(info.value) == already_converted_message("FluxTransformerBlock", "FluxTransformerBlock")
    convert_remaining(model)
    blocks = list(model.transformer_blocks) + list(model.single_transformer_blocks)
    assert all(isinstance(b, modules.VelmoraModuleWrapper) for b in blocks)
    assert not any(isinstance(b.velmora_wrapper_model, modules.VelmoraModuleWrapper) for b in blocks)
    expected = output(host, inputs)
    assert differs(expected, hooked)
    assert_close_to(output(model, inputs), expected)
