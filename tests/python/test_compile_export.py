"""What torch.compile and torch.export rely on, for every velmora_cuda operator.

Inductor trusts each operator's meta kernel for the output's shape, dtype and
strides (the operators carry needs_fixed_stride_order), and AOT autograd
trusts the autograd registration. PyTorch's opcheck harness tests both over a
table of samples; compiled calls must equal eager ones, strides included; an
exported module must keep working at another batch size.
"""

import math

import pytest
import torch
import torch.nn.functional as F

import velmora  # noqa: F401  (registers the operators)
from conftest import requires_cuda

ops = torch.ops.velmora_cuda
E4M3 = torch.float8_e4m3fn
CL = torch.channels_last

_GEN = torch.Generator().manual_seed(0)


def _r(*shape, dtype=torch.float32):
    return torch.randn(*shape, generator=_GEN).to(dtype)


def _cl(t):
    return t.contiguous(memory_format=torch.channels_last_3d if t.dim() == 5 else CL)


def _flux(batch, tokens, heads, head_dim):
    """Attention operand viewed from a [batch, tokens, heads, head_dim] buffer."""
    return _r(batch, tokens, heads, head_dim).transpose(1, 2)


def _packed_qkv(batch, tokens, heads, head_dim):
    """Query, key and value viewed from one fused [batch, tokens, 3, heads, head_dim] buffer."""
    return [t.transpose(1, 2) for t in _r(batch, tokens, 3, heads, head_dim).unbind(2)]


def _conv(x, weight, bias=None, z=None, alpha=None, stride=(1,), padding=(0,), dilation=(1,), transposed=False,
          output_padding=(0,), groups=1, act=None):
    return (x, weight, bias, z, alpha, list(stride), list(padding), list(dilation), transposed, list(output_padding),
            groups, act)


def _timestep_args(timesteps, dim, device="cpu"):
    return (timesteps, timesteps.shape[0], dim, 0, 0, torch.float32, torch.device(device), False, -math.log(10000),
            dim - 1.0, 1.0, True)


# id: (operator name, args, kwargs, devices). Every operator has samples; the
# FP8 linear has no CPU road, so it is sampled on meta tensors only.
SAMPLES = {
    "addmm-broadcast-self-transposed-mat2": ("cublas_lowp_addmm", (_r(4), _r(5, 3), _r(4, 3).t(), 0.5, 2.0), {}),
    "addmm_add-broadcast-other": ("cublas_lowp_addmm_add", (_r(5, 4), _r(5, 3), _r(3, 4), _r(4), 1, 1, 0.5), {}),
    "addmm_activation-gelu": ("cublas_lowp_addmm_activation", (_r(4), _r(5, 3), _r(3, 4), 1, 1, True), {}),
    "addmm_activation-relu-transposed": ("cublas_lowp_addmm_activation",
                                         (_r(5, 4), _r(3, 5).t(), _r(3, 4), 0.5, 2, False), {}),
    "mm-transposed": ("cublas_lowp_mm", (_r(5, 3), _r(4, 3).t()), {}),
    "baddbmm-broadcast-self": ("cublas_lowp_baddbmm", (_r(4), _r(2, 5, 3), _r(2, 3, 4), 0.5, 2), {}),
    "bmm-transposed": ("cublas_lowp_bmm", (_r(2, 5, 3), _r(2, 4, 3).transpose(1, 2)), {}),
    "matmul-1d": ("cublas_lowp_matmul", (_r(3), _r(3, 4)), {}),
    "matmul-3d": ("cublas_lowp_matmul", (_r(2, 5, 3), _r(3, 4)), {}),
    "matmul-4d-broadcast": ("cublas_lowp_matmul", (_r(2, 2, 5, 3), _r(2, 1, 3, 4)), {}),
    "linear-3d-bias": ("cublas_lowp_linear", (_r(2, 7, 8), _r(6, 8), _r(6)), {}),
    "linear-transposed-input": ("cublas_lowp_linear", (_r(7, 2, 8).transpose(0, 1), _r(6, 8), None), {}),
    "linear_activation-gelu": ("cublas_lowp_linear_activation", (_r(2, 7, 8), _r(6, 8), _r(6), True), {}),
    "linear_add-broadcast-other": ("cublas_lowp_linear_add", (_r(2, 7, 8), _r(6, 8), _r(6), _r(6), 0.5), {}),
    "scaled_linear-bias-other-gelu": (
        "cublas_scaled_linear_add_activation", (_r(2, 7, 64, dtype=E4M3), _r(32, 64, dtype=E4M3)),
        {"bias": _r(32, dtype=torch.bfloat16), "other": _r(2, 7, 32, dtype=torch.bfloat16), "activation": "gelu",
         "out_dtype": torch.bfloat16, "scale_a": torch.tensor(0.5), "scale_b": torch.tensor(2.0)}),
    "scaled_linear-plain-half": ("cublas_scaled_linear_add_activation", (_r(5, 64, dtype=E4M3), _r(32, 64, dtype=E4M3)),
                                 {"out_dtype": torch.float16}),
    "scaled_mm-bf16": ("_scaled_mm", (_r(16, 32, dtype=E4M3), _r(16, 32, dtype=E4M3).t()),
                       {"scale_a": torch.tensor(0.5), "scale_b": torch.tensor(2.0), "out_dtype": torch.bfloat16}),
    "scaled_mm-bias-half": ("_scaled_mm", (_r(16, 32, dtype=E4M3), _r(16, 32, dtype=E4M3).t()),
                            {"bias": _r(16, dtype=torch.float16), "scale_a": torch.tensor(1.5),
                             "scale_b": torch.tensor(0.5), "out_dtype": torch.float16}),
    "timestep_embedding": ("cuda_timestep_embedding", _timestep_args(torch.tensor([0.0, 1.0, 500.0]), 8), {}),
    "timestep_embedding-int-odd-dim": ("cuda_timestep_embedding", _timestep_args(torch.tensor([3, 999]), 5), {}),
    "conv-channels-last-relu": ("cudnn_convolution_bias_add_act",
                                _conv(_cl(_r(2, 4, 8, 8)), _r(6, 4, 3, 3), _r(6), padding=[1], act="relu"), {}),
    "conv-channels-last-weight-z": ("cudnn_convolution_bias_add_act",
                                    _conv(_r(2, 4, 8, 8), _cl(_r(6, 4, 3, 3)), None, _r(2, 6, 8, 8), 2.0,
                                          padding=[1], act="tanh"), {}),
    "conv-grouped-strided-broadcast-z": ("cudnn_convolution_bias_add_act",
                                         _conv(_r(2, 4, 8, 8), _r(6, 2, 3, 3), _r(6), _r(1, 6, 1, 1), 0.5,
                                               stride=[2, 1], padding=[1], groups=2, act="sigmoid"), {}),
    "conv-1d": ("cudnn_convolution_bias_add_act", _conv(_r(2, 3, 10), _r(5, 3, 3), _r(5), _r(2, 5, 8)), {}),
    "conv-3d-channels-last": ("cudnn_convolution_bias_add_act", _conv(_cl(_r(1, 2, 5, 6, 7)), _r(3, 2, 2, 2, 2)),
                              {}),
    "conv-transposed-channels-last": ("cudnn_convolution_bias_add_act",
                                      _conv(_cl(_r(2, 4, 5, 5)), _r(4, 3, 3, 3), _r(3), stride=[2], padding=[1],
                                            transposed=True, output_padding=[1]), {}),
    "reshape_bias": ("cudnn_convolution_reshape_bias", (4, _r(6)), {}),
    "reshape_bias-2d": ("cudnn_convolution_reshape_bias", (2, _r(6)), {}),
    "sdpa-flux-layout": ("cudnn_scaled_dot_product_attention",
                         (_flux(2, 7, 3, 8), _flux(2, 9, 3, 8), _flux(2, 9, 3, 8)), {}),
    "sdpa-packed-causal": ("cudnn_scaled_dot_product_attention", (*_packed_qkv(2, 7, 3, 8), None, 0.0, True), {}),
    "sdpa-mask-scale": ("cudnn_scaled_dot_product_attention",
                        (_r(2, 3, 7, 8), _r(2, 3, 9, 8), _r(2, 3, 9, 8), _r(7, 9) > 0, 0.0, False, 0.3), {}),
    "sdpa-value-dim-float-mask": ("cudnn_scaled_dot_product_attention",
                                  (_flux(2, 7, 3, 8), _flux(2, 9, 3, 8), _flux(2, 9, 3, 16), _r(2, 1, 7, 9)), {}),
}

NO_CPU_ROAD = {"cublas_scaled_linear_add_activation"}
OPERATORS = sorted({name for name, _, _ in SAMPLES.values()})
CPU_SAMPLES = [sample_id for sample_id, (name, _, _) in SAMPLES.items() if name not in NO_CPU_ROAD]


def _on(device, value):
    """The sample's value on `device`; meta tensors keep the exact strides of the CPU ones."""
    if isinstance(value, torch.Tensor) and device == "meta":
        return torch.empty_strided(value.shape, value.stride(), dtype=value.dtype, device="meta")
    if isinstance(value, torch.device):
        return torch.device(device)
    return value


def _sample(sample_id, device="cpu"):
    name, args, kwargs = SAMPLES[sample_id]
    return (getattr(ops, name).default, tuple(_on(device, a) for a in args),
            {k: _on(device, v) for k, v in kwargs.items()})


def _inputs(args, kwargs):
    return [v for v in (*args, *kwargs.values()) if isinstance(v, torch.Tensor)]


def _layout(t):
    """Shape, dtype and the strides that matter (those of dimensions longer than 1)."""
    return tuple(t.shape), t.dtype, tuple(s for s, n in zip(t.stride(), t.shape) if n > 1)


def test_every_operator_is_sampled():
    registered = {n.split("::")[1] for n in torch._C._dispatch_get_all_op_names() if n.startswith("velmora_cuda::")}
    assert registered == set(OPERATORS)


# ---------------------------------------------------------------------------
# opcheck
# ---------------------------------------------------------------------------

OPCHECK_UTILS = ("test_schema", "test_faketensor", "test_aot_dispatch_dynamic")

OPCHECK_CASES = [pytest.param(s, "cpu", id=f"{s}-cpu") for s in CPU_SAMPLES] + [
    pytest.param(s, "meta", id=f"{s}-meta") for s in SAMPLES]

def _schema_check_without_allclose(op, args, kwargs):
    """test_schema's properties for float8 inputs: the harness compares inputs
    before and after the call with allclose, which has no CPU float8 kernel, so
    compare their bytes instead, and check that the output aliases no input."""
    def raw(t):
        return t.flatten().view(torch.uint8).clone()

    before = [raw(t) for t in _inputs(args, kwargs)]
    out = op(*args, **kwargs)
    for t, saved in zip(_inputs(args, kwargs), before):
        assert torch.equal(raw(t), saved)
    storages = {t.untyped_storage().data_ptr() for t in _inputs(args, kwargs)}
    assert out.untyped_storage().data_ptr() not in storages


@pytest.mark.parametrize("sample_id,device", OPCHECK_CASES)
def test_opcheck(sample_id, device):
    op, args, kwargs = _sample(sample_id, device)
    op(*args, **kwargs)  # the harness accepts a sample that fails alike everywhere; ours must run
    utils = list(OPCHECK_UTILS)
    if device == "cpu" and any(t.dtype == E4M3 for t in _inputs(args, kwargs)):
        utils.remove("test_schema")
        _schema_check_without_allclose(op, args, kwargs)
    torch.library.opcheck(op, args, kwargs, test_utils=utils)


def _requiring_grad(args, kwargs):
    def leaf(v):
        if isinstance(v, torch.Tensor) and v.is_floating_point():
            return v.detach().clone().requires_grad_()
        return v

    return tuple(leaf(a) for a in args), {k: leaf(v) for k, v in kwargs.items()}


# Samples with an input that can require grad.
GRAD_CASES = [case for case in OPCHECK_CASES
              if any(t.is_floating_point() for t in _inputs(*_sample(case.values[0])[1:]))]


@pytest.mark.parametrize("sample_id,device", GRAD_CASES)
def test_backward_raises_and_no_grad_stays_plain(sample_id, device):
    op, args, kwargs = _sample(sample_id, device)
    args, kwargs = _requiring_grad(args, kwargs)
    if device == "cpu":  # the harness runs CPU and CUDA tensors only
        torch.library.opcheck(op, args, kwargs, test_utils="test_autograd_registration")
    out = op(*args, **kwargs)
    # No graph of stock operators underneath: one node, which refuses backward.
    assert type(out.grad_fn).__name__ == "NotImplemented"
    with pytest.raises(RuntimeError, match=f"^derivative for {op._schema.name} is not implemented"):
        out.float().sum().backward()
    with torch.no_grad():
        out = op(*args, **kwargs)
    assert out.grad_fn is None and not out.requires_grad
    with torch.inference_mode():
        assert op(*args, **kwargs).is_inference()


@requires_cuda
def test_backward_raises_on_cuda():
    x = torch.randn(4, 8, device="cuda", dtype=torch.float16, requires_grad=True)
    w = torch.randn(16, 8, device="cuda", dtype=torch.float16)
    out = ops.cublas_lowp_linear(x, w, None)
    with pytest.raises(RuntimeError, match="^derivative for velmora_cuda::cublas_lowp_linear is not implemented"):
        out.sum().backward()


# ---------------------------------------------------------------------------
# Output layouts: every road returns what the cuDNN road allocates
# ---------------------------------------------------------------------------

# x, weight (contiguous unless channels-last), transposed, dtype, expected format
CONV_LAYOUTS = {
    "channels-last-input": ((2, 4, 8, 8), (6, 4, 3, 3), "x", False, torch.float32, CL),
    "channels-last-weight": ((2, 4, 8, 8), (6, 4, 3, 3), "w", False, torch.float32, CL),
    "contiguous": ((2, 4, 8, 8), (6, 4, 3, 3), "", False, torch.float32, torch.contiguous_format),
    "3d-channels-last-input": ((1, 2, 5, 6, 7), (3, 2, 2, 2, 2), "x", False, torch.float32, torch.channels_last_3d),
    "1d": ((2, 3, 10), (5, 3, 3), "", False, torch.float32, torch.contiguous_format),
    "float64-channels-last-input": ((2, 4, 8, 8), (6, 4, 3, 3), "x", False, torch.float64, torch.contiguous_format),
    "transposed-channels-last-input": ((2, 4, 5, 5), (4, 3, 3, 3), "x", True, torch.float32, CL),
}


@pytest.mark.parametrize("case", CONV_LAYOUTS.values(), ids=CONV_LAYOUTS.keys())
def test_convolution_layout_is_the_cudnn_roads(case):
    x_shape, w_shape, channels_last, transposed, dtype, expected_format = case
    x, weight = _r(*x_shape, dtype=dtype), _r(*w_shape, dtype=dtype)
    x = _cl(x) if "x" in channels_last else x
    weight = _cl(weight) if "w" in channels_last else weight
    z = _r(1, w_shape[1 if transposed else 0], *[1] * (len(x_shape) - 2), dtype=dtype)
    args = _conv(x, weight, None, z, 0.5, transposed=transposed, act="relu")
    cpu = ops.cudnn_convolution_bias_add_act(*args)
    meta = ops.cudnn_convolution_bias_add_act(*(_on("meta", a) for a in args))
    expected = torch.empty(cpu.shape).contiguous(memory_format=expected_format)
    assert _layout(cpu)[2] == _layout(meta)[2] == _layout(expected)[2]
    conv = {3: F.conv1d, 4: F.conv2d, 5: F.conv3d}[x.dim()]
    reference = F.conv_transpose2d(x, weight) if transposed else conv(x, weight)
    torch.testing.assert_close(cpu, torch.relu(reference + 0.5 * z))


ATTENTION_LAYOUTS = {
    "flux": lambda: (_flux(2, 7, 3, 8), _flux(2, 9, 3, 8), _flux(2, 9, 3, 8)),
    "contiguous": lambda: (_r(2, 3, 7, 8), _r(2, 3, 9, 8), _r(2, 3, 9, 8)),
    "packed-qkv": lambda: _packed_qkv(2, 7, 3, 8),
    "flux-wider-value": lambda: (_flux(2, 7, 3, 8), _flux(2, 9, 3, 8), _flux(2, 9, 3, 16)),
    "contiguous-wider-value": lambda: (_r(2, 3, 7, 8), _r(2, 3, 9, 8), _r(2, 3, 9, 16)),
}


@pytest.mark.parametrize("make", ATTENTION_LAYOUTS.values(), ids=ATTENTION_LAYOUTS.keys())
def test_attention_layout_is_the_cudnn_roads(make):
    q, k, v = make()
    cpu = ops.cudnn_scaled_dot_product_attention(q, k, v)
    meta = ops.cudnn_scaled_dot_product_attention(*(_on("meta", t) for t in (q, k, v)))
    # PyTorch's own meta kernel of its cuDNN attention describes the CUDA road's output.
    cudnn = torch.ops.aten._scaled_dot_product_cudnn_attention(*(_on("meta", t) for t in (q, k, v)), None, False)[0]
    assert _layout(cpu) == _layout(meta) == _layout(cudnn)
    torch.testing.assert_close(cpu, F.scaled_dot_product_attention(q, k, v))


@requires_cuda
def test_cuda_layouts_match_the_meta_kernels():
    x = _cl(torch.randn(2, 8, 12, 12, device="cuda", dtype=torch.float16))
    weight = torch.randn(16, 8, 3, 3, device="cuda", dtype=torch.float16)
    conv_args = _conv(x, weight, None, None, None, padding=[1], act="relu")
    q = torch.randn(2, 128, 4, 64, device="cuda", dtype=torch.float16).transpose(1, 2)
    for op, args in [(ops.cudnn_convolution_bias_add_act, conv_args),
                     (ops.cudnn_scaled_dot_product_attention, (q, q, q)),
                     (ops.cudnn_scaled_dot_product_attention, (q.float(), q.float(), q.float()))]:
        assert _layout(op(*args)) == _layout(op(*(_on("meta", a) for a in args)))


# ---------------------------------------------------------------------------
# torch.compile with Inductor
# ---------------------------------------------------------------------------


def _compiled_and_eager(fn, args, kwargs, dynamic):
    torch._dynamo.reset()
    compiled = torch.compile(fn, backend="inductor", fullgraph=True, dynamic=dynamic)
    return compiled(*args, **kwargs), fn(*args, **kwargs)


@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
@pytest.mark.parametrize("sample_id", CPU_SAMPLES)
def test_compiled_equals_eager(sample_id, dynamic):
    op, args, kwargs = _sample(sample_id)

    def fn(*a, **k):
        return op(*a, **k)

    compiled, eager = _compiled_and_eager(fn, args, kwargs, dynamic)
    assert _layout(compiled) == _layout(eager)
    torch.testing.assert_close(compiled, eager)


@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
@pytest.mark.parametrize("sample_id", ["conv-channels-last-relu", "sdpa-flux-layout"])
def test_compiled_kernel_reads_the_output_with_the_meta_strides(sample_id, dynamic):
    # A generated kernel after the operator indexes its output with the
    # strides the meta kernel promised.
    op, args, kwargs = _sample(sample_id)

    def fn(*a, **k):
        return op(*a, **k) * 2 + 1

    compiled, eager = _compiled_and_eager(fn, args, kwargs, dynamic)
    assert _layout(compiled) == _layout(eager)
    torch.testing.assert_close(compiled, eager)


def test_compiled_fp8_linear_fails_on_cpu_like_eager():
    # The FP8 linear has no CPU road: compiled, it refuses CPU tensors as eagerly.
    x, w = _r(2, 7, 64, dtype=E4M3), _r(32, 64, dtype=E4M3)

    def fn(x, w):
        return ops.cublas_scaled_linear_add_activation(x, w, out_dtype=torch.bfloat16)

    message = "^cublas_scaled_linear_add_activation is only supported on CUDA tensors"
    with pytest.raises(RuntimeError, match=message):
        fn(x, w)
    torch._dynamo.reset()
    with pytest.raises(RuntimeError, match=message):
        torch.compile(fn, backend="inductor", fullgraph=True)(x, w)


def _tiny_converted_flux(variant):
    """The tiny diffusers Flux model converted; "fp8": bfloat16 with the blocks' linears as
    per-token FP8 layers, each wrapped in Fp8QuantLinear."""
    import flux_tiny
    from hosts.package_layers import Fp8Linear
    from velmora.nn import modules as vm

    dtype = torch.float32 if variant == "float32" else torch.bfloat16
    model = flux_tiny.build_tiny_flux(dtype=dtype)
    if variant == "fp8":
        for blocks in (model.transformer_blocks, model.single_transformer_blocks):
            for name, linear in [(n, m) for n, m in blocks.named_modules() if type(m) is torch.nn.Linear]:
                parent, _, child = name.rpartition(".")
                layer = Fp8Linear.from_linear(linear, dtype, act_per_tensor=False, weight_per_tensor=False)
                setattr(blocks.get_submodule(parent), child, vm.Fp8QuantLinear(layer))
    flux_tiny.replace_layers(model)
    return model, lambda seed: flux_tiny.tiny_flux_inputs(model, seed=seed, dtype=dtype)


# Compiled against eager, at output scales of 6.7 to 8.8 (see docs/diffusers.md, torch.compile).
COMPILED_MODEL_TOLERANCE = {"float32": 1e-5, "fp8": 1.0}


@pytest.mark.parametrize("variant", ["float32", "fp8"])
def test_compiled_converted_model_compiles_each_frame_once(variant):
    # Every frame compiles once per shape on the first call; new tensors of
    # the same shapes must find those compiled frames. (A guard on a tensor's
    # identity recompiles a frame per call, until Dynamo gives up on it.)
    from torch._dynamo.utils import counters

    model, inputs = _tiny_converted_flux(variant)
    torch._dynamo.reset()
    counters.clear()
    compiled = torch.compile(model)
    with torch.no_grad():
        compiled(**inputs(1))
        frames, graphs = counters["frames"]["total"], counters["stats"]["unique_graphs"]
        with torch._dynamo.config.patch(error_on_recompile=True):
            for seed in (2, 3, 4):
                got, expected = compiled(**inputs(seed))[0], model(**inputs(seed))[0]
                torch.testing.assert_close(got, expected, rtol=0, atol=COMPILED_MODEL_TOLERANCE[variant])
    assert (counters["frames"]["total"], counters["stats"]["unique_graphs"]) == (frames, graphs)
    torch._dynamo.reset()


# AOT autograd traces the backward in anomaly mode, which warns with the forward's traceback.
@pytest.mark.filterwarnings("ignore:Error detected in torch")
@pytest.mark.parametrize("variant, operator", [("float32", "cudnn_scaled_dot_product_attention"),
                                               ("fp8", "_scaled_mm")])
def test_compiled_converted_model_fails_at_its_first_call_with_grad_mode_on(variant, operator):
    # With parameters requiring grad, AOT autograd traces each graph's backward
    # when it compiles it, and the operators have none: the first graph holding
    # one fails, where eager fails only at backward().
    model, inputs = _tiny_converted_flux(variant)
    torch._dynamo.reset()
    message = f"derivative for velmora_cuda::{operator} is not implemented"
    with pytest.raises(torch._dynamo.exc.BackendCompilerFailed, match=message):
        torch.compile(model)(**inputs(1))
    torch._dynamo.reset()


# ---------------------------------------------------------------------------
# torch.export
# ---------------------------------------------------------------------------


class ConvProjection(torch.nn.Module):
    """Fused convolution with a residual, then a linear projection of its pixels."""

    def __init__(self):
        super().__init__()
        self.conv_weight = torch.nn.Parameter(_r(8, 4, 3, 3))
        self.conv_bias = torch.nn.Parameter(_r(8))
        self.proj = torch.nn.Linear(8, 16)

    def forward(self, x, residual):
        y = ops.cudnn_convolution_bias_add_act(x, self.conv_weight, self.conv_bias, residual, 0.5, [1], [1], [1],
                                               False, [0], 1, "relu")
        return ops.cublas_lowp_linear(y.flatten(2).transpose(1, 2), self.proj.weight, self.proj.bias)


@pytest.mark.parametrize("channels_last", [False, True], ids=["contiguous", "channels-last"])
def test_exported_module_runs_at_another_batch_size(channels_last):
    module = ConvProjection().eval()

    def inputs(batch):
        x = _r(batch, 4, 6, 6)
        return (_cl(x) if channels_last else x), _r(batch, 8, 6, 6)

    batch = torch.export.Dim("batch")
    exported = torch.export.export(module, inputs(2), dynamic_shapes={"x": {0: batch}, "residual": {0: batch}})
    targets = {node.target for node in exported.graph.nodes}
    assert {ops.cudnn_convolution_bias_add_act.default, ops.cublas_lowp_linear.default} <= targets
    for n in (2, 5):
        args = inputs(n)
        with torch.no_grad():
            out, expected = exported.module()(*args), module(*args)
        assert _layout(out) == _layout(expected) and out.shape == (n, 36, 16)
        torch.testing.assert_close(out, expected)
