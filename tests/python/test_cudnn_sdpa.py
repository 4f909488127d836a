"""velmora_cuda.cudnn_scaled_dot_product_attention against F.scaled_dot_product_attention."""

import os
import tempfile

import pytest
import torch
import torch.nn.functional as F

import velmora._native_ops  # noqa: F401
from conftest import requires_cuda

ops = torch.ops.velmora_cuda


def qkv(device="cpu", dtype=torch.float32, s_q=5, s_k=7, head_dim=16, value_dim=16):
    gen = torch.Generator().manual_seed(0)
    q = torch.randn(2, 3, s_q, head_dim, generator=gen)
    k = torch.randn(2, 3, s_k, head_dim, generator=gen)
    v = torch.randn(2, 3, s_k, value_dim, generator=gen)
    return [t.to(device=device, dtype=dtype) for t in (q, k, v)]


MASKS = {
    "no-mask": None,
    "bool-mask": torch.rand(5, 7, generator=torch.Generator().manual_seed(1)) > 0.3,
    "float-mask": torch.randn(2, 1, 5, 7, generator=torch.Generator().manual_seed(2)),
}


CALLS = [(mask_id, False, None) for mask_id in MASKS] + [("no-mask", False, 0.3), ("no-mask", True, None),
                                                         ("float-mask", False, 0.3)]


@pytest.mark.parametrize(("mask_id", "is_causal", "scale"), CALLS)
def test_cpu_falls_back_to_torch_attention(mask_id, is_causal, scale):
    mask = MASKS[mask_id]
    q, k, v = qkv()
    out = ops.cudnn_scaled_dot_product_attention(q, k, v, mask, 0.0, is_causal, scale)
    expected = F.scaled_dot_product_attention(q, k, v, attn_mask=mask, is_causal=is_causal, scale=scale)
    torch.testing.assert_close(out, expected)


def test_meta_shapes():
    q, k, v = qkv("meta", value_dim=8)
    out = ops.cudnn_scaled_dot_product_attention(q, k, v)
    assert out.device.type == "meta" and out.shape == (2, 3, 5, 8) and out.dtype == torch.float32


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize("missing", ["query", "key", "value"])
def test_none_for_a_required_tensor(device, missing):
    tensors = {name: t for name, t in zip(("query", "key", "value"), qkv(device))}
    tensors[missing] = None
    with pytest.raises(RuntimeError) as info:
        ops.cudnn_scaled_dot_product_attention(tensors["query"], tensors["key"], tensors["value"])
    assert str(info.value).splitlines()[0] == (
        f"cudnn_scaled_dot_product_attention: expected a tensor for argument '{missing}', got None")


def run_attention_in_child(warm_child, env_value):
    """Runs the operator on CPU and meta tensors in a fresh process (the switch
    is read once per process) with no CUDA device visible; returns the child's
    stderr."""
    env = dict(os.environ, CUDA_VISIBLE_DEVICES="")
    env.pop("VELMORA_CUDNN_SDPA_DEBUG", None)
    if env_value is not None:
        env["VELMORA_CUDNN_SDPA_DEBUG"] = env_value
    code = (
        "import warnings\n"
        "warnings.simplefilter('always')\n"
        "import torch, velmora._native_ops\n"
        "q = torch.randn(1, 2, 4, 8)\n"
        "out = torch.ops.velmora_cuda.cudnn_scaled_dot_product_attention(q, q, q)\n"
        "assert torch.allclose(out, torch.nn.functional.scaled_dot_product_attention(q, q, q))\n"
        "m = q.to('meta')\n"
        "assert torch.ops.velmora_cuda.cudnn_scaled_dot_product_attention(m, m, m).shape == (1, 2, 4, 8)\n"
        "print('ok')\n"
    )
    # Run outside the checkout so that the installed package is imported.
    result = warm_child.run(code, env=env, cwd=tempfile.gettempdir())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    return result.stderr


DEVICE_DIAGNOSTIC = ("All tensors need to be on cuda device. Got query on device: cpu, key on device: cpu, "
                     "value on device: cpu")


@pytest.mark.parametrize("env_value", [None, "0"])
def test_no_cuda_device_needed_and_silent_by_default(warm_child, env_value):
    assert "All tensors need to be on cuda device" not in run_attention_in_child(warm_child, env_value)


def test_debug_switch_explains_the_fallback(warm_child):
    stderr = run_attention_in_child(warm_child, "1")
    assert DEVICE_DIAGNOSTIC in stderr
    assert DEVICE_DIAGNOSTIC.replace("cpu", "meta") in stderr


def test_debug_switch_takes_only_zero_or_one(warm_child):
    stderr = run_attention_in_child(warm_child, "true")
    assert "Ignoring invalid value for boolean flag VELMORA_CUDNN_SDPA_DEBUG: truevalid values are 0 or 1." in stderr
    assert stderr.count("Ignoring invalid value") == 1
    assert "All tensors need to be on cuda device" not in stderr


# ---------------------------------------------------------------------------
# cuDNN road (needs a device).
# ---------------------------------------------------------------------------


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("is_causal", [False, True])
def test_cuda_matches_torch_attention(dtype, is_causal):
    q, k, v = qkv("cuda", dtype, s_q=128, s_k=128, head_dim=64, value_dim=64)
    out = ops.cudnn_scaled_dot_product_attention(q, k, v, None, 0.0, is_causal, None)
    expected = F.scaled_dot_product_attention(q.float(), k.float(), v.float(), is_causal=is_causal)
    torch.testing.assert_close(out.float(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_cuda_tensors_on_another_device():
    q, k, v = qkv("cuda:1", torch.float16, s_q=128, s_k=128, head_dim=64, value_dim=64)
    out = ops.cudnn_scaled_dot_product_attention(q, k, v, None, 0.0, False, None)
    assert out.device == torch.device("cuda", 1)
    expected = F.scaled_dot_product_attention(q.float(), k.float(), v.float())
    torch.testing.assert_close(out.float(), expected, atol=2e-2, rtol=2e-2)


@requires_cuda
def test_cuda_with_mask_is_torch_attention():
    q, k, v = qkv("cuda", torch.float16, s_q=64, s_k=64, head_dim=64, value_dim=64)
    mask = torch.rand(64, 64, device="cuda") > 0.5
    out = ops.cudnn_scaled_dot_product_attention(q, k, v, mask)
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q, k, v, attn_mask=mask))


@requires_cuda
@pytest.mark.parametrize("cpu_tensor", ["key", "value"])
def test_cuda_query_with_a_cpu_operand_never_reaches_cudnn(cpu_tensor):
    q, k, v = qkv("cuda", torch.float16, s_q=64, s_k=64, head_dim=64, value_dim=64)
    tensors = {"key": k, "value": v}
    tensors[cpu_tensor] = tensors[cpu_tensor].cpu()
    # PyTorch's attention refuses the mix with its own error.
    with pytest.raises(RuntimeError):
        ops.cudnn_scaled_dot_product_attention(q, tensors["key"], tensors["value"])


@requires_cuda
def test_cuda_three_dimensional_inputs_take_torch_attention():
    q, k, v = (t[0] for t in qkv("cuda", torch.float16, s_q=64, s_k=64, head_dim=64, value_dim=64))
    out = ops.cudnn_scaled_dot_product_attention(q, k, v)
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q, k, v))


@requires_cuda
@pytest.mark.parametrize("kv_batch", [1, 0])
def test_cuda_key_and_value_of_another_batch_take_torch_attention(kv_batch):
    q, _, _ = qkv("cuda", torch.float16, s_q=64, s_k=64, head_dim=64, value_dim=64)
    k = torch.randn(kv_batch, *q.shape[1:], device="cuda", dtype=torch.float16)
    v = torch.randn_like(k)
    if kv_batch == 1:
        # PyTorch's attention broadcasts a batch of one.
        torch.testing.assert_close(
            ops.cudnn_scaled_dot_product_attention(q, k, v), F.scaled_dot_product_attention(q, k, v)
        )
    else:
        with pytest.raises(RuntimeError):
            ops.cudnn_scaled_dot_product_attention(q, k, v)


@requires_cuda
@pytest.mark.parametrize(
    "k_shape, v_shape",
    [
        ((2, 8, 128, 64), (2, 8, 96, 64)),  # value shorter than key
        ((2, 2, 128, 64), (2, 2, 128, 64)),  # grouped key/value heads
        ((2, 8, 128, 32), (2, 8, 128, 64)),  # key head size below the query's
    ],
)
def test_cuda_mismatched_sizes_take_torch_attention(k_shape, v_shape):
    gen = torch.Generator().manual_seed(3)
    q = torch.randn(2, 8, 64, 64, generator=gen).to("cuda", torch.float16)
    k = torch.randn(*k_shape, generator=gen).to("cuda", torch.float16)
    v = torch.randn(*v_shape, generator=gen).to("cuda", torch.float16)
    try:
        expected = F.scaled_dot_product_attention(q, k, v)
    except RuntimeError:
        with pytest.raises(RuntimeError):
            ops.cudnn_scaled_dot_product_attention(q, k, v)
        return
    torch.testing.assert_close(ops.cudnn_scaled_dot_product_attention(q, k, v), expected)
