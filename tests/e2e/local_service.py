"""Runs the project's local inventory service for a test."""
import os
import shutil
import subprocess
import tempfile

from agent import LOCAL_SERVICE_BIN

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))


def built_version():
    """This build's version: the agent's conf/version, and the local service's default answer."""
    with open(os.path.join(BUILD_DIR, "client", "version")) as f:
        return f.read().split()[0]


class LocalService:
    """local-service on a free loopback port; use as a context manager. It saves
    into save_dir when given (which stays), else into a folder of its own."""

    def __init__(self, *options, save_dir=None):
        self.options = list(options)
        self.own_save_dir = save_dir is None
        self.save_dir = tempfile.mkdtemp(prefix="client-received-") if save_dir is None else save_dir
        self.process = None
        self.url = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [os.path.abspath(LOCAL_SERVICE_BIN), "--port", "0", "--save-dir", self.save_dir] + self.options,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("Listening on "):
            self.process.kill()
            raise RuntimeError("local-service did not start: %r %s" % (line, self.process.stderr.read()))
        self.url = line.split()[-1]
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        if self.own_save_dir:
            shutil.rmtree(self.save_dir, ignore_errors=True)

    def saved(self):
        """The inventories received so far, in order."""
        names = sorted((n for n in os.listdir(self.save_dir) if n.endswith(".xml")),
                       key=lambda n: int(n[len("inventory-"):-len(".xml")]))
        result = []
        for name in names:
            with open(os.path.join(self.save_dir, name), "rb") as f:
                result.append(f.read())
        return result
