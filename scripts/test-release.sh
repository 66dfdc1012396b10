#!/usr/bin/env bash
# Runs the other supported release's passes (scripts/pass.sh):
#   scripts/test-release.sh RELEASE
# in a root of that release (scripts/release-root.sh): a clean copy of the
# tree (its tracked and new files, with the repository's history, which the
# package suites read) is built inside the root with that release's compiler
# and gSOAP, the package is built there with its debhelper, and the release
# pass runs there with ctest, then the release-fuzz pass on the sanitizer
# build made there. Beside them the container suites (release-containers)
# run from this machine against that build, booting the root itself, so that
# the units run under that release's systemd. Every line it prints starts
# with the release's name. The copy lives in a temporary folder seen at the same
# path inside the root and outside, so that the build's recorded paths hold
# in both; it is removed at the end.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 RELEASE" >&2; exit 2; }
release=$1
# The prefixing outlives a kill of the whole group, so that the lines
# written while ending still get through and writing them stops no one.
exec > >(trap '' TERM INT; sed -u "s/^/[$release] /") 2>&1
prefix=$!
work=
finish() {
  [ -z "$work" ] || rm -rf "$work"
  exec >&- 2>&-
  wait "$prefix"
}
trap finish EXIT
# Ended by the test command (or ^C): the copy goes too.
trap 'exit 143' TERM
trap 'exit 130' INT

echo "== Debian $release: the root"
root=$("$root_dir/scripts/release-root.sh" "$release") || {
  echo "test-release: no root of $release could be made (reason above)"; exit 1; }
echo "$root: Debian $(cat "$root/etc/debian_version"), systemd $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' systemd)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/plovik-client-$release.XXXXXX")
tree=$work/tree
git clone -q --no-checkout "$root_dir" "$tree"
"$root_dir/scripts/copy-tree.sh" "$tree"
git -C "$tree" add -A
git -C "$tree" diff --cached --quiet HEAD ||
  git -C "$tree" -c user.name=tests -c user.email=tests@localhost commit -q -m "The tree as tested"

inside() { "$root_dir/scripts/in-root.sh" --bind "$work:$work" "$root" "$@"; }
build=$tree/build
echo "== Debian $release: build with $(inside sh -c 'printf "%s, gSOAP %s" "$(g++ --version | head -n1)" \
  "$(dpkg-query -W -f="\${Version}" libgsoap-dev)"')"
inside sh -c "cd '$tree' && scripts/build.sh -DBUILD_TESTING=ON"
echo "== Debian $release: the package"
inside sh -c "cd '$tree/tests/e2e' && BUILD_DIR='$build' python3 -c 'import package_build; print(package_build.package()[\"deb\"])'"

# The suites without a container run in the root, then the fuzzers; beside
# them, the container suites run from this machine, booting the root. Each
# one's output is shown whole when it has ended.
mapfile -t release < <("$root_dir/scripts/pass.sh" release)
mapfile -t fuzz < <("$root_dir/scripts/pass.sh" release-fuzz)
mapfile -t containers < <("$root_dir/scripts/pass.sh" release-containers)
inside bash -c 'cd "$1" && shift && (cd build && ctest --output-on-failure -j"$(nproc)" "${@:2:$1}") &&
  scripts/build.sh --sanitize && cd build-asan && ctest --output-on-failure -j"$(nproc)" "${@:$1+2}"' \
  in-root "$tree" ${#release[@]} "${release[@]}" "${fuzz[@]}" > "$work/in-root.log" 2>&1 &
in_root=$!
(cd "$build" && CLIENT_TEST_ROOT=$root ctest --output-on-failure -j"$(nproc)" "${containers[@]}") \
  > "$work/containers.log" 2>&1 &
containers=$!
status=0
wait "$in_root" || status=1
echo "== Debian $release: the suites without a container and the fuzzers, in the root"
cat "$work/in-root.log"
wait "$containers" || status=1
echo "== Debian $release: the container suites, booting the root"
cat "$work/containers.log"
if [ $status -eq 0 ]; then echo "== Debian $release: every suite passed"; else echo "== Debian $release: FAILED"; fi
exit $status
