"""ComfyUI blocks (DoubleStreamBlock, SingleStreamBlock), the joint attention function and a whole stack."""

import copy

import pytest
import torch
from torch import nn

import flux_tiny
from helpers_modules import assert_host_close, rand, randomize_
from hosts import comfy_flux_layers as comfy
from hosts import comfy_ops
from hosts.package_layers import Fp8Linear, LoraLayer, e5m2_activations
from velmora.nn import modules as vm

H, HEADS = 32, 2


def run(module, *args, **kwargs):
    with torch.no_grad():
        return module(*args, **kwargs)


def rope_table(batch, tokens, dim=H // HEADS):
    ids = torch.stack([torch.zeros(tokens), torch.arange(tokens) // 4, torch.arange(tokens) % 4], -1)
    return comfy.EmbedND(dim, 10000, [4, 6, 6])(ids.expand(batch, tokens, 3))


# --------------------------------------------------------------------------- joint attention


def test_attention_function_matches_comfy():
    q, k, v = (rand(2, 3, 5, 4, seed=s) for s in (1, 2, 3))
    pe = comfy.EmbedND(4, 10000, [2, 2])(torch.arange(10.0).reshape(1, 5, 2))
    got = vm.optimize_attention_for_comfy(q, k, v, pe=pe)
    assert got.shape == (2, 5, 12)
    torch.testing.assert_close(got, comfy.attention(q, k, v, pe=pe))
    # Heads are laid out one after the other along the features.
    plain = vm.optimize_attention_for_comfy(q, k, v, None)
    sdpa = nn.functional.scaled_dot_product_attention(q, k, v)
    torch.testing.assert_close(plain[:, :, 4:8], sdpa[:, 1])


def test_attention_function_with_a_mask():
    q, k, v = (rand(2, 3, 5, 4, seed=s) for s in (1, 2, 3))
    mask = torch.ones(5, 5, dtype=torch.bool).tril()
    got = vm.optimize_attention_for_comfy(q, k, v, None, mask=mask)
    torch.testing.assert_close(got, comfy.attention(q, k, v, None, mask=mask))


def test_attention_function_needs_four_dimensional_queries():
    with pytest.raises(ValueError):
        vm.optimize_attention_for_comfy(rand(3, 5, 4), rand(3, 5, 4), rand(3, 5, 4), None)


# --------------------------------------------------------------------------- double-stream block


def double_block(dtype=torch.float32, img_proj=None, txt_mlp=None, flipped=False):
    host = randomize_(comfy.DoubleStreamBlock(H, HEADS, 4.0, qkv_bias=True, flipped_img_txt=flipped)).to(dtype)
    if img_proj == "lora":
        host.img_attn.proj = vm.LoraLinear(LoraLayer(host.img_attn.proj))
    if txt_mlp == "fp8":
        host.txt_mlp[0] = Fp8Linear.from_linear(host.txt_mlp[0], dtype, act_per_tensor=False)
    elif txt_mlp == "lora-fp8":
        host.txt_mlp[0] = vm.LoraLinear(LoraLayer(Fp8Linear.from_linear(host.txt_mlp[0], dtype)))
    return host


def double_inputs(dtype, batch=2, img_tokens=12, txt_tokens=5):
    return (rand(batch, img_tokens, H, dtype=dtype, seed=1), rand(batch, txt_tokens, H, dtype=dtype, seed=2),
            rand(batch, H, dtype=dtype, seed=3), rope_table(batch, txt_tokens + img_tokens))


@pytest.mark.parametrize(
    "dtype, img_proj, txt_mlp",
    [(torch.float32, None, None), (torch.bfloat16, None, None), (torch.float32, "lora", None),
     (torch.bfloat16, "lora", "fp8"), (torch.bfloat16, None, "lora-fp8")],
)
@pytest.mark.parametrize("replaced_modulation", [False, True])
def test_double_stream_block_matches_comfy(dtype, img_proj, txt_mlp, replaced_modulation):
    host = double_block(dtype, img_proj, txt_mlp)
    if replaced_modulation:
        host.img_mod = vm.Modulation(host.img_mod)
    img, txt, vec, pe = double_inputs(dtype)
    expected = run(host, img=img, txt=txt, vec=vec, pe=pe, attn_mask=None)
    got = run(vm.DoubleStreamBlock(host), img=img, txt=txt, vec=vec, pe=pe, attn_mask=None)
    for a, b in zip(got, expected):
        assert_host_close(a, b, ulps=4)


@pytest.mark.parametrize("flipped", [False, True])
def test_double_stream_block_token_order_and_mask(flipped):
    host = double_block(flipped=flipped)
    img, txt, vec, pe = double_inputs(torch.float32)
    mask = torch.rand(17, 17, generator=torch.Generator().manual_seed(4)) > 0.3
    mask |= torch.eye(17, dtype=torch.bool)
    expected = run(host, img, txt, vec, pe, attn_mask=mask)
    got = run(vm.DoubleStreamBlock(host), img, txt, vec, pe, attn_mask=mask)
    for a, b in zip(got, expected):
        assert_host_close(a, b)


def test_double_stream_block_float16_clean_up_is_text_only():
    host = double_block(torch.float16)
    rep = vm.DoubleStreamBlock(host)
    img, txt, vec, pe = double_inputs(torch.float16)
    # A second MLP linear that emits NaN and both infinities on both streams.
    special = torch.tensor([float("nan"), float("inf"), -float("inf")], dtype=torch.float16)

    class Poison(nn.Module):
        def forward(self, x):
            out = torch.zeros(*x.shape[:-1], H, dtype=x.dtype)
            out[..., :3] = special.to(x.dtype)
            return out

    host.img_mlp[2] = Poison()
    host.txt_mlp[2] = Poison()
    new_img, new_txt = run(rep, img, txt, vec, pe)
    assert torch.isnan(new_img[..., 0]).all() and torch.isinf(new_img[..., 1:3]).all()
    assert (new_txt[..., 0] == 0).all()
    assert (new_txt[..., 1:3].abs() == 65504).all()
    assert torch.isfinite(new_txt).all()
    # bfloat16 text streams keep their non-finite values.
    host = host.to(torch.bfloat16)
    _, bf16_txt = run(rep, *(t.to(torch.bfloat16) for t in (img, txt, vec)), pe)
    assert torch.isnan(bf16_txt[..., 0]).all() and torch.isinf(bf16_txt[..., 1:3]).all()


@pytest.mark.parametrize("block", ["double", "single"])
def test_comfy_blocks_call_an_mlp_activation_they_do_not_know(block):
    # ComfyUI's MLP is linear, tanh GELU, linear; anything else is called.
    with torch.inference_mode():
        if block == "double":
            host = randomize_(comfy.DoubleStreamBlock(H, HEADS, 4.0, qkv_bias=True, **OPS))
            inputs = double_inputs(torch.float32)
            host.img_mlp[1] = nn.ReLU()
            host.txt_mlp = nn.Sequential(host.txt_mlp[0], nn.GELU(), host.txt_mlp[2], nn.Identity())
            expected, got = host(*inputs), vm.DoubleStreamBlock(host)(*inputs)
        else:
            host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0, **OPS))
            inputs = single_inputs(torch.float32)
            host.mlp_act = nn.ReLU()
            expected, got = [host(*inputs)], [vm.SingleStreamBlock(host)(*inputs)]
    for a, b in zip(got, expected):
        assert_host_close(a, b)


# --------------------------------------------------------------------------- single-stream block


def single_block(dtype=torch.float32, linear1=None, linear2=None, bias=True):
    host = randomize_(comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0)).to(dtype)
    if not bias:
        host.linear1.bias = None
    if linear1 == "lora":
        host.linear1 = LoraLayer(host.linear1)
    elif linear1 == "fp8":
        host.linear1 = Fp8Linear.from_linear(host.linear1, dtype, act_per_tensor=False, weight_per_tensor=False)
    elif linear1 == "fp8-tensor":
        host.linear1 = Fp8Linear.from_linear(host.linear1, dtype)
    elif linear1 == "lora-fp8":
        host.linear1 = LoraLayer(Fp8Linear.from_linear(host.linear1, dtype))
    elif linear1 == "fp8-e5m2-acts":
        host.linear1 = e5m2_activations(Fp8Linear.from_linear(host.linear1, dtype))
    if linear2 == "lora":
        host.linear2 = vm.LoraLinear(LoraLayer(host.linear2, seed=3))
    elif linear2 == "fp8":
        host.linear2 = Fp8Linear.from_linear(host.linear2, dtype, weight_per_tensor=False)
    elif linear2 == "fp8-e5m2-acts":
        host.linear2 = e5m2_activations(Fp8Linear.from_linear(host.linear2, dtype))
    return host


def single_inputs(dtype, batch=2, tokens=9):
    return rand(batch, tokens, H, dtype=dtype, seed=1), rand(batch, H, dtype=dtype, seed=2), rope_table(batch, tokens)


def build_single(host):
    """The reference keeps the host whole; the replacement takes linear1's tensors
    (a LoRA layer is wrapped in LoraLinear first, as a converter that replaces
    layers before their blocks does)."""
    reference = copy.deepcopy(host)
    if isinstance(host.linear1, LoraLayer):
        host.linear1 = vm.LoraLinear(host.linear1)
    rep = vm.SingleStreamBlock(host)
    return reference, rep


@pytest.mark.parametrize(
    "dtype, linear1, linear2",
    [(torch.float32, None, None), (torch.bfloat16, None, None), (torch.float32, "lora", None),
     (torch.float32, None, "lora"), (torch.bfloat16, "fp8", None), (torch.bfloat16, "fp8-tensor", "fp8"),
     (torch.bfloat16, "lora-fp8", "lora"), (torch.bfloat16, "fp8-e5m2-acts", "fp8-e5m2-acts")],
)
def test_single_stream_block_matches_comfy(dtype, linear1, linear2):
    reference, rep = build_single(single_block(dtype, linear1, linear2))
    x, vec, pe = single_inputs(dtype)
    assert_host_close(run(rep, x, vec=vec, pe=pe, attn_mask=None), run(reference, x, vec=vec, pe=pe), ulps=4)


def test_single_stream_block_with_a_mask_and_an_rms_pre_norm():
    host = single_block()
    host.pre_norm = randomize_(comfy.RMSNorm(H), seed=6)
    reference, rep = build_single(host)
    x, vec, pe = single_inputs(torch.float32)
    mask = torch.ones(9, 9, dtype=torch.bool).tril()
    assert_host_close(run(rep, x, vec=vec, pe=pe, attn_mask=mask), run(reference, x, vec=vec, pe=pe, attn_mask=mask))


class TestSingleStreamConstruction:
    def test_tensors_move_as_views(self):
        host = single_block()
        weight, bias = host.linear1.weight, host.linear1.bias
        rep = vm.SingleStreamBlock(host)
        assert rep.qkv_w.shape == (3 * H, H) and rep.mlp_w.shape == (2 * H, H)
        assert rep.qkv_w.data_ptr() == weight.data_ptr()
        assert rep.mlp_w.data_ptr() == weight[3 * H:].data_ptr()
        assert rep.mlp_b.data_ptr() == bias[3 * H:].data_ptr()
        # linear1 still answers for them by name, but holds and saves nothing.
        assert not dict(host.linear1.named_parameters()) and not host.linear1.state_dict()
        assert host.linear1.weight.data_ptr() == weight.data_ptr() and torch.equal(host.linear1.weight, weight)
        assert "qkv_w_s" not in rep._buffers
        assert {"qkv_w", "mlp_w", "qkv_b", "mlp_b"} <= set(rep.state_dict())

    def test_without_bias(self):
        rep = vm.SingleStreamBlock(single_block(bias=False))
        assert rep.qkv_b is None and rep.mlp_b is None

    @pytest.mark.parametrize("per_tensor", [True, False])
    def test_weight_scales(self, per_tensor):
        host = single_block(torch.bfloat16, "fp8-tensor" if per_tensor else "fp8")
        scale = host.linear1.w_scale
        host.linear1._non_persistent_buffers_set.add("w_scale")
        rep = vm.SingleStreamBlock(host)
        if per_tensor:
            assert rep.qkv_w_s is scale and rep.mlp_w_s is scale
        else:
            assert rep.qkv_w_s.shape == (3 * H,) and rep.mlp_w_s.shape == (2 * H,)
        assert not dict(host.linear1.named_buffers()) and torch.equal(host.linear1.w_scale, scale)
        # The host's persistence stays for the day the layer takes it back,
        # and the pieces keep it: the host saves no scale, nor does the block.
        assert "w_scale" in host.linear1._non_persistent_buffers_set
        assert not {"qkv_w_s", "mlp_w_s"} & set(rep.state_dict())

    @pytest.mark.parametrize("linear1", ["plain", "frozen", "fp8"])
    def test_cut_parameters_keep_requires_grad(self, linear1):
        host = single_block(torch.bfloat16, "fp8" if linear1 == "fp8" else None)
        if linear1 == "frozen":
            host.requires_grad_(False)
        weight_grad, bias_grad = host.linear1.weight.requires_grad, host.linear1.bias.requires_grad
        assert weight_grad is (linear1 == "plain")
        rep = vm.SingleStreamBlock(host)
        assert rep.qkv_w.requires_grad is weight_grad and rep.mlp_w.requires_grad is weight_grad
        assert rep.qkv_b.requires_grad is bias_grad and rep.mlp_b.requires_grad is bias_grad

    def test_lora_layer_keeps_its_own_state(self):
        host = single_block(linear1="lora")
        lora = host.linear1
        host.linear1 = vm.LoraLinear(lora)
        rep = vm.SingleStreamBlock(host)
        assert not dict(lora.linear.named_parameters())
        assert "lora_down" in lora._parameters and rep.qkv_w.shape == (3 * H, H)


# --------------------------------------------------------------------------- layers and blocks velmora does not know


class DoublingOps(comfy_ops.disable_weight_init):
    """A custom operation family (ComfyUI's custom_operations) whose Linear has a forward of its own."""

    class Linear(comfy_ops.disable_weight_init.Linear):
        def forward(self, x):
            return super().forward(x) * 2


class DoublingWrapper(nn.Module):
    """A user's module around a linear."""

    def __init__(self, linear):
        super().__init__()
        self.linear = linear

    def forward(self, x):
        return 2 * self.linear(x)


OPS = dict(operations=comfy_ops.disable_weight_init)


def comfy_single_block(dtype=torch.float32, operations=comfy_ops.disable_weight_init):
    # As ComfyUI builds and loads it: under inference_mode, with comfy.ops layers.
    with torch.inference_mode():
        host = comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0, dtype=dtype, operations=operations)
        for p in host.parameters():
            p.copy_(0.2 * torch.randn(p.shape))
    return host


def parametrized(linear):
    torch.nn.utils.parametrize.register_parametrization(linear, "weight", nn.Identity())
    return linear


def fp8_with_scale_parameter(linear):
    layer = Fp8Linear.from_linear(linear, torch.bfloat16, weight_per_tensor=False)
    w_scale = layer._buffers.pop("w_scale")
    layer.w_scale = nn.Parameter(w_scale, requires_grad=False)
    return layer


LINEAR1_KINDS = {
    # A layer class with its own forward, a wrapper, a LoRA layer not wrapped in LoraLinear.
    "custom-ops": lambda block: block.linear1,
    "wrapper": lambda block: DoublingWrapper(block.linear1),
    "lora-layer": lambda block: LoraLayer(block.linear1),
    # Layers whose tensors are not plain entries of their own tables.
    "fp8-quant-linear": lambda block: vm.Fp8QuantLinear(Fp8Linear.from_linear(block.linear1, torch.bfloat16)),
    "lora-fp8-quant-linear": lambda block: vm.LoraLinear(
        LoraLayer(vm.Fp8QuantLinear(Fp8Linear.from_linear(block.linear1, torch.bfloat16, weight_per_tensor=False)))),
    "parametrized": lambda block: parametrized(block.linear1),
    "weight-norm": lambda block: torch.nn.utils.weight_norm(block.linear1),
    "fp8-scale-parameter": lambda block: fp8_with_scale_parameter(block.linear1),
}


@pytest.mark.parametrize("kind", list(LINEAR1_KINDS))
def test_single_stream_block_computes_a_linear1_it_does_not_split_as_the_host(kind):
    dtype = torch.bfloat16 if "fp8" in kind else torch.float32
    host = comfy_single_block(dtype, DoublingOps if kind == "custom-ops" else comfy_ops.disable_weight_init)
    x, vec, pe = single_inputs(dtype)
    with torch.inference_mode():
        host.linear1 = LINEAR1_KINDS[kind](host)
        expected = host(x, vec, pe)
        rep = vm.SingleStreamBlock(host)
        got, again = rep(x, vec, pe), rep(x, vec, pe)
    assert_host_close(got, expected, ulps=4)
    assert torch.equal(again, got)


@pytest.mark.parametrize("kind", ["wrapper", "lora-layer"])
@pytest.mark.parametrize("where", ["replacement", "host-block"])
def test_a_module_put_around_the_split_linear1_is_called(kind, where):
    # After the split: an assignment on the replacement, or on the host block
    # (as ComfyUI's object patch of ...linear1 sets it).
    host = comfy_single_block()
    reference = copy.deepcopy(host)
    x, vec, pe = single_inputs(torch.float32)
    with torch.inference_mode():
        reference.linear1 = LINEAR1_KINDS[kind](reference)
        rep = vm.SingleStreamBlock(host)
        around = LINEAR1_KINDS[kind](host)
        setattr(rep if where == "replacement" else host, "linear1", around)
        got, expected = rep(x, vec, pe), reference(x, vec, pe)
    assert_host_close(got, expected)


@pytest.mark.parametrize("block", ["double", "single"])
def test_comfy_blocks_call_linears_of_a_custom_operation_family(block):
    ops = DoublingOps
    with torch.inference_mode():
        if block == "double":
            host = comfy.DoubleStreamBlock(H, HEADS, 4.0, qkv_bias=True, operations=ops)
            inputs = double_inputs(torch.float32)
        else:
            host = comfy.SingleStreamBlock(H, HEADS, mlp_ratio=2.0, operations=ops)
            inputs = single_inputs(torch.float32)
        for p in host.parameters():
            p.copy_(0.2 * torch.randn(p.shape))
        rep = vm.DoubleStreamBlock(host) if block == "double" else vm.SingleStreamBlock(host)
        expected, got = host(*inputs), rep(*inputs)
    for a, b in zip(got if block == "double" else [got], expected if block == "double" else [expected]):
        assert_host_close(a, b)


class ScaledDoubleBlock(comfy.DoubleStreamBlock):
    def forward(self, *args, **kwargs):
        return tuple(1.01 * out for out in super().forward(*args, **kwargs))


class ScaledSingleBlock(comfy.SingleStreamBlock):
    def forward(self, *args, **kwargs):
        return 1.01 * super().forward(*args, **kwargs)


class ScaledModulation(comfy.Modulation):
    def forward(self, vec):
        return tuple(None if out is None else vm.ModulationOut(out.shift, 1.01 * out.scale, out.gate)
                     for out in super().forward(vec))


class NamedSingleBlock(comfy.SingleStreamBlock):
    """A subclass that keeps the host's forward."""


def _refusal(replacement, module):
    cls = type(module)
    return (
        "%s cannot replace %s.%s: it computes what the forward of comfy.ldm.flux.layers.%s computes, and this "
        "module is of another class or a subclass with a forward of its own. Leave this module unconverted"
        % (replacement.__name__, cls.__module__, cls.__qualname__, replacement.__name__)
    )


@pytest.mark.parametrize(
    "replacement, make",
    [(vm.DoubleStreamBlock, lambda: ScaledDoubleBlock(H, HEADS, 4.0, **OPS)),
     (vm.SingleStreamBlock, lambda: ScaledSingleBlock(H, HEADS, 2.0, **OPS)),
     (vm.DoubleStreamBlock, lambda: DoublingWrapper(comfy.DoubleStreamBlock(H, HEADS, 4.0, **OPS))),
     (vm.SingleStreamBlock, lambda: DoublingWrapper(comfy.SingleStreamBlock(H, HEADS, 2.0, **OPS))),
     (vm.SingleStreamBlock, lambda: comfy.DoubleStreamBlock(H, HEADS, 4.0, **OPS)),
     (vm.Modulation, lambda: ScaledModulation(H, double=True, **OPS)),
     (vm.LastLayer, lambda: DoublingWrapper(comfy.LastLayer(H, 1, 8, **OPS)))],
    ids=["double-subclass", "single-subclass", "double-wrapper", "single-wrapper", "double-as-single",
         "modulation-subclass", "last-layer-wrapper"],
)
def test_comfy_blocks_refuse_a_module_they_cannot_replace_and_leave_it_untouched(replacement, make):
    # As ComfyUI builds them: with comfy.ops layers, under inference_mode.
    with torch.inference_mode():
        module = randomize_(make())
    state = {k: v.clone() for k, v in module.state_dict().items()}
    tables = [(m, dict(m._parameters), dict(m._buffers)) for m in module.modules()]
    with pytest.raises(RuntimeError) as refused:
        replacement(module)
    assert str(refused.value) == _refusal(replacement, module)
    assert all(m._parameters == p and m._buffers == b for m, p, b in tables)
    assert module.state_dict().keys() == state.keys()
    assert all(torch.equal(module.state_dict()[k], v) for k, v in state.items())


def test_a_subclass_that_keeps_the_hosts_forward_converts():
    x, vec, pe = single_inputs(torch.float32)
    with torch.inference_mode():
        host = randomize_(NamedSingleBlock(H, HEADS, 2.0, **OPS))
        expected = host(x, vec, pe)
        rep = vm.SingleStreamBlock(host)
        assert "qkv_w" in rep._parameters
        assert_host_close(rep(x, vec, pe), expected)


# --------------------------------------------------------------------------- whole stack


def test_tiny_comfy_stack_float32_is_exact():
    model = flux_tiny.build_tiny_comfy_flux()
    converted, counts = flux_tiny.converted_comfy_copy(model)
    assert counts == {"MLPEmbedder": 3, "DoubleStreamBlock": 2, "Modulation": 6, "LayerNorm": 11,
                      "RMSNorm4Comfy4D": 12, "SingleStreamBlock": 2, "LastLayer": 1}
    inputs = flux_tiny.tiny_comfy_inputs(model)
    assert_host_close(run(converted, *inputs), run(model, *inputs))


def reference_error(host, ours, reference):
    host_err = (host.double() - reference).abs().max().item()
    our_err = (ours.double() - reference).abs().max().item()
    return host_err, our_err


@pytest.mark.parametrize("fp8", [None, (True, True), (False, False)], ids=["bf16", "fp8-tensor", "fp8-token"])
def test_tiny_comfy_stack_bfloat16_within_the_hosts_rounding(fp8):
    model = flux_tiny.build_tiny_comfy_flux(dtype=torch.bfloat16)
    exact = copy.deepcopy(model).float()
    if fp8 is not None:
        flux_tiny.quantize_linears(model, torch.bfloat16, *fp8)
        # Reference: the dequantised weights, computed in float32.
        for name, module in model.named_modules():
            if isinstance(module, Fp8Linear):
                exact.get_submodule(name).weight.data = module.dequantized_weight()
    converted, counts = flux_tiny.converted_comfy_copy(model)
    assert counts.get("Fp8QuantLinear", 0) == (0 if fp8 is None else 32)
    inputs = flux_tiny.tiny_comfy_inputs(model, dtype=torch.bfloat16)
    host, ours = run(model, *inputs), run(converted, *inputs)
    assert ours.dtype == torch.bfloat16
    reference = run(exact, *(t.float() for t in inputs)).double()
    host_err, our_err = reference_error(host, ours, reference)
    assert host_err > 0
    assert our_err <= 1.5 * host_err
