"""cuda_timestep_embedding against the reference formula, on CPU and meta tensors."""

import math
import re

import pytest
import torch
from conftest import requires_cuda
from diffusers.models.embeddings import get_timestep_embedding

import velmora  # noqa: F401

embed = torch.ops.velmora_cuda.cuda_timestep_embedding.default
CPU = torch.device("cpu")
DEFAULT_CHECK_TAIL = "(Could this error message be improved?"


def call(timesteps, dim, *, n=None, shift=1.0, scale=1.0, flip=False, dtype=torch.float32,
         start=0, end=0, device=CPU, pin_memory=False):
    n = timesteps.shape[0] if n is None else n
    return embed(timesteps, n, dim, start, end, dtype, device, pin_memory,
                 -math.log(10000), dim - shift, scale, flip)


def same_arithmetic(timesteps, dim, shift, scale, flip):
    """The kernel's arithmetic step by step: the table in double rounded once, the product in float."""
    factor = -math.log(10000) / (dim - shift)
    j = torch.arange(dim, dtype=torch.float32).double()
    freq = (torch.exp(j * factor) * scale).float()
    x = timesteps.float()[:, None] * freq[None, :]
    halves = [torch.cos(x), torch.sin(x)] if flip else [torch.sin(x), torch.cos(x)]
    return torch.cat(halves, dim=-1)


@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("shift,scale", [(1.0, 1.0), (0.0, 1.0), (1.0, 1000.0)])
def test_matches_diffusers(flip, shift, scale):
    timesteps = torch.tensor([0.0, 1.0, 17.5, 250.0, 999.0])
    dim = 128
    ours = call(timesteps, dim, shift=shift, scale=scale, flip=flip)
    reference = get_timestep_embedding(timesteps, 2 * dim, flip_sin_to_cos=flip,
                                       downscale_freq_shift=shift, scale=scale)
    assert ours.shape == (5, 2 * dim) and ours.dtype == torch.float32
    # diffusers computes the frequencies in float32 and scales after the product:
    # a few float32 ulps of the largest argument apart.
    largest_argument = float(timesteps.max()) * scale
    torch.testing.assert_close(ours, reference, rtol=0, atol=4 * 2**-23 * largest_argument)
    torch.testing.assert_close(ours, same_arithmetic(timesteps, dim, shift, scale, flip), rtol=0, atol=2e-6 * scale)


def test_flip_swaps_the_halves_exactly():
    timesteps = torch.tensor([3.0, 500.0, 42.0])
    plain, flipped = call(timesteps, 16), call(timesteps, 16, flip=True)
    assert torch.equal(flipped, torch.cat([plain[:, 16:], plain[:, :16]], dim=1))


def test_zero_timestep_is_sin_zero_cos_one():
    out = call(torch.zeros(2), 8)
    assert torch.equal(out[:, :8], torch.zeros(2, 8)) and torch.equal(out[:, 8:], torch.ones(2, 8))


def test_every_timestep_dtype_gives_the_same_rows():
    values = torch.tensor([0, 1, 7, 100, 256])
    expected = call(values.float(), 32)
    for dtype in (torch.float16, torch.bfloat16, torch.int32, torch.int64):
        assert torch.equal(call(values.to(dtype), 32), expected), dtype


def test_large_integer_timesteps_round_to_nearest_float():
    big = (1 << 24) + 1
    assert torch.equal(call(torch.tensor([big]), 4), call(torch.tensor([float(1 << 24)]), 4))


def test_strided_view_and_first_n_rows():
    base = torch.arange(20, dtype=torch.float32) * 37.0
    view = base[::2]
    assert view.stride(0) == 2
    assert torch.equal(call(view, 8), call(view.contiguous(), 8))
    assert torch.equal(call(view, 8, n=3), call(view.contiguous(), 8)[:3])


@pytest.mark.parametrize("n,dim,shape", [(0, 4, (0, 8)), (3, 0, (3, 0))])
def test_empty_results(n, dim, shape):
    out = embed(torch.ones(3), n, dim, 0, 0, torch.float32, CPU, False, -9.2, 3.0, 1.0, False)
    assert out.shape == shape


def test_ignored_arguments():
    timesteps = torch.tensor([1.0, 900.0])
    expected = call(timesteps, 8)
    other = call(timesteps, 8, start=5, end=-3, device=torch.device("cuda", 3), pin_memory=True)
    assert torch.equal(other, expected) and other.device == CPU


def test_meta_gives_shape_only():
    out = call(torch.empty(3, device="meta"), 4)
    assert out.device.type == "meta" and out.shape == (3, 8) and out.dtype == torch.float32


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_one_dimension_and_float32_checks(device):
    with pytest.raises(RuntimeError, match=re.escape("Expected timesteps.dim() == 1 to be true, but got false.  " + DEFAULT_CHECK_TAIL)):
        call(torch.ones(2, 2, device=device), 4, n=2)
    with pytest.raises(RuntimeError, match=re.escape("Expected dtype == torch::kFloat to be true, but got false.  " + DEFAULT_CHECK_TAIL)):
        call(torch.ones(2, device=device), 4, dtype=torch.float16)


def test_unsupported_timestep_dtype():
    with pytest.raises(RuntimeError, match=r"^RuntimeError:  Unsupported timesteps dtype: double$"):
        call(torch.ones(2, dtype=torch.float64), 4)


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize(
    "n,dim,message",
    [
        (-1, 4, "cuda_timestep_embedding: n (-1) must lie between 0 and the number of timesteps (3)"),
        (4, 4, "cuda_timestep_embedding: n (4) must lie between 0 and the number of timesteps (3)"),
        (3, 1 << 30, "cuda_timestep_embedding: dim (1073741824) must be below 2^30"),
    ],
)
def test_out_of_range_sizes_are_refused(device, n, dim, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        embed(torch.ones(3, device=device), n, dim, 0, 0, torch.float32, CPU, False, -9.2, 3.0, 1.0, False)


def test_negative_dim_fails_at_allocation():
    with pytest.raises(RuntimeError, match="negative dimension"):
        call(torch.ones(3), -2)


@requires_cuda
def test_gpu_kernels_agree_with_each_other_and_the_cpu_road():
    timesteps = torch.tensor([0.0, 1.0, 250.0, 999.0])
    args = (0, 0, torch.float32, CPU, False, -math.log(10000), 64.0, 1.0, False)
    # Same factor for both widths, so the first 64 frequencies are the same; the
    # wide one exceeds any device's shared memory and takes the scratch table.
    narrow = embed(timesteps.cuda(), 4, 64, *args)
    wide = embed(timesteps.cuda(), 4, 1 << 16, *args)
    assert torch.equal(narrow[:, :64], wide[:, :64])
    torch.testing.assert_close(narrow.cpu(), embed(timesteps, 4, 64, *args), rtol=0, atol=1e-5)


@requires_cuda
@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_gpu_tensor_on_another_device():
    timesteps = torch.tensor([5.0, 600.0])
    args = (2, 32, 0, 0, torch.float32, CPU, False, -math.log(10000), 32.0, 1.0, True)
    out = embed(timesteps.to("cuda:1"), *args)
    assert out.device == torch.device("cuda", 1)
    torch.testing.assert_close(out.cpu(), embed(timesteps, *args), rtol=0, atol=1e-5)
