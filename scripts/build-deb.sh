#!/usr/bin/env bash
# Builds the Debian package from the project's tree with dpkg-buildpackage:
#   scripts/build-deb.sh OUT_DIR [dpkg-buildpackage options]
# dpkg-buildpackage writes beside the tree it builds, so it builds a copy of
# the tree (its tracked and new files, no build folders) in a temporary
# folder; the package and its .changes, .buildinfo and debug symbols land in
# OUT_DIR, and the path of the .deb is printed. Without options it builds
# the binary package alone (-b); -F builds the source package too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- -b

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/plovik-client
mkdir "$copy"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$root/$file" ] || [ -L "$root/$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar -C "$root" --null -T - -cf - | tar -C "$copy" -xf -

# The test command runs the tests; the package build does not.
if ! (cd "$copy" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-nocheck parallel=$(nproc)}" \
    dpkg-buildpackage -us -uc "$@") > "$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
find "$work" -maxdepth 1 -type f ! -name build.log -exec mv -t "$out" {} +
deb=$out/plovik-client_$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Version)_$(dpkg --print-architecture).deb
if [ -e "$deb" ]; then echo "$deb"; fi
