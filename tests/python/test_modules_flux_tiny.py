"""A whole diffusers Flux transformer with its layers and blocks replaced."""

import copy

import pytest
import torch

import flux_tiny
from velmora.nn import modules as vm


def run(model, inputs):
    with torch.no_grad():
        return model(**inputs)[0]


@pytest.fixture(scope="module")
def float32_pair():
    model = flux_tiny.build_tiny_flux()
    converted, counts = flux_tiny.converted_copy(model, include_blocks=False)
    return model, converted, counts


def test_every_target_layer_is_replaced(float32_pair):
    model, converted, counts = float32_pair
    # 1 timestep projection; 4 q/k norms per double block, 2 per single block;
    # layer norms: 2 + 2 per double block, 1 per single block, 1 final.
    assert counts == {"Timesteps": 1, "RMSNorm4D": 4 * 2 + 2 * 2, "LayerNorm": 4 * 2 + 2 + 1}
    assert isinstance(converted.time_text_embed.time_proj, vm.Timesteps)
    assert isinstance(converted.transformer_blocks[0].attn.norm_added_k, vm.RMSNorm4D)
    assert not any(isinstance(m, vm.VelmoraModuleWrapper) for m in model.modules())
    # The state dict keeps the host's tensors, under the wrapper's child name.
    assert sorted(k.replace("velmora_wrapper_model.", "") for k in converted.state_dict()) == sorted(
        model.state_dict()
    )


def test_norms_alone_are_exact(float32_pair):
    model, _, _ = float32_pair
    converted = flux_tiny.converted_copy(model, include_blocks=False)[0]
    converted.time_text_embed.time_proj = model.time_text_embed.time_proj
    inputs = flux_tiny.tiny_flux_inputs(model)
    torch.testing.assert_close(run(converted, inputs), run(model, inputs), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("include_blocks", [False, True], ids=["layers", "layers-and-blocks"])
def test_fully_replaced_model_matches(float32_pair, include_blocks):
    model = float32_pair[0]
    converted = flux_tiny.converted_copy(model, include_blocks)[0]
    inputs = flux_tiny.tiny_flux_inputs(model)
    expected = run(model, inputs)
    # The timestep embedding differs from the host's by about one ulp of its
    # phase (Flux feeds timesteps times 1000); that carries into the output
    # at about 1e-5 of its scale.
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, inputs), expected, rtol=3e-5, atol=3e-5 * scale)


# The pipelines' default guidance (FluxPipeline 3.5, FluxFillPipeline 30), which
# Flux embeds times 1000: the embedding's difference grows with that argument
# (docs/diffusers.md, "Timesteps"). The bounds leave
# room for other CPUs' float32 kernels, no more.
@pytest.mark.parametrize(
    "guidance, embedding_bound, output_bound", [(3.5, 2.5e-4, 2e-4), (30.0, 2e-3, 3e-3)],
    ids=["FluxPipeline", "FluxFillPipeline"],
)
def test_the_pipelines_guidance(float32_pair, guidance, embedding_bound, output_bound):
    model = float32_pair[0]
    converted = flux_tiny.converted_copy(model)[0]
    inputs = flux_tiny.tiny_flux_inputs(model)
    inputs["guidance"] = torch.full_like(inputs["guidance"], guidance)
    argument = inputs["guidance"] * 1000
    embedded = converted.time_text_embed.time_proj(argument)
    expected_embedding = model.time_text_embed.time_proj(argument)
    assert 0 < (embedded - expected_embedding).abs().max().item() <= embedding_bound
    expected = run(model, inputs)
    assert (run(converted, inputs) - expected).abs().max().item() <= output_bound


@pytest.mark.parametrize("id_tokens", [8, 16], ids=["too-few", "too-many"])
def test_img_ids_of_another_length_fail_as_on_the_host(float32_pair, id_tokens):
    model = float32_pair[0]
    converted = flux_tiny.converted_copy(model)[0]
    inputs = flux_tiny.tiny_flux_inputs(model, img_tokens=12)
    inputs["img_ids"] = flux_tiny.tiny_flux_inputs(model, img_tokens=id_tokens)["img_ids"]
    with pytest.raises(RuntimeError) as host_error:
        run(model, inputs)
    with pytest.raises(RuntimeError) as converted_error:
        run(converted, inputs)
    # Text and image tokens: 5 + 12 in the attention, 5 + id_tokens in the rotary table.
    assert str(host_error.value) == (
        "The size of tensor a (17) must match the size of tensor b (%d) at non-singleton dimension 2" % (5 + id_tokens)
    )
    assert str(converted_error.value) == str(host_error.value)


def test_float64_model_like_the_host(float32_pair):
    # Its timesteps reach the projection in float64; the host embeds them through float32.
    model = copy.deepcopy(float32_pair[0]).to(torch.float64)
    converted = flux_tiny.converted_copy(model)[0]
    inputs = flux_tiny.tiny_flux_inputs(model, dtype=torch.float64)
    expected = run(model, inputs)
    assert expected.dtype == torch.float64
    scale = expected.abs().max().item()
    torch.testing.assert_close(run(converted, inputs), expected, rtol=3e-5, atol=3e-5 * scale)


def test_bfloat16_model_within_the_hosts_rounding():
    host = flux_tiny.build_tiny_flux(dtype=torch.bfloat16)
    converted = flux_tiny.converted_copy(host)[0]
    inputs = flux_tiny.tiny_flux_inputs(host, dtype=torch.bfloat16)
    host_out, ours = run(host, inputs), run(converted, inputs)
    assert ours.dtype == torch.bfloat16
    # Reference: the same bfloat16 weights and inputs, computed in float32.
    exact = copy.deepcopy(host).float()
    exact_inputs = {k: v.float() if torch.is_tensor(v) else v for k, v in inputs.items()}
    reference = run(exact, exact_inputs).double()
    host_err = (host_out.double() - reference).abs().max().item()
    our_err = (ours.double() - reference).abs().max().item()
    assert host_err > 0
    # The replaced model errs no more than the bfloat16 host does itself.
    assert our_err <= 1.5 * host_err
    assert (ours.double() - host_out.double()).abs().max().item() <= 2 * host_err


def test_blocks_are_replaced_and_keep_the_state_dict():
    model = flux_tiny.build_tiny_flux()
    converted, counts = flux_tiny.converted_copy(model)
    assert counts == {
        "Timesteps": 1, "RMSNorm4D": 12, "LayerNorm": 11, "FluxTransformerBlock": 2, "FluxSingleTransformerBlock": 2,
        "AdaLayerNormZero": 4, "AdaLayerNormZeroSingle": 2, "GELU": 4,
    }
    assert isinstance(converted.transformer_blocks[1], vm.FluxTransformerBlock)
    assert isinstance(converted.transformer_blocks[1].ff.net[0], vm.GELU)
    assert isinstance(converted.single_transformer_blocks[0].norm, vm.AdaLayerNormZeroSingle)
    assert sorted(k.replace("velmora_wrapper_model.", "") for k in converted.state_dict()) == sorted(
        model.state_dict()
    )
