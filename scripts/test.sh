#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the passes of
# scripts/pass.sh. On this machine, the machine pass on the normal build
# (beside it the reproducibility check), then the sanitizer pass on the
# sanitizer build, which holds the fuzz targets; and, beside those from the
# start, the other supported release's passes (scripts/test-release.sh),
# whose lines start with its name, and the arm64 pass (scripts/test-arch.sh),
# whose output comes at the end. The container suites of each release boot a
# kept root of that release (scripts/release-root.sh): a system of a few
# hundred packages, where dpkg and apt work several times faster than in the
# machine's own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

. /etc/os-release
release=${VERSION_CODENAME:-}
case $release in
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

pass() { mapfile -t selection < <(scripts/pass.sh "$1"); }

echo "== $own, this machine: build and the machine pass"
scripts/release-root.sh "$release" > build/release-root.path 2> build/release-root.log &
own_root=$!
scripts/build.sh -DBUILD_TESTING=ON
wait "$own_root" || { cat build/release-root.log; exit 1; }
# Two package builds for the reproducibility check, beside the suites.
scripts/test-reproducible.sh > build/reproducible.log 2>&1 &
reproducible=$!
pass machine
(cd build && CLIENT_TEST_ROOT=$(cat release-root.path) ctest --output-on-failure -j"$(nproc)" "${selection[@]}")
wait "$reproducible" || { cat build/reproducible.log; exit 1; }

# Leak checking is valgrind's and the fuzzers' part: on its failure exits
# the agent ends without releasing what it holds.
echo "== $own, this machine: the sanitizer build and the sanitizer pass"
scripts/build.sh --sanitize
pass sanitizer
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" "${selection[@]}")

echo "== $own, this machine: every suite passed; waiting for $other's passes and the arm64 pass"
status=0
wait "$other_pass" || status=1
wait "$arch_pass" || status=1
cat build/test-arch-arm64.log
trap - EXIT
exit $status
