#!/usr/bin/env bash
# The command-line host `ecw` through images of any size, as whole processes:
# wall time and peak resident set (/usr/bin/time's %M) of `ecw encode` and
# `ecw decode`, with OpenJPEG's and Grok's own tools on the same images.
# Run through `bench/run.sh ecw`, which builds ecw, its plug-in and
# codec_bench (the image generator) and makes the 20-Mpixel mosaic.
#
#   bench/ecw.sh --work DIR --mosaic MOSAIC.ppm [--width W] [--giga] [--no-peers]
#
# 1. Memory against height: W x 1,000 and W x 16,000 (W 4000 by default)
#    generated from the mosaic (mirrored at its edges, so photographs
#    throughout), as PPM and PNG; ecw encode (ratio 20) from each, ecw decode
#    to PPM and to PNG, the decoded PPM checked with ecw compare; the peers
#    encode the PPM at ratio 20 and decode to PPM. Flat means a 16,000/1,000
#    memory ratio close to 1 while the image grows sixteenfold.
# 2. The 20-Mpixel mosaic through ecw encode (from PPM and PNG) and ecw
#    decode (to PPM and PNG), with ecw -v's own breakdown.
# 3. --giga: 32,768 x 32,768 (1.07 Gpixel, 3.2 GB as PPM) generated to a
#    file, encoded, decoded into a named pipe that ecw compare reads against
#    the generated file, and decoded to PNG into /dev/null; the same at
#    32,768 x 1,000 as its flat reference. About 3.5 GB of disk in DIR while
#    it runs (the generated file and the coded one).
#
# Every tool runs at all the CPUs: ecw by default, the peers through their
# thread flags. The generated files are removed at the end.
set -euo pipefail

work="" mosaic="" width=4000 giga=0 peers=1
while [ $# -gt 0 ]; do
    case $1 in
        --work) work=$2; shift 2 ;;
        --mosaic) mosaic=$2; shift 2 ;;
        --width) width=$2; shift 2 ;;
        --giga) giga=1; shift ;;
        --no-peers) peers=0; shift ;;
        *) echo "ecw.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$work" ] && [ -s "$mosaic" ] || { echo "usage: bench/ecw.sh --work DIR --mosaic MOSAIC.ppm [--width W] [--giga] [--no-peers]" >&2; exit 2; }
[[ $width =~ ^[1-9][0-9]*$ ]] || { echo "ecw.sh: bad --width $width" >&2; exit 2; }

bin=$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin
ecw=$bin/ecw gen=$bin/codec_bench
cpus=$(nproc)
for tool in "$ecw" "$gen" /usr/bin/time; do
    [ -x "$tool" ] || { echo "ecw.sh: missing $tool" >&2; exit 1; }
done
dir=$work/ecw
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

# Runs one command as a whole process. Sets secs (wall time), mb (peak
# resident set in MB) and vline (ecw -v's time line, if it printed one);
# both to "-" when the command fails, whose messages are then shown.
run() {
    local t0 t1
    t0=$(date +%s.%N)
    if /usr/bin/time -f %M -o "$dir/rss" "$@" >"$dir/out" 2>"$dir/err"; then
        t1=$(date +%s.%N)
        secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
        mb=$(awk '{ v = $1 } END { printf "%.1f", v / 1024 }' "$dir/rss")
        vline=$(grep -h '^time:' "$dir/out" "$dir/err" || true)
    else
        secs=- mb=- vline=""
        echo "  failed: $*" >&2
        sed 's/^/    /' "$dir/err" >&2
    fi
}

# Keeps the last run's figures as S[OP@h] and M[OP@h], h the current height.
declare -A S M P
put() { S[$1@$h]=$secs; M[$1@$h]=$mb; }

# b / a with `digits` decimals, "-" unless both are numbers.
ratio() {
    awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN {
        if (a + 0 > 0 && b ~ /^[0-9.]+$/) printf "%." d "f", b / a; else printf "-" }'
}

# Generates an image from the mosaic, line by line.
generate() { "$gen" prepare "gen:$1:$mosaic" "$2" >/dev/null; }

mpix() { awk -v w="$1" -v h="$2" 'BEGIN { printf "%.1f", w * h / 1e6 }'; }

echo "ecw: $ecw (ECW_THREADS ${ECW_THREADS:-unset}: all $cpus CPUs unless set)"
echo "times: wall seconds of the whole process; MB: its peak resident set"
[ $peers -eq 1 ] && echo "peers at $cpus threads: opj_compress/opj_decompress (libopenjp2-tools" \
    "$(dpkg-query -W -f='${Version}' libopenjp2-tools)), grk_compress/grk_decompress (grokj2k-tools" \
    "$(dpkg-query -W -f='${Version}' grokj2k-tools))"

# ---- 1. memory against height ----
heights=(1000 16000)
ops=("ecw encode from PPM" "ecw encode from PNG" "ecw decode to PPM" "ecw decode to PNG"
     "ecw encode PPM, 1 thread" "ecw decode PPM, 1 thread")
[ $peers -eq 1 ] && ops+=("opj_compress" "opj_decompress" "grk_compress" "grk_decompress")
for h in "${heights[@]}"; do
    generate "${width}x$h" "$dir/in.ppm"
    generate "${width}x$h" "$dir/in.png"
    run "$ecw" encode "$dir/in.ppm" "$dir/out.ecw" --ratio 20 -q
    put "${ops[0]}"
    run "$ecw" encode "$dir/in.png" "$dir/png.ecw" --ratio 20 -q
    put "${ops[1]}"
    cmp -s "$dir/out.ecw" "$dir/png.ecw" || echo "  note: the files encoded from PPM and from PNG differ at $h lines"
    run "$ecw" decode "$dir/out.ecw" "$dir/back.ppm" -q
    put "${ops[2]}"
    run "$ecw" decode "$dir/out.ecw" "$dir/back.png" -q
    put "${ops[3]}"
    # One thread as well: on all threads the codec's own memory rises from
    # 1,000 to about 4,000 lines and stays within a band from there (the
    # decoder's alone, codec_bench decode, does the same); one thread has no
    # such rise.
    run env ECW_THREADS=1 "$ecw" encode "$dir/in.ppm" "$dir/one.ecw" --ratio 20 -q
    put "${ops[4]}"
    run env ECW_THREADS=1 "$ecw" decode "$dir/out.ecw" "$dir/back.ppm" -q
    put "${ops[5]}"
    run "$ecw" compare "$dir/in.ppm" "$dir/back.ppm"
    P[$h]=-
    [ "$secs" = - ] || P[$h]=$(awk '{ print $2 }' "$dir/out")
    if [ $peers -eq 1 ]; then
        rm -f "$dir/back.ppm" "$dir/back.png" "$dir/png.ecw"
        run opj_compress -i "$dir/in.ppm" -o "$dir/p.j2k" -r 20 -threads "$cpus"
        put opj_compress
        run opj_decompress -i "$dir/p.j2k" -o "$dir/p.ppm" -threads "$cpus"
        put opj_decompress
        rm -f "$dir/p.j2k" "$dir/p.ppm"
        run grk_compress -i "$dir/in.ppm" -o "$dir/p.j2k" -r 20 -H "$cpus"
        put grk_compress
        run grk_decompress -i "$dir/p.j2k" -o "$dir/p.ppm" -H "$cpus"
        put grk_decompress
    fi
    rm -f "$dir"/in.* "$dir"/back.* "$dir"/*.ecw "$dir"/p.*
done
lo=${heights[0]} hi=${heights[1]}
echo
echo "== memory against height: $width x $lo ($(mpix "$width" $lo) Mpixel) and $width x $hi" \
    "($(mpix "$width" $hi) Mpixel), generated from the mosaic; ratio 20"
printf '%-24s %8s %8s %8s %8s %9s\n' "" "s $lo" "MB $lo" "s $hi" "MB $hi" "MB $hi/$lo"
for op in "${ops[@]}"; do
    printf '%-24s %8s %8s %8s %8s %9s\n' "$op" "${S[$op@$lo]}" "${M[$op@$lo]}" "${S[$op@$hi]}" "${M[$op@$hi]}" \
        "$(ratio "${M[$op@$lo]}" "${M[$op@$hi]}")"
done
echo "ecw compare, decoded PPM against its input: ${P[$lo]} dB at $lo lines, ${P[$hi]} dB at $hi"
if [ $peers -eq 1 ]; then
    echo "memory ours / peer's (below 1: ecw smaller), PPM in and out:"
    for pair in "encode:ecw encode from PPM:opj_compress:grk_compress" "decode:ecw decode to PPM:opj_decompress:grk_decompress"; do
        IFS=: read -r what ours opj grk <<<"$pair"
        printf '  %-7s ecw/opj %s at %d lines, %s at %d; ecw/grk %s at %d, %s at %d\n' "$what" \
            "$(ratio "${M[$opj@$lo]}" "${M[$ours@$lo]}" 3)" "$lo" "$(ratio "${M[$opj@$hi]}" "${M[$ours@$hi]}" 3)" "$hi" \
            "$(ratio "${M[$grk@$lo]}" "${M[$ours@$lo]}" 3)" "$lo" "$(ratio "${M[$grk@$hi]}" "${M[$ours@$hi]}" 3)" "$hi"
    done
fi

# ---- 2. the 20-Mpixel mosaic ----
"$gen" prepare "$mosaic" "$dir/mosaic.png" >"$dir/size"
mw=$(sed -n 's/^width=//p' "$dir/size") mh=$(sed -n 's/^height=//p' "$dir/size")
echo
echo "== the mosaic, $mw x $mh ($(mpix "$mw" "$mh") Mpixel), ratio 20; ecw -v's own breakdown beside"
printf '%-24s %8s %8s  %s\n' "" "s" "MB" "ecw -v"
row() { printf '%-24s %8s %8s  %s\n' "$1" "$secs" "$mb" "$vline"; }
run "$ecw" encode "$mosaic" "$dir/m.ecw" --ratio 20 -v; row "ecw encode from PPM"
run "$ecw" encode "$dir/mosaic.png" "$dir/mp.ecw" --ratio 20 -v; row "ecw encode from PNG"
run "$ecw" decode "$dir/m.ecw" "$dir/m.ppm" -v; row "ecw decode to PPM"
run "$ecw" decode "$dir/m.ecw" "$dir/m.png" -v; row "ecw decode to PNG"
run "$ecw" decode "$dir/m.ecw" /dev/null --format png -v; row "ecw decode, PNG to null"
rm -f "$dir"/m* "$dir/mp.ecw"

# ---- 3. a gigapixel image ----
# The same steps at 1,000 lines of the same width first, so that the
# gigapixel image's memory has its flat reference (memory follows the width).
giga_case() {
    local w=$1 h=$2
    run "$gen" prepare "gen:${w}x$h:$mosaic" "$dir/giga.ppm"; put generator
    run "$ecw" encode "$dir/giga.ppm" "$dir/giga.ecw" --ratio 20 -v; put encode
    V[encode@$h]=$vline
    B[$h]=$(stat -c %s "$dir/giga.ecw" 2>/dev/null || echo -)
    # The decoded image goes through a named pipe into ecw compare, which
    # reads it against the generated file a row at a time.
    mkfifo "$dir/back.ppm"
    "$ecw" compare "$dir/giga.ppm" "$dir/back.ppm" >"$dir/compare" 2>&1 &
    local checker=$!
    run "$ecw" decode "$dir/giga.ecw" "$dir/back.ppm" -v; put decode
    V[decode@$h]=$vline
    if wait "$checker"; then P[$h]=$(cat "$dir/compare"); else P[$h]="failed: $(cat "$dir/compare")"; fi
    rm -f "$dir/back.ppm"
    run "$ecw" decode "$dir/giga.ecw" /dev/null --format png -v; put png
    V[png@$h]=$vline
    rm -f "$dir/giga.ppm" "$dir/giga.ecw"
}
if [ $giga -eq 1 ]; then
    gw=32768 lo=1000 hi=32768
    declare -A V B
    for h in $lo $hi; do giga_case $gw $h; done
    echo
    echo "== $gw x $hi ($(mpix $gw $hi) Mpixel, $(awk -v p=$((gw * hi * 3)) 'BEGIN { printf "%.2f", p / 1e9 }') GB raw)" \
        "and $gw x $lo, generated from the mosaic to a PPM file; ratio 20"
    printf '%-36s %8s %8s %8s %8s %9s\n' "" "s $lo" "MB $lo" "s $hi" "MB $hi" "MB $hi/$lo"
    for entry in "generator:generator to PPM (codec_bench)" "encode:ecw encode from PPM" \
                 "decode:ecw decode to PPM (pipe to compare)" "png:ecw decode, PNG to /dev/null"; do
        IFS=: read -r op label <<<"$entry"
        printf '%-36s %8s %8s %8s %8s %9s\n' "$label" "${S[$op@$lo]}" "${M[$op@$lo]}" "${S[$op@$hi]}" "${M[$op@$hi]}" \
            "$(ratio "${M[$op@$lo]}" "${M[$op@$hi]}")"
    done
    echo "files: ${B[$lo]} and ${B[$hi]} bytes; ecw compare: ${P[$lo]}; ${P[$hi]}"
    echo "ecw -v at $hi lines:"
    for op in encode decode png; do echo "  $op: ${V[$op@$hi]}"; done
fi
