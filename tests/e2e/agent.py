"""Runs the real agent binary in a throw-away install layout.

The layout is <tmp>/agent/bin/client (the invocation path the agent is
started by, relative to <tmp>), <tmp>/agent/conf/version and
<tmp>/data/collect-data.xml, so that the base directory is "agent/".
"""
import os
import shutil
import subprocess
import tempfile

CLIENT_BIN = os.environ.get("CLIENT_BIN", os.path.join(os.path.dirname(__file__), "../../build/client/client"))
LOCAL_SERVICE_BIN = os.environ.get(
    "LOCAL_SERVICE_BIN", os.path.join(os.path.dirname(__file__), "../../build/local-service/local-service"))

# Under qemu-user (the arm64 pass) a running agent's /proc/PID/cmdline is the
# emulator's own copy of the arguments, which the emulated agent cannot reach.
EMULATED_ARGUMENTS = "under qemu-user /proc shows the emulator's copy of the agent's arguments"


def emulated(cmdline):
    """Whether a /proc/PID/cmdline is that of an emulator running the agent."""
    return b"qemu" in cmdline.split(b"\0")[0]


class Layout:
    """A temporary install layout; remove() deletes it."""

    def __init__(self, document=None, version=None):
        self.root = tempfile.mkdtemp(prefix="client-e2e-")
        os.makedirs(os.path.join(self.root, "agent", "bin"))
        os.makedirs(os.path.join(self.root, "agent", "conf"))
        os.makedirs(os.path.join(self.root, "data"))
        if document is not None:
            self.write_document(document)
        if version is not None:
            self.write_version(version)

    @property
    def document_path(self):
        return os.path.join(self.root, "data", "collect-data.xml")

    @property
    def version_path(self):
        return os.path.join(self.root, "agent", "conf", "version")

    def write_document(self, data):
        with open(self.document_path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("latin-1"))

    def write_version(self, data):
        with open(self.version_path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("latin-1"))

    def run(self, *args, argv0="agent/bin/client", timeout=60, cwd=None):
        """Runs the agent started by argv0 with args; returns CompletedProcess (bytes)."""
        return subprocess.run([argv0] + list(args), executable=os.path.abspath(CLIENT_BIN),
                              cwd=cwd or self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
