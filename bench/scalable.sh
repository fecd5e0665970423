#!/usr/bin/env bash
# Timings of the scalable engine beside the reference engine and cmprsk::crr.
#   bench/scalable.sh LIB [quick]
# Targets: Kaplan-Meier variants with the corrected variance at n = 1e6 under
# 2 s inside the engine, under 10 s through the R call and under 1 GB of
# peak memory; Cox variants at n = 1e5 under 20 s.
set -euo pipefail
LIB=${1:-build/lib}
HERE=$(cd "$(dirname "$0")" && pwd)
run() { Rscript "$HERE/scalable.R" "$LIB" "$@"; }
# The R layer at scale, each measurement a fresh process (cold): fgweight()
# at 1e6 (Kaplan-Meier weights, corrected variance) within 1.3 x the
# engine's own time on the same sorted arrays and its fitted object under
# 60 MB; at 1e7 under 12 s and under 3 GB of peak resident memory; at most
# 0.1 x the time of mets::cifreg on the same data at 1e6.
field() { echo "$1" | awk -v k="$2" '{print $k}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "engine model n seconds cpu_seconds object_MB peak_MB"
call=$(run fgcall km 1000000); echo "$call"
fit=$(run fglean km 1000000); echo "$fit"
echo "target fgweight / engine at 1e6: $(ratio "$(field "$fit" 4)" "$(field "$call" 4)") (cpu $(ratio "$(field "$fit" 5)" "$(field "$call" 5)")), target <= 1.3"
echo "target fitted object at 1e6: $(field "$fit" 6) MB, target < 60"
tmp=$(mktemp)
big=$(/usr/bin/time -v Rscript "$HERE/scalable.R" "$LIB" fglean km 10000000 2> "$tmp"); echo "$big"
kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$tmp"); rm -f "$tmp"
echo "target fgweight at 1e7: $(field "$big" 4) s, target < 12; peak $(awk -v k="$kb" 'BEGIN { printf "%.2f", k / 1048576 }') GB, target < 3"
if Rscript -e 'quit(status = !requireNamespace("mets", quietly = TRUE))' 2> /dev/null; then
    peer=$(run cifreg km 1000000); echo "$peer"
    echo "target fgweight / mets::cifreg at 1e6: $(ratio "$(field "$fit" 4)" "$(field "$peer" 4)"), target <= 0.1"
fi
echo "engine model n seconds_in_engine seconds_total peak_MB"
for m in km km_strata; do run scalable $m 1000000; run fgweight $m 1000000; done
for m in cox cox_strata; do run scalable $m 100000; run fgweight $m 100000; done
if [ "${2:-}" != quick ]; then
    for n in 1000 10000 100000; do
        for m in km km_strata cox cox_strata; do run scalable $m $n; done
    done
    for n in 1000 2000 4000; do
        for m in km km_strata cox cox_strata; do run reference $m $n; done
    done
    for n in 1000 2000 4000; do run crr km $n; done
fi
