#!/usr/bin/env bash
# Prints the apt source lines of a Debian release on the machine's
# configured mirror, one "deb URI SUITE main" line each:
#   scripts/release-sources.sh RELEASE
# They name the archive that carries the machine's own release, and the
# updates and security suites beside it where the machine has them, with
# RELEASE in place of the machine's release. Read from apt's sources, so
# that nothing names a mirror of its own.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 RELEASE" >&2; exit 2; }
release=$1
. /etc/os-release
own=${VERSION_CODENAME:?the machine names no release in /etc/os-release}
sources=()
while read -r uri suite; do
  case $suite in
    "$own") sources+=("deb $uri $release main") ;;
    "$own-updates") sources+=("deb $uri $release-updates main") ;;
    "$own-security") sources+=("deb $uri $release-security main") ;;
  esac
done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' | sort -u)
[ ${#sources[@]} -gt 0 ] || { echo "release-sources: no Debian archive for $own in apt's sources (run apt-get update first)" >&2; exit 1; }
printf '%s\n' "${sources[@]}"
