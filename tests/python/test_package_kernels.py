"""velmora.kernels: switches, FP8 quantisation and the Triton epilogue kernel."""

import json
import os
import textwrap

import pytest
import torch

from velmora.kernels import utils
from velmora.kernels.activations import ActivationType


@pytest.mark.parametrize(
    "switch, env",
    [
        (utils.enabled_triton_autotune_cache, "VELMORA_TRITON_AUTOTUNE_CACHE"),
        (utils.force_torch_scaled_mm, "VELMORA_FORCE_TORCH_SCALED_MM"),
    ],
)
def test_switches(monkeypatch, switch, env):
    monkeypatch.delenv(env, raising=False)
    assert switch() is False
    for value, expected in [("1", True), ("true", True), (" ON ", True), ("yes", True),
                            ("0", False), ("off", False), ("", False), ("No", False)]:
        monkeypatch.setenv(env, value)
        assert switch() is expected, value
    monkeypatch.setenv(env, "maybe")
    with pytest.raises(RuntimeError, match=env):
        switch()


def test_activation_members():
    assert {m.name for m in ActivationType} == {"GELU", "GELU_TANH", "SILU", "IDENTITY"}
    assert {m.name for m in utils.QuantType} == {"PER_TENSOR", "PER_TOKEN"}


FP8 = [(torch.float8_e4m3fn, 2.0**-4), (torch.float8_e5m2, 2.0**-3)]


@pytest.mark.parametrize("fp8_dtype, rel", FP8, ids=["e4m3fn", "e5m2"])
@pytest.mark.parametrize("quant", list(utils.QuantType), ids=lambda q: q.name)
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_fp8_quantize_round_trip(fp8_dtype, rel, quant, dtype):
    gen = torch.Generator().manual_seed(0)
    # Rows of very different magnitude, one of them all zero.
    x = (torch.randn(2, 4, 32, generator=gen) * torch.tensor([1e-3, 1.0, 0.0, 500.0]).reshape(1, 4, 1)).to(dtype)
    q, scale = utils.fp8_quantize(x, fp8_dtype, quant)
    assert q.dtype == fp8_dtype and q.shape == x.shape
    assert scale.dtype == torch.float32 and scale.device == x.device
    rows = x.reshape(-1, 32).double()
    if quant is utils.QuantType.PER_TENSOR:
        assert scale.numel() == 1
        amax = rows.abs().max().expand(rows.shape[0], 1)
    else:
        assert scale.shape == (8, 1)
        amax = rows.abs().amax(1, keepdim=True)
    back = q.reshape(-1, 32).double() * scale.double().reshape(-1, 1)
    assert torch.isfinite(back).all()
    # Within one FP8 rounding of each value, plus the format's smallest step
    # at that scale for values near zero.
    tiny = torch.finfo(fp8_dtype).smallest_normal * scale.double().reshape(-1, 1)
    assert bool(((back - rows).abs() <= rel * rows.abs() + tiny + 1e-30).all())
    # The largest magnitude (of the tensor, or of each non-zero row) maps to
    # the format's maximum, so no range is wasted.
    fp8_max = torch.finfo(fp8_dtype).max
    peak = q.reshape(-1, 32).double().abs().amax(1, keepdim=True)
    nonzero = amax > 0
    if quant is utils.QuantType.PER_TENSOR:
        assert peak.max().item() == fp8_max
    else:
        assert bool((peak[nonzero] == fp8_max).all())


def test_fp8_quantize_bad_input():
    with pytest.raises(RuntimeError, match="FP8 dtype"):
        utils.fp8_quantize(torch.ones(2), torch.float16, utils.QuantType.PER_TENSOR)
    with pytest.raises(RuntimeError, match="QuantType"):
        utils.fp8_quantize(torch.ones(2), torch.float8_e4m3fn, "per_tensor")
    with pytest.raises(RuntimeError, match="floating-point"):
        utils.fp8_quantize(torch.ones(2, dtype=torch.int32), torch.float8_e4m3fn, utils.QuantType.PER_TENSOR)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
@pytest.mark.parametrize("quant", list(utils.QuantType), ids=lambda q: q.name)
def test_fp8_quantize_keeps_nan_on_the_gpu(quant):
    # A NaN input must not pass as a saturated number or shrink the scale.
    x = torch.tensor([[448.0, -3.0, 2.0, 1.0], [1.0, float("nan"), -2.0, 3.0]], dtype=torch.bfloat16)
    q, scale = utils.fp8_quantize(x.cuda(), torch.float8_e4m3fn, quant)
    q_ref, scale_ref = utils._fp8_quantize_torch(x, torch.float8_e4m3fn, quant)
    torch.testing.assert_close(scale.cpu(), scale_ref, rtol=0, atol=0, equal_nan=True)
    torch.testing.assert_close(q.cpu().float(), q_ref.float(), rtol=0, atol=0, equal_nan=True)


# The kernel runs in Triton's interpreter in a child process: the switch must
# be set before Triton wraps the kernel, and must not leak into other tests.
_KERNEL_CASES = [
    dict(N=1, act_pt=True, w_pt=True, bias=False, act="IDENTITY", out="float32"),
    dict(N=7, act_pt=False, w_pt=False, bias=True, act="IDENTITY", out="bfloat16"),
    dict(N=64, act_pt=True, w_pt=False, bias=True, act="GELU", out="float32"),
    dict(N=100, act_pt=False, w_pt=True, bias=False, act="GELU_TANH", out="float16"),
    dict(N=33, act_pt=False, w_pt=False, bias=True, act="SILU", out="float32"),
    dict(N=33, act_pt=True, w_pt=True, bias=True, act="IDENTITY", out="float32", gate=True, residual=True),
]

_KERNEL_SCRIPT = r"""
import json, sys, torch, triton
import torch.nn.functional as F
from velmora.kernels.triton_kernels import _fuse_mul_bias_scale_residual
from velmora.kernels.activations import ActivationType

ACT = {"IDENTITY": lambda y: y, "GELU": F.gelu, "GELU_TANH": lambda y: F.gelu(y, approximate="tanh"), "SILU": F.silu}
results = []
device = sys.argv[2]
for case in json.loads(sys.argv[1]):
    gen = torch.Generator().manual_seed(case["N"])
    M, N = 5, case["N"]
    # A transposed view checks that the strides are honoured.
    mm_out = torch.randn(N, M, generator=gen).t()
    a_scale = torch.rand(1 if case["act_pt"] else M, 1, generator=gen) + 0.5
    w_scale = torch.rand(1 if case["w_pt"] else N, generator=gen) + 0.5
    bias = torch.randn(N, generator=gen) if case["bias"] else None
    out_dtype = getattr(torch, case["out"])
    gate = torch.randn(M, N, generator=gen) if case.get("gate") else None
    residual = torch.randn(M, N, generator=gen) if case.get("residual") else None
    out = torch.full((M, N), float("nan")).to(out_dtype)
    tensors = [mm_out, a_scale, w_scale, bias, gate, residual, out]
    mm_out, a_scale, w_scale, bias, gate, residual, out = (None if t is None else t.to(device) for t in tensors)
    _fuse_mul_bias_scale_residual[(M,)](
        mm_out, a_scale, w_scale, bias, gate, residual, out, N, 1,
        mm_out.stride(0), mm_out.stride(1),
        0 if residual is None else residual.stride(0), 0 if residual is None else residual.stride(1),
        out.stride(0), out.stride(1),
        HAS_BIAS=bias is not None, ACT_PER_TENSOR=case["act_pt"], WEIGHT_PER_TENSOR=case["w_pt"],
        BLOCK_SIZE=triton.next_power_of_2(N), num_warps=4, ACTIVATION_METHOD=ActivationType[case["act"]],
    )
    ref = mm_out * a_scale * w_scale.reshape(1, -1)
    if bias is not None:
        ref = ref + bias
    ref = ACT[case["act"]](ref)
    if gate is not None:
        ref = ref * gate
    if residual is not None:
        ref = ref + residual
    ref = ref.to(out_dtype).float().cpu()
    got = out.float().cpu()
    tol = 1e-5 if out_dtype == torch.float32 else torch.finfo(out_dtype).eps
    ok = bool(torch.isfinite(got).all()) and bool(((got - ref).abs() <= tol * (1 + ref.abs())).all())
    results.append({"ok": ok, "max_err": float((got - ref).abs().max())})
print(json.dumps(results))
"""


def run_kernel_cases(warm_child, device, interpret):
    env = dict(os.environ)
    env.pop("TRITON_INTERPRET", None)
    if interpret:
        env["TRITON_INTERPRET"] = "1"
    proc = warm_child.run(textwrap.dedent(_KERNEL_SCRIPT), args=(json.dumps(_KERNEL_CASES), device), env=env,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def kernel_results(warm_child):
    return run_kernel_cases(warm_child, "cpu", interpret=True)


@pytest.mark.parametrize("index", range(len(_KERNEL_CASES)),
                         ids=lambda i: "-".join(f"{k}={v}" for k, v in _KERNEL_CASES[i].items()))
def test_fuse_mul_bias_scale_residual_interpreted(kernel_results, index):
    result = kernel_results[index]
    assert result["ok"], result


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_fuse_mul_bias_scale_residual_compiled(warm_child):
    results = run_kernel_cases(warm_child, "cuda", interpret=False)
    assert all(r["ok"] for r in results), results
