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
# One pytest-xdist worker per core. --dist loadgroup keeps the tests marked
# with xdist_group on one worker each. "-n N" among the arguments overrides
# the count ("-n 0" runs every test in this process); "-p no:xdist" turns the
# plugin off.
parallel=(-n auto --dist loadgroup)
for arg in "$@"; do
  if [[ "$arg" == *no:xdist ]]; then
    parallel=()
  fi
done
# -P: never import the source tree in place of the installed package.
VELMORA_BUILD_DIR="$BUILD" "$PYTHON" -P -m pytest "${parallel[@]}" "$@" || status=1

# The benchmark is no timed test: one tiny CPU run shows that it still works.
echo "=== Benchmark smoke run (tiny, CPU) ==="
"$PYTHON" -P "$ROOT/scripts/bench.py" --device cpu --size tiny --rounds 1 --warmup 0 --iters 1 --comfy || status=1

exit $status
