"""Comparison helpers shared by the module-replacement tests."""

import torch


def rand(*shape, dtype=torch.float32, seed=1, scale=1.0):
    return (scale * torch.randn(*shape, generator=torch.Generator().manual_seed(seed))).to(dtype)


def randomize_(module, seed=0, scale=0.3):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.dtype.is_floating_point and p.element_size() > 1:
                noise = torch.randn(p.shape, generator=gen)
                p.copy_(1.0 + 0.1 * noise if name.endswith("scale") else scale * noise)
    return module


def run(module, *args, **kwargs):
    with torch.no_grad():
        return module(*args, **kwargs)


def rotary(tokens, head_dim):
    """diffusers' (cos, sin) rotary table for `tokens` positions, repeated per pair."""
    angles = torch.arange(tokens)[:, None] * torch.linspace(0.1, 1.0, head_dim // 2)[None]
    return angles.cos().repeat_interleave(2, -1), angles.sin().repeat_interleave(2, -1)


def assert_host_close(actual, expected, ulps=2.0):
    """float32 within 1e-5; reduced precision within a few ulps of the output's scale."""
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    if expected.dtype == torch.float32:
        torch.testing.assert_close(actual, expected, rtol=1e-5, atol=1e-5)
    else:
        ulp = torch.finfo(expected.dtype).eps * expected.float().abs().max().item()
        torch.testing.assert_close(actual.float(), expected.float(), rtol=2e-2, atol=ulps * ulp)
