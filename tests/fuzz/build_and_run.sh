#!/bin/bash
# Builds a fuzz target (the answer fuzzer unless -f says otherwise) with clang and the fuzzer, address and undefined
# behaviour sanitizers, replays every saved reproducer and every seed, then
# fuzzes a copy of the seed corpus for a bounded time. Exits non-zero on any
# crash, leak, time-out or build failure.
#
# Usage: tests/fuzz/build_and_run.sh [-f TARGET] [-t SECONDS] [-b] [-k] [-m FILE] [-- LIBFUZZER_FLAGS...]
#   -f TARGET   answer (default: the reading of answers, seeds in corpus/) or
#               request (the writing of the request, seeds in request_corpus/)
#   -t SECONDS  fuzzing time (default 60; FUZZ_TIME in the environment too)
#   -b          build, replay the reproducers and the seeds; no fuzzing
#   -k          go on from the working corpus of an earlier run
#   -m FILE     minimise the finding FILE into FILE.min and stop
# Environment:
#   FUZZ_BUILD_DIR  build directory (default <repo>/build/fuzz)
#   CXX             compiler (default clang++-14, else clang++)
#   SOAPCPP2        contract generator (default soapcpp2)
#   ASAN_OPTIONS    replaces the default, which names runtime.supp
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
TIME=${FUZZ_TIME:-60}
BUILD_ONLY=0
KEEP=0
MINIMISE=
TARGET=answer

while getopts "f:t:bkm:h" opt; do
    case $opt in
    f) TARGET=$OPTARG ;;
    t) TIME=$OPTARG ;;
    b) BUILD_ONLY=1 ;;
    k) KEEP=1 ;;
    m) MINIMISE=$OPTARG ;;
    h) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

if [ -z "${CXX:-}" ]; then
    if command -v clang++-14 >/dev/null 2>&1; then CXX=clang++-14; else CXX=clang++; fi
fi
SOAPCPP2=${SOAPCPP2:-soapcpp2}

SRC=$ROOT/client/src
GEN=$BUILD/generated
OBJ=$BUILD/obj
FUZZER=$BUILD/${TARGET}_fuzzer
# Each target's own sources, reproducers, seeds and dictionary (if any).
case $TARGET in
answer)
    TARGET_SOURCES=("$HERE/answer_fuzzer.cpp")
    REGRESSIONS=$HERE/regressions
    SEEDS=$HERE/corpus
    ;;
request)
    TARGET_SOURCES=("$SRC/inventory.cpp" "$SRC/document_buffer.cpp" "$SRC/console.cpp" "$SRC/base_dir.cpp" "$HERE/request_fuzzer.cpp")
    REGRESSIONS=$HERE/request_regressions
    SEEDS=$HERE/request_corpus
    ;;
*)
    echo "unknown target $TARGET" >&2
    exit 2
    ;;
esac
DICT=$HERE/$TARGET.dict
mkdir -p "$GEN" "$OBJ" "$BUILD/artifacts"

# The contract, generated as the agent's build generates it.
if [ ! -f "$GEN/soapClient.cpp" ] || [ "$SRC/plovik.h" -nt "$GEN/soapClient.cpp" ]; then
    echo "== generating the contract"
    "$SOAPCPP2" -1 -L -x -w -d "$GEN" "$SRC/plovik.h" >"$GEN/soapcpp2.log" 2>&1 || {
        cat "$GEN/soapcpp2.log"
        exit 1
    }
fi

# WITH_IPV6 WITH_DOM: the runtime library's own flags, so that the context
# record has the library's layout.
CXXFLAGS=(-std=c++17 -g -O1 -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -DWITH_IPV6 -DWITH_DOM -I"$GEN" -I"$SRC" -Wall -Wextra -Wno-unused-parameter)

# The contract's code and the agent's sources that take part in a call and
# its fault report (the front end's command line, console and file reading
# play no part in reading an answer).
SOURCES=(
    "$GEN/soapC.cpp"
    "$GEN/soapClient.cpp"
    "$SRC/gsoap28/xsd_string.cpp"
    "$SRC/gsoap28/xsd_boolean.cpp"
    "$SRC/gsoap28/fault_children.cpp"
    "$SRC/gsoap28/runtime_layer.cpp"
    "$SRC/gsoap28/fault_report.cpp"
    "$SRC/connection.cpp"
    "$HERE/fuzz_context.cpp"
    "${TARGET_SOURCES[@]}"
)

# A source is compiled again when it, a header of the agent or of the
# contract, or this script is newer than its object.
newest_input=$(ls -t "$0" "$SRC"/*.h "$SRC"/gsoap28/*.h "$HERE"/*.h "$GEN"/*.h "$GEN"/*.nsmap | head -n 1)
pids=()
objects=()
for src in "${SOURCES[@]}"; do
    obj=$OBJ/$(basename "${src%.cpp}").o
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_input" -nt "$obj" ]; then
        echo "== compiling $(basename "$src") with $CXX"
        "$CXX" "${CXXFLAGS[@]}" -c "$src" -o "$obj" &
        pids+=($!)
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
"$CXX" "${CXXFLAGS[@]}" "${objects[@]}" -lgsoap++ -o "$FUZZER"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:suppressions=$HERE/runtime.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
RUN_FLAGS=(-rss_limit_mb=2048 -timeout=10)

if [ -n "$MINIMISE" ]; then
    echo "== minimising $MINIMISE"
    "$FUZZER" "${RUN_FLAGS[@]}" -minimize_crash=1 -max_total_time=120 \
        -exact_artifact_path="$MINIMISE.min" "$MINIMISE" "$@"
    echo "== smallest reproducer: $MINIMISE.min"
    exit 0
fi

# Runs the target once over each file; prints the tail of the log of each
# that fails. Returns non-zero when any does.
replay() {
    local what=$1 log=$2 failed=0
    shift 2
    [ $# -gt 0 ] || return 0
    echo "== replaying $# $what"
    for f in "$@"; do
        if ! "$FUZZER" "${RUN_FLAGS[@]}" "$f" >"$log" 2>&1; then
            echo "FAILED: $f"
            # The first failures in full, then their names only.
            [ $failed -lt 3 ] && grep -v '^INFO:' "$log" | head -n 40
            failed=$((failed + 1))
        fi
    done
    [ $failed -eq 0 ] || echo "== $failed of $# failed"
    return $((failed > 0))
}

shopt -s nullglob
reproducers=()
for f in "$REGRESSIONS"/*; do
    case $f in *.md | *.txt) continue ;; esac
    [ -f "$f" ] && reproducers+=("$f")
done
seeds=("$SEEDS"/*)

status=0
replay "reproducer(s) from $REGRESSIONS" "$BUILD/replay.log" "${reproducers[@]}" || status=1
replay "seed(s) from $SEEDS" "$BUILD/seeds.log" "${seeds[@]}" || status=1
if [ $status -ne 0 ]; then
    echo "== replay failed"
    exit 1
fi
if [ $BUILD_ONLY -eq 1 ]; then
    echo "== built $FUZZER; reproducers and seeds pass"
    exit 0
fi

WORK=$BUILD/corpus
if [ $KEEP -eq 0 ] || [ ! -d "$WORK" ]; then
    rm -rf "$WORK"
    mkdir -p "$WORK"
    cp "$SEEDS"/* "$WORK"/
fi

DICT_FLAGS=()
[ -f "$DICT" ] && DICT_FLAGS=(-dict="$DICT")
echo "== fuzzing for ${TIME}s (artifacts in $BUILD/artifacts)"
set +e
"$FUZZER" "${RUN_FLAGS[@]}" -max_total_time="$TIME" -max_len=65536 \
    "${DICT_FLAGS[@]}" -artifact_prefix="$BUILD/artifacts/" -print_final_stats=1 \
    "$@" "$WORK" 2>&1 | tee "$BUILD/fuzz.log" | grep --line-buffered -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "== the fuzzer stopped on a finding (exit $status); log: $BUILD/fuzz.log"
    ls -1t "$BUILD/artifacts" | head -n 5
    exit 1
fi
echo "== no finding"
