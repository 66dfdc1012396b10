#!/usr/bin/env bash
# Makes, or reuses, a Debian root of a release for the tests, and prints its
# path:
#   scripts/release-root.sh RELEASE [--cross ARCH] [install-deps.sh options]
# for example `scripts/release-root.sh trixie` (the other release's pass) or
# `scripts/release-root.sh bookworm --cross arm64 --e2e` (the arm64 pass: a
# root of the machine's architecture whose dpkg has ARCH too, for building
# for ARCH with Debian's cross compiler and running its programs under
# qemu-user). The options (default --test) say what scripts/install-deps.sh
# installs in it, by that release's own package names; with --cross, ARCH's
# build packages too.
#
# Roots are kept in $CLIENT_TEST_ROOTS (default /var/cache/plovik-client-tests),
# one folder per release and architectures. A root is made again when it is
# missing, when what it was made from changed (this script, the machine's
# mirror), or when it is older than a week (the release's own updates); when
# only install-deps.sh or the options changed, install-deps.sh runs again in
# the kept root, which adds what is missing in seconds rather than minutes. Packages come from the machine's configured Debian
# mirror, read from apt's sources; a root that cannot be made fails with the
# reason. The machine's own apt state is not touched.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 RELEASE [--cross ARCH] [install-deps.sh options]" >&2; exit 2; }
release=$1
shift
arch=$(dpkg --print-architecture)
architectures=$arch
name=$release-$arch
# A root that boots as a container (the other release's) has systemd in it.
include=ca-certificates,systemd,systemd-sysv,dbus
if [ "${1:-}" = --cross ]; then
  [ $# -ge 2 ] || { echo "usage: $0 RELEASE [--cross ARCH] [install-deps.sh options]" >&2; exit 2; }
  architectures=$arch,$2
  name=$release-$arch+$2
  include=ca-certificates
  [ $# -gt 2 ] || set -- "$@" --test
else
  [ $# -gt 0 ] || set -- --test
fi
max_age_days=7
cache=${CLIENT_TEST_ROOTS:-/var/cache/plovik-client-tests}
target=$cache/$name

fail() { echo "release-root: $name: $*" >&2; exit 1; }
command -v mmdebstrap > /dev/null || fail "mmdebstrap is missing (scripts/install-deps.sh --test installs it)"

# The machine's mirror (scripts/release-sources.sh).
mapfile -t sources < <("$root_dir/scripts/release-sources.sh" "$release")
[ ${#sources[@]} -gt 0 ] || fail "no Debian archive in apt's sources (scripts/release-sources.sh)"

key=$( { cat "$0"; echo "$name"; printf '%s\n' "${sources[@]}"; } | sha256sum | cut -d' ' -f1)
packages_key=$( { cat "$root_dir/scripts/install-deps.sh"; echo "$*"; } | sha256sum | cut -d' ' -f1)
stamp=$target/.made-from
packages_stamp=$target/.packages-from

# install-deps.sh, with the given options, in ROOT (made writable).
install_packages() {
  "$root_dir/scripts/in-root.sh" --writable --bind-ro "$root_dir/scripts:/src/scripts" "$1" \
    /src/scripts/install-deps.sh "${@:2}" >> "$cache/.$name.log" 2>&1 || {
    tail -n 30 "$cache/.$name.log" >&2
    fail "installing the test packages failed (log: $cache/.$name.log)"
  }
}

mkdir -p "$cache"
exec 9> "$cache/.$name.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] &&
   [ -z "$(find "$stamp" -mtime +"$max_age_days")" ]; then
  if [ "$(cat "$packages_stamp" 2>/dev/null)" != "$packages_key" ]; then
    echo "release-root: adding what install-deps.sh $* names to $target" >&2
    install_packages "$target" "$@"
    echo "$packages_key" > "$packages_stamp"
  fi
  echo "$target"
  exit 0
fi

echo "release-root: making $target (a few minutes)" >&2
work=$target.new
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
if ! mmdebstrap --quiet --variant=apt --architectures="$architectures" --include="$include" \
     "$release" "$work" "${sources[@]}" > "$cache/.$name.log" 2>&1; then
  tail -n 30 "$cache/.$name.log" >&2
  fail "mmdebstrap failed (log: $cache/.$name.log)"
fi
systemd-machine-id-setup --root="$work" > /dev/null 2>&1 || true
mkdir -p "$work/src"
install_packages "$work" "$@"
rm -rf "$target"
echo "$key" > "$work/.made-from"
echo "$packages_key" > "$work/.packages-from"
mv "$work" "$target"
trap - EXIT
echo "$target"
