"""A short CPU demonstration of velmora on a machine without a GPU."""

import math

import torch

import velmora  # noqa: F401  (registers the velmora_cuda operators)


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

    timesteps = torch.tensor([0.0, 250.0, 999.0])
    print("timestep embedding on the CPU:")
    print(embed(timesteps, 3, half, 0, 0, *args))


if __name__ == "__main__":
    main()
