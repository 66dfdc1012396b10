#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on
# the normal build, then again on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh -DBUILD_TESTING=ON
(cd build && ctest --output-on-failure -j"$(nproc)")

# The sanitizer pass leaves out the package suite (a package of an
# instrumented binary means nothing). Leak checking is valgrind's part: on
# its failure exits the agent ends without releasing what it holds.
mkdir -p build-asan
cmake -S . -B build-asan -DCLIENT_SANITIZE=ON > build-asan/configure.log 2>&1 || { cat build-asan/configure.log; exit 1; }
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" -E 'e2e\.test_package|e2e\.test_valgrind')

# A short bounded fuzzing run over the reading of answers (replays the saved
# reproducers and the seeds first); tests/fuzz/README.md tells how to run it
# longer.
tests/fuzz/build_and_run.sh -t 60
