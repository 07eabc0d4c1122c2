#!/bin/sh
# Encodes the bench photos at several ratios with two codec_bench binaries
# and compares the files byte for byte, then decodes each file with both,
# in full and as a 1/8 view, and compares the pixels: a speed or structure
# change to the encoder or the decoder must not change its output.
# Usage: bench/check-identical.sh REF_CODEC_BENCH NEW_CODEC_BENCH [PHOTO_DIR]
set -u
ref=$1
new=$2
dir=${3:-build/dev/bench-work}
# codec_bench loads the codec library from its build directory: a copied
# binary still loads the library it was built beside, so the reference must
# be built in a build directory of its own.
lib() { ldd "$1" 2>/dev/null | awk '/libecwcodec/ {print $3}'; }
if [ -n "$(lib "$ref")" ] && [ "$(lib "$ref")" = "$(lib "$new")" ]; then
    echo "both binaries load $(lib "$ref"): build the reference in a build directory of its own" >&2
    exit 2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for img in flower path boats; do
    for r in 1 2 10 20 50 100; do
        "$ref" encode "$dir/$img.ppm" "$out/ref.ecw" "$r" >/dev/null 2>&1 || { echo "ref encode failed: $img $r"; status=1; continue; }
        "$new" encode "$dir/$img.ppm" "$out/new.ecw" "$r" >/dev/null 2>&1 || { echo "new encode failed: $img $r"; status=1; continue; }
        if cmp -s "$out/ref.ecw" "$out/new.ecw"; then
            echo "same    $img $r"
        else
            echo "DIFFERS $img $r"
            status=1
        fi
        # Both decoders read the reference's file.
        for view in full eighth; do
            opt=""
            [ "$view" = eighth ] && opt=--eighth
            "$ref" decode "$out/ref.ecw" "$out/ref.ppm" $opt >/dev/null 2>&1 || { echo "ref decode failed: $img $r $view"; status=1; continue; }
            "$new" decode "$out/ref.ecw" "$out/new.ppm" $opt >/dev/null 2>&1 || { echo "new decode failed: $img $r $view"; status=1; continue; }
            if cmp -s "$out/ref.ppm" "$out/new.ppm"; then
                echo "same    $img $r decoded $view"
            else
                echo "DIFFERS $img $r decoded $view"
                status=1
            fi
            rm -f "$out/ref.ppm" "$out/new.ppm"
        done
        rm -f "$out/ref.ecw" "$out/new.ecw"
    done
done
exit $status
