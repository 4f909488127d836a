#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest) and the Python tests (pytest),
# after making sure the environment and the build are up to date.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMORA_VENV:-$HOME/.cache/velmora/venv}"
BUILD="$ROOT/build/wheel"

"$ROOT/scripts/setup.sh" || exit 1
export PATH="$VENV/bin:$PATH"

status=0
echo "=== C++ tests (ctest) ==="
ctest --test-dir "$BUILD" --output-on-failure -j4 || status=1

echo "=== Python tests (pytest) ==="
cd "$ROOT"
VELMORA_BUILD_DIR="$BUILD" "$VENV/bin/pytest" "$@" || status=1

exit $status
