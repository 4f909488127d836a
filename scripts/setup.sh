#!/usr/bin/env bash
# Creates the Python environment (outside the checkout, reused across runs),
# installs the pinned dependencies, then builds and installs velmora with its
# C++ tests. Pass --demo to run the CPU demonstration afterwards.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMORA_VENV:-$HOME/.cache/velmora/venv}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmora/ccache}"
# Paths relative to the checkout, so that another clone or worktree of the
# same sources hits the same cache entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

find_python312() {
  local candidate
  for candidate in "${VELMORA_PYTHON:-}" "$(command -v python3.12 || true)" \
      "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.12*/bin/python3.12; do
    if [[ -n "$candidate" && -x "$candidate" ]] &&
        "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Tools from the machine's package manager that the build wants.
missing=()
command -v ccache >/dev/null || missing+=(ccache)
[[ -f /usr/include/gtest/gtest.h ]] || missing+=(libgtest-dev)
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y -q "${missing[@]}" >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
  else
    echo "velmora: please install: ${missing[*]}" >&2
  fi
fi

if ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
  PYTHON312="$(find_python312)" || {
    echo "velmora: CPython 3.12 is required but none was found (tried python3.12 on PATH and pyenv's versions); set VELMORA_PYTHON to a 3.12 interpreter." >&2
    exit 1
  }
  rm -rf "$VENV"
  "$PYTHON312" -m venv "$VENV"
fi

# Install the pinned requirements only when they changed since the last run.
stamp="$VENV/.velmora-requirements"
wanted="$(cat "$ROOT/requirements.txt" "$ROOT/requirements-headers.txt" | sha256sum)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements.txt"
  "$VENV/bin/python" -m pip install -q --no-deps -r "$ROOT/requirements-headers.txt"
  echo "$wanted" > "$stamp"
fi

export PATH="$VENV/bin:$PATH"
echo "velmora: building (build folder $ROOT/build/wheel)"
start=$SECONDS
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.VELMORA_BUILD_TESTS=ON "$ROOT"
echo "velmora: built and installed in $((SECONDS - start)) s"

if [[ "${1:-}" == "--demo" ]]; then
  "$VENV/bin/python" "$ROOT/scripts/demo.py"
fi
