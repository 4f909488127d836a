"""The extension registers exactly its operators, each the same way."""

import torch

import velmora._native_ops as native_ops

# Every operator of the namespace, with its schema as registered.
EXPECTED_SCHEMAS = {
    "cuda_timestep_embedding": (
        "velmora_cuda::cuda_timestep_embedding(Tensor timesteps, int n, int dim, int start, int end, "
        "ScalarType dtype, Device device, bool pin_memory, float mul_scalar, float div_scalar, float scale, "
        "bool flip_sin_to_cos) -> Tensor"
    ),
}


def registered_operators():
    return sorted(
        name.split("::", 1)[1]
        for name in torch._C._dispatch_get_all_op_names()
        if name.startswith("velmora_cuda::")
    )


def registered_keys(qualified_name):
    keys = set()
    for line in torch._C._dispatch_dump(qualified_name).splitlines():
        if ": registered at " in line and not line.startswith("debug:"):
            keys.add(line.split(":", 1)[0])
    return keys


def test_exactly_the_expected_operators():
    assert registered_operators() == sorted(EXPECTED_SCHEMAS)


def test_each_operator_schema_tag_and_kernels():
    for name, schema in EXPECTED_SCHEMAS.items():
        overload = getattr(torch.ops.velmora_cuda, name).default
        assert str(overload._schema) == schema
        assert overload.tags == [torch.Tag.needs_fixed_stride_order]
        # One kernel serves real devices, one meta tensors; no CUDA or autograd kernel.
        assert registered_keys(f"velmora_cuda::{name}") == {"CompositeExplicitAutograd[alias]", "Meta"}


def test_module_object_is_empty():
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(vars(native_ops)) == standard
    assert native_ops.__doc__ is None
