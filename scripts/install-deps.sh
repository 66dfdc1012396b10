#!/usr/bin/env bash
# Installs, from Debian's packages, what building the agent needs:
#   scripts/install-deps.sh [--e2e | --test] [--cross ARCH]
# --e2e adds what building the package and the suites that boot no container
# need, --test what every test needs; --cross ARCH (with or without those)
# what building for ARCH needs on this machine's architecture (Debian's cross
# compiler, gSOAP and GoogleTest of ARCH), in a system whose dpkg has ARCH
# already: the arm64 pass's root, made by scripts/release-root.sh. Safe to run
# again: it does nothing when everything is there. The names are ones that
# every supported release (Debian 12 and 13) carries: the release's default
# JDK and the clang runtime that matches its default clang, never a version
# only one release has. Recommends are not installed: what a tool needs of
# them is named here.
set -euo pipefail

usage="usage: $0 [--e2e | --test] [--cross ARCH]"
set_name=
cross=
while [ $# -gt 0 ]; do
  case $1 in
    --e2e | --test) [ -z "$set_name" ] || { echo "$usage" >&2; exit 2; }; set_name=${1#--}; shift ;;
    --cross) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; cross=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

packages=(cmake make g++ pkg-config gsoap libgsoap-dev python3)
# Building the package and the suites that boot no container. The school's
# repository script is one of those suites: apt-ftparchive (apt-utils),
# GnuPG to sign (gpg, and gpg-agent of its Recommends) and gpgv to check the
# signatures.
e2e=(googletest libgtest-dev iproute2 util-linux mount curl time squid apache2-utils git
  build-essential debhelper dpkg-dev lintian po-debconf apt-utils gpg gpg-agent gpgv)
case $set_name in
  e2e) packages+=("${e2e[@]}") ;;
  test)
    packages+=("${e2e[@]}" man-db groff-base gzip libaxis-java default-jdk-headless valgrind clang libclang-rt-dev
      systemd init-system-helpers systemd-container)
    # ucf for the package's configuration file; apt's preconfiguring
    # (apt-utils, above), debconf-get-selections and a terminal
    # (python3-pexpect) in its install tests.
    packages+=(ucf debconf-utils python3-pexpect)
    # Roots of the other supported release and of the arm64 pass
    # (mmdebstrap, and arch-test of its Recommends for a root with another
    # architecture in it).
    packages+=(mmdebstrap arch-test)
    # The school's repository's unattended upgrades, wget for the installer's
    # late_command that fetches its keyring, and Debian's own package checks
    # (DEP-8 tests, install and upgrade runs).
    packages+=(unattended-upgrades wget autopkgtest piuparts)
    # arm64 programs under emulation, for the arm64 pass; and models of other
    # x86-64 CPUs, for the text kernel that each gets.
    packages+=(qemu-user-static binfmt-support)
    ;;
esac
if [ -n "$cross" ]; then
  dpkg --print-foreign-architectures | grep -qx "$cross" || {
    echo "install-deps: dpkg here has no $cross architecture: --cross is for a root made with it" \
      "(scripts/release-root.sh RELEASE --cross $cross)" >&2
    exit 1
  }
  packages+=("crossbuild-essential-$cross" "libgsoap-dev:$cross")
  [ -z "$set_name" ] || packages+=("libgtest-dev:$cross")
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
