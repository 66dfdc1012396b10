#!/usr/bin/env bash
# Builds the Debian package from the project's tree with dpkg-buildpackage:
#   scripts/build-deb.sh OUT_DIR [--arch ARCH] [dpkg-buildpackage options]
# dpkg-buildpackage writes beside the tree it builds, so it builds a copy of
# the tree (its tracked and new files, no build folders) in a temporary
# folder; the package and its .changes, .buildinfo and debug symbols land in
# OUT_DIR, and the path of the .deb is printed. Without options it builds
# the binary package alone (-b); -F builds the source package too.
# --arch ARCH builds the package of another architecture (arm64) with
# Debian's cross compiler and ARCH's gSOAP, in the root of the machine's own
# release, whose dpkg has ARCH too (scripts/release-root.sh; the first build
# makes it, in a few minutes), or in the root that CLIENT_TEST_ROOT names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
arch=$(dpkg --print-architecture)
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch needs an architecture}
  shift 2
fi
[ $# -gt 0 ] || set -- -b

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/plovik-client
"$root/scripts/copy-tree.sh" "$copy"

# The test command runs the tests; the package build does not.
build=(env DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-nocheck parallel=$(nproc)}" dpkg-buildpackage -us -uc "$@")
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  (cd "$copy" && "${build[@]}") > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
else
  cross_root=${CLIENT_TEST_ROOT:-$("$root/scripts/release-root.sh" "$(. /etc/os-release; echo "$VERSION_CODENAME")")}
  "$root/scripts/in-root.sh" "$cross_root" dpkg --print-foreign-architectures | grep -qx "$arch" ||
    { echo "build-deb: the root $cross_root has no $arch to build for" >&2; exit 1; }
  "$root/scripts/in-root.sh" --bind "$work:/build" "$cross_root" bash -c 'cd /build/plovik-client && "$@"' build \
    "${build[@]}" -a "$arch" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
fi
# The package's version is the changelog's with the release's suffix
# (debian/rules): its name is the one the build wrote.
debs=("$work"/plovik-client_*_"$arch".deb)
find "$work" -maxdepth 1 -type f ! -name build.log -exec mv -t "$out" {} +
deb=$out/${debs[0]##*/}
if [ -e "$deb" ]; then echo "$deb"; fi
