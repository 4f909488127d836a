"""Layers velmora does not know, inside the modules it replaces: an activation
of another kind, a layer norm or linear with a forward, a casting or tensors of
its own. Each computes as in the host, or the replacement that would wrap it
refuses it and changes nothing."""

import copy

import pytest
import torch
from diffusers.models.activations import GELU as DiffusersGELU
from diffusers.models.attention_processor import Attention
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingle
from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as HostDouble
from torch import nn

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_, rotary
from hosts import comfy_flux_layers as comfy
from hosts import comfy_ops
from hosts.package_layers import Fp8Linear, LoraLayer
from velmora.nn import modules as vm

DIM, HEADS, HEAD_DIM = 32, 2, 16


class OwnProductWeight(torch.Tensor):
    """A weight that computes its own product, as torchao's quantised weights do."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func is nn.functional.linear:
            with torch._C.DisableTorchFunctionSubclass():
                return 0.5 * func(*args, **kwargs)
        return super().__torch_function__(func, types, args, kwargs)


def own_product_weights(module):
    for layer in module.modules():
        if isinstance(layer, nn.Linear):
            layer.weight = nn.Parameter(layer.weight.detach().as_subclass(OwnProductWeight), requires_grad=False)
    return module


class HalfWeightCastOps(comfy_ops.disable_weight_init):
    """An operation family that casts its own way, as ComfyUI's FP8 families do."""

    class Linear(comfy_ops.disable_weight_init.Linear):
        def forward_comfy_cast_weights(self, input):
            weight, bias = comfy_ops.cast_bias_weight(self, input)
            return nn.functional.linear(input, 0.5 * weight, bias)


class ClampedGELU(DiffusersGELU):
    """diffusers' GELU with diffusers' forward and an activation of its own."""

    def gelu(self, gate):
        return super().gelu(gate).clamp(max=0.1)


def gelu_set_on_the_instance():
    host = randomize_(DiffusersGELU(DIM, 2 * DIM, approximate="tanh"))
    host.gelu = lambda gate: 2 * gate
    return host


class TripledLayerNorm(nn.LayerNorm):
    def forward(self, x):
        return 3 * super().forward(x)


class ScaledLinearWithScale(nn.Linear):
    """An nn.Linear with a forward of its own that happens to carry a w_scale."""

    def __init__(self, linear):
        super().__init__(linear.in_features, linear.out_features, bias=linear.bias is not None)
        self.load_state_dict(linear.state_dict())
        self.register_buffer("w_scale", torch.tensor([0.5]))

    def forward(self, x):
        return super().forward(x) * self.w_scale


def scale_output(module, args, output):
    return output * 0.5


def converted(module):
    holder = nn.ModuleList([module])
    flux_tiny.replace_layers(holder)
    return holder[0]


def diffusers_single(act_mlp=None):
    host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM))
    if act_mlp is not None:
        host.act_mlp = act_mlp
    return host


def single_inputs():
    return dict(hidden_states=rand(2, 14, DIM, seed=1, scale=3.0), temb=rand(2, DIM, seed=3), image_rotary_emb=rotary(14, HEAD_DIM))


def double_inputs():
    return dict(hidden_states=rand(2, 10, DIM, seed=1), encoder_hidden_states=rand(2, 4, DIM, seed=2),
                temb=rand(2, DIM, seed=3), image_rotary_emb=rotary(14, HEAD_DIM))


def comfy_pe(tokens):
    return comfy.EmbedND(HEAD_DIM, 10000, [4, 6, 6])(torch.zeros(2, tokens, 3))


def comfy_single_inputs():
    return rand(2, 9, DIM, seed=1), rand(2, DIM, seed=2), comfy_pe(9)


def comfy_double_inputs():
    return rand(2, 9, DIM, seed=1), rand(2, 4, DIM, seed=2), rand(2, DIM, seed=3), comfy_pe(13)


def comfy_layer_norm(operations, weight_function=None):
    norm = randomize_(operations.LayerNorm(DIM, eps=1e-6))
    if weight_function is not None:
        norm.weight_function = [weight_function]
    return norm


def set_act_mlp_hook(converted_block, reference):
    for block in (converted_block, reference):
        block.act_mlp.register_forward_hook(scale_output)


def cast_with_own_forward(converted_block, reference):
    # ComfyUI's low-VRAM load turns casting on after the model was built.
    for block in (converted_block.velmora_wrapper_model, reference):
        block.linear1.comfy_cast_weights = True
        block.linear2.comfy_cast_weights = True


def layer_norm_input():
    return (rand(2, 5, DIM, seed=1, scale=2.0),)


def comfy_last_layer_with(norm):
    host = randomize_(comfy.LastLayer(DIM, 1, 8, operations=comfy_ops.disable_weight_init))
    host.norm_final = norm
    return host


def with_norm_final_converted(last_layer):
    last_layer.norm_final = vm.LayerNorm(last_layer.norm_final)
    return vm.LastLayer(last_layer)


def own_product_comfy_single():
    host = own_product_weights(randomize_(comfy.SingleStreamBlock(DIM, HEADS, 2.0, operations=comfy_ops.disable_weight_init)))
    host.linear2 = LoraLayer(host.linear2)
    return host


def lora_linear2_single(host):
    host.linear2 = vm.LoraLinear(host.linear2)
    return vm.SingleStreamBlock(host)


def w_scale_proj_double():
    host = randomize_(comfy.DoubleStreamBlock(DIM, HEADS, 2.0, qkv_bias=True, operations=comfy_ops.disable_weight_init))
    host.img_attn.proj = ScaledLinearWithScale(host.img_attn.proj)
    return host


def with_patchable_ops(block_class, **kwargs):
    # An operation family of its own, made anew for each host so that a patch stays with it.
    def build():
        class PatchableOps(comfy_ops.disable_weight_init):
            class Linear(comfy_ops.disable_weight_init.Linear):
                pass

        return randomize_(block_class(DIM, HEADS, 2.0, operations=PatchableOps, **kwargs))

    return build


def halved_linear_forward(self, x):
    return 0.5 * nn.functional.linear(x, self.weight, self.bias)


def patch_family_forward_after_a_call(linear_of, inputs):
    # A custom node patches its family's Linear at run time, after the block ran once.
    def change(converted_block, reference):
        call(converted_block, inputs())
        for block in (converted_block.velmora_wrapper_model, reference):
            type(linear_of(block)).forward = halved_linear_forward

    return change


def nothing(converted_block, reference):
    pass


# Each case: (build the host, convert it, change both after conversion, inputs,
# whether it is a ComfyUI host). ComfyUI builds and runs its modules under
# inference mode, with comfy.ops.
CASES = {
    "diffusers-single-exact-gelu": (lambda: diffusers_single(nn.GELU()), converted, nothing, single_inputs, False),
    "diffusers-single-relu": (lambda: diffusers_single(nn.ReLU()), converted, nothing, single_inputs, False),
    "diffusers-single-act-mlp-hooked-after-conversion": (diffusers_single, converted, set_act_mlp_hook, single_inputs, False),
    "diffusers-gelu-subclass-with-its-own-gelu": (
        lambda: randomize_(ClampedGELU(DIM, 2 * DIM, approximate="tanh")), vm.GELU, nothing,
        lambda: (rand(2, 5, DIM, seed=1),), False,
    ),
    "diffusers-gelu-with-gelu-set-on-the-instance": (
        gelu_set_on_the_instance, vm.GELU, nothing, lambda: (rand(2, 5, DIM, seed=1),), False,
    ),
    "comfy-layer-norm-with-weight-function": (
        lambda: comfy_layer_norm(comfy_ops.disable_weight_init, lambda w: 2 * w),
        vm.LayerNorm, nothing, layer_norm_input, True,
    ),
    "manual-cast-layer-norm-float32-weight-bfloat16-input": (
        lambda: comfy_layer_norm(comfy_ops.manual_cast),
        vm.LayerNorm, nothing, lambda: (rand(2, 5, DIM, seed=1, scale=2.0, dtype=torch.bfloat16),), True,
    ),
    "comfy-last-layer-norm-with-weight-function": (
        lambda: comfy_last_layer_with(comfy_layer_norm(comfy_ops.disable_weight_init, lambda w: 2 * w)),
        with_norm_final_converted, nothing, lambda: (rand(2, 9, DIM, seed=1), rand(2, DIM, seed=2)), True,
    ),
    "comfy-single-casting-its-own-way": (
        lambda: randomize_(comfy.SingleStreamBlock(DIM, HEADS, 2.0, operations=HalfWeightCastOps)),
        vm.SingleStreamBlock, cast_with_own_forward, comfy_single_inputs, True,
    ),
    "comfy-double-linear-subclass-with-w-scale": (w_scale_proj_double, vm.DoubleStreamBlock, nothing, comfy_double_inputs, True),
    "comfy-double-family-forward-patched-after-a-call": (
        with_patchable_ops(comfy.DoubleStreamBlock, qkv_bias=True), vm.DoubleStreamBlock,
        patch_family_forward_after_a_call(lambda block: block.img_attn.proj, comfy_double_inputs),
        comfy_double_inputs, True,
    ),
    "comfy-single-split-linear1-family-forward-patched-after-a-call": (
        with_patchable_ops(comfy.SingleStreamBlock), vm.SingleStreamBlock,
        patch_family_forward_after_a_call(lambda block: block.linear1, comfy_single_inputs),
        comfy_single_inputs, True,
    ),
    "diffusers-double-weights-with-own-product": (
        lambda: own_product_weights(randomize_(HostDouble(DIM, HEADS, HEAD_DIM))), converted, nothing, double_inputs, False,
    ),
    "diffusers-single-weights-with-own-product": (
        lambda: own_product_weights(diffusers_single()), converted, nothing, single_inputs, False,
    ),
    "comfy-single-weights-with-own-product": (own_product_comfy_single, lora_linear2_single, nothing, comfy_single_inputs, True),
}


def call(module, inputs):
    return module(**inputs) if isinstance(inputs, dict) else module(*inputs)


@pytest.mark.parametrize("case", list(CASES))
def test_a_layer_velmora_does_not_know_computes_as_in_the_host(case):
    build, convert, change, inputs, comfyui = CASES[case]
    mode = torch.inference_mode if comfyui else torch.no_grad
    with mode():
        # Built twice alike: a tensor subclass need not deep-copy.
        host, reference = build(), build()
        rep = convert(host)
        change(rep, reference)
        expected = call(reference, inputs())
        got = call(rep, inputs())
    if isinstance(rep, vm.LayerNorm):
        # Nothing but the host's own call computes it: bit for bit.
        assert torch.equal(got, expected)
        return
    for a, b in zip(got if isinstance(got, tuple) else (got,), expected if isinstance(expected, tuple) else (expected,),
                    strict=True):
        assert_host_close(a, b)


def test_layer_norm_refuses_a_subclass_with_a_forward_of_its_own():
    host = randomize_(TripledLayerNorm(DIM))
    state = copy.deepcopy(host.state_dict())
    with pytest.raises(RuntimeError) as info:
        vm.LayerNorm(host)
    assert str(info.value) == (
        "LayerNorm cannot replace %s.TripledLayerNorm: it computes what the forward of torch.nn.LayerNorm or "
        "comfy.ops.disable_weight_init.LayerNorm computes, and this module is of another class or a subclass with a "
        "forward of its own. Leave this module unconverted" % __name__
    )
    assert host.state_dict().keys() == state.keys()
    assert all(torch.equal(host.state_dict()[k], v) for k, v in state.items())
    assert not host._forward_hooks and not host._forward_pre_hooks


class HalvingAttention(Attention):
    """A user's attention class with a forward of its own that writes into its input."""

    def forward(self, hidden_states, *args, **kwargs):
        hidden_states.mul_(0.5)
        return super().forward(hidden_states, *args, **kwargs)


FP8_PROJECTIONS = ("proj_mlp", "attn.to_q", "attn.to_k", "attn.to_v")


def test_fp8_projections_share_no_quantisation_around_an_attention_of_another_class():
    # Under inference_mode no version counter sees the attention's write into
    # the normed input, so proj_mlp's FP8 quantisation of it must not serve q, k, v.
    def fp8_single():
        host = randomize_(HostSingle(DIM, HEADS, HEAD_DIM)).to(torch.bfloat16)
        host.attn.__class__ = HalvingAttention
        for name in FP8_PROJECTIONS:
            parent, _, child = name.rpartition(".")
            owner = host.get_submodule(parent) if parent else host
            setattr(owner, child, Fp8Linear.from_linear(getattr(owner, child), torch.bfloat16))
        return host

    host, reference = fp8_single(), fp8_single()
    for name in FP8_PROJECTIONS:
        parent, _, child = name.rpartition(".")
        owner = host.get_submodule(parent) if parent else host
        setattr(owner, child, vm.Fp8QuantLinear(getattr(owner, child)))
    block = vm.FluxSingleTransformerBlock(host)
    inputs = dict(single_inputs(), hidden_states=rand(2, 14, DIM, seed=1, dtype=torch.bfloat16),
                  temb=rand(2, DIM, seed=3, dtype=torch.bfloat16))
    with torch.inference_mode():
        assert torch.equal(block(**inputs), reference(**inputs))
