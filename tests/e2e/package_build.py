"""The Debian package, built once per build folder for every suite that needs it.

package() builds the source and binary package with scripts/build-deb.sh into
BUILD_DIR/package, under an exclusive lock (fcntl.flock on
BUILD_DIR/package.lock), so that suites running at once under ctest -j share
one build: the first builds, the others wait and reuse it. A build is reused
while the files it was made from (the tree's tracked and new files, as
build-deb.sh copies them) are unchanged. Beside the package it records what
the tree and its parent folder looked like before and after the build, so
that a suite can check that the build left nothing behind whoever ran it.
"""
import fcntl
import hashlib
import json
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
NAME = "plovik-client"
OUT_DIR = os.path.join(BUILD_DIR, "package")
RECORD = os.path.join(OUT_DIR, "build.json")
# The highest overall exposure (0 to 10) that systemd-analyze security may give either service.
EXPOSURE_BOUND = 1.5


def package():
    """The build's record: deb (the .deb's path), out (the folder holding it and the source package),
    tree_before/tree_after (git status) and parent_before/parent_after (packages beside the tree)."""
    os.makedirs(BUILD_DIR, exist_ok=True)
    with open(os.path.join(BUILD_DIR, "package.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fingerprint = sources_fingerprint()
        record = read_record()
        if record is None or record["fingerprint"] != fingerprint or not os.path.isfile(record["deb"]):
            record = build(fingerprint)
        return record


def field(deb, name):
    """A field of deb's control file ("Version", say)."""
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def source_version(deb):
    """The version of the source that deb was built from: the changelog's, which the agent reports, without the
    release's suffix that the package's version adds (debian/rules)."""
    source = field(deb, "Source")
    return source[source.index("(") + 1:-1] if "(" in source else field(deb, "Version")


def contents(deb):
    """{path: (mode, owner, link target or "")} of every entry of deb, paths without "./" or a trailing "/"."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path, _, target = path.partition(" -> ")
        entries[path[2:].rstrip("/")] = (mode, owner, target)
    return entries


def unit_files(deb):
    """{name: path in the package} of the units and drop-ins deb holds, wherever its debhelper put them:
    names are the file's name, and a drop-in's folder and name ("plovik-client-.service.d/10-sandbox.conf")."""
    found = {}
    for path, (mode, _owner, _target) in contents(deb).items():
        folder, _, name = path.rpartition("/")
        if mode.startswith("-") and folder.endswith("systemd/system"):
            found[name] = path
        elif mode.startswith("-") and folder.rpartition("/")[0].endswith("systemd/system"):
            found[folder.rpartition("/")[2] + "/" + name] = path
    return found


def read_record():
    try:
        with open(RECORD) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def build(fingerprint):
    shutil.rmtree(OUT_DIR, ignore_errors=True)
    record = {"fingerprint": fingerprint, "out": OUT_DIR,
              "parent_before": beside_the_tree(), "tree_before": tree_status()}
    # Source and binary package, so that lintian checks both.
    run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "build-deb.sh"), OUT_DIR, "-F"],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise RuntimeError("the package build failed:\n" + run.stdout + run.stderr)
    record.update(deb=run.stdout.strip().splitlines()[-1], parent_after=beside_the_tree(), tree_after=tree_status())
    with open(RECORD + ".new", "w") as f:
        json.dump(record, f)
    os.replace(RECORD + ".new", RECORD)
    return record


def tree_files():
    """The files build-deb.sh copies: tracked and new ones, not ignored, that exist."""
    listing = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
    return sorted(name for name in listing.decode("utf-8", "surrogateescape").split("\0")
                  if name and os.path.lexists(os.path.join(SOURCE_DIR, name)))


def sources_fingerprint():
    digest = hashlib.sha256()
    for name in tree_files():
        path = os.path.join(SOURCE_DIR, name)
        info = os.lstat(path)
        digest.update(("%s\0%o\0" % (name, info.st_mode)).encode("utf-8", "surrogateescape"))
        if os.path.islink(path):
            digest.update(os.readlink(path).encode("utf-8", "surrogateescape"))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def tree_status():
    return subprocess.run(["git", "-C", SOURCE_DIR, "status", "--porcelain"], capture_output=True, text=True,
                          check=True).stdout


def beside_the_tree():
    """What dpkg-buildpackage would write beside a tree it built in place."""
    return sorted(name for name in os.listdir(os.path.dirname(SOURCE_DIR)) if name.startswith(NAME + "_")
                  or name.startswith(NAME + "-dbgsym_"))
