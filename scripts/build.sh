#!/usr/bin/env bash
# Configures and builds everything into build/; arguments go to cmake's
# configure step (for example -DBUILD_TESTING=OFF).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > build/configure.log 2>&1 || { cat build/configure.log; exit 1; }
cmake --build build -j"$(nproc)"
