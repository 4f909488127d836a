"""scripts/install.sh refuses, before it installs anything, an environment it
cannot build velmora into. (Its build itself takes minutes and is not run here.)"""

import re
import subprocess
import venv
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install.sh"


def without_torch(tmp_path):
    # A CPython 3.12 environment that lacks torch.
    venv.EnvBuilder(with_pip=False).create(tmp_path / "env")
    return [str(tmp_path / "env" / "bin" / "python")]


CASES = {
    "no interpreter given": (lambda tmp_path: [], 2, "usage: scripts/install.sh PYTHON"),
    "not an interpreter": (lambda tmp_path: [str(tmp_path)], 1, "is not a Python interpreter"),
    "no torch there": (without_torch, 1, "torch does not import in .*install torch 2.14.1"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_install_refuses_an_environment_it_cannot_build_into(case, tmp_path):
    arguments, code, message = CASES[case]
    done = subprocess.run(["bash", str(SCRIPT), *arguments(tmp_path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == code, done.stderr
    assert re.search(message, done.stderr), done.stderr
    assert "installing" not in done.stdout
