#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in dev asan tsan m32; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "== fuzz (libFuzzer, ${FUZZ_SECONDS:-60}s per target)"
scripts/fuzz.sh
echo "== valgrind (end-to-end tests of the dev build)"
scripts/valgrind.sh
echo "== mingw (32-bit Windows DLLs under Wine)"
scripts/test-windows.sh
