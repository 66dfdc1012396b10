#!/usr/bin/env bash
# Makes, or reuses, a Debian root of another release or architecture for the
# tests, and prints its path:
#   scripts/release-root.sh RELEASE [ARCH [install-deps.sh options]]
# for example `scripts/release-root.sh trixie` or
# `scripts/release-root.sh bookworm arm64`. ARCH defaults to the machine's;
# the options (default --test) say what scripts/install-deps.sh installs in it,
# by that release's own package names.
#
# Roots are kept in $CLIENT_TEST_ROOTS (default /var/cache/plovik-client-tests),
# one folder per release and architecture. A root is made again when it is
# missing, when what it was made from changed (this script, the machine's
# mirror), or when it is older than a week (the release's own updates); when
# only install-deps.sh or the options changed, install-deps.sh runs again in
# the kept root, which adds what is missing in seconds rather than minutes. Packages come from the machine's configured Debian
# mirror, read from apt's sources; a root that cannot be made fails with the
# reason. The machine's own apt state is not touched.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 RELEASE [ARCH [install-deps.sh options]]" >&2; exit 2; }
release=$1
arch=${2:-$(dpkg --print-architecture)}
shift $(($# < 2 ? $# : 2))
[ $# -gt 0 ] || set -- --test
max_age_days=7
cache=${CLIENT_TEST_ROOTS:-/var/cache/plovik-client-tests}
target=$cache/$release-$arch

fail() { echo "release-root: $release/$arch: $*" >&2; exit 1; }
command -v mmdebstrap > /dev/null || fail "mmdebstrap is missing (scripts/install-deps.sh --test installs it)"

# The machine's mirror (scripts/release-sources.sh).
mapfile -t sources < <("$root_dir/scripts/release-sources.sh" "$release")
[ ${#sources[@]} -gt 0 ] || fail "no Debian archive in apt's sources (scripts/release-sources.sh)"

key=$( { cat "$0"; echo "$release $arch"; printf '%s\n' "${sources[@]}"; } | sha256sum | cut -d' ' -f1)
packages_key=$( { cat "$root_dir/scripts/install-deps.sh"; echo "$*"; } | sha256sum | cut -d' ' -f1)
stamp=$target/.made-from
packages_stamp=$target/.packages-from

# install-deps.sh, with the given options, in ROOT (made writable).
install_packages() {
  "$root_dir/scripts/in-root.sh" --writable --bind-ro "$root_dir/scripts:/src/scripts" "$1" \
    /src/scripts/install-deps.sh "${@:2}" >> "$cache/.$release-$arch.log" 2>&1 || {
    tail -n 30 "$cache/.$release-$arch.log" >&2
    fail "installing the test packages failed (log: $cache/.$release-$arch.log)"
  }
}

mkdir -p "$cache"
exec 9> "$cache/.$release-$arch.lock"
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
if ! mmdebstrap --quiet --variant=apt --architectures="$arch" \
     --include=ca-certificates,systemd,systemd-sysv,dbus,git,python3 \
     "$release" "$work" "${sources[@]}" > "$cache/.$release-$arch.log" 2>&1; then
  tail -n 30 "$cache/.$release-$arch.log" >&2
  fail "mmdebstrap failed (log: $cache/.$release-$arch.log)"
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
