#!/usr/bin/env bash
# Windows of a big file by the row they start at, two builds in the same
# run: wall time and peak memory of `ecw decode --region` and of
# `gdal_translate -srcwin` (through each build's GDAL driver), each as a
# whole process, with the ratio before / after taken within each round.
#
#   bench/region.sh --before BUILD_DIR --after BUILD_DIR --file BIG.ecw
#                   [--rounds N] [--rows "R1 R2 ..."] [--x X] [--size S]
#
# BUILD_DIR is a build directory holding bin/ecw (with the plug-in and the
# codec beside it) and gdalplugins/. The windows are S x S (default 1024) at
# column X (default 12000) and each row R (default "0 10000 18976": the top,
# the middle and the last window of a 20,000-row file). N rounds, default 5;
# the medians are printed. Make the file with
#   build/dev/bin/codec_bench encode gen:25000x20000:PHOTO.ppm BIG.ecw 20
# Needs gdal-bin and /usr/bin/time.
set -euo pipefail

before="" after="" file="" rounds=5 rows="0 10000 18976" x=12000 size=1024
while [ $# -gt 0 ]; do
    case "$1" in
        --before) before=$2; shift 2 ;;
        --after) after=$2; shift 2 ;;
        --file) file=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --rows) rows=$2; shift 2 ;;
        --x) x=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        *) echo "region.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$before" ] && [ -n "$after" ] && [ -s "$file" ] && [[ $rounds =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: bench/region.sh --before BUILD_DIR --after BUILD_DIR --file BIG.ecw [--rounds N]" >&2; exit 2; }
for tool in "$before/bin/ecw" "$after/bin/ecw" /usr/bin/time "$(command -v gdal_translate)"; do
    [ -x "$tool" ] || { echo "region.sh: missing $tool" >&2; exit 1; }
done
for d in "$before" "$after"; do
    [ -d "$d/gdalplugins" ] || { echo "region.sh: missing $d/gdalplugins" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

. "$(dirname "$0")/timing.sh"  # run, median, ratio
# The command of program $1 of build $2 for the window at row $3, in cmd.
cmdOf() {
    if [ "$1" = ecwRegion ]; then
        cmd=("$2/bin/ecw" decode "$file" "$dir/w.ppm" -q --region "$x,$3,$size,$size")
    else
        cmd=(env "GDAL_DRIVER_PATH=$2/gdalplugins" gdal_translate -q -of GTiff -srcwin "$x" "$3" "$size" "$size"
             "$file" "$dir/w.tif")
    fi
}

printf '%-34s %9s %9s %9s %9s %8s\n' "window ${size}x${size} at column $x" "before s" "MB" "after s" "MB" "ratio"
for row in $rows; do
    for prog in ecwRegion gdalWindow; do
        bs=() bm=() as=() am=() rr=()
        for ((r = 0; r < rounds; r++)); do
            cmdOf $prog "$before" "$row"; run "${cmd[@]}"; bs+=("$secs"); bm+=("$mb"); b=$secs
            cmp=$dir/before.out; [ "$prog" = ecwRegion ] && cp "$dir/w.ppm" "$cmp" || cp "$dir/w.tif" "$cmp"
            cmdOf $prog "$after" "$row"; run "${cmd[@]}"; as+=("$secs"); am+=("$mb"); rr+=("$(ratio "$b" "$secs")")
            # The same pixels from both builds.
            if [ "$prog" = ecwRegion ]; then cmp -s "$cmp" "$dir/w.ppm"; else cmp -s "$cmp" "$dir/w.tif"; fi ||
                { echo "region.sh: the builds' windows at row $row differ ($prog)" >&2; exit 1; }
        done
        name="ecw decode --region, row $row"
        [ "$prog" = gdalWindow ] && name="gdal_translate -srcwin, row $row"
        printf '%-34s %9s %9s %9s %9s %8s\n' "$name" "$(median "${bs[@]}")" "$(median "${bm[@]}")" \
            "$(median "${as[@]}")" "$(median "${am[@]}")" "$(median "${rr[@]}")"
    done
done
