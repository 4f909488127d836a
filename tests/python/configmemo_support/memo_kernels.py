"""Triton kernel and launch helpers shared by the configmemo tests and their child processes.

Kernels run under TRITON_INTERPRET=1 on CPU tensors. Interpreted kernels have no
``cache_key`` and Triton cannot time them without a GPU, so the tests give each
kernel a key and time it with ``ScriptedBench``.
"""

import torch
import triton
import triton.language as tl


def _add(x_ptr, y_ptr, out_ptr, block_ptr, n, BLOCK_SIZE: tl.constexpr):
    pid = tl.program_id(0)
    offs = pid * BLOCK_SIZE + tl.arange(0, BLOCK_SIZE)
    mask = offs < n
    x = tl.load(x_ptr + offs, mask=mask)
    y = tl.load(y_ptr + offs, mask=mask)
    tl.store(out_ptr + offs, x + y, mask=mask)
    # Tells the caller which block size the launch really used.
    tl.store(block_ptr, BLOCK_SIZE)


def make_kernel(cache_key=None):
    """A fresh interpreted add kernel, carrying ``cache_key`` when one is given."""
    kernel = triton.jit(_add)
    if cache_key is not None:
        kernel.cache_key = cache_key
    return kernel


def block_configs(block_sizes, **options):
    return [triton.Config({"BLOCK_SIZE": b}, **options) for b in block_sizes]


class ScriptedBench:
    """Timing function for the autotuner.

    Runs the candidate once and reports ``timings[i]`` for the i-th candidate
    timed for a key (candidates are timed in the order of the config list).
    """

    def __init__(self, timings):
        self.timings = list(timings)
        self.calls = 0

    def __call__(self, kernel_call, quantiles):
        kernel_call()
        t = self.timings[self.calls % len(self.timings)]
        self.calls += 1
        return [t, t, t]


def launch(tuner, n):
    """Launch ``tuner`` over n elements; returns (values right, block size used)."""
    x = torch.arange(n, dtype=torch.float32)
    y = torch.full((n,), 0.25, dtype=torch.float32)
    out = torch.full((n,), -1.0, dtype=torch.float32)
    block = torch.zeros(1, dtype=torch.int32)
    grid = lambda meta: (triton.cdiv(n, meta["BLOCK_SIZE"]),)
    tuner[grid](x, y, out, block, n)
    return bool(torch.equal(out, x + y)), int(block.item())
