"""velmora.kernels.configmemo in its persistent mode, inside one process.

Kernels are interpreted (TRITON_INTERPRET=1) on CPU tensors, carry a cache key
given by the test and are timed by a scripted timing function; TRITON_CACHE_DIR
points at a temporary folder.
"""

import errno
import importlib
import importlib.util
import json
import os
import sys
import types
import warnings
from pathlib import Path

import pytest
import torch
import triton

SWITCH = "VELMORA_TRITON_AUTOTUNE_CACHE"
SUPPORT_DIR = Path(__file__).resolve().parent / "configmemo_support"
# base32 of sha256("velmora_triton_autotune"): the folder Triton's cache manager uses for that key.
MANAGER_DIR = "OTAUQTGUEFFCZVMGMR6DK6JEEL5ONHSJSTPFXHVAFLJM3ZBGVOJA"
KEY = "9f2c" * 16
BLOCKS = (128, 256, 1024)
# Scripted timings in config order: the first key tuned picks 256, the second 128.
TIMINGS = (3.0, 1.0, 2.0, 1.0, 2.0, 3.0)
F32_KEY = '"torch.float32", "torch.float32", "torch.float32", "torch.int32"'
# The GPU target every test runs "on" (read at the first launch); the machine may have none.
TARGET = {"backend": "cuda", "arch": 90, "warp_size": 32, "triton": triton.__version__}


def _load_support():
    name = "memo_kernels"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, SUPPORT_DIR / "memo_kernels.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


mk = _load_support()


@pytest.fixture(scope="module")
def memo():
    name = "velmora.kernels.configmemo"
    module = sys.modules.get(name)
    if module is None:
        old = os.environ.get(SWITCH)
        os.environ[SWITCH] = "1"
        try:
            module = importlib.import_module(name)
        finally:
            if old is None:
                del os.environ[SWITCH]
            else:
                os.environ[SWITCH] = old
    if not hasattr(module, "ConfigMemo"):
        pytest.fail("velmora.kernels.configmemo was imported in plain mode before these tests ran")
    _REAL["target_identity"] = module._target_identity
    return module


# What the module had before any test injected a target.
_REAL = {}


@pytest.fixture(autouse=True)
def injected_target(memo, monkeypatch):
    target = dict(TARGET)
    monkeypatch.setattr(memo, "_target_identity", lambda: dict(target))
    return target


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("TRITON_INTERPRET", "1")
    path = tmp_path / "triton-cache"
    monkeypatch.setenv("TRITON_CACHE_DIR", str(path))
    return path


def memo_file(cache_dir, key=KEY):
    return cache_dir / MANAGER_DIR / ("velmora_triton_autotune_" + key)


def make_tuner(memo, kernel, blocks=BLOCKS, timings=TIMINGS, key=("n",)):
    bench = mk.ScriptedBench(timings)
    configs = mk.block_configs(blocks)
    tuner = memo.cached_autotune(configs, key=list(key), warmup=None, rep=None, do_bench=bench)(kernel)
    return tuner, bench


def records(blocks):
    return [{"kwargs": {"BLOCK_SIZE": b}, "num_warps": 4, "num_ctas": 1, "num_stages": 3, "maxnreg": None}
            for b in blocks]


def key_name(n):
    return "[%d, %s]" % (n, F32_KEY)


def stored_doc(entries, configs_data=None, target=TARGET):
    """A cache document as the tuner writes it."""
    return {"configs_data": records(BLOCKS) if configs_data is None else configs_data, "target": target, **entries}


def write_doc(cache_dir, doc, key=KEY):
    path = memo_file(cache_dir, key)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return path


def runtime_warnings(caught):
    return [w for w in caught if issubclass(w.category, RuntimeWarning)]


# ---------------------------------------------------------------- config_to_dict


class _RaisingMaxnreg:
    kwargs = {"BLOCK_SIZE": 64}
    num_warps = 2
    num_ctas = 1
    num_stages = 2

    @property
    def maxnreg(self):
        raise RuntimeError("not readable")


@pytest.mark.parametrize(
    "config, expected",
    [
        (triton.Config({"BLOCK_SIZE": 64}, num_warps=2, num_stages=2),
         [("kwargs", {"BLOCK_SIZE": 64}), ("num_warps", 2), ("num_ctas", 1), ("num_stages", 2), ("maxnreg", None)]),
        (triton.Config({"BLOCK_SIZE": 64, "SPLIT": 4}, num_warps=8, num_ctas=2, num_stages=5, maxnreg=128),
         [("kwargs", {"BLOCK_SIZE": 64, "SPLIT": 4}), ("num_warps", 8), ("num_ctas", 2), ("num_stages", 5),
          ("maxnreg", 128)]),
        (types.SimpleNamespace(kwargs={"BLOCK_SIZE": 64}, num_warps=2, num_ctas=1, num_stages=2),
         [("kwargs", {"BLOCK_SIZE": 64}), ("num_warps", 2), ("num_ctas", 1), ("num_stages", 2)]),
        (_RaisingMaxnreg(),
         [("kwargs", {"BLOCK_SIZE": 64}), ("num_warps", 2), ("num_ctas", 1), ("num_stages", 2)]),
    ],
    ids=["maxnreg-none", "maxnreg-set", "no-maxnreg", "maxnreg-raises"],
)
def test_config_to_dict_record(memo, config, expected):
    first = memo.config_to_dict(config)
    second = memo.config_to_dict(config=config)
    assert list(first.items()) == expected
    assert first == second and first is not second
    # The record shares the config's own kwargs dict.
    assert first["kwargs"] is config.kwargs and second["kwargs"] is config.kwargs
    assert json.loads(json.dumps(first)) == first


def test_config_to_dict_missing_attribute_names_first_missing(memo):
    partial = types.SimpleNamespace(kwargs={}, num_ctas=1)
    with pytest.raises(AttributeError, match="num_warps"):
        memo.config_to_dict(partial)


# ---------------------------------------------------------------- decorator factories


class _Recorder:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


def _fn():
    return types.SimpleNamespace(arg_names=["x_ptr", "n"], cache_key="abc")


@pytest.mark.parametrize(
    "call_args, call_kwargs, positional_tail, keywords",
    [
        (("C", "K"), {}, (None, None), [("prune_configs_by", None), ("warmup", 25), ("rep", 100)]),
        (("C", "K", "P", "R", "S", "W", "N"), {}, ("R", "S"), [("prune_configs_by", "P"), ("warmup", "W"), ("rep", "N")]),
        (("C",), {"key": "K", "restore_value": "S", "do_bench": "B", "cache_results": True}, (None, "S"),
         [("prune_configs_by", None), ("warmup", 25), ("rep", 100), ("do_bench", "B"), ("cache_results", True)]),
    ],
    ids=["defaults", "all-positional", "extra-keywords"],
)
def test_cached_autotune_hands_arguments_to_configmemo(memo, monkeypatch, call_args, call_kwargs,
                                                       positional_tail, keywords):
    decorator = memo.cached_autotune(*call_args, **call_kwargs)
    # The class is looked up when the decorator is applied, not when it is made.
    monkeypatch.setattr(memo, "ConfigMemo", _Recorder)
    fn = _fn()
    built = decorator(fn)
    assert isinstance(built, _Recorder)
    assert built.args[:2] == (fn, fn.arg_names) and built.args[0] is fn
    assert built.args[2:] == ("C", "K") + positional_tail
    assert list(built.kwargs.items()) == keywords


def test_one_autotune_decorator_builds_independent_tuners_sharing_configs(memo, monkeypatch):
    configs, extra = ["c1", "c2"], {"do_bench": "B"}
    decorator = memo.cached_autotune(configs, ["n"], **extra)
    monkeypatch.setattr(memo, "ConfigMemo", _Recorder)
    first, second = decorator(_fn()), decorator(_fn())
    assert first is not second
    assert first.args[2] is configs and second.args[2] is configs
    # A constructor changing its keywords must not reach the next construction.
    first.kwargs["do_bench"] = "changed"
    assert decorator(_fn()).kwargs["do_bench"] == "B"


@pytest.mark.parametrize(
    "factory_call",
    [
        lambda m: m.cached_autotune("C"),
        lambda m: m.cached_autotune(*range(8)),
        lambda m: m.cached_autotune("C", "K", key="K2"),
        lambda m: m.cached_heuristics(),
        lambda m: m.cached_heuristics({}, {}),
        lambda m: m.cached_autotune("C", "K")(),
        lambda m: m.cached_heuristics({})(_fn(), None),
    ],
    ids=["autotune-1", "autotune-8", "autotune-dup-key", "heuristics-0", "heuristics-2", "decorator-0",
         "heur-decorator-2"],
)
def test_factories_reject_wrong_arguments(memo, factory_call):
    with pytest.raises(TypeError):
        factory_call(memo)


@pytest.mark.parametrize("factory", ["cached_autotune", "cached_heuristics"])
def test_decorator_needs_arg_names(memo, factory):
    decorator = memo.cached_autotune([], ["n"]) if factory == "cached_autotune" else memo.cached_heuristics({})
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == factory + ".<locals>.decorator"
    with pytest.raises(AttributeError, match="arg_names"):
        decorator(types.SimpleNamespace(cache_key="abc"))


# ---------------------------------------------------------------- CachedHeuristics


def test_cached_heuristics_key_and_launch(memo, cache_dir):
    kernel = mk.make_kernel("abc")
    heur = memo.cached_heuristics({"BLOCK_SIZE": lambda args: 256})(kernel)
    assert isinstance(heur, memo.CachedHeuristics) and isinstance(heur, triton.runtime.Heuristics)
    assert heur.fn is kernel
    assert heur.cache_key == "velmora_triton_heuristics_abc"
    # Computed once: a later change of the kernel's key does not reach it.
    kernel.cache_key = "other"
    assert heur.cache_key == "velmora_triton_heuristics_abc"
    nested = memo.CachedHeuristics(heur, kernel.arg_names, {})
    assert nested.cache_key == "velmora_triton_heuristics_velmora_triton_heuristics_abc"
    assert mk.launch(heur, 1000) == (True, 256)


def test_configmemo_over_cached_heuristics_names_file_after_it(memo, cache_dir):
    def stacked():
        heur = memo.cached_heuristics({"BLOCK_SIZE": lambda args: 256})(mk.make_kernel(KEY))
        bench = mk.ScriptedBench([2.0, 1.0])
        configs = [triton.Config({}, num_warps=2), triton.Config({}, num_warps=4)]
        tuner = memo.cached_autotune(configs, key=["n"], warmup=None, rep=None, do_bench=bench)(heur)
        return tuner, bench

    tuner, bench = stacked()
    assert tuner.cache_key == "velmora_triton_autotune_velmora_triton_heuristics_" + KEY
    assert mk.launch(tuner, 1000) == (True, 256)
    assert bench.calls == 2
    stored = json.loads(memo_file(cache_dir, "velmora_triton_heuristics_" + KEY).read_text())
    assert stored[key_name(1000)]["num_warps"] == 4

    again, bench = stacked()
    assert mk.launch(again, 1000) == (True, 256)
    assert bench.calls == 0 and again.best_config is again.configs[1]


@pytest.mark.parametrize("kernel_key", [None, 123], ids=["no-key", "non-string-key"])
def test_keyless_kernel_tunes_like_triton(memo, cache_dir, kernel_key):
    kernel = mk.make_kernel()
    if kernel_key is not None:
        kernel.cache_key = kernel_key
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        heur = memo.cached_heuristics({})(kernel)
        tuner, bench = make_tuner(memo, kernel)
        stacked, _ = make_tuner(memo, heur)
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(stacked, 1000) == (True, 256)
    assert not hasattr(heur, "cache_key")
    assert bench.calls == 3
    assert runtime_warnings(caught) == []
    assert not cache_dir.exists() or list(cache_dir.rglob("*")) == []


# ---------------------------------------------------------------- ConfigMemo: storing and loading


def test_tunes_once_then_loads_and_appends(memo, cache_dir):
    tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
    assert tuner.cache == {} and tuner._cache_size == 0
    assert tuner.configs_data == records(BLOCKS)
    assert mk.launch(tuner, 1000) == (True, 256)
    assert bench.calls == 3
    path = memo_file(cache_dir)
    first_text = path.read_text()
    doc = json.loads(first_text)
    assert list(doc) == ["configs_data", "target", key_name(1000)]
    assert doc["target"] == TARGET
    assert doc[key_name(1000)] == records([256])[0]

    # Same key again: no tuning, no write.
    mtime = path.stat().st_mtime_ns
    assert mk.launch(tuner, 1000) == (True, 256)
    assert bench.calls == 3 and path.stat().st_mtime_ns == mtime

    # A new instance loads the stored choice and benchmarks nothing for it,
    # even though its own timings would pick another config.
    loaded, bench = make_tuner(memo, mk.make_kernel(KEY), timings=(1.0, 2.0, 3.0))
    key = (1000, "torch.float32", "torch.float32", "torch.float32", "torch.int32")
    assert list(loaded.cache) == [key] and loaded.cache[key] is loaded.configs[1]
    assert loaded._cache_size == 1
    assert mk.launch(loaded, 1000) == (True, 256)
    assert bench.calls == 0 and path.read_text() == first_text

    # A new key is tuned and the whole cache written, loaded entries first.
    assert mk.launch(loaded, 77) == (True, 128)
    assert bench.calls == 3
    doc = json.loads(path.read_text())
    assert list(doc) == ["configs_data", "target", key_name(1000), key_name(77)]
    assert doc[key_name(77)] == records([128])[0]


@pytest.mark.parametrize(
    "stored_configs_data",
    [records((128, 256, 512, 1024)), records((256, 128, 1024)), "absent"],
    ids=["other-configs", "reordered", "no-configs-data"],
)
def test_stale_file_is_ignored_then_replaced(memo, cache_dir, stored_configs_data):
    doc = {key_name(1000): records([1024])[0], key_name(5): records([1024])[0]}
    if stored_configs_data != "absent":
        doc = {"configs_data": stored_configs_data, "target": TARGET, **doc}
    path = write_doc(cache_dir, doc)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
        assert tuner.cache == {}
        assert mk.launch(tuner, 1000) == (True, 256)
    assert runtime_warnings(caught) == []
    assert bench.calls == 3
    assert json.loads(path.read_text()) == stored_doc({key_name(1000): records([256])[0]})


def test_entries_resolve_to_current_configs(memo, cache_dir):
    # Equal records resolve to the first such config; a record not offered any
    # more is dropped while the rest of the file still loads.
    blocks = (128, 256, 256)
    write_doc(cache_dir, {
        "configs_data": records(blocks),
        "target": TARGET,
        "[1, \"a\"]": records([256])[0],
        "[2]": records([64])[0],
        "[3]": "not a record",
        "[1024, 512]": records([128])[0],
    })
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner, _ = make_tuner(memo, mk.make_kernel(KEY), blocks=blocks)
    assert runtime_warnings(caught) == []
    assert list(tuner.cache) == [(1, "a"), (1024, 512)]
    assert tuner.cache[(1, "a")] is tuner.configs[1]
    assert tuner.cache[(1024, 512)] is tuner.configs[0]


def test_configs_with_maxnreg_load(memo, cache_dir):
    configs = mk.block_configs(BLOCKS, maxnreg=96)
    stored = [dict(r, maxnreg=96) for r in records(BLOCKS)]
    write_doc(cache_dir, stored_doc({"[7]": stored[2]}, configs_data=stored))
    tuner = memo.cached_autotune(configs, key=["n"], warmup=None, rep=None,
                                 do_bench=mk.ScriptedBench(TIMINGS))(mk.make_kernel(KEY))
    assert tuner.configs_data == stored
    assert tuner.cache == {(7,): configs[2]}


@pytest.mark.parametrize(
    "text",
    [
        "{not json",
        json.dumps(stored_doc({key_name(1000): records([1024])[0]}))[:60],
        b"\xff\xfe\x00garbage",
        "[1, 2, 3]",
        "null",
        json.dumps(stored_doc({"not json": records([128])[0]})),
        json.dumps(stored_doc({"5": records([128])[0]})),
        json.dumps(stored_doc({'"ab"': records([128])[0]})),
        json.dumps(stored_doc({"[[1, 2]]": records([128])[0]})),
    ],
    ids=["not-json", "truncated", "not-utf8", "array", "null", "name-not-json", "name-number", "name-string",
         "name-unhashable"],
)
def test_broken_file_is_a_miss_with_one_warning(memo, cache_dir, text):
    path = memo_file(cache_dir)
    path.parent.mkdir(parents=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    before = path.read_bytes()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
        assert tuner.cache == {}
        assert path.read_bytes() == before
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    found = runtime_warnings(caught)
    assert len(found) == 1 and "velmora_triton_autotune_" + KEY in str(found[0].message)
    assert bench.calls == 6
    assert json.loads(path.read_text()) == stored_doc({key_name(1000): records([256])[0], key_name(77): records([128])[0]})


def _decorate_within(seconds, memo):
    """make_tuner on a worker thread: a cache read that blocks shows as a timeout, not a hung run."""
    import threading

    outcome = {}

    def decorate():
        outcome["made"] = make_tuner(memo, mk.make_kernel(KEY))

    worker = threading.Thread(target=decorate, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "decorating the kernel blocked on the cache file"
    return outcome["made"]


@pytest.mark.parametrize("kind", ["fifo", "device", "oversized"])
def test_cache_path_that_is_no_readable_document_is_a_miss_with_one_warning(memo, cache_dir, monkeypatch, kind):
    path = memo_file(cache_dir)
    path.parent.mkdir(parents=True)
    if kind == "fifo":
        # Nobody writes into it: a blocking open or read would wait forever.
        os.mkfifo(path)
        reason = "not a regular file"
    elif kind == "oversized":
        monkeypatch.setattr(memo, "_MAX_DOCUMENT_BYTES", 64)
        path.write_text(json.dumps(stored_doc({key_name(1000): records([1024])[0]})))
        reason = "larger than 64 bytes"
    else:
        # A device behind a link is no cache file, whatever it reads as.
        path.symlink_to("/dev/null")
        reason = "not a regular file"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner, bench = _decorate_within(20, memo)
        assert tuner.cache == {}
        assert mk.launch(tuner, 1000) == (True, 256)
    found = runtime_warnings(caught)
    assert len(found) == 1 and reason in str(found[0].message)
    assert "velmora_triton_autotune_" + KEY in str(found[0].message)
    assert bench.calls == 3
    # The store replaced the odd file (or link) with a document of its own.
    assert not path.is_symlink()
    assert json.loads(path.read_text()) == stored_doc({key_name(1000): records([256])[0]})


# ---------------------------------------------------------------- ConfigMemo: failing stores


def _break_cache_dir(tuner, cache_dir):
    # Triton's manager writes through a temporary folder inside its directory;
    # a plain file in the directory's place makes every write fail.
    manager_dir = cache_dir / MANAGER_DIR
    for child in manager_dir.iterdir():
        child.unlink()
    manager_dir.rmdir()
    manager_dir.write_text("")


def test_unwritable_cache_warns_once_and_keeps_choices(memo, cache_dir):
    tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
    _break_cache_dir(tuner, cache_dir)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    found = runtime_warnings(caught)
    assert len(found) == 1 and "velmora_triton_autotune_" + KEY in str(found[0].message)
    assert bench.calls == 6 and len(tuner.cache) == 2


def test_unencodable_key_is_left_out(memo, cache_dir):
    # Keyed on a tensor: every launch brings a new key that JSON cannot hold.
    tuner, bench = make_tuner(memo, mk.make_kernel(KEY), key=("x_ptr",))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    found = runtime_warnings(caught)
    assert len(found) == 1 and "velmora_triton_autotune_" + KEY in str(found[0].message)
    assert bench.calls == 6
    # What is written still loads cleanly.
    assert json.loads(memo_file(cache_dir).read_text()) == stored_doc({})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again, _ = make_tuner(memo, mk.make_kernel(KEY), key=("x_ptr",))
    assert again.cache == {} and runtime_warnings(caught) == []


def test_key_that_changes_through_json_is_left_out(memo, cache_dir):
    # Tuple-valued kernel arguments give nested key tuples, which JSON reads back
    # as lists: stored, they would make the whole file unreadable.
    tuner, _ = make_tuner(memo, mk.make_kernel(KEY))
    tuner.cache[((1, 2), "torch.float32")] = tuner.configs[0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
    assert len(runtime_warnings(caught)) == 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again, _ = make_tuner(memo, mk.make_kernel(KEY))
    assert runtime_warnings(caught) == []
    assert list(again.cache) == [(1000, "torch.float32", "torch.float32", "torch.float32", "torch.int32")]


def test_unusable_cache_dir_at_decoration(memo, cache_dir):
    cache_dir.write_text("")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    assert len(runtime_warnings(caught)) == 1
    assert bench.calls == 6


def test_store_retries_only_when_cache_grows(memo, cache_dir):
    tuner, _ = make_tuner(memo, mk.make_kernel(KEY))
    puts = []

    def failing_put(data, filename, binary=True):
        puts.append(filename)
        raise OSError(28, "No space left on device")

    tuner.cache_mgr.put = failing_put
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        for n in (1000, 1000, 1000):
            assert mk.launch(tuner, n) == (True, 256)
        assert len(puts) == 1
        del tuner.cache_mgr.put
        assert mk.launch(tuner, 77) == (True, 128)
    doc = json.loads(memo_file(cache_dir).read_text())
    assert list(doc) == ["configs_data", "target", key_name(1000), key_name(77)]


class _FailingWrite:
    """A file whose write stores part of the data, then fails as a full or limited disk does."""

    def __init__(self, path, mode, error):
        self.file = open(path, mode)
        self.error = error

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.file.close()

    def write(self, data):
        self.file.write(data[:len(data) // 2])
        self.file.flush()
        raise self.error


@pytest.mark.parametrize(
    "where, error",
    [
        ("write", OSError(errno.ENOSPC, "No space left on device")),
        ("write", OSError(errno.EFBIG, "File too large")),
        ("open", OSError(errno.EDQUOT, "Disk quota exceeded")),
    ],
    ids=["write-enospc", "write-efbig", "open-edquot"],
)
def test_failed_store_leaves_no_temporary_folder(memo, cache_dir, monkeypatch, where, error):
    import triton.runtime.cache as triton_cache

    tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
    manager_dir = cache_dir / MANAGER_DIR
    # Other writers' folders: another process's; this process's for another file;
    # and ones other threads of this process made for their stores, yet empty or
    # holding part of this very file.
    pid = os.getpid()
    foreign = {manager_dir / "tmp.pid_1_x": memo_file(cache_dir).name,
               manager_dir / ("tmp.pid_%d_y" % pid): "velmora_triton_autotune_other",
               manager_dir / ("tmp.pid_%d_z" % pid): None,
               manager_dir / ("tmp.pid_%d_w" % pid): memo_file(cache_dir).name}
    for folder, name in foreign.items():
        folder.mkdir()
        if name is not None:
            (folder / name).write_text("{")

    def failing_open(path, mode="r", *args, **kwargs):
        if where == "open":
            raise error
        return _FailingWrite(path, mode, error)

    # Triton's manager looks ``open`` up in its module before the builtins.
    monkeypatch.setattr(triton_cache, "open", failing_open, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    found = runtime_warnings(caught)
    assert len(found) == 1 and os.strerror(error.errno) in str(found[0].message)
    assert bench.calls == 6 and len(tuner.cache) == 2
    assert sorted(p.name for p in manager_dir.iterdir()) == sorted(
        [memo_file(cache_dir).name + ".lock"] + [folder.name for folder in foreign])

    monkeypatch.delattr(triton_cache, "open")
    assert mk.launch(tuner, 5) == (True, 256)
    assert json.loads(memo_file(cache_dir).read_text()) == stored_doc(
        {key_name(1000): records([256])[0], key_name(77): records([128])[0], key_name(5): records([256])[0]})


def test_failed_store_spares_the_folder_of_another_threads_store(memo, cache_dir, monkeypatch):
    import threading

    import triton.runtime.cache as triton_cache

    other_key = "0d1e" * 16
    failing, failing_bench = make_tuner(memo, mk.make_kernel(KEY))
    other, _ = make_tuner(memo, mk.make_kernel(other_key))
    folder_made = threading.Event()
    failed = threading.Event()
    real_open = open

    def open_for_put(path, mode="r", *args, **kwargs):
        if os.path.basename(path) == memo_file(cache_dir).name:
            raise OSError(errno.ENOSPC, "No space left on device")
        # The other store has made its folder and is about to write into it.
        folder_made.set()
        assert failed.wait(60)
        return real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(triton_cache, "open", open_for_put, raising=False)
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.update(launched=mk.launch(other, 1000)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        worker.start()
        try:
            assert folder_made.wait(60)
            assert mk.launch(failing, 1000) == (True, 256)
        finally:
            failed.set()
            worker.join(60)
    assert outcome == {"launched": (True, 256)}
    found = runtime_warnings(caught)
    assert len(found) == 1 and "velmora_triton_autotune_%s: could not store" % KEY in str(found[0].message)
    assert failing_bench.calls == 3
    assert json.loads(memo_file(cache_dir, other_key).read_text()) == stored_doc({key_name(1000): records([256])[0]})
    # Both temporary folders are gone: the failed one removed, the other renamed out of and removed by its store.
    assert sorted(p.name for p in (cache_dir / MANAGER_DIR).iterdir()) == sorted(
        [memo_file(cache_dir).name + ".lock", memo_file(cache_dir, other_key).name,
         memo_file(cache_dir, other_key).name + ".lock"])


# ---------------------------------------------------------------- ConfigMemo: two writers


def test_two_tuners_on_one_key_merge_their_entries(memo, cache_dir):
    # Both load before either writes, as two processes starting together would.
    first, first_bench = make_tuner(memo, mk.make_kernel(KEY))
    second, second_bench = make_tuner(memo, mk.make_kernel(KEY), timings=(1.0, 2.0, 3.0))
    assert mk.launch(first, 1000) == (True, 256)
    assert mk.launch(second, 77) == (True, 128)
    path = memo_file(cache_dir)
    assert json.loads(path.read_text()) == stored_doc({key_name(1000): records([256])[0], key_name(77): records([128])[0]})

    # The second tuner took over the first one's choice instead of tuning it again.
    assert mk.launch(second, 1000) == (True, 256)
    assert second_bench.calls == 3

    assert mk.launch(first, 5) == (True, 128)
    doc = json.loads(path.read_text())
    assert set(doc) == {"configs_data", "target", key_name(1000), key_name(77), key_name(5)}
    assert doc[key_name(77)] == records([128])[0]
    assert first_bench.calls == 6
    # No temporary file is left beside the cache file and its lock.
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name, path.name + ".lock"]


def stores_two_keys_without_a_lock(tuner):
    """Tunes two new keys; their stores go ahead unlocked, with one warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
        assert mk.launch(tuner, 77) == (True, 128)
    found = runtime_warnings(caught)
    assert len(found) == 1 and "without a lock" in str(found[0].message)


def test_store_without_lock_warns_once_and_still_stores(memo, cache_dir, monkeypatch):
    import fcntl

    def no_locks(fd, operation):
        raise OSError(37, "No locks available")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    tuner, _ = make_tuner(memo, mk.make_kernel(KEY))
    stores_two_keys_without_a_lock(tuner)
    assert json.loads(memo_file(cache_dir).read_text()) == stored_doc(
        {key_name(1000): records([256])[0], key_name(77): records([128])[0]})


@pytest.fixture
def hold_lock(memo, cache_dir, monkeypatch):
    """Takes a key's store lock as a stalled peer would; closing the returned file lets go."""
    import fcntl

    # Choices left waiting by the test must not be stored at the end of the run.
    monkeypatch.setattr(memo, "_waiting_stores", {})
    held = []

    def hold(key=KEY):
        lock = Path(str(memo_file(cache_dir, key)) + ".lock")
        lock.parent.mkdir(parents=True, exist_ok=True)
        held.append(open(lock, "a"))
        fcntl.flock(held[-1].fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        return held[-1]

    yield hold
    for file in held:
        file.close()


def count_lock_tries(monkeypatch):
    """Records each flock() call: the list of the file descriptors tried."""
    import fcntl

    real_flock = fcntl.flock
    tries = []

    def counting_flock(fd, operation):
        tries.append(fd)
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", counting_flock)
    return tries


def test_lock_held_past_the_deadline_is_no_longer_waited_for(memo, cache_dir, monkeypatch, hold_lock):
    monkeypatch.setattr(memo, "_LOCK_TIMEOUT_S", 0.2)
    monkeypatch.setattr(memo, "_abandoned_locks", set())
    tries = count_lock_tries(monkeypatch)
    # The peer's entry, stored before it stalled in the middle of its next store.
    peer_doc = json.dumps(stored_doc({key_name(9): records([1024])[0]}))
    path = write_doc(cache_dir, peer_doc)
    held = hold_lock()
    tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tries.clear()
        assert mk.launch(tuner, 1000) == (True, 256)
        # The first store waited out the deadline...
        assert len(tries) > 1
        for n, block in ((77, 128), (5, 256)):
            tries.clear()
            assert mk.launch(tuner, n) == (True, block)
            # ...later ones only try the lock once.
            assert len(tries) == 1
    found = runtime_warnings(caught)
    assert len(found) == 1 and "stops waiting" in str(found[0].message)
    # Nothing is written behind the holder's back.
    assert path.read_text() == peer_doc
    assert bench.calls == 9

    # Another kernel's lock is waited for as before.
    other_key = "0d1e" * 16
    other_held = hold_lock(other_key)
    other, _ = make_tuner(memo, mk.make_kernel(other_key))
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        tries.clear()
        assert mk.launch(other, 1000) == (True, 256)
        assert len(tries) > 1
    other_held.close()

    # Once the holder lets go, the next store takes the lock and writes every choice kept.
    held.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tries.clear()
        assert mk.launch(tuner, 3) == (True, 128)
    assert runtime_warnings(caught) == [] and len(tries) == 1
    doc = json.loads(path.read_text())
    assert doc == stored_doc({key_name(9): records([1024])[0], key_name(1000): records([256])[0],
                              key_name(77): records([128])[0], key_name(5): records([256])[0],
                              key_name(3): records([128])[0]})


def waiting_message(lock_path, timeout):
    return ("velmora: Triton autotune cache file velmora_triton_autotune_%s: choices kept in memory for now; "
            "the next launch of this kernel that finds the lock free stores them, or else the interpreter's "
            "normal exit if the lock is free by then (%s is still held by another process after %g s; this "
            "process stops waiting for it)" % (KEY, lock_path, timeout))


@pytest.mark.parametrize("next_n, next_block", [(1000, 256), (77, 128)], ids=["stored-key", "new-key"])
def test_waiting_choices_are_stored_by_the_next_launch_that_finds_the_lock_free(
        memo, cache_dir, monkeypatch, hold_lock, next_n, next_block):
    monkeypatch.setattr(memo, "_LOCK_TIMEOUT_S", 0.05)
    monkeypatch.setattr(memo, "_abandoned_locks", set())
    tries = count_lock_tries(monkeypatch)
    held = hold_lock()
    path = memo_file(cache_dir)
    tuner, bench = make_tuner(memo, mk.make_kernel(KEY))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mk.launch(tuner, 1000) == (True, 256)
        # While the lock stays held, each launch tries it once more and writes nothing,
        # even one that tuned nothing.
        for _ in range(2):
            tries.clear()
            assert mk.launch(tuner, 1000) == (True, 256)
            assert len(tries) == 1 and not path.exists()
    assert [str(w.message) for w in runtime_warnings(caught)] == [waiting_message(held.name, 0.05)]
    assert list(memo._waiting_stores.values()) == [tuner]

    held.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tries.clear()
        assert mk.launch(tuner, next_n) == (True, next_block)
        assert len(tries) == 1
        entries = {key_name(1000): records([256])[0]}
        if next_n != 1000:
            entries[key_name(next_n)] = records([next_block])[0]
        assert json.loads(path.read_text()) == stored_doc(entries)
        # Nothing waits any more: a launch with nothing new leaves the lock alone.
        tries.clear()
        assert mk.launch(tuner, 1000) == (True, 256)
        assert tries == []
    assert runtime_warnings(caught) == [] and memo._waiting_stores == {}
    assert bench.calls == (3 if next_n == 1000 else 6)


@pytest.mark.parametrize("planted", ["dangling-symlink", "symlink-to-file", "fifo"])
def test_lock_file_is_never_opened_through_a_link_or_as_a_special_file(memo, cache_dir, tmp_path, planted):
    tuner, _ = make_tuner(memo, mk.make_kernel(KEY))
    lock = Path(str(memo_file(cache_dir)) + ".lock")
    lock.parent.mkdir(parents=True, exist_ok=True)
    target = tmp_path / "elsewhere"
    if planted == "dangling-symlink":
        lock.symlink_to(target)
    elif planted == "symlink-to-file":
        target.write_text("someone else's file")
        lock.symlink_to(target)
    else:
        os.mkfifo(lock)
    stores_two_keys_without_a_lock(tuner)
    # Nothing was created or changed through the link.
    if planted == "dangling-symlink":
        assert not os.path.lexists(target)
    elif planted == "symlink-to-file":
        assert target.read_text() == "someone else's file"
    assert json.loads(memo_file(cache_dir).read_text()) == stored_doc(
        {key_name(1000): records([256])[0], key_name(77): records([128])[0]})


# ---------------------------------------------------------------- ConfigMemo: GPU target and Triton version


@pytest.mark.parametrize(
    "other",
    [{"arch": 80}, {"backend": "hip", "arch": "gfx942", "warp_size": 64}, {"triton": "0.0.1"}, None],
    ids=["other-arch", "other-backend", "other-triton", "file-without-target"],
)
def test_choice_for_another_target_is_a_miss(memo, cache_dir, injected_target, other):
    tuner, _ = make_tuner(memo, mk.make_kernel(KEY))
    assert mk.launch(tuner, 1000) == (True, 256)
    path = memo_file(cache_dir)
    if other is None:
        doc = json.loads(path.read_text())
        del doc["target"]
        path.write_text(json.dumps(doc))
    else:
        injected_target.update(other)

    # Timings that pick 128: the stored 256 must not be launched unbenchmarked.
    moved, bench = make_tuner(memo, mk.make_kernel(KEY), timings=(1.0, 2.0, 3.0))
    assert mk.launch(moved, 1000) == (True, 128)
    assert bench.calls == 3
    assert json.loads(path.read_text()) == stored_doc({key_name(1000): records([128])[0]}, target=dict(TARGET, **(other or {})))

    # Launched again where it was, a key tuned elsewhere is tuned again too.
    if other is not None:
        injected_target.update(TARGET)
        back, bench = make_tuner(memo, mk.make_kernel(KEY))
        assert mk.launch(back, 1000) == (True, 256)
        assert bench.calls == 3


def test_target_identity_of_this_process(memo):
    identity = _REAL["target_identity"]()
    assert list(identity) == ["backend", "arch", "warp_size", "triton"]
    assert identity["triton"] == triton.__version__
    assert json.loads(json.dumps(identity)) == identity
    if torch.cuda.is_available():
        major, minor = torch.cuda.get_device_capability()
        assert identity["backend"] == "cuda" and identity["arch"] == 10 * major + minor
    else:
        # No driver: one identity that no GPU process writes.
        assert identity["backend"] is None


# ---------------------------------------------------------------- ConfigMemo: benchmarking function


@pytest.mark.parametrize(
    "timing_kwargs",
    [{}, {"warmup": 25, "rep": 100}, {"warmup": None, "rep": None}, {"warmup": 5, "rep": 7}],
    ids=["defaults", "default-values", "none", "other-values"],
)
def test_callers_do_bench_is_used_without_warning(memo, cache_dir, timing_kwargs):
    bench = mk.ScriptedBench(TIMINGS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner = memo.cached_autotune(mk.block_configs(BLOCKS), key=["n"], do_bench=bench,
                                     **timing_kwargs)(mk.make_kernel(KEY))
    assert [w for w in caught if issubclass(w.category, DeprecationWarning)] == []
    assert mk.launch(tuner, 1000) == (True, 256)
    assert bench.calls == 3


def test_default_benchmark_settings_do_not_warn(memo, cache_dir):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tuner = memo.cached_autotune(mk.block_configs(BLOCKS), key=["n"])(mk.make_kernel(KEY))
    assert [w for w in caught if issubclass(w.category, DeprecationWarning)] == []
    # Triton's own benchmarker, whose defaults these are.
    assert (tuner.num_warmups, tuner.num_reps, tuner._do_bench) == (None, None, None)
    with pytest.warns(DeprecationWarning):
        memo.cached_autotune(mk.block_configs(BLOCKS), key=["n"], warmup=5)(mk.make_kernel(KEY))
