#!/bin/bash
# Runs a fuzz target of a build made with CLIENT_FUZZ (the answer fuzzer
# unless -f says otherwise): replays every saved reproducer and every seed,
# then fuzzes a copy of the seed corpus for a bounded time. Exits non-zero on
# any crash, leak or time-out, and when the target is not built.
#
# Usage: tests/fuzz/run.sh [-f TARGET] [-K KERNEL] [-t SECONDS] [-r] [-k] [-m FILE] [-- LIBFUZZER_FLAGS...]
#   -f TARGET   answer (default: the reading of answers, seeds in corpus/) or
#               request (the writing of the request, seeds in request_corpus/)
#   -K KERNEL   request only: the string serializer's text kernel to run
#               (portable, sse2, ssse3, avx2; default the CPU's); its corpus,
#               artifacts and logs go into a folder of its own. Exits 77
#               (skipped) when the CPU cannot run it
#   -t SECONDS  fuzzing time (default 60; FUZZ_TIME in the environment too)
#   -r          replay the reproducers and the seeds; no fuzzing
#   -k          go on from the working corpus of an earlier run
#   -m FILE     minimise the finding FILE into FILE.min and stop
# Environment:
#   FUZZ_BUILD_DIR  the CMake build holding the targets (default <repo>/build-asan, the
#                   test command's sanitizer build), made with: cmake -S . -B build-asan
#                   -DCMAKE_CXX_COMPILER=clang++ -DCLIENT_FUZZ=ON
#                   && cmake --build build-asan --target answer_fuzzer request_fuzzer
#   ASAN_OPTIONS    replaces the default, which names runtime.supp
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-asan}
TIME=${FUZZ_TIME:-60}
REPLAY_ONLY=0
KEEP=0
MINIMISE=
TARGET=answer
KERNEL=

while getopts "f:K:t:rkm:h" opt; do
    case $opt in
    f) TARGET=$OPTARG ;;
    K) KERNEL=$OPTARG ;;
    t) TIME=$OPTARG ;;
    r) REPLAY_ONLY=1 ;;
    k) KEEP=1 ;;
    m) MINIMISE=$OPTARG ;;
    h) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

# Each target's reproducers, seeds and dictionary (if any).
case $TARGET in
answer)
    REGRESSIONS=$HERE/regressions
    SEEDS=$HERE/corpus
    ;;
request)
    REGRESSIONS=$HERE/request_regressions
    SEEDS=$HERE/request_corpus
    ;;
*)
    echo "unknown target $TARGET" >&2
    exit 2
    ;;
esac
DICT=$HERE/$TARGET.dict
FUZZER=$BUILD/tests/fuzz/${TARGET}_fuzzer
[ -x "$FUZZER" ] || {
    echo "run.sh: $FUZZER is not built: see FUZZ_BUILD_DIR in $0 -h" >&2
    exit 1
}
# Where a run keeps its corpus, findings and logs: a folder per target and
# kernel, so that runs can share one build at the same time.
RUN=$BUILD/tests/fuzz/$TARGET
if [ -n "$KERNEL" ]; then
    [ "$TARGET" = request ] || { echo "-K is for the request target" >&2; exit 2; }
    RUN=$RUN/$KERNEL
    export FUZZ_KERNEL=$KERNEL
fi
mkdir -p "$RUN/artifacts"

if [ -n "$KERNEL" ]; then
    set +e
    "$FUZZER" -runs=0 >"$RUN/kernel.log" 2>&1
    probe=$?
    set -e
    if [ $probe -eq 77 ]; then
        grep '^request_fuzzer:' "$RUN/kernel.log"
        echo "== skipped: the $KERNEL kernel does not run on this CPU"
        exit 77
    fi
    [ $probe -eq 0 ] || { cat "$RUN/kernel.log"; exit 1; }
    echo "== the $KERNEL kernel"
fi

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

# Runs the target over every file in one process (starting one per file
# costs more than most inputs); when that fails, once over each file, and
# prints the tail of the log of each that fails. Returns non-zero when any
# does.
replay() {
    local what=$1 log=$2 failed=0
    shift 2
    [ $# -gt 0 ] || return 0
    echo "== replaying $# $what"
    "$FUZZER" "${RUN_FLAGS[@]}" "$@" >"$log" 2>&1 && return 0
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
replay "reproducer(s) from $REGRESSIONS" "$RUN/replay.log" "${reproducers[@]}" || status=1
replay "seed(s) from $SEEDS" "$RUN/seeds.log" "${seeds[@]}" || status=1
if [ $status -ne 0 ]; then
    echo "== replay failed"
    exit 1
fi
if [ $REPLAY_ONLY -eq 1 ]; then
    echo "== reproducers and seeds pass"
    exit 0
fi

WORK=$RUN/corpus
if [ $KEEP -eq 0 ] || [ ! -d "$WORK" ]; then
    rm -rf "$WORK"
    mkdir -p "$WORK"
    cp "$SEEDS"/* "$WORK"/
fi

DICT_FLAGS=()
[ -f "$DICT" ] && DICT_FLAGS=(-dict="$DICT")
echo "== fuzzing for ${TIME}s (artifacts in $RUN/artifacts)"
set +e
"$FUZZER" "${RUN_FLAGS[@]}" -max_total_time="$TIME" -max_len=65536 \
    "${DICT_FLAGS[@]}" -artifact_prefix="$RUN/artifacts/" -print_final_stats=1 \
    "$@" "$WORK" 2>&1 | tee "$RUN/fuzz.log" | grep --line-buffered -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "== the fuzzer stopped on a finding (exit $status); log: $RUN/fuzz.log"
    ls -1t "$RUN/artifacts" | head -n 5
    exit 1
fi
echo "== no finding"
