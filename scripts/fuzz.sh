#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan, UBSan), makes the
# seed corpora (with the codec, one small file of every kind it writes; with
# the image library, small images in every format it writes) and runs every
# target for a bounded time. Fails on any finding; the input that
# caused it is kept in build/fuzz/findings/TARGET/.
#
#   scripts/fuzz.sh [SECONDS]    # per target, split between 1 and 2 threads; default 60 (FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
# Inputs are bounded so that one execution stays in the milliseconds; every
# seed fits with room for growth.
max_len=32768

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/bin
if [ ! -x "$bin/codec_fuzz" ]; then
  echo "fuzz: the build has no fuzz targets (no codec yet?)" >&2
  exit 1
fi

# The libraries and the programs share one sanitizer runtime (a shared
# library that libFuzzer's C++ runtime precedes in the load order).
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

work=build/fuzz/run
rm -rf "$work/seeds" "$work/image_seeds" "$work/tmp"
mkdir -p "$work/seeds" "$work/image_seeds" "$work/tmp"
"$bin/make_seeds" "$work/seeds"
# Files of the earlier format versions (the first block coder), which the
# encoder no longer writes.
cp tests/codec/data/earlier/*.ecw "$work/seeds/"
"$bin/make_image_seeds" "$work/image_seeds"
echo "fuzz: $(ls "$work/seeds" | wc -l) ECW seed files, $(ls "$work/image_seeds" | wc -l) image seed files"
export TMPDIR=$PWD/$work/tmp

# Each target runs twice on the same corpus, half the time each: with one
# thread (ECW_THREADS=1: no workers) and with two (a worker beside the
# calling thread), so the threaded paths meet the same inputs.
half=$(( (seconds + 1) / 2 ))
status=0
for target in codec_fuzz module_fuzz imageio_fuzz; do
  seeds=$work/seeds
  [ "$target" = imageio_fuzz ] && seeds=$work/image_seeds
  corpus=$work/corpus/$target
  findings=build/fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  for threads in 1 2; do
    log=$work/$target.threads$threads.log
    echo "== $target: ${half}s, ECW_THREADS=$threads"
    if ECW_THREADS=$threads "$bin/$target" "$corpus" "$seeds" -max_len=$max_len -max_total_time="$half" \
         -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/threads$threads-" \
         >"$log" 2>&1; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
      rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
      echo "$target ($threads threads): $runs executions ($rate/s), corpus $(ls "$corpus" | wc -l) files, peak RSS ${rss} MB, no finding"
    else
      status=1
      echo "$target ($threads threads): FINDING (log $log, input in $findings/)" >&2
      grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$log" | head -20 >&2 || true
    fi
  done
done
exit $status
