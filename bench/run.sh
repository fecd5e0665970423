#!/usr/bin/env bash
# Benchmarks (make bench): times every entry point with and without the
# variance against cmprsk::crr and survival::finegray + coxph in one R
# process, then measures the peak memory of each configuration in a
# process of its own, and writes the table to bench/RESULTS.md (or
# $BENCH_OUT).  Arguments: the library directory holding the installed
# package, and the build directory for intermediate files.
# Environment: see bench.R; BENCH_MEMORY=0 skips the memory probes.
set -euo pipefail
lib=$(cd "$1" && pwd)
work="$2/bench"
here=$(cd "$(dirname "$0")" && pwd)
out=${BENCH_OUT:-$here/RESULTS.md}
mkdir -p "$work"

Rscript "$here/bench.R" time "$lib" "$work/times.csv"

echo "n,config,kb" > "$work/memory.csv"
if [ "${BENCH_MEMORY:-1}" != 0 ]; then
    # Only the configurations that the timing ran.
    tail -n +2 "$work/times.csv" | tr -d '"' | awk -F, '$4 > 0 {print $1, $2}' |
    while read -r n config; do
        /usr/bin/time -v Rscript "$here/bench.R" one "$lib" "$config" "$n" \
            > /dev/null 2> "$work/one.err" || { cat "$work/one.err"; exit 1; }
        kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/one.err")
        echo "$n,$config,$kb" >> "$work/memory.csv"
    done
fi

Rscript "$here/bench.R" report "$work/times.csv" "$work/memory.csv" "$out"
