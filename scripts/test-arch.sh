#!/usr/bin/env bash
# The test command's pass for another architecture:
#   scripts/test-arch.sh ARCH        (arm64)
# In a root of the machine's own release and architecture whose dpkg has
# ARCH too (scripts/release-root.sh --cross ARCH), a clean copy of the tree is
# built for ARCH with Debian's cross compiler and ARCH's gSOAP and
# GoogleTest, and the pass named ARCH of scripts/pass.sh runs there: every
# program built from the tree is ARCH's, run under qemu-user through
# binfmt_misc (scripts/emulation.sh), while the suites themselves and the
# programs they start around it (Python, squid, unshare) are the root's own.
# Then the package is built for ARCH (scripts/build-deb.sh --arch) and checked
# by lintian. What the pass leaves out, and why, is written beside its
# selection in scripts/pass.sh.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 ARCH" >&2; exit 2; }
arch=$1
root_dir=$(cd "$(dirname "$0")/.." && pwd)
scripts=$root_dir/scripts
own=$(. /etc/os-release; echo "$VERSION_CODENAME")
mapfile -t selection < <("$scripts/pass.sh" "$arch")
started=$SECONDS

echo "== $arch pass: the agent cross-built for $arch in a $own root, its unit tests and the suites that start it" \
  "under qemu-user ($(printf '%s ' "${selection[@]}"))"
"$scripts/emulation.sh" "$arch"
cross_root=$("$scripts/release-root.sh" "$own" --cross "$arch" --e2e)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$scripts/copy-tree.sh" "$work/tree"
"$scripts/in-root.sh" --bind "$work/tree:/src" "$cross_root" bash -c '
  cd /src
  arch=$1
  shift
  scripts/build.sh --cross "$arch" -DBUILD_TESTING=ON
  # readelf names the machine as the GNU CPU name does (AArch64, aarch64).
  machine=$(readelf -h build/client/client | sed -n "s/^ *Machine: *//p")
  [ "${machine,,}" = "$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)" ] ||
    { echo "the agent built is for $machine, not $arch" >&2; exit 1; }
  cd build && ctest --output-on-failure -j"$(nproc)" "$@"' pass "$arch" "${selection[@]}"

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
