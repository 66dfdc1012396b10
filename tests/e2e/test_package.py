"""The Debian package and the manual page: built, checked, unpacked into a
throw-away root, and the installed agent run against the local service."""
import os
import shutil
import subprocess
import tempfile
import unittest

from local_service import LocalService

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
AGENT = "usr/lib/plovik-client/agent/bin/client"


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="client-package-")
        out = subprocess.run([os.path.join(SOURCE_DIR, "packaging", "build-deb.sh"), BUILD_DIR, cls.tmp],
                             capture_output=True, text=True, check=True).stdout
        cls.deb = out.strip().splitlines()[-1]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lintian_finds_no_errors(self):
        run = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], capture_output=True, text=True)
        errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])

    def test_layout_fits_the_base_directory_rule(self):
        agent = os.path.join(self.root, AGENT)
        self.assertTrue(os.access(agent, os.X_OK))
        base = agent[:-len("bin/client")]
        with open(os.path.join(base, "conf", "version")) as installed, \
                open(os.path.join(BUILD_DIR, "client", "version")) as built:
            self.assertEqual(installed.read(), built.read())
        # The data folder beside the base directory is where the collecting
        # tool writes, under /var/lib.
        self.assertEqual(os.readlink(os.path.join(base, "..", "data")), "/var/lib/plovik-client/data")
        self.assertTrue(os.path.isdir(os.path.join(self.root, "var/lib/plovik-client/data")))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/man/man1/client.1.gz")))

    def test_depends_on_the_gsoap_runtime(self):
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("libgsoap-2.8.124", depends)

    def test_installed_agent_uploads_through_the_local_service(self):
        with LocalService() as service:
            data = os.path.join(self.root, "var/lib/plovik-client/data")
            with open(os.path.join(data, "collect-data.xml"), "wb") as f:
                f.write(b"<inventory>installed</inventory>")
            # The package's data link is absolute: let /var/lib be the
            # throw-away root's for the agent alone.
            script = 'mount --bind "$1/var/lib" /var/lib && exec "$1/%s" -i -l "$2"' % AGENT
            run = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.root, service.url],
                                 capture_output=True, timeout=60)
            if run.returncode != 0 and b"unshare" in run.stderr:
                self.skipTest("this machine refuses mount namespaces: %s" % run.stderr.decode().strip())
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"XML data sent successfully\n", b""))
            self.assertEqual(service.saved(), [b"<inventory>installed</inventory>"])

    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(self.root, "usr/share/man/man1/client.1.gz")
        run = subprocess.run("zcat '%s' | groff -ww -z -man" % page, shell=True, capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80")).stdout
        for section in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertIn(section, text)
        for option in ("--inventory", "--update", "--url", "--inep", "--phost", "--pport", "--puid",
                       "--ppasswd", "--nic", "--help"):
            self.assertIn(option, text)


if __name__ == "__main__":
    unittest.main()
