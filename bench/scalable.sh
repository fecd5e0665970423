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
