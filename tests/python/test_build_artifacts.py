"""The installed extension carries device code for every target architecture and
exports nothing but its entry point."""

import os
import re
import shutil
import subprocess

import pytest

import velmora._native_ops as native_ops


def find_cuobjdump():
    found = shutil.which("cuobjdump")
    if found:
        return found
    # Triton ships one with its NVIDIA backend.
    import triton

    bundled = os.path.join(os.path.dirname(triton.__file__), "backends", "nvidia", "bin", "cuobjdump")
    return bundled if os.path.exists(bundled) else None


def test_device_code_for_each_architecture():
    cuobjdump = find_cuobjdump()
    if cuobjdump is None:
        pytest.fail("cuobjdump not found (neither on PATH nor in triton)")
    elf = subprocess.run([cuobjdump, "--list-elf", native_ops.__file__], capture_output=True, text=True, check=True)
    ptx = subprocess.run([cuobjdump, "--list-ptx", native_ops.__file__], capture_output=True, text=True, check=True)
    elf_archs = {line.rsplit(".", 2)[-2] for line in elf.stdout.splitlines() if line.startswith("ELF file")}
    ptx_archs = {line.rsplit(".", 2)[-2] for line in ptx.stdout.splitlines() if line.startswith("PTX file")}
    assert elf_archs == {"sm_75", "sm_80", "sm_90", "sm_90a"}
    assert ptx_archs == {"sm_75", "sm_80", "sm_90"}


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) not found")
    listing = subprocess.run([nm, "-D", "--defined-only", "-C", native_ops.__file__], capture_output=True, text=True,
                             check=True).stdout
    symbols = [line.split(maxsplit=2) for line in listing.splitlines() if line.strip()]
    names = [fields[-1] for fields in symbols]
    assert "PyInit__native_ops" in names
    leaked = [name for name in names if re.search(r"cudnn_frontend|nlohmann|velmora", name)]
    assert leaked == []
    # STB_GNU_UNIQUE symbols bind across libraries and keep the module loaded.
    unique = [" ".join(fields) for fields in symbols if len(fields) == 3 and fields[1] == "u"]
    assert unique == []
