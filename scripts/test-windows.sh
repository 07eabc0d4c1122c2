#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLLs and tests with MinGW-w64 (preset
# `mingw`, build/mingw), runs the test suite under Wine in a fresh, throw-away
# Wine prefix, and checks the DLLs' export and import tables.
#
# Environment: ECW_WINE_JOBS (parallel tests, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-objdump i686-w64-mingw32-dlltool wine wineserver; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh" >&2; exit 1; }
done

# A fresh prefix per run: nothing from an earlier run or from the user's own
# ~/.wine can change what the tests see. Headless: no display, no Mono or
# Gecko installers.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ecw-wine.XXXXXX")
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Wine process takes its ANSI code page from the Unix locale: C.UTF-8 gives
# 1252 and working non-ASCII paths (C or a missing locale breaks them).
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

boot_pid=""
cleanup() {
    local status=$?
    [ -n "$boot_pid" ] && wait "$boot_pid" 2>/dev/null || true
    # Stops this prefix's server and every Wine process still running in it.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    exit $status
}
trap cleanup EXIT INT TERM

# Boot the prefix while the build runs. The server and wineboot are started
# detached from our pipes: otherwise Wine's background processes inherit
# ctest's pipes and every test waits for them.
# Bounded: a Wine that hangs here must fail the run, not stall CI.
(
    wineserver -p </dev/null >/dev/null 2>&1
    timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1
) &
boot_pid=$!

echo "== mingw: configure and build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw

echo "== mingw: export/import check self-test"
scripts/check-exports.sh --self-test

# Once the module and the codec are part of the build, the DLL must exist and pass.
bin=$root/build/mingw/bin
if [ -f Common/CMakeLists.txt ] && [ -f codec/CMakeLists.txt ]; then
    echo "== mingw: export and import tables"
    scripts/check-exports.sh "$bin/ecwfilter.dll" "$bin/hostkernel.dll"
    shipped=("$bin/ecwcodec.dll")
    [ -f tools/CMakeLists.txt ] && shipped+=("$bin/ecw.exe")
    scripts/check-exports.sh --dependencies "${shipped[@]}"
fi

wait "$boot_pid" || { echo "wineboot failed in $WINEPREFIX" >&2; exit 1; }
boot_pid=""

echo "== mingw: tests under Wine"
# The whole Windows stage stays within about 10 minutes even if Wine hangs.
timeout 600 ctest --preset mingw -j "${ECW_WINE_JOBS:-8}"
timeout 120 scripts/check-test-names.sh --preset mingw

if [ -f tools/CMakeLists.txt ]; then
    echo "== mingw: the package"
    package=$(scripts/package-windows.sh build/mingw | tail -1)
    scripts/check-package.sh "$package"
fi
