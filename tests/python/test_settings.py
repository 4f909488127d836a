"""Thread-local and environment settings, read through the test-only hooks."""

import threading

import pytest
import torch

ALGO_IDX = "velmora_cublaslt_matmul_algo_idx"
DISALLOW_FP16 = "velmora_disallow_fp16_compute_type_cublaslt"
CAST_ERROR = "Unable to cast Python instance of type "


def in_fresh_thread(fn):
    """Runs fn on a new thread, whose thread-local table starts empty."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except Exception as exc:  # handed back to the test thread
            outcome["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def read(hooks, reader, key, stored, default, accept_none=False):
    def body():
        if stored is not NOTHING:
            torch._C._stash_obj_in_tls(key, stored)
        return getattr(hooks, reader)(key, default, accept_none)

    return in_fresh_thread(body)


NOTHING = object()


@pytest.mark.parametrize(
    "reader,key,stored,expected",
    [
        ("tls_int", ALGO_IDX, NOTHING, 0),
        ("tls_int", ALGO_IDX, None, 0),
        ("tls_int", ALGO_IDX, 3, 3),
        ("tls_int", ALGO_IDX, True, 1),
        ("tls_int", ALGO_IDX, -2147483648, -2147483648),
        ("tls_bool", DISALLOW_FP16, NOTHING, False),
        ("tls_bool", DISALLOW_FP16, None, False),
        ("tls_bool", DISALLOW_FP16, 0, False),
        ("tls_bool", DISALLOW_FP16, 1, True),
        ("tls_bool", DISALLOW_FP16, True, True),
        ("tls_bool", DISALLOW_FP16, 2.5, True),
    ],
)
def test_values(test_hooks, reader, key, stored, expected):
    default = 0 if reader == "tls_int" else False
    assert read(test_hooks, reader, key, stored, default) == expected


@pytest.mark.parametrize(
    "reader,stored,type_name",
    [
        ("tls_int", 2.0, "<class 'float'>"),
        ("tls_int", 2147483648, "<class 'int'>"),
        ("tls_int", "3", "<class 'str'>"),
        ("tls_bool", "true", "<class 'str'>"),
    ],
)
def test_refused_conversions(test_hooks, reader, stored, type_name):
    default = 0 if reader == "tls_int" else False
    expected = "an int in the 32-bit range, or None" if reader == "tls_int" else "a bool (or a number), or None"
    with pytest.raises(RuntimeError) as info:
        read(test_hooks, reader, "velmora_setting", stored, default)
    # The binding layer's opening, then the setting and what it takes.
    assert str(info.value).splitlines()[0] == (
        CAST_ERROR + type_name + ": TLS object velmora_setting must hold " + expected)


def test_missing_and_none_without_default(test_hooks):
    with pytest.raises(RuntimeError, match="^TLS object velmora_setting value is not set"):
        read(test_hooks, "tls_int", "velmora_setting", NOTHING, None)
    with pytest.raises(RuntimeError, match="^TLS object velmora_setting is None"):
        read(test_hooks, "tls_int", "velmora_setting", None, None)
    assert read(test_hooks, "tls_int", "velmora_setting", None, 5, accept_none=True) is None
    assert read(test_hooks, "tls_bool", "velmora_setting", None, None, accept_none=True) is None


def test_other_threads_do_not_see_a_setting(test_hooks):
    def store_then_ask_another_thread():
        torch._C._stash_obj_in_tls(ALGO_IDX, 7)
        mine = test_hooks.tls_int(ALGO_IDX, 0, False)
        theirs = in_fresh_thread(lambda: test_hooks.tls_int(ALGO_IDX, 0, False))
        return mine, theirs

    assert in_fresh_thread(store_then_ask_another_thread) == (7, 0)


def test_a_change_is_seen_at_the_next_read(test_hooks):
    def body():
        torch._C._stash_obj_in_tls(ALGO_IDX, 1)
        first = test_hooks.tls_int(ALGO_IDX, 0, False)
        torch._C._stash_obj_in_tls(ALGO_IDX, 2)
        return first, test_hooks.tls_int(ALGO_IDX, 0, False)

    assert in_fresh_thread(body) == (1, 2)


@pytest.mark.parametrize(
    "text,default,expected",
    [("1", None, True), ("true", None, False), ("01", None, False), ("", True, False), ("0", True, False),
     (None, None, None), (None, True, True), (None, False, False)],
)
def test_environment_switch(test_hooks, monkeypatch, text, default, expected):
    if text is None:
        monkeypatch.delenv("VELMORA_GEMM_USE_FAST_ACCUM", raising=False)
    else:
        monkeypatch.setenv("VELMORA_GEMM_USE_FAST_ACCUM", text)
    assert test_hooks.env_bool("VELMORA_GEMM_USE_FAST_ACCUM", default) is expected
