#!/usr/bin/env bash
# The passes of the test command, each one selection of ctest's labels
# (tests/CMakeLists.txt says what each label means):
#   scripts/pass.sh PASS     prints ctest's options for PASS, one a line
# so that a pass runs as `ctest "${options[@]}"` in its build.
#
# machine     The machine's build: every test it has.
# sanitizer   The clang build with AddressSanitizer, UndefinedBehaviorSanitizer
#             and the fuzz targets (CLIENT_FUZZ): the tests that run the
#             project's compiled code, and the fuzzers. Left out: the shell
#             suites (no compiled code of ours to instrument), the package
#             suites (a package of an instrumented binary means nothing),
#             valgrind's checks (valgrind does not run sanitized programs) and
#             the CPU models (each kernel that a model runs is run here, under
#             the sanitizers, on a CPU that runs them all).
# release     The other release's build, in its root: every test but the
#             container suites, which run from the machine (next row) and the
#             fuzzers, which are in its sanitizer build (release-fuzz).
# release-containers
#             The container suites, from the machine, booting that root.
# release-fuzz
#             The other release's clang build with CLIENT_FUZZ: its fuzzers,
#             over that release's gSOAP. Its other suites under the
#             sanitizers would repeat the machine's sanitizer pass over the
#             same code of ours.
# arm64       The agent built for arm64 (cross-compiled), its unit tests and
#             every suite that starts it, under qemu-user. Left out: the
#             cut-answers suite (thousands of emulated starts; the reading of
#             answers cut short is the same code on every architecture, and
#             services that close without answering or answer without end
#             are met here too), valgrind's checks (valgrind does not run
#             arm64 programs here), the Axis suite (the bytes that Axis reads
#             are held exactly by the suites here) and the CPU models (x86-64
#             only). The package is built for arm64 and checked by lintian
#             beside (scripts/test-arch.sh).
# fast        The fast loop: a few minutes on two cores, after
#             scripts/build.sh -DBUILD_TESTING=ON.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 machine|sanitizer|release|release-containers|release-fuzz|arm64|fast" >&2; exit 2; }
case $1 in
  machine) ;;
  sanitizer) printf '%s\n' -L '^(unit|binary|fuzz)$' -LE '^(package|valgrind|qemu)$' ;;
  release) printf '%s\n' -LE '^(container|fuzz)$' ;;
  release-containers) printf '%s\n' -L '^container$' ;;
  release-fuzz) printf '%s\n' -L '^fuzz$' ;;
  arm64) printf '%s\n' -L '^(unit|binary)$' -LE '^(many-runs|valgrind|jdk|qemu)$' ;;
  fast) printf '%s\n' -L '^fast$' ;;
  *) echo "pass: no pass named $1" >&2; exit 2 ;;
esac
