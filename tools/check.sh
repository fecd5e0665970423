#!/usr/bin/env bash
# R CMD check of the built package.
#   tools/check.sh BUILD_DIR
# Copies the package files of the tree (not the build products, the C++
# unit tests, the benchmarks or the demo script, which are not part of the
# R package) to BUILD_DIR/check-src, builds the tarball into BUILD_DIR,
# checks it there and fails when the check reports an ERROR or a WARNING.
# NOTEs are allowed (the package registers no native routines on purpose,
# and the top level holds a Makefile).
#
# Under R CMD check, tests/testthat.R runs only the tests of the R
# interface, without the long peer comparisons; `make test` runs the whole
# suite once already.  Set KETUMO_CHECK_ALL_TESTS=true to run it here too.
set -euo pipefail

BUILD=${1:-build}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SRC="$BUILD/check-src/ketumo"

mkdir -p "$SRC"
rsync -a --delete \
    --exclude .git --exclude .ci --exclude .clang-format --exclude build --exclude 'build-*' \
    --exclude '*.Rcheck' --exclude '*.o' --exclude '*.so' --exclude '*.tar.gz' \
    --exclude bench --exclude demo --exclude tests/cpp \
    --exclude tests/run-testthat.R \
    "$ROOT/" "$SRC/"

cd "$BUILD"
rm -f ketumo_*.tar.gz
echo "R CMD build ..."
MAKEFLAGS= R CMD build --no-build-vignettes "$SRC" > "$BUILD/check-build.log" 2>&1 \
    || { cat "$BUILD/check-build.log"; exit 1; }
TARBALL=$(ls -t ketumo_*.tar.gz | head -n 1)

echo "R CMD check $TARBALL ..."
status=0
_R_CHECK_FORCE_SUGGESTS_=false MAKEFLAGS= \
    R CMD check --no-manual --output="$BUILD" "$TARBALL" > "$BUILD/check.log" 2>&1 || status=$?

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
