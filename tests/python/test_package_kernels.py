"""velmora.kernels: switches and FP8 quantisation (the Triton kernels: test_package_triton)."""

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
    # The GPU kernels write the two NVIDIA formats only; refused before any launch.
    for fp8_dtype in (torch.float8_e4m3fnuz, torch.float8_e5m2fnuz):
        with pytest.raises(RuntimeError, match="fp8_quantize on the GPU takes float8_e4m3fn or float8_e5m2, got "):
            utils._fp8_quantize_triton(torch.ones(2, 4), fp8_dtype, utils.QuantType.PER_TOKEN)


@pytest.mark.parametrize("interpret", [None, "0", "1", "true"])
@pytest.mark.parametrize("device_type, capability", [("cpu", None), ("cuda", (8, 0)), ("cuda", (8, 6)),
                                                     ("cuda", (8, 9)), ("cuda", (9, 0))])
def test_fp8_cast_road(monkeypatch, interpret, device_type, capability):
    # The one-instruction cast is inline PTX: only compiled kernels on sm_89
    # and later take it; Triton's interpreter fails on inline assembly.
    if interpret is None:
        monkeypatch.delenv("TRITON_INTERPRET", raising=False)
    else:
        monkeypatch.setenv("TRITON_INTERPRET", interpret)
    expected = device_type == "cuda" and capability >= (8, 9) and interpret in (None, "0")
    assert utils._fp8_cvt_from_f32(device_type, capability) is expected
    # The launch options ask the device's capability; no tensor is made on it.
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: capability)
    for fp8_dtype in (torch.float8_e4m3fn, torch.float8_e5m2):
        options = utils._fp8_cast_options(fp8_dtype, torch.device(device_type))
        assert options == dict(E4M3=fp8_dtype == torch.float8_e4m3fn, CVT_FROM_F32=expected)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
@pytest.mark.parametrize("quant", list(utils.QuantType), ids=lambda q: q.name)
def test_fp8_quantize_keeps_nan_on_the_gpu(quant):
    # A NaN input must not pass as a saturated number or shrink the scale.
    x = torch.tensor([[448.0, -3.0, 2.0, 1.0], [1.0, float("nan"), -2.0, 3.0]], dtype=torch.bfloat16)
    q, scale = utils.fp8_quantize(x.cuda(), torch.float8_e4m3fn, quant)
    q_ref, scale_ref = utils._fp8_quantize_torch(x, torch.float8_e4m3fn, quant)
    torch.testing.assert_close(scale.cpu(), scale_ref, rtol=0, atol=0, equal_nan=True)
    torch.testing.assert_close(q.cpu().float(), q_ref.float(), rtol=0, atol=0, equal_nan=True)
