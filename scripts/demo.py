"""A short CPU demonstration of velmora on a machine without a GPU.

Builds a tiny diffusers Flux transformer and a tiny ComfyUI-style Flux stack
with random weights, swaps their blocks and layers for velmora's
replacements, and compares each converted model's output with the original's.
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
    report("tiny FluxTransformer2DModel", counts, ours, reference)

    comfy = flux_tiny.build_tiny_comfy_flux()
    converted, counts = flux_tiny.converted_comfy_copy(comfy)
    inputs = flux_tiny.tiny_comfy_inputs(comfy)
    with torch.no_grad():
        reference = comfy(*inputs)
        ours = converted(*inputs)
    report("tiny ComfyUI Flux stack", counts, ours, reference)


def report(title, counts, ours, reference):
    replaced = ", ".join(f"{n} {name}" for name, n in sorted(counts.items()))
    print(f"{title}: replaced {replaced}")
    print(
        f"  output {tuple(ours.shape)}: max |difference| {float((ours - reference).abs().max()):.2e} "
        f"at output scale {float(reference.abs().max()):.2f}"
    )


if __name__ == "__main__":
    main()
