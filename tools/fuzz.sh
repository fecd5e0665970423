#!/usr/bin/env bash
# Fuzzes the four entry points and the scalable engine with libFuzzer.
#
#   tools/fuzz.sh BUILD_DIR
#
# Builds one fuzzer per entry point from tests/cpp/fuzz/fuzz_entry.cpp and
# the library sources (clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# the recording Rprintf of the C++ tests), and one, "scalable", from
# tests/cpp/fuzz/fuzz_scalable.cpp and the scalable engine without its R
# glue; replays the committed seed corpus and regression inputs, then runs
# the fuzzers side by side for FUZZ_SECONDS each (default 60).
# FUZZ_TARGETS narrows the set (default "km km_strata cox cox_strata
# scalable").  Inputs found on the way are kept in BUILD_DIR/fuzz/corpus-<name>,
# crashing ones in BUILD_DIR/fuzz/crash-<name>/.  Exits non-zero when a
# regression input fails or a fuzzer finds a crash.
set -euo pipefail

build=${1:?usage: tools/fuzz.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
out="$build/fuzz"
mkdir -p "$out"
out=$(cd "$out" && pwd)

CXX=${FUZZ_CXX:-clang++}
# TNT's compressed-row sparse matrix, which the library does not use, does
# not compile with clang; its header is skipped by defining its guard.
flags=(-std=c++17 -g -O2 -ffp-contract=off -fno-omit-frame-pointer
       -DTNT_SPARSE_MATRIX_CSR_H
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/src" -I/usr/share/R/include
       -I"$root/tests/cpp/support" -I"$root/tests/cpp/stress")
# The library's files; call_entries.cpp and init.cpp are its R glue.
sources=("$root/tests/cpp/support/rprintf_capture.cpp")
for f in "$root"/src/*.cpp; do
    case $(basename "$f") in call_entries.cpp | init.cpp) ;; *) sources+=("$f") ;; esac
done
# The engine's own files; r_*.cpp are its R glue.
scalable_sources=()
for f in "$root"/src/scalable/*.cpp; do
    case "$(basename "$f")" in r_*.cpp) ;; *) scalable_sources+=("$f") ;; esac
done
read -r -a names <<< "${FUZZ_TARGETS:-km km_strata cox cox_strata scalable}"

build_fuzzer() {
    case $1 in
        km) entry=0 ;; km_strata) entry=1 ;; cox) entry=2 ;; cox_strata) entry=3 ;;
        scalable)
            "$CXX" "${flags[@]}" -pthread "$root/tests/cpp/fuzz/fuzz_scalable.cpp" \
                "${scalable_sources[@]}" -o "$out/fuzz_scalable"
            return ;;
        *) echo "unknown fuzz target $1"; return 1 ;;
    esac
    "$CXX" "${flags[@]}" -DFUZZ_ENTRY=$entry "$root/tests/cpp/fuzz/fuzz_entry.cpp" \
        "${sources[@]}" -o "$out/fuzz_$1"
}

echo "Building the fuzzers in $out"
pids=()
for name in "${names[@]}"; do
    build_fuzzer "$name" > "$out/build_$name.log" 2>&1 &
    pids+=($!)
done
for i in "${!names[@]}"; do
    wait "${pids[$i]}" || { cat "$out/build_${names[$i]}.log"; exit 1; }
done

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0

# Replay: every committed input once.
for name in "${names[@]}"; do
    inputs=()
    for dir in "$root/tests/cpp/fuzz/corpus/$name" "$root/tests/cpp/fuzz/regressions/$name"; do
        [ -d "$dir" ] && for f in "$dir"/*; do [ -f "$f" ] && inputs+=("$f"); done
    done
    [ ${#inputs[@]} -eq 0 ] && continue
    if "$out/fuzz_$name" -runs=1 "${inputs[@]}" > "$out/replay_$name.log" 2>&1; then
        echo "replay $name: ${#inputs[@]} inputs pass"
    else
        echo "replay $name: FAILED (see $out/replay_$name.log)"
        tail -40 "$out/replay_$name.log"
        status=1
    fi
done

# Fuzzing, side by side.
pids=()
for name in "${names[@]}"; do
    mkdir -p "$out/corpus-$name" "$out/crash-$name"
    seeds=()
    [ -d "$root/tests/cpp/fuzz/corpus/$name" ] && seeds+=("$root/tests/cpp/fuzz/corpus/$name")
    "$out/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/crash-$name/" \
        "$out/corpus-$name" "${seeds[@]}" > "$out/fuzz_$name.log" 2>&1 &
    pids+=($!)
done
for i in "${!names[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then result=ok; else result=CRASH; status=1; fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/fuzz_$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: ${seconds}s, ${runs:-?} executions, $result"
    if [ "$result" != ok ]; then
        grep -A30 -m1 -E 'ERROR|runtime error|Problem|  - ' "$out/fuzz_$name.log" || tail -40 "$out/fuzz_$name.log"
        ls "$out/crash-$name"
    fi
done
exit $status
