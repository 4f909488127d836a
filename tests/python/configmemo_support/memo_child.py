"""Child process for the configmemo tests; prints one JSON report on its last line.

    memo_child.py mode
        which names velmora.kernels.configmemo offers in this process's mode
    memo_child.py tune '{"cache_key": ..., "blocks": [...], "timings": [...], "sizes": [...]}'
        decorate a fresh add kernel with cached_autotune, launch it once per size; with
        "ready_file" and "go_file", create the first once decorated and wait for the second;
        with "tuned_file" and "exit_file", likewise after the launches, before exiting;
        "lock_timeout" replaces how long a store waits for the store lock
    memo_child.py rewrite '{"cache_key": ..., "blocks": [...], "entries": N}'
        store N entries, print "ready", then keep adding one entry and storing all until killed

The parent sets TRITON_INTERPRET, TRITON_CACHE_DIR and the autotune cache switch.
"""

import json
import os
import sys
import time

import triton

from velmora.kernels import configmemo


def mode():
    return {
        "autotune_is_triton": configmemo.cached_autotune is triton.autotune,
        "heuristics_is_triton": configmemo.cached_heuristics is triton.heuristics,
        "has": sorted(n for n in ("config_to_dict", "ConfigMemo", "CachedHeuristics") if hasattr(configmemo, n)),
    }


# Every child claims the same GPU target, whatever the machine has.
TARGET = {"backend": "cuda", "arch": 90, "warp_size": 32, "triton": triton.__version__}


def make_tuner(spec, bench):
    import memo_kernels

    configmemo._target_identity = lambda: dict(TARGET)
    return configmemo.cached_autotune(
        memo_kernels.block_configs(spec["blocks"]), key=["n"], do_bench=bench
    )(memo_kernels.make_kernel(spec["cache_key"]))


def handshake(signal_file, wait_file):
    open(signal_file, "w").close()
    while not os.path.exists(wait_file):
        time.sleep(0.001)


def tune(spec):
    import memo_kernels

    if "lock_timeout" in spec:
        configmemo._LOCK_TIMEOUT_S = spec["lock_timeout"]
    bench = memo_kernels.ScriptedBench(spec["timings"])
    tuner = make_tuner(spec, bench)
    if "go_file" in spec:
        # Decorated (the file is read) before any sibling stores, as processes
        # that start together would be.
        handshake(spec["ready_file"], spec["go_file"])
    runs = [memo_kernels.launch(tuner, n) for n in spec["sizes"]]
    if "exit_file" in spec:
        handshake(spec["tuned_file"], spec["exit_file"])
    return {
        "bench_calls": bench.calls,
        "values_ok": [ok for ok, _ in runs],
        "blocks_used": [block for _, block in runs],
    }


def rewrite(spec):
    import memo_kernels

    tuner = make_tuner(spec, memo_kernels.ScriptedBench([1.0]))
    memo_kernels.launch(tuner, 1)
    dtypes = next(iter(tuner.cache))[1:]
    # Sizes far from any a test tunes.
    for n in range(10**6, 10**6 + spec["entries"]):
        tuner.cache[(n,) + dtypes] = tuner.configs[n % len(tuner.configs)]
    memo_kernels.launch(tuner, 1)  # the cache grew: the whole file is written
    print("ready", flush=True)
    n = 10**6 + spec["entries"]
    while True:
        tuner.cache[(n,) + dtypes] = tuner.configs[n % len(tuner.configs)]
        memo_kernels.launch(tuner, 1)
        n += 1


if __name__ == "__main__":
    command = {"mode": lambda: mode(), "tune": lambda: tune(json.loads(sys.argv[2])),
               "rewrite": lambda: rewrite(json.loads(sys.argv[2]))}[sys.argv[1]]
    print(json.dumps(command()))
