"""VelmoraModuleWrapper (lookup, deletion, forward, printing, state) and LoraLinear."""

import pytest
import torch
from torch import nn

from velmora.nn import modules as vm


@pytest.fixture
def linear():
    torch.manual_seed(0)
    return nn.Linear(4, 3)


@pytest.fixture
def wrapped(linear):
    return vm.VelmoraModuleWrapper(linear)


class TestLookup:
    def test_host_attributes_are_served_live(self, wrapped, linear):
        assert wrapped.velmora_wrapper_model is linear
        assert wrapped.weight is linear.weight
        assert wrapped.in_features == 4
        new_weight = nn.Parameter(torch.zeros(3, 4))
        linear.weight = new_weight
        linear.extra_setting = "x"
        assert wrapped.weight is new_weight
        assert wrapped.extra_setting == "x"

    def test_own_tables_come_first_children_before_parameters(self, wrapped, linear):
        child, param, buf = nn.Identity(), nn.Parameter(torch.ones(1)), torch.ones(2)
        wrapped._buffers["bias"] = buf
        assert wrapped.bias is buf
        wrapped._parameters["bias"] = param
        assert wrapped.bias is param
        wrapped._modules["bias"] = child
        assert wrapped.bias is child
        # A parameter registered as None is served as None, not the host's.
        wrapped._modules.pop("bias")
        wrapped._parameters["bias"] = None
        assert wrapped.bias is None
        assert linear.bias is not None

    def test_new_names_register_on_the_replacement(self, wrapped, linear):
        wrapped.own_param = nn.Parameter(torch.ones(5))
        wrapped.register_buffer("own_buf", torch.zeros(2))
        assert "own_param" in wrapped._parameters and not hasattr(linear, "own_param")
        assert wrapped.own_buf is wrapped._buffers["own_buf"]

    def test_unknown_name_raises_the_hosts_attribute_error(self, wrapped):
        with pytest.raises(AttributeError, match="'Linear' object has no attribute 'nope'"):
            wrapped.nope
        assert not hasattr(wrapped, "nope")

    def test_lookup_before_module_init_is_an_attribute_error(self):
        class Early(vm.VelmoraModuleWrapper):
            def __init__(self, org_model):
                self.seen = hasattr(self, "weight")
                super().__init__(org_model)

        early = Early(nn.Linear(2, 2))
        assert early.seen is False
        assert early.weight is early.velmora_wrapper_model.weight

    def test_lookup_after_the_host_is_deleted_is_an_attribute_error(self, wrapped):
        del wrapped.velmora_wrapper_model
        assert "velmora_wrapper_model" not in wrapped._modules
        assert not hasattr(wrapped, "weight")
        with pytest.raises(AttributeError, match="weight"):
            wrapped.weight
        assert repr(wrapped) == "VelmoraModuleWrapper()"


    def test_direct_call_still_finds_ordinary_attributes(self, wrapped, linear):
        # Called directly, the lookup still starts with the generic one.
        assert vm.VelmoraModuleWrapper.__getattr__(wrapped, "__repr__")() == repr(wrapped)
        wrapped.__dict__["plain"] = 7
        assert vm.VelmoraModuleWrapper.__getattr__(wrapped, "plain") == 7
        assert vm.VelmoraModuleWrapper.__getattr__(wrapped, "weight") is linear.weight

    def test_a_property_that_raises_falls_back_to_the_tables_and_host(self, linear):
        class Flaky(vm.VelmoraModuleWrapper):
            @property
            def in_features(self):
                raise AttributeError("not here")

        flaky = Flaky(linear)
        assert flaky.in_features == 4
        flaky._buffers["in_features"] = torch.ones(1)
        assert flaky.in_features is flaky._buffers["in_features"]


class TestDelete:
    def test_name_owned_by_the_replacement_leaves_the_host_alone(self, wrapped, linear):
        linear.flag = "host"
        wrapped.flag = "own"
        del wrapped.flag
        assert linear.flag == "host"
        assert wrapped.flag == "host"
        wrapped.extra = nn.Parameter(torch.ones(1))
        del wrapped.extra
        assert "extra" not in wrapped._parameters

    def test_other_names_are_deleted_on_the_host(self, wrapped, linear):
        linear.flag = 1
        del wrapped.flag
        assert not hasattr(linear, "flag")
        del wrapped.bias
        assert "bias" not in linear._parameters

    def test_name_held_nowhere(self, wrapped):
        with pytest.raises(AttributeError, match="nope"):
            del wrapped.nope

    def test_without_host(self, wrapped):
        del wrapped.velmora_wrapper_model
        with pytest.raises(KeyError, match="velmora_wrapper_model"):
            del wrapped.weight


class Recorder(nn.Module):
    def __init__(self):
        super().__init__()
        self.calls = []
        self.result = object()

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class TestForwardAndModuleTree:
    def test_forward_calls_the_host_with_its_arguments(self):
        host = Recorder()
        seen = []
        host.register_forward_hook(lambda m, args, out: seen.append(("host", args)))
        rep = vm.VelmoraModuleWrapper(host)
        rep.register_forward_pre_hook(lambda m, args: seen.append(("wrapper", args)))
        a, b = torch.ones(1), torch.zeros(1)
        assert rep(a, b, key=3) is host.result
        assert host.calls == [((a, b), {"key": 3})]
        assert [who for who, _ in seen] == ["wrapper", "host"]

    def test_forward_matches_host(self, wrapped, linear):
        x = torch.randn(5, 4)
        torch.testing.assert_close(wrapped(x), linear(x), rtol=0, atol=0)

    def test_state_dict_and_moves_reach_the_host(self, wrapped, linear):
        state = wrapped.state_dict()
        assert list(state) == ["velmora_wrapper_model.weight", "velmora_wrapper_model.bias"]
        assert torch.equal(state["velmora_wrapper_model.weight"], linear.weight)
        fresh = vm.VelmoraModuleWrapper(nn.Linear(4, 3))
        fresh.load_state_dict(state)
        assert torch.equal(fresh.weight, linear.weight)
        wrapped.to(torch.float64).eval()
        assert linear.weight.dtype == torch.float64 and not linear.training


class Blank(nn.Module):
    def __repr__(self):
        return ""


class TestRepr:
    def test_one_line_host(self, wrapped, linear):
        assert repr(wrapped) == "VelmoraWrapper.Linear(" + repr(linear) + ")"

    def test_empty_host(self):
        assert repr(vm.VelmoraModuleWrapper(Blank())) == "VelmoraWrapper.Blank()"

    def test_multi_line_host_and_nesting(self):
        host = nn.Sequential(nn.ReLU(), nn.Tanh())
        lines = repr(host).split("\n")
        expected = "VelmoraWrapper.Sequential(\n  " + "\n  ".join(lines) + "\n)"
        assert repr(vm.VelmoraModuleWrapper(host)) == expected
        outer = nn.Sequential(vm.LayerNorm(nn.LayerNorm(2)))
        assert "(0): VelmoraWrapper.LayerNorm(LayerNorm((2,)" in repr(outer)

    def test_own_registrations_are_not_printed(self, wrapped, linear):
        wrapped.extra = nn.Parameter(torch.ones(1))
        assert repr(wrapped) == "VelmoraWrapper.Linear(" + repr(linear) + ")"


class FakeLoraLayer(nn.Module):
    """A LoRA-adapted linear: base layer plus a low-rank side term."""

    def __init__(self, base, rank=2, enabled=True):
        super().__init__()
        self.linear = base
        self.down = nn.Linear(base.in_features, rank, bias=False)
        self.up = nn.Linear(rank, base.out_features, bias=False)
        self.enabled = enabled
        self.weight = "the LoRA layer's own weight"
        self.lora_inputs = []

    def cal_lora_states(self, x):
        self.lora_inputs.append(x)
        return self.up(self.down(x)) if self.enabled else None


class BaseWithExtras(nn.Linear):
    def forward(self, x, shift=0.0, *, factor=1.0):
        self.last_output = super().forward(x) * factor + shift
        return self.last_output


class TestLoraLinear:
    def test_sum_is_added_in_place(self):
        torch.manual_seed(0)
        lora = FakeLoraLayer(BaseWithExtras(4, 3))
        x = torch.randn(2, 5, 4)
        with torch.no_grad():
            expected = lora.linear(x) + lora.up(lora.down(x))
            out = vm.LoraLinear(lora)(x)
        assert out is lora.linear.last_output
        torch.testing.assert_close(out, expected, rtol=1e-6, atol=1e-6)

    def test_none_states_return_the_base_output_unchanged(self):
        lora = FakeLoraLayer(BaseWithExtras(4, 3), enabled=False)
        x = torch.randn(3, 4)
        with torch.no_grad():
            out = vm.LoraLinear(lora)(x)
            assert out is lora.linear.last_output
            torch.testing.assert_close(out, lora.linear(x), rtol=0, atol=0)

    def test_extra_arguments_reach_the_base_layer_only(self):
        lora = FakeLoraLayer(BaseWithExtras(4, 3), enabled=False)
        x = torch.randn(3, 4)
        with torch.no_grad():
            out = vm.LoraLinear(lora)(x, 1.5, factor=2.0)
            torch.testing.assert_close(out, lora.linear(x) * 2.0 + 1.5, rtol=0, atol=0)
        assert all(seen is x for seen in lora.lora_inputs)

    def test_attributes_come_from_the_base_layer_first(self):
        base = nn.Linear(4, 3)
        lora = FakeLoraLayer(base)
        rep = vm.LoraLinear(lora)
        assert rep.weight is base.weight
        assert rep.bias is base.bias and rep.out_features == 3
        assert rep.linear is base
        assert rep.cal_lora_states.__self__ is lora
        assert rep.enabled is True
        # A base attribute wins over a registration on the replacement itself.
        rep._parameters["weight"] = nn.Parameter(torch.ones(1))
        assert rep.weight is base.weight

    def test_lookup_before_module_init_is_an_attribute_error(self):
        class Early(vm.LoraLinear):
            def __init__(self, org_model):
                self.seen = hasattr(self, "weight")
                super().__init__(org_model)

        assert Early(FakeLoraLayer(nn.Linear(2, 2))).seen is False

    def test_host_without_linear(self):
        with pytest.raises(AttributeError, match="linear"):
            vm.LoraLinear(nn.Identity())(torch.ones(2))
