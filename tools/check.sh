#!/usr/bin/env bash
# R CMD check of the package, as CRAN would run it.
#   tools/check.sh BUILD_DIR
# Builds the tarball from the tree itself with R CMD build, which leaves
# out what .Rbuildignore names (build products, the C++ tests, the
# benchmarks, the developer tools), checks it with --as-cran in BUILD_DIR
# and fails when the check reports an ERROR or a WARNING.  NOTEs are
# listed but allowed.  The checks that need the network (CRAN incoming,
# the clock behind the file time stamps) are switched off.
#
# Under R CMD check, tests/testthat.R runs only the tests of the R
# interface, without the long peer comparisons; `make test` runs the whole
# suite once already.  Set KETUMO_CHECK_ALL_TESTS=true to run it here too.
set -euo pipefail

BUILD=${1:-build}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

cd "$BUILD"
rm -f ketumo_*.tar.gz
echo "R CMD build ..."
MAKEFLAGS= R CMD build --no-build-vignettes "$ROOT" > "$BUILD/check-build.log" 2>&1 \
    || { cat "$BUILD/check-build.log"; exit 1; }
TARBALL=$(ls -t ketumo_*.tar.gz | head -n 1)

echo "R CMD check --as-cran $TARBALL ..."
status=0
_R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false \
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
_R_CHECK_SYSTEM_CLOCK_=false MAKEFLAGS= \
    R CMD check --as-cran --no-manual --output="$BUILD" "$TARBALL" > "$BUILD/check.log" 2>&1 \
    || status=$?

LOG="$BUILD/ketumo.Rcheck/00check.log"
[ -f "$LOG" ] || { cat "$BUILD/check.log"; echo "R CMD check produced no log"; exit 1; }
grep -E '^\* checking .*\.\.\. (NOTE|WARNING|ERROR)' -A12 "$LOG" || true
summary=$(grep -E '^Status:' "$LOG" || echo "Status: unknown")
echo "R CMD check: $summary (log: $LOG)"

nwarn=$(grep -cE '^\* checking .*\.\.\. WARNING$' "$LOG" || true)
if [ "$status" -ne 0 ] || grep -qE '^\* checking .*\.\.\. ERROR' "$LOG" || [ "$nwarn" -gt 0 ] \
   || ! grep -qE '^Status:' "$LOG"; then
    tail -n 40 "$BUILD/check.log"
    echo "R CMD check failed"
    exit 1
fi
