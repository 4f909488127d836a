"""velmora.nn.functional and velmora.nn.attention_processor against their formulas and hosts."""

import math

import pytest
import torch
import torch.nn.functional as F

from gpu_road_rules import scaled_linear_reference
from hosts.comfy_flux_math import apply_rope as comfy_apply_rope
from hosts.comfy_flux_layers import rope as comfy_rope
from velmora.kernels.activations import ActivationType
from velmora.nn import attention_processor as ap
from velmora.nn import functional as vf

ACTS = {
    None: lambda y: y,
    ActivationType.IDENTITY: lambda y: y,
    ActivationType.GELU: lambda y: 0.5 * y * (1 + torch.erf(y / math.sqrt(2))),
    ActivationType.GELU_TANH: lambda y: 0.5 * y * (1 + torch.tanh(math.sqrt(2 / math.pi) * (y + 0.044715 * y**3))),
    ActivationType.SILU: lambda y: y * torch.sigmoid(y),
}


def rnd(*shape, seed=0, dtype=torch.float32):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def linear64(x, w, b=None):
    y = x.double() @ w.double().T
    return y if b is None else y + b.double()


def close(actual, expected, dtype=torch.float32):
    assert actual.dtype == dtype
    tol = dict(rtol=1e-5, atol=1e-5) if dtype == torch.float32 else dict(rtol=2e-2, atol=2e-2)
    torch.testing.assert_close(actual.double(), expected.double(), **tol)


@pytest.mark.parametrize("pre", list(ACTS), ids=str)
@pytest.mark.parametrize("post", list(ACTS), ids=str)
def test_act_matmul_and_act(pre, post):
    x, w, b, lora = rnd(2, 3, 8), rnd(5, 8, seed=1), rnd(5, seed=2), rnd(2, 3, 5, seed=3)
    out = vf.act_matmul_and_act(x, w, b, lora_states=lora, pre_act_method=pre, post_act_method=post)
    close(out, ACTS[post](linear64(ACTS[pre](x.double()), w, b) + lora.double()))


def test_act_matmul_and_act_defaults_bfloat16_and_bad_activation():
    x, w = rnd(4, 8, dtype=torch.bfloat16), rnd(6, 8, seed=1, dtype=torch.bfloat16)
    close(vf.act_matmul_and_act(x, w, None), linear64(x, w), torch.bfloat16)
    with pytest.raises(RuntimeError, match="activation"):
        vf.act_matmul_and_act(x, w, None, post_act_method="gelu")


@pytest.mark.parametrize("scale_shape", [(2, 1, 16), (2, 16)])
def test_fuse_layer_norm_broadcast_add_mul_residual(scale_shape):
    x, weight, bias = rnd(2, 7, 16), rnd(16, seed=1), rnd(16, seed=2)
    scale, shift = rnd(*scale_shape, seed=3), rnd(*scale_shape, seed=4)
    out = vf.fuse_layer_norm_broadcast_add_mul_residual(x, (16,), weight, bias, 1e-6, 1, scale, shift)
    xd = x.double()
    norm = (xd - xd.mean(-1, keepdim=True)) / torch.sqrt(xd.var(-1, unbiased=False, keepdim=True) + 1e-6)
    norm = norm * weight.double() + bias.double()
    s, t = scale.double().reshape(2, 1, 16), shift.double().reshape(2, 1, 16)
    close(out, norm * (1 + s) + t)
    plain = vf.fuse_layer_norm_broadcast_add_mul_residual(x, 16, None, None, 1e-6, 1, scale, shift)
    close(plain, F.layer_norm(xd, (16,), eps=1e-6) * (1 + s) + t)


@pytest.mark.parametrize("gate_shape", [(2, 1, 5), (2, 5)])
@pytest.mark.parametrize("with_lora", [False, True])
def test_fuse_linear_mul_residual(gate_shape, with_lora):
    x, w, b = rnd(2, 3, 8), rnd(5, 8, seed=1), rnd(5, seed=2)
    gate, residual = rnd(*gate_shape, seed=3), rnd(2, 3, 5, seed=4)
    lora = rnd(2, 3, 5, seed=5) if with_lora else None
    out = vf.fuse_linear_mul_residual(x, w, b, gate, residual, lora_states=lora)
    y = linear64(x, w, b) + (0 if lora is None else lora.double())
    close(out, residual.double() + gate.double().reshape(2, 1, 5) * y)
    assert out.shape == residual.shape


def fp8_weight(out_features, in_features, per_tensor, seed=1):
    w = rnd(out_features, in_features, seed=seed)
    if per_tensor:
        w_scale = w.abs().max().reshape(1) / 448.0
    else:
        w_scale = w.abs().amax(1) / 448.0
    q = (w / w_scale.reshape(-1, 1)).to(torch.float8_e4m3fn)
    return q, w_scale, q.double() * w_scale.double().reshape(-1, 1)


FP8_FLAGS = [(True, True), (True, False), (False, True), (False, False)]


def fp8_bound(x, w_deq):
    # e4m3 keeps 3 mantissa bits: each quantised activation is within 2^-4
    # of its value (relative), the weight is used exactly as stored.
    return 2.0**-4 * (x.double().abs().reshape(-1, x.shape[-1]) @ w_deq.abs().T).reshape(*x.shape[:-1], -1) + 1e-6


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FP8_FLAGS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_quant_fp8_act_matmul_and_act(act_per_tensor, weight_per_tensor, dtype):
    x = rnd(2, 3, 16, dtype=dtype) * torch.tensor([1.0, 100.0]).reshape(2, 1, 1).to(dtype)
    q, w_scale, w_deq = fp8_weight(6, 16, weight_per_tensor)
    b = rnd(6, seed=2)
    out = vf.quant_fp8_act_matmul_and_act(
        x, q, w_scale, b, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
    )
    assert out.dtype == dtype and out.shape == (2, 3, 6)
    err = (out.double() - linear64(x, w_deq, b)).abs()
    assert bool((err <= fp8_bound(x, w_deq) + 2e-2 * out.double().abs()).all())


def test_quant_fp8_with_activations_and_lora():
    x = rnd(4, 16)
    q, w_scale, w_deq = fp8_weight(6, 16, False)
    lora = rnd(4, 6, seed=3)
    out = vf.quant_fp8_act_matmul_and_act(
        x, q, w_scale, None, lora_states=lora, pre_act_method=ActivationType.SILU,
        post_act_method=ActivationType.GELU, act_per_tensor=False, weight_per_tensor=False,
    )
    act_x = F.silu(x)
    pre = linear64(act_x, w_deq) + lora.double()
    bound = fp8_bound(act_x, w_deq)
    lower, upper = F.gelu(pre - bound), F.gelu(pre + bound)
    # GELU is monotonic above -0.75; check the enclosure where it applies.
    ok = (pre - bound > -0.75)
    assert bool(((out.double() >= lower - 1e-5) & (out.double() <= upper + 1e-5))[ok].all())


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FP8_FLAGS)
def test_fuse_quant_fp8_linear_mul_residual(act_per_tensor, weight_per_tensor):
    x = rnd(2, 3, 16)
    q, w_scale, w_deq = fp8_weight(5, 16, weight_per_tensor)
    b, gate, residual = rnd(5, seed=2), rnd(2, 5, seed=3), rnd(2, 3, 5, seed=4)
    out = vf.fuse_quant_fp8_linear_mul_residual(
        x, q, w_scale, b, gate, residual, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
    )
    g = gate.double().reshape(2, 1, 5)
    expected = residual.double() + g * linear64(x, w_deq, b)
    assert bool(((out.double() - expected).abs() <= g.abs() * fp8_bound(x, w_deq) + 1e-5).all())


def test_fp8_weight_scale_size_is_checked():
    q, w_scale, _ = fp8_weight(6, 8, False)
    with pytest.raises(RuntimeError, match="per-tensor weight scale"):
        vf.quant_fp8_act_matmul_and_act(rnd(2, 8), q, w_scale, None, weight_per_tensor=True)
    with pytest.raises(RuntimeError, match="per-row weight scale"):
        vf.quant_fp8_act_matmul_and_act(rnd(2, 8), q, w_scale[:2], None, weight_per_tensor=False)


def rms64(x, weight=None, bias=None, eps=1e-6):
    xd = x.double()
    y = xd / torch.sqrt(xd.pow(2).mean(-1, keepdim=True) + eps)
    if weight is not None:
        y = y * weight.double()
    return y if bias is None else y + bias.double()


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_skip_layer_norm(dtype):
    x, w, b = rnd(3, 5, 16, dtype=dtype), rnd(16, seed=1, dtype=dtype), rnd(16, seed=2, dtype=dtype)
    close(vf.skip_layer_norm(x, (16,), w, b, 1e-5), F.layer_norm(x.double(), (16,), w.double(), b.double(), 1e-5), dtype)
    close(vf.skip_layer_norm(x, torch.Size([16]), w, b, 1e-6, rms_norm=True), rms64(x, w, b), dtype)
    close(vf.skip_layer_norm(x, 16, None, None, 1e-6, rms_norm=True), rms64(x), dtype)


def test_skip_layer_norm_out_and_shape_errors():
    x = rnd(4, 8)
    out = torch.empty(4, 8)
    assert vf.skip_layer_norm(x, (8,), None, None, 1e-6, out=out, rms_norm=True) is out
    close(out, rms64(x))
    with pytest.raises(RuntimeError, match="out has shape"):
        vf.skip_layer_norm(x, (8,), None, None, 1e-6, out=torch.empty(8, 8))
    with pytest.raises(RuntimeError, match="normalized_shape"):
        vf.skip_layer_norm(x, (6,), None, None, 1e-6, rms_norm=True)


def test_triton_rms_norm_4d():
    x, w = rnd(2, 3, 5, 8), rnd(8, seed=1)
    close(vf.triton_rms_norm_4d(x, (8,), w, None, 1e-6), rms64(x, w))
    with pytest.raises(RuntimeError, match="4-D"):
        vf.triton_rms_norm_4d(x[0], (8,), w, None, 1e-6)


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_triton_apply_rope_matches_comfy(dtype):
    ids = torch.stack([torch.zeros(6), torch.arange(6.0), torch.arange(6.0) % 3], dim=-1)[None]
    pe = torch.cat([comfy_rope(ids[..., i], d, 10000) for i, d in enumerate((4, 6, 6))], dim=-3).unsqueeze(1)
    q, k = rnd(1, 2, 6, 16, dtype=dtype), rnd(1, 2, 6, 16, seed=1, dtype=dtype)
    ours = vf.triton_apply_rope(q, k, pe)
    host = comfy_apply_rope(q, k, pe)
    for a, b, orig in zip(ours, host, (q, k)):
        assert a.dtype == dtype and a.shape == orig.shape
        torch.testing.assert_close(a, b, rtol=0, atol=0)
    # A rotation keeps the length of every pair.
    pairs = lambda t: t.double().reshape(*t.shape[:-1], -1, 2).norm(dim=-1)
    if dtype == torch.float32:
        torch.testing.assert_close(pairs(ours[0]), pairs(q), rtol=1e-5, atol=1e-5)


def test_opt_scaled_dot_product_attention():
    q, k, v = rnd(2, 3, 5, 8), rnd(2, 3, 7, 8, seed=1), rnd(2, 3, 7, 8, seed=2)
    weights = torch.softmax(q.double() @ k.double().transpose(-1, -2) / math.sqrt(8), dim=-1)
    close(ap.opt_scaled_dot_product_attention(q, k, v), weights @ v.double())


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_processor_rotation_equals_diffusers_rotary(dtype):
    # General (cos, sin) tables, not pair-repeated, so every entry's place counts.
    from diffusers.models.embeddings import apply_rotary_emb

    q, k = rnd(2, 3, 5, 8, seed=1).to(dtype), rnd(2, 3, 5, 8, seed=2).to(dtype)
    cos, sin = rnd(5, 8, seed=3), rnd(5, 8, seed=4)
    got_q, got_k = vf.triton_apply_rope(q, k, ap._rotation_table((cos, sin), q.device))
    assert torch.equal(got_q, apply_rotary_emb(q, (cos, sin)))
    assert torch.equal(got_k, apply_rotary_emb(k, (cos, sin)))


def flux_attention(single, seed=0):
    from diffusers.models.attention_processor import Attention

    torch.manual_seed(seed)
    kwargs = dict(query_dim=32, cross_attention_dim=None, dim_head=16, heads=2, out_dim=32, bias=True,
                  qk_norm="rms_norm", eps=1e-6)
    if single:
        kwargs.update(pre_only=True)
    else:
        kwargs.update(added_kv_proj_dim=32, context_pre_only=False)
    attn = Attention(**kwargs).eval()
    with torch.no_grad():
        for name, p in attn.named_parameters():
            if "norm" in name:
                p.add_(0.3 * torch.randn_like(p))
    return attn


@pytest.mark.parametrize("fused", [False, True], ids=["separate", "fused"])
@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_processors_match_diffusers(fused, single):
    from diffusers.models import attention_processor as host_ap
    from diffusers.models.embeddings import FluxPosEmbed

    attn = flux_attention(single)
    if fused:
        attn.fuse_projections()
    host_cls = host_ap.FusedFluxAttnProcessor2_0 if fused else host_ap.FluxAttnProcessor2_0
    ours_cls = ap.FusedFluxAttnProcessor2_0 if fused else ap.FluxAttnProcessor2_0
    txt, img = 3, 6
    ids = torch.cat([torch.zeros(txt, 3), torch.stack([torch.zeros(img), torch.arange(img) // 3, torch.arange(img) % 3], -1)])
    rotary = FluxPosEmbed(theta=10000, axes_dim=[4, 6, 6])(ids)
    hidden = rnd(2, img if not single else txt + img, 32, seed=5)
    kwargs = dict(hidden_states=hidden, image_rotary_emb=rotary)
    if not single:
        kwargs["encoder_hidden_states"] = rnd(2, txt, 32, seed=6)
    with torch.no_grad():
        attn.set_processor(host_cls())
        expected = attn(**kwargs)
        attn.set_processor(ours_cls())
        got = attn(**kwargs)
    if single:
        assert isinstance(got, torch.Tensor)
        got, expected = (got,), (expected,)
    else:
        assert isinstance(got, tuple) and len(got) == 2
    for a, b in zip(got, expected):
        torch.testing.assert_close(a, b, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------
# Which operator each function reaches, with which arguments. On the CPU the
# operators take their stock roads, so a recording stand-in that forwards to
# them shows the plumbing the GPU uses.
# ---------------------------------------------------------------------------


class RecordingOps:
    """Stands in for torch.ops.velmora_cuda: records each call, then runs it.

    ``fake`` maps operator names to replacements for operators without a CPU road.
    """

    def __init__(self, fake=None):
        self.calls = []
        self.fake = fake or {}

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            op = self.fake.get(name) or getattr(torch.ops.velmora_cuda, name)
            return op(*args, **kwargs)

        return call


@pytest.fixture
def ops(monkeypatch):
    def install(fake=None):
        recorder = RecordingOps(fake)
        monkeypatch.setattr(vf, "velmora_cuda", recorder)
        monkeypatch.setattr(ap, "velmora_cuda", recorder)
        return recorder

    return install


@pytest.mark.parametrize(
    "lora, post, op",
    [(False, None, "cublas_lowp_linear"), (False, ActivationType.IDENTITY, "cublas_lowp_linear"),
     (False, ActivationType.GELU_TANH, "cublas_lowp_linear_activation"),
     (False, ActivationType.GELU, "cublas_lowp_linear"), (False, ActivationType.SILU, "cublas_lowp_linear"),
     (True, ActivationType.GELU_TANH, "cublas_lowp_linear_add"), (True, None, "cublas_lowp_linear_add")],
)
def test_act_matmul_and_act_operators(ops, lora, post, op):
    recorder = ops()
    x, w, b = rnd(2, 3, 8), rnd(5, 8, seed=1), rnd(5, seed=2)
    states = rnd(2, 3, 5, seed=3) if lora else None
    out = vf.act_matmul_and_act(x, w, b, lora_states=states, post_act_method=post)
    (name, args, kwargs), = recorder.calls
    assert name == op and kwargs == {}
    assert args[0] is x and args[1] is w
    if op == "cublas_lowp_linear":
        assert args[2:] == (b,)
    elif op == "cublas_lowp_linear_activation":
        assert args[2] is b and args[3] is True
    else:
        assert args[2] is states and args[3] is b and args[4] == 1
    close(out, ACTS[post](linear64(x, w, b) + (0 if states is None else states.double())))


def test_pre_activation_runs_before_the_product(ops):
    recorder = ops()
    x, w = rnd(4, 8), rnd(6, 8, seed=1)
    vf.act_matmul_and_act(x, w, None, pre_act_method=ActivationType.SILU, post_act_method=ActivationType.GELU_TANH)
    (name, args, _), = recorder.calls
    assert name == "cublas_lowp_linear_activation"
    torch.testing.assert_close(args[0], F.silu(x), rtol=0, atol=0)


def test_lora_states_take_the_outputs_dtype(ops):
    recorder = ops()
    x, w = rnd(4, 8, dtype=torch.bfloat16), rnd(6, 8, seed=1, dtype=torch.bfloat16)
    out = vf.fuse_linear_mul_residual(x, w, None, rnd(4, 6, seed=2, dtype=torch.bfloat16),
                                      rnd(4, 6, seed=3, dtype=torch.bfloat16), lora_states=rnd(4, 6, seed=4))
    (name, args, _), = recorder.calls
    assert name == "cublas_lowp_linear_add" and args[2].dtype == torch.bfloat16
    assert out.dtype == torch.bfloat16


def test_attention_goes_through_the_cudnn_operator(ops):
    recorder = ops()
    q, k, v = rnd(1, 2, 5, 8), rnd(1, 2, 5, 8, seed=1), rnd(1, 2, 5, 8, seed=2)
    out = ap.opt_scaled_dot_product_attention(q, k, v)
    (name, args, kwargs), = recorder.calls
    assert name == "cudnn_scaled_dot_product_attention" and kwargs == {}
    assert all(a is b for a, b in zip(args, (q, k, v))) and len(args) == 3
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q, k, v))


@pytest.fixture
def gpu_road(monkeypatch):
    """The functions' CUDA road, on CPU or meta tensors."""
    monkeypatch.setattr(vf, "_gpu_road", lambda t: True)


@pytest.mark.parametrize("fp8_dtype", [None, torch.float8_e5m2])
@pytest.mark.parametrize("post", [None, ActivationType.GELU_TANH, ActivationType.SILU])
@pytest.mark.parametrize("with_lora", [False, True])
def test_fp8_per_tensor_road_arguments(ops, gpu_road, fp8_dtype, post, with_lora):
    recorder = ops({"cublas_scaled_linear_add_activation": scaled_linear_reference})
    x = rnd(2, 3, 32, dtype=torch.bfloat16)
    q, w_scale, w_deq = fp8_weight(16, 32, True)
    bias = rnd(16, seed=2)  # float32: the operator wants the output's dtype
    lora = rnd(2, 3, 16, seed=3) if with_lora else None
    out = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, bias, lora_states=lora, post_act_method=post,
                                          act_per_tensor=True, weight_per_tensor=True, fp8_dtype=fp8_dtype)
    (name, args, kwargs), = recorder.calls
    assert name == "cublas_scaled_linear_add_activation"
    fp8_x, weight = args
    assert fp8_x.dtype == (fp8_dtype or torch.float8_e4m3fn) and fp8_x.shape == x.shape and weight is q
    assert list(kwargs) == ["bias", "other", "activation", "out_dtype", "scale_a", "scale_b"]
    assert kwargs["bias"].dtype == torch.bfloat16 and kwargs["out_dtype"] == torch.bfloat16
    assert kwargs["activation"] == ("gelu" if post is ActivationType.GELU_TANH else None)
    assert (kwargs["other"] is None) == (lora is None)
    for scale in (kwargs["scale_a"], kwargs["scale_b"]):
        assert scale.dtype == torch.float32 and scale.numel() == 1
    assert out.dtype == torch.bfloat16 and out.shape == (2, 3, 16)
    pre = linear64(x, w_deq, bias) + (0 if lora is None else lora.double())
    expected = ACTS[post](pre)
    assert bool(((out.double() - expected).abs() <= 2 * fp8_bound(x, w_deq) + 2e-2 * expected.abs() + 2e-2).all())


class RecordingEpilogue:
    """Stands in for the Triton epilogue kernel: records the launch and computes it."""

    def __init__(self):
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **kwargs):
            self.launches.append((grid, args, kwargs))
            mm_out, act_scale, w_scale, bias, gate, residual, out, N, gate_rows = args[:9]
            vf._mul_bias_scale_residual_torch(mm_out, act_scale, w_scale, bias, gate, residual, out, gate_rows,
                                              kwargs["ACTIVATION_METHOD"])

        return launch


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(False, True), (True, False), (False, False)])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_fp8_epilogue_road_arguments(ops, gpu_road, monkeypatch, act_per_tensor, weight_per_tensor, dtype):
    from velmora.kernels import triton_kernels

    recorder = ops()
    kernel = RecordingEpilogue()
    monkeypatch.setattr(triton_kernels, "_fuse_mul_bias_scale_residual", kernel)
    x = rnd(2, 3, 32, dtype=dtype)
    q, w_scale, w_deq = fp8_weight(24, 32, weight_per_tensor)
    bias, gate, residual = rnd(24, seed=2, dtype=dtype), rnd(2, 24, seed=3, dtype=dtype), rnd(2, 3, 24, seed=4, dtype=dtype)
    out = vf.fuse_quant_fp8_linear_mul_residual(x, q, w_scale, bias, gate, residual,
                                                act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    (name, args, kwargs), = recorder.calls
    assert name == "_scaled_mm" and args[1].shape == (32, 24) and args[1].stride() == (1, 32)
    assert args[0].shape == (6, 32) and args[0].dtype == torch.float8_e4m3fn
    # Unscaled (the operator's own unit scales) and float32 until the epilogue.
    assert kwargs == dict(bias=None, out_dtype=torch.float32)
    (grid, kargs, kkw), = kernel.launches
    assert grid == (6,)
    act_scale, w_arg, bias_arg, gate_arg, residual_arg, out_arg = kargs[1:7]
    assert act_scale.shape == ((1,) if act_per_tensor else (6, 1)) and w_arg.dtype == torch.float32
    assert bias_arg is bias and gate_arg.shape == (2, 24) and residual_arg.shape == (6, 24)
    assert kargs[7:9] == (24, 3) and out_arg.dtype == dtype
    assert kkw == dict(HAS_BIAS=True, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor,
                       BLOCK_SIZE=32, num_warps=4, ACTIVATION_METHOD=ActivationType.IDENTITY)
    g = gate.double().reshape(2, 1, 24)
    expected = residual.double() + g * linear64(x, w_deq, bias)
    bound = g.abs() * fp8_bound(x, w_deq) + 2e-2 * expected.abs() + 2e-2
    assert out.dtype == dtype and bool(((out.double() - expected).abs() <= bound).all())


def test_fp8_per_tensor_road_over_meta_tensors(gpu_road):
    # The real operator's meta road pins the shapes and dtypes.
    x = torch.empty(2, 7, 64, device="meta", dtype=torch.bfloat16)
    w = torch.empty(48, 64, device="meta", dtype=torch.float8_e4m3fn)
    scale, bias = torch.empty(1, device="meta"), torch.empty(48, device="meta", dtype=torch.bfloat16)
    out = vf.quant_fp8_act_matmul_and_act(x, w, scale, bias, lora_states=torch.empty(2, 7, 48, device="meta",
                                          dtype=torch.bfloat16), post_act_method=ActivationType.GELU_TANH)
    assert out.device.type == "meta" and out.shape == (2, 7, 48) and out.dtype == torch.bfloat16
    res = vf.fuse_quant_fp8_linear_mul_residual(x, w, scale, bias, torch.empty(2, 48, device="meta", dtype=torch.bfloat16),
                                                torch.empty(2, 7, 48, device="meta", dtype=torch.bfloat16))
    assert res.shape == (2, 7, 48) and res.dtype == torch.bfloat16


@pytest.mark.parametrize("launch", ["rms", "rope", "fp8 epilogue"])
def test_triton_roads_refuse_tensors_on_two_devices(gpu_road, launch):
    # A kernel takes raw pointers: a tensor elsewhere must never reach it.
    elsewhere = lambda t: t.to("meta")
    with pytest.raises(RuntimeError, match="expected all tensors on cpu, got one on meta"):
        if launch == "rms":
            vf.triton_rms_norm_4d(rnd(1, 2, 3, 8), (8,), elsewhere(rnd(8)))
        elif launch == "rope":
            pe = comfy_rope(torch.arange(3.0)[None], 8, 10000).unsqueeze(1)
            vf.triton_apply_rope(rnd(1, 2, 3, 8), rnd(1, 2, 3, 8), elsewhere(pe))
        else:
            q, w_scale, _ = fp8_weight(16, 32, False)
            vf.quant_fp8_act_matmul_and_act(rnd(2, 32), q, elsewhere(w_scale), None, act_per_tensor=False,
                                            weight_per_tensor=False)


# ---------------------------------------------------------------------------
# On a GPU: each function against its CPU road (the stock reference).
# ---------------------------------------------------------------------------

requires_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")


@requires_cuda
@pytest.mark.parametrize("lora", [False, True])
@pytest.mark.parametrize("post", [None, ActivationType.GELU_TANH, ActivationType.GELU])
def test_products_on_the_gpu(lora, post):
    x, w, b = rnd(2, 64, 128, dtype=torch.bfloat16), rnd(96, 128, seed=1, dtype=torch.bfloat16), rnd(96, seed=2, dtype=torch.bfloat16)
    states = rnd(2, 64, 96, seed=3, dtype=torch.bfloat16) if lora else None
    gate, residual = rnd(2, 96, seed=4, dtype=torch.bfloat16), rnd(2, 64, 96, seed=5, dtype=torch.bfloat16)
    cuda = lambda t: None if t is None else t.cuda()
    got = vf.act_matmul_and_act(cuda(x), cuda(w), cuda(b), lora_states=cuda(states), post_act_method=post)
    close(got.cpu(), ACTS[post](linear64(x, w, b) + (0 if states is None else states.double())), torch.bfloat16)
    got = vf.fuse_linear_mul_residual(cuda(x), cuda(w), cuda(b), cuda(gate), cuda(residual), lora_states=cuda(states))
    expected = residual.double() + gate.double()[:, None] * (linear64(x, w, b) + (0 if states is None else states.double()))
    close(got.cpu(), expected, torch.bfloat16)


@requires_cuda
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FP8_FLAGS)
def test_fp8_products_on_the_gpu(act_per_tensor, weight_per_tensor):
    x = rnd(2, 8, 64, dtype=torch.bfloat16)
    q, w_scale, w_deq = fp8_weight(48, 64, weight_per_tensor)
    b, lora = rnd(48, seed=2, dtype=torch.bfloat16), rnd(2, 8, 48, seed=3, dtype=torch.bfloat16)
    gate, residual = rnd(2, 48, seed=4, dtype=torch.bfloat16), rnd(2, 8, 48, seed=5, dtype=torch.bfloat16)
    flags = dict(act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    for lora_states in (None, lora):
        for post in (None, ActivationType.GELU_TANH):
            got = vf.quant_fp8_act_matmul_and_act(x.cuda(), q.cuda(), w_scale.cuda(), b.cuda(),
                                                  lora_states=None if lora_states is None else lora_states.cuda(),
                                                  post_act_method=post, **flags)
            ref = vf.quant_fp8_act_matmul_and_act(x, q, w_scale, b, lora_states=lora_states, post_act_method=post, **flags)
            torch.testing.assert_close(got.cpu().float(), ref.float(), rtol=3e-2, atol=3e-2)
        got = vf.fuse_quant_fp8_linear_mul_residual(x.cuda(), q.cuda(), w_scale.cuda(), b.cuda(), gate.cuda(),
                                                    residual.cuda(), lora_states=None if lora_states is None else lora_states.cuda(), **flags)
        ref = vf.fuse_quant_fp8_linear_mul_residual(x, q, w_scale, b, gate, residual, lora_states=lora_states, **flags)
        torch.testing.assert_close(got.cpu().float(), ref.float(), rtol=3e-2, atol=3e-2)


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_norms_rope_and_attention_on_the_gpu(dtype):
    x, w, b = rnd(2, 7, 16, dtype=dtype), rnd(16, seed=1, dtype=dtype), rnd(16, seed=2, dtype=dtype)
    scale, shift = rnd(2, 1, 16, seed=3, dtype=dtype), rnd(2, 1, 16, seed=4, dtype=dtype)
    got = vf.fuse_layer_norm_broadcast_add_mul_residual(x.cuda(), (16,), w.cuda(), b.cuda(), 1e-6, 1, scale.cuda(), shift.cuda())
    ref = vf.fuse_layer_norm_broadcast_add_mul_residual(x, (16,), w, b, 1e-6, 1, scale, shift)
    torch.testing.assert_close(got.cpu(), ref, rtol=2e-2, atol=2e-2)
    h = rnd(1, 9, 3, 64, seed=5, dtype=dtype).transpose(1, 2)
    torch.testing.assert_close(vf.triton_rms_norm_4d(h.cuda(), (64,), w.new_ones(64).cuda()).cpu(),
                               vf.triton_rms_norm_4d(h, (64,), w.new_ones(64)), rtol=2e-2, atol=2e-2)
    ids = torch.stack([torch.zeros(9), torch.arange(9.0), torch.arange(9.0) % 3], dim=-1)[None]
    pe = torch.cat([comfy_rope(ids[..., i], d, 10000) for i, d in enumerate((16, 24, 24))], dim=-3).unsqueeze(1)
    for a, r in zip(vf.triton_apply_rope(h.cuda(), h.cuda(), pe.cuda()), vf.triton_apply_rope(h, h, pe)):
        torch.testing.assert_close(a.cpu(), r, rtol=2e-2, atol=2e-2)
    q = rnd(1, 3, 70, 64, seed=6, dtype=dtype)
    torch.testing.assert_close(ap.opt_scaled_dot_product_attention(q.cuda(), q.cuda(), q.cuda()).cpu(),
                               F.scaled_dot_product_attention(q, q, q), rtol=2e-2, atol=2e-2)


def test_fp8_linear_quantises_in_the_layers_fp8_dtype(ops, monkeypatch):
    from hosts.package_layers import Fp8Linear
    from velmora.nn import modules as vm

    monkeypatch.setattr(vm, "force_torch_scaled_mm", lambda: False)
    recorder = ops()
    q, w_scale, _ = fp8_weight(16, 32, True)
    layer = Fp8Linear(q, w_scale, rnd(16, seed=2).bfloat16(), torch.bfloat16, fp8_dtype=torch.float8_e5m2)
    x = rnd(3, 32, dtype=torch.bfloat16)
    out = vm.Fp8QuantLinear(layer)(x)
    (name, args, _), = recorder.calls
    assert name == "_scaled_mm" and args[0].dtype == torch.float8_e5m2
    torch.testing.assert_close(out.float(), layer(x).float(), rtol=2e-2, atol=2e-2)
    # Without the layer's word, an e5m2 weight meets e4m3 activations: two
    # e5m2 operands cannot be multiplied on the GPU.
    recorder.calls.clear()
    vf.quant_fp8_act_matmul_and_act(x, q.to(torch.float8_e5m2), w_scale, None)
    assert recorder.calls[0][1][0].dtype == torch.float8_e4m3fn


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_triton_roads_run_on_their_tensors_gpu():
    # Triton launches on the current device: everything here lives on the
    # second GPU while the first stays current.
    gpu = torch.device("cuda", 1)
    torch.cuda.set_device(0)
    h = rnd(1, 9, 3, 64, seed=5, dtype=torch.bfloat16).transpose(1, 2)
    w = rnd(64, seed=1, dtype=torch.bfloat16)
    torch.testing.assert_close(vf.triton_rms_norm_4d(h.to(gpu), (64,), w.to(gpu)).cpu(),
                               vf.triton_rms_norm_4d(h, (64,), w), rtol=2e-2, atol=2e-2)
    ids = torch.stack([torch.zeros(9), torch.arange(9.0), torch.arange(9.0) % 3], dim=-1)[None]
    pe = torch.cat([comfy_rope(ids[..., i], d, 10000) for i, d in enumerate((16, 24, 24))], dim=-3).unsqueeze(1)
    for a, r in zip(vf.triton_apply_rope(h.to(gpu), h.to(gpu), pe.to(gpu)), vf.triton_apply_rope(h, h, pe)):
        torch.testing.assert_close(a.cpu(), r, rtol=2e-2, atol=2e-2)
    x = rnd(2, 8, 64, dtype=torch.bfloat16)
    q, w_scale, _ = fp8_weight(48, 64, False)
    b, gate, residual = rnd(48, seed=2, dtype=torch.bfloat16), rnd(2, 48, seed=4, dtype=torch.bfloat16), rnd(2, 8, 48, seed=5, dtype=torch.bfloat16)
    flags = dict(act_per_tensor=False, weight_per_tensor=False)
    got = vf.fuse_quant_fp8_linear_mul_residual(*(t.to(gpu) for t in (x, q, w_scale, b, gate, residual)), **flags)
    ref = vf.fuse_quant_fp8_linear_mul_residual(x, q, w_scale, b, gate, residual, **flags)
    assert got.device == gpu
    torch.testing.assert_close(got.cpu().float(), ref.float(), rtol=3e-2, atol=3e-2)
    assert torch.cuda.current_device() == 0
