"""Watches folders for files that others can read and that hold a secret.

    python3 secret_watch.py OUTPUT SECRET_FILE FOLDER...

Started as root, it reads the secret from SECRET_FILE and opens OUTPUT, then
becomes nobody (uid and gid 65534, no other groups) and watches, with
inotify, every folder under the FOLDERs that nobody may enter, and each
folder made there later (with the files already in it). Whenever a file is
made, written, moved in or has its mode changed, it is read as nobody: one
that opens and holds the secret is written to OUTPUT, "readable: PATH",
once. So a file that others cannot read, or that lies in a folder they
cannot enter, is never reported. OUTPUT's first line, "watching", says the
watches are set. Runs until killed. It uses Python's standard library alone,
as it runs inside throw-away test systems.
"""
import ctypes
import os
import struct
import sys

IN_MODIFY = 0x002
IN_ATTRIB = 0x004
IN_CLOSE_WRITE = 0x008
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_ISDIR = 0x40000000
EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
EVENT = struct.Struct("iIII")
NOBODY = 65534
# Files beyond this size are apt's caches and journals, not copies of a configuration.
LARGEST = 4 << 20


def main(output_path, secret_path, folders):
    with open(secret_path, "rb") as f:
        secret = f.read()
    output = open(output_path, "w")
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    if fd < 0:
        sys.exit("inotify_init: %s" % os.strerror(ctypes.get_errno()))
    watched = {}
    found = set()

    def check(path):
        if path in found:
            return
        try:
            if os.path.getsize(path) > LARGEST:
                return
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return
        if secret in data:
            found.add(path)
            output.write("readable: %s\n" % path)
            output.flush()

    def watch(folder, made):
        """Watches folder and the folders in it; the files in a folder made while watching are looked at too,
        as they may have come before its watch."""
        number = libc.inotify_add_watch(fd, os.fsencode(folder), EVENTS)
        if number < 0:
            return
        watched[number] = folder
        try:
            names = os.listdir(folder)
        except OSError:
            return
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                watch(path, made)
            elif made:
                check(path)

    for folder in folders:
        watch(folder, False)
    output.write("watching\n")
    output.flush()
    while True:
        data = os.read(fd, 1 << 16)
        # One look at each path that a batch of events names.
        paths = {}
        offset = 0
        while offset < len(data):
            number, mask, _, length = EVENT.unpack_from(data, offset)
            name = data[offset + EVENT.size:offset + EVENT.size + length].rstrip(b"\0")
            offset += EVENT.size + length
            if number in watched and name:
                path = os.path.join(watched[number], os.fsdecode(name))
                paths[path] = paths.get(path, 0) | mask
        for path, mask in paths.items():
            if mask & IN_ISDIR:
                if mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB):
                    watch(path, True)
            else:
                check(path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
