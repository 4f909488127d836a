"""The package's Triton kernels against their plain-PyTorch roads.

Each kernel family runs in a child process of its own, the families side by
side: in Triton's interpreter on CPU tensors (the switch must be set before
Triton wraps a kernel and must not leak into other tests), or compiled on a
GPU when there is one. The children take the functions' CUDA road on CPU
tensors too.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import torch

from conftest import requires_cuda

_PRELUDE = r"""
import json, os, sys, torch, triton
import torch.nn.functional as F
sys.path.insert(0, sys.argv[1])
device = sys.argv[2]
from hosts.comfy_flux_layers import rope as comfy_rope
from velmora.kernels import triton_kernels as tk
from velmora.kernels import utils
from velmora.kernels.activations import ActivationType
from velmora.nn import functional as vf

results = {}


def gen(seed):
    return torch.Generator().manual_seed(seed)


def each_config(kernel, run):
    # Every launch configuration the autotuner may choose, one at a time.
    configs = list(kernel.configs)
    try:
        for config in configs:
            kernel.configs = [config]
            kernel.cache.clear()
            yield config, run()
    finally:
        kernel.configs = configs
        kernel.cache.clear()


def strided(shape, dtype, seed, layout):
    B, H, T, D = shape
    if layout == "permuted":  # [B, T, H, D] seen as [B, H, T, D]
        return torch.randn(B, T, H, D, generator=gen(seed)).to(dtype).to(device).transpose(1, 2)
    if layout == "sliced":  # every other element of the last dimension
        return torch.randn(B, H, T, 2 * D, generator=gen(seed)).to(dtype).to(device)[..., ::2]
    return torch.randn(B, H, T, D, generator=gen(seed)).to(dtype).to(device)


def same(got, expected, tol):
    got = got.cpu()
    ok = got.dtype == expected.dtype and got.shape == expected.shape
    err = (got.double() - expected.double()).abs()
    ok = ok and bool((err <= tol * (1 + expected.double().abs())).all())
    return {"ok": ok, "max_err": float(err.max()) if err.numel() else 0.0}


TOL = {torch.float32: 1e-5, torch.bfloat16: 2 ** -7}
"""

# One script per kernel family, each run after the prelude.
_FAMILIES = {
    "rms": r"""
# RMS norm over [B, H, T, D].
vf._gpu_road = lambda t: True
for dtype in (torch.float32, torch.bfloat16):
    for shape, layout, affine in [((2, 3, 5, 24), "contiguous", "weight"), ((1, 2, 7, 6), "permuted", "both"),
                                  ((2, 1, 3, 130), "sliced", "none"), ((0, 2, 3, 8), "contiguous", "weight"),
                                  ((2, 2, 0, 8), "permuted", "both")]:
        x = strided(shape, dtype, 1, layout)
        D = shape[-1]
        w = torch.randn(D, generator=gen(2)).to(dtype) if affine in ("weight", "both") else None
        b = torch.randn(D, generator=gen(3)).to(dtype) if affine == "both" else None
        expected = vf._rms_norm(x.cpu(), (D,), w, b, 1e-6)
        w, b = (None if t is None else t.to(device) for t in (w, b))
        for config, got in each_config(tk._rms_norm_4d_kernel, lambda: vf.triton_rms_norm_4d(x, (D,), w, b, 1e-6)):
            name = "rms %s %s %s %s %s" % (str(dtype)[6:], shape, layout, affine, config)
            results[name] = same(got, expected, TOL[dtype])
""",
    "rope": r"""
# Rotary embedding with ComfyUI's table.
for dtype in (torch.float32, torch.bfloat16):
    for q_shape, k_shape, layout, pe_batch in [((1, 2, 6, 16), (1, 2, 6, 16), "contiguous", 1),
                                               ((2, 3, 5, 12), (2, 3, 5, 12), "permuted", 2),
                                               ((2, 4, 5, 12), (2, 2, 5, 12), "sliced", 1),
                                               ((0, 2, 5, 12), (0, 2, 5, 12), "contiguous", 1)]:
        T, D = q_shape[2], q_shape[3]
        ids = torch.stack([torch.zeros(T), torch.arange(T * 1.0), torch.arange(T * 1.0) % 3], -1)[None]
        ids = ids.expand(pe_batch, T, 3)
        axes = {16: (4, 6, 6), 12: (4, 4, 4)}[D]
        pe = torch.cat([comfy_rope(ids[..., i], d, 10000) for i, d in enumerate(axes)], dim=-3).unsqueeze(1)
        q, k = strided(q_shape, dtype, 4, layout), strided(k_shape, dtype, 5, layout)
        # The plain road of the same function, on a CPU tensor.
        vf._gpu_road = lambda t: False
        expected = vf.triton_apply_rope(q.cpu(), k.cpu(), pe)
        pe = pe.to(device)
        vf._gpu_road = lambda t: True
        for config, got in each_config(tk._apply_rope_kernel, lambda: vf.triton_apply_rope(q, k, pe)):
            name = "rope %s %s %s %s %s" % (str(dtype)[6:], q_shape, k_shape, layout, config)
            a, b = same(got[0], expected[0], TOL[dtype]), same(got[1], expected[1], TOL[dtype])
            results[name] = {"ok": a["ok"] and b["ok"], "max_err": max(a["max_err"], b["max_err"])}
""",
    "fp8": r"""
# FP8 quantisation: values and scales equal the plain road's bit for bit on
# either cast road (one rounding from float32, divisions rounded to nearest).
def fp8_same(x, fp8_dtype, quant):
    qk, sk = (t.cpu() for t in utils._fp8_quantize_triton(x.to(device), fp8_dtype, quant))
    qt, st = utils._fp8_quantize_torch(x, fp8_dtype, quant)
    ok = qk.shape == qt.shape and qk.dtype == qt.dtype and sk.shape == st.shape and torch.equal(sk, st)
    ok = ok and torch.equal(qk.view(torch.uint8), qt.view(torch.uint8))
    a, b = qk.double().reshape(-1), qt.double().reshape(-1)
    return {"ok": ok, "max_err": float((a - b).abs().max()) if a.numel() else 0.0}


for fp8_dtype in (torch.float8_e4m3fn, torch.float8_e5m2):
    for dtype in (torch.float32, torch.bfloat16):
        for shape, layout in [((7, 37), "contiguous"), ((3, 5000), "contiguous"), ((6, 4), "transposed"),
                              ((0, 16), "contiguous"), ((2, 3, 33), "contiguous"), ((3, 0), "contiguous")]:
            x = torch.randn(*shape, generator=gen(6)) * torch.logspace(-2, 2, shape[0]).reshape(-1, *[1] * (len(shape) - 1))
            if layout == "transposed":
                x = x.t().contiguous().t()
            x = x.to(dtype)
            for quant in utils.QuantType:
                name = "fp8 %s %s %s %s %s" % (str(fp8_dtype)[6:], str(dtype)[6:], shape, layout, quant.name)
                results[name] = fp8_same(x, fp8_dtype, quant)


# Where rounding is decided: each FP8 value, each midpoint between two
# neighbours (ties to even, carries into the exponent, subnormals) and the
# float32 values either side of it; the format's maximum makes the scale 1.
for fp8_dtype in (torch.float8_e4m3fn, torch.float8_e5m2):
    values = torch.arange(256, dtype=torch.uint8).view(fp8_dtype).float()
    values = values[values.isfinite()].unique()
    midpoints = ((values[1:].double() + values[:-1].double()) / 2).float()
    x = torch.cat([values, midpoints, torch.nextafter(midpoints, values[1:]), torch.nextafter(midpoints, values[:-1])])
    for quant in utils.QuantType:
        name = "fp8 boundaries %s %s" % (str(fp8_dtype)[6:], quant.name)
        row = torch.cat([x, torch.tensor([torch.finfo(fp8_dtype).max])]).reshape(1, -1)
        results[name] = fp8_same(row, fp8_dtype, quant)


# NaN and inf reach the scales as on the plain road: a NaN is not left out
# of the amax. Rows of small integers with an amax of 448 quantise exactly in
# both formats; NaN stays NaN.
def equal_nan(a, b):
    a, b = a.float(), b.float()
    return a.shape == b.shape and bool(((a == b) | (a.isnan() & b.isnan())).all())


special = torch.tensor([[448.0, -3.0, 2.0, 0.0, 1.0, -1.0, 3.0, -2.0],
                        [1.0, float("nan"), -2.0, 0.0, 3.0, 0.0, 0.0, 1.0],
                        [0.0, 0.0, float("inf"), 0.0, 1.0, 0.0, 0.0, 0.0],
                        [0.0] * 8])
for fp8_dtype in (torch.float8_e4m3fn, torch.float8_e5m2):
    for dtype in (torch.float32, torch.bfloat16):
        for rows, quant in [((0, 1, 2, 3), utils.QuantType.PER_TOKEN), ((0, 1, 2, 3), utils.QuantType.PER_TENSOR),
                            ((0, 2, 3), utils.QuantType.PER_TENSOR)]:
            x = special[list(rows)].to(dtype)
            qk, sk = (t.cpu() for t in utils._fp8_quantize_triton(x.to(device), fp8_dtype, quant))
            qt, st = utils._fp8_quantize_torch(x, fp8_dtype, quant)
            name = "fp8 nan %s %s rows=%s %s" % (str(fp8_dtype)[6:], str(dtype)[6:], rows, quant.name)
            ok = equal_nan(sk, st) and qk.dtype == qt.dtype and equal_nan(qk, qt)
            results[name] = {"ok": ok, "scales": [sk.tolist(), st.tolist()]}
""",
    "epilogue": r"""
# The FP8 functions' CUDA epilogue road (per-token or per-channel scales,
# unscaled product, one epilogue launch) against their plain road on the CPU;
# K and N are multiples of 16, as the GPU's FP8 products need.
def fp8_weight(n, k, per_tensor, seed):
    w = torch.randn(n, k, generator=gen(seed)) / k ** 0.5
    s = (w.abs().max().reshape(1) if per_tensor else w.abs().amax(1)) / 448.0
    return (w / s.reshape(-1, 1)).to(torch.float8_e4m3fn), s


def both_roads(fn, *args, **kwargs):
    # The plain road on the CPU, then the CUDA road on the device.
    vf._gpu_road = lambda t: False
    expected = fn(*args, **kwargs)
    vf._gpu_road = lambda t: True
    on = lambda t: t.to(device) if isinstance(t, torch.Tensor) else t
    got = fn(*map(on, args), **{key: on(value) for key, value in kwargs.items()})
    return got.cpu(), expected


for act_pt, w_pt in [(False, True), (True, False), (False, False)]:
    for dtype in (torch.bfloat16, torch.float16, torch.float32):
        for lora, post, with_gate in [(False, None, False), (True, ActivationType.GELU_TANH, False),
                                      (False, ActivationType.SILU, False), (True, None, True), (False, None, True)]:
            x = torch.randn(0 if with_gate and lora else 2, 3, 32, generator=gen(7)).to(dtype)
            w, s = fp8_weight(48, 32, w_pt, 8)
            bias = torch.randn(48, generator=gen(9)).to(dtype)
            lora_states = (0.1 * torch.randn(x.shape[0], 3, 48, generator=gen(10))).to(dtype) if lora else None
            gate, residual = torch.randn(2, 48, generator=gen(11)).to(dtype), torch.randn(2, 3, 48, generator=gen(12)).to(dtype)
            if x.shape[0] == 0:  # no rows: nothing to launch
                gate, residual = gate[:0], residual[:0]
            if with_gate:
                got, expected = both_roads(vf.fuse_quant_fp8_linear_mul_residual, x, w, s, bias, gate, residual,
                                           lora_states=lora_states, act_per_tensor=act_pt, weight_per_tensor=w_pt)
            else:
                got, expected = both_roads(vf.quant_fp8_act_matmul_and_act, x, w, s, bias, lora_states=lora_states,
                                           post_act_method=post, act_per_tensor=act_pt, weight_per_tensor=w_pt)
            name = "epilogue act_pt=%s w_pt=%s %s lora=%s %s gate=%s" % (act_pt, w_pt, str(dtype)[6:], lora, post, with_gate)
            # The fused road rounds once where the plain road rounds twice.
            results[name] = same(got, expected, 1e-5 if dtype == torch.float32 else 2 * torch.finfo(dtype).eps)

# Gates, residuals and LoRA addends that broadcast to the output as they do
# on the plain road: one gate per token shared by the batch, a residual or
# addend without the batch dimension.
x = torch.randn(2, 3, 32, generator=gen(13)).to(torch.bfloat16)
w, s = fp8_weight(48, 32, True, 14)
bias = torch.randn(48, generator=gen(15)).to(torch.bfloat16)
for gate_shape, residual_shape, lora_shape in [((1, 3, 48), (2, 3, 48), None), ((48,), (3, 48), None),
                                               ((2, 1, 48), (2, 3, 48), (1, 3, 48)), ((2, 48), (1, 1, 48), (3, 48))]:
    gate = torch.randn(*gate_shape, generator=gen(16)).to(torch.bfloat16)
    residual = torch.randn(*residual_shape, generator=gen(17)).to(torch.bfloat16)
    lora_states = None if lora_shape is None else (0.1 * torch.randn(*lora_shape, generator=gen(18))).to(torch.bfloat16)
    got, expected = both_roads(vf.fuse_quant_fp8_linear_mul_residual, x, w, s, bias, gate, residual,
                               lora_states=lora_states, act_per_tensor=False, weight_per_tensor=True)
    name = "epilogue broadcast gate=%s residual=%s lora=%s" % (gate_shape, residual_shape, lora_shape)
    results[name] = same(got, expected, 2 * torch.finfo(torch.bfloat16).eps)

# The kernel launched directly against a float64 reference: every scale and
# activation form, a transposed product, rows wider than one tile.
ACT = {"IDENTITY": lambda y: y, "GELU": F.gelu, "GELU_TANH": lambda y: F.gelu(y, approximate="tanh"), "SILU": F.silu}
for case in [dict(N=1, act_pt=True, w_pt=True, bias=False, act="IDENTITY", out="float32"),
             dict(N=7, act_pt=False, w_pt=False, bias=True, act="IDENTITY", out="bfloat16"),
             dict(N=64, act_pt=True, w_pt=False, bias=True, act="GELU", out="float32"),
             dict(N=100, act_pt=False, w_pt=True, bias=False, act="GELU_TANH", out="float16"),
             dict(N=33, act_pt=False, w_pt=False, bias=True, act="SILU", out="float32"),
             dict(N=33, act_pt=True, w_pt=True, bias=True, act="IDENTITY", out="float32", gate=True, residual=True),
             dict(N=4100, act_pt=False, w_pt=False, bias=True, act="GELU", out="bfloat16", gate=True, residual=True)]:
    g = torch.Generator().manual_seed(case["N"])
    M, N = 5, case["N"]
    # A transposed view checks that the strides are honoured.
    mm_out = torch.randn(N, M, generator=g).t()
    a_scale = torch.rand(1 if case["act_pt"] else M, 1, generator=g) + 0.5
    w_scale = torch.rand(1 if case["w_pt"] else N, generator=g) + 0.5
    bias = torch.randn(N, generator=g) if case["bias"] else None
    out_dtype = getattr(torch, case["out"])
    gate = torch.randn(M, N, generator=g) if case.get("gate") else None
    residual = torch.randn(M, N, generator=g) if case.get("residual") else None
    ref = mm_out.double() * a_scale.double() * w_scale.double().reshape(1, -1)
    if bias is not None:
        ref = ref + bias.double()
    ref = ACT[case["act"]](ref)
    if gate is not None:
        ref = ref * gate.double()
    if residual is not None:
        ref = ref + residual.double()
    out = torch.full((M, N), float("nan")).to(out_dtype)
    tensors = [mm_out, a_scale, w_scale, bias, gate, residual, out]
    mm_out, a_scale, w_scale, bias, gate, residual, out = (None if t is None else t.to(device) for t in tensors)
    tk._fuse_mul_bias_scale_residual[(M,)](
        mm_out, a_scale, w_scale, bias, gate, residual, out, N, 1,
        mm_out.stride(0), mm_out.stride(1),
        0 if residual is None else residual.stride(0), 0 if residual is None else residual.stride(1),
        out.stride(0), out.stride(1),
        HAS_BIAS=bias is not None, ACT_PER_TENSOR=case["act_pt"], WEIGHT_PER_TENSOR=case["w_pt"],
        BLOCK_SIZE=triton.next_power_of_2(N), num_warps=4, ACTIVATION_METHOD=ActivationType[case["act"]],
    )
    got = out.cpu()
    # One rounding to the output dtype, plus float32 arithmetic.
    tol = 1e-5 if out_dtype == torch.float32 else torch.finfo(out_dtype).eps
    name = "epilogue kernel " + " ".join("%s=%s" % item for item in case.items())
    results[name] = same(got, ref.to(out_dtype), tol)
    results[name]["ok"] = results[name]["ok"] and bool(torch.isfinite(got).all())

# Fp8QuantLinear's epilogue road (forced past the fused function) against
# the FP8 host layer it wraps.
from hosts.package_layers import Fp8Linear
from velmora.nn import modules as vm

os.environ["VELMORA_FORCE_TORCH_SCALED_MM"] = "1"
vf._gpu_road = lambda t: True  # the kernel's road, also for the interpreter's CPU tensors
for act_pt, w_pt, dtype, with_bias in [(False, True, torch.bfloat16, True), (True, False, torch.float16, False),
                                       (False, False, torch.float16, True)]:
    g = torch.Generator().manual_seed(0)
    linear = torch.nn.Linear(32, 48, bias=with_bias)
    with torch.no_grad():
        linear.weight.copy_(torch.randn(48, 32, generator=g) / 6)
    host = Fp8Linear.from_linear(linear, dtype, act_pt, w_pt).to(device)
    x = torch.randn(3, 5, 32, generator=g).to(dtype).to(device)
    got, expected = vm.Fp8QuantLinear(host)(x).float().cpu(), host(x).float().cpu()
    ulp = torch.finfo(dtype).eps * expected.abs().max().item()
    ok = got.shape == expected.shape and bool(((got - expected).abs() <= 2 * ulp + 2e-2 * expected.abs()).all())
    name = "epilogue Fp8QuantLinear act_pt=%s w_pt=%s %s bias=%s" % (act_pt, w_pt, str(dtype)[6:], with_bias)
    results[name] = {"ok": ok, "max_err": float((got - expected).abs().max())}
del os.environ["VELMORA_FORCE_TORCH_SCALED_MM"]
""",
}


def run_family(family, device):
    """Starts the family's child; returns a function that waits for its results."""
    env = dict(os.environ)
    env.pop("TRITON_INTERPRET", None)
    if device == "cpu":
        env["TRITON_INTERPRET"] = "1"
    script = textwrap.dedent(_PRELUDE) + textwrap.dedent(_FAMILIES[family]) + "\nprint(json.dumps(results))\n"
    child = subprocess.Popen([sys.executable, "-P", "-c", script, os.path.dirname(os.path.abspath(__file__)), device],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def results():
        out, err = child.communicate(timeout=900)
        assert child.returncode == 0, err[-5000:]
        return json.loads(out.strip().splitlines()[-1])

    return results


def failed_cases(results):
    assert results
    return {name: r for name, r in results.items() if not r["ok"]}


@pytest.fixture(scope="module")
def interpreted():
    waiting = {family: run_family(family, "cpu") for family in _FAMILIES}
    return {family: results() for family, results in waiting.items()}


# Under pytest-xdist the cases that share a module fixture's children run on
# one worker, which starts those children once.
@pytest.mark.xdist_group("triton_interpreter")
@pytest.mark.parametrize("family", list(_FAMILIES))
def test_kernels_in_the_interpreter(interpreted, family):
    failed = failed_cases(interpreted[family])
    assert not failed, failed


@requires_cuda
@pytest.mark.parametrize("family", list(_FAMILIES))
def test_kernels_on_the_gpu(family):
    failed = failed_cases(run_family(family, "cuda")())
    assert not failed, failed


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_epilogue_roads_on_a_gpu_that_is_not_current():
    # Triton launches on the current device; the roads must make it the tensors' one.
    failed = failed_cases(run_family("epilogue", "cuda:1")())
    assert not failed, failed


# The same kernels through Triton's real compiler, down to the GPU binary, for
# each target the package runs on (sm_80 and sm_86 store FP8 without FP8
# arithmetic); no device is needed. The interpreter accepts code the compiler
# may not; only the compiled code shows how NaN is treated, which conversions
# and divisions run and whether registers spill. One child per target.
_TARGETS = (80, 86, 89, 90)

_COMPILE_SCRIPT = r"""
import json, re, subprocess, sys, tempfile
import triton
from triton.backends.compiler import GPUTarget
from triton.compiler import ASTSource
from velmora.kernels import triton_kernels as tk
from velmora.kernels.activations import ActivationType

arch = int(sys.argv[1])
results = {}


def stack_and_registers(cubin):
    # What ptxas gave each thread: spilled registers live on the stack.
    with tempfile.NamedTemporaryFile(suffix=".cubin") as f:
        f.write(cubin)
        f.flush()
        usage = subprocess.run([triton.knobs.nvidia.cuobjdump.path, "-res-usage", f.name],
                               capture_output=True, text=True, check=True).stdout
    return int(re.search(r"STACK:(\d+)", usage).group(1)), int(re.search(r"REG:(\d+)", usage).group(1))


def build(name, fn, types, constexprs, num_warps):
    signature = {arg: "constexpr" if arg in constexprs else types[arg] for arg in fn.arg_names}
    constants = {(fn.arg_names.index(arg),): value for arg, value in constexprs.items()}
    name = "%s sm%d" % (name, arch)
    try:
        kernel = triton.compile(ASTSource(fn=fn, signature=signature, constexprs=constants),
                                target=GPUTarget("cuda", arch, 32), options={"num_warps": num_warps})
    except Exception as exc:
        results[name] = {"ok": False, "error": "%s: %s" % (type(exc).__name__, str(exc)[-2000:])}
        return
    ptx = kernel.asm["ptx"]
    stack, registers = stack_and_registers(kernel.asm["cubin"])
    results[name] = {
        "ok": "cubin" in kernel.asm,
        "stack": stack,
        "registers": registers,
        # Float min/max instructions that drop a NaN operand.
        "nan_dropping": sorted(set(re.findall(r"\b(?:max|min)(?:\.ftz)?\.f32\b", ptx))),
        # Conversions to FP8 and to float16, and float32 divisions and roots.
        "to_fp8": sorted(set(re.findall(r"\bcvt\.rn\.satfinite\.e[45]m[32]x2\.f\w+", ptx))),
        "to_f16": sorted(set(re.findall(r"\bcvt\.\w+\.f16x?2?\.f32\b", ptx))),
        "arithmetic": sorted(set(re.findall(r"\b(?:div|sqrt|rsqrt|rcp)\.[\w.]*f32\b", ptx))),
    }


def warps(block):
    # The epilogue launch's warps for its BLOCK_SIZE (next power of two of N).
    return 4 if block < 2048 else (8 if block < 4096 else 16)


# The FP8 epilogue with the operands its two roads hand over: the product in
# the activation dtype or float32; scales, biases, gates and residuals in the
# activation dtype or float32. Flux's widths up to 21504 features.
def epilogue(name, N, product, out, bias, w_scale, act, gate=True, per_tensor=False):
    types = dict(x_ptr="*" + product, act_scale_ptr="*fp32", w_scale_ptr="*" + w_scale, bias_ptr="*" + bias,
                 gate_ptr="*" + out, residual_ptr="*" + out, out_ptr="*" + out, N="i32", gate_rows="i32",
                 stride_xm="i32", stride_xn="i32", stride_rm="i64", stride_rn="i32", stride_om="i32", stride_on="i32")
    block = triton.next_power_of_2(N)
    constexprs = dict(HAS_BIAS=True, ACT_PER_TENSOR=per_tensor, WEIGHT_PER_TENSOR=per_tensor, BLOCK_SIZE=block,
                      ACTIVATION_METHOD=act)
    if not gate:
        constexprs.update(gate_ptr=None, residual_ptr=None)
    build("epilogue %s N=%d %s>%s bias=%s w_scale=%s" % (name, N, product, out, bias, w_scale), tk._fuse_mul_bias_scale_residual,
          types, constexprs, warps(block))


for N in (12288, 18432, 21504):
    epilogue("gelu gate", N, "bf16", "bf16", "bf16", "fp32", ActivationType.GELU)
epilogue("identity", 3072, "fp32", "fp16", "fp16", "fp16", ActivationType.IDENTITY, gate=False)
epilogue("tanh", 9216, "fp32", "bf16", "fp32", "bf16", ActivationType.GELU_TANH)
epilogue("silu", 64, "fp32", "fp16", "fp32", "fp32", ActivationType.SILU, per_tensor=True)
epilogue("bare", 1, "bf16", "bf16", "bf16", "fp32", ActivationType.IDENTITY, gate=False, per_tensor=True)

# FP8 quantisation of activations of each dtype into each format, with the
# cast road its launch picks for this target, at Flux's widths (K = 3072).
for x_ty, e4m3 in (("bf16", True), ("fp16", False), ("fp32", True), ("bf16", False)):
    cast = dict(E4M3=e4m3, CVT_FROM_F32=arch >= 89)
    fmt = "e4m3" if e4m3 else "e5m2"
    build("fp8 rows %s %s" % (x_ty, fmt), tk._fp8_quantize_rows_kernel,
          dict(x_ptr="*" + x_ty, q_ptr="*u8", scale_ptr="*fp32", K="i32", stride_xm="i64", stride_xk="i32",
               fp8_max="fp32", min_scale="fp32"), dict(BLOCK_K=4096, **cast), 8)
    build("fp8 tensor %s %s" % (x_ty, fmt), tk._fp8_quantize_tensor_kernel,
          dict(x_ptr="*" + x_ty, q_ptr="*u8", amax_ptr="*fp32", scale_ptr="*fp32", numel="i64",
               fp8_max="fp32", min_scale="fp32"), dict(BLOCK=4096, **cast), 8)

# Every shipped configuration of the row kernels at Flux's head size (128),
# over the activation and norm-scale dtypes the hosts use; the rotary table
# is float32 in both hosts.
rows = dict(n_rows="i32", H="i32", T="i32", D="i32")
operands = [("bf16", "fp32"), ("bf16", "bf16"), ("fp16", "fp16"), ("fp32", "fp32"), ("fp16", "fp32"), ("bf16", "bf16")]
for config, (x_ty, w_ty) in zip(tk._ROW_CONFIGS, operands):
    m, w = config.kwargs["BLOCK_M"], config.num_warps
    rms = dict(rows, x_ptr="*" + x_ty, w_ptr="*" + w_ty, b_ptr="*" + w_ty, out_ptr="*" + x_ty, stride_xb="i64",
               stride_xh="i32", stride_xt="i32", stride_xd="i32", eps="fp32")
    build("rms BLOCK_M=%d warps=%d %s weight=%s" % (m, w, x_ty, w_ty), tk._rms_norm_4d_jit, rms,
          dict(HAS_WEIGHT=True, HAS_BIAS=m == 1, BLOCK_D=128, BLOCK_M=m), w)
for config, (x_ty, _) in zip(tk._ROPE_CONFIGS, operands):
    m, w = config.kwargs["BLOCK_M"], config.num_warps
    rope = dict(rows, q_ptr="*" + x_ty, k_ptr="*" + x_ty, pe_ptr="*fp32", q_out_ptr="*" + x_ty, k_out_ptr="*" + x_ty,
                **{"stride_%s%s" % (t, d): "i32" for t in "qkp"
                   for d in ("bhtd" if t != "p" else ("b", "h", "t", "i", "r", "c"))})
    build("rope BLOCK_M=%d warps=%d %s" % (m, w, x_ty), tk._apply_rope_jit, rope,
          dict(HAS_K=m != 1, BLOCK_D2=64, BLOCK_M=m, **({} if m != 1 else dict(k_ptr=None, k_out_ptr=None))), w)
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def compiled():
    env = dict(os.environ)
    env.pop("TRITON_INTERPRET", None)
    # The targets compile side by side, one child each.
    children = [subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(_COMPILE_SCRIPT), str(arch)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for arch in _TARGETS]
    results = {}
    for child in children:
        out, err = child.communicate(timeout=900)
        assert child.returncode == 0, err[-5000:]
        results.update(json.loads(out.strip().splitlines()[-1]))
    return results


def compiled_cases(compiled, family):
    cases = {name: r for name, r in compiled.items() if name.startswith(family)}
    assert {name.rsplit(" ", 1)[1] for name in cases} == {"sm%d" % arch for arch in _TARGETS}
    failed = {name: r for name, r in cases.items() if not r["ok"]}
    assert not failed, failed
    return cases


@pytest.mark.xdist_group("triton_compiler")
@pytest.mark.parametrize("family", ["epilogue", "fp8", "rms", "rope"])
def test_kernels_compile_without_spills(compiled, family):
    # Spilled registers go to the stack: local-memory traffic in every program.
    cases = compiled_cases(compiled, family)
    spilled = {name: (r["stack"], r["registers"]) for name, r in cases.items() if r["stack"]}
    assert not spilled, spilled


@pytest.mark.xdist_group("triton_compiler")
def test_fp8_quantize_compiles_to_exact_arithmetic(compiled):
    cases = compiled_cases(compiled, "fp8")
    for name, r in cases.items():
        # A NaN input stays NaN in the scale and the values.
        assert not r["nan_dropping"], (name, r)
        # The scale and the scaled values divide with one rounding, as on the CPU.
        assert r["arithmetic"] == ["div.rn.f32"], (name, r)
        # One rounding from float32: through float16 would round twice.
        assert not r["to_f16"], (name, r)
        fmt = "e4m3" if "e4m3" in name else "e5m2"
        sm = int(name.rsplit("sm", 1)[1])
        assert r["to_fp8"] == (["cvt.rn.satfinite.%sx2.f32" % fmt] if sm >= 89 else []), (name, r)


@pytest.mark.xdist_group("triton_compiler")
def test_rms_norm_compiles_to_exact_arithmetic(compiled):
    for name, r in compiled_cases(compiled, "rms").items():
        assert set(r["arithmetic"]) <= {"div.rn.f32", "sqrt.rn.f32"}, (name, r)
