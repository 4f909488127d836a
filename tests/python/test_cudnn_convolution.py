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
    "2d-no-bias-relu": ((2, 4, 9, 9), (6, 4, 3, 3), False, None, None, [1], [1], [1], 1, "relu"),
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
    assert str(info.value).splitlines()[0] == (
        f"Unsupported activation mode: {act}; "
        "cudnn_convolution_bias_add_act expects None, 'identity', 'sigmoid', 'relu' or 'tanh'")


@pytest.mark.parametrize("weight_shape", [(), (3,), (3, 2)], ids=["0d", "1d", "2d"])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_weight_without_spatial_dimensions_is_refused(device, weight_shape):
    x, weight = torch.randn(1, 2, 4, 4, device=device), torch.randn(weight_shape, device=device)
    with pytest.raises(RuntimeError) as info:
        fused(x, weight, None, None, None, [1], [0], [1], 1, None)
    assert str(info.value).splitlines()[0] == (
        "cudnn_convolution_bias_add_act: expected weight to have at least 3 dimensions "
        f"([out_channels, in_channels / groups, *kernel_size]), but got a {len(weight_shape)}-D weight")


@pytest.mark.parametrize(("dim", "shape"), [(2, (1, 64)), (4, (1, 64, 1, 1)), (5, (1, 64, 1, 1, 1))])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_reshape_bias_returns_a_new_tensor(dim, shape, device):
    bias = torch.arange(64.0, device=device)
    out = ops.cudnn_convolution_reshape_bias(dim, bias)
    assert out.shape == shape and out.is_contiguous()
    # The schema declares no aliasing: never a view of the bias.
    assert out._base is None and not out._is_view()
    if device == "cpu":
        assert out.untyped_storage().data_ptr() != bias.untyped_storage().data_ptr()
        torch.testing.assert_close(out.flatten(), bias)


def test_reshape_bias_of_a_strided_bias():
    bias = torch.arange(12.0)[::3]
    torch.testing.assert_close(ops.cudnn_convolution_reshape_bias(4, bias), bias.view(1, 4, 1, 1))


def test_reshape_bias_compiled_equals_eager():
    def change_result_in_place(bias):
        out = ops.cudnn_convolution_reshape_bias(4, bias)
        out.add_(1.0)
        return out

    eager_bias, compiled_bias = torch.zeros(3), torch.zeros(3)
    eager = change_result_in_place(eager_bias)
    compiled = torch.compile(change_result_in_place, backend="aot_eager", fullgraph=True)(compiled_bias)
    torch.testing.assert_close(compiled, eager)
    torch.testing.assert_close(eager_bias, torch.zeros(3))
    torch.testing.assert_close(compiled_bias, eager_bias)


@pytest.mark.parametrize("dim", [-1, 0, 1, 6, 2**31])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_reshape_bias_refuses_ranks_outside_two_to_five(dim, device):
    with pytest.raises(RuntimeError) as info:
        ops.cudnn_convolution_reshape_bias(dim, torch.ones(4, device=device))
    assert str(info.value).splitlines()[0] == f"cudnn_convolution_reshape_bias: dim ({dim}) must lie between 2 and 5"


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_none_for_a_required_tensor(device):
    weight = torch.randn(3, 2, 3, 3, device=device)
    x = torch.randn(1, 2, 6, 6, device=device)
    for args, name in (((None, weight), "x"), ((x, None), "weight")):
        with pytest.raises(RuntimeError) as info:
            fused(*args, None, None, None, [1], [0], [1], 1, None)
        assert str(info.value).splitlines()[0] == (
            f"cudnn_convolution_bias_add_act: expected a tensor for argument '{name}', got None")
    with pytest.raises(RuntimeError) as info:
        ops.cudnn_convolution_reshape_bias(4, None)
    assert str(info.value).splitlines()[0] == (
        "cudnn_convolution_reshape_bias: expected a tensor for argument 'bias', got None")


@pytest.mark.parametrize(("alpha", "message"), [
    (1 + 2j, "cudnn_convolution_bias_add_act: expected a real alpha, got (1,2)"),
    (1e300, "cudnn_convolution_bias_add_act: expected an alpha that fits a float, got 1e+300"),
])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_alpha_must_fit_a_float(alpha, message, device):
    x, weight = torch.randn(1, 2, 6, 6, device=device), torch.randn(3, 2, 3, 3, device=device)
    with pytest.raises(RuntimeError) as info:
        fused(x, weight, None, torch.randn(1, 3, 4, 4, device=device), alpha, [1], [0], [1], 1, None)
    assert str(info.value).splitlines()[0] == message


# operand, its device, the input's device
OTHER_DEVICE_CASES = [("z", "meta", "cpu"), ("bias", "meta", "cpu"), ("weight", "meta", "cpu"), ("z", "cpu", "meta"),
                      ("bias", "cpu", "meta")]


@pytest.mark.parametrize(("operand", "operand_device", "input_device"), OTHER_DEVICE_CASES)
def test_operand_on_another_device_is_refused(operand, operand_device, input_device):
    tensors = {"x": torch.randn(1, 2, 6, 6), "weight": torch.randn(3, 2, 3, 3), "bias": torch.randn(3),
               "z": torch.randn(1, 3, 4, 4)}
    tensors = {name: t.to(operand_device if name == operand else input_device) for name, t in tensors.items()}
    with pytest.raises(RuntimeError) as info:
        fused(tensors["x"], tensors["weight"], tensors["bias"], tensors["z"], 1.0, [1], [0], [1], 1, "relu")
    assert str(info.value).splitlines()[0] == (
        f"cudnn_convolution_bias_add_act: expected {operand} on the input's device {input_device}, "
        f"got {operand} on {operand_device}")


# ---------------------------------------------------------------------------
# cuDNN road (needs a device).
# ---------------------------------------------------------------------------

GPU_CASES = {
    "half-bias-z-relu": (torch.float16, False, True, True, "relu", 4),
    "float-plain": (torch.float32, False, False, False, None, 4),
    "half-channels-last-sigmoid": (torch.float16, True, True, False, "sigmoid", 4),
    "float-bias-only-identity": (torch.float32, False, True, False, "identity", 4),
    "half-1d-tanh": (torch.float16, False, True, True, "tanh", 3),
    # Without a bias the graph holds no bias step: the residual or the activation writes y.
    "half-no-bias-relu": (torch.float16, False, False, False, "relu", 4),
    "half-no-bias-z-identity": (torch.float16, True, False, True, "identity", 4),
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


@requires_cuda
@pytest.mark.parametrize("with_z", [False, True])
def test_cudnn_road_strided_bias(with_z):
    gen = torch.Generator().manual_seed(4)
    x, weight = torch.randn(2, 8, 12, 12, generator=gen), torch.randn(16, 8, 3, 3, generator=gen)
    bias, z = torch.randn(32, generator=gen)[::2], torch.randn(2, 16, 12, 12, generator=gen) if with_z else None
    packed = fused(*(t.to("cuda", torch.float16) if t is not None else None for t in (x, weight, bias.contiguous(), z)),
                   0.5, [1], [1], [1], 1, "relu")
    # Same shapes and alignment, bias with stride 2: must not reuse the packed plan's reading.
    storage = torch.randn(32, generator=gen).to("cuda", torch.float16)
    storage[::2] = bias.to("cuda", torch.float16)
    strided = fused(x.to("cuda", torch.float16), weight.to("cuda", torch.float16), storage[::2],
                    z.to("cuda", torch.float16) if with_z else None, 0.5, [1], [1], [1], 1, "relu")
    expected = reference(x, weight, bias, z, 0.5, [1], [1], [1], 1, "relu")
    torch.testing.assert_close(packed.float().cpu(), expected, atol=2e-2, rtol=2e-2)
    torch.testing.assert_close(strided.float().cpu(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
def test_cudnn_road_zero_scaled_z_is_never_read():
    gen = torch.Generator().manual_seed(5)
    x, weight = torch.randn(2, 8, 12, 12, generator=gen), torch.randn(16, 8, 3, 3, generator=gen)
    bias = torch.randn(16, generator=gen)
    args = [t.to("cuda", torch.float16) for t in (x, weight, bias)]
    z = torch.full((2, 16, 12, 12), float("nan"), device="cuda", dtype=torch.float16)
    out = fused(*args, z, 0.0, [1], [1], [1], 1, "relu")
    expected = reference(x, weight, bias, None, None, [1], [1], [1], 1, "relu")
    torch.testing.assert_close(out.float().cpu(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
@pytest.mark.parametrize("x_shape, w_shape, stride", [((1, 2, 6, 6), (3, 2, 3, 3), [2**32 + 1, 1]),
                                                      ((1, 2, 6), (3, 2, 3), [2**32 + 1])])
def test_strides_the_cudnn_key_cannot_hold_are_computed_by_pytorch(x_shape, w_shape, stride):
    x, weight = torch.randn(*x_shape, device="cuda"), torch.randn(*w_shape, device="cuda")
    expected = reference(x, weight, None, None, None, stride, [0], [1], 1, "relu")
    torch.testing.assert_close(fused(x, weight, None, None, None, stride, [0], [1], 1, "relu"), expected)


@requires_cuda
def test_cudnn_benchmark_refuses_cuda_graph_capture():
    # A shape of its own, so that no cached plan lets the call skip timing.
    x = torch.randn(1, 8, 13, 13, device="cuda", dtype=torch.float16)
    weight = torch.randn(4, 8, 3, 3, device="cuda", dtype=torch.float16)
    bias = torch.randn(4, device="cuda", dtype=torch.float16)
    previous = torch.backends.cudnn.benchmark
    torch.backends.cudnn.benchmark = True
    try:
        with pytest.raises(RuntimeError, match="is prohibited. Possible causes of this error"):
            with torch.cuda.graph(torch.cuda.CUDAGraph()):
                fused(x, weight, bias, None, None, [1], [0], [1], 1, "relu")
    finally:
        torch.backends.cudnn.benchmark = previous
