#!/usr/bin/env bash
# The GDAL driver against its peers, in the same run: wall time and peak
# memory of each GDAL program as a whole process.
#
#   bench/gdal.sh --work DIR --photo PHOTO.ppm [--rounds N]
#
# Makes a 25,000 x 20,000 image (500 Mpixel) by mirroring PHOTO and encodes
# it at ratio 20 with codec_bench. Then N rounds (default 5) of:
#   - gdal_translate -srcwin of a 1024 x 1024 window in the middle, against
#     ecw decode --region of the same window (the codec's views alone);
#   - gdal_translate -outsize 1% 1%, against ecw decode --scale 1/100;
# and on an 8192 x 8192 image of the same photograph, written once as a
# TIFF and from it as our file (ratio 20, through the driver) and as a tiled
# JPEG 2000 file (GDAL's JP2OpenJPEG: 1024 x 1024 tiles, QUALITY=5, that is
# 20:1), a full read of each through the GDAL Python bindings (one
# ReadRaster of every band, all threads: GDAL_NUM_THREADS=ALL_CPUS).
# Prints the medians and the ratios of the peer's time to the driver's taken
# within each round (above 1: the driver is faster).
#
# Needs the dev build (build/dev/bin, build/dev/gdalplugins), gdal-bin,
# python3-gdal (/usr/bin/python3) and /usr/bin/time.
set -euo pipefail

work="" photo="" rounds=5
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work=$2; shift 2 ;;
        --photo) photo=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        *) echo "gdal.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$work" ] && [ -s "$photo" ] && [[ $rounds =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: bench/gdal.sh --work DIR --photo PHOTO.ppm [--rounds N]" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/dev/bin
ecw=$bin/ecw gen=$bin/codec_bench
export GDAL_DRIVER_PATH=$root/build/dev/gdalplugins GDAL_NUM_THREADS=ALL_CPUS
for tool in "$ecw" "$gen" /usr/bin/time /usr/bin/python3 "$(command -v gdal_translate)"; do
    [ -x "$tool" ] || { echo "gdal.sh: missing $tool" >&2; exit 1; }
done
dir=$work/gdal
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

. "$(dirname "$0")/timing.sh"  # run, median, ratio
line() { printf '  %-44s %9s %9s %12s\n' "$@"; }

readall='import sys
from osgeo import gdal
gdal.UseExceptions()
d = gdal.Open(sys.argv[1])
d.ReadRaster()'

"$gen" encode "gen:25000x20000:$photo" "$dir/big.ecw" 20 >/dev/null
big=$dir/big.ecw
declare -a win winmb region regionmb rwin small smallmb scale rsmall
for ((r = 0; r < rounds; r++)); do
    run gdal_translate -q -of GTiff -srcwin 12000 10000 1024 1024 "$big" "$dir/win.tif"; win+=("$secs"); winmb+=("$mb")
    local_win=$secs
    run "$ecw" decode "$big" "$dir/win.ppm" -q --region 12000,10000,1024,1024; region+=("$secs"); regionmb+=("$mb")
    rwin+=("$(ratio "$secs" "$local_win")")
    run gdal_translate -q -of GTiff -outsize 1% 1% "$big" "$dir/small.tif"; small+=("$secs"); smallmb+=("$mb")
    local_small=$secs
    run "$ecw" decode "$big" "$dir/small.ppm" -q --scale 1/100; scale+=("$secs")
    rsmall+=("$(ratio "$secs" "$local_small")")
done
echo "$(nproc) CPUs; medians of $rounds rounds; 25000 x 20000 at ratio 20 ($(($(stat -c %s "$big") / 1000000)) MB)"
printf '  %-44s %9s %9s %12s\n' "" "seconds" "peak MB" "peer / driver"
line "gdal_translate -srcwin 12000 10000 1024 1024" "$(median "${win[@]}")" "$(median "${winmb[@]}")" ""
line "ecw decode --region (peer)" "$(median "${region[@]}")" "$(median "${regionmb[@]}")" "$(median "${rwin[@]}")"
line "gdal_translate -outsize 1% 1%" "$(median "${small[@]}")" "$(median "${smallmb[@]}")" ""
line "ecw decode --scale 1/100 (peer)" "$(median "${scale[@]}")" "" "$(median "${rsmall[@]}")"
rm -f "$big"

"$gen" encode "gen:8192x8192:$photo" "$dir/mid1.ecw" 1 >/dev/null
gdal_translate -q -of GTiff "$dir/mid1.ecw" "$dir/mid.tif"
rm -f "$dir/mid1.ecw"
gdal_translate -q -of ECWFILTER -co RATIO=20 "$dir/mid.tif" "$dir/mid.ecw"
gdal_translate -q -of JP2OpenJPEG -co QUALITY=5 -co BLOCKXSIZE=1024 -co BLOCKYSIZE=1024 \
    "$dir/mid.tif" "$dir/mid.jp2"
declare -a ours jp2 rfull oursmb jp2mb
for ((r = 0; r < rounds; r++)); do
    run /usr/bin/python3 -c "$readall" "$dir/mid.ecw"; ours+=("$secs"); oursmb+=("$mb")
    local_ours=$secs
    run /usr/bin/python3 -c "$readall" "$dir/mid.jp2"; jp2+=("$secs"); jp2mb+=("$mb")
    rfull+=("$(ratio "$secs" "$local_ours")")
done
echo "8192 x 8192, full read through the Python bindings: ours $(stat -c %s "$dir/mid.ecw") bytes," \
     "JPEG 2000 $(stat -c %s "$dir/mid.jp2") bytes"
line "ECWFILTER (ours)" "$(median "${ours[@]}")" "$(median "${oursmb[@]}")" ""
line "JP2OpenJPEG, 1024 x 1024 tiles (peer)" "$(median "${jp2[@]}")" "$(median "${jp2mb[@]}")" "$(median "${rfull[@]}")"
