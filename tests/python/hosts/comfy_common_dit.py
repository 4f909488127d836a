"""ComfyUI's `rms_norm`, a stand-in for the tests.

Mirrors comfy/ldm/common_dit.py of comfyanonymous/ComfyUI at revision
0c853f330c1626416622650cd2b3c0053823258e (the pinned revision's file is not
stored), on a torch that has torch.nn.functional.rms_norm and outside
TorchScript tracing, where ComfyUI calls that function;
`comfy.ops.cast_to(weight, dtype=x.dtype, device=x.device)` is
`weight.to(dtype=x.dtype, device=x.device)`.
"""

import torch


def rms_norm(x, weight=None, eps=1e-6):
    # torch.nn.functional.rms_norm exists on every torch we support.
    if weight is None:
        return torch.nn.functional.rms_norm(x, (x.shape[-1],), eps=eps)
    return torch.nn.functional.rms_norm(
        x, weight.shape, weight=weight.to(dtype=x.dtype, device=x.device), eps=eps
    )
