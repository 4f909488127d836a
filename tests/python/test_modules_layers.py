"""Layer replacements (GELU, adaptive zero norms, MLPEmbedder, Modulation, LastLayer) against their hosts."""

import copy

import pytest
import torch
from diffusers.models.activations import GELU as DiffusersGELU
from diffusers.models.normalization import AdaLayerNormZero as DiffusersAdaLayerNormZero
from diffusers.models.normalization import AdaLayerNormZeroSingle as DiffusersAdaLayerNormZeroSingle
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
from torch import nn

from helpers_modules import assert_host_close, rand, randomize_
from hosts import comfy_flux_layers as comfy
from hosts.package_layers import Fp8Linear, LoraLayer
from velmora.nn import modules as vm

DTYPES = [torch.float32, torch.bfloat16]


def fp8(linear, dtype=torch.bfloat16, act_per_tensor=True, weight_per_tensor=True):
    return Fp8Linear.from_linear(linear, dtype, act_per_tensor, weight_per_tensor)


def run(module, *args, **kwargs):
    with torch.no_grad():
        return module(*args, **kwargs)


# --------------------------------------------------------------------------- GELU


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("approximate", ["tanh", "none"])
@pytest.mark.parametrize("bias", [True, False])
def test_gelu_matches_diffusers(dtype, approximate, bias):
    host = randomize_(DiffusersGELU(16, 24, approximate=approximate, bias=bias)).to(dtype)
    x = rand(2, 5, 16, dtype=dtype, scale=2.0)
    assert_host_close(run(vm.GELU(host), x), run(host, x))


def test_gelu_approximation_is_chosen_by_exact_text():
    host = randomize_(DiffusersGELU(8, 8, approximate="tanh"))
    x = rand(3, 8, scale=3.0)
    exact = nn.functional.gelu(nn.functional.linear(x, host.proj.weight, host.proj.bias))
    host.approximate = "Tanh"
    torch.testing.assert_close(run(vm.GELU(host), x), exact)


@pytest.mark.parametrize("flags", [(True, True), (False, False)])
def test_gelu_fp8_projection(flags):
    host = randomize_(DiffusersGELU(32, 16, approximate="tanh")).to(torch.bfloat16)
    host.proj = fp8(host.proj, torch.bfloat16, *flags)
    x = rand(2, 4, 32, dtype=torch.bfloat16)
    assert_host_close(run(vm.GELU(host), x), run(host, x), ulps=4)


def test_gelu_lora_projection_keeps_its_states():
    host = randomize_(DiffusersGELU(16, 24, approximate="tanh"))
    host.proj = vm.LoraLinear(LoraLayer(host.proj))
    x = rand(2, 5, 16, scale=2.0)
    assert_host_close(run(vm.GELU(host), x), run(host, x))
    assert host.proj.lora_inputs[-1] is x


# --------------------------------------------------------------------------- adaptive zero norms


class RMSOnly(nn.Module):
    """A norm the fused road does not know."""

    def __init__(self, dim):
        super().__init__()
        self.inner = DiffusersRMSNorm(dim, eps=1e-6)

    def forward(self, x):
        return self.inner(x)


def with_norm(host, kind, dim):
    if kind == "vm.LayerNorm":
        host.norm = vm.LayerNorm(host.norm)
    elif kind == "affine":
        host.norm = randomize_(nn.LayerNorm(dim, eps=1e-5), seed=4)
    elif kind == "rms":
        host.norm = randomize_(RMSOnly(dim), seed=5)
    return host


NORM_KINDS = ["nn.LayerNorm", "vm.LayerNorm", "affine", "rms"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", NORM_KINDS)
def test_ada_layer_norm_zero_matches_diffusers(dtype, kind):
    host = with_norm(randomize_(DiffusersAdaLayerNormZero(16)), kind, 16).to(dtype)
    reference = copy.deepcopy(host)
    if kind == "vm.LayerNorm":
        reference.norm = reference.norm.velmora_wrapper_model
    x, emb = rand(2, 7, 16, dtype=dtype, scale=2.0), rand(2, 16, dtype=dtype, seed=2)
    got = run(vm.AdaLayerNormZero(host), x, emb=emb)
    expected = run(reference, x, emb=emb)
    assert len(got) == 5
    for a, b in zip(got, expected):
        assert_host_close(a, b)
    assert got[1].shape == (2, 16)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", NORM_KINDS)
def test_ada_layer_norm_zero_single_matches_diffusers(dtype, kind):
    host = with_norm(randomize_(DiffusersAdaLayerNormZeroSingle(16)), kind, 16).to(dtype)
    reference = copy.deepcopy(host)
    if kind == "vm.LayerNorm":
        reference.norm = reference.norm.velmora_wrapper_model
    x, emb = rand(2, 7, 16, dtype=dtype, scale=2.0), rand(2, 16, dtype=dtype, seed=2)
    got = run(vm.AdaLayerNormZeroSingle(host), x, emb)
    expected = run(reference, x, emb=emb)
    assert len(got) == 2
    for a, b in zip(got, expected):
        assert_host_close(a, b)


def test_ada_layer_norm_zero_with_its_own_embedding():
    # A host that embeds timestep and class label itself ignores the emb argument.
    # eval(): the label embedding drops labels at random while training.
    host = randomize_(DiffusersAdaLayerNormZero(16, num_embeddings=10)).eval()
    x, timestep, labels = rand(2, 3, 16), torch.tensor([3.0, 700.0]), torch.tensor([1, 7])
    got = run(vm.AdaLayerNormZero(host), x, timestep, labels, torch.float32, emb=rand(2, 16, seed=9))
    expected = run(host, x, timestep, labels, hidden_dtype=torch.float32)
    for a, b in zip(got, expected):
        assert_host_close(a, b)


def test_ada_layer_norm_zero_single_without_emb_fails_in_the_hosts_silu():
    with pytest.raises(TypeError):
        vm.AdaLayerNormZeroSingle(DiffusersAdaLayerNormZeroSingle(8))(rand(1, 2, 8))


# --------------------------------------------------------------------------- ComfyUI MLPEmbedder


def comfy_embedder(road, dtype):
    host = randomize_(comfy.MLPEmbedder(12, 16)).to(dtype)
    if road == "lora":
        host.in_layer = vm.LoraLinear(LoraLayer(host.in_layer))
    elif road == "fp8":
        host.in_layer = fp8(host.in_layer, dtype, act_per_tensor=False, weight_per_tensor=False)
    elif road == "lora-fp8":
        host.in_layer = vm.LoraLinear(LoraLayer(fp8(host.in_layer, dtype)))
    return host


@pytest.mark.parametrize(
    "road, dtype",
    [("plain", torch.float32), ("plain", torch.bfloat16), ("lora", torch.float32), ("fp8", torch.bfloat16),
     ("lora-fp8", torch.bfloat16)],
)
def test_mlp_embedder_matches_comfy(road, dtype):
    host = comfy_embedder(road, dtype)
    x = rand(3, 12, dtype=dtype, scale=2.0)
    expected = run(host, x)
    got = run(vm.MLPEmbedder(host), x)
    assert_host_close(got, expected, ulps=4)
    if road.startswith("lora"):
        # The LoRA states come from the raw input.
        assert host.in_layer.lora_inputs[-1] is x


# --------------------------------------------------------------------------- ComfyUI Modulation


def comfy_modulation(double, road, dtype=torch.float32):
    host = randomize_(comfy.Modulation(16, double=double)).to(dtype)
    if road == "lora":
        host.lin = vm.LoraLinear(LoraLayer(host.lin))
    elif road == "lora-none":
        host.lin = vm.LoraLinear(LoraLayer(host.lin, enabled=False))
    elif road == "fp8":
        host.lin = fp8(host.lin, dtype, act_per_tensor=False, weight_per_tensor=False)
    elif road == "lora-fp8":
        host.lin = vm.LoraLinear(LoraLayer(fp8(host.lin, dtype)))
    return host


@pytest.mark.parametrize("double", [True, False])
@pytest.mark.parametrize(
    "road, dtype",
    [("plain", torch.float32), ("plain", torch.bfloat16), ("lora", torch.float32), ("lora-none", torch.float32),
     ("fp8", torch.bfloat16), ("lora-fp8", torch.bfloat16)],
)
@pytest.mark.parametrize("vec_shape", [(2, 16), (2, 1, 16)], ids=["2d", "3d"])
def test_modulation_matches_comfy(double, road, dtype, vec_shape):
    host = comfy_modulation(double, road, dtype)
    vec = rand(*vec_shape, dtype=dtype, scale=2.0)
    expected = run(host, vec)
    got = run(vm.Modulation(host), vec)
    assert isinstance(got[0], vm.ModulationOut)
    assert (got[1] is None) == (not double)
    for out, ref in zip(got, expected):
        if ref is None:
            continue
        for field in ("shift", "scale", "gate"):
            assert getattr(out, field).shape == (2, 1, 16)
            assert_host_close(getattr(out, field), getattr(ref, field), ulps=4)
    if road.startswith("lora"):
        # SiLU once, in the module; the states see the activated vector.
        lora = host.lin.velmora_wrapper_model
        torch.testing.assert_close(lora.lora_inputs[-1], nn.functional.silu(vec))


def test_modulation_follows_a_swapped_linear():
    host = comfy_modulation(True, "plain")
    rep = vm.Modulation(host)
    vec = rand(2, 16)
    host.lin = vm.LoraLinear(LoraLayer(host.lin))
    expected = run(host, vec)
    got = run(rep, vec)
    torch.testing.assert_close(got[1].gate, expected[1].gate)


def test_modulation_record_count_errors():
    host = comfy_modulation(True, "plain")
    host.multiplier = 2
    with pytest.raises(TypeError):
        vm.Modulation(host)(rand(2, 16))


# --------------------------------------------------------------------------- ComfyUI LastLayer


def comfy_last_layer(road, norm, dtype=torch.float32):
    host = randomize_(comfy.LastLayer(16, 1, 6)).to(dtype)
    if road == "lora":
        host.adaLN_modulation[1] = vm.LoraLinear(LoraLayer(host.adaLN_modulation[1]))
    elif road == "lora-none":
        host.adaLN_modulation[1] = vm.LoraLinear(LoraLayer(host.adaLN_modulation[1], enabled=False))
    elif road == "fp8":
        host.adaLN_modulation[1] = fp8(host.adaLN_modulation[1], dtype, act_per_tensor=False)
    if norm == "vm.LayerNorm":
        host.norm_final = vm.LayerNorm(host.norm_final)
    elif norm == "rms":
        host.norm_final = randomize_(comfy.RMSNorm(16), seed=3).to(dtype)
    return host


@pytest.mark.parametrize(
    "road, dtype",
    [("plain", torch.float32), ("plain", torch.bfloat16), ("lora", torch.float32), ("lora-none", torch.float32),
     ("fp8", torch.bfloat16)],
)
@pytest.mark.parametrize("norm", ["nn.LayerNorm", "vm.LayerNorm", "rms"])
@pytest.mark.parametrize("vec_shape", [(2, 16), (2, 1, 16)], ids=["2d", "3d"])
def test_last_layer_matches_comfy(road, dtype, norm, vec_shape):
    host = comfy_last_layer(road, norm, dtype)
    x, vec = rand(2, 9, 16, dtype=dtype, scale=2.0), rand(*vec_shape, dtype=dtype, seed=2)
    expected = run(host, x, vec)
    got = run(vm.LastLayer(host), x, vec)
    assert_host_close(got, expected, ulps=4)
    if road.startswith("lora"):
        lora = host.adaLN_modulation[1].velmora_wrapper_model
        torch.testing.assert_close(lora.lora_inputs[-1], nn.functional.silu(vec))


def scale_output(module, args, out):
    return 2 * out


CHANGED_COMFY_LAYERS = {
    # Another activation in the embedder's SiLU place, or in the last layer's.
    "embedder-activation": (lambda: comfy_embedder("plain", torch.float32), lambda h: setattr(h, "silu", nn.GELU()),
                            vm.MLPEmbedder, lambda: (rand(3, 12),)),
    "last-layer-activation": (lambda: comfy_last_layer("plain", "nn.LayerNorm"),
                              lambda h: h.adaLN_modulation.__setitem__(0, nn.Tanh()), vm.LastLayer,
                              lambda: (rand(2, 9, 16), rand(2, 16, seed=2))),
    # A hook on the modulation's Sequential.
    "last-layer-hooked-modulation": (lambda: comfy_last_layer("plain", "nn.LayerNorm"),
                                     lambda h: h.adaLN_modulation.register_forward_hook(scale_output), vm.LastLayer,
                                     lambda: (rand(2, 9, 16), rand(2, 16, seed=2))),
}


@pytest.mark.parametrize("case", list(CHANGED_COMFY_LAYERS))
def test_comfy_layers_call_modules_they_do_not_know(case):
    make, change, replacement, inputs = CHANGED_COMFY_LAYERS[case]
    host = make()
    change(host)
    args = inputs()
    assert_host_close(run(replacement(host), *args), run(host, *args))


# --------------------------------------------------------------------------- fused call forms


def gelu_case(road):
    host = randomize_(DiffusersGELU(16, 24, approximate="tanh")).to(torch.bfloat16)
    if road == "fp8":
        host.proj = fp8(host.proj, torch.bfloat16)
    return vm.GELU(host), (rand(2, 3, 16, dtype=torch.bfloat16),)


# The layer's flags and its activations' FP8 format go with every FP8 product.
FP8_FLAGS = ["act_per_tensor", "weight_per_tensor", "fp8_dtype"]
FUSED_CALL_CASES = {
    "gelu-plain": (lambda: gelu_case("plain"), "act_matmul_and_act", 3, ["post_act_method"]),
    "gelu-fp8": (lambda: gelu_case("fp8"), "quant_fp8_act_matmul_and_act", 4, ["post_act_method"] + FP8_FLAGS),
    "embedder-plain": (
        lambda: (vm.MLPEmbedder(comfy_embedder("plain", torch.float32)), (rand(3, 12),)),
        "act_matmul_and_act", 3, ["lora_states", "post_act_method"],
    ),
    "embedder-fp8": (
        lambda: (vm.MLPEmbedder(comfy_embedder("fp8", torch.bfloat16)), (rand(3, 12, dtype=torch.bfloat16),)),
        "quant_fp8_act_matmul_and_act", 4, ["lora_states", "post_act_method"] + FP8_FLAGS,
    ),
    "modulation-plain": (
        lambda: (vm.Modulation(comfy_modulation(False, "plain")), (rand(2, 16),)),
        "act_matmul_and_act", 3, ["lora_states", "pre_act_method"],
    ),
    "modulation-lora-fp8": (
        lambda: (vm.Modulation(comfy_modulation(True, "lora-fp8", torch.bfloat16)),
                 (rand(2, 16, dtype=torch.bfloat16),)),
        "quant_fp8_act_matmul_and_act", 4, ["lora_states", "pre_act_method"] + FP8_FLAGS,
    ),
    "last-layer-fp8": (
        lambda: (vm.LastLayer(comfy_last_layer("fp8", "nn.LayerNorm", torch.bfloat16)),
                 (rand(2, 5, 16, dtype=torch.bfloat16), rand(2, 16, dtype=torch.bfloat16, seed=2))),
        "quant_fp8_act_matmul_and_act", 4, ["lora_states", "pre_act_method"] + FP8_FLAGS,
    ),
}


@pytest.mark.parametrize("case", list(FUSED_CALL_CASES))
def test_fused_matmul_call_forms(monkeypatch, case):
    # Each layer hands the fused function exactly its own keywords, in order:
    # no keyword the layer does not pass, the FP8 flags last.
    build, function, positional, keywords = FUSED_CALL_CASES[case]
    module, args = build()
    calls = []
    for name in ("act_matmul_and_act", "quant_fp8_act_matmul_and_act"):
        def record(*a, _name=name, _real=getattr(vm, name), **kw):
            calls.append((_name, len(a), list(kw)))
            return _real(*a, **kw)

        monkeypatch.setattr(vm, name, record)
    run(module, *args)
    assert calls == [(function, positional, keywords)]
