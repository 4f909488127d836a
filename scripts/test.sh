#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest) and the Python tests (pytest),
# after making sure the environment and the build are up to date.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMORA_VENV:-$HOME/.cache/velmora/venv}"
BUILD="$ROOT/build/wheel"

"$ROOT/scripts/setup.sh" || exit 1
PYTHON="$VENV/bin/python"
CTEST="$("$PYTHON" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "ctest"))')"

# The tests compute on tiny tensors: more OpenMP threads only contend.
export OMP_NUM_THREADS=1

status=0
echo "=== C++ tests (ctest) ==="
"$CTEST" --test-dir "$BUILD" --output-on-failure || status=1

echo "=== Python tests (pytest) ==="
cd "$ROOT"
# -P: never import the source tree in place of the installed package.
VELMORA_BUILD_DIR="$BUILD" "$PYTHON" -P -m pytest "$@" || status=1

# The benchmark is no timed test: one tiny CPU run shows that it still works.
echo "=== Benchmark smoke run (tiny, CPU) ==="
"$PYTHON" -P "$ROOT/scripts/bench.py" --device cpu --size tiny --rounds 1 --warmup 0 --iters 1 --comfy || status=1

exit $status
