"""Fp8QuantLinear: its three roads against the FP8 host layer it wraps."""

import pytest
import torch
from torch import nn

from conftest import requires_cuda
from helpers_modules import assert_host_close, rand
from hosts.package_layers import Fp8Linear
from velmora.kernels import triton_kernels
from velmora.nn import functional
from velmora.nn import modules as vm


def fp8_layer(in_features=32, out_features=24, dtype=torch.bfloat16, act_per_tensor=True, weight_per_tensor=True,
              bias=True, seed=0):
    gen = torch.Generator().manual_seed(seed)
    linear = nn.Linear(in_features, out_features, bias=bias)
    with torch.no_grad():
        linear.weight.copy_(torch.randn(out_features, in_features, generator=gen) / in_features**0.5)
        if bias:
            linear.bias.copy_(torch.randn(out_features, generator=gen))
    return Fp8Linear.from_linear(linear, dtype, act_per_tensor, weight_per_tensor)


@pytest.fixture
def switch(monkeypatch):
    """Replaces force_torch_scaled_mm; returns the list of its calls."""
    calls = []

    def set_to(value):
        def fake():
            calls.append(value)
            return value

        monkeypatch.setattr(vm, "force_torch_scaled_mm", fake)
        return calls

    return set_to


FLAGS = [(True, True), (True, False), (False, True), (False, False)]


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", FLAGS)
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize("shape", [(2, 5, 32), (32,)], ids=["3d", "1d"])
def test_fused_road_matches_the_host(switch, act_per_tensor, weight_per_tensor, dtype, shape):
    calls = switch(False)
    host = fp8_layer(dtype=dtype, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    x = rand(*shape, dtype=dtype)
    got = vm.Fp8QuantLinear(host)(x)
    assert calls == [False]
    assert got.shape == (*shape[:-1], 24)
    assert_host_close(got, host(x))


@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_scaled_product_road_matches_the_host(switch, bias, dtype):
    calls = switch(True)
    host = fp8_layer(dtype=dtype, bias=bias)
    x = rand(3, 4, 32, dtype=dtype)
    got = vm.Fp8QuantLinear(host)(x)
    assert calls == [True]
    assert got.shape == (3, 4, 24)
    assert_host_close(got, host(x))


def test_wide_inputs_take_the_scaled_product_without_asking_the_switch(switch):
    calls = switch(False)
    host = fp8_layer(in_features=8193, out_features=16)
    x = rand(2, 8193, dtype=torch.bfloat16)
    assert_host_close(vm.Fp8QuantLinear(host)(x), host(x), ulps=4)
    assert calls == []
    narrow = fp8_layer(in_features=8192, out_features=16)
    vm.Fp8QuantLinear(narrow)(rand(2, 8192, dtype=torch.bfloat16))
    assert calls == [False]


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", [(False, True), (True, False), (False, False)],
                         ids=["per-token", "per-channel", "per-token-and-channel"])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize("trigger", ["wide", "env"])
def test_epilogue_road_on_the_cpu_matches_the_host(monkeypatch, trigger, dtype, act_per_tensor, weight_per_tensor):
    # Past 8192 input features (Flux-dev's 12288- and 15360-feature linears)
    # or with the switch set, the scales are applied after an unscaled
    # product; on the CPU by the epilogue's plain-PyTorch counterpart.
    if trigger == "wide":
        monkeypatch.delenv("VELMORA_FORCE_TORCH_SCALED_MM", raising=False)
        in_features = 8200
    else:
        monkeypatch.setenv("VELMORA_FORCE_TORCH_SCALED_MM", "1")
        in_features = 32

    def fused(*args, **kwargs):
        raise AssertionError("the fused function ran")

    monkeypatch.setattr(vm, "quant_fp8_act_matmul_and_act", fused)
    host = fp8_layer(in_features=in_features, out_features=16, dtype=dtype, act_per_tensor=act_per_tensor,
                     weight_per_tensor=weight_per_tensor)
    x = rand(2, 3, in_features, dtype=dtype)
    got = vm.Fp8QuantLinear(host)(x)
    assert got.shape == (2, 3, 16)
    assert_host_close(got, host(x))


def test_permuted_input_on_the_scaled_product(switch):
    switch(True)
    host = fp8_layer()
    x = rand(32, 6, dtype=torch.bfloat16).t()
    assert not x.is_contiguous()
    assert_host_close(vm.Fp8QuantLinear(host)(x), host(x))


def test_input_in_the_weights_fp8_dtype_is_cast_first(switch):
    switch(False)
    host = fp8_layer()
    x = rand(4, 32).to(torch.float8_e4m3fn)
    got = vm.Fp8QuantLinear(host)(x)
    assert got.dtype == torch.bfloat16
    assert_host_close(got, host(x.to(torch.bfloat16)))


def test_float32_input_is_refused():
    with pytest.raises(AssertionError):
        vm.Fp8QuantLinear(fp8_layer())(rand(2, 32))


class RecordingKernel:
    """Stands in for the Triton epilogue; computes what the kernel must write."""

    def __init__(self):
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **kwargs):
            self.launches.append((grid, args, kwargs))
            mm_out, act_scale, w_scale, bias, _, _, out = args[:7]
            y = mm_out.float() * act_scale.float().reshape(-1, 1) * w_scale.float().reshape(1, -1)
            if kwargs["HAS_BIAS"]:
                y = y + bias.float()
            out.copy_(y.to(out.dtype))

        return launch


@pytest.fixture
def recording_kernel(monkeypatch, switch):
    """The CUDA road on CPU tensors, its Triton launch recorded."""
    switch(True)
    monkeypatch.setattr(functional, "_gpu_road", lambda t: True)
    kernel = RecordingKernel()
    monkeypatch.setattr(triton_kernels, "_fuse_mul_bias_scale_residual", kernel)
    return kernel


@pytest.mark.parametrize(
    "act_per_tensor, weight_per_tensor, dtype, bias",
    [(False, True, torch.bfloat16, True), (True, False, torch.float16, False), (False, False, torch.float16, True)],
)
def test_epilogue_road_launch(recording_kernel, act_per_tensor, weight_per_tensor, dtype, bias):
    host = fp8_layer(dtype=dtype, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor, bias=bias)
    x = rand(2, 3, 32, dtype=dtype)
    got = vm.Fp8QuantLinear(host)(x)
    assert_host_close(got, host(x))
    (grid, args, kwargs), = recording_kernel.launches
    assert grid == (6,)
    mm_out, act_scale, w_scale, bias_arg, gate, residual, out = args[:7]
    # The unscaled product stays float32 until the epilogue has scaled it.
    assert mm_out.dtype == torch.float32 and out.dtype == dtype
    assert act_scale.shape == ((1, 1) if act_per_tensor else (6, 1))
    assert w_scale is host.w_scale and bias_arg is host.bias and gate is None and residual is None
    assert args[7:] == (24, 0, mm_out.stride(0), mm_out.stride(1), 0, 0, out.stride(0), out.stride(1))
    assert kwargs == dict(HAS_BIAS=bias, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor,
                          BLOCK_SIZE=32, num_warps=4, ACTIVATION_METHOD=vm.ActivationType.IDENTITY)


@pytest.mark.parametrize(
    "N, block, warps",
    [(1024, 1024, 4), (1025, 2048, 8), (2048, 2048, 8), (2049, 4096, 16), (4096, 4096, 16), (5000, 8192, 16)],
)
def test_epilogue_block_size_and_warps(recording_kernel, N, block, warps):
    host = fp8_layer(in_features=16, out_features=N, act_per_tensor=False)
    vm.Fp8QuantLinear(host)(rand(2, 16, dtype=torch.bfloat16))
    (_, _, kwargs), = recording_kernel.launches
    assert (kwargs["BLOCK_SIZE"], kwargs["num_warps"]) == (block, warps)


def test_epilogue_with_no_rows_launches_nothing(recording_kernel):
    host = fp8_layer(act_per_tensor=False)
    got = vm.Fp8QuantLinear(host)(rand(0, 32, dtype=torch.bfloat16))
    assert got.shape == (0, 24) and recording_kernel.launches == []


@requires_cuda
@pytest.mark.parametrize("force", [False, True])
def test_roads_on_the_gpu(switch, force):
    switch(force)
    for act_per_tensor, weight_per_tensor in FLAGS:
        host = fp8_layer(in_features=64, out_features=48, act_per_tensor=act_per_tensor,
                         weight_per_tensor=weight_per_tensor).cuda()
        x = rand(4, 64, dtype=torch.bfloat16).cuda()
        assert_host_close(vm.Fp8QuantLinear(host)(x).cpu(), host(x).cpu(), ulps=4)
