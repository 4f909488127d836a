"""Operands on different devices, on every operator of velmora_cuda.

Stock operators let some mixes of meta and CPU tensors through and return a
CPU tensor of uninitialised memory; every operator here refuses a mix before
any work, naming itself and the argument that is elsewhere.
"""

import pytest
import torch

import velmora  # noqa: F401  (registers the operators)

ops = torch.ops.velmora_cuda

E4M3 = torch.float8_e4m3fn
OTHER_DEVICE = {"cpu": "meta", "meta": "cpu"}


def _conv(x, w, bias=None, z=None):
    return ops.cudnn_convolution_bias_add_act(x, w, bias, z, 1.0, [1], [0], [1], False, [0], 1, None)


# (operator, leading argument, odd argument, call). `on` makes a tensor on the
# leading tensor's device, `off` one on the other device.
MIXES = [
    ("cublas_lowp_addmm", "self", "mat2", lambda on, off: ops.cublas_lowp_addmm(on(5, 4), on(5, 3), off(3, 4), 1, 1)),
    ("cublas_lowp_addmm", "self", "mat1", lambda on, off: ops.cublas_lowp_addmm(on(4), off(5, 3), on(3, 4), 1, 1)),
    ("cublas_lowp_addmm_add", "self", "other",
     lambda on, off: ops.cublas_lowp_addmm_add(on(4), on(5, 3), on(3, 4), off(5, 4), 1, 1, 1)),
    ("cublas_lowp_addmm_activation", "self", "mat2",
     lambda on, off: ops.cublas_lowp_addmm_activation(on(4), on(5, 3), off(3, 4), 1, 1, True)),
    ("cublas_lowp_mm", "input", "mat2", lambda on, off: ops.cublas_lowp_mm(on(5, 3), off(3, 4))),
    ("cublas_lowp_baddbmm", "self", "batch2",
     lambda on, off: ops.cublas_lowp_baddbmm(on(4), on(2, 5, 3), off(2, 3, 4), 1, 1)),
    ("cublas_lowp_bmm", "input", "mat2", lambda on, off: ops.cublas_lowp_bmm(on(2, 5, 3), off(2, 3, 4))),
    ("cublas_lowp_matmul", "input", "other", lambda on, off: ops.cublas_lowp_matmul(on(5, 3), off(3, 4))),
    ("cublas_lowp_linear", "input", "weight", lambda on, off: ops.cublas_lowp_linear(on(5, 8), off(4, 8))),
    ("cublas_lowp_linear", "input", "bias", lambda on, off: ops.cublas_lowp_linear(on(5, 8), on(4, 8), off(4))),
    ("cublas_lowp_linear_activation", "input", "weight",
     lambda on, off: ops.cublas_lowp_linear_activation(on(5, 8), off(4, 8), None, True)),
    ("cublas_lowp_linear_add", "input", "other",
     lambda on, off: ops.cublas_lowp_linear_add(on(5, 8), on(4, 8), off(5, 4), None, 1)),
    ("cublas_lowp_linear_add", "input", "bias",
     lambda on, off: ops.cublas_lowp_linear_add(on(5, 8), on(4, 8), on(5, 4), off(4), 1)),
    ("_scaled_mm", "self", "scale_a",
     lambda on, off: ops._scaled_mm(on(16, 32, dtype=E4M3), on(16, 32, dtype=E4M3).t(), scale_a=off(()),
                                    scale_b=on(()), out_dtype=torch.bfloat16)),
    ("_scaled_mm", "self", "mat2",
     lambda on, off: ops._scaled_mm(on(16, 32, dtype=E4M3), off(16, 32, dtype=E4M3).t(), out_dtype=torch.bfloat16)),
    ("cublas_scaled_linear_add_activation", "input", "weight",
     lambda on, off: ops.cublas_scaled_linear_add_activation(on(4, 64, dtype=E4M3), off(32, 64, dtype=E4M3),
                                                             out_dtype=torch.bfloat16)),
    ("cublas_scaled_linear_add_activation", "input", "scale_b",
     lambda on, off: ops.cublas_scaled_linear_add_activation(on(4, 64, dtype=E4M3), on(32, 64, dtype=E4M3),
                                                             out_dtype=torch.bfloat16, scale_a=on(()),
                                                             scale_b=off(()))),
    ("cudnn_convolution_bias_add_act", "input", "weight", lambda on, off: _conv(on(1, 2, 4, 4), off(3, 2, 1, 1))),
    ("cudnn_convolution_bias_add_act", "input", "z",
     lambda on, off: _conv(on(1, 2, 4, 4), on(3, 2, 1, 1), None, off(1, 3, 4, 4))),
    ("cudnn_scaled_dot_product_attention", "query", "attn_mask",
     lambda on, off: ops.cudnn_scaled_dot_product_attention(on(1, 2, 4, 8), on(1, 2, 4, 8), on(1, 2, 4, 8),
                                                           off(4, 4))),
    ("cudnn_scaled_dot_product_attention", "query", "key",
     lambda on, off: ops.cudnn_scaled_dot_product_attention(on(1, 2, 4, 8), off(1, 2, 4, 8), on(1, 2, 4, 8))),
]


def _maker(device):
    def make(*shape, dtype=torch.float32):
        if len(shape) == 1 and isinstance(shape[0], tuple):
            shape = shape[0]
        return torch.randn(tuple(shape)).to(dtype).to(device)

    return make


@pytest.mark.parametrize("lead", ["cpu", "meta"])
@pytest.mark.parametrize("op,lead_name,odd_name,call", MIXES,
                         ids=["%s-%s" % (m[0], m[2]) for m in MIXES])
def test_an_operand_on_another_device_is_refused(lead, op, lead_name, odd_name, call):
    odd = OTHER_DEVICE[lead]
    with pytest.raises(RuntimeError) as info:
        call(_maker(lead), _maker(odd))
    assert str(info.value).splitlines()[0] == (
        f"{op}: expected {odd_name} on the {lead_name}'s device {lead}, got {odd_name} on {odd}")


def test_fp8_linear_refuses_operands_off_its_meta_input():
    # The meta road runs every argument check; the device of each operand is among them.
    x = torch.empty(4, 64, dtype=E4M3, device="meta")
    w = torch.empty(32, 64, dtype=E4M3)
    with pytest.raises(RuntimeError) as info:
        ops.cublas_scaled_linear_add_activation(x, w, out_dtype=torch.bfloat16)
    assert str(info.value).splitlines()[0] == (
        "cublas_scaled_linear_add_activation: expected weight on the input's device meta, got weight on cpu")
