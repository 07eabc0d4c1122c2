#!/usr/bin/env bash
# Installs a Release build into a prefix, removes the build, and uses what
# was installed as a user would: the installed ecw on the sample photograph,
# a small C program built against the installed codec with pkg-config and
# with find_package(EcwCodec). Then builds the Debian package with cpack,
# checks that this machine has every package it depends on, installs it with
# dpkg into a root folder of its own (the machine's own /usr is not touched)
# and runs the ecw it installed.
#
#   scripts/test-install.sh [WORK]     WORK: a folder to use (default: a new
#                                      temporary one, removed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
work=${1:-}
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/ecw-install-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
jobs=${JOBS:-6}
build="$work/build" prefix="$work/prefix"
rm -rf "$build" "$prefix"

echo "== build and install into $prefix"
log="$work/build.log"
if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DECW_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target ecw ecwfilter; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ecwfilter_*.deb)
dpkg-deb --info "$deb" | grep -E "Package|Version|Depends"
mv "$deb" "$work/"
deb="$work/$(basename "$deb")"
rm -rf "$build" # nothing below may use the build tree

check_ecw() { # $1: the installed ecw
  local ecw=$1 out="$work/run"
  rm -rf "$out" && mkdir -p "$out"
  "$ecw" --version
  "$ecw" --version | grep -q "^plug-in [0-9.]* ${ecw%/bin/ecw}/"
  "$ecw" encode "$source/samples/flower.jpg" "$out/flower.ecw" -q
  "$ecw" info "$out/flower.ecw" | grep -q "756 x 504"
  "$ecw" decode "$out/flower.ecw" "$out/flower.png" --scale 1/4 -q
  "$ecw" compare "$source/samples/flower.jpg" "$out/flower.png" --fit --min 25 >/dev/null
  man -l "${ecw%/bin/ecw}/share/man/man1/ecw.1" >/dev/null 2>&1 || test -s "${ecw%/bin/ecw}/share/man/man1/ecw.1"
}
echo "== installed ecw"
check_ecw "$prefix/bin/ecw"
for lib in libecwfilter libecwcodec libhostkernel; do
  readelf -d "$prefix"/lib/$lib.so.0 | grep -q "SONAME.*$lib.so.0"
  readelf -d "$prefix"/lib/$lib.so.0 | grep -q 'RUNPATH.*\[\$ORIGIN\]'
done
readelf -d "$prefix/bin/ecw" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]'

echo "== a C program against the installed codec"
cat > "$work/version.c" <<'C'
#include <ecw_codec.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    NCSEcwCompressClient *client = NCSEcwCompressAllocClient();
    if (!client) return 1;
    NCSEcwCompressFreeClient(client);
    printf("codec %s\n", ecwCodecVersion());
    return strlen(ecwCodecVersion()) > 0 ? 0 : 1;
}
C
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c11 -Wall -Werror "$work/version.c" -o "$work/version-pkgconfig" $(pkg-config --cflags --libs ecwcodec) \
   -Wl,-rpath,"$(pkg-config --variable=libdir ecwcodec)"
"$work/version-pkgconfig"
mkdir -p "$work/consumer"
cp "$work/version.c" "$work/consumer/"
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(EcwCodec 0.2 REQUIRED)
add_executable(version version.c)
target_link_libraries(version PRIVATE ecw::codec)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/version"

echo "== the Debian package, installed into $work/root"
arch=$(dpkg --print-architecture)
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{print $1}'); do
  # With a second architecture (i386 for Wine) the name alone is ambiguous.
  dpkg -s "$dependency:$arch" >/dev/null 2>&1 || dpkg -s "$dependency" >/dev/null 2>&1 ||
    { echo "the package needs $dependency, which is not installed" >&2; exit 1; }
done
mkdir -p "$work/root/var/lib/dpkg/info" "$work/root/var/lib/dpkg/updates"
touch "$work/root/var/lib/dpkg/status"
# Its dependencies are the machine's (checked above), not in the new root.
dpkg --root="$work/root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
     -i "$deb" >/dev/null 2>&1
dpkg --root="$work/root" -s ecwfilter | grep -q "^Status: install ok installed"
check_ecw "$work/root/usr/bin/ecw"
echo "install test passed"
