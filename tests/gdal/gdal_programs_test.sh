#!/usr/bin/env bash
# GDAL's own programs on the driver: a GeoTIFF with an EPSG code, one with a
# coordinate system of its own and a geographic one, each
#   - through `ecw encode` and `ecw decode` back to GeoTIFF,
#   - through the driver both ways (gdal_translate -of ECWFILTER, then to
#     GeoTIFF),
#   - as a window (-srcwin) and reduced (-outsize) from our file and from
#     the GeoTIFF,
# must give gdalinfo the same coordinate system, origin and pixel size.
# Usage: gdal_programs_test.sh PLUGIN_DIR ECW_PROGRAM WORK_DIR SAMPLE_IMAGE
set -euo pipefail
export GDAL_DRIVER_PATH=$1
ecw=$2
work=$3
sample=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work"

georeferencing() { # the lines of gdalinfo that say where the image is
  gdalinfo "$1" | sed -n '/^Coordinate System is:/,/^Data axis/p;/^Origin/p;/^Pixel Size/p'
}
same() { # $1: what; $2, $3: files
  if ! diff <(georeferencing "$2") <(georeferencing "$3") >diff.txt; then
    echo "FAIL: $1: $2 and $3 differ:"; cat diff.txt; exit 1
  fi
  if [ -z "$(georeferencing "$2")" ]; then echo "FAIL: $1: $2 has no georeferencing"; exit 1; fi
}

formats=$(gdalinfo --formats) # grep -q on the pipe would cut gdalinfo short
grep -q '^  ECWFILTER ' <<<"$formats" || { echo "FAIL: the driver is not loaded from $1"; exit 1; }
cases=(
  "epsg|EPSG:32632|500000 5300000 500756 5299496"
  "own|+proj=lcc +lat_1=45 +lat_2=55 +lat_0=50 +lon_0=10 +x_0=0 +y_0=0 +datum=WGS84 +units=m|1000 2000 2512 992"
  "geographic|EPSG:4326|10 50 10.0756 49.9496"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name srs ullr <<<"$c"
  # shellcheck disable=SC2086
  gdal_translate -q -a_srs "$srs" -a_ullr $ullr "$sample" "$name.tif"
  "$ecw" encode "$name.tif" "$name.ecw" -q
  "$ecw" decode "$name.ecw" "$name.ecw.tif" -q
  same "$name: ecw encode, ecw decode" "$name.tif" "$name.ecw.tif"
  gdal_translate -q -of ECWFILTER -co RATIO=10 "$name.tif" "$name.gdal.ecw"
  same "$name: gdal_translate to ours" "$name.tif" "$name.gdal.ecw"
  gdal_translate -q "$name.gdal.ecw" "$name.gdal.tif"
  same "$name: gdal_translate back" "$name.tif" "$name.gdal.tif"
  gdal_translate -q -srcwin 100 50 200 120 "$name.tif" "$name.win.tif"
  gdal_translate -q -srcwin 100 50 200 120 "$name.gdal.ecw" "$name.win.ecw.tif"
  same "$name: -srcwin" "$name.win.tif" "$name.win.ecw.tif"
  gdal_translate -q -outsize 25% 25% "$name.tif" "$name.small.tif"
  gdal_translate -q -outsize 25% 25% "$name.gdal.ecw" "$name.small.ecw.tif"
  same "$name: -outsize 25%" "$name.small.tif" "$name.small.ecw.tif"
  "$ecw" decode "$name.gdal.ecw" "$name.quarter.tif" --scale 1/4 -q
  same "$name: ecw decode --scale 1/4 of the driver's file" "$name.small.tif" "$name.quarter.tif"
done
echo "all georeferencing the same"
