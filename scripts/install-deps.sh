#!/usr/bin/env bash
# Installs, from Debian's packages, what building the agent needs:
#   scripts/install-deps.sh [--e2e] [--container] [--test] [--cross ARCH]
# and, with the options, what more:
#   --e2e        building the package, and the suites that boot no container;
#   --container  a system that the container suites boot: what they run in
#                it, and what the package's maintainer scripts need;
#   --test       every test: the two above, and what runs the rest on this
#                machine (sanitizers, valgrind, Java, the roots, emulation);
#   --cross ARCH building for ARCH on this machine's architecture (Debian's
#                cross compiler, gSOAP and GoogleTest of ARCH), in a system
#                whose dpkg has ARCH already: the root of the machine's
#                release that scripts/release-root.sh makes.
# Safe to run again: it does nothing when everything is there. The names are
# ones that every supported release (Debian 12 and 13) carries: the release's
# default JDK and the clang runtime that matches its default clang, never a
# version only one release has. Recommends are not installed: what a tool
# needs of them is named here.
set -euo pipefail

usage="usage: $0 [--e2e] [--container] [--test] [--cross ARCH]"
e2e=false
container=false
test=false
cross=
while [ $# -gt 0 ]; do
  case $1 in
    --e2e) e2e=true; shift ;;
    --container) container=true; shift ;;
    --test) test=true e2e=true container=true; shift ;;
    --cross) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; cross=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

packages=(cmake make g++ pkg-config gsoap libgsoap-dev python3)
if $e2e; then
  # The school's repository script is one of those suites: apt-ftparchive
  # (apt-utils), GnuPG to sign (gpg, and gpg-agent of its Recommends) and
  # gpgv to check the signatures.
  packages+=(googletest libgtest-dev iproute2 util-linux mount curl time squid apache2-utils git
    build-essential debhelper dpkg-dev lintian po-debconf apt-utils gpg gpg-agent gpgv man-db groff-base gzip)
fi
if $container; then
  # systemd as PID 1; ucf for the package's configuration file; apt's
  # preconfiguring (apt-utils) and debconf-get-selections in its install
  # tests; the school's repository's unattended upgrades, and wget for the
  # installer's late_command, which fetches the repository's keyring;
  # Debian's DEP-8 tests, which run inside.
  packages+=(systemd systemd-sysv dbus init-system-helpers ucf apt-utils debconf-utils unattended-upgrades wget
    autopkgtest man-db)
fi
if $test; then
  # clang for the sanitizer build and the fuzzers, with llvm of its
  # Recommends for llvm-symbolizer: without it the sanitizers' reports name
  # no function inside the agent, and their suppressions, which name
  # functions, match nothing.
  packages+=(libaxis-java default-jdk-headless valgrind clang libclang-rt-dev llvm)
  # Containers: systemd-nspawn, and a terminal (python3-pexpect) for the
  # install tests; piuparts, Debian's install and upgrade tester, which
  # runs here.
  packages+=(systemd-container python3-pexpect piuparts)
  # Roots of the other supported release and of the arm64 pass
  # (mmdebstrap, and arch-test of its Recommends for a root with another
  # architecture in it).
  packages+=(mmdebstrap arch-test)
  # arm64 programs under emulation, for the arm64 pass; and models of other
  # x86-64 CPUs, for the text kernel that each gets.
  packages+=(qemu-user-static binfmt-support)
fi
if [ -n "$cross" ]; then
  dpkg --print-foreign-architectures | grep -qx "$cross" || {
    echo "install-deps: dpkg here has no $cross architecture: --cross is for a root made with it" \
      "(scripts/release-root.sh)" >&2
    exit 1
  }
  packages+=("crossbuild-essential-$cross" "libgsoap-dev:$cross")
  ! $e2e || packages+=("libgtest-dev:$cross")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # unattended-upgrades is for the test systems: the machine itself is not upgraded behind the tests' back.
  echo "unattended-upgrades unattended-upgrades/enable_auto_updates boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
