#!/usr/bin/env bash
# Peak memory of the command-line host `ecw` (encode and decode as whole
# processes) against OpenJPEG's command-line tools on the same images, at two
# heights of one width: ecw streams rows between the image files and the
# plug-in, so its memory should stay flat while the height grows eightfold.
#
#   bench/ecw-memory.sh [WIDTH]      (default 2000; images of 2,000 and 16,000 rows)
#
# The images are generated in build/dev/bench-work/ecw-memory (about 100 MB
# for the taller at the default width) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

width=${1:-2000}
heights=(2000 16000)
ecw=build/dev/bin/ecw
work=build/dev/bench-work/ecw-memory
for tool in opj_compress opj_decompress /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (libopenjp2-tools, time)" >&2; exit 1; }
done
cmake --preset dev >/dev/null
cmake --build --preset dev --target ecw ecwfilter >/dev/null
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Peak resident set in KiB of one command.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

declare -A kb
for h in "${heights[@]}"; do
    # A repeating text pattern as pixels: deterministic, some detail.
    { printf 'P6\n%d %d\n255\n' "$width" "$h"
      head -c $((width * h * 3)) < <(yes 'The quick brown fox jumps over the lazy dog 0123456789'); } >"$work/in$h.ppm"
    kb[ecw-encode-$h]=$(peak "$ecw" encode "$work/in$h.ppm" "$work/out$h.ecw" -q)
    kb[ecw-decode-$h]=$(peak "$ecw" decode "$work/out$h.ecw" "$work/back$h.ppm" -q)
    kb[opj-encode-$h]=$(peak opj_compress -i "$work/in$h.ppm" -o "$work/out$h.jp2" -r 20)
    kb[opj-decode-$h]=$(peak opj_decompress -i "$work/out$h.jp2" -o "$work/back$h.ppm")
    rm -f "$work"/in$h.ppm "$work"/back$h.ppm
done

lo=${heights[0]} hi=${heights[1]}
printf '%-18s %12s %12s %8s\n' "peak memory (KiB)" "$width x $lo" "$width x $hi" "growth"
for key in ecw-encode ecw-decode opj-encode opj-decode; do
    a=${kb[$key-$lo]} b=${kb[$key-$hi]}
    printf '%-18s %12d %12d %7.2fx\n' "$key" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
done
for op in encode decode; do
    printf 'ecw / OpenJPEG %s at %d rows: %.3f\n' "$op" "$hi" \
        "$(awk -v a="${kb[ecw-$op-$hi]}" -v b="${kb[opj-$op-$hi]}" 'BEGIN { print a / b }')"
done
