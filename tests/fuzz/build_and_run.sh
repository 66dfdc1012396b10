#!/bin/bash
# Builds the answer fuzzer with clang and the fuzzer, address and undefined
# behaviour sanitizers, replays every saved reproducer, then fuzzes a copy of
# the seed corpus for a bounded time. Exits non-zero on any crash, leak,
# time-out or build failure.
#
# Usage: tests/fuzz/build_and_run.sh [-t SECONDS] [-b] [-- LIBFUZZER_FLAGS...]
#   -t SECONDS  fuzzing time (default 60; FUZZ_TIME in the environment too)
#   -b          build and replay the reproducers only, no fuzzing
#   -k          keep the working corpus of an earlier run and go on from it
# Environment:
#   FUZZ_BUILD_DIR  build directory (default <repo>/build/fuzz)
#   CXX             compiler (default clang++-14, else clang++)
#   SOAPCPP2        contract generator (default soapcpp2)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
TIME=${FUZZ_TIME:-60}
BUILD_ONLY=0
KEEP=0

while getopts "t:bkh" opt; do
    case $opt in
    t) TIME=$OPTARG ;;
    b) BUILD_ONLY=1 ;;
    k) KEEP=1 ;;
    h) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
FUZZER=$BUILD/answer_fuzzer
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

SOURCES=(
    "$GEN/soapC.cpp"
    "$GEN/soapClient.cpp"
    "$SRC/gsoap28/xsd_string.cpp"
    "$SRC/gsoap28/runtime_layer.cpp"
    "$SRC/gsoap28/fault_report.cpp"
    "$SRC/connection.cpp"
    "$HERE/answer_fuzzer.cpp"
)

# Recompiles a source when it, a header of the agent or of the contract, or
# this script is newer than its object.
newest_input=$(ls -t "$0" "$SRC"/*.h "$SRC"/gsoap28/*.h "$GEN"/*.h "$GEN"/*.nsmap | head -n 1)
echo "== compiling with $CXX"
pids=()
objects=()
for src in "${SOURCES[@]}"; do
    obj=$OBJ/$(basename "${src%.cpp}").o
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_input" -nt "$obj" ]; then
        "$CXX" "${CXXFLAGS[@]}" -c "$src" -o "$obj" &
        pids+=($!)
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
"$CXX" "${CXXFLAGS[@]}" "${objects[@]}" -lgsoap++ -o "$FUZZER"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every saved reproducer must now pass.
shopt -s nullglob
inputs=()
for f in "$HERE"/regressions/*; do
    case $f in *.md | *.txt) continue ;; esac
    [ -f "$f" ] && inputs+=("$f")
done
if [ ${#inputs[@]} -gt 0 ]; then
    echo "== replaying ${#inputs[@]} reproducer(s) from tests/fuzz/regressions"
    failed=0
    for f in "${inputs[@]}"; do
        if ! "$FUZZER" -rss_limit_mb=2048 -timeout=10 "$f" >"$BUILD/replay.log" 2>&1; then
            echo "FAILED: $f"
            tail -n 40 "$BUILD/replay.log"
            failed=1
        fi
    done
    [ $failed -eq 0 ] || { echo "== reproducers fail"; exit 1; }
fi

# The seed corpus itself must read without a finding.
echo "== reading the seed corpus"
"$FUZZER" -rss_limit_mb=2048 -timeout=10 "$HERE"/corpus/* >"$BUILD/seeds.log" 2>&1 || {
    tail -n 60 "$BUILD/seeds.log"
    echo "== a seed fails"
    exit 1
}

[ $BUILD_ONLY -eq 1 ] && { echo "== built $FUZZER"; exit 0; }

WORK=$BUILD/corpus
if [ $KEEP -eq 0 ] || [ ! -d "$WORK" ]; then
    rm -rf "$WORK"
    mkdir -p "$WORK"
    cp "$HERE"/corpus/* "$WORK"/
fi

echo "== fuzzing for ${TIME}s (artifacts in $BUILD/artifacts)"
set +e
"$FUZZER" -max_total_time="$TIME" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
    -dict="$HERE/answer.dict" -artifact_prefix="$BUILD/artifacts/" -print_final_stats=1 \
    "$@" "$WORK" 2>&1 | tee "$BUILD/fuzz.log" | grep --line-buffered -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "== the fuzzer stopped on a finding (exit $status); see $BUILD/fuzz.log"
    ls -1 "$BUILD/artifacts" >&2
    exit 1
fi
echo "== no finding"
