"""velmora.kernels.configmemo across real processes: mode choice and persistence.

Each child is forked from the warm interpreter (warm_child.py) before velmora
is imported, so the switch is read at its own import, and interprets its
kernels on CPU tensors (TRITON_INTERPRET=1).
"""

import fcntl
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
import triton

CHILD = Path(__file__).resolve().parent / "configmemo_support" / "memo_child.py"
# base32 of sha256("velmora_triton_autotune"): the folder Triton's cache manager uses for that key.
MANAGER_DIR = "OTAUQTGUEFFCZVMGMR6DK6JEEL5ONHSJSTPFXHVAFLJM3ZBGVOJA"
KEY = "5be0" * 16

# Switch values whose truth the module must take, through a patched switch function.
_PATCHED_SWITCH = (
    "import velmora.kernels.utils as u, runpy, sys; "
    "u.enabled_triton_autotune_cache = lambda: {value}; "
    "sys.argv = [sys.argv[1]] + sys.argv[2:]; "
    "runpy.run_path(sys.argv[0], run_name='__main__')"
)


def start_child(warm_child, tmp_path, *args, switch="1", patched=None):
    env = dict(os.environ)
    env.update(TRITON_INTERPRET="1", TRITON_CACHE_DIR=str(tmp_path / "triton-cache"),
               VELMORA_TRITON_AUTOTUNE_CACHE=switch)
    if patched is None:
        return warm_child.start(script=CHILD, args=args, env=env, cwd=tmp_path)
    return warm_child.start(_PATCHED_SWITCH.format(value=patched), args=(CHILD, *args), env=env, cwd=tmp_path)


def child_report(child):
    done = child.wait()
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_child(warm_child, tmp_path, *args, switch="1", patched=None):
    return child_report(start_child(warm_child, tmp_path, *args, switch=switch, patched=patched))


def memo_path(tmp_path):
    return tmp_path / "triton-cache" / MANAGER_DIR / ("velmora_triton_autotune_" + KEY)


PLAIN = {"autotune_is_triton": True, "heuristics_is_triton": True, "has": []}
PERSISTENT = {"autotune_is_triton": False, "heuristics_is_triton": False,
              "has": ["CachedHeuristics", "ConfigMemo", "config_to_dict"]}


@pytest.mark.parametrize(
    "switch, patched, expected",
    [
        ("0", None, PLAIN),
        ("1", None, PERSISTENT),
        ("1", "None", PLAIN),
        ("1", "[]", PLAIN),
        ("0", "[0]", PERSISTENT),
    ],
    ids=["env-off", "env-on", "returns-None", "returns-empty", "returns-nonempty"],
)
def test_mode_is_chosen_at_import(warm_child, tmp_path, switch, patched, expected):
    assert run_child(warm_child, tmp_path, "mode", switch=switch, patched=patched) == expected


def _tune(warm_child, tmp_path, blocks, timings, sizes):
    spec = {"cache_key": KEY, "blocks": blocks, "timings": timings, "sizes": sizes}
    return run_child(warm_child, tmp_path, "tune", json.dumps(spec))


def _record(block):
    return ('{"kwargs": {"BLOCK_SIZE": %d}, "num_warps": 4, "num_ctas": 1, "num_stages": 3, "maxnreg": null}'
            % block)


def _name(n):
    return '"[%d, \\"torch.float32\\", \\"torch.float32\\", \\"torch.float32\\", \\"torch.int32\\"]"' % n


# The target the children claim (see memo_child.py), as the file spells it.
TARGET = '"target": {"backend": "cuda", "arch": 90, "warp_size": 32, "triton": "%s"}' % triton.__version__


def test_choice_persists_across_processes(warm_child, tmp_path):
    path = memo_path(tmp_path)
    blocks = [128, 256, 1024]

    first = _tune(warm_child, tmp_path, blocks, [3.0, 1.0, 2.0], [1000])
    assert first == {"bench_calls": 3, "values_ok": [True], "blocks_used": [256]}
    configs_data = '"configs_data": [%s], %s' % (", ".join(_record(b) for b in blocks), TARGET)
    expected = "{%s, %s: %s}" % (configs_data, _name(1000), _record(256))
    assert path.read_text() == expected

    # Timings that would now pick 128 are never asked for: the stored 256 runs.
    # Only the new size is tuned, and appended after the stored entry.
    second = _tune(warm_child, tmp_path, blocks, [1.0, 2.0, 3.0], [1000, 77])
    assert second == {"bench_calls": 3, "values_ok": [True, True], "blocks_used": [256, 128]}
    expected = "{%s, %s: %s, %s: %s}" % (configs_data, _name(1000), _record(256), _name(77), _record(128))
    assert path.read_text() == expected

    third = _tune(warm_child, tmp_path, blocks, [1.0, 2.0, 3.0], [1000, 77])
    assert third == {"bench_calls": 0, "values_ok": [True, True], "blocks_used": [256, 128]}
    assert path.read_text() == expected

    # A changed list of configurations makes the next process tune again and
    # store only its own choices.
    changed = [128, 256, 512, 1024]
    fourth = _tune(warm_child, tmp_path, changed, [4.0, 3.0, 1.0, 2.0], [1000])
    assert fourth == {"bench_calls": 4, "values_ok": [True], "blocks_used": [512]}
    configs_data = '"configs_data": [%s], %s' % (", ".join(_record(b) for b in changed), TARGET)
    assert path.read_text() == "{%s, %s: %s}" % (configs_data, _name(1000), _record(512))


def test_concurrent_tuners_lose_no_entry(warm_child, tmp_path):
    # Eight processes decorate the same kernel, then each tunes three sizes of
    # its own at the same moment: every store reads, merges and replaces the file.
    blocks = [128, 256, 1024]
    go = tmp_path / "go"
    children = []
    for i in range(8):
        spec = {"cache_key": KEY, "blocks": blocks, "timings": [3.0, 1.0, 2.0],
                "sizes": [1000 + 10 * i + r for r in range(3)],
                "ready_file": str(tmp_path / ("ready%d" % i)), "go_file": str(go)}
        children.append(start_child(warm_child, tmp_path, "tune", json.dumps(spec)))
    try:
        deadline = time.monotonic() + 300
        while not all((tmp_path / ("ready%d" % i)).exists() for i in range(8)):
            assert all(c.poll() is None for c in children), [c.wait().stderr for c in children]
            assert time.monotonic() < deadline
            time.sleep(0.05)
        go.touch()
        for child in children:
            assert child_report(child)["values_ok"] == [True] * 3
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()

    doc = json.loads(memo_path(tmp_path).read_text())
    tuned = sorted(json.loads(name)[0] for name in doc if name.startswith("["))
    assert tuned == sorted(1000 + 10 * i + r for i in range(8) for r in range(3))


def wait_for_ready(writer, timeout=300):
    deadline = time.monotonic() + timeout
    with open(writer.stdout_path) as out:
        while True:
            line = out.readline()
            if line.endswith("\n"):
                return line
            assert writer.poll() is None, writer.wait().stderr
            assert time.monotonic() < deadline
            out.seek(0)
            time.sleep(0.005)


def test_killed_writer_leaves_a_whole_file(warm_child, tmp_path):
    path = memo_path(tmp_path)
    spec = {"cache_key": KEY, "blocks": [128, 256, 1024], "entries": 5000}
    for delay in (0.0, 0.02, 0.1):
        writer = start_child(warm_child, tmp_path, "rewrite", json.dumps(spec))
        try:
            # From "ready" on the writer rewrites the 5000-entry file back to back.
            assert wait_for_ready(writer) == "ready\n"
            time.sleep(delay)
        finally:
            writer.kill()
            writer.wait()
        doc = json.loads(path.read_text())
        assert doc.pop("configs_data") == json.loads("[%s]" % ", ".join(_record(b) for b in spec["blocks"]))
        assert doc.pop("target")["arch"] == 90
        assert len(doc) >= 5001

    # The killed writer's lock died with it: the next process stores as usual.
    after = _tune(warm_child, tmp_path, [128, 256, 1024], [3.0, 1.0, 2.0], [7])
    assert after["bench_calls"] == 3
    doc = json.loads(path.read_text())
    tuned = [json.loads(name)[0] for name in doc if name.startswith("[")]
    assert 7 in tuned and len(tuned) >= 5002


@pytest.mark.parametrize("freed", [True, False], ids=["lock-freed", "lock-still-held"])
def test_choice_waiting_for_the_lock_is_stored_at_exit(tmp_path, freed):
    # A real interpreter, not a fork of the warm one: only a normal exit runs
    # the exit hooks.
    path = memo_path(tmp_path)
    lock = path.parent / (path.name + ".lock")
    lock.parent.mkdir(parents=True)
    spec = {"cache_key": KEY, "blocks": [128, 256, 1024], "timings": [3.0, 1.0, 2.0], "sizes": [1000],
            "lock_timeout": 0.1, "tuned_file": str(tmp_path / "tuned"), "exit_file": str(tmp_path / "exit")}
    env = dict(os.environ)
    env.update(TRITON_INTERPRET="1", TRITON_CACHE_DIR=str(tmp_path / "triton-cache"),
               VELMORA_TRITON_AUTOTUNE_CACHE="1")
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(lock, "a") as held, open(out, "w") as out_file, open(err, "w") as err_file:
        # This test is the peer that holds the lock while the child tunes.
        fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        child = subprocess.Popen([sys.executable, str(CHILD), "tune", json.dumps(spec)], env=env,
                                 cwd=tmp_path, stdout=out_file, stderr=err_file)
        try:
            deadline = time.monotonic() + 300
            while not (tmp_path / "tuned").exists():
                assert child.poll() is None, err.read_text()
                assert time.monotonic() < deadline
                time.sleep(0.01)
            assert not path.exists()
            if freed:
                fcntl.flock(held.fileno(), fcntl.LOCK_UN)
            (tmp_path / "exit").touch()
            assert child.wait(300) == 0, err.read_text()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    report = json.loads(out.read_text().strip().splitlines()[-1])
    assert report == {"bench_calls": 3, "values_ok": [True], "blocks_used": [256]}
    warned = err.read_text()
    assert warned.count("RuntimeWarning: velmora:") == 1
    assert ("RuntimeWarning: velmora: Triton autotune cache file velmora_triton_autotune_%s: choices kept in "
            "memory for now; the next launch of this kernel that finds the lock free stores them, or else the "
            "interpreter's normal exit if the lock is free by then (%s is still held by another process after "
            "0.1 s; this process stops waiting for it)" % (KEY, lock)) in warned
    if freed:
        configs_data = '"configs_data": [%s], %s' % (", ".join(_record(b) for b in spec["blocks"]), TARGET)
        assert path.read_text() == "{%s, %s: %s}" % (configs_data, _name(1000), _record(256))
    else:
        # Nothing is written behind the holder's back, not even at exit.
        assert not path.exists()
