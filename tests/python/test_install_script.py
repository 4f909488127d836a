"""scripts/install.sh refuses, before it installs anything, an environment it
cannot build velmora into. (Its build itself takes minutes and is not run here.)"""

import re
import subprocess
import venv
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install.sh"


def environment(tmp_path, torch_version=None, cuda=None):
    """A CPython 3.12 environment; with ``torch_version``, holding a stand-in
    torch package that reports that version and CUDA version."""
    venv.EnvBuilder(with_pip=False).create(tmp_path / "env")
    python = tmp_path / "env" / "bin" / "python"
    if torch_version is not None:
        site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True).stdout.strip()
        (Path(site) / "torch").mkdir()
        (Path(site) / "torch" / "__init__.py").write_text(
            "__version__ = %r\nclass version:\n    cuda = %r\n" % (torch_version, cuda))
    return [str(python)]


CASES = {
    "no interpreter given": (lambda tmp_path: [], 2, "usage: scripts/install.sh PYTHON"),
    "not an interpreter": (lambda tmp_path: [str(tmp_path)], 1, "is not a Python interpreter"),
    # Runs and exits 0 whatever it is given.
    "a program that is no Python": (lambda tmp_path: ["/bin/true"], 1, "'/bin/true' is not a Python interpreter"),
    "no torch there": (environment, 1, "torch does not import in .*install torch 2.14.1"),
    # The torch an isolated build would take.
    "a newer torch": (lambda tmp_path: environment(tmp_path, "2.15.0+cu130", "13.0"), 1,
                      "torch 2.14.1 is required .* has torch 2.15.0"),
    "another 2.14 release": (lambda tmp_path: environment(tmp_path, "2.14.2+cu130", "13.0"), 1,
                             "torch 2.14.1 is required .* has torch 2.14.2\\+cu130"),
    "a CPU-only torch": (lambda tmp_path: environment(tmp_path, "2.14.1+cpu"), 1,
                         "CUDA 13 build is required; .* none \\(a CPU-only build\\)"),
    "a CUDA 12 torch": (lambda tmp_path: environment(tmp_path, "2.14.1+cu126", "12.6"), 1,
                        "CUDA 13 build is required; .* built for CUDA 12.6"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_install_refuses_an_environment_it_cannot_build_into(case, tmp_path):
    arguments, code, message = CASES[case]
    done = subprocess.run(["bash", str(SCRIPT), *arguments(tmp_path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == code, done.stderr
    assert re.search(message, done.stderr), done.stderr
    assert "installing" not in done.stdout
