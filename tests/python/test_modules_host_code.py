"""Host code that other packages replace at run time: a block class's own
methods, the functions a host block calls by name, PyTorch's attention, a
TorchFunctionMode, an instance's own cast. Each converted module computes as
the changed host, or its replacement refuses the host and changes nothing.
A module reloaded in place makes new classes that are known as the old ones."""

import contextlib
import copy
import functools
import importlib.util
import sys
import types

import pytest
import torch
from diffusers.models import attention_processor as diffusers_attention
from diffusers.models import embeddings as diffusers_embeddings
from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingle
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as HostDouble
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

from helpers_modules import assert_host_close, rand, randomize_
from hosts import comfy_flux_layers as comfy
from hosts import comfy_ops
from hosts.package_layers import Fp8Linear
from test_modules_unknown_layers import (
    DIM,
    HEADS,
    HEAD_DIM,
    call,
    comfy_double_inputs,
    comfy_single_inputs,
    converted,
    double_inputs,
    single_inputs,
)
from velmora.nn import modules as vm
from velmora.nn.attention_processor import FluxAttnProcessor2_0
from velmora.nn.call_rules import _runs_host_code

OPS = comfy_ops.disable_weight_init


def halved(function):
    """``function`` with its result halved, as a package's wrapper keeps its names."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        out = function(*args, **kwargs)
        if isinstance(out, tuple):
            return tuple(None if o is None else 0.5 * o for o in out)
        return 0.5 * out

    return wrapper


def patch_method(cls, name):
    return lambda mp, host, reference: mp.setattr(cls, name, halved(cls.__dict__[name]))


def patch_function(module, name):
    return lambda mp, host, reference: mp.setattr(module, name, halved(getattr(module, name)))


def patch_torch_attention(mp, host, reference):
    mp.setattr(nn.functional, "scaled_dot_product_attention", halved(nn.functional.scaled_dot_product_attention))


def halving_mode(function):
    class HalvingMode(TorchFunctionMode):
        """Takes a torch function over, as context-parallel and capture tools do."""

        def __torch_function__(self, func, types, args=(), kwargs=None):
            out = func(*args, **(kwargs or {}))
            return 0.5 * out if func is function else out

    return lambda mp, host, reference: HalvingMode


under_attention_mode = halving_mode(nn.functional.scaled_dot_product_attention)


def own_cast_on_the_instance(layer_of, casting_on=("host", "reference")):
    # A node sets a cast of its own on one layer (types.MethodType); the
    # low-VRAM load turns casting on.
    def change(mp, host, reference):
        for role, block in (("host", host), ("reference", reference)):
            layer = layer_of(block)
            cast = type(layer).forward_comfy_cast_weights
            layer.forward_comfy_cast_weights = types.MethodType(halved(cast), layer)
            layer.comfy_cast_weights = role in casting_on

    return change


def converted_then_casting_on(host):
    block = vm.SingleStreamBlock(host)
    host.linear1.comfy_cast_weights = True
    return block


def cast_bias_weight_replaced(mp, host, reference):
    patch_function(comfy_ops, "cast_bias_weight")(mp, host, reference)
    for block in (host, reference):
        block.linear1.comfy_cast_weights = True


def comfy_single():
    return randomize_(comfy.SingleStreamBlock(DIM, HEADS, 2.0, operations=OPS))


def comfy_double():
    return randomize_(comfy.DoubleStreamBlock(DIM, HEADS, 2.0, qkv_bias=True, operations=OPS))


def comfy_rms_norm_4d():
    return randomize_(comfy.RMSNorm(HEAD_DIM), scale=1.0)


def comfy_pre_norm_layer_norm():
    return OPS.LayerNorm(DIM, elementwise_affine=False, eps=1e-6)


def comfy_last_layer():
    return randomize_(comfy.LastLayer(DIM, 1, 8, operations=OPS))


def diffusers_double():
    return randomize_(HostDouble(DIM, HEADS, HEAD_DIM))


def diffusers_single():
    return randomize_(HostSingle(DIM, HEADS, HEAD_DIM))


def rms_norm_inputs():
    return (rand(2, HEADS, 5, HEAD_DIM, seed=1, scale=2.0),)


def timesteps_inputs():
    return (torch.tensor([0.0, 250.5, 999.0]),)


def embedder_inputs():
    return (rand(2, DIM, seed=1),)


def last_layer_inputs():
    return rand(2, 9, DIM, seed=1), rand(2, DIM, seed=2)


def layer_norm_inputs():
    return (rand(2, 5, DIM, seed=1, scale=2.0),)


# Each case: (build the host, convert it, change the host code (monkeypatch,
# host, reference; may return a context manager class to run both under),
# "before" or "after" conversion, inputs, whether it is a ComfyUI host).
# ComfyUI builds and runs its modules under inference mode, with comfy.ops.
CASES = {
    # A class's own method, patched after conversion.
    "comfy-double-forward": (comfy_double, vm.DoubleStreamBlock, patch_method(comfy.DoubleStreamBlock, "forward"),
                             "after", comfy_double_inputs, True),
    "comfy-single-forward": (comfy_single, vm.SingleStreamBlock, patch_method(comfy.SingleStreamBlock, "forward"),
                             "after", comfy_single_inputs, True),
    "comfy-mlp-embedder-forward": (lambda: randomize_(comfy.MLPEmbedder(DIM, DIM, operations=OPS)), vm.MLPEmbedder,
                                   patch_method(comfy.MLPEmbedder, "forward"), "after", embedder_inputs, True),
    "diffusers-double-forward": (diffusers_double, converted, patch_method(HostDouble, "forward"), "after",
                                 double_inputs, False),
    "diffusers-single-forward": (diffusers_single, converted, patch_method(HostSingle, "forward"), "after",
                                 single_inputs, False),
    "diffusers-rms-norm-forward": (lambda: randomize_(DiffusersRMSNorm(HEAD_DIM, eps=1e-6), scale=1.0), vm.RMSNorm4D,
                                   patch_method(DiffusersRMSNorm, "forward"), "after", rms_norm_inputs, False),
    "diffusers-processor-call-before": (
        diffusers_double, converted, patch_method(diffusers_attention.FluxAttnProcessor2_0, "__call__"), "before",
        double_inputs, False,
    ),
    "diffusers-processor-call-after": (
        diffusers_double, converted, patch_method(diffusers_attention.FluxAttnProcessor2_0, "__call__"), "after",
        double_inputs, False,
    ),
    # Functions the host calls by name.
    "comfy-double-attention-before": (comfy_double, vm.DoubleStreamBlock, patch_function(comfy, "attention"),
                                      "before", comfy_double_inputs, True),
    "comfy-single-attention-after": (comfy_single, vm.SingleStreamBlock, patch_function(comfy, "attention"),
                                     "after", comfy_single_inputs, True),
    "comfy-single-apply-mod": (comfy_single, vm.SingleStreamBlock, patch_function(comfy, "apply_mod"), "after",
                               comfy_single_inputs, True),
    "comfy-last-layer-apply-mod": (comfy_last_layer, vm.LastLayer, patch_function(comfy, "apply_mod"), "after",
                                   last_layer_inputs, True),
    "comfy-rms-norm-function": (comfy_rms_norm_4d, vm.RMSNorm4Comfy4D, patch_function(comfy, "rms_norm"), "after",
                                rms_norm_inputs, True),
    "diffusers-apply-rotary-emb": (diffusers_double, converted, patch_function(diffusers_embeddings, "apply_rotary_emb"),
                                   "after", double_inputs, False),
    "diffusers-get-timestep-embedding": (
        lambda: diffusers_embeddings.Timesteps(DIM, flip_sin_to_cos=True, downscale_freq_shift=0), vm.Timesteps,
        patch_function(diffusers_embeddings, "get_timestep_embedding"), "after", timesteps_inputs, False,
    ),
    "comfy-split-linear1-cast-bias-weight": (comfy_single, vm.SingleStreamBlock, cast_bias_weight_replaced, "after",
                                             comfy_single_inputs, True),
    # PyTorch's attention, replaced or taken over by a mode.
    "diffusers-double-torch-attention": (diffusers_double, converted, patch_torch_attention, "after", double_inputs,
                                         False),
    "comfy-single-torch-attention": (comfy_single, vm.SingleStreamBlock, patch_torch_attention, "after",
                                     comfy_single_inputs, True),
    "diffusers-single-attention-mode": (diffusers_single, converted, under_attention_mode, "after", single_inputs,
                                        False),
    "comfy-double-attention-mode": (comfy_double, vm.DoubleStreamBlock, under_attention_mode, "after",
                                    comfy_double_inputs, True),
    "fp8-quant-linear-linear-mode": (
        lambda: Fp8Linear.from_linear(randomize_(nn.Linear(DIM, DIM)), torch.bfloat16), vm.Fp8QuantLinear,
        halving_mode(nn.functional.linear), "after", lambda: (rand(2, 5, DIM, seed=1, dtype=torch.bfloat16),), False,
    ),
    # A cast set on one instance.
    "comfy-split-linear1-own-cast-before": (comfy_single, converted_then_casting_on,
                                            own_cast_on_the_instance(lambda block: block.linear1, ("reference",)),
                                            "before", comfy_single_inputs, True),
    "comfy-split-linear1-own-cast-after": (comfy_single, vm.SingleStreamBlock,
                                           own_cast_on_the_instance(lambda block: block.linear1), "after",
                                           comfy_single_inputs, True),
    "comfy-pre-norm-own-cast": (comfy_single, vm.SingleStreamBlock,
                                own_cast_on_the_instance(lambda block: block.pre_norm), "after",
                                comfy_single_inputs, True),
    "comfy-layer-norm-own-cast": (comfy_pre_norm_layer_norm, vm.LayerNorm, own_cast_on_the_instance(lambda norm: norm),
                                  "after", layer_norm_inputs, True),
}


@pytest.mark.parametrize("case", list(CASES))
def test_converted_module_computes_as_the_host_whose_code_was_replaced(case, monkeypatch):
    build, convert, change, when, inputs, comfyui = CASES[case]
    mode = torch.inference_mode if comfyui else torch.no_grad
    with mode():
        host = build()
        reference = copy.deepcopy(host)
        context = change(monkeypatch, host, reference) if when == "before" else None
        rep = convert(host)
        if when == "after":
            context = change(monkeypatch, rep.velmora_wrapper_model, reference)
        with context() if context is not None else contextlib.nullcontext():
            expected = call(reference, inputs())
            got = call(rep, inputs())
    got = got if isinstance(got, tuple) else (got,)
    expected = expected if isinstance(expected, tuple) else (expected,)
    for a, b in zip(got, expected, strict=True):
        assert_host_close(a, b)


class RecordedOps(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.names = set()

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.names.add(str(func.overloadpacket))
        return func(*args, **(kwargs or {}))


def test_pytorchs_device_context_keeps_the_fused_road():
    # torch.device(...) as a context is a TorchFunctionMode of PyTorch's own:
    # it changes where factories allocate, not what the host computes.
    with torch.inference_mode():
        host = comfy_double()
        block = vm.DoubleStreamBlock(copy.deepcopy(host))
        with torch.device("cpu"), RecordedOps() as recorded:
            got = block(*comfy_double_inputs())
        expected = host(*comfy_double_inputs())
    assert "velmora_cuda.cudnn_scaled_dot_product_attention" in recorded.names
    for a, b in zip(got, expected, strict=True):
        assert_host_close(a, b)


@pytest.mark.parametrize(
    "build, replacement, host_class, known",
    [
        (comfy_double, vm.DoubleStreamBlock, comfy.DoubleStreamBlock, "comfy.ldm.flux.layers.DoubleStreamBlock"),
        (diffusers_single, vm.FluxSingleTransformerBlock, HostSingle,
         "diffusers.models.transformers.transformer_flux.FluxSingleTransformerBlock"),
    ],
    ids=["comfy-double", "diffusers-single"],
)
def test_a_block_whose_class_forward_was_replaced_before_conversion_is_refused(
    build, replacement, host_class, known, monkeypatch
):
    with torch.inference_mode():
        host = build()
        state = copy.deepcopy(host.state_dict())
        patch_method(host_class, "forward")(monkeypatch, host, None)
        with pytest.raises(RuntimeError) as info:
            replacement(host)
    assert str(info.value) == (
        "%s cannot replace %s.%s: it computes what the forward of %s computes, and that forward was replaced at "
        "run time (it is not the one its module defines). Leave this module unconverted"
        % (replacement.__name__, host_class.__module__, host_class.__qualname__, known)
    )
    assert host.state_dict().keys() == state.keys()
    assert all(torch.equal(host.state_dict()[k], v) for k, v in state.items())
    assert all(not isinstance(m, vm.VelmoraModuleWrapper) for m in host.modules())


def _fresh_module(monkeypatch, source_module, *names):
    # A copy of a stand-in, registered under ComfyUI's names for this test
    # only, so that reloading it leaves the stand-ins other tests use alone.
    own_name = source_module.__name__ + "_copy"
    spec = importlib.util.spec_from_file_location(own_name, source_module.__file__)
    module = importlib.util.module_from_spec(spec)
    for name in (own_name, *names):
        monkeypatch.setitem(sys.modules, name, module)
    spec.loader.exec_module(module)
    return module


def _reload(module):
    # What importlib.reload does once it found the file: run it again in the
    # same module object (here without the parent packages reload wants).
    module.__spec__.loader.exec_module(module)


def test_blocks_of_a_reloaded_comfy_module_convert_and_compute_as_the_host(monkeypatch):
    layers = _fresh_module(monkeypatch, comfy, "comfy.ldm.flux.layers")
    ops = _fresh_module(monkeypatch, comfy_ops, "comfy.ops")
    with torch.inference_mode():
        # Converted once before the reloads, so whatever was resolved is resolved.
        vm.SingleStreamBlock(randomize_(layers.SingleStreamBlock(DIM, HEADS, 2.0, operations=ops.disable_weight_init)))
        _reload(layers)
        _reload(ops)
        host = randomize_(layers.SingleStreamBlock(DIM, HEADS, 2.0, operations=ops.disable_weight_init))
        reference = copy.deepcopy(host)
        block = vm.SingleStreamBlock(host)
        got, expected = block(*comfy_single_inputs()), reference(*comfy_single_inputs())
    # linear1 of the reloaded comfy.ops is cut into its two products.
    assert "qkv_w" in block._parameters
    assert_host_close(got, expected)


def test_unchanged_hosts_keep_the_fused_road():
    # Every entry of every replacement's host code is the host's own where
    # nothing was replaced (a wrong module or name there would quietly send
    # every call to the host).
    import flux_tiny

    with torch.inference_mode():
        comfy_model, _ = flux_tiny.converted_comfy_copy(flux_tiny.build_tiny_comfy_flux())
    diffusers_model, _ = flux_tiny.converted_copy(flux_tiny.build_tiny_flux())
    replacements = [m for model in (comfy_model, diffusers_model) for m in model.modules()
                    if isinstance(m, vm.VelmoraModuleWrapper)]
    assert {type(m) for m in replacements} >= {
        vm.DoubleStreamBlock, vm.SingleStreamBlock, vm.LastLayer, vm.MLPEmbedder, vm.Modulation, vm.RMSNorm4Comfy4D,
        vm.LayerNorm, vm.FluxTransformerBlock, vm.FluxSingleTransformerBlock, vm.GELU, vm.Timesteps, vm.RMSNorm4D,
        vm.AdaLayerNormZero, vm.AdaLayerNormZeroSingle,
    }
    assert [m for m in replacements if vm._computes_as_host(m)] == []
    processors = {type(m.processor) for m in diffusers_model.modules() if hasattr(m, "processor")}
    assert processors == {FluxAttnProcessor2_0}
    assert _runs_host_code(FluxAttnProcessor2_0(), FluxAttnProcessor2_0)


@pytest.mark.parametrize("patch", [patch_function(diffusers_embeddings, "apply_rotary_emb"),
                                   patch_method(HostDouble, "forward")], ids=["apply-rotary-emb", "block-forward"])
def test_a_compiled_model_computes_as_the_host_patched_after_compiling(patch, monkeypatch):
    # The processor's check is traced and guarded; the blocks' runs outside
    # the graphs: a patch after the first compiled call is seen by both.
    class Model(nn.Module):
        # A replacement compiles inside a model (its own frames are Cython's).
        def __init__(self, block):
            super().__init__()
            self.block = block

        def forward(self, **inputs):
            return self.block(**inputs)

    host = diffusers_double()
    reference = copy.deepcopy(host)
    torch._dynamo.reset()
    compiled = torch.compile(Model(converted(host)))
    with torch.no_grad():
        compiled(**double_inputs())
        patch(monkeypatch, host, reference)
        got, expected = compiled(**double_inputs()), reference(**double_inputs())
    torch._dynamo.reset()
    # Inductor fuses the stock operations between the breaks: close, not equal.
    for a, b in zip(got, expected, strict=True):
        assert_host_close(a, b)


class RecordedFunctions(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(getattr(func, "__name__", repr(func)))
        return func(*args, **(kwargs or {}))


def test_a_mode_sees_a_split_block_compute_as_the_host_and_nothing_of_its_own():
    # The block gives linear1 its tensors back and calls the host: the mode
    # sees the host's calls alone, and none of velmora's moves, which hold
    # linear1's lock.
    with torch.inference_mode():
        host = comfy_single()
        reference = copy.deepcopy(host)
        block = vm.SingleStreamBlock(host)
        assert "qkv_w" in block._parameters
        with RecordedFunctions() as converted_calls:
            got = block(*comfy_single_inputs())
        with RecordedFunctions() as host_calls:
            expected = reference(*comfy_single_inputs())
    assert converted_calls.names == host_calls.names
    assert torch.equal(got, expected)
