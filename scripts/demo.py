"""A short CPU demonstration of velmora on a machine without a GPU.

Builds a tiny diffusers Flux transformer with random weights, swaps its
timestep projection and norms for velmora's replacements, and compares the
two models' outputs.
"""

import math
import os
import sys

import torch

import velmora  # noqa: F401  (registers the velmora_cuda operators)

# The tiny model and its converter are shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import flux_tiny  # noqa: E402


def main():
    ops = sorted(
        name.split("::", 1)[1]
        for name in torch._C._dispatch_get_all_op_names()
        if name.startswith("velmora_cuda::")
    )
    print(f"velmora_cuda operators ({len(ops)}): {', '.join(ops)}")

    embed = torch.ops.velmora_cuda.cuda_timestep_embedding.default
    half = 4
    args = (torch.float32, torch.device("cpu"), False, -math.log(10000), float(half), 1.0, True)
    meta = embed(torch.empty(3, device="meta"), 3, half, 0, 0, *args)
    print(f"timestep embedding on meta tensors: shape {tuple(meta.shape)}, dtype {meta.dtype}")
    print("timestep embedding on the CPU:")
    print(embed(torch.tensor([0.0, 250.0, 999.0]), 3, half, 0, 0, *args))

    model = flux_tiny.build_tiny_flux()
    converted, counts = flux_tiny.converted_copy(model)
    inputs = flux_tiny.tiny_flux_inputs(model)
    with torch.no_grad():
        reference = model(**inputs)[0]
        ours = converted(**inputs)[0]
    replaced = ", ".join(f"{n} {name}" for name, n in sorted(counts.items()))
    print(f"tiny FluxTransformer2DModel: replaced {replaced}")
    print(
        f"output {tuple(ours.shape)}: max |difference| {float((ours - reference).abs().max()):.2e} "
        f"at output scale {float(reference.abs().max()):.2f}"
    )


if __name__ == "__main__":
    main()
