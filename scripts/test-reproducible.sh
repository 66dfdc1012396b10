#!/usr/bin/env bash
# Checks that the package build is reproducible: two builds of the tree with
# scripts/build-deb.sh, each from a temporary folder of its own and one after
# the other, the second with another time zone, umask, locale and number of
# jobs, must give byte-identical packages (the package and its debug
# symbols). On a difference it names the packages and what differs in them.
#   scripts/test-reproducible.sh [OUT_DIR]   (default: build/reproducible)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/reproducible}
rm -rf "$out"
mkdir -p "$out/first" "$out/second"

"$root/scripts/build-deb.sh" "$out/first" > /dev/null
(umask 002 && TZ=Pacific/Chatham LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="nocheck parallel=1" \
  "$root/scripts/build-deb.sh" "$out/second") > /dev/null

status=0
for first in "$out"/first/*.deb; do
  second=$out/second/$(basename "$first")
  if [ ! -e "$second" ]; then
    echo "reproducible: the second build made no $(basename "$first")" >&2
    status=1
  elif ! cmp -s "$first" "$second"; then
    echo "reproducible: $(basename "$first") differs between two builds of the same tree:" >&2
    diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first") <(dpkg-deb -I "$second"; dpkg-deb -c "$second") >&2 || true
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "reproducible: $(cd "$out/first" && ls -- *.deb | tr '\n' ' ')identical in two builds"
exit "$status"
