#!/usr/bin/env bash
# The main job: builds everything (dev preset) and runs the command-line host
# `ecw` on the bundled sample photograph: encode at ratio 20, show what the
# plug-in and the codec say of the file, decode it at full size and at 1/4,
# and print the achieved ratio, the PSNR of both decodes and the times.
# The files it makes are left in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== build (dev preset)"
cmake --preset dev >/dev/null
cmake --build --preset dev
ecw=build/dev/bin/ecw
if [ ! -x "$ecw" ] || [ ! -e build/dev/bin/libecwfilter.so ]; then
    echo "demo: $ecw or the plug-in build/dev/bin/libecwfilter.so was not built" >&2
    exit 1
fi

sample=samples/flower.jpg
out=build/demo
mkdir -p "$out"
rm -f "$out"/flower.ecw "$out"/flower.png "$out"/flower-quarter.png

# Each step's own line gives the plug-in call's time; bash adds the whole
# command's.
TIMEFORMAT='   whole command: %3R s'
step() { printf '\n== %s\n' "$*"; }

step "encode $sample at ratio 20"
time "$ecw" encode "$sample" "$out/flower.ecw" --ratio 20

step "info"
time "$ecw" info "$out/flower.ecw"

step "decode at full size"
time "$ecw" decode "$out/flower.ecw" "$out/flower.png"
"$ecw" compare "$sample" "$out/flower.png"

step "decode at 1/4"
time "$ecw" decode "$out/flower.ecw" "$out/flower-quarter.png" --scale 1/4
echo "against the original reduced by area averaging:"
"$ecw" compare "$sample" "$out/flower-quarter.png" --fit

printf '\nfiles in %s: flower.ecw, flower.png, flower-quarter.png\n' "$out"
