#!/usr/bin/env bash
# The test command's pass on another architecture, under qemu-user
# emulation:
#   scripts/test-arch.sh ARCH        (arm64)
# In a root of the machine's own release for ARCH (scripts/release-root.sh
# with install-deps.sh --e2e), a clean copy of the tree is built, and its
# unit tests and the end-to-end suites that boot no container run against
# the agent built there; then the package is built for ARCH
# (scripts/build-deb.sh --arch) and checked by lintian.
#
# Left out here, each for its reason: the container suites (package,
# debconf, systemd: they boot and install into a machine of this host's
# architecture), valgrind's checks (valgrind does not run ARCH programs
# here; they stay on the machine's own architecture), the fuzzers and the
# interoperability suite with Java (the root carries neither clang's
# sanitizers nor a JDK, whose install alone takes long under emulation; a
# fuzzer's fixed time would also buy a fraction of the inputs) and the
# cut-answers suite (it starts the agent once for
# every byte offset of four answers: thousands of emulated starts, more than
# its 15 minutes; the reading of answers cut short is the same code as on the
# machine's own architecture, and a service that closes without answering
# (faults suite) or answers without end (hostile suite) is met here too).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 ARCH" >&2; exit 2; }
arch=$1
root_dir=$(cd "$(dirname "$0")/.." && pwd)
scripts=$root_dir/scripts
own=$(. /etc/os-release; echo "$VERSION_CODENAME")
# Besides the suites that install the package (their label):
left_out='e2e\.test_(valgrind|cut_answers)|fuzz\.|interop\.'
started=$SECONDS

echo "== $arch pass: the agent built for $arch in a $own root; its unit tests and the end-to-end suites that" \
  "boot no container run under qemu-user emulation (left out: the container suites, valgrind's checks," \
  "the fuzzers, the Java interoperability suite, the cut-answers suite)"
"$scripts/emulation.sh" "$arch"
arch_root=$("$scripts/release-root.sh" "$own" "$arch" --e2e)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$scripts/copy-tree.sh" "$work/tree"
"$scripts/in-root.sh" --bind "$work/tree:/src" "$arch_root" bash -c '
  cd /src
  [ "$(dpkg --print-architecture)" = "$1" ] || { echo "the root is not $1" >&2; exit 1; }
  scripts/build.sh -DBUILD_TESTING=ON
  cd build && ctest --output-on-failure -j"$(nproc)" -LE "^installs-package\$" -E "$2"' pass "$arch" "$left_out"

echo "== $arch pass: the package"
deb=$("$scripts/build-deb.sh" "$work/package" --arch "$arch")
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "$deb is not a $arch package" >&2; exit 1; }
status=0
lintian --tag-display-limit 0 "$work"/package/*.changes > "$work/lintian.log" 2>&1 || status=$?
if [ $status -ne 0 ] || grep -q '^[EW]:' "$work/lintian.log"; then
  cat "$work/lintian.log" >&2
  echo "== $arch pass: lintian reports errors or warnings on $(basename "$deb")" >&2
  exit 1
fi
echo "$(basename "$deb"): lintian reports no errors or warnings"
echo "== $arch pass: passed in $((SECONDS - started)) s"
