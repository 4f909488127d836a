"""velmora_cuda.cudnn_convolution_bias_add_act and cudnn_convolution_reshape_bias
against F.conv*d followed by the addend and the activation."""

import pytest
import torch
import torch.nn.functional as F

import velmora._native_ops  # noqa: F401
from conftest import requires_cuda

ops = torch.ops.velmora_cuda

ACTIVATIONS = {None: lambda t: t, "identity": lambda t: t, "relu": torch.relu, "sigmoid": torch.sigmoid,
               "tanh": torch.tanh}


def reference(x, weight, bias, z, alpha, stride, padding, dilation, groups, act):
    conv = {3: F.conv1d, 4: F.conv2d, 5: F.conv3d}[x.dim()]
    out = conv(x, weight, bias, stride, padding, dilation, groups)
    scale = 1.0 if alpha is None else alpha
    if z is not None and scale != 0:
        out = out + scale * z
    return ACTIVATIONS[act](out)


def fused(x, weight, bias, z, alpha, stride, padding, dilation, groups, act, transposed=False, output_padding=(0,)):
    return ops.cudnn_convolution_bias_add_act(
        x, weight, bias, z, alpha, list(stride), list(padding), list(dilation), transposed, list(output_padding),
        groups, act)


# x shape, weight shape, bias, z shape (None: no z), alpha, stride, padding, dilation, groups, act
CASES = {
    "2d-bias-z-relu": ((2, 4, 9, 9), (6, 4, 3, 3), True, (2, 6, 5, 5), 0.5, [2], [1], [1], 1, "relu"),
    "2d-plain": ((2, 4, 9, 9), (6, 4, 3, 3), False, None, None, [1], [0], [1], 1, None),
    "2d-groups-broadcast-z-sigmoid": ((2, 4, 8, 8), (6, 2, 3, 3), True, (1, 6, 1, 1), -1.5, [1, 2], [0, 1], [2, 1],
                                      2, "sigmoid"),
    "1d-tanh-default-alpha": ((2, 3, 10), (5, 3, 3), True, (2, 5, 8), None, [1], [0], [1], 1, "tanh"),
    "3d-identity": ((1, 2, 5, 6, 7), (3, 2, 2, 2, 2), False, (1, 3, 4, 5, 6), 2.0, [1], [0], [1], 1, "identity"),
    "alpha-without-z": ((1, 2, 6, 6), (3, 2, 3, 3), True, None, 3.0, [1], [1], [1], 1, "relu"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_matches_conv_add_activation(case, device):
    x_shape, w_shape, with_bias, z_shape, alpha, stride, padding, dilation, groups, act = case
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(x_shape, generator=gen)
    weight = torch.randn(w_shape, generator=gen)
    bias = torch.randn(w_shape[0], generator=gen) if with_bias else None
    z = torch.randn(z_shape, generator=gen) if z_shape is not None else None
    args = [t.to(device) if t is not None else None for t in (x, weight, bias, z)]

    out = fused(*args, alpha, stride, padding, dilation, groups, act)
    expected = reference(*args, alpha, stride, padding, dilation, groups, act)
    assert out.device.type == device
    if device == "meta":
        assert out.shape == expected.shape and out.dtype == expected.dtype
    else:
        torch.testing.assert_close(out, expected)


def test_zero_alpha_never_reads_z():
    x, weight, bias = torch.randn(1, 2, 6, 6), torch.randn(3, 2, 3, 3), torch.randn(3)
    z = torch.full((1, 3, 4, 4), float("nan"))
    out = fused(x, weight, bias, z, 0.0, [1], [0], [1], 1, "relu")
    torch.testing.assert_close(out, F.relu(F.conv2d(x, weight, bias)))


def test_nan_alpha_counts_as_nonzero():
    x, weight = torch.randn(1, 2, 6, 6), torch.randn(3, 2, 3, 3)
    out = fused(x, weight, None, torch.ones(1, 3, 4, 4), float("nan"), [1], [0], [1], 1, None)
    assert torch.isnan(out).all()


def test_transposed_convolution():
    gen = torch.Generator().manual_seed(1)
    x, weight = torch.randn(2, 4, 5, 5, generator=gen), torch.randn(4, 3, 3, 3, generator=gen)
    bias, z = torch.randn(3, generator=gen), torch.randn(2, 3, 10, 10, generator=gen)
    out = fused(x, weight, bias, z, 0.25, [2], [1], [1], 1, "relu", transposed=True, output_padding=[1])
    expected = F.relu(F.conv_transpose2d(x, weight, bias, stride=2, padding=1, output_padding=1) + 0.25 * z)
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_residual_of_other_dtype_is_promoted(device):
    x, weight = torch.randn(1, 2, 6, 6, device=device), torch.randn(3, 2, 3, 3, device=device)
    z = torch.randn(1, 3, 4, 4, dtype=torch.float64, device=device)
    out = fused(x, weight, None, z, 2.0, [1], [0], [1], 1, "tanh")
    assert out.dtype == torch.float64
    if device == "cpu":
        torch.testing.assert_close(out, torch.tanh(F.conv2d(x, weight) + 2.0 * z))


@pytest.mark.parametrize("act", ["Identity", "gelu", ""])
def test_unknown_activation_name_fails_before_any_work(act):
    # The channel counts do not match either: the name is checked first.
    x, weight = torch.randn(1, 5, 6, 6), torch.randn(3, 2, 3, 3)
    with pytest.raises(RuntimeError) as info:
        fused(x, weight, None, None, None, [1], [0], [1], 1, act)
    assert str(info.value).splitlines()[0] == f"Unsupported activation mode: {act}"


@pytest.mark.parametrize(("dim", "shape"), [(2, (1, 64)), (4, (1, 64, 1, 1)), (5, (1, 64, 1, 1, 1))])
def test_reshape_bias(dim, shape):
    bias = torch.arange(64.0)
    out = ops.cudnn_convolution_reshape_bias(dim, bias)
    assert out.shape == shape
    torch.testing.assert_close(out.flatten(), bias)
    assert ops.cudnn_convolution_reshape_bias(dim, bias.to("meta")).shape == shape


@pytest.mark.parametrize("dim", [0, 1])
def test_reshape_bias_rejects_ranks_below_two(dim):
    with pytest.raises(RuntimeError) as info:
        ops.cudnn_convolution_reshape_bias(dim, torch.ones(4))
    assert str(info.value).splitlines()[0] == f"cudnn_convolution_reshape_bias: dim must be at least 2, got {dim}"


def test_reshape_bias_negative_rank():
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)"):
        ops.cudnn_convolution_reshape_bias(-1, torch.ones(4))


# ---------------------------------------------------------------------------
# cuDNN road (needs a device).
# ---------------------------------------------------------------------------

GPU_CASES = {
    "half-bias-z-relu": (torch.float16, False, True, True, "relu", 4),
    "float-plain": (torch.float32, False, False, False, None, 4),
    "half-channels-last-sigmoid": (torch.float16, True, True, False, "sigmoid", 4),
    "float-bias-only-identity": (torch.float32, False, True, False, "identity", 4),
    "half-1d-tanh": (torch.float16, False, True, True, "tanh", 3),
}


@requires_cuda
@pytest.mark.parametrize("case", GPU_CASES.values(), ids=GPU_CASES.keys())
def test_cudnn_road_matches_reference(case):
    dtype, channels_last, with_bias, with_z, act, rank = case
    torch.backends.cudnn.allow_tf32 = False
    gen = torch.Generator().manual_seed(2)
    spatial = (12,) * (rank - 2)
    x = torch.randn(2, 8, *spatial, generator=gen).cuda().to(dtype)
    weight = torch.randn(16, 8, *((3,) * (rank - 2)), generator=gen).cuda().to(dtype)
    if channels_last:
        x, weight = x.to(memory_format=torch.channels_last), weight.to(memory_format=torch.channels_last)
    bias = torch.randn(16, generator=gen).cuda().to(dtype) if with_bias else None
    z = torch.randn(2, 16, *((12,) * (rank - 2)), generator=gen).cuda().to(dtype) if with_z else None
    out = fused(x, weight, bias, z, 0.5, [1], [1], [1], 1, act)
    expected = reference(*(t.float() if t is not None else None for t in (x, weight, bias, z)), 0.5, [1], [1], [1],
                         1, act)
    torch.testing.assert_close(out.float(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
@pytest.mark.parametrize("benchmark", [False, True])
def test_cudnn_road_overflow_stays_inf_without_z(benchmark):
    # Timing writes into the output, which stands in for the absent z: an
    # infinite result there must not come back as 0 * inf = NaN.
    # A shape of its own per road, so that no plan cached by the other one is reused.
    side = 7 if benchmark else 6
    x = torch.full((1, 8, side, side), 100.0, device="cuda", dtype=torch.float16)
    weight = torch.full((4, 8, 3, 3), 100.0, device="cuda", dtype=torch.float16)
    bias = torch.zeros(4, device="cuda", dtype=torch.float16)
    previous = torch.backends.cudnn.benchmark
    torch.backends.cudnn.benchmark = benchmark
    try:
        out = fused(x, weight, bias, None, None, [1], [0], [1], 1, "relu")
    finally:
        torch.backends.cudnn.benchmark = previous
    assert torch.isinf(out).all()


@requires_cuda
@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_cudnn_road_on_another_device():
    gen = torch.Generator().manual_seed(3)
    x, weight = torch.randn(2, 8, 12, 12, generator=gen), torch.randn(16, 8, 3, 3, generator=gen)
    bias, z = torch.randn(16, generator=gen), torch.randn(2, 16, 12, 12, generator=gen)
    args = [t.to("cuda:1", torch.float16) for t in (x, weight, bias, z)]
    out = fused(*args, 0.5, [1], [1], [1], 1, "relu")
    assert out.device == torch.device("cuda", 1)
    expected = reference(x, weight, bias, z, 0.5, [1], [1], [1], 1, "relu")
    torch.testing.assert_close(out.float().cpu(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
def test_cudnn_road_bias_shape_error():
    x, weight = torch.randn(1, 2, 6, 6, device="cuda"), torch.randn(3, 2, 3, 3, device="cuda")
    with pytest.raises(RuntimeError) as info:
        fused(x, weight, torch.ones(4, device="cuda"), None, None, [1], [0], [1], 1, None)
    assert str(info.value).splitlines()[0] == "bias should have shape [3]"
