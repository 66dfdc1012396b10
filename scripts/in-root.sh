#!/usr/bin/env bash
# Runs a command inside a Debian root made by scripts/release-root.sh:
#   scripts/in-root.sh [--writable] [--bind HOST:DIR]... [--bind-ro HOST:DIR]... ROOT COMMAND...
# The command runs as root with chroot, in a mount namespace of its own, so
# that every mount made for it (/proc, /dev, /sys, a fresh /run, the binds)
# is gone when it ends. Unless --writable is given, the root is seen through
# a throw-away overlay: what the command writes in it is dropped afterwards
# and the kept root stays as it was made. It shares the machine's network.
set -euo pipefail
writable=0
binds=()
while [ $# -gt 0 ]; do
  case $1 in
    --writable) writable=1; shift ;;
    --bind) binds+=("rw:$2"); shift 2 ;;
    --bind-ro) binds+=("ro:$2"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { echo "usage: $0 [--writable] [--bind HOST:DIR]... [--bind-ro HOST:DIR]... ROOT COMMAND..." >&2; exit 2; }
root=$(cd "$1" && pwd)
shift
[ -x "$root/bin/sh" ] || { echo "in-root: $root holds no Debian root" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export IN_ROOT_LOWER=$root IN_ROOT_SCRATCH=$scratch IN_ROOT_WRITABLE=$writable
# The binds go over as one string: HOST:DIR pairs hold no newline.
IN_ROOT_BINDS=$(printf '%s\n' "${binds[@]+"${binds[@]}"}")
export IN_ROOT_BINDS
unshare --mount --propagation private -- bash -euo pipefail -c '
  r=$IN_ROOT_LOWER
  if [ "$IN_ROOT_WRITABLE" = 0 ]; then
    mkdir -p "$IN_ROOT_SCRATCH/upper" "$IN_ROOT_SCRATCH/work" "$IN_ROOT_SCRATCH/merged"
    mount -t overlay overlay -o "lowerdir=$r,upperdir=$IN_ROOT_SCRATCH/upper,workdir=$IN_ROOT_SCRATCH/work" \
      "$IN_ROOT_SCRATCH/merged"
    r=$IN_ROOT_SCRATCH/merged
  else
    mount --bind "$r" "$r"
  fi
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mount -t tmpfs tmpfs "$r/run"
  mkdir -p "$r/run/lock"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
  while IFS= read -r bind; do
    [ -n "$bind" ] || continue
    mode=${bind%%:*}; rest=${bind#*:}; host=${rest%%:*}; dir=${rest#*:}
    mkdir -p "$r$dir"
    mount --bind "$host" "$r$dir"
    [ "$mode" = rw ] || mount -o remount,bind,ro "$r$dir"
  done <<< "$IN_ROOT_BINDS"
  exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" "$@"
' in-root "$@"
