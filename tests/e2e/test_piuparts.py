"""The package under piuparts, Debian's install, remove, purge and upgrade tester: install and purge, install,
remove and install again, and the upgrade from the previous version (1.0.0, whose agent.conf was a
conffile) installed from the school's repository (scripts/publish-repo.sh, signed with a throw-away key,
read through file: with Signed-By). piuparts runs on this machine, in chroots of its own unpacked from a
minimal root of the build's release (CLIENT_TEST_ROOT's, else this machine's), made with mmdebstrap from
the machine's configured mirror (scripts/release-sources.sh)."""
import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import unittest

import package_build
from package_setup import OLD_VERSION, codename, old_package, repack, signing_key

SCRIPTS = os.path.join(package_build.SOURCE_DIR, "scripts")
KEYRING = "plovik-client-archive-keyring.gpg"
# Debian 13's debconf leaves this folder behind for every package with a config script; Debian 12's
# piuparts does not know that yet.
DEBCONF_TMP_CI = "/var/cache/debconf/tmp.ci/"


def release_of(root):
    with open(os.path.join(root, "etc/os-release")) as f:
        return codename(f.read())


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("piuparts needs root")


class PiupartsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="client-piuparts-")
        cls.deb = package_build.package()["deb"]
        root = os.environ.get("CLIENT_TEST_ROOT")
        cls.machine = release_of("/")
        cls.release = release_of(root) if root else cls.machine
        sources = subprocess.run([os.path.join(SCRIPTS, "release-sources.sh"), cls.release], capture_output=True,
                                 text=True, check=True).stdout.split("\n")
        cls.mirror = next(line.split()[1] for line in sources if line.split()[2:3] == [cls.release])
        cls.base = os.path.join(cls.folder, "base.tar.gz")
        make = subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", cls.release, cls.base]
                              + [line for line in sources if line], capture_output=True, text=True, timeout=900)
        if make.returncode != 0:
            raise RuntimeError("mmdebstrap failed:\n" + make.stderr)
        cls.repo = os.path.join(cls.folder, "repo")
        gnupg = os.path.join(cls.folder, "gnupg")
        os.mkdir(gnupg, 0o700)
        env = dict(os.environ, GNUPGHOME=gnupg)
        signing_key(gnupg, "School IT <it@school.example>")
        old = os.path.join(cls.folder, repack(cls.deb, cls.folder, OLD_VERSION, old_package))
        publish = subprocess.run([os.path.join(SCRIPTS, "publish-repo.sh"), cls.repo, old], env=env,
                                 capture_output=True, text=True)
        subprocess.run(["gpgconf", "--homedir", gnupg, "--kill", "all"], capture_output=True)
        if publish.returncode != 0:
            raise RuntimeError("publish-repo.sh failed:\n" + publish.stderr)
        if not os.path.isdir(os.path.join(cls.repo, "dists", cls.release)):
            raise RuntimeError("the build is not %s's: publish-repo.sh filed it under %s"
                               % (cls.release, os.listdir(os.path.join(cls.repo, "dists"))))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def piuparts(self, *options):
        """piuparts on the build with options; returns (status, its log)."""
        log = tempfile.mktemp(prefix="piuparts-", suffix=".log", dir=self.folder)
        command = ["piuparts", "--basetgz", self.base, "--distribution", self.release, "--mirror", self.mirror,
                   "--bindmount", self.repo,
                   "--extra-repo", "deb [signed-by=%s/%s] file:%s %s main" % (self.repo, KEYRING, self.repo,
                                                                            self.release),
                   "--log-file", log]
        if self.machine == "bookworm" and self.release != "bookworm":
            command.append("--ignore=" + DEBCONF_TMP_CI)
        run = subprocess.run(command + list(options) + [self.deb], capture_output=True, text=True, timeout=1200)
        with open(log) as f:
            return run.returncode, f.read()

    def test_install_purge_remove_reinstall_and_upgrade_from_the_repository(self):
        cases = [
            ("install, purge; upgrade from %s, purge" % OLD_VERSION, (),
             ["PASS: Installation and purging test.", "PASS: Installation, upgrade and purging tests.",
              "Unpacking plovik-client (%s) over (%s)" % (package_build.field(self.deb, "Version"), OLD_VERSION)]),
            ("install, remove, install, purge", ("--install-remove-install", "--no-upgrade-test"),
             ["Reinstalling after remove", "PASS: Installation and purging test."]),
        ]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(self.piuparts, *options) for _, options, _ in cases]
            for (name, options, passes), run in zip(cases, runs):
                with self.subTest(name):
                    status, log = run.result()
                    self.assertEqual(status, 0, log[-8000:])
                    for line in passes + ["PASS: All tests."]:
                        self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main()
