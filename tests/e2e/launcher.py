"""The package's launcher (packaging/run) and its configuration file, for tests.

A LauncherLayout is the package's layout in a temporary folder: <tmp>/run,
<tmp>/agent/bin/client (the real agent, or a stand-in that records how it
was started), <tmp>/agent/conf/version and <tmp>/data/collect-data.xml.

The launcher sources its settings reader from the one path it is installed
at, /usr/lib/plovik-client/settings.sh. with_the_trees_reader() runs a
command in a mount namespace of its own where the tree's reader is seen
there: a read-only overlay over /usr/lib whose top layer holds only a copy
of packaging/settings.sh. The machine's /usr stays as it is; this needs root.
"""
import atexit
import functools
import json
import os
import shutil
import subprocess
import tempfile

import agent
from agent import Layout

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING = os.path.normpath(os.path.join(HERE, "..", "..", "packaging"))
LAUNCHER = os.path.join(PACKAGING, "run")
READER = os.path.join(PACKAGING, "settings.sh")
INSTALLED_READER = "/usr/lib/plovik-client/settings.sh"
# Mounts the overlay whose top layer is $1 over /usr/lib and starts the rest of the arguments in place of the shell.
OVER_USR_LIB = 'mount -t overlay overlay -o "lowerdir=$1:/usr/lib" /usr/lib && shift && exec "$@"'

# A stand-in for the agent: writes its argument vector and environment to
# started.json beside the layout's run.
RECORDING_AGENT = """#!/usr/bin/env python3
import json, os, sys
with open(os.path.join(os.path.dirname(sys.argv[0]), "../../started.json"), "w") as f:
    json.dump({"argv": sys.argv, "environ": dict(os.environ)}, f)
"""


@functools.lru_cache(maxsize=None)
def reader_layer():
    """The overlay's top layer, made once per test process: a folder like /usr/lib (its mode) holding
    plovik-client/settings.sh, a copy of the tree's reader that any user can read (the tree may be in a folder
    of root's alone)."""
    layer = tempfile.mkdtemp(prefix="launcher-reader-")
    atexit.register(shutil.rmtree, layer, ignore_errors=True)
    os.chmod(layer, os.stat("/usr/lib").st_mode & 0o7777)
    copy = os.path.join(layer, os.path.relpath(INSTALLED_READER, "/usr/lib"))
    os.makedirs(os.path.dirname(copy), mode=0o755)
    shutil.copy(READER, copy)
    os.chmod(copy, 0o644)
    return layer


def with_the_trees_reader(command, as_user=None):
    """The argument vector that runs command (one) with the tree's settings reader at its installed path, as
    root or as_user (a pwd entry, without supplementary groups)."""
    if as_user is not None:
        command = ["setpriv", "--reuid=%d" % as_user.pw_uid, "--regid=%d" % as_user.pw_gid, "--clear-groups",
                   "--"] + list(command)
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", OVER_USR_LIB, "sh",
            reader_layer()] + list(command)


def configuration(*settings):
    """The text of a configuration file with the (NAME, VALUE) settings in order."""
    return "".join("%s=%s\n" % setting for setting in settings)


class LauncherLayout(Layout):
    def __init__(self, recording=False, **kwargs):
        super().__init__(**kwargs)
        shutil.copy(LAUNCHER, self.launcher)
        client = os.path.join(self.root, "agent", "bin", "client")
        if recording:
            with open(client, "w") as f:
                f.write(RECORDING_AGENT)
            os.chmod(client, 0o755)
        else:
            os.symlink(os.path.abspath(agent.CLIENT_BIN), client)

    @property
    def launcher(self):
        return os.path.join(self.root, "run")

    @property
    def conf(self):
        return os.path.join(self.root, "agent.conf")

    def write_conf(self, text):
        with open(self.conf, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        os.chmod(self.conf, 0o600)

    def start(self, args=None, as_user=None, **kwargs):
        """Starts the launcher by its full path with args (default: inventory and this layout's file), as root
        or as_user (with_the_trees_reader); its output goes to pipes unless kwargs says otherwise."""
        if args is None:
            args = ["inventory", self.conf]
        options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        options.update(kwargs)
        return subprocess.Popen(with_the_trees_reader([self.launcher] + args, as_user), cwd=self.root,
                                stdin=subprocess.DEVNULL, **options)

    def launch(self, args=None, timeout=60, **kwargs):
        """Runs the launcher to its end; returns (status, stdout, stderr)."""
        process = self.start(args, **kwargs)
        stdout, stderr = process.communicate(timeout=timeout)
        return process.returncode, stdout, stderr

    def started(self):
        """How the recording agent was started: {"argv": [...], "environ": {...}}, or None."""
        try:
            with open(os.path.join(self.root, "started.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None
