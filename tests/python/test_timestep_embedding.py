"""cuda_timestep_embedding against the reference formula, on CPU and meta tensors."""

import math
import os
import re
import shutil
import subprocess

import pytest
import torch
from conftest import requires_cuda
from diffusers.models.embeddings import get_timestep_embedding

import velmora  # noqa: F401
import velmora._native_ops

embed = torch.ops.velmora_cuda.cuda_timestep_embedding.default
CPU = torch.device("cpu")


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


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.int32, torch.int64])
def test_meta_gives_shape_only(dtype):
    out = call(torch.empty(3, dtype=dtype, device="meta"), 4)
    assert out.device.type == "meta" and out.shape == (3, 8) and out.dtype == torch.float32


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize(
    "timesteps,kwargs,message",
    [
        (torch.ones(2, 2), {"n": 2},
         "cuda_timestep_embedding: expected timesteps to be a 1-D tensor, but got a 2-D tensor"),
        (torch.ones(()), {"n": 0},
         "cuda_timestep_embedding: expected timesteps to be a 1-D tensor, but got a 0-D tensor"),
        (torch.ones(2), {"dtype": torch.float16},
         "cuda_timestep_embedding: expected dtype to be Float, but got Half"),
        (torch.ones(2, dtype=torch.float64), {},
         "cuda_timestep_embedding: unsupported timesteps dtype Double; expected Float, Half, BFloat16, Int or Long"),
        (torch.ones(2, dtype=torch.complex64), {},
         "cuda_timestep_embedding: unsupported timesteps dtype ComplexFloat; "
         "expected Float, Half, BFloat16, Int or Long"),
        (torch.ones(2, dtype=torch.bool), {},
         "cuda_timestep_embedding: unsupported timesteps dtype Bool; expected Float, Half, BFloat16, Int or Long"),
        (torch.ones(2).to_sparse(), {},
         "cuda_timestep_embedding: expected timesteps to be a dense (strided) tensor, but got layout Sparse"),
    ],
    ids=["2d", "0d", "half-result", "double", "complex", "bool", "sparse"],
)
def test_argument_checks_name_the_operator_and_what_came(device, timesteps, kwargs, message):
    # Every road refuses with the same text, the meta road included.
    with pytest.raises(RuntimeError) as info:
        call(timesteps.to(device), 4, **kwargs)
    assert str(info.value).splitlines()[0] == message


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_none_timesteps_name_the_argument(device):
    with pytest.raises(RuntimeError) as info:
        embed(None, 2, 4, 0, 0, torch.float32, torch.device(device), False, -9.2, 3.0, 1.0, False)
    assert str(info.value).splitlines()[0] == (
        "cuda_timestep_embedding: expected argument 'timesteps' to be a tensor, but got None")


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize(
    "n,dim,message",
    [
        (-1, 4, "cuda_timestep_embedding: n (-1) must lie between 0 and the number of timesteps (3)"),
        (4, 4, "cuda_timestep_embedding: n (4) must lie between 0 and the number of timesteps (3)"),
        (3, 1 << 30, "cuda_timestep_embedding: dim (1073741824) must be below 2^30"),
        (3, -1, "cuda_timestep_embedding: dim (-1) must not be negative"),
        # 2 * dim would overflow.
        (3, -2**63, "cuda_timestep_embedding: dim (-9223372036854775808) must not be negative"),
    ],
)
def test_out_of_range_sizes_are_refused(device, n, dim, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        embed(torch.ones(3, device=device), n, dim, 0, 0, torch.float32, CPU, False, -9.2, 3.0, 1.0, False)


def gpu_tolerance(timesteps, scale=1.0):
    """What the fast sine and cosine may differ from the CPU road's by.

    Their argument reduction in float32 loses about 2^-20 of the largest
    |argument| (the largest frequency is scale, that of column 0); below
    an argument of 1 their own error, about 2^-21, dominates.
    """
    largest_argument = float(timesteps.abs().max()) * abs(scale)
    return 2**-20 * max(1.0, largest_argument)


@requires_cuda
def test_gpu_kernels_agree_with_each_other_and_the_cpu_road():
    timesteps = torch.tensor([0.0, 1.0, 250.0, 999.0])
    args = (0, 0, torch.float32, CPU, False, -math.log(10000), 64.0, 1.0, False)
    # Same factor for both widths, so the first 64 frequencies are the same; the
    # wide one exceeds any device's shared memory and takes the scratch table.
    wide_dim = 1 << 16
    narrow = embed(timesteps.cuda(), 4, 64, *args)
    wide = embed(timesteps.cuda(), 4, wide_dim, *args)
    assert torch.equal(narrow[:, :64], wide[:, :64])
    assert torch.equal(narrow[:, 64:], wide[:, wide_dim:wide_dim + 64])
    tol = gpu_tolerance(timesteps)
    torch.testing.assert_close(narrow.cpu(), embed(timesteps, 4, 64, *args), rtol=0, atol=tol)


@requires_cuda
@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_gpu_tensor_on_another_device():
    timesteps = torch.tensor([5.0, 600.0])
    args = (2, 32, 0, 0, torch.float32, CPU, False, -math.log(10000), 32.0, 1.0, True)
    out = embed(timesteps.to("cuda:1"), *args)
    assert out.device == torch.device("cuda", 1)
    torch.testing.assert_close(out.cpu(), embed(timesteps, *args), rtol=0, atol=gpu_tolerance(timesteps))


def test_gpu_tolerance_grows_with_the_argument():
    assert gpu_tolerance(torch.tensor([0.5])) == 2**-20
    assert gpu_tolerance(torch.tensor([-999.0, 3.0]), scale=2.0) == 2**-20 * 1998.0


def _timestep_ptx():
    import triton

    cuobjdump = shutil.which("cuobjdump") or os.path.join(
        os.path.dirname(triton.__file__), "backends", "nvidia", "bin", "cuobjdump")
    if not os.path.exists(cuobjdump):
        pytest.fail("cuobjdump not found (neither on PATH nor in triton)")
    dump = subprocess.run([cuobjdump, "--dump-ptx", velmora._native_ops.__file__],
                          capture_output=True, text=True, check=True).stdout
    # Each kernel runs from its .entry to the next one (or the end of its PTX file).
    kernels = [k for k in re.split(r"\.entry\s+", dump)[1:] if "TimestepEmbedding" in k.split("(", 1)[0]]
    assert len(kernels) >= 10, "expected the ten timestep kernels in every PTX"
    return "\n".join(kernels)


def test_timestep_kernels_are_compiled_to_flush_denormals():
    ptx = _timestep_ptx()
    # The product t * f and the rounding of each frequency to float.
    products = re.findall(r"\bmul(?:\.\w+)*\.f32\b", ptx)
    roundings = re.findall(r"\bcvt(?:\.\w+)*\.f32\.f64\b", ptx)
    assert products and roundings
    assert all(".ftz" in op for op in products + roundings), sorted(set(products + roundings))
