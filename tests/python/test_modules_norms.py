"""Norm replacements against the host layers they replace (CPU)."""

import pytest
import torch
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
from torch import nn

from hosts.comfy_flux_layers import RMSNorm as ComfyRMSNorm
from velmora.nn import modules as vm

DTYPES = [torch.float32, torch.bfloat16]


def assert_host_close(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    if expected.dtype == torch.float32:
        torch.testing.assert_close(actual, expected, rtol=1e-5, atol=1e-5)
    else:
        # Reduced precision: the host rounds intermediates (normalised times
        # weight, before the bias) to bfloat16, so allow an ulp at the scale
        # of the output besides the relative bound.
        ulp = torch.finfo(expected.dtype).eps * expected.float().abs().max().item()
        torch.testing.assert_close(actual, expected, rtol=1.6e-2, atol=ulp)


def randomize_(module, seed=0):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(1.0 + 0.5 * torch.randn(p.shape, generator=gen))
    return module


def rand(*shape, dtype=torch.float32, seed=1):
    return (3.0 * torch.randn(*shape, generator=torch.Generator().manual_seed(seed)) + 0.5).to(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "shape, normalized_shape, affine, bias",
    [
        ((2, 7, 32), 32, True, True),
        ((2, 7, 32), 32, True, False),
        ((2, 7, 32), 32, False, False),
        ((3, 4, 16), (4, 16), True, True),
    ],
)
def test_layer_norm_matches_torch(dtype, shape, normalized_shape, affine, bias):
    host = randomize_(nn.LayerNorm(normalized_shape, eps=1e-6, elementwise_affine=affine, bias=bias)).to(dtype)
    x = rand(*shape, dtype=dtype)
    assert_host_close(vm.LayerNorm(host)(x), host(x))


def test_layer_norm_out_argument_and_host_changes():
    host = randomize_(nn.LayerNorm(16))
    rep = vm.LayerNorm(host)
    x = rand(3, 16)
    out = torch.empty(3, 16)
    assert rep(x, out) is out
    torch.testing.assert_close(out, host(x), rtol=1e-5, atol=1e-5)
    # Settings are read from the host at every call.
    host.eps = 10.0
    with torch.no_grad():
        host.weight.mul_(-2.0)
    torch.testing.assert_close(rep(x), host(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "affine, bias",
    [(True, False), (False, False), (True, True)],
    ids=["weight", "no-weight", "weight-and-bias"],
)
@pytest.mark.parametrize(
    "cls, shape",
    [(vm.RMSNorm, (2, 9, 32)), (vm.RMSNorm4D, (2, 3, 9, 32))],
    ids=["3d", "4d"],
)
def test_rms_norm_matches_diffusers(dtype, affine, bias, cls, shape):
    host = randomize_(DiffusersRMSNorm(32, eps=1e-6, elementwise_affine=affine, bias=bias)).to(dtype)
    x = rand(*shape, dtype=dtype)
    assert_host_close(cls(host)(x), host(x))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    "cls, shape",
    [(vm.RMSNorm4Comfy, (2, 9, 32)), (vm.RMSNorm4Comfy4D, (2, 3, 9, 32))],
    ids=["3d", "4d"],
)
def test_rms_norm_matches_comfy(dtype, cls, shape):
    host = randomize_(ComfyRMSNorm(32)).to(dtype)
    x = rand(*shape, dtype=dtype)
    expected = host(x)
    # ComfyUI's norm always uses 1e-6: an eps attribute on the host is ignored.
    host.eps = 0.5
    assert_host_close(cls(host)(x), expected)


def test_rms_norm_prefers_a_weight_registered_on_the_replacement():
    host = randomize_(DiffusersRMSNorm(8, eps=1e-6))
    rep = vm.RMSNorm(host)
    own = nn.Parameter(torch.full((8,), 3.0))
    # register_parameter refuses a name the host serves; enter it directly.
    rep._parameters["weight"] = own
    x = rand(4, 8)
    host.weight = own
    torch.testing.assert_close(rep(x), host(x), rtol=1e-5, atol=1e-5)


def test_rms_norm_4d_rejects_other_ranks():
    rep = vm.RMSNorm4D(DiffusersRMSNorm(8, eps=1e-6))
    with pytest.raises(RuntimeError, match="4-D"):
        rep(torch.randn(2, 5, 8))


RMS_DTYPES = [torch.float32, torch.bfloat16, torch.float16]


@pytest.mark.parametrize("weight_dtype", RMS_DTYPES + [None], ids=lambda d: f"w-{d}")
@pytest.mark.parametrize("input_dtype", RMS_DTYPES, ids=lambda d: f"x-{d}")
@pytest.mark.parametrize("cls, shape", [(vm.RMSNorm, (2, 9, 32)), (vm.RMSNorm4D, (2, 3, 9, 32))], ids=["3d", "4d"])
def test_rms_norm_result_dtype_follows_diffusers(input_dtype, weight_dtype, cls, shape):
    # diffusers casts to a half-precision weight's dtype and keeps float32
    # with a float32 weight, whatever the input's dtype.
    host = DiffusersRMSNorm(32, eps=1e-6, elementwise_affine=weight_dtype is not None)
    if weight_dtype is not None:
        host = randomize_(host).to(weight_dtype)
    x = rand(*shape, dtype=input_dtype)
    expected = host(x)
    got = cls(host)(x)
    assert got.dtype == expected.dtype
    assert_host_close(got, expected)


@pytest.mark.parametrize("scale_dtype", [torch.float8_e4m3fn, torch.float8_e5m2] + RMS_DTYPES, ids=lambda d: f"w-{d}")
@pytest.mark.parametrize("input_dtype", RMS_DTYPES, ids=lambda d: f"x-{d}")
@pytest.mark.parametrize("cls, shape", [(vm.RMSNorm4Comfy, (2, 9, 128)), (vm.RMSNorm4Comfy4D, (2, 3, 9, 128))],
                         ids=["3d", "4d"])
def test_comfy_rms_norms_round_as_the_host(scale_dtype, input_dtype, cls, shape):
    # ComfyUI casts its scale (FP8 in FP8 checkpoints) to the input's dtype
    # before the norm: bit for bit the same result.
    host = randomize_(ComfyRMSNorm(128)).to(scale_dtype)
    x = rand(*shape, dtype=input_dtype)
    assert torch.equal(cls(host)(x), host(x))
