#!/usr/bin/env bash
# Makes sure that this machine runs programs of another architecture under
# qemu-user, for roots of that architecture:
#   scripts/emulation.sh ARCH
# Mounts binfmt_misc when it is not mounted and enables qemu's handler for
# ARCH; does nothing when both are so already. Needs qemu-user-static and
# binfmt-support (scripts/install-deps.sh --test).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 ARCH" >&2; exit 2; }
arch=$1
[ "$arch" != "$(dpkg --print-architecture)" ] || exit 0
case $arch in
  arm64) handler=qemu-aarch64 ;;
  *) echo "emulation: no qemu handler known for $arch" >&2; exit 1 ;;
esac
fail() { echo "emulation: $arch: $*" >&2; exit 1; }
command -v update-binfmts > /dev/null && [ -e "/usr/share/binfmts/$handler" ] ||
  fail "qemu-user-static and binfmt-support are missing (scripts/install-deps.sh --test installs them)"
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/status" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" || fail "binfmt_misc cannot be mounted"
fi
if ! grep -qx enabled "$binfmt/$handler" 2>/dev/null; then
  update-binfmts --enable "$handler" || fail "update-binfmts cannot enable $handler"
fi
grep -qx enabled "$binfmt/$handler" || fail "$handler is not enabled in $binfmt"
