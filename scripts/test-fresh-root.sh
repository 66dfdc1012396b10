#!/usr/bin/env bash
# Checks that the project's own files install what the test command needs,
# starting from nothing:
#   scripts/test-fresh-root.sh
# A fresh root of the machine's release is made (mmdebstrap's "important"
# variant: the packages of a fresh Debian install without its optional
# tasks; a machine id, as an installed system has), from the machine's
# configured mirror, and a clean copy of the tree put in it. Inside it (a
# chroot: scripts/in-root.sh) scripts/install-deps.sh --test installs what
# is missing, and then the first step of each pass of the test command runs
# there, side by side: the build and every suite that boots no container;
# the sanitizer build and its fuzzers' replay of their reproducers and
# seeds; the other release's root; the arm64 pass's root and its cross
# build; and the commands that the container suites start on the machine.
# Last, from the machine, the DEP-8 suite boots the fresh root as the
# container suites boot the machine's own system, so that what they need in
# there comes from install-deps.sh too (a container does not boot from
# within a chroot). A step that fails shows its log's tail, which names what
# was missing; the fresh root and the roots made in it are removed at the
# end. It takes a quarter of an hour or more, and a few GB under
# ${TMPDIR:-/var/tmp}.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
scripts=$root_dir/scripts
. /etc/os-release
own=${VERSION_CODENAME:?the machine names no release in /etc/os-release}
case $own in
  bookworm) other=trixie ;;
  trixie) other=bookworm ;;
  *) echo "fresh-root: this machine runs ${PRETTY_NAME:-an unknown system}; the supported releases are Debian 12 and 13" >&2
     exit 1 ;;
esac
started=$SECONDS

# The work folder is seen at the same path inside the fresh root and
# outside, so that the build made inside runs its suites from the machine.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/plovik-client-fresh.XXXXXX")
chmod 755 "$work"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
fresh=$work/root
tree=$work/tree
logs=$work/logs
mkdir -p "$logs"

step_failed() {
  echo "fresh-root: $1 failed after $(($SECONDS - started)) s; the end of its log ($2):" >&2
  tail -n 40 "$2" >&2
  exit 1
}

echo "fresh-root: making a fresh $own root ($(dpkg --print-architecture), variant important)"
mapfile -t sources < <("$scripts/release-sources.sh" "$own")
mmdebstrap --quiet --variant=important "$own" "$fresh" "${sources[@]}" > "$logs/mmdebstrap.log" 2>&1 ||
  step_failed "making the fresh root" "$logs/mmdebstrap.log"
systemd-machine-id-setup --root="$fresh" > /dev/null 2>&1

git clone -q --no-checkout "$root_dir" "$tree"
"$scripts/copy-tree.sh" "$tree"
git -C "$tree" add -A
git -C "$tree" diff --cached --quiet HEAD ||
  git -C "$tree" -c user.name=tests -c user.email=tests@localhost commit -q -m "The tree as tested"

# Every step inside writes into the fresh root itself (its packages, the
# roots it makes), as a machine would.
inside() {
  CLIENT_TEST_ROOTS=$work/roots "$scripts/in-root.sh" --writable --bind "$work:$work" "$fresh" \
    env CLIENT_TEST_ROOTS="$work/roots" bash -euo pipefail -c "cd '$tree' && $1"
}

echo "fresh-root: scripts/install-deps.sh --test in it"
inside "scripts/install-deps.sh --test" > "$logs/install-deps.log" 2>&1 ||
  step_failed "scripts/install-deps.sh --test" "$logs/install-deps.log"

declare -A steps=(
  [suites]='scripts/build.sh -DBUILD_TESTING=ON && mapfile -t selection < <(scripts/pass.sh release) &&
    cd build && ctest --output-on-failure -j"$(nproc)" "${selection[@]}"'
  [sanitizer-build]="scripts/build.sh --sanitize && FUZZ_BUILD_DIR=build-asan tests/fuzz/run.sh -r &&
    FUZZ_BUILD_DIR=build-asan tests/fuzz/run.sh -r -f request"
  [release-root]="scripts/release-root.sh $other"
  [arm64-root]="scripts/emulation.sh arm64 && cross_root=\$(scripts/release-root.sh $own --cross arm64 --e2e) &&
    scripts/in-root.sh --bind '$tree:/src' \"\$cross_root\" sh -c 'cd /src && rm -rf build && scripts/build.sh --cross arm64 -DBUILD_TESTING=ON'"
  [container-tools]="systemd-nspawn --version && piuparts --help > /dev/null && autopkgtest --help > /dev/null &&
    python3 -c 'import pexpect' && qemu-x86_64-static --version"
)
echo "fresh-root: beside one another in it: ${!steps[*]}"
declare -A pids=()
for step in "${!steps[@]}"; do
  inside "${steps[$step]}" > "$logs/$step.log" 2>&1 &
  pids[$step]=$!
done
failed=()
for step in "${!pids[@]}"; do
  if wait "${pids[$step]}"; then echo "fresh-root: $step passed"; else failed+=("$step"); fi
done
for step in "${failed[@]}"; do
  echo "fresh-root: $step failed; the end of its log ($logs/$step.log):" >&2
  tail -n 40 "$logs/$step.log" >&2
done
[ ${#failed[@]} -eq 0 ] || exit 1

echo "fresh-root: the DEP-8 suite, booting the fresh root from the machine"
(cd "$tree/build" && CLIENT_TEST_ROOT=$fresh ctest --output-on-failure -R '^e2e\.test_autopkgtest$') \
  > "$logs/container.log" 2>&1 || step_failed "the DEP-8 suite in the fresh root" "$logs/container.log"
echo "fresh-root: passed in $((SECONDS - started)) s"
