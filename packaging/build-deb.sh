#!/usr/bin/env bash
# Builds the Debian package of the agent from a finished build tree:
#   packaging/build-deb.sh BUILD_DIR OUT_DIR
# The package installs the agent as /usr/lib/plovik-client/agent/bin/client
# with conf/version beside bin, and links /usr/lib/plovik-client/data (the
# data folder beside the base directory) to /var/lib/plovik-client/data,
# where the inventory document is written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

name=plovik-client
version=$(head -n 1 "$build/client/version")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name

lib=/usr/lib/$name
DESTDIR= cmake --install "$build" --prefix "$stage$lib/agent" --strip > /dev/null
# The install step leaves the build's permissions and umask behind.
chmod 0755 "$stage$lib/agent/bin/client"
chmod 0644 "$stage$lib/agent/conf/version"
mkdir -p "$stage/var/lib/$name/data"
ln -s "/var/lib/$name/data" "$stage$lib/data"

install -d "$stage/usr/share/man/man1" "$stage/usr/share/doc/$name"
gzip -9n < "$here/../doc/client.1" > "$stage/usr/share/man/man1/client.1.gz"
gzip -9n < "$here/changelog" > "$stage/usr/share/doc/$name/changelog.gz"
install -m 0644 "$here/copyright" "$stage/usr/share/doc/$name/copyright"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr/share" -type f -exec chmod 0644 {} +

# Runtime dependencies from the binary's shared libraries.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e "$stage$lib/agent/bin/client" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: School IT Operations <it-operations@school.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: admin
Priority: optional
Description: inventory agent for the school inventory web service
 client reports a school computer's inventory document to the central
 inventory web service over SOAP 1.1 on HTTP, and checks whether the agent
 itself is up to date. It can go through an HTTP proxy and send from a
 chosen network interface's address. Every outcome is a fixed text and an
 exit status, for cron jobs and installers.
CONTROL
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" > /dev/null
echo "$deb"
