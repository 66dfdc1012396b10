#!/usr/bin/env bash
# Configures and builds everything:
#   scripts/build.sh [--cross ARCH | --sanitize] [cmake options]
# into build/, the options going to cmake's configure step (for example
# -DBUILD_TESTING=OFF).
# --cross ARCH builds for ARCH (arm64) with Debian's cross compiler and
# ARCH's libraries (scripts/install-deps.sh --cross ARCH); its programs run
# here under qemu-user, through binfmt_misc (scripts/emulation.sh).
# --sanitize builds into build-asan/ with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzz targets (CLIENT_FUZZ), the tests
# included.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
kind=()
case ${1:-} in
  --cross)
    arch=${2:?--cross needs an architecture}
    shift 2
    triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    kind=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)"
      -DCMAKE_CXX_COMPILER="$triplet-g++" -DCMAKE_LIBRARY_ARCHITECTURE="$triplet")
    ;;
  --sanitize)
    shift
    build=build-asan
    kind=(-DCMAKE_CXX_COMPILER=clang++ -DCLIENT_FUZZ=ON -DBUILD_TESTING=ON)
    ;;
esac
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${kind[@]}" "$@" > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
