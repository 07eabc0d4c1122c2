#!/usr/bin/env bash
# Builds the Windows package from the mingw build (build/mingw, or BUILD_DIR):
#   BUILD_DIR/package/ecwfilter-VERSION-win32.zip
# holding, in a folder of the same name, the plug-in, the codec and the host
# kernel DLLs and ecw.exe (stripped), INSTALL.txt, the project's licence when
# the repository has one (LICENSE) and THIRD-PARTY-NOTICES.txt (the runtime
# libraries linked into every binary). The debug information of each binary
# goes to BUILD_DIR/package/debug/NAME.debug, out of the zip; each stripped
# binary names its debug file (.gnu_debuglink). VERSION is the project's one
# version number, as CMake read it from the top CMakeLists.txt.
#   package-windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/mingw}
bin=$build/bin
for tool in i686-w64-mingw32-objcopy i686-w64-mingw32-strip cmake; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh" >&2; exit 1; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt: configure the mingw preset first" >&2; exit 1; }
binaries=(ecwfilter.dll ecwcodec.dll hostkernel.dll ecw.exe)
for f in "${binaries[@]}"; do
    [ -f "$bin/$f" ] || { echo "missing $bin/$f: build the mingw preset first" >&2; exit 1; }
done

name=ecwfilter-$version-win32
out=$build/package
stage=$out/$name
rm -rf "$stage" "$out/debug" "$out/$name.zip"
mkdir -p "$stage" "$out/debug"

for f in "${binaries[@]}"; do
    i686-w64-mingw32-objcopy --only-keep-debug "$bin/$f" "$out/debug/$f.debug"
    i686-w64-mingw32-strip --strip-all -o "$stage/$f" "$bin/$f"
    (cd "$out/debug" && i686-w64-mingw32-objcopy --add-gnu-debuglink="$f.debug" "../$name/$f")
done

crlf() { sed 's/$/\r/'; } # text files as Windows editors expect them

crlf > "$stage/INSTALL.txt" <<NOTE
ecwfilter $version for 32-bit Windows
=====================================

An ECW image-format plug-in for the host imaging toolkit, with the codec it
uses and the command-line program ecw.exe.

Which file goes where
---------------------
  hostkernel.dll   the host kernel's services. It belongs beside the host
                   program (the .exe that loads plug-ins); a host installation
                   normally has it already: keep the host's own copy.
  ecwfilter.dll    the plug-in. Copy it into the host's plug-ins folder.
  ecwcodec.dll     the ECW codec the plug-in uses. Copy it into the same
                   plug-ins folder, beside ecwfilter.dll.
  ecw.exe          the command-line program (optional). It loads the plug-in
                   beside itself: keep ecw.exe, ecwfilter.dll, ecwcodec.dll
                   and hostkernel.dll together in one folder, for example the
                   folder this package unpacks into. "ecw.exe --help" lists
                   its commands.

How a host finds the plug-in
----------------------------
The host loads every DLL of its plug-ins folder by its full path and looks
up the five entry points fltInfo, fltLoad, fltSave, fltGetDimension and
fltEnumDimensions by name (ordinals 1 to 5). Windows then looks for the
plug-in's own DLL, ecwcodec.dll, in the plug-in's folder first: that is why
the two go together. The plug-in takes the host kernel from the host
program, which is why hostkernel.dll stays beside the host. Restart the host
after copying the files.

Checking the installation
-------------------------
In the folder that holds all four files:
  ecw.exe --version
  ecw.exe info C:\\path\\to\\picture.ecw

Files with names outside the system code page
---------------------------------------------
The codec opens files by 8-bit names. A file whose name has characters the
system code page lacks is opened by its short (8.3) name; on a volume that
has no short names such a file cannot be opened, and ecw.exe says why.

Large images
------------
ecw.exe may use up to 4 GB of address space on 64-bit Windows (3 GB on
32-bit Windows started with /3GB). PNG, JPEG, TIFF and BMP are written as
the image is decoded (TIFF and BMP of more than 256 MB by ecw itself, TIFF
then uncompressed). Reading PNG, JPEG and BMP goes through decoders that hold
the whole image: up to 16384 x 16384 pixels; convert larger ones to TIFF,
which is read by strips.

Version $version. Debug information is not in this package: it is kept with
the build (NAME.debug for each binary).
NOTE

if [ -f LICENSE ]; then
    crlf < LICENSE > "$stage/LICENSE.txt"
else
    echo "note: the repository has no LICENSE file; the package carries no licence of the project's own" >&2
fi

{
    cat <<HEAD
Third-party notices for ecwfilter $version (32-bit Windows)
============================================================

Each binary of this package is linked statically (-static) with the runtime
libraries of the MinGW-w64 GCC cross-compiler it was built with:
- the MinGW-w64 runtime, including winpthreads (threads);
- GCC's libstdc++ and libgcc, under the GCC Runtime Library Exception.
No other library is included: images are read and written through the
Windows Imaging Component of the system.

Their copyright and licence terms follow, as the Debian packages that
provided them state them.

HEAD
    for doc in /usr/share/doc/mingw-w64-common/copyright /usr/share/doc/gcc-mingw-w64-base/copyright; do
        [ -f "$doc" ] || { echo "missing $doc: run scripts/deps.sh" >&2; exit 1; }
        printf '\n==== %s ====\n\n' "$(basename "$(dirname "$doc")")"
        cat "$doc"
    done
} | crlf > "$stage/THIRD-PARTY-NOTICES.txt"

(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$out/$name.zip"
