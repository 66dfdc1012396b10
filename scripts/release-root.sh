#!/usr/bin/env bash
# Makes, or reuses, the Debian root of a release that the test command uses,
# and prints its path:
#   scripts/release-root.sh RELEASE
# - the machine's own release: a root of the machine's architecture whose
#   dpkg has arm64 too, holding what its container suites boot into and what
#   the arm64 pass builds with (install-deps.sh --e2e --container --cross
#   arm64): the container suites boot it, and the arm64 pass cross-builds
#   and runs its suites in it (scripts/test-arch.sh, build-deb.sh --arch);
# - the other release: a root with every test's packages (install-deps.sh
#   --test), in which that release's build and suites run and which its
#   container suites boot (scripts/test-release.sh).
# Packages are named by that release's own names.
#
# Roots are kept in $CLIENT_TEST_ROOTS (default /var/cache/plovik-client-tests),
# one folder per release and architectures. A root is made again when it is
# missing, when what it was made from changed (this script, the machine's
# mirror), or when it is older than a week (the release's own updates); when
# only install-deps.sh changed, install-deps.sh runs again in the kept root,
# which adds what is missing in seconds rather than minutes. Packages come
# from the machine's configured Debian mirror, read from apt's sources; a
# root that cannot be made fails with the reason. The machine's own apt
# state is not touched.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 RELEASE" >&2; exit 2; }
release=$1
arch=$(dpkg --print-architecture)
# The architecture that the test command builds for besides the machine's.
foreign=arm64
if [ "$release" = "$(. /etc/os-release; echo "${VERSION_CODENAME:-}")" ]; then
  architectures=$arch,$foreign
  name=$release-$arch+$foreign
  set -- --e2e --container --cross "$foreign"
else
  architectures=$arch
  name=$release-$arch
  set -- --test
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
# A test root is made again rather than repaired: dpkg writes without
# syncing each file in it (force-unsafe-io, kept for the installs the tests
# make there), and man-db's index, which no test reads, is not rebuilt at
# every install.
if ! mmdebstrap --quiet --variant=apt --architectures="$architectures" --include=ca-certificates \
     --dpkgopt=force-unsafe-io \
     --essential-hook='echo "man-db man-db/auto-update boolean false" | chroot "$1" debconf-set-selections' \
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
