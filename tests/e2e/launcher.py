"""The package's launcher (packaging/run) and its configuration file, for tests.

A LauncherLayout is the package's layout in a temporary folder: <tmp>/run,
<tmp>/agent/bin/client (the real agent, or a stand-in that records how it
was started), <tmp>/agent/conf/version and <tmp>/data/collect-data.xml.
"""
import json
import os
import shutil
import subprocess

import agent
from agent import Layout

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.normpath(os.path.join(HERE, "..", "..", "packaging", "run"))

# A stand-in for the agent: writes its argument vector and environment to
# started.json beside the layout's run.
RECORDING_AGENT = """#!/usr/bin/env python3
import json, os, sys
with open(os.path.join(os.path.dirname(sys.argv[0]), "../../started.json"), "w") as f:
    json.dump({"argv": sys.argv, "environ": dict(os.environ)}, f)
"""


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

    def start(self, args=None, **kwargs):
        """Starts the launcher by its full path with args (default: inventory and this layout's file); its
        output goes to pipes unless kwargs says otherwise."""
        if args is None:
            args = ["inventory", self.conf]
        options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        options.update(kwargs)
        return subprocess.Popen([self.launcher] + args, cwd=self.root, stdin=subprocess.DEVNULL, **options)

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
