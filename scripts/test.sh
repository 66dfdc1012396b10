#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on
# the normal build (with a short fuzzing run and the reproducibility check),
# then again on a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# and, beside those, the whole suite for the other supported release
# (scripts/test-release.sh), whose lines start with its name, and the arm64
# pass under emulation (scripts/test-arch.sh), whose output comes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

. /etc/os-release
case ${VERSION_CODENAME:-} in
  bookworm) own="Debian 12 (bookworm)" other=trixie ;;
  trixie) own="Debian 13 (trixie)" other=bookworm ;;
  *) echo "test: this machine runs ${PRETTY_NAME:-an unknown system}; the supported releases are Debian 12 and 13" >&2
     exit 1 ;;
esac
# The other passes run in process groups of their own, so that they end with
# this command whatever ends it.
mkdir -p build
setsid scripts/test-release.sh "$other" &
other_pass=$!
setsid scripts/test-arch.sh arm64 > build/test-arch-arm64.log 2>&1 &
arch_pass=$!
trap 'kill -- -"$other_pass" -"$arch_pass" 2> /dev/null || true' EXIT

echo "== $own, this machine: build and the whole suite"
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
echo "== $own, this machine: the sanitizer build and its suites"
mkdir -p build-asan
cmake -S . -B build-asan -DCLIENT_SANITIZE=ON > build-asan/configure.log 2>&1 || { cat build-asan/configure.log; exit 1; }
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" -LE '^installs-package$' -E 'e2e\.test_valgrind|fuzz\.')

echo "== $own, this machine: every suite passed; waiting for $other's pass and the arm64 pass"
status=0
wait "$other_pass" || status=1
wait "$arch_pass" || status=1
cat build/test-arch-arm64.log
trap - EXIT
exit $status
