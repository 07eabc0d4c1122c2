#!/usr/bin/env bash
# ecw verify and ecw decode --region against a full decode of the same file,
# in the same run: wall time and peak memory of each as a whole process.
#
#   bench/verify.sh --work DIR --photo PHOTO.ppm [--rounds N] [--huge]
#
# Makes a 25,000 x 20,000 image (500 Mpixel) by mirroring PHOTO, line by
# line, and encodes it at ratio 20 and lossless with codec_bench (the codec
# alone, so no 1.5 GB input file is written). For each file, N rounds
# (default 5) of: ecw verify; ecw decode of the whole file to /dev/null as
# PPM (through the plug-in); ecw decode --region of a 1024 x 1024 window in
# the middle; each on all threads, then verify and the full decode on one.
# Prints the median of each and the ratios to the full decode of the same
# round. The files are read from the page cache after the first round.
#
# --huge adds a 40,000 x 36,000 lossless file (1.44 Gpixel, about 1.3 GB),
# larger than the plug-in's bitmaps: its full decode is shrunk (the note is
# shown), and a window at its bottom-right corner is read at full resolution.
#
# Needs the dev build (build/dev/bin) and /usr/bin/time.
set -euo pipefail

work="" photo="" rounds=5 huge=0
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work=$2; shift 2 ;;
        --photo) photo=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --huge) huge=1; shift ;;
        *) echo "verify.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$work" ] && [ -s "$photo" ] && [[ $rounds =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: bench/verify.sh --work DIR --photo PHOTO.ppm [--rounds N] [--huge]" >&2; exit 2; }

bin=$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin
ecw=$bin/ecw gen=$bin/codec_bench
for tool in "$ecw" "$gen" /usr/bin/time; do
    [ -x "$tool" ] || { echo "verify.sh: missing $tool" >&2; exit 1; }
done
dir=$work/verify
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

. "$(dirname "$0")/timing.sh"  # run, median, ratio

# One file: the rounds, then a line per operation.
measure() {
    local file=$1 label=$2 region=$3
    local -a full verify window full1 verify1 rv rw rv1 fullmb verifymb windowmb
    for ((r = 0; r < rounds; r++)); do
        run "$ecw" decode "$file" /dev/null --format ppm -q; full+=("$secs"); fullmb+=("$mb")
        local f=$secs
        run "$ecw" verify "$file" -q; verify+=("$secs"); verifymb+=("$mb")
        rv+=("$(awk -v a="$secs" -v b="$f" 'BEGIN { printf "%.1f", b / a }')")
        run "$ecw" decode "$file" /dev/null --format ppm -q --region "$region"; window+=("$secs"); windowmb+=("$mb")
        rw+=("$(awk -v a="$secs" -v b="$f" 'BEGIN { printf "%.1f", b / a }')")
        run "$ecw" decode "$file" /dev/null --format ppm -q --threads 1; full1+=("$secs")
        f=$secs
        run "$ecw" verify "$file" -q --threads 1; verify1+=("$secs")
        rv1+=("$(awk -v a="$secs" -v b="$f" 'BEGIN { printf "%.1f", b / a }')")
    done
    printf '%-34s %9s %9s %12s\n' "$label" "seconds" "peak MB" "full / this"
    printf '  %-32s %9s %9s %12s\n' "full decode (plug-in), all threads" "$(median "${full[@]}")" \
        "$(median "${fullmb[@]}")" ""
    printf '  %-32s %9s %9s %12s\n' "verify, all threads" "$(median "${verify[@]}")" "$(median "${verifymb[@]}")" \
        "$(median "${rv[@]}")"
    printf '  %-32s %9s %9s %12s\n' "region $region" "$(median "${window[@]}")" "$(median "${windowmb[@]}")" \
        "$(median "${rw[@]}")"
    printf '  %-32s %9s %9s %12s\n' "full decode, 1 thread" "$(median "${full1[@]}")" "" ""
    printf '  %-32s %9s %9s %12s\n' "verify, 1 thread" "$(median "${verify1[@]}")" "" "$(median "${rv1[@]}")"
}

echo "ecw: $ecw; $(nproc) CPUs; medians of $rounds rounds; ratios taken within each round"
for ratio in 20 1; do
    "$gen" encode "gen:25000x20000:$photo" "$dir/big$ratio.ecw" "$ratio" >/dev/null
    bytes=$(stat -c %s "$dir/big$ratio.ecw")
    measure "$dir/big$ratio.ecw" "25000 x 20000, ratio $ratio ($((bytes / 1000000)) MB)" 12000,10000,1024,1024
    rm -f "$dir/big$ratio.ecw"
done

if [ $huge -eq 1 ]; then
    "$gen" encode "gen:40000x36000:$photo" "$dir/huge.ecw" 1 >/dev/null
    echo "40000 x 36000 lossless ($(($(stat -c %s "$dir/huge.ecw") / 1000000)) MB):"
    run "$ecw" decode "$dir/huge.ecw" /dev/null --format ppm
    echo "  full decode: $secs s, $mb MB; it said:"
    sed 's/^/    /' "$dir/err" "$dir/out"
    run "$ecw" decode "$dir/huge.ecw" "$dir/corner.ppm" --region 38976,34976,1024,1024
    echo "  region 38976,34976,1024,1024 at full resolution: $secs s, $mb MB"
    run "$ecw" verify "$dir/huge.ecw"
    echo "  verify: $secs s, $mb MB: $(cat "$dir/out")"
fi
