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

# Runs ecw, shows its output and keeps it in $result; the whole command's
# wall time goes to $seconds.
run() {
    local start end
    start=$(date +%s.%N)
    result=$("$ecw" "$@")
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    printf '%s\n   (whole command %s s)\n' "$result" "$seconds"
}
step() { printf '\n== %s\n' "$*"; }
# The number before a word in the last result, e.g. after "saved in".
field() { sed -n "s/.*$1 \\([0-9.:]*\\).*/\\1/p" <<<"$result" | head -n 1; }

step "encode $sample at ratio 20"
run encode "$sample" "$out/flower.ecw" --ratio 20
ratio=$(field "ratio")
encode_time=$(field "saved in")
encode_wall=$seconds

step "info"
run info "$out/flower.ecw"

step "decode at full size"
run decode "$out/flower.ecw" "$out/flower.png"
decode_time=$(field "loaded in")
decode_wall=$seconds
run compare "$sample" "$out/flower.png"
psnr_full=$(field "PSNR")

step "decode at 1/4"
run decode "$out/flower.ecw" "$out/flower-quarter.png" --scale 1/4
quarter_time=$(field "loaded in")
quarter_wall=$seconds
echo "against the original reduced by area averaging:"
run compare "$sample" "$out/flower-quarter.png" --fit
psnr_quarter=$(field "PSNR")

step "summary ($sample, 756 x 504)"
printf '%-24s %s (asked 20:1)\n' "achieved ratio" "$ratio"
printf '%-24s %s dB\n' "PSNR, full size" "$psnr_full"
printf '%-24s %s dB (against the area-reduced original)\n' "PSNR, 1/4" "$psnr_quarter"
printf '%-24s %s s in fltSave, %s s whole command\n' "encode" "$encode_time" "$encode_wall"
printf '%-24s %s s in fltLoad, %s s whole command\n' "decode, full size" "$decode_time" "$decode_wall"
printf '%-24s %s s in fltLoad, %s s whole command\n' "decode, 1/4" "$quarter_time" "$quarter_wall"
printf '\nfiles in %s: flower.ecw, flower.png, flower-quarter.png\n' "$out"
