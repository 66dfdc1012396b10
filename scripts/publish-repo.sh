#!/usr/bin/env bash
# Publishes built packages into the school's own apt repository, or withdraws
# a version from it:
#   scripts/publish-repo.sh [--key KEYID] DIR PACKAGE.deb...
#   scripts/publish-repo.sh [--key KEYID] --withdraw VERSION DIR
# DIR is a folder that any web server or file share can serve. Each Debian
# release has its suite of its own, named by the release's codename
# (bookworm for Debian 12, trixie for Debian 13); a package goes to the suite
# of the release it was built on, as its Built-Using gSOAP version tells.
# Publishing again adds the new versions beside the ones already there, so
# that a computer can still go back to an older one.
#
#   DIR/pool/SUITE/NAME_VERSION_ARCH.deb      the packages
#   DIR/dists/SUITE/main/binary-ARCH/Packages the indexes (apt-ftparchive)
#   DIR/dists/SUITE/Release                   Origin, Label, Suite, Codename
#   DIR/dists/SUITE/InRelease, Release.gpg    signed with KEYID (GnuPG's default key without --key)
#   DIR/plovik-client-archive-keyring.gpg     the public key, a binary keyring for /usr/share/keyrings/
#   DIR/withdrawn/SUITE/NAME_VERSION_ARCH.deb the packages withdrawn, in no index
#
# --withdraw drops every package of VERSION from the indexes of every suite
# and signs them again: VERSION as the package names it (1.2.1+deb12u1), or
# without the release's suffix (1.2.1), for every release's build of it. A
# computer then no longer sees the version; one that installed it keeps it
# until a higher version is published. The files move to withdrawn/, so
# that the version is never published again with other contents (the
# computers that have it would not take them); the same file, published
# again, comes back.
#
# Origin and Label are always "plovik-client", Suite and Codename the
# release's codename: computers select the repository by them
# (Unattended-Upgrade::Origins-Pattern) and apt refuses a repository whose
# Origin or Label changes, so they never change. For the same reason the
# repository stays signed by one key: a run with another key is refused.
# The indexes are written aside and moved into place signed, so that a run
# that fails leaves the repository's indexes as they were.
set -euo pipefail
ORIGIN=plovik-client
LABEL=plovik-client
COMPONENT=main
KEYRING=plovik-client-archive-keyring.gpg

usage() {
  echo "usage: $0 [--key KEYID] DIR PACKAGE.deb..." >&2
  echo "       $0 [--key KEYID] --withdraw VERSION DIR" >&2
  exit 2
}
fail() { echo "publish-repo: $*" >&2; exit 1; }

key=()
withdraw=
while [ $# -gt 0 ]; do
  case $1 in
    --key) [ $# -ge 2 ] || usage; key=(--local-user "$2"); shift 2 ;;
    --withdraw) [ $# -ge 2 ] && [ -n "$2" ] || usage; withdraw=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -n "$withdraw" ]; then [ $# -eq 1 ] || usage; else [ $# -ge 2 ] || usage; fi
dir=$1
shift
for tool in apt-ftparchive gpg dpkg-deb; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/install-deps.sh --test installs it)"
done

# The release a package was built on, by the gSOAP it carries: each release
# has its own gSOAP (Debian 12: 2.8.124, Debian 13: 2.8.135).
release_of() {
  local built_using
  built_using=$(dpkg-deb -f "$1" Built-Using)
  case $built_using in
    *"gsoap (= 2.8.124-"*) echo bookworm ;;
    *"gsoap (= 2.8.135-"*) echo trixie ;;
    *) fail "$1: no release known for its Built-Using \"$built_using\"" ;;
  esac
}

describe() {
  case $1 in
    bookworm) echo "Debian 12" ;;
    trixie) echo "Debian 13" ;;
  esac
}

# A package version less the release's suffix that debian/rules adds
# (1.2.1+deb12u1: 1.2.1); a version without one as it is.
without_release() {
  if [[ $1 =~ ^(.*)\+deb[0-9]+u[0-9]+$ ]]; then echo "${BASH_REMATCH[1]}"; else echo "$1"; fi
}

[ -z "$withdraw" ] || [ -d "$dir/pool" ] || fail "$dir holds no repository"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stage=$(mktemp -d "$dir/.publish.XXXXXX")
trap 'rm -rf "$stage"' EXIT

suites=()
pooled=()
withdrawing=()
if [ -z "$withdraw" ]; then
  # Check every package before anything is copied.
  for deb in "$@"; do
    [ -f "$deb" ] || fail "$deb: no such file"
    name=$(dpkg-deb -f "$deb" Package) || fail "$deb: not a Debian package"
    version=$(dpkg-deb -f "$deb" Version)
    arch=$(dpkg-deb -f "$deb" Architecture)
    suite=$(release_of "$deb")
    file=pool/$suite/${name}_${version#*:}_$arch.deb
    if [ -e "$dir/$file" ] && ! cmp -s "$deb" "$dir/$file"; then
      fail "$deb: $name $version ($arch) is already published in $suite with other contents; publish it under a new version"
    fi
    if [ -e "$dir/withdrawn/${file#pool/}" ] && ! cmp -s "$deb" "$dir/withdrawn/${file#pool/}"; then
      fail "$deb: $name $version ($arch) was withdrawn from $suite with other contents, which computers may have; publish it under a new version"
    fi
    suites+=("$suite")
    pooled+=("$deb:$file")
  done
else
  for deb in "$dir"/pool/*/*.deb; do
    [ -e "$deb" ] || continue
    version=$(dpkg-deb -f "$deb" Version)
    if [ "$version" = "$withdraw" ] || [ "$(without_release "$version")" = "$withdraw" ]; then
      file=${deb#"$dir"/}
      suite=${file#pool/}
      suites+=("${suite%%/*}")
      withdrawing+=("$file")
    fi
  done
  [ ${#withdrawing[@]} -gt 0 ] || fail "no package of version $withdraw is published in $dir"
fi

# The signing key, by its primary key's fingerprint (the last field of
# GnuPG's VALIDSIG line), checked against the repository's before anything
# is written.
signer_name=${key[1]:-"GnuPG's default key"}
echo "$ORIGIN" > "$stage/probe"
gpg --batch --yes "${key[@]}" --detach-sign --output "$stage/probe.sig" "$stage/probe" ||
  fail "signing with $signer_name failed"
signer=$(gpg --batch --status-fd 1 --verify "$stage/probe.sig" "$stage/probe" 2> /dev/null |
  awk '$2 == "VALIDSIG" { print $NF }')
[ -n "$signer" ] || fail "a signature by $signer_name does not verify"
gpg --batch --export "$signer" > "$stage/$KEYRING"
[ -s "$stage/$KEYRING" ] || fail "exporting the key $signer failed"
if [ -e "$dir/$KEYRING" ]; then
  known=$(gpg --batch --show-keys --with-colons "$dir/$KEYRING" 2> /dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
  if [ "$known" != "$signer" ]; then
    fail "$dir is signed with the key ${known:-(unreadable)}, not $signer: every computer would refuse the repository"
  fi
fi

for entry in "${pooled[@]+"${pooled[@]}"}"; do
  deb=${entry%:*}
  file=${entry##*:}
  if [ ! -e "$dir/$file" ]; then
    mkdir -p "$(dirname "$dir/$file")"
    cp "$deb" "$dir/$file.new"
    mv "$dir/$file.new" "$dir/$file"
  fi
done

# A suite's index lists every package in its pool but those being withdrawn
# (the index's paragraphs that name them are left out).
drop=
for file in "${withdrawing[@]+"${withdrawing[@]}"}"; do
  drop+="Filename: $file"$'\n'
done
mapfile -t suites < <(printf '%s\n' "${suites[@]}" | sort -u)
for suite in "${suites[@]}"; do
  out=$stage/dists/$suite
  mapfile -t archs < <(for deb in "$dir/pool/$suite"/*.deb; do dpkg-deb -f "$deb" Architecture; done |
    grep -vx all | sort -u)
  for arch in "${archs[@]}"; do
    mkdir -p "$out/$COMPONENT/binary-$arch"
    (cd "$dir" && apt-ftparchive --arch "$arch" packages "pool/$suite") |
      awk -v drop="$drop" '
        BEGIN { RS = ""; ORS = "\n\n"; n = split(drop, lines, "\n"); for (i = 1; i <= n; i++) skip[lines[i]] = 1 }
        { n = split($0, lines, "\n"); for (i = 1; i <= n; i++) if (lines[i] in skip) next; print }' \
      > "$out/$COMPONENT/binary-$arch/Packages"
    gzip -9n < "$out/$COMPONENT/binary-$arch/Packages" > "$out/$COMPONENT/binary-$arch/Packages.gz"
  done
  description="The school's plovik-client packages for $(describe "$suite") ($suite)"
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin="$ORIGIN" \
    -o APT::FTPArchive::Release::Label="$LABEL" \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Components="$COMPONENT" \
    -o APT::FTPArchive::Release::Architectures="${archs[*]}" \
    -o APT::FTPArchive::Release::Description="$description" \
    release "$out" > "$stage/Release.$suite"
  mv "$stage/Release.$suite" "$out/Release"
  gpg --batch --yes "${key[@]}" --digest-algo SHA512 --armor --detach-sign \
    --output "$out/Release.gpg" "$out/Release" || fail "signing $suite's Release failed"
  gpg --batch --yes "${key[@]}" --digest-algo SHA512 --clearsign \
    --output "$out/InRelease" "$out/Release" || fail "signing $suite's Release failed"
done

# Into place: the indexes before the Release files that name them, InRelease
# last; then the withdrawn files out of the pool (while an index in place
# still names one, it stays there), and the copies of withdrawn files
# published again out of withdrawn/.
for suite in "${suites[@]}"; do
  out=$stage/dists/$suite
  while IFS= read -r -d '' file; do
    mkdir -p "$(dirname "$dir/${file#"$stage"/}")"
    mv "$file" "$dir/${file#"$stage"/}"
  done < <(find "$out/$COMPONENT" -type f -print0)
  for file in Release Release.gpg InRelease; do
    mv "$out/$file" "$dir/dists/$suite/$file"
  done
done
mv "$stage/$KEYRING" "$dir/$KEYRING"
for file in "${withdrawing[@]+"${withdrawing[@]}"}"; do
  mkdir -p "$(dirname "$dir/withdrawn/${file#pool/}")"
  mv "$dir/$file" "$dir/withdrawn/${file#pool/}"
done
for entry in "${pooled[@]+"${pooled[@]}"}"; do
  file=${entry##*:}
  rm -f "$dir/withdrawn/${file#pool/}"
done
for suite in "${suites[@]}"; do
  echo "$dir/dists/$suite"
done
