"""velmora.nn.functional and velmora.nn.attention_processor against their formulas and hosts."""

import math

import pytest
import torch
import torch.nn.functional as F

from hosts.comfy_flux_layers import apply_rope as comfy_apply_rope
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
