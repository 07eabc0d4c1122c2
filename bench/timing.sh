# Whole-process timing for the benchmark scripts (sourced, not run). The
# caller sets `dir`, a scratch folder for the command's output and its peak.

# Runs one command as a whole process; sets secs and mb (peak resident set).
# A failing command stops the script with its error output.
run() {
    local t0 t1
    t0=$(date +%s.%N)
    if ! /usr/bin/time -f %M -o "$dir/rss" "$@" >"$dir/out" 2>"$dir/err"; then
        echo "  failed: $*" >&2
        sed 's/^/    /' "$dir/err" >&2
        exit 1
    fi
    t1=$(date +%s.%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    mb=$(awk '{ v = $1 } END { printf "%.1f", v / 1024 }' "$dir/rss")
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
