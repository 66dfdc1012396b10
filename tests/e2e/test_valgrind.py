"""Memory checks of whole runs: no invalid access, nothing leaked at the normal end."""
import os
import shutil
import subprocess
import unittest

from agent import CLIENT_BIN, Layout
from local_service import LocalService
from support.console import SUCCESS, UP_TO_DATE

VALGRIND = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect,possible", "--show-leak-kinds=definite,indirect,possible"]


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
class ValgrindTest(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(document=b"<inventory>caf\xe9 &amp; more</inventory>", version="1.0.0\n")
        self.addCleanup(self.layout.remove)
        # valgrind starts the program by the path it is given, which is then
        # the agent's invocation path.
        os.symlink(os.path.abspath(CLIENT_BIN), os.path.join(self.layout.root, "agent", "bin", "client"))

    def run_checked(self, *args):
        return subprocess.run(VALGRIND + ["agent/bin/client"] + list(args), cwd=self.layout.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

    def test_inventory_run(self):
        with LocalService() as service:
            run = self.run_checked("-i", "-l", service.url)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS, b""))

    def test_update_run(self):
        with LocalService("--version", "1.0.0") as service:
            run = self.run_checked("-u", "-l", service.url)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", UP_TO_DATE))


if __name__ == "__main__":
    unittest.main()
