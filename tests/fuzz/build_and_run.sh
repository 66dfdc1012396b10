#!/bin/bash
# Builds a fuzz target (the answer fuzzer unless -f says otherwise) with clang and the fuzzer, address and undefined
# behaviour sanitizers, replays every saved reproducer and every seed, then
# fuzzes a copy of the seed corpus for a bounded time. Exits non-zero on any
# crash, leak, time-out or build failure.
#
# Usage: tests/fuzz/build_and_run.sh [-f TARGET] [-K KERNEL] [-t SECONDS] [-b] [-k] [-m FILE] [-- LIBFUZZER_FLAGS...]
#   -f TARGET   answer (default: the reading of answers, seeds in corpus/) or
#               request (the writing of the request, seeds in request_corpus/)
#   -K KERNEL   request only: the string serializer's text kernel to run
#               (portable, sse2, ssse3, avx2; default the CPU's); its corpus,
#               artifacts and logs go into BUILD/KERNEL. Exits 77 (skipped)
#               when the CPU cannot run it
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
KERNEL=

while getopts "f:K:t:bkm:h" opt; do
    case $opt in
    f) TARGET=$OPTARG ;;
    K) KERNEL=$OPTARG ;;
    t) TIME=$OPTARG ;;
    b) BUILD_ONLY=1 ;;
    k) KEEP=1 ;;
    m) MINIMISE=$OPTARG ;;
    h) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
# Where a run keeps its corpus, findings and logs: a folder per kernel, so
# that runs of the kernels can share one build at the same time.
RUN=$BUILD
if [ -n "$KERNEL" ]; then
    [ "$TARGET" = request ] || { echo "-K is for the request target" >&2; exit 2; }
    RUN=$BUILD/$KERNEL
    export FUZZ_KERNEL=$KERNEL
fi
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
mkdir -p "$GEN" "$OBJ" "$RUN/artifacts"
# One build at a time in a build folder; runs wait for it.
exec 8> "$BUILD/.build.lock"
flock 8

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
    "$SRC/gsoap28/text/dispatch.cpp"
    "$SRC/gsoap28/text/kernel_portable.cpp"
    "$SRC/gsoap28/xsd_boolean.cpp"
    "$SRC/gsoap28/fault_children.cpp"
    "$SRC/gsoap28/runtime_layer.cpp"
    "$SRC/gsoap28/fault_report.cpp"
    "$SRC/agent_context.cpp"
    "$SRC/connection.cpp"
    "$HERE/fuzz_context.cpp"
    "${TARGET_SOURCES[@]}"
)

# The text kernels of x86-64, each with its own CPU flags, as the agent's
# build takes them from the same list.
KERNEL_LIST=$SRC/gsoap28/text/x86_64_kernels
declare -A SOURCE_FLAGS=()
if [ "$(uname -m)" = x86_64 ]; then
    while read -r file flags; do
        case $file in '#'* | '') continue ;; esac
        SOURCES+=("$SRC/gsoap28/text/$file")
        SOURCE_FLAGS[$SRC/gsoap28/text/$file]=$flags
    done <"$KERNEL_LIST"
fi

# A source is compiled again when it, a header of the agent or of the
# contract, the kernel list or this script is newer than its object; the
# target is linked again when an object is newer than it (the other target's
# run may have compiled the objects they share).
newest_input=$(ls -t "$0" "$KERNEL_LIST" "$SRC"/*.h "$SRC"/gsoap28/*.h "$SRC"/gsoap28/text/*.h "$HERE"/*.h \
    "$GEN"/*.h "$GEN"/*.nsmap | head -n 1)
pids=()
objects=()
for src in "${SOURCES[@]}"; do
    obj=$OBJ/$(basename "${src%.cpp}").o
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_input" -nt "$obj" ]; then
        echo "== compiling $(basename "$src") with $CXX"
        read -ra flags <<<"${SOURCE_FLAGS[$src]:-}"
        "$CXX" "${CXXFLAGS[@]}" "${flags[@]}" -c "$src" -o "$obj" &
        pids+=($!)
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
if [ ! -x "$FUZZER" ] || [ -n "$(find "${objects[@]}" -newer "$FUZZER" -print -quit)" ]; then
    "$CXX" "${CXXFLAGS[@]}" "${objects[@]}" -lgsoap++ -o "$FUZZER"
fi
flock -u 8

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
if [ $BUILD_ONLY -eq 1 ]; then
    echo "== built $FUZZER; reproducers and seeds pass"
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
