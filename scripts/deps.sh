#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test everything.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
packages=(
  build-essential cmake ninja-build g++-multilib googletest
  libpng-dev libtiff-dev libjpeg-dev libjxl-testdata
  g++-mingw-w64-i686-posix mingw-w64-tools wine wine32:i386 locales
  clang libclang-rt-14-dev valgrind
  libgeotiff-dev gdal-bin libgdal-dev python3-gdal
  pkg-config dpkg-dev file man-db
)
# libgeotiff-dev (with PROJ): GeoTIFF tags in ecw; gdal-bin, libgdal-dev and
# python3-gdal: the GDAL driver and its tests.
# wine32 (the 32-bit Windows DLL's tests run under it) is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
