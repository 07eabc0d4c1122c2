#!/usr/bin/env bash
# Checks a Windows package made by package-windows.sh: exactly the expected
# files in one folder named after the zip, binaries without debug sections
# that name their debug file (kept outside the zip, in ../debug), ecw.exe
# large-address-aware, and an install note that names every binary.
#   check-package.sh BUILD_DIR/package/ecwfilter-VERSION-win32.zip
set -euo pipefail
zip=$(realpath "$1")
name=$(basename "$zip" .zip)
debug=$(dirname "$zip")/debug
fail() { echo "package: $*" >&2; exit 1; }

binaries=(ecw.exe ecwcodec.dll ecwfilter.dll hostkernel.dll)
expected=("${binaries[@]}" INSTALL.txt THIRD-PARTY-NOTICES.txt)
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/LICENSE" ] && expected+=(LICENSE.txt)

work=$(mktemp -d "${TMPDIR:-/tmp}/ecw-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
got=$(cd "$work" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
want=$(printf "$name/%s\n" "${expected[@]}" | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "contents differ from the expected list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

for f in "${binaries[@]}"; do
    sections=$(i686-w64-mingw32-objdump -h "$work/$name/$f")
    if grep -q '\.debug_' <<<"$sections"; then fail "$f keeps debug sections"; fi
    grep -q '\.gnu_debuglink' <<<"$sections" || fail "$f does not name its debug file"
    grep -q '\.rsrc' <<<"$sections" || fail "$f has no resources (version information)"
    [ -s "$debug/$f.debug" ] || fail "no debug file $debug/$f.debug"
    grep -q "$f" "$work/$name/INSTALL.txt" || fail "INSTALL.txt does not say where $f goes"
done
headers=$(i686-w64-mingw32-objdump -p "$work/$name/ecw.exe")
grep -q 'large address aware' <<<"$headers" || fail "ecw.exe is not large-address-aware"
grep -q 'GCC Runtime Library Exception' "$work/$name/THIRD-PARTY-NOTICES.txt" || fail "no notice for GCC's runtime"
echo "package: $name.zip holds ${#expected[@]} files as expected"
