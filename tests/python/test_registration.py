"""The extension registers exactly its operators, each the same way."""

import torch

import velmora._native_ops as native_ops

# Every operator of the namespace, with its schema as registered.
GEMM_SCHEMAS = [
    "velmora_cuda::cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor",
    "velmora_cuda::cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, "
    "Scalar alpha, Scalar gamma) -> Tensor",
    "velmora_cuda::cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, "
    "bool use_gelu) -> Tensor",
    "velmora_cuda::cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor",
    "velmora_cuda::cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) "
    "-> Tensor",
    "velmora_cuda::cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor",
    "velmora_cuda::cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor",
    "velmora_cuda::cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor",
    "velmora_cuda::cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor",
    "velmora_cuda::cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) "
    "-> Tensor",
    "velmora_cuda::cublas_scaled_linear_add_activation(Tensor input, Tensor weight, Tensor? bias=None, "
    "Tensor? other=None, str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, "
    "Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "velmora_cuda::_scaled_mm(Tensor self, Tensor mat2, *, Tensor? bias=None, ScalarType? out_dtype=None, "
    "Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
]

EXPECTED_SCHEMAS = {
    **{schema.split("(", 1)[0].split("::")[1]: schema for schema in GEMM_SCHEMAS},
    "cuda_timestep_embedding": (
        "velmora_cuda::cuda_timestep_embedding(Tensor timesteps, int n, int dim, int start, int end, "
        "ScalarType dtype, Device device, bool pin_memory, float mul_scalar, float div_scalar, float scale, "
        "bool flip_sin_to_cos) -> Tensor"
    ),
    "cudnn_convolution_bias_add_act": (
        "velmora_cuda::cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, "
        "Scalar? alpha, int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, "
        "int groups, str? act) -> Tensor"
    ),
    "cudnn_convolution_reshape_bias": "velmora_cuda::cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor",
    "cudnn_scaled_dot_product_attention": (
        "velmora_cuda::cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, "
        "Tensor? attn_mask=None, float dropout_p=0., bool is_causal=False, float? scale=None) -> Tensor"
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
        # One kernel serves real devices, one meta tensors, and PyTorch's
        # not-implemented autograd kernel sits above both; no CUDA kernel.
        assert registered_keys(f"velmora_cuda::{name}") == {
            "CompositeExplicitAutograd[alias]", "Meta", "Autograd[alias]"}


def test_module_object_is_empty():
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(vars(native_ops)) == standard
    assert native_ops.__doc__ is None
