"""How velmora.nn.modules imports and behaves as a compiled module."""

import dataclasses
import textwrap
import traceback

import pytest
import torch
from diffusers.models.embeddings import Timesteps as DiffusersTimesteps
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
from torch import nn

from velmora.nn import modules as vm

FUNCTIONAL_NAMES = [
    "act_matmul_and_act",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "fuse_linear_mul_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "quant_fp8_act_matmul_and_act",
    "skip_layer_norm",
    "triton_apply_rope",
    "triton_rms_norm_4d",
]

# Puts the installed velmora package in sys.modules without running its
# __init__, which would load the native operator library.
_BARE_PACKAGE = """
import importlib.util, sys, types
spec = importlib.util.find_spec("velmora")
pkg = types.ModuleType("velmora")
pkg.__path__ = list(spec.submodule_search_locations)
pkg.__spec__ = spec
sys.modules["velmora"] = pkg
"""


def run_python(warm_child, code):
    """Runs code in a fresh process that has not imported velmora."""
    proc = warm_child.run(textwrap.dedent(code))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_imports_without_the_native_library(warm_child):
    out = run_python(
        warm_child,
        _BARE_PACKAGE
        + """
import torch
import velmora.nn.modules as vm
assert "velmora._native_ops" not in sys.modules
assert vm.velmora_cuda is torch.ops.velmora_cuda
from diffusers.models.embeddings import Timesteps
try:
    vm.Timesteps(Timesteps(8, True, 0))(torch.zeros(2))
except Exception as e:
    print(type(e).__name__, e)
"""
    )
    assert out.startswith("AttributeError") and "cuda_timestep_embedding" in out


def test_missing_functional_name_fails_the_import_and_leaves_no_module(warm_child):
    out = run_python(
        warm_child,
        _BARE_PACKAGE
        + f"""
import velmora.nn.functional as F
for name in {FUNCTIONAL_NAMES!r}:
    saved = getattr(F, name)
    delattr(F, name)
    try:
        import velmora.nn.modules
    except ImportError as e:
        print(name, "|", e.args[0].split(" (")[0], "|", "velmora.nn.modules" in sys.modules)
    else:
        print(name, "| imported")
    setattr(F, name, saved)
import velmora.nn.modules
print("restored", velmora.nn.modules.skip_layer_norm is F.skip_layer_norm)
"""
    )
    lines = out.strip().split("\n")
    assert lines[:-1] == [f"{n} | cannot import name {n} | False" for n in FUNCTIONAL_NAMES]
    assert lines[-1] == "restored True"


def test_the_split_reads_linear1s_rule_without_importing_the_modules(warm_child):
    # The block and its split share one rule for the layer under linear1; the
    # split reads it from call_rules, so neither module imports the other.
    out = run_python(
        warm_child,
        _BARE_PACKAGE
        + """
import torch
from velmora.nn import split_linear
host = torch.nn.Module()
host.linear1 = torch.nn.Linear(2, 3)
print(split_linear._linear1_layer(host) is host.linear1, "velmora.nn.modules" in sys.modules)
"""
    )
    assert out.split() == ["True", "False"]


def test_is_the_compiled_module():
    assert not vm.__file__.endswith(".py")
    classes = [
        vm.VelmoraModuleWrapper,
        vm.LayerNorm,
        vm.RMSNorm,
        vm.RMSNorm4D,
        vm.Timesteps,
        vm.RMSNorm4Comfy,
        vm.RMSNorm4Comfy4D,
        vm.LoraLinear,
        vm.GELU,
        vm.AdaLayerNormZero,
        vm.AdaLayerNormZeroSingle,
        vm.FluxSingleTransformerBlock,
        vm.FluxTransformerBlock,
        vm.MLPEmbedder,
        vm.Modulation,
        vm.SingleStreamBlock,
        vm.DoubleStreamBlock,
        vm.LastLayer,
        vm.Fp8QuantLinear,
    ]
    for cls in classes:
        assert cls.__module__ == "velmora.nn.modules"
        assert issubclass(cls, vm.VelmoraModuleWrapper) and issubclass(cls, nn.Module)
    assert vm.VelmoraModuleWrapper.__bases__ == (nn.Module,)
    assert vm.LoraLinear.forward.__qualname__ == "LoraLinear.forward"
    assert vm.LayerNorm.forward.__annotations__ == {"input": "Tensor", "out": "Optional[Tensor]", "return": "Tensor"}
    assert vm.ActivationType.__module__ == "velmora.kernels.activations"
    assert vm.optimize_attention_for_comfy.__module__ == "velmora.nn.modules"
    assert vm.FluxTransformerBlock.forward.__annotations__ == {
        "hidden_states": "torch.FloatTensor", "encoder_hidden_states": "torch.FloatTensor", "temb": "torch.FloatTensor"
    }


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vm.VelmoraModuleWrapper(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (
            lambda: vm.LayerNorm(nn.LayerNorm(2))(torch.ones(2), None, None),
            "forward() takes at most 3 positional arguments (4 given)",
        ),
        (lambda: vm.LayerNorm.forward(), "forward() takes at least 2 positional arguments (0 given)"),
        (lambda: vm.RMSNorm(DiffusersRMSNorm(1, eps=1e-6))(torch.ones(1), bad=1),
         "forward() got an unexpected keyword argument 'bad'"),
        (
            lambda: vm.VelmoraModuleWrapper(nn.Identity(), org_model=nn.Identity()),
            "__init__() got multiple values for keyword argument 'org_model'",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_traceback_names_the_method():
    host = DiffusersTimesteps(4, flip_sin_to_cos=True, downscale_freq_shift=0)
    rep = vm.Timesteps(host)
    del host.num_channels
    with pytest.raises(AttributeError) as info:
        rep(torch.zeros(1))
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "velmora.nn.modules.Timesteps.forward" in names


def test_modulation_out_record():
    a, b, c = torch.ones(1), torch.zeros(1), torch.full((1,), 2.0)
    by_position, by_name = vm.ModulationOut(a, b, c), vm.ModulationOut(shift=a, scale=b, gate=c)
    assert by_position == by_name
    assert (by_position.shift, by_position.scale, by_position.gate) == (a, b, c)
    assert [f.name for f in dataclasses.fields(vm.ModulationOut)] == ["shift", "scale", "gate"]
    assert not issubclass(vm.ModulationOut, nn.Module)
    with pytest.raises(TypeError, match="unhashable"):
        hash(by_position)
    with pytest.raises(TypeError):
        vm.ModulationOut(a, b)
    by_position.gate = None
    assert by_position != by_name
