#!/usr/bin/env bash
# The double-precision engine's threads under ThreadSanitizer: builds the
# package from the tree with -fsanitize=thread into BUILD/tsan-lib and runs
# tools/tsan-fits.R (threaded fits, a worker's failure, refused threads, an
# interrupt) in R with the sanitizer's runtime preloaded; fails on any
# report of the sanitizer.
#   tools/tsan-r.sh [BUILD]
# R itself is not instrumented, so races inside R are not seen; the
# runtime needs the address space without randomisation (setarch -R).
# About a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)
lib=$build/tsan-lib
mkdir -p "$lib" "$build/tsan-pkg"
rsync -a --delete --exclude .git --exclude 'build' --exclude 'build-*' --exclude '*.Rcheck' \
    "$root/" "$build/tsan-pkg/ketumo/"
flags="-g -O1 -fsanitize=thread -fno-omit-frame-pointer"
printf 'CXX17FLAGS = %s\nLDFLAGS = -fsanitize=thread\n' "$flags" > "$build/tsan-Makevars"
R_MAKEVARS_USER="$build/tsan-Makevars" MAKEFLAGS= R CMD INSTALL --no-test-load --no-docs \
    --no-multiarch -l "$lib" "$build/tsan-pkg/ketumo" > "$build/tsan-install.log" 2>&1 \
    || { cat "$build/tsan-install.log"; exit 1; }

# R's own start-up script, without the shell it runs in under the runtime.
export R_HOME=$(R RHOME) R_SHARE_DIR=/usr/share/R/share R_INCLUDE_DIR=/usr/share/R/include \
    R_DOC_DIR=/usr/share/R/doc
set +u
. "$R_HOME/etc/ldpaths"
set -u
log=$build/tsan-fits.log
(cd "$root" && setarch "$(uname -m)" -R env LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
    TSAN_OPTIONS="report_signal_unsafe=0 halt_on_error=0" \
    "$R_HOME/bin/exec/R" --vanilla --no-echo -f tools/tsan-fits.R --args "$lib") > "$log" 2>&1 \
    || { cat "$log"; exit 1; }
reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
grep -q '^tsan-fits: done' "$log" || { cat "$log"; exit 1; }
if [ "$reports" -gt 0 ]; then
    grep -A30 'WARNING: ThreadSanitizer' "$log" | head -n 200
    echo "tsan: $reports reports (log: $log)"
    exit 1
fi
echo "tsan: clean (log: $log)"
