#!/usr/bin/env bash
# Runs R-level calls of the four entry points, and of the scalable engine,
# under valgrind's memcheck.
#
#   tools/valgrind-r.sh LIB
#
# LIB is the library the package is installed in.  By default R runs
# tests/valgrind/entry_points.R (every path of every entry point on small
# data); with VALGRIND_ALL=1 that script also runs a few hundred random
# data sets, and the whole testthat suite runs under memcheck as well.
# Fails on any invalid read, write or free, and on any use of an
# uninitialised value or definitely lost block whose stack passes through
# the package.  "Possibly lost" blocks, and leaks of R itself, do not count.
# Logs go to VALGRIND_LOG_DIR (default: next to LIB, in valgrind/).
set -euo pipefail

lib=${1:?usage: tools/valgrind-r.sh LIB}
lib=$(cd "$lib" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
logs=${VALGRIND_LOG_DIR:-$(dirname "$lib")/valgrind}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
rm -f "$logs"/*.log

vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg+=" --errors-for-leak-kinds=definite --num-callers=30 --trace-children=no"

# One memcheck run of an R script; its log is checked afterwards.
run() {
    local name=$1
    shift
    echo "memcheck: $name"
    (cd "$root" && R -d "$vg --log-file=$logs/$name.log" --vanilla --no-echo -f "$@")
}

run entry_points tests/valgrind/entry_points.R --args "$lib" ${VALGRIND_ALL:+all}
run scalable tests/valgrind/scalable.R --args "$lib"
run cif tests/valgrind/cif.R --args "$lib"
if [ "${VALGRIND_ALL:-}" = 1 ]; then
    run testthat tests/run-testthat.R --args "$lib"
fi

# Splits each log into valgrind's records (separated by empty lines) and
# reports the ones that count.
status=0
for log in "$logs"/*.log; do
    report=$(sed -E 's/^==[0-9]+== ?//' "$log" | awk '
        function flush() {
            if (rec != "") {
                mine = (rec ~ /ketumo|FGweight_|FG_(KM|COX)|fg::|fgs::|Determinant|ccox/)
                if (head ~ /^Invalid (read|write|free)|^Mismatched free|^Source and destination overlap/ ||
                    (mine && head ~ /uninitialised|definitely lost/))
                    printf "%s\n", rec
            }
            rec = ""; head = ""
        }
        /^$/ { flush(); next }
        { if (rec == "") head = $0; rec = rec $0 "\n" }
        END { flush() }')
    summary=$(grep -E 'ERROR SUMMARY|definitely lost:' "$log" | sed -E 's/^==[0-9]+== ?//' | tr '\n' ' ')
    if [ -n "$report" ]; then
        echo "memcheck: $(basename "$log"): errors attributable to the package:"
        echo "$report"
        status=1
    else
        echo "memcheck: $(basename "$log"): clean ($summary)"
    fi
done
exit $status
