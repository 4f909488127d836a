"""Timesteps replacement against diffusers' Timesteps (CPU road of the operator)."""

import pytest
import torch
from diffusers.models.embeddings import Timesteps as HostTimesteps

from velmora.nn import modules as vm

TIMESTEPS = [0.0, 1.0, 3.5, 17.25, 250.0, 999.0, 1000.0]


def assert_embedding_close(actual, expected, t, scale):
    assert actual.dtype == torch.float32 and actual.shape == expected.shape
    # The operator rounds each frequency once from double precision, the host
    # rounds its float32 exponent steps: the phases differ by about one ulp of
    # the argument t * f, so the bound grows with |t * scale|.
    arg = t.double().abs().mul(abs(scale)).reshape(-1, 1)
    bound = 1e-5 + 2.5e-7 * arg
    err = (actual.double() - expected.double()).abs()
    assert bool((err <= bound).all()), f"max error {err.max().item()}"


@pytest.mark.parametrize("num_channels", [256, 32, 257])
@pytest.mark.parametrize("flip", [True, False])
@pytest.mark.parametrize("shift, scale", [(0, 1), (1, 1), (0.5, 2.0)])
def test_matches_host(num_channels, flip, shift, scale):
    host = HostTimesteps(num_channels, flip_sin_to_cos=flip, downscale_freq_shift=shift, scale=scale)
    t = torch.tensor(TIMESTEPS)
    assert_embedding_close(vm.Timesteps(host)(t), host(t), t, scale)


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.float16, torch.bfloat16])
def test_timestep_dtypes(dtype):
    host = HostTimesteps(64, flip_sin_to_cos=True, downscale_freq_shift=0)
    t = torch.tensor([0, 1, 2, 64, 255], dtype=dtype)
    out = vm.Timesteps(host)(t)
    assert_embedding_close(out, host(t), t, 1)
    # Integer values are embedded exactly like the same float32 values.
    assert torch.equal(out, vm.Timesteps(host)(t.float()))


@pytest.mark.parametrize("dtype", [torch.float64, torch.int16, torch.uint8])
def test_dtypes_the_host_takes_through_float(dtype):
    # The host computes through timesteps.float(); so does the replacement.
    host = HostTimesteps(64, flip_sin_to_cos=True, downscale_freq_shift=0)
    t = torch.tensor([0.0, 1.0, 3.0, 64.0, 255.0]).to(dtype)
    if dtype == torch.float64:
        t = t + 0.1
    out = vm.Timesteps(host)(t)
    assert_embedding_close(out, host(t), t, 1)
    assert torch.equal(out, vm.Timesteps(host)(t.float()))


def test_strided_timesteps_and_flux_layout():
    host = HostTimesteps(256, flip_sin_to_cos=True, downscale_freq_shift=0)
    t = torch.tensor([0.0, -1.0, 500.0, -1.0])[::2]
    out = vm.Timesteps(host)(t)
    assert_embedding_close(out, host(t), t, 1)
    # Timestep 0 with the cosine half first: ones, then zeros.
    assert torch.equal(out[0], torch.cat([torch.ones(128), torch.zeros(128)]))


@pytest.mark.parametrize("num_channels", [256, 257])
def test_empty_timesteps(num_channels):
    host = HostTimesteps(num_channels, flip_sin_to_cos=False, downscale_freq_shift=1)
    t = torch.empty(0)
    out = vm.Timesteps(host)(t)
    assert out.shape == host(t).shape == (0, num_channels)
    assert out.dtype == torch.float32


def test_odd_width_is_zero_padded_like_the_host():
    host = HostTimesteps(257, flip_sin_to_cos=False, downscale_freq_shift=1)
    out = vm.Timesteps(host)(torch.tensor([3.0, 40.0]))
    assert out.shape == (2, 257)
    assert torch.equal(out[:, -1], torch.zeros(2))


def test_reads_host_settings_at_each_call():
    host = HostTimesteps(16, flip_sin_to_cos=False, downscale_freq_shift=1)
    rep = vm.Timesteps(host)
    t = torch.tensor([5.0])
    host.flip_sin_to_cos = True
    host.num_channels = 8
    assert_embedding_close(rep(t), host(t), t, 1)


@pytest.mark.parametrize("shape", [(2, 2), ()])
def test_rejects_non_vector_timesteps(shape):
    # A RuntimeError, not an assert that python -O would drop.
    rep = vm.Timesteps(HostTimesteps(16, flip_sin_to_cos=False, downscale_freq_shift=1))
    with pytest.raises(RuntimeError, match="Timesteps expects a 1-D tensor of timesteps, got %d dimensions" % len(shape)):
        rep(torch.zeros(shape))


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
@pytest.mark.parametrize("num_channels", [256, 257])
def test_cuda_matches_host(num_channels):
    host = HostTimesteps(num_channels, flip_sin_to_cos=True, downscale_freq_shift=0)
    t = torch.tensor(TIMESTEPS)
    out = vm.Timesteps(host)(t.cuda())
    assert out.device.type == "cuda"
    assert_embedding_close(out.cpu(), host(t), t, 1)
