"""Child process for the configmemo tests; prints one JSON report on its last line.

    memo_child.py mode
        which names velmora.kernels.configmemo offers in this process's mode
    memo_child.py tune '{"cache_key": ..., "blocks": [...], "timings": [...], "sizes": [...]}'
        decorate a fresh add kernel with cached_autotune, launch it once per size

The parent sets TRITON_INTERPRET, TRITON_CACHE_DIR and the autotune cache switch.
"""

import json
import sys

import triton

from velmora.kernels import configmemo


def mode():
    return {
        "autotune_is_triton": configmemo.cached_autotune is triton.autotune,
        "heuristics_is_triton": configmemo.cached_heuristics is triton.heuristics,
        "has": sorted(n for n in ("config_to_dict", "ConfigMemo", "CachedHeuristics") if hasattr(configmemo, n)),
    }


def tune(spec):
    import memo_kernels

    bench = memo_kernels.ScriptedBench(spec["timings"])
    tuner = configmemo.cached_autotune(
        memo_kernels.block_configs(spec["blocks"]), key=["n"], warmup=None, rep=None, do_bench=bench
    )(memo_kernels.make_kernel(spec["cache_key"]))
    runs = [memo_kernels.launch(tuner, n) for n in spec["sizes"]]
    return {
        "bench_calls": bench.calls,
        "values_ok": [ok for ok, _ in runs],
        "blocks_used": [block for _, block in runs],
    }


if __name__ == "__main__":
    report = mode() if sys.argv[1] == "mode" else tune(json.loads(sys.argv[2]))
    print(json.dumps(report))
