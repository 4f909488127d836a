"""GEMM-family operators of velmora_cuda against stock PyTorch.

On CPU and meta tensors every front end returns exactly what its stock
fallback returns, errors included; the CUDA roads are checked against the
same references when a device is present.
"""

import pytest
import torch
import torch.nn.functional as F

import velmora  # noqa: F401  (registers the operators)

ops = torch.ops.velmora_cuda

from conftest import requires_cuda

# ---------------------------------------------------------------------------
# The stock references of each front end
# ---------------------------------------------------------------------------


def _linear_act_ref(x, w, b, use_gelu):
    out = F.linear(x, w, b)
    return torch.ops.aten.gelu_(out, approximate="tanh") if use_gelu else out.relu_()


def _addmm(s, m1, m2, be, al):
    return torch.addmm(s, m1, m2, beta=be, alpha=al)


def _baddbmm(s, b1, b2, be, al):
    return torch.baddbmm(s, b1, b2, beta=be, alpha=al)


def _r(*shape, dtype=torch.float32):
    return torch.randn(*shape, dtype=dtype)


E4M3 = torch.float8_e4m3fn


def _fp8(*shape):
    return (torch.randn(*shape) * 2).to(E4M3)


def _cases():
    """(id, velmora call, stock reference) triples over one argument tuple."""
    torch.manual_seed(0)
    x3 = _r(2, 7, 64)
    w = _r(32, 64)
    b = _r(32)
    cases = [
        ("addmm_matrix_self", ops.cublas_lowp_addmm, _addmm, (_r(5, 4), _r(5, 3), _r(3, 4), 0.5, 2.0)),
        ("addmm_vector_self_bf16", ops.cublas_lowp_addmm, _addmm,
         (_r(4, dtype=torch.bfloat16), _r(5, 3, dtype=torch.bfloat16), _r(3, 4, dtype=torch.bfloat16), 1, 1)),
        ("addmm_add_full", ops.cublas_lowp_addmm_add,
         lambda s, m1, m2, o, be, al, ga: torch.add(torch.addmm(s, m1, m2, beta=be, alpha=al), o, alpha=ga),
         (_r(4), _r(5, 3), _r(3, 4), _r(5, 4), 1, 1, 0.5)),
        ("addmm_add_broadcast", ops.cublas_lowp_addmm_add,
         lambda s, m1, m2, o, be, al, ga: torch.add(torch.addmm(s, m1, m2, beta=be, alpha=al), o, alpha=ga),
         (_r(5, 4), _r(5, 3), _r(3, 4), _r(4), 2, 1, 3)),
        ("addmm_relu", ops.cublas_lowp_addmm_activation,
         lambda s, m1, m2, be, al, g: torch._addmm_activation(s, m1, m2, beta=be, alpha=al, use_gelu=g),
         (_r(4), _r(5, 3), _r(3, 4), 1, 1, False)),
        ("addmm_gelu", ops.cublas_lowp_addmm_activation,
         lambda s, m1, m2, be, al, g: torch._addmm_activation(s, m1, m2, beta=be, alpha=al, use_gelu=g),
         (_r(4), _r(5, 3), _r(3, 4), 0.5, 2, True)),
        ("mm", ops.cublas_lowp_mm, torch.mm, (_r(5, 3), _r(3, 4).t().contiguous().t())),
        ("baddbmm", ops.cublas_lowp_baddbmm, _baddbmm, (_r(4), _r(2, 5, 3), _r(2, 3, 4), 0.5, 2)),
        ("bmm", ops.cublas_lowp_bmm, torch.bmm, (_r(2, 5, 3), _r(2, 3, 4).transpose(1, 2).contiguous().transpose(1, 2))),
        ("matmul_1d_1d", ops.cublas_lowp_matmul, torch.matmul, (_r(3), _r(3))),
        ("matmul_1d_2d", ops.cublas_lowp_matmul, torch.matmul, (_r(3), _r(3, 4))),
        ("matmul_2d_1d", ops.cublas_lowp_matmul, torch.matmul, (_r(5, 3), _r(3))),
        ("matmul_3d_2d", ops.cublas_lowp_matmul, torch.matmul, (_r(2, 5, 3), _r(3, 4))),
        ("linear_3d_bias", ops.cublas_lowp_linear, F.linear, (x3, w, b)),
        ("linear_3d_transposed_view", ops.cublas_lowp_linear, F.linear, (x3.transpose(0, 1), w, b)),
        ("linear_2d_no_bias", ops.cublas_lowp_linear, F.linear, (_r(5, 64), w, None)),
        ("linear_1d_bias", ops.cublas_lowp_linear, F.linear, (_r(64), w, b)),
        ("linear_relu", ops.cublas_lowp_linear_activation, _linear_act_ref, (x3, w, b, False)),
        ("linear_gelu_no_bias", ops.cublas_lowp_linear_activation, _linear_act_ref, (_r(5, 64), w, None, True)),
        ("linear_add_3d", ops.cublas_lowp_linear_add,
         lambda x, w_, o, b_, a: torch.add(F.linear(x, w_, b_), o, alpha=a), (x3, w, _r(2, 7, 32), b, 0.5)),
        ("linear_add_broadcast", ops.cublas_lowp_linear_add,
         lambda x, w_, o, b_, a: torch.add(F.linear(x, w_, b_), o, alpha=a), (_r(5, 64), w, _r(32), None, 2)),
        # An addend with the output's element count but another shape is
        # broadcast, never read as the output's rows.
        ("linear_add_same_numel_2d", ops.cublas_lowp_linear_add,
         lambda x, w_, o, b_, a: torch.add(F.linear(x, w_, b_), o, alpha=a), (_r(4, 64), _r(1, 64), _r(1, 4), None, 1)),
        ("linear_add_same_numel_3d", ops.cublas_lowp_linear_add,
         lambda x, w_, o, b_, a: torch.add(F.linear(x, w_, b_), o, alpha=a),
         (_r(2, 4, 64), _r(1, 64), _r(2, 1, 4), _r(1), 0.5)),
        ("linear_add_other_dtype", ops.cublas_lowp_linear_add,
         lambda x, w_, o, b_, a: torch.add(F.linear(x, w_, b_), o, alpha=a),
         (_r(5, 64), w, _r(5, 32, dtype=torch.float64), b, 1)),
    ]
    return cases


CASES = _cases()


@pytest.mark.parametrize("case_id,ours,stock,args", CASES, ids=[c[0] for c in CASES])
def test_cpu_equals_stock_bit_for_bit(case_id, ours, stock, args):
    out = ours(*args)
    ref = stock(*[a.clone() if isinstance(a, torch.Tensor) else a for a in args])
    assert out.dtype == ref.dtype and out.shape == ref.shape
    assert torch.equal(out, ref)


def _meta(a):
    return a.to("meta") if isinstance(a, torch.Tensor) else a


@pytest.mark.parametrize("case_id,ours,stock,args", CASES, ids=[c[0] for c in CASES])
def test_meta_gives_the_stock_shape_and_dtype(case_id, ours, stock, args):
    meta_args = [_meta(a) for a in args]
    out = ours(*meta_args)
    ref = stock(*meta_args)
    assert out.is_meta
    assert (out.shape, out.dtype) == (ref.shape, ref.dtype)


def _error_text(fn, *args):
    with pytest.raises(RuntimeError) as info:
        fn(*args)
    return str(info.value)


@pytest.mark.parametrize(
    "ours,stock,args",
    [
        (ops.cublas_lowp_matmul, torch.matmul, (torch.tensor(1.0), _r(3))),
        (ops.cublas_lowp_mm, torch.mm, (_r(2, 3), _r(4, 5))),
        (ops.cublas_lowp_addmm, _addmm, (_r(5, 4, dtype=torch.float16), _r(5, 3), _r(3, 4), 1, 1)),
        (ops.cublas_lowp_bmm, torch.bmm, (_r(2, 2, 3), _r(3, 3, 5))),
        (ops.cublas_lowp_linear, F.linear, (_r(5, 63), _r(32, 64))),
    ],
    ids=["matmul_0d", "mm_shapes", "addmm_dtypes", "bmm_batches", "linear_shapes"],
)
def test_cpu_errors_are_the_stock_errors(ours, stock, args):
    assert _error_text(ours, *args) == _error_text(stock, *args)


def _none_cases():
    x, w = _r(5, 3), _r(3, 4)
    return [
        (ops.cublas_lowp_addmm, (None, x, w, 1, 1), "cublas_lowp_addmm", "self"),
        (ops.cublas_lowp_addmm_add, (_r(4), x, w, None, 1, 1, 1), "cublas_lowp_addmm_add", "other"),
        (ops.cublas_lowp_addmm_activation, (_r(4), x, None, 1, 1, True), "cublas_lowp_addmm_activation", "mat2"),
        (ops.cublas_lowp_mm, (None, w), "cublas_lowp_mm", "input"),
        (ops.cublas_lowp_baddbmm, (_r(4), _r(2, 5, 3), None, 1, 1), "cublas_lowp_baddbmm", "batch2"),
        (ops.cublas_lowp_bmm, (_r(2, 5, 3), None), "cublas_lowp_bmm", "mat2"),
        (ops.cublas_lowp_matmul, (x, None), "cublas_lowp_matmul", "other"),
        (ops.cublas_lowp_linear, (x, None), "cublas_lowp_linear", "weight"),
        (ops.cublas_lowp_linear_activation, (None, _r(4, 3), None, False), "cublas_lowp_linear_activation",
         "input"),
        (ops.cublas_lowp_linear_add, (x, _r(4, 3), None, None, 1), "cublas_lowp_linear_add", "other"),
        (ops.cublas_scaled_linear_add_activation, (_fp8(4, 64), None), "cublas_scaled_linear_add_activation",
         "weight"),
        (ops._scaled_mm, (None, _fp8(32, 64).t()), "_scaled_mm", "self"),
    ]


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize("op,args,name,argument", _none_cases(), ids=[c[2] for c in _none_cases()])
def test_none_for_a_required_tensor_names_operator_and_argument(device, op, args, name, argument):
    args = [a.to(device) if isinstance(a, torch.Tensor) else a for a in args]
    with pytest.raises(RuntimeError) as info:
        op(*args)
    assert str(info.value).splitlines()[0] == (
        "%s: expected argument '%s' to be a tensor, but got None" % (name, argument))


def test_addmm_activation_gelu_is_exact_on_cpu():
    # Stock _addmm_activation uses exact GELU on the CPU; the CUDA road the tanh form.
    torch.manual_seed(1)
    args = (_r(4), _r(5, 3), _r(3, 4))
    out = ops.cublas_lowp_addmm_activation(*args, 1, 1, True)
    assert torch.equal(out, F.gelu(torch.addmm(*args)))


# ---------------------------------------------------------------------------
# FP8
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs",
    [
        {"scale_a": torch.tensor(1.0), "scale_b": torch.tensor(1.0)},
        {"scale_a": torch.tensor(0.5), "scale_b": torch.tensor([2.0]), "out_dtype": torch.bfloat16},
        {"scale_a": torch.tensor(0.25), "scale_b": torch.tensor(3.0), "out_dtype": torch.bfloat16,
         "bias": torch.randn(32).bfloat16()},
        {"scale_a": torch.tensor(1.5), "scale_b": torch.tensor(0.5), "out_dtype": torch.float16,
         "bias": torch.randn(32).half()},
        {"out_dtype": torch.float32},  # absent scales mean unscaled
    ],
    ids=["unit_scales", "scaled_bf16", "bias_bf16", "bias_half", "no_scales"],
)
def test_scaled_mm_equals_torch_scaled_mm_on_cpu(kwargs):
    torch.manual_seed(2)
    a = _fp8(16, 64)
    b = _fp8(32, 64).t()
    out = ops._scaled_mm(a, b, **kwargs)
    ref_kwargs = dict(kwargs)
    scale_a = ref_kwargs.pop("scale_a", torch.ones(1))
    scale_b = ref_kwargs.pop("scale_b", torch.ones(1))
    ref = torch._scaled_mm(a, b, scale_a, scale_b, **ref_kwargs)
    assert isinstance(out, torch.Tensor)
    assert out.dtype == ref.dtype and out.shape == (16, 32)
    assert torch.equal(out, ref)


def test_scaled_mm_meta_shape():
    out = ops._scaled_mm(
        _fp8(16, 64).to("meta"), _fp8(32, 64).t().to("meta"),
        scale_a=torch.ones(1, device="meta"), scale_b=torch.ones(1, device="meta"), out_dtype=torch.bfloat16)
    assert out.is_meta and out.shape == (16, 32) and out.dtype == torch.bfloat16


def test_scaled_mm_reports_the_stock_error():
    a, b = _fp8(16, 64), _fp8(32, 64).t()
    assert _error_text(ops._scaled_mm, a, b.t()) == _error_text(
        torch._scaled_mm, a, b.t(), torch.ones(1), torch.ones(1))


# BIG * BIG passes the int64 maximum: no row count of a fold holds it.
BIG = 3037000500


@pytest.mark.parametrize(
    "input_shape,out_dtype,expected_shape,expected_dtype",
    [
        ((2, 7, 64), None, (2, 7, 32), E4M3),
        ((2, 7, 64), torch.bfloat16, (2, 7, 32), torch.bfloat16),
        ((64,), torch.float16, (32,), torch.float16),
        # The zero among the leading sizes makes no rows, as it makes no elements.
        ((BIG, BIG, 0, 64), torch.bfloat16, (BIG, BIG, 0, 32), torch.bfloat16),
    ],
)
def test_scaled_linear_on_meta_gives_the_output_shape(input_shape, out_dtype, expected_shape, expected_dtype):
    x = torch.empty(input_shape, dtype=E4M3, device="meta")
    w = torch.empty(32, 64, dtype=E4M3, device="meta")
    out = ops.cublas_scaled_linear_add_activation(x, w, activation="gelu", out_dtype=out_dtype)
    assert out.is_meta and tuple(out.shape) == expected_shape and out.dtype == expected_dtype


def test_scaled_linear_refuses_cpu_tensors():
    with pytest.raises(RuntimeError, match="^cublas_scaled_linear_add_activation is only supported on CUDA tensors"):
        ops.cublas_scaled_linear_add_activation(_fp8(4, 64), _fp8(32, 64), out_dtype=torch.bfloat16)


@pytest.mark.parametrize(
    "device,message",
    [
        # The meta road keeps every size but the last, so a 0-d input has none to replace.
        ("meta", "cublas_scaled_linear_add_activation: input must have at least one dimension"),
        ("cpu", "cublas_scaled_linear_add_activation is only supported on CUDA tensors"),
    ],
)
def test_scaled_linear_zero_dim_input(device, message):
    x = torch.empty((), dtype=E4M3, device=device)
    w = torch.empty(32, 64, dtype=E4M3, device=device)
    with pytest.raises(RuntimeError) as info:
        ops.cublas_scaled_linear_add_activation(x, w, out_dtype=torch.bfloat16)
    assert str(info.value).splitlines()[0] == message


def _scaled_linear_call(**changes):
    """A valid FP8 linear call on meta tensors, with `changes` applied."""
    def meta(*shape, dtype=E4M3):
        return torch.empty(shape, dtype=dtype, device="meta")

    kwargs = dict(input=meta(2, 7, 64), weight=meta(32, 64), bias=meta(32, dtype=torch.bfloat16),
                  other=meta(2, 7, 32, dtype=torch.bfloat16), activation="gelu", out_dtype=torch.bfloat16,
                  scale_a=meta(dtype=torch.float32), scale_b=meta(1, dtype=torch.float32))
    kwargs.update(changes)
    return ops.cublas_scaled_linear_add_activation(**kwargs)


def test_scaled_linear_on_meta_accepts_a_valid_call():
    out = _scaled_linear_call()
    assert out.is_meta and out.shape == (2, 7, 32) and out.dtype == torch.bfloat16


@pytest.mark.parametrize(
    "changes,message",
    [
        ({"input": torch.empty(2, 7, 48, dtype=E4M3, device="meta")},
         "mat1 and mat2 shapes cannot be multiplied (14x48 and 64x32)"),
        ({"weight": torch.empty(4, 2, 64, dtype=E4M3, device="meta")}, "mat2 must be a matrix"),
        ({"input": torch.empty(2, 7, 64, dtype=torch.complex64, device="meta")},
         "Expected mat1 to be Float8 matrix got ComplexFloat"),
        ({"out_dtype": torch.bool, "bias": None, "other": None},
         "cublas_scaled_linear_add_activation: expected out_dtype to be Half, BFloat16, Float or a Float8 type, "
         "but got Bool"),
        ({"activation": "swish"},
         "Unsupported activation: swish; cublas_scaled_linear_add_activation expects 'relu', 'gelu' or None"),
        ({"weight": torch.empty(32, 64, dtype=E4M3)},
         "cublas_scaled_linear_add_activation: expected weight on the input's device meta, got weight on cpu"),
        ({"other": torch.empty(3, 5, dtype=torch.bfloat16, device="meta")},
         "cublas_scaled_linear_add_activation: expected other to broadcast to the output's rows [14, 32], "
         "but got other of shape [3, 5]"),
        ({"scale_a": torch.empty(7, device="meta")}, "scale_a must be float scalar"),
        ({"input": torch.empty(BIG, BIG, 0, dtype=E4M3, device="meta")},
         "cublas_scaled_linear_add_activation: expected input's sizes before the last to multiply to at most "
         "9223372036854775807 rows, but got input of shape [3037000500, 3037000500, 0]"),
        ({"other": torch.empty(BIG, BIG, 0, dtype=torch.bfloat16, device="meta")},
         "cublas_scaled_linear_add_activation: expected other's sizes before the last to multiply to at most "
         "9223372036854775807 rows, but got other of shape [3037000500, 3037000500, 0]"),
    ],
    ids=["inner-sizes", "weight-3d", "complex-input", "bool-output", "swish", "cpu-weight", "other-shape",
         "scale-a-7-elements", "input-rows-overflow", "other-rows-overflow"],
)
def test_scaled_linear_on_meta_refuses_what_the_cuda_road_refuses(changes, message):
    with pytest.raises(RuntimeError) as info:
        _scaled_linear_call(**changes)
    assert str(info.value).splitlines()[0] == message


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_scaled_linear_refuses_before_copying_an_operand(device):
    # Zero-stride and transposed views: making them contiguous copies them.
    x = torch.empty(1, 48, dtype=E4M3, device=device).expand(4096, 48)
    w = torch.empty(64, 32, dtype=E4M3, device=device).t()
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        with pytest.raises(RuntimeError):
            ops.cublas_scaled_linear_add_activation(x, w, out_dtype=torch.bfloat16)
    called = {event.name for event in prof.events()}
    assert "velmora_cuda::cublas_scaled_linear_add_activation" in called
    assert not called & {"aten::contiguous", "aten::clone", "aten::copy_"}


# ---------------------------------------------------------------------------
# CUDA roads (skipped without a device)
# ---------------------------------------------------------------------------


def _cuda_tol(dtype):
    return {torch.float16: 2e-2, torch.bfloat16: 5e-2, torch.float32: 1e-3}[dtype]


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("case_id,ours,stock,args", CASES[:-1], ids=[c[0] for c in CASES[:-1]])
def test_cuda_road_matches_stock(dtype, case_id, ours, stock, args):
    cuda_args = [a.to("cuda", dtype) if isinstance(a, torch.Tensor) else a for a in args]
    out = ours(*cuda_args)
    ref = stock(*[a.float() if isinstance(a, torch.Tensor) else a for a in cuda_args])
    if case_id == "addmm_gelu":  # the CUDA road uses tanh GELU
        ref = F.gelu(torch.addmm(*[a.float() for a in cuda_args[:3]], beta=0.5, alpha=2), approximate="tanh")
    tol = _cuda_tol(dtype)
    torch.testing.assert_close(out.float(), ref.float(), rtol=tol, atol=tol)


@requires_cuda
@pytest.mark.parametrize("algo_idx", [0, 3, 1000])
def test_cuda_lt_algorithm_index(algo_idx):
    torch._C._stash_obj_in_tls("velmora_cublaslt_matmul_algo_idx", algo_idx)
    try:
        x = torch.randn(64, 128, device="cuda", dtype=torch.float16)
        w = torch.randn(96, 128, device="cuda", dtype=torch.float16)
        b = torch.randn(96, device="cuda", dtype=torch.float16)
        out = ops.cublas_lowp_linear_activation(x, w, b, True)
        ref = F.gelu(F.linear(x.float(), w.float(), b.float()), approximate="tanh")
        torch.testing.assert_close(out.float(), ref, rtol=3e-2, atol=3e-2)
    finally:
        torch._C._stash_obj_in_tls("velmora_cublaslt_matmul_algo_idx", None)


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_cuda_single_row_read_from_a_column(dtype):
    # The transpose of a [k, 1] column has row stride 1; cuBLASLt refuses that
    # as a leading dimension unless it is repaired.
    x = torch.randn(64, 1, device="cuda", dtype=dtype).t()
    w = torch.randn(64, 48, device="cuda", dtype=dtype)
    b = torch.randn(48, device="cuda", dtype=dtype)
    out = ops.cublas_lowp_addmm(b, x, w, 1, 1)
    torch.testing.assert_close(out.float(), torch.addmm(b.float(), x.float(), w.float()), rtol=3e-2, atol=3e-2)


@requires_cuda
def test_cuda_linear_with_a_bias_sliced_at_an_odd_offset():
    # Less than 16-byte aligned: added after the product, never loaded by the epilogue.
    x = torch.randn(32, 64, device="cuda", dtype=torch.float16)
    w = torch.randn(48, 64, device="cuda", dtype=torch.float16)
    b = torch.randn(49, device="cuda", dtype=torch.float16)[1:]
    out = ops.cublas_lowp_linear_activation(x, w, b, False)
    torch.cuda.synchronize()
    ref = F.linear(x.float(), w.float(), b.float()).relu()
    torch.testing.assert_close(out.float(), ref, rtol=3e-2, atol=3e-2)


@requires_cuda
def test_cuda_linear_activation_without_bias_allocates_only_its_output():
    x = torch.randn(32, 64, device="cuda", dtype=torch.float16)
    w = torch.randn(48, 64, device="cuda", dtype=torch.float16)
    b = torch.randn(48, device="cuda", dtype=torch.float16)

    def allocations(bias):
        ops.cublas_lowp_linear_activation(x, w, bias, True)  # warm: workspace and handles
        before = torch.cuda.memory_stats()["allocation.all.allocated"]
        out = ops.cublas_lowp_linear_activation(x, w, bias, True)
        return torch.cuda.memory_stats()["allocation.all.allocated"] - before, out

    with_bias, _ = allocations(b)
    without_bias, out = allocations(None)
    assert without_bias == with_bias
    torch.testing.assert_close(out.float(), F.gelu(F.linear(x.float(), w.float()), approximate="tanh"),
                               rtol=3e-2, atol=3e-2)


_UNIT_SCALE_UNDER_CAPTURE = """
import torch, velmora
ops = torch.ops.velmora_cuda
a = torch.randn(16, 64, device="cuda").to(torch.float8_e4m3fn)
b = torch.randn(32, 64, device="cuda").to(torch.float8_e4m3fn).t()
graph = torch.cuda.CUDAGraph()
stream = torch.cuda.Stream()
with torch.cuda.stream(stream):
    with torch.cuda.graph(graph):  # the process's first call without scales
        out = ops._scaled_mm(a, b, out_dtype=torch.bfloat16)
graph.replay()
torch.cuda.synchronize()
torch.cuda.set_sync_debug_mode("error")
eager = ops._scaled_mm(a, b, out_dtype=torch.bfloat16)
torch.cuda.set_sync_debug_mode(0)
assert torch.equal(out, eager)
"""


@requires_cuda
def test_cuda_unit_scale_first_needed_under_graph_capture():
    # The shared unit scale is neither made under capture nor made by a copy
    # that waits for the stream.
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("FP8 needs compute capability 8.9")
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", _UNIT_SCALE_UNDER_CAPTURE], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@requires_cuda
def test_cuda_half_alpha_beyond_half_range():
    x = torch.randn(16, 32, device="cuda", dtype=torch.float16) * 1e-3
    w = torch.randn(32, 24, device="cuda", dtype=torch.float16) * 1e-3
    s = torch.zeros(16, 24, device="cuda", dtype=torch.float16)
    out = ops.cublas_lowp_addmm(s, x, w, 0, 100000.0)
    ref = torch.addmm(s.float(), x.float(), w.float(), beta=0, alpha=100000.0)
    assert torch.isfinite(out).all()
    torch.testing.assert_close(out.float(), ref, rtol=2e-2, atol=2e-2)


@requires_cuda
@pytest.mark.parametrize("other_shape", [(2, 7, 32), (32,)])
@pytest.mark.parametrize("activation", [None, "relu", "gelu"])
def test_cuda_scaled_linear_against_dequantised_reference(other_shape, activation):
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("FP8 needs compute capability 8.9")
    x = (torch.randn(2, 7, 64, device="cuda") * 2).to(E4M3)
    w = (torch.randn(32, 64, device="cuda") * 2).to(E4M3)
    sa, sb = torch.tensor(0.5, device="cuda"), torch.tensor(0.25, device="cuda")
    bias = torch.randn(32, device="cuda").bfloat16()
    other = torch.randn(*other_shape, device="cuda").bfloat16()
    out = ops.cublas_scaled_linear_add_activation(
        x, w, bias, other, activation, torch.bfloat16, sa, sb)
    ref = F.linear(x.float() * sa, w.float() * sb, bias.float()) + other.float()
    if activation == "relu":
        ref = ref.relu()
    elif activation == "gelu":
        ref = F.gelu(ref, approximate="tanh")
    torch.testing.assert_close(out.float(), ref, rtol=5e-2, atol=5e-2)


@requires_cuda
@pytest.mark.parametrize("out_dtype", [torch.bfloat16, E4M3])
def test_cuda_scaled_linear_result_scale_and_strided_bias(out_dtype):
    # The result scale applies to a float8 output only, as in torch._scaled_mm;
    # the bias is read in order whatever its strides.
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("FP8 needs compute capability 8.9")
    x = (torch.randn(16, 64, device="cuda") * 2).to(E4M3)
    w = (torch.randn(32, 64, device="cuda") * 2).to(E4M3)
    scale_result = torch.tensor(0.125, device="cuda")
    bias = torch.randn(64, device="cuda").to(torch.bfloat16)[::2]
    out = ops.cublas_scaled_linear_add_activation(
        x, w, bias, None, None, out_dtype, None, None, scale_result)
    ref = F.linear(x.float(), w.float(), bias.float())
    tol = 5e-2
    if out_dtype == E4M3:
        ref = ref * scale_result
        tol = 0.13  # one float8 step apart at most
    torch.testing.assert_close(out.float(), ref, rtol=tol, atol=tol)


@requires_cuda
@pytest.mark.parametrize(
    "rows,inner,activation",
    [(4, 0, "relu"), (4, 0, "gelu"), (4, 0, None), (0, 64, "relu")],
    ids=["k0-relu", "k0-gelu", "k0-plain", "m0"],
)
def test_cuda_scaled_linear_with_an_empty_dimension(rows, inner, activation):
    # No FP8 kernel takes an empty dimension: with K = 0 the product is zeros
    # and only bias, addend and activation remain; with M = 0 the result is empty.
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("FP8 needs compute capability 8.9")
    x = torch.zeros(rows, inner, device="cuda").to(E4M3)
    w = torch.zeros(32, inner, device="cuda").to(E4M3)
    bias = torch.randn(32, device="cuda").bfloat16()
    other = torch.randn(rows, 32, device="cuda").bfloat16()
    out = ops.cublas_scaled_linear_add_activation(x, w, bias, other, activation, torch.bfloat16)
    ref = bias.float() + other.float()
    if activation == "relu":
        ref = ref.relu()
    elif activation == "gelu":
        ref = F.gelu(ref, approximate="tanh")
    assert out.shape == (rows, 32) and out.dtype == torch.bfloat16
    torch.testing.assert_close(out.float(), ref.bfloat16().float(), rtol=0, atol=0)
