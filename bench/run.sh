#!/usr/bin/env bash
# Benchmarks the ECW codec against OpenJPEG and Grok on photographs, single
# threaded, and shows that its memory does not grow with the image's height.
#
#   bench/run.sh [--huge] [--huge-ratio R] [--no-big] [--no-peers] [--ratios 10,20,50]
#   bench/run.sh threads [--ratios 10,20,50] [--threads 1,2,4,8] [--no-peers] [--no-wide]
#   bench/run.sh png
#   bench/run.sh ecw [--width W] [--giga] [--no-peers]
#   bench/run.sh quality [--quick] [--build DIR | --codec-bench PATH] [--against DIR] [--work DIR]
#                        [--images a,b] [--ratios 10,20] [--peers openjpeg,grok,jxl,jpeg,webp]
#                        [--metrics ...] [--jobs N] [--report FILE]
#   bench/run.sh quality --baselines [--build DIR]
#
# "quality" is the picture per byte at equal file size against OpenJPEG and
# Grok, and JPEG XL, libjpeg-turbo and WebP as context (bench/quality.py
# says how): per-image tables, BD-rates, curves and crops of the worst cases
# in WORK/quality (WORK: build/dev/bench-work unless --work says). --quick:
# four images at half size against OpenJPEG, under a minute. --build DIR
# measures DIR/bin/codec_bench, someone else's build, unbuilt here; the
# peers' results are cached in WORK/quality/cache, so a second run encodes
# only ours. --against DIR adds DIR's build of ours as "ours before", at the
# same ratios, with BD-rates against it like a peer's. --baselines instead prints ecw encode's lossy sizes against
# --lossless on images with flat areas and the encoder's temporary file per
# sample (needs DIR/bin/ecw too).
#
# "png" times PNG writers (libpng and libspng at several settings, and the
# image library's own) on a 20-Mpixel mosaic of photographs against our full
# decode of it (docs/imageio.md has a run).
#
# "ecw" runs the command-line host itself as whole processes (bench/ecw.sh):
# peak memory and time of ecw encode and decode through PPM and PNG at W x
# 1,000 and W x 16,000 (W 4000) against the peers' own tools, and through the
# 20-Mpixel mosaic of the "png" mode with ecw -v's breakdown; a few minutes.
# --giga adds a generated 32,768 x 32,768 image (1.07 Gpixel) through encode
# and decode, checked against the generator (about 3.5 GB of disk while it
# runs, a few minutes more).
#
# "threads" is the thread table instead: ours (ECW_THREADS=N), Grok (-H N) and
# OpenJPEG (-threads N) at 1, 2, 4, 8 and all threads on a 5120 x 3200
# mosaic of four of the photographs (16.4 Mpixel), encode, full decode and
# 1/8 view as whole processes, then our peak memory at 1,000 and 16,000 lines
# of that width at 1 and all threads; then two wide mosaics of camera
# photographs (24,112 x 6,782 and 30,140 x 16,955) on all threads against
# Grok on tiled files, and our peak memory at 65,536 wide. It takes ten
# minutes or so.
#
# --huge adds a 16,384 x 320,000 image (15.7 GB raw) generated line by line
# and coded losslessly (--huge-ratio R for another ratio): a file of about
# 4.8 GB, past 4 GiB, decoded and compared with the generator. It takes
# about 25 minutes and 5 GB of disk in build/dev/bench-work.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# The peers, and photographs: a lossless one (libjxl-testdata) and camera
# photographs from a wallpaper collection.
# Installs the Debian packages named that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
install_missing libopenjp2-tools grokj2k-tools libjxl-testdata plasma-workspace-wallpapers libspng-dev
scripts/deps.sh

bench=build/dev/bin/codec_bench
work=build/dev/bench-work

if [ "${1:-}" = quality ]; then
  shift
  # The metrics' and the context peers' tools, and Debian's Python modules
  # (the bench's Python is Debian's, /usr/bin/python3).
  install_missing libjxl-tools libjxl-devtools webp libjpeg-turbo-progs python3-numpy python3-scipy \
    python3-skimage python3-pil mate-backgrounds marble-qt-data
  # --build DIR or --codec-bench PATH: measure that build of ours instead of
  # building build/dev here.
  args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --build) bench="$2/bin/codec_bench"; shift 2 ;;
      --codec-bench) bench="$2"; shift 2 ;;
      --against) args+=(--against "$2/bin/codec_bench"); shift 2 ;;
      --work) work="$2"; shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  if [ "$bench" = build/dev/bin/codec_bench ]; then
    cmake --preset dev >/dev/null
    mkdir -p "$work"
    cmake --build --preset dev --target codec_bench ecw ecwfilter >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
  fi
  [ -x "$bench" ] || { echo "run.sh: no codec_bench at $bench" >&2; exit 1; }
  export PYTHONDONTWRITEBYTECODE=1
  /usr/bin/python3 bench/quality_test.py >&2
  exec /usr/bin/python3 bench/quality.py --codec-bench "$bench" --work "$work/quality" "${args[@]}"
fi

cmake --preset dev >/dev/null
mkdir -p "$work"
if ! cmake --build --preset dev --target codec_bench >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "run.sh: codec_bench did not build (it needs the codec library, target ecwcodec)" >&2
  exit 1
fi

# Nine camera photographs of 2560 x 1600, three to a row, cut to 5472 x
# 3648: the 20-Mpixel mosaic of the "png" and "ecw" modes.
mosaic_photos=()
for name in Path EveningGlow Autumn BytheWater ColorfulCups FallenLeaf OneStandsOut ColdRipple summer_1am; do
  mosaic_photos+=("/usr/share/wallpapers/$name/contents/images/2560x1600.jpg")
done

if [ "${1:-}" = png ]; then
  # PNG writers on the mosaic, against our full decode of the same image.
  cmake --build --preset dev --target png_write_bench >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
  photos=("${mosaic_photos[@]}")
  echo "photographs: ${photos[*]}"
  echo "libpng $(dpkg-query -W -f='${Version}' libpng-dev), zlib $(dpkg-query -W -f='${Version}' zlib1g-dev), libspng $(dpkg-query -W -f='${Version}' libspng-dev)"
  exec build/dev/bin/png_write_bench "$work" "${photos[@]}"
fi

if [ "${1:-}" = ecw ]; then
  shift
  cmake --build --preset dev --target ecw ecwfilter >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
  mosaic="$work/mosaic20.ppm"
  [ -s "$mosaic" ] || "$bench" mosaic "$mosaic" 3 "${mosaic_photos[@]}" --cut 5472x3648 >/dev/null
  echo "mosaic: 3 x 3 of ${mosaic_photos[*]}, cut to 5472 x 3648"
  exec bench/ecw.sh --work "$work" --mosaic "$mosaic" "$@"
fi

if [ "${1:-}" = threads ]; then
  shift
  mosaic="$work/mosaic.ppm"
  photos=(/usr/share/wallpapers/{Path,EveningGlow,Autumn,BytheWater}/contents/images/2560x1600.jpg)
  [ -s "$mosaic" ] || "$bench" mosaic "$mosaic" 2 "${photos[@]}" >/dev/null
  echo "photograph: 2 x 2 mosaic of ${photos[*]}"
  # The wide mosaics: the twelve camera photographs of 2560 x 1600 over and
  # over, ten and twelve to a row, cut to 24,112 x 6,782 and 30,140 x 16,955
  # (about 2 GB of PPM in the work folder; --no-wide leaves them out).
  wide=()
  args=()
  for a in "$@"; do
    if [ "$a" = --no-wide ]; then wide=(none); else args+=("$a"); fi
  done
  if [ "${wide[*]}" != none ]; then
    wide=()
    cameras=(/usr/share/wallpapers/*/contents/images/2560x1600.jpg)
    for spec in "10 5 24112x6782" "12 11 30140x16955"; do
      read -r columns rows cut <<<"$spec"
      out="$work/wide-$cut.ppm"
      tiles=()
      for ((i = 0; i < columns * rows; i++)); do tiles+=("${cameras[$((i % ${#cameras[@]}))]}"); done
      [ -s "$out" ] || "$bench" mosaic "$out" "$columns" "${tiles[@]}" --cut "$cut" >/dev/null
      wide+=(--wide "$out")
    done
    echo "wide mosaics: ${#cameras[@]} photographs, ${cameras[*]}, repeated"
  else
    wide=()
  fi
  echo "peers: libopenjp2-tools $(dpkg-query -W -f='${Version}' libopenjp2-tools), grokj2k-tools $(dpkg-query -W -f='${Version}' grokj2k-tools)"
  exec "$bench" threads --work "$work" "${args[@]}" "${wide[@]}" "$mosaic"
fi

# name, source photograph
images=(
  "flower /usr/share/libjxl-testdata/jxl/flower/flower.png"
  "path /usr/share/wallpapers/Path/contents/images/2560x1600.jpg"
  "boats /usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg"
)
args=()
echo "images:"
for entry in "${images[@]}"; do
  read -r name src <<<"$entry"
  ppm="$work/$name.ppm"
  [ -s "$ppm" ] || "$bench" prepare "$src" "$ppm" >/dev/null
  echo "  $name: $src"
  args+=("$name=$ppm")
done
echo "peers: libopenjp2-tools $(dpkg-query -W -f='${Version}' libopenjp2-tools), grokj2k-tools $(dpkg-query -W -f='${Version}' grokj2k-tools)"

"$bench" suite --work "$work" --flat "$work/flower.ppm" "$@" "${args[@]}"
