#!/usr/bin/env bash
# Valgrind memcheck over the end-to-end tests of the dev build: the filter on
# the real codec (module_real_test), the fault sweeps and the full disk on
# the real codec (reliability_test; the memory-capped tests are left out, as
# valgrind needs address space of its own), and the ecw program through the
# plug-in (ecw_cli_test's end-to-end cases). Any error or leak fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev
bin=build/dev/bin
log_dir=build/dev/valgrind
mkdir -p "$log_dir"
status=0
run() {
  local name=$1
  shift
  local start=$SECONDS
  if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --track-fds=no \
       --suppressions=scripts/valgrind.supp \
       --log-file="$log_dir/$name.%p.log" "$@" >"$log_dir/$name.out" 2>&1; then
    echo "valgrind $name: clean ($((SECONDS - start))s)"
  else
    status=1
    echo "valgrind $name: ERRORS (logs $log_dir/$name.*)" >&2
    grep -hE "ERROR SUMMARY|definitely lost|Invalid|uninitialised" "$log_dir/$name".*.log | sort | uniq -c | head >&2 || true
    tail -5 "$log_dir/$name.out" >&2
  fi
}
rm -f "$log_dir"/*.log
run module_real "$bin/module_real_test"
run reliability "$bin/reliability_test" --gtest_filter='RealFault*'
run ecw_cli "$bin/ecw_cli_test" --gtest_filter='EcwEndToEnd.*'
exit $status
