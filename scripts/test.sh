#!/usr/bin/env bash
# Builds every configuration and runs the whole test suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in dev asan tsan plain m32; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  scripts/check-test-names.sh --preset "$preset"
done
# A plain build, as someone building from the source would make it: no
# preset, the default generator, warnings not fatal (ECW_WERROR off). It must
# build natively (and pass its tests) and with the MinGW toolchain file.
jobs=$(nproc)
echo "== plain Release build (native), with its tests"
cmake -S . -B build/plain-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/plain-release -j "$jobs"
ctest --test-dir build/plain-release -j "$jobs" --output-on-failure
echo "== plain Release build (MinGW toolchain), build only"
cmake -S . -B build/plain-release-mingw -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-i686.cmake" >/dev/null
cmake --build build/plain-release-mingw -j "$jobs"
echo "== install: the installed ecw, a C program against the installed codec, the Debian package"
scripts/test-install.sh
echo "== fuzz (libFuzzer, ${FUZZ_SECONDS:-60}s per target)"
scripts/fuzz.sh
echo "== valgrind (end-to-end tests of the dev build)"
scripts/valgrind.sh
echo "== mingw (32-bit Windows DLLs under Wine)"
scripts/test-windows.sh
