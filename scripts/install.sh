#!/usr/bin/env bash
# Builds velmora and installs it into an existing Python environment (ComfyUI's
# or diffusers' own), given by its interpreter. The environment must already
# hold torch 2.14.1 (the pin of requirements.txt) built for CUDA 13: velmora
# is compiled against that torch, so the build runs in the environment itself
# (pip's --no-build-isolation) rather than in an isolated one that would fetch
# the newest torch.
#
#   scripts/install.sh /path/to/python
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/install.sh PYTHON (the interpreter of the environment to install velmora into)" >&2
  exit 2
fi
PYTHON="$1"
# Its output, not its exit status: a program that ignores its arguments
# (/bin/true) exits 0.
if [[ "$("$PYTHON" -c 'print("python")' 2>/dev/null)" != python ]]; then
  echo "velmora: '$PYTHON' is not a Python interpreter" >&2
  exit 1
fi
torch_pin="$(sed -n 's/^torch==//p' "$ROOT/requirements.txt")"

# Prints what is wrong with the environment, or "ok" last (after anything
# importing torch may print).
check="$("$PYTHON" -W ignore - "$torch_pin" <<'EOF'
import sys

pin = sys.argv[1]

if sys.version_info[:2] != (3, 12):
    print("CPython 3.12 is required; %s is Python %d.%d" % (sys.executable, *sys.version_info[:2]))
    raise SystemExit
try:
    import torch
except Exception as error:
    print("torch does not import in %s (%s); install torch %s, its default CUDA 13 build, first"
          % (sys.executable, error, pin))
    raise SystemExit
# The release without its local label ("+cu130").
if str(torch.__version__).split("+")[0] != pin:
    print("torch %s is required (velmora is compiled against it); %s has torch %s"
          % (pin, sys.executable, torch.__version__))
elif not (torch.version.cuda or "").startswith("13."):
    print("torch's CUDA 13 build is required; the torch of %s is built for CUDA %s"
          % (sys.executable, torch.version.cuda or "none (a CPU-only build)"))
else:
    print("ok")
EOF
)" || true
if [[ "${check##*$'\n'}" != ok ]]; then
  echo "velmora: ${check:-$PYTHON failed while checking its Python version and torch}" >&2
  exit 1
fi
if ! "$PYTHON" -m pip --version >/dev/null 2>&1; then
  echo "velmora: pip is not installed in the environment of $PYTHON" >&2
  exit 1
fi

# The build requirements at the project's pins: the build backend, Cython,
# CMake, Ninja, and the cudnn-frontend headers (without their dependencies).
echo "velmora: installing the build requirements into the environment of $PYTHON"
mapfile -t build_requirements < <(grep -E '^(scikit-build-core|cython|cmake|ninja)==' "$ROOT/requirements.txt")
"$PYTHON" -m pip install -q "${build_requirements[@]}"
"$PYTHON" -m pip install -q --no-deps -r "$ROOT/requirements-headers.txt"

# The build requirements' cmake and ninja, also where the environment's
# scripts folder is not on PATH.
PATH="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
export PATH
# A build folder per environment: build/wheel belongs to scripts/setup.sh's
# environment, and CMake keeps the torch it found there.
prefix_hash="$("$PYTHON" -c 'import hashlib, os, sys; print(hashlib.sha256(os.path.realpath(sys.prefix).encode()).hexdigest()[:12])')"
build_dir="$ROOT/build/env-$prefix_hash"

echo "velmora: building (build folder $build_dir)"
start=$SECONDS
"$PYTHON" -m pip install -q --no-build-isolation --no-deps -C build-dir="$build_dir" "$ROOT"
echo "velmora: built and installed into the environment of $PYTHON in $((SECONDS - start)) s"
