"""The CUDA roads of the FP8 and RMS-norm functions and of Fp8QuantLinear, run on the CPU.

Every operator call and kernel launch is checked against what the GPU accepts
(gpu_road_rules) and computed on the CPU, over the dtypes hosts hand over: FP8,
float32 and half-precision norm scales, float32 and half-precision biases, e4m3
and e5m2 weights with every activation format.
"""

import copy
import math

import pytest
import torch
from torch import nn
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingle
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as HostDouble
from diffusers.models.attention_processor import FluxAttnProcessor2_0 as DiffusersFluxProcessor
from diffusers.models.attention_processor import FusedFluxAttnProcessor2_0 as DiffusersFusedFluxProcessor
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm

import gpu_road_rules as rules
from helpers_modules import assert_host_close, rand, randomize_, rotary, run
from hosts import comfy_flux_layers as comfy
from hosts.package_layers import Fp8Linear, LoraLayer
from velmora.kernels import triton_kernels
from velmora.kernels.activations import ActivationType
from velmora.kernels.utils import QuantType, fp8_quantize
from velmora.nn import attention_processor as ap
from velmora.nn import functional as vf
from velmora.nn import modules as vm

E4M3, E5M2 = torch.float8_e4m3fn, torch.float8_e5m2
BF16, F16, F32 = torch.bfloat16, torch.float16, torch.float32


@pytest.fixture
def gpu(monkeypatch):
    """The CUDA roads on CPU tensors, through rule-checking operators and kernels."""
    ops = rules.RuleCheckingOps()
    for module in (vf, vm, ap):
        monkeypatch.setattr(module, "velmora_cuda", ops)
    monkeypatch.setattr(vf, "_gpu_road", lambda t: True)
    ops.rms_kernel = rules.RuleCheckingKernel(rules.rms_norm_rule, rules.rms_norm_compute)
    ops.epilogue_kernel = rules.RuleCheckingKernel(rules.fp8_epilogue_rule, rules.fp8_epilogue_compute)
    # The autotuned kernels are module attributes built on first use.
    monkeypatch.setattr(triton_kernels, "_rms_norm_4d_kernel", ops.rms_kernel, raising=False)
    monkeypatch.setattr(triton_kernels, "_fuse_mul_bias_scale_residual", ops.epilogue_kernel)
    return ops


# --------------------------------------------------------------------------- RMS norms

NORM_SCALE_DTYPES = [E4M3, E5M2, F32, F16, BF16]


def comfy_rms_norm(dim, scale_dtype):
    host = comfy.RMSNorm(dim)
    with torch.no_grad():
        host.scale.copy_(1.0 + 0.3 * torch.randn(dim, generator=torch.Generator().manual_seed(0)))
    return host.to(scale_dtype)


@pytest.mark.parametrize("x_dtype", [BF16, F16], ids=str)
@pytest.mark.parametrize("scale_dtype", NORM_SCALE_DTYPES, ids=str)
def test_comfy_rms_norm_4d_on_the_gpu_road(gpu, scale_dtype, x_dtype):
    # ComfyUI keeps an FP8 model's norm scales in FP8 and casts them to the
    # activations' dtype; the kernel must get them cast, and round as the host.
    host = comfy_rms_norm(64, scale_dtype)
    x = (3 * rand(2, 9, 3, 64, seed=1) + 0.5).to(x_dtype).transpose(1, 2)
    got = vm.RMSNorm4Comfy4D(host)(x)
    assert len(gpu.rms_kernel.launches) == 1
    assert got.dtype == x_dtype and torch.equal(got, host(x))


@pytest.mark.parametrize("x_dtype", [F32, BF16, F16], ids=str)
@pytest.mark.parametrize("weight_dtype", [F32, BF16, F16], ids=str)
def test_diffusers_rms_norm_4d_on_the_gpu_road(gpu, weight_dtype, x_dtype):
    host = randomize_(DiffusersRMSNorm(64, eps=1e-6)).to(weight_dtype)
    x = rand(2, 3, 9, 64, seed=1, dtype=x_dtype)
    got = vm.RMSNorm4D(host)(x)
    assert len(gpu.rms_kernel.launches) == 1
    assert_host_close(got, host(x))


# --------------------------------------------------------------------------- FP8 products

# (weight format, the layer's activation format); None: the functions' default.
FORMATS = [(E4M3, None), (E4M3, E4M3), (E4M3, E5M2), (E5M2, None), (E5M2, E4M3), (E5M2, E5M2)]
# (activation dtype, bias dtype); None: no bias.
BIASES = [(BF16, None), (BF16, F32), (F16, BF16), (F16, F32)]
# Per tensor: the one-value scales ride in the product; otherwise the epilogue applies them.
FLAGS = [(True, True), (False, False)]


def fmt_id(value):
    return str(value).replace("torch.", "").replace("float8_", "")


def fp8_weight(weight_dtype, per_tensor, out_features=48, in_features=32, seed=1):
    w = rand(out_features, in_features, seed=seed) / math.sqrt(in_features)
    fp8_max = torch.finfo(weight_dtype).max
    w_scale = (w.abs().max() / fp8_max).reshape(1) if per_tensor else w.abs().amax(1) / fp8_max
    q = (w / w_scale.reshape(-1, 1)).to(weight_dtype)
    return q, w_scale, q.double() * w_scale.double().reshape(-1, 1)


def assert_fp8_close(out, x, w_deq, bias, dtype):
    """out ~ x @ w_deq.T + bias: within the quantisation of x (e4m3 or e5m2) and the output's rounding."""
    expected = x.double().reshape(-1, x.shape[-1]) @ w_deq.T
    if bias is not None:
        expected = expected + bias.double()
    bound = 2.0**-3 * (x.double().abs().reshape(-1, x.shape[-1]) @ w_deq.abs().T) + 2e-2 * expected.abs() + 1e-2
    assert out.dtype == dtype
    assert bool(((out.double().reshape(expected.shape) - expected).abs() <= bound).all())


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FLAGS)
@pytest.mark.parametrize("x_dtype, bias_dtype", BIASES, ids=fmt_id)
@pytest.mark.parametrize("weight_dtype, fp8_dtype", FORMATS, ids=fmt_id)
def test_fp8_functions_on_the_gpu_road(gpu, weight_dtype, fp8_dtype, x_dtype, bias_dtype, act_per_tensor,
                                       weight_per_tensor):
    q, w_scale, w_deq = fp8_weight(weight_dtype, weight_per_tensor)
    x = rand(2, 3, 32, seed=2, dtype=x_dtype)
    bias = None if bias_dtype is None else rand(48, seed=3, dtype=bias_dtype)
    flags = dict(act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor, fp8_dtype=fp8_dtype)
    # LoRA states as a LoRA layer in float32 hands them over.
    lora = rand(2, 3, 48, seed=4)
    out = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, bias, lora_states=lora, **flags)
    assert_fp8_close(out.double() - lora.double(), x, w_deq, bias, torch.float64)
    assert out.dtype == x_dtype
    gate, residual = rand(2, 48, seed=5, dtype=x_dtype), rand(2, 3, 48, seed=6, dtype=x_dtype)
    out = vf.fuse_quant_fp8_linear_mul_residual(x, q, w_scale, bias, gate, residual, **flags)
    assert out.dtype == x_dtype
    assert_fp8_close((out.double() - residual.double()) / gate.double()[:, None], x, w_deq, bias, torch.float64)
    products = [name for name, _, _ in gpu.calls]
    per_tensor = act_per_tensor and weight_per_tensor
    assert products == (["cublas_scaled_linear_add_activation"] * 2 if per_tensor else ["_scaled_mm"] * 2)


@pytest.fixture
def switch(monkeypatch):
    def set_to(value):
        monkeypatch.setattr(vm, "force_torch_scaled_mm", lambda: value)

    return set_to


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FLAGS)
@pytest.mark.parametrize("forced", [False, True], ids=["fused", "scaled-mm"])
@pytest.mark.parametrize("x_dtype, bias_dtype", [(BF16, F32), (F16, BF16)], ids=fmt_id)
@pytest.mark.parametrize("weight_dtype, fp8_dtype", FORMATS, ids=fmt_id)
def test_fp8_quant_linear_on_the_gpu_road(gpu, switch, weight_dtype, fp8_dtype, x_dtype, bias_dtype, forced,
                                          act_per_tensor, weight_per_tensor):
    switch(forced)
    q, w_scale, w_deq = fp8_weight(weight_dtype, weight_per_tensor)
    bias = None if bias_dtype is None else rand(48, seed=3, dtype=bias_dtype)
    layer = Fp8Linear(q, w_scale, bias, x_dtype, fp8_dtype, act_per_tensor, weight_per_tensor)
    x = rand(2, 3, 32, seed=2, dtype=x_dtype)
    out = vm.Fp8QuantLinear(layer)(x)
    assert out.shape == (2, 3, 48)
    assert_fp8_close(out, x, w_deq, bias, x_dtype)
    assert len(gpu.calls) == 1
    # Per-token or per-channel scales: one epilogue launch, on either road.
    assert len(gpu.epilogue_kernel.launches) == (0 if act_per_tensor and weight_per_tensor else 1)


def half_ulp(values, dtype):
    """Half the spacing of ``dtype`` at each of ``values``."""
    exponent = torch.frexp(values.abs().clamp(min=torch.finfo(dtype).tiny))[1] - 1
    return torch.ldexp(torch.full_like(values, torch.finfo(dtype).eps / 2), exponent)


@pytest.mark.parametrize("road", ["functions", "functions-cpu", "Fp8QuantLinear"])
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(False, True), (True, False), (False, False)])
def test_scaled_epilogue_rounds_once(gpu, switch, monkeypatch, road, act_per_tensor, weight_per_tensor):
    # Per-token / per-channel products are scaled in float32 and rounded to
    # bfloat16 once: each element within half an ulp of the float64 result
    # of the same quantised operands (float32 adds a hair on top).
    M, K, N = 16, 256, 64
    x = rand(M, K, seed=7, dtype=BF16) * (1 + torch.arange(M, dtype=BF16)[:, None])
    q, w_scale, _ = fp8_weight(E4M3, weight_per_tensor, N, K, seed=8)
    bias = rand(N, seed=9, dtype=BF16)
    if road == "functions-cpu":
        monkeypatch.setattr(vf, "_gpu_road", lambda t: False)
    if road == "Fp8QuantLinear":
        switch(True)
        out = vm.Fp8QuantLinear(Fp8Linear(q, w_scale, bias, BF16, E4M3, act_per_tensor, weight_per_tensor))(x)
    else:
        out = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, bias, act_per_tensor=act_per_tensor,
                                              weight_per_tensor=weight_per_tensor)
    fp8_x, x_scale = fp8_quantize(x, E4M3, QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN)
    exact = (fp8_x.double() @ q.double().T) * x_scale.double().reshape(-1, 1) * w_scale.double().reshape(1, -1)
    exact = exact + bias.double()
    err = (out.double() - exact).abs()
    assert out.dtype == BF16
    assert bool((err <= half_ulp(exact, BF16) * (1 + 1e-3) + 1e-6 * exact.abs()).all()), err.max()


def test_unscaled_products_take_the_operators_unit_scales(gpu, switch, monkeypatch):
    # No unit scale is made (or cached) per call or per device: the operator supplies its own.
    def no_new_scales(*args, **kwargs):
        raise AssertionError("a tensor of ones was made on the FP8 road")

    q, w_scale, _ = fp8_weight(E4M3, False)
    x = rand(6, 32, seed=2, dtype=BF16)
    switch(True)
    monkeypatch.setattr(torch, "ones", no_new_scales)
    vm.Fp8QuantLinear(Fp8Linear(q, w_scale, None, BF16, E4M3, False, False))(x)
    vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None, act_per_tensor=False, weight_per_tensor=False)
    assert [(name, kwargs) for name, _, kwargs in gpu.calls] == [
        ("_scaled_mm", dict(bias=None, out_dtype=F32)), ("_scaled_mm", dict(bias=None, out_dtype=F32))]


def test_two_e5m2_operands_never_meet_on_the_cpu_road_either(monkeypatch):
    # Every road quantises e4m3 activations against an e5m2 weight.
    ops = rules.RuleCheckingOps()
    monkeypatch.setattr(vf, "velmora_cuda", ops)
    monkeypatch.setattr(vm, "velmora_cuda", ops)
    q, w_scale, _ = fp8_weight(E5M2, True)
    layer = Fp8Linear(q, w_scale, None, BF16, E5M2)
    x = rand(6, 32, seed=2, dtype=BF16)
    vm.Fp8QuantLinear(layer)(x)
    (name, args, _), = ops.calls
    assert name == "_scaled_mm" and args[0].dtype == E4M3


# --------------------------------------------------------------------------- shared quantisation


@pytest.fixture
def quantisations(monkeypatch):
    """Counts the activation quantisations of the package's FP8 products."""
    shapes = []

    def counting(x, fp8_dtype, quant_type):
        shapes.append(tuple(x.shape))
        return fp8_quantize(x, fp8_dtype, quant_type)

    monkeypatch.setattr(vf, "fp8_quantize", counting)
    return shapes


def without_sharing(monkeypatch):
    def each_their_own(*tensors):
        return __import__("contextlib").nullcontext()

    monkeypatch.setattr(vm, "share_fp8_activations", each_their_own)
    monkeypatch.setattr(ap, "share_fp8_activations", each_their_own)


def fp8_quant_linear(linear, act_per_tensor=False, fp8_dtype=E4M3):
    layer = Fp8Linear.from_linear(linear, BF16, act_per_tensor=act_per_tensor, weight_per_tensor=False)
    layer.fp8_dtype = fp8_dtype
    return vm.Fp8QuantLinear(layer)


@pytest.mark.parametrize(
    "mlp_format, shared_count",
    [(dict(), 1), (dict(fp8_dtype=E5M2), 2), (dict(act_per_tensor=True), 2)],
    ids=["same-format", "other-format", "other-scaling"],
)
@pytest.mark.parametrize("fused", [False, True], ids=["qkv", "fused-qkv"])
def test_single_block_quantises_its_input_once(quantisations, monkeypatch, mlp_format, shared_count, fused):
    host = randomize_(HostSingle(32, 2, 16)).to(BF16)
    projections = ["to_q", "to_k", "to_v"]
    if fused:
        host.attn.fuse_projections()
        host.attn.set_processor(DiffusersFusedFluxProcessor())
        projections = ["to_qkv"]
    for name in projections:
        setattr(host.attn, name, fp8_quant_linear(getattr(host.attn, name)))
    host.proj_mlp = fp8_quant_linear(host.proj_mlp, **mlp_format)
    x, temb = rand(2, 14, 32, dtype=BF16, seed=1), rand(2, 32, dtype=BF16, seed=3)
    block = vm.FluxSingleTransformerBlock(copy.deepcopy(host))
    got = run(block, x, temb, image_rotary_emb=rotary(14, 16))
    assert quantisations == [(2, 14, 32)] * shared_count
    assert_host_close(got, run(host, x, temb, image_rotary_emb=rotary(14, 16)), ulps=4)
    # Sharing changes nothing but the count.
    quantisations.clear()
    without_sharing(monkeypatch)
    assert torch.equal(run(block, x, temb, image_rotary_emb=rotary(14, 16)), got)
    assert len(quantisations) == 1 + len(projections)


class WritingProcessor(DiffusersFluxProcessor):
    """A user's processor that rescales its input in place before the projections."""

    def __init__(self, through_data):
        super().__init__()
        self.through_data = through_data

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        (hidden_states.data if self.through_data else hidden_states).mul_(-3)
        return super().__call__(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)


@pytest.mark.parametrize("write", ["inference_mode", "data"])
def test_single_block_shares_nothing_around_a_users_processor(quantisations, write):
    # Neither write moves the version counter: a quantisation of the input
    # made before the processor ran must not reach its projections.
    host = randomize_(HostSingle(32, 2, 16)).to(BF16)
    for name in ("to_q", "to_k", "to_v"):
        setattr(host.attn, name, fp8_quant_linear(getattr(host.attn, name)))
    host.proj_mlp = fp8_quant_linear(host.proj_mlp)
    host.attn.set_processor(WritingProcessor(through_data=write == "data"))
    x, temb = rand(2, 14, 32, dtype=BF16, seed=1), rand(2, 32, dtype=BF16, seed=3)
    block = vm.FluxSingleTransformerBlock(copy.deepcopy(host))
    assert type(block.attn.processor) is WritingProcessor
    with torch.inference_mode(write == "inference_mode"), torch.no_grad():
        got = block(x, temb, image_rotary_emb=rotary(14, 16))
        assert len(quantisations) == 4
        assert_host_close(got, host(x, temb, image_rotary_emb=rotary(14, 16)), ulps=4)


class ModuleLoraLayer(LoraLayer):
    """A LoRA layer whose states come from modules of its own."""

    def __init__(self, base):
        super().__init__(base)
        self.down = randomize_(nn.Linear(base.in_features, 2, bias=False)).to(BF16)
        self.up = randomize_(nn.Linear(2, base.out_features, bias=False), seed=2).to(BF16)

    def cal_lora_states(self, x):
        return self.up(self.down(x))


def test_single_block_shares_nothing_around_a_hook_inside_a_lora_layer(quantisations):
    # The hook writes the input in place under inference_mode, where no
    # version counter sees it: it runs after proj_mlp's product, as the
    # host runs it, and the attention quantises what it finds.
    host = randomize_(HostSingle(32, 2, 16)).to(BF16)
    for name in ("to_q", "to_k", "to_v"):
        setattr(host.attn, name, fp8_quant_linear(getattr(host.attn, name)))
    lora = ModuleLoraLayer(fp8_quant_linear(host.proj_mlp))
    lora.down.register_forward_pre_hook(lambda module, args: args[0].mul_(-3))
    host.proj_mlp = vm.LoraLinear(lora)
    x, temb = rand(2, 14, 32, dtype=BF16, seed=1), rand(2, 32, dtype=BF16, seed=3)
    block = vm.FluxSingleTransformerBlock(copy.deepcopy(host))
    with torch.inference_mode():
        got = block(x, temb, image_rotary_emb=rotary(14, 16))
        # proj_mlp's input on its own, then q, k and v's together.
        assert len(quantisations) == 2
        assert_host_close(got, host(x, temb, image_rotary_emb=rotary(14, 16)), ulps=4)


def test_comfy_single_block_quantises_its_input_once(quantisations, monkeypatch):
    host = randomize_(comfy.SingleStreamBlock(32, 2, mlp_ratio=2.0)).to(BF16)
    host.linear1 = Fp8Linear.from_linear(host.linear1, BF16, act_per_tensor=False, weight_per_tensor=False)
    x, vec = rand(2, 9, 32, dtype=BF16, seed=1), rand(2, 32, dtype=BF16, seed=2)
    ids = torch.stack([torch.zeros(9), torch.arange(9.0) // 3, torch.arange(9.0) % 3], -1)
    pe = comfy.EmbedND(16, 10000, [4, 6, 6])(ids.expand(2, 9, 3))
    block = vm.SingleStreamBlock(copy.deepcopy(host))
    # ComfyUI samples under inference_mode.
    with torch.inference_mode():
        got = block(x, vec, pe)
        assert quantisations == [(2, 9, 32)]
        assert_host_close(got, host(x, vec, pe), ulps=4)
        quantisations.clear()
        without_sharing(monkeypatch)
        assert torch.equal(block(x, vec, pe), got)
    assert len(quantisations) == 2


def test_sharing_ends_with_an_in_place_write(quantisations):
    q, w_scale, _ = fp8_weight(E4M3, True)
    x = rand(6, 32, seed=2, dtype=BF16)
    with vf.share_fp8_activations(x):
        first = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None)
        assert torch.equal(vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None), first)
        assert len(quantisations) == 1
        x.mul_(2)
        second = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None)
    assert len(quantisations) == 2
    torch.testing.assert_close(second, 2 * first, rtol=2e-2, atol=2e-2)


def test_a_tensor_named_twice_is_shared_once_and_released(quantisations):
    q, w_scale, _ = fp8_weight(E4M3, True)
    x = rand(6, 32, seed=2, dtype=BF16)
    with vf.share_fp8_activations(x, x):
        vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None)
        vf.quant_fp8_act_matmul_and_act(x, q, w_scale, None)
    assert len(quantisations) == 1
    assert vf._SHARED_ACTIVATIONS.tensors == {}


# --------------------------------------------------------------------------- gated residuals


@pytest.mark.parametrize("host_form", ["diffusers", "comfy"])
def test_double_blocks_gate_through_the_one_pass_step(monkeypatch, host_form):
    # residual + gate * y runs as one addcmul on the GPU road; every gated
    # step the block makes itself must go there.
    steps = []

    def recording(y, gate, residual):
        steps.append(tuple(y.shape))
        return vf._mul_residual(y, gate, residual)

    monkeypatch.setattr(vm, "_mul_residual", recording)
    if host_form == "diffusers":
        host = randomize_(HostDouble(32, 2, 16)).to(BF16)
        inputs = dict(hidden_states=rand(2, 10, 32, dtype=BF16, seed=1),
                      encoder_hidden_states=rand(2, 4, 32, dtype=BF16, seed=2),
                      temb=rand(2, 32, dtype=BF16, seed=3), image_rotary_emb=rotary(14, 16))
        got = run(vm.FluxTransformerBlock(copy.deepcopy(host)), **inputs)
        # Attention and feed-forward of both streams.
        assert sorted(steps) == [(2, 4, 32)] * 2 + [(2, 10, 32)] * 2
        expected = run(host, **inputs)
    else:
        host = randomize_(comfy.DoubleStreamBlock(32, 2, 4.0, qkv_bias=True)).to(BF16)
        ids = torch.stack([torch.zeros(15), torch.arange(15.0) // 4, torch.arange(15.0) % 4], -1)
        pe = comfy.EmbedND(16, 10000, [4, 6, 6])(ids.expand(2, 15, 3))
        args = (rand(2, 10, 32, dtype=BF16, seed=1), rand(2, 5, 32, dtype=BF16, seed=2), rand(2, 32, dtype=BF16, seed=3), pe)
        got = run(vm.DoubleStreamBlock(copy.deepcopy(host)), *args)
        # The second MLP linears (the projections' gates ride in their fused products).
        assert sorted(steps) == [(2, 5, 32), (2, 10, 32)]
        expected = run(host, *args)
    for a, b in zip(got, expected):
        assert_host_close(a, b, ulps=4)
