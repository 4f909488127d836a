"""Times a Flux transformer before and after velmora's replacements.

Builds a diffusers FluxTransformer2DModel with random weights (nothing is
downloaded) at the size given on the command line, times the host model,
converts the same model in place (the replacements share the host's weights,
so the device holds one copy of them) and times it again. Then the linears of
the transformer blocks are quantised in place to FP8 layers and the model is
timed once more, against the bfloat16 host. With --comfy, the same for a
ComfyUI-form Flux stack.

Defaults: Flux-dev's shapes on a GPU, a small model on the CPU. Prints, per
row, the host's and velmora's time per forward pass (median after warm-up;
CUDA events on a GPU), their ratio (a speed-up, or a slow-down where velmora is
slower) and the largest difference of the outputs.
Host and velmora run in alternating rounds on the same weights, so that the
load of a shared machine falls on both alike.

On the CPU the FP8 rows cost what PyTorch's CPU _scaled_mm costs, which on
some CPUs is hundreds of times slower than a bfloat16 product: beyond the
tiny size, time the CPU with --no-fp8.

    python scripts/bench.py --threads 2                                  # Flux-dev shapes on a GPU
    python scripts/bench.py --device cpu --threads 2 --no-fp8 --comfy    # small size on the CPU, bfloat16 rows
    python scripts/bench.py --device cpu --threads 2 --size tiny --comfy # every row, FP8 included, on the CPU

Pin --threads: PyTorch's default, one thread per core, makes CPU times on a
shared machine follow its load.
"""

import argparse
import os
import statistics
import sys
import time

import torch

import velmora  # noqa: F401  (registers the velmora_cuda operators)

# The converters and the FP8 layer stand-in are shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import flux_tiny  # noqa: E402

from velmora.nn import modules as vm  # noqa: E402

SIZES = {
    # hidden, heads, double blocks, single blocks, image tokens, text tokens
    "tiny": dict(hidden=32, heads=2, double=1, single=1, img_tokens=16, txt_tokens=8),
    "small": dict(hidden=256, heads=4, double=2, single=4, img_tokens=256, txt_tokens=64),
    "moderate": dict(hidden=768, heads=6, double=4, single=8, img_tokens=1024, txt_tokens=128),
    "flux-dev": dict(hidden=3072, heads=24, double=19, single=38, img_tokens=4096, txt_tokens=512),
}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")
    parser.add_argument("--size", choices=sorted(SIZES), help="preset (default: flux-dev on a GPU, small on the CPU)")
    for name in ("hidden", "heads", "double", "single", "img-tokens", "txt-tokens"):
        parser.add_argument("--" + name, type=int, help="override the preset's value")
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--dtype", default="bfloat16", choices=["bfloat16", "float16", "float32"])
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--iters", type=int, default=10, help="timed runs per round")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds of host and velmora")
    parser.add_argument("--no-fp8", action="store_true",
                        help="skip the FP8 rows (on the CPU they cost what PyTorch's CPU _scaled_mm costs)")
    parser.add_argument("--comfy", action="store_true", help="also time the ComfyUI form")
    parser.add_argument("--threads", type=int,
                        help="CPU threads (default: PyTorch's, one per core; pin it on a shared machine)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    size = dict(SIZES[args.size or ("flux-dev" if args.device.startswith("cuda") else "small")])
    for key in size:
        value = getattr(args, key)
        if value is not None:
            size[key] = value
    if size["hidden"] % size["heads"]:
        parser.error("--hidden must be a multiple of --heads")
    args.sizes = size
    args.dtype = getattr(torch, args.dtype)
    return args


def rope_axes(head_dim):
    # Flux splits its 128-wide heads 16/56/56; keep those proportions, even widths.
    side = (head_dim * 7 // 16) // 2 * 2
    return (head_dim - 2 * side, side, side)


def synchronize(device):
    if device.type == "cuda":
        torch.cuda.synchronize(device)


def time_forward(run, device, warmup, iters):
    """Milliseconds of each of ``iters`` calls of run() after ``warmup`` calls, and the last output."""
    with torch.inference_mode():
        for _ in range(warmup):
            out = run()
        synchronize(device)
        times = []
        for _ in range(max(iters, 1)):
            if device.type == "cuda":
                start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
                start.record()
                out = run()
                end.record()
                end.synchronize()
                times.append(start.elapsed_time(end))
            else:
                start = time.perf_counter()
                out = run()
                times.append((time.perf_counter() - start) * 1e3)
    return times, out


class Conversion:
    """The replacements of a Flux model, switchable on and off.

    Both states share every weight: switching sets the host's children and
    attention processors back or forth, nothing is copied. A ComfyUI
    single-stream block takes its linear1's weight and bias when it is built
    (its qkv and MLP parameters are views of them), and linear1 takes them
    back when the host block runs it; so each switch to velmora builds those
    blocks anew. Alternating rounds of host and velmora keep a busy machine's
    drift out of their ratio.
    """

    def __init__(self, model, replacement_for=flux_tiny._replacement_for):
        attentions = [m for m in model.modules() if hasattr(m, "set_processor")]
        host_processors = [m.processor for m in attentions]
        plan = flux_tiny._plan(model, replacement_for)
        self.swaps = [(parent, child, module, cls, cls(module)) for parent, child, module, cls in plan]
        self.processors = [(m, host, m.processor) for m, host in zip(attentions, host_processors)]
        self.use(True)

    def use(self, velmora):
        for parent, child, host, cls, replacement in self.swaps:
            if velmora and cls is vm.SingleStreamBlock:
                replacement = cls(host)
            setattr(parent, child, replacement if velmora else host)
        for attn, host, ours in self.processors:
            attn.set_processor(ours if velmora else host)


def alternate(conversion, run, device, args):
    """Median times of host and velmora over alternating rounds, with their last outputs."""
    host_times, ours_times = [], []
    for _ in range(args.rounds):
        conversion.use(False)
        times, reference = time_forward(run, device, args.warmup, args.iters)
        host_times += times
        conversion.use(True)
        times, ours = time_forward(run, device, args.warmup, args.iters)
        ours_times += times
    return statistics.median(host_times), statistics.median(ours_times), reference, ours


def ratio_text(host_ms, ours_ms):
    """The ratio of the times as a speed-up or a slow-down of at least 1x, to
    three significant digits or more: a slow-down of 1000x is no "0.00x"."""
    ratio = host_ms / ours_ms
    word = "speed-up" if ratio >= 1 else "slow-down"
    ratio = max(ratio, 1 / ratio)
    digits = 2 if ratio < 10 else 1 if ratio < 100 else 0
    return f"{word:<9} {ratio:6.{digits}f}x"


def report(label, host_ms, ours_ms, ours, reference):
    diff = float((ours.float() - reference.float()).abs().max())
    scale = float(reference.float().abs().max())
    print(f"{label:<22} host {host_ms:10.2f} ms   velmora {ours_ms:10.2f} ms   "
          f"{ratio_text(host_ms, ours_ms)}   max |diff| {diff:.3e} (output scale {scale:.3e})", flush=True)


def quantize_blocks(model, dtype, block_lists):
    """FP8 layers in place of every nn.Linear inside the transformer blocks."""
    from hosts.package_layers import Fp8Linear

    for blocks in block_lists:
        targets = [(n, m) for n, m in blocks.named_modules() if type(m) is torch.nn.Linear]
        for name, linear in targets:
            parent_name, _, child = name.rpartition(".")
            parent = blocks.get_submodule(parent_name) if parent_name else blocks
            setattr(parent, child, Fp8Linear.from_linear(linear, dtype))


def wrap_fp8_layers(model):
    """Fp8QuantLinear around every FP8 layer that is called as a module."""
    from hosts.package_layers import Fp8Linear

    plan = [(n, m) for n, m in model.named_modules() if type(m) is Fp8Linear]
    for name, layer in plan:
        parent_name, _, child = name.rpartition(".")
        setattr(model.get_submodule(parent_name), child, vm.Fp8QuantLinear(layer))


def bench_diffusers(args, device):
    from diffusers import FluxTransformer2DModel

    s = args.sizes
    head_dim = s["hidden"] // s["heads"]
    gpu = device.type == "cuda"
    config = dict(
        patch_size=1,
        in_channels=64 if gpu else 16,
        num_layers=s["double"],
        num_single_layers=s["single"],
        attention_head_dim=head_dim,
        num_attention_heads=s["heads"],
        joint_attention_dim=4096 if gpu else s["hidden"],
        pooled_projection_dim=768 if gpu else 64,
        guidance_embeds=True,
        axes_dims_rope=rope_axes(head_dim),
    )
    torch.manual_seed(args.seed)
    # Built in place on the device, in the run's dtype: Flux-dev in float32
    # would not fit beside its bfloat16 copy.
    default_dtype = torch.get_default_dtype()
    torch.set_default_dtype(args.dtype)
    try:
        with device:
            model = FluxTransformer2DModel(**config).eval()
    finally:
        torch.set_default_dtype(default_dtype)
    side = max(int(s["img_tokens"] ** 0.5), 1)
    inputs = flux_tiny.tiny_flux_inputs(model, batch=args.batch, img_tokens=s["img_tokens"],
                                        txt_tokens=s["txt_tokens"], dtype=args.dtype)
    inputs["timestep"] = torch.full((args.batch,), 0.5, dtype=args.dtype)
    if "guidance" in inputs:
        inputs["guidance"] = torch.full((args.batch,), 4.0, dtype=args.dtype)
    inputs["img_ids"][:, 1] = torch.arange(s["img_tokens"]) // side
    inputs["img_ids"][:, 2] = torch.arange(s["img_tokens"]) % side
    inputs = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in inputs.items()}

    def run():
        return model(**inputs)[0]

    host_ms, ours_ms, reference, ours = alternate(Conversion(model), run, device, args)
    report(f"diffusers {str(args.dtype)[6:]}", host_ms, ours_ms, ours, reference)
    if not args.no_fp8:
        # In place, as an FP8 checkpoint loads: the bfloat16 host is gone from here on.
        quantize_blocks(model, args.dtype, (model.transformer_blocks, model.single_transformer_blocks))
        wrap_fp8_layers(model)
        times, fp8_out = time_forward(run, device, args.warmup, args.iters * args.rounds)
        report("diffusers fp8", host_ms, statistics.median(times), fp8_out, reference)
    del model


def bench_comfy(args, device):
    from hosts.comfy_flux_model import Flux

    s = args.sizes
    head_dim = s["hidden"] // s["heads"]
    gpu = device.type == "cuda"
    config = dict(flux_tiny.TINY_COMFY_CONFIG, in_channels=64 if gpu else 16, out_channels=64 if gpu else 16,
                  vec_in_dim=768 if gpu else 64, context_in_dim=4096 if gpu else s["hidden"],
                  hidden_size=s["hidden"], num_heads=s["heads"], depth=s["double"],
                  depth_single_blocks=s["single"], axes_dim=list(rope_axes(head_dim)))

    def build():
        torch.manual_seed(args.seed)
        default_dtype = torch.get_default_dtype()
        torch.set_default_dtype(args.dtype)
        try:
            with device:
                model = Flux(**config).eval()
        finally:
            torch.set_default_dtype(default_dtype)
        # ComfyUI leaves the RMS norm scales empty for the checkpoint to fill.
        with torch.no_grad():
            for name, p in model.named_parameters():
                if name.endswith(".scale"):
                    p.fill_(1.0)
        return model

    B, T, L = args.batch, s["img_tokens"], s["txt_tokens"]
    side = max(int(T**0.5), 1)
    gen = torch.Generator().manual_seed(1)
    img_ids = torch.zeros(B, T, 3)
    img_ids[..., 1] = torch.arange(T) // side
    img_ids[..., 2] = torch.arange(T) % side
    inputs = [
        torch.randn(B, T, config["in_channels"], generator=gen).to(args.dtype),
        img_ids,
        torch.randn(B, L, config["context_in_dim"], generator=gen).to(args.dtype),
        torch.zeros(B, L, 3),
        torch.full((B,), 0.5).to(args.dtype),
        torch.randn(B, config["vec_in_dim"], generator=gen).to(args.dtype),
        torch.full((B,), 4.0, dtype=args.dtype),
    ]
    inputs = [t.to(device) for t in inputs]
    model = build()

    def run():
        return model(*inputs)

    conversion = Conversion(model, flux_tiny._comfy_replacement_for)
    host_ms, ours_ms, reference, ours = alternate(conversion, run, device, args)
    report(f"comfy {str(args.dtype)[6:]}", host_ms, ours_ms, ours, reference)
    if not args.no_fp8:
        # The single-stream blocks take linear1's tensors when they are built:
        # quantise a fresh host first, then convert it.
        del model
        model = build()
        quantize_blocks(model, args.dtype, (model.double_blocks, model.single_blocks))
        flux_tiny.replace_comfy_layers(model)
        times, fp8_out = time_forward(run, device, args.warmup, args.iters * args.rounds)
        report("comfy fp8", host_ms, statistics.median(times), fp8_out, reference)
    del model


def main():
    args = parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    device = torch.device(args.device)
    s = args.sizes
    count = torch.get_num_threads()
    threads = f" ({count} thread{'' if count == 1 else 's'})" if device.type == "cpu" else ""
    name = torch.cuda.get_device_name(device) if device.type == "cuda" else "cpu"
    print(f"velmora bench on {name}{threads}: hidden {s['hidden']}, {s['heads']} heads, "
          f"{s['double']} double + {s['single']} single blocks, {s['img_tokens']} image + {s['txt_tokens']} text "
          f"tokens, batch {args.batch}, {str(args.dtype)[6:]}; median of {args.rounds} x {max(args.iters, 1)} "
          f"runs, {args.warmup} warm-up runs per round", flush=True)
    if not args.no_fp8 and device.type == "cuda" and torch.cuda.get_device_capability(device) < (8, 9):
        print("fp8 rows skipped: FP8 products need compute capability 8.9 or 9.0+", flush=True)
        args.no_fp8 = True
    bench_diffusers(args, device)
    if args.comfy:
        bench_comfy(args, device)


if __name__ == "__main__":
    main()
