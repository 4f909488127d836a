"""What the GPU accepts, checked on the calls of the CUDA roads run on the CPU.

`RuleCheckingOps` stands in for torch.ops.velmora_cuda and `RuleCheckingKernel`
for a Triton kernel. Each call is checked against the argument rules its GPU
code enforces, then computed on the CPU, so that a test can compare results
as well:

- `_scaled_mm`: PyTorch's checks of aten::_scaled_mm on CUDA
  (aten/src/ATen/native/cuda/ScaledBlas.cpp, `_scaled_mm_out_cuda`) and
  cuBLASLt's layout rule (row-major mat1, column-major mat2);
- `cublas_scaled_linear_add_activation`: the same product as our cuBLASLt
  operator checks it (cuda/cublas_gemm.cpp), plus its addend;
- Triton kernels: what every target compiles; a kernel that also runs on
  sm_80/86 (Ampere, where Triton has no e4m3) must not be handed FP8 tensors.
"""

import torch
import torch.nn.functional as F

from velmora.kernels.activations import ActivationType

FP8 = (torch.float8_e4m3fn, torch.float8_e5m2)
OUTPUT_DTYPES = (torch.float32, torch.bfloat16, torch.float16)


class RuleBroken(AssertionError):
    """A call that the GPU would refuse (or could not compile)."""


def require(condition, message):
    if not condition:
        raise RuleBroken(message)


def check_one_device(name, *tensors):
    devices = {t.device for t in tensors if t is not None}
    require(len(devices) <= 1, "%s: expected all tensors on one device, got %s" % (name, sorted(map(str, devices))))


def check_fp8_product(name, a, b, bias, out_dtype, scale_a, scale_b):
    """a [M, K] times b [K, N] in cuBLASLt's FP8 product, with its bias."""
    require(a.dim() == 2 and b.dim() == 2, "%s: mat1 and mat2 must be matrices" % name)
    require(a.dtype in FP8 and b.dtype in FP8, "%s: FP8 operands expected, got %s and %s" % (name, a.dtype, b.dtype))
    require(not (a.dtype == b.dtype == torch.float8_e5m2), "Multiplication of two Float8_e5m2 matrices is not supported")
    K, N = b.shape
    require(a.shape[1] == K, "%s: mat1 and mat2 shapes cannot be multiplied" % name)
    require(K % 16 == 0 and N % 16 == 0, "%s: K = %d and N = %d must be divisible by 16" % (name, K, N))
    require(a.stride(1) == 1 and b.stride(0) == 1,
            "Only multiplication of row-major and column-major matrices is supported by cuBLASLt")
    for scale_name, scale in (("scale_a", scale_a), ("scale_b", scale_b)):
        # None: the operator's own unit scale.
        require(scale is None or (scale.dtype == torch.float32 and scale.numel() == 1),
                "%s: %s must be a float scalar" % (name, scale_name))
    require(out_dtype in OUTPUT_DTYPES, "%s: unsupported output dtype %s" % (name, out_dtype))
    if bias is not None:
        require(out_dtype != torch.float32, "Bias is not supported when out_dtype is set to Float32")
        # PyTorch's three bias checks together: BFloat16 or Half, and the output's.
        require(bias.dtype == out_dtype, "Bias must be %s to compute %s output, but got %s"
                % (out_dtype, out_dtype, bias.dtype))
        require(bias.numel() == N, "Bias must be size %d but got %d" % (N, bias.numel()))
    check_one_device(name, a, b, bias, scale_a, scale_b)


def _scaled_product(a, b, scale_a, scale_b):
    y = a.float() @ b.float()
    for scale in (scale_a, scale_b):
        if scale is not None:
            y = y * scale.float()
    return y


class RuleCheckingOps:
    """torch.ops.velmora_cuda with each FP8 call checked; the calls are kept in `calls`.

    The other operators run as they are (their CPU roads).
    """

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        checked = {
            "_scaled_mm": scaled_mm,
            "cublas_scaled_linear_add_activation": scaled_linear_add_activation,
        }.get(name, getattr(torch.ops.velmora_cuda, name))

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return checked(*args, **kwargs)

        return call


def scaled_mm(a, b, bias=None, out_dtype=None, scale_a=None, scale_b=None):
    check_fp8_product("_scaled_mm", a, b, bias, out_dtype, scale_a, scale_b)
    y = _scaled_product(a, b, scale_a, scale_b)
    if bias is not None:
        y = y + bias.float()
    return y.to(out_dtype)


def scaled_linear_add_activation(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                                 scale_a=None, scale_b=None):
    name = "cublas_scaled_linear_add_activation"
    # The operator makes both operands contiguous and multiplies input by weight.t().
    a = input.contiguous().reshape(-1, input.shape[-1])
    check_fp8_product(name, a, weight.contiguous().t(), bias, out_dtype, scale_a, scale_b)
    out_shape = (*input.shape[:-1], weight.shape[0])
    if other is not None:
        require(other.dtype == out_dtype, "mat3 must have the same dtype as out")
        require(tuple(other.shape) == out_shape, "%s: the addend must have the output's shape" % name)
        check_one_device(name, input, other)
    require(activation in (None, "gelu"), "%s: unknown activation %r" % (name, activation))
    return scaled_linear_reference(input, weight, bias, other, activation, out_dtype, scale_a, scale_b)


def scaled_linear_reference(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                            scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False):
    """What the FP8 cuBLASLt operator computes, for the CPU."""
    y = _scaled_product(input.reshape(-1, input.shape[-1]), weight.t(), scale_a, scale_b)
    y = y.reshape(*input.shape[:-1], weight.shape[0])
    if bias is not None:
        y = y + bias.float()
    if other is not None:
        y = y + other.float()
    if activation == "gelu":
        y = F.gelu(y, approximate="tanh")
    return y.to(out_dtype)


class RuleCheckingKernel:
    """A Triton kernel's launch: `rule(args, kwargs)` checks it, `compute(args, kwargs)` does its work."""

    def __init__(self, rule, compute):
        self.rule = rule
        self.compute = compute
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **kwargs):
            self.launches.append((grid, args, kwargs))
            self.rule(args, kwargs)
            self.compute(args, kwargs)

        return launch


def _tensors(args):
    return [a for a in args if isinstance(a, torch.Tensor)]


def rms_norm_rule(args, kwargs):
    # The norm runs on every GPU the models run on, Ampere included.
    tensors = _tensors(args)
    require(not any(t.dtype in FP8 for t in tensors),
            "RMS-norm kernel: FP8 tensors %s (sm_80/86 compile no e4m3: fp8e4nv not supported in this architecture)"
            % [t.dtype for t in tensors])
    check_one_device("RMS-norm kernel", *tensors)


def rms_norm_compute(args, kwargs):
    x, weight, bias, out = args[:4]
    eps = args[12]
    xf = x.float()
    y = xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps)
    if weight is not None:
        y = y * weight.float()
    if bias is not None:
        y = y + bias.float()
    out.copy_(y)


def fp8_epilogue_rule(args, kwargs):
    mm_out, act_scale, w_scale, bias, gate, residual, out = args[:7]
    # The unscaled product must not have been rounded to a half format.
    require(mm_out.dtype == torch.float32, "FP8 epilogue: the unscaled product is %s, not float32" % mm_out.dtype)
    require(act_scale.dtype == torch.float32 and w_scale.dtype == torch.float32,
            "FP8 epilogue: scales must be float32, got %s and %s" % (act_scale.dtype, w_scale.dtype))
    require(not any(t.dtype in FP8 for t in _tensors(args)), "FP8 epilogue: no FP8 tensor is read or written")
    check_one_device("FP8 epilogue", *_tensors(args))


def fp8_epilogue_compute(args, kwargs):
    mm_out, act_scale, w_scale, bias, gate, residual, out = args[:7]
    y = mm_out.float() * act_scale.float().reshape(-1, 1) * w_scale.float().reshape(1, -1)
    if kwargs["HAS_BIAS"]:
        y = y + bias.float()
    act = kwargs["ACTIVATION_METHOD"]
    if act is ActivationType.GELU_TANH:
        y = F.gelu(y, approximate="tanh")
    elif act is ActivationType.GELU:
        y = F.gelu(y)
    elif act is ActivationType.SILU:
        y = F.silu(y)
    if gate is not None:
        y = y * gate.float().repeat_interleave(args[8], 0)
    if residual is not None:
        y = y + residual.float()
    out.copy_(y)
