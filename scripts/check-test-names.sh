#!/usr/bin/env bash
# Fails when a test registered with ctest has no readable name: a
# parameterised GoogleTest case whose suite has no name generator is only its
# index (".../3"), or its parameter's bytes ("16-byte object <00-00 ...>")
# when registered without ecw_discover_tests, which also leaves gtest's
# "# GetParam() = ..." comment in generated names.
#
#   check-test-names.sh CTEST-ARGUMENTS...   (for example --preset dev)
set -euo pipefail
cd "$(dirname "$0")/.."
listing=$(ctest "$@" -N)
if bad=$(grep -E -e '-byte object <' -e '# (GetParam|TypeParam)' -e '/[0-9]+$' <<<"$listing"); then
    echo "FAIL: tests without a readable name (give the suite a name generator; register with ecw_discover_tests):" >&2
    echo "$bad" | sed 's/^/    /' >&2
    exit 1
fi
count=$(grep -cE '^ *Test +#' <<<"$listing" || true)
if [ "$count" -eq 0 ]; then
    echo "FAIL: ctest $* lists no tests" >&2
    exit 1
fi
echo "test names: all $count readable"
