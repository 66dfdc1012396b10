#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on
# the normal build (with a short fuzzing run), then again on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
# The arm64 pass runs beside this machine's own (scripts/test-arch.sh); its output comes at the end.
mkdir -p build && scripts/test-arch.sh arm64 > build/test-arch-arm64.log 2>&1 & arch_pass=$!
scripts/build.sh -DBUILD_TESTING=ON
# Two package builds for the reproducibility check, beside the suites.
scripts/test-reproducible.sh > build/reproducible.log 2>&1 &
reproducible=$!
(cd build && ctest --output-on-failure -j"$(nproc)")
wait "$reproducible" || { cat build/reproducible.log; exit 1; }

# The sanitizer pass leaves out the package suites (a package of an
# instrumented binary means nothing: the package suite, and the debconf and
# real-systemd suites, the fleet path, autopkgtest's and piuparts', which
# install the package), valgrind's checks and the
# fuzzer (built with the sanitizers already). Leak checking is valgrind's and the fuzzer's
# part: on its failure exits the agent ends without releasing what it holds.
mkdir -p build-asan
cmake -S . -B build-asan -DCLIENT_SANITIZE=ON > build-asan/configure.log 2>&1 || { cat build-asan/configure.log; exit 1; }
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" -E 'e2e\.test_package|e2e\.test_debconf|e2e\.test_systemd|e2e\.test_fleet|e2e\.test_autopkgtest|e2e\.test_piuparts|e2e\.test_valgrind|fuzz\.')
wait "$arch_pass" && cat build/test-arch-arm64.log || { cat build/test-arch-arm64.log; exit 1; }
