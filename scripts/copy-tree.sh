#!/usr/bin/env bash
# Copies the project's tree as a clean build sees it into an empty folder:
#   scripts/copy-tree.sh DEST
# The tracked files and the new ones that git does not ignore, as they are
# in the working tree (no build folders, nothing ignored).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DEST" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$root/$file" ] || [ -L "$root/$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar -C "$root" --null -T - -cf - | tar -C "$1" -xf -
