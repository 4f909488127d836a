"""diffusers Flux blocks (FluxTransformerBlock, FluxSingleTransformerBlock) against the blocks they replace."""

import copy

import pytest
import torch
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingle
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as HostDouble

from helpers_modules import assert_host_close, rand, randomize_, rotary, run
from hosts.package_layers import Fp8Linear, LoraLayer, e5m2_activations
from velmora.nn import modules as vm

DIM, HEADS, HEAD_DIM = 32, 2, 16


def double_inputs(dtype, img_tokens=10, txt_tokens=4):
    return dict(
        hidden_states=rand(2, img_tokens, DIM, dtype=dtype, seed=1),
        encoder_hidden_states=rand(2, txt_tokens, DIM, dtype=dtype, seed=2),
        temb=rand(2, DIM, dtype=dtype, seed=3),
        image_rotary_emb=rotary(img_tokens + txt_tokens, HEAD_DIM),
    )


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("norm2", ["layer", "rms"])
def test_double_block_matches_diffusers(dtype, fused, norm2):
    host = randomize_(HostDouble(DIM, HEADS, HEAD_DIM)).to(dtype)
    if norm2 == "rms":
        host.norm2_context = DiffusersRMSNorm(DIM, eps=1e-6).to(dtype)
    if fused:
        host.attn.fuse_projections()
    reference = copy.deepcopy(host)
    rep = vm.FluxTransformerBlock(host)
    expected_type = vm.FusedFluxAttnProcessor2_0 if fused else vm.FluxAttnProcessor2_0
    assert type(host.attn.processor) is expected_type
    inputs = double_inputs(dtype)
    got, expected = run(rep, **inputs), run(reference, **inputs)
    for a, b in zip(got, expected):
        assert_host_close(a, b, ulps=4)
    assert got[0].shape == inputs["encoder_hidden_states"].shape


def test_double_block_with_replaced_norms_and_attention_keywords():
    host = randomize_(HostDouble(DIM, HEADS, HEAD_DIM))
    reference = copy.deepcopy(host)
    host.norm1 = vm.AdaLayerNormZero(host.norm1)
    host.norm2 = vm.LayerNorm(host.norm2)
    rep = vm.FluxTransformerBlock(host)
    inputs = double_inputs(torch.float32)
    kwargs = {}
    for a, b in zip(run(rep, **inputs, joint_attention_kwargs=kwargs), run(reference, **inputs)):
        assert_host_close(a, b)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'image_rotary_emb'"):
        rep(**inputs, joint_attention_kwargs={"image_rotary_emb": None})


class Poison(torch.nn.Module):
    """A feed-forward network whose output holds NaN and both infinities."""

    def forward(self, x):
        out = torch.zeros_like(x)
        out[..., 0], out[..., 1], out[..., 2] = float("nan"), float("inf"), -float("inf")
        return out


def test_double_block_float16_clips_the_context_stream_only():
    host = randomize_(HostDouble(DIM, HEADS, HEAD_DIM)).to(torch.float16)
    host.ff, host.ff_context = Poison(), Poison()
    rep = vm.FluxTransformerBlock(host)
    context, image = run(rep, **double_inputs(torch.float16))
    # A clip, not a NaN replacement.
    assert torch.isnan(context[..., 0]).all() and (context[..., 1:3].abs() == 65504).all()
    assert torch.isnan(image[..., 0]).all() and torch.isinf(image[..., 1:3]).all()
    host.to(torch.bfloat16)
    context, _ = run(rep, **{k: v.to(torch.bfloat16) if torch.is_tensor(v) else v
                            for k, v in double_inputs(torch.float16).items()})
    assert torch.isinf(context[..., 1:3]).all()


def single_host(dtype, proj_mlp=None, proj_out=None):
    host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM)).to(dtype)
    if proj_mlp == "fp8":
        host.proj_mlp = Fp8Linear.from_linear(host.proj_mlp, dtype, act_per_tensor=False)
    elif proj_mlp == "lora":
        host.proj_mlp = vm.LoraLinear(LoraLayer(host.proj_mlp))
    elif proj_mlp == "fp8-e5m2-acts":
        host.proj_mlp = e5m2_activations(Fp8Linear.from_linear(host.proj_mlp, dtype))
    if proj_out == "fp8":
        host.proj_out = vm.Fp8QuantLinear(Fp8Linear.from_linear(host.proj_out, dtype, weight_per_tensor=False))
    elif proj_out == "lora":
        host.proj_out = vm.LoraLinear(LoraLayer(host.proj_out, seed=2))
    elif proj_out == "fp8-e5m2-acts":
        host.proj_out = e5m2_activations(Fp8Linear.from_linear(host.proj_out, dtype))
    return host


@pytest.mark.parametrize(
    "dtype, proj_mlp, proj_out",
    [(torch.float32, None, None), (torch.bfloat16, None, None), (torch.bfloat16, "fp8", None),
     (torch.bfloat16, None, "fp8"), (torch.float32, "lora", "lora"), (torch.float16, None, None),
     (torch.bfloat16, "fp8-e5m2-acts", "fp8-e5m2-acts")],
)
def test_single_block_matches_diffusers(dtype, proj_mlp, proj_out):
    host = single_host(dtype, proj_mlp, proj_out)
    reference = copy.deepcopy(host)
    rep = vm.FluxSingleTransformerBlock(host)
    x, temb = rand(2, 14, DIM, dtype=dtype, seed=1), rand(2, DIM, dtype=dtype, seed=3)
    got = run(rep, x, temb, image_rotary_emb=rotary(14, HEAD_DIM))
    expected = run(reference, x, temb, image_rotary_emb=rotary(14, HEAD_DIM))
    assert_host_close(got, expected, ulps=4)


def test_single_block_float16_clip():
    host = single_host(torch.float16)
    with torch.no_grad():
        host.proj_out.bias[:3] = torch.tensor([float("nan"), float("inf"), -float("inf")])
    out = run(vm.FluxSingleTransformerBlock(host), rand(2, 6, DIM, dtype=torch.float16),
              rand(2, DIM, dtype=torch.float16, seed=3))
    assert torch.isnan(out[..., 0]).all() and (out[..., 1:3].abs() == 65504).all()


def test_construction_installs_a_new_processor_each_time():
    host = HostSingle(DIM, HEADS, HEAD_DIM)
    vm.FluxSingleTransformerBlock(host)
    first = host.attn.processor
    vm.FluxSingleTransformerBlock(host)
    assert type(first) is vm.FluxAttnProcessor2_0 and host.attn.processor is not first


class CastingNorm(torch.nn.Module):
    """An adaptive norm whose output comes back in another dtype than its input."""

    def __init__(self, out_dtype):
        super().__init__()
        self.out_dtype = out_dtype

    def forward(self, x, emb=None):
        return x.to(self.out_dtype), torch.ones(x.shape[0], x.shape[-1], dtype=x.dtype)


class Reached(Exception):
    pass


@pytest.mark.parametrize(
    "input_dtype, proj_mlp, norm_dtype, road",
    [(torch.float32, None, torch.bfloat16, "act_matmul_and_act"),
     (torch.bfloat16, "fp8", torch.float8_e4m3fn, "quant_fp8_act_matmul_and_act")],
)
def test_single_block_mlp_road_follows_the_block_input(monkeypatch, input_dtype, proj_mlp, norm_dtype, road):
    host = single_host(input_dtype, proj_mlp=proj_mlp)
    host.norm = CastingNorm(norm_dtype)
    rep = vm.FluxSingleTransformerBlock(host)
    for name in ("act_matmul_and_act", "quant_fp8_act_matmul_and_act"):
        def reached(*args, _name=name, **kwargs):
            raise Reached(_name)

        monkeypatch.setattr(vm, name, reached)
    with pytest.raises(Reached) as info:
        rep(rand(2, 6, DIM, dtype=input_dtype), rand(2, DIM, dtype=input_dtype, seed=3))
    assert info.value.args == (road,)


# ---------------------------------------------------------------------------
# FP8 projections of one input share its quantisation; user code that runs
# between them and writes into that input must be seen, also where no
# version counter records the write (under inference_mode).
# ---------------------------------------------------------------------------


class HalvingLinear(torch.nn.Module):
    """A user's linear that halves its input in place before projecting it."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        x.mul_(0.5)
        return self.inner(x)


def halve_input(module, args, *output):
    args[0].mul_(0.5)


def _set(root, name, module):
    parent, _, child = name.rpartition(".")
    setattr(root.get_submodule(parent) if parent else root, child, module)


FP8_PROJECTIONS = {
    "single": ("proj_mlp", "attn.to_q", "attn.to_k", "attn.to_v"),
    "double": ("attn.to_q", "attn.to_k", "attn.to_v", "attn.add_q_proj", "attn.add_k_proj", "attn.add_v_proj"),
}


@pytest.fixture
def global_hooks():
    handles = []
    yield handles
    for handle in handles:
        handle.remove()


@pytest.mark.parametrize("mode", ["inference_mode", "no_grad"])
@pytest.mark.parametrize(
    "form, name, write",
    [("single", "attn.to_k", "pre-hook"), ("single", "attn.to_k", "pre-hook on the wrapped layer"),
     ("single", "proj_mlp", "forward hook"), ("single", "attn.to_k", "global pre-hook"),
     ("single", "attn.to_k", "user's linear"), ("double", "attn.add_k_proj", "pre-hook")],
)
def test_fp8_projections_see_user_code_that_writes_their_input(global_hooks, form, name, write, mode):
    if form == "single":
        host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM)).to(torch.bfloat16)
        inputs = dict(hidden_states=rand(2, 14, DIM, dtype=torch.bfloat16, seed=1),
                      temb=rand(2, DIM, dtype=torch.bfloat16, seed=3), image_rotary_emb=rotary(14, HEAD_DIM))
    else:
        host = randomize_(HostDouble(DIM, HEADS, HEAD_DIM)).to(torch.bfloat16)
        inputs = double_inputs(torch.bfloat16)
    for projection in FP8_PROJECTIONS[form]:
        _set(host, projection, Fp8Linear.from_linear(host.get_submodule(projection), torch.bfloat16))
    # Converted as a whole model is: every FP8 layer wrapped, then the block.
    converted = copy.deepcopy(host)
    for projection in FP8_PROJECTIONS[form]:
        _set(converted, projection, vm.Fp8QuantLinear(converted.get_submodule(projection)))
    rep = (vm.FluxSingleTransformerBlock if form == "single" else vm.FluxTransformerBlock)(converted)

    host_layer, rep_layer = host.get_submodule(name), converted.get_submodule(name)
    if write == "pre-hook":
        host_layer.register_forward_pre_hook(halve_input)
        rep_layer.register_forward_pre_hook(halve_input)
    elif write == "pre-hook on the wrapped layer":
        host_layer.register_forward_pre_hook(halve_input)
        rep_layer.velmora_wrapper_model.register_forward_pre_hook(halve_input)
    elif write == "forward hook":
        host_layer.register_forward_hook(halve_input)
        rep_layer.register_forward_hook(halve_input)
    elif write == "global pre-hook":
        global_hooks.append(torch.nn.modules.module.register_module_forward_pre_hook(
            lambda module, args: halve_input(module, args) if module in (host_layer, rep_layer) else None))
    else:
        _set(host, name, HalvingLinear(host_layer))
        _set(converted, name, HalvingLinear(rep_layer))

    with torch.inference_mode() if mode == "inference_mode" else torch.no_grad():
        got = rep(**{k: v.clone() if torch.is_tensor(v) else v for k, v in inputs.items()})
        expected = host(**inputs)
    if form == "single":
        assert torch.equal(got, expected)
    else:
        # The double block's unquantised steps round as the host's up to an ulp or so.
        for a, b in zip(got, expected):
            assert_host_close(a, b, ulps=4)
