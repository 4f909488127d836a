# ---------------------------------------------------------------------------
# Shared set-up: tests import the installed velmora, never the source tree
# (which lacks the compiled modules). `python -m pytest` puts the working
# folder on sys.path; take the checkout's root off again.
# ---------------------------------------------------------------------------
import os
import sys

import pytest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.getcwd()) != REPO_ROOT]

# The tests compute on tiny tensors, where a pool of intra-op threads only
# adds start-up and contention on a busy machine. Set before torch loads, so
# that OpenMP and every child process see it too.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import torch  # noqa: E402

torch.set_num_threads(1)

# The CMake build folder that holds the test-only hooks library.
BUILD_DIR = os.environ.get("VELMORA_BUILD_DIR", os.path.join(REPO_ROOT, "build", "wheel"))


@pytest.fixture
def no_loaded_models():
    """Forgets the models a test loaded through ComfyUI's model manager."""
    yield
    from hosts import comfy_model_management

    comfy_model_management.current_loaded_models.clear()


@pytest.fixture(scope="session")
def test_hooks():
    """Loads the test-only operators (torch.ops.velmora_testing) built beside the extension."""
    import torch

    path = os.path.join(BUILD_DIR, "libvelmora_test_hooks.so")
    if not os.path.exists(path):
        pytest.fail(f"test hooks not built: {path} (run scripts/setup.sh)")
    torch.ops.load_library(path)
    return torch.ops.velmora_testing


requires_cuda = pytest.mark.skipif(
    not __import__("torch").cuda.is_available(), reason="needs a CUDA device"
)


# ---------------------------------------------------------------------------
# velmora.nn.modules and package-module tests: helpers importable by name.
# pytest runs with --import-mode=importlib, which puts no test folder on
# sys.path; the module tests import `flux_tiny` and `hosts.*` from here.
# ---------------------------------------------------------------------------
import os as _os
import sys as _sys

_TESTS_PYTHON_DIR = _os.path.dirname(_os.path.abspath(__file__))
if _TESTS_PYTHON_DIR not in _sys.path:
    _sys.path.insert(0, _TESTS_PYTHON_DIR)
# --- end of the velmora.nn.modules block -----------------------------------


_warm_child = None


def pytest_collection_modifyitems(session, config, items):
    global _warm_child
    needs_warm_child = [item for item in items if "warm_child" in getattr(item, "fixturenames", ())]
    if not needs_warm_child:
        return
    if config.pluginmanager.hasplugin("xdist"):
        # With --dist loadgroup the cases that fork from the warm interpreters
        # share one worker, so that only one worker pays for starting them.
        for item in needs_warm_child:
            item.add_marker(pytest.mark.xdist_group("warm_child"))
    # A pytest-xdist worker collects every test but runs only some: it starts
    # the interpreters at the first case that needs them. A single process
    # starts them now, beside the tests that run before that case, since they
    # take seconds to import torch.
    if not hasattr(config, "workerinput"):
        from warm_child import WarmChild

        _warm_child = WarmChild()


@pytest.fixture(scope="session")
def warm_child():
    """Forks a fresh process per case from an interpreter that has imported
    torch and Triton (see warm_child.py)."""
    global _warm_child
    if _warm_child is None:
        from warm_child import WarmChild

        _warm_child = WarmChild()
    yield _warm_child
    _warm_child.close()
    _warm_child = None
