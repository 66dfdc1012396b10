"""The school's fleet path, as the README's "Deploying" tells it, in a throw-away system booted with systemd
(systemd_container.py): the repository that scripts/publish-repo.sh writes, signed with a throw-away key and
served over HTTP on the container's loopback; its keyring and deb822 source installed with Signed-By; a
preseeded install from it; later builds published and installed by unattended-upgrade as its timer runs it;
going back to an older version and holding it; and repositories that apt must refuse (signed by another key,
another Origin) while the computer goes on with what it has.

The container reaches nothing but its loopback, so its own Debian sources are set aside: the school's
repository is the only one apt fetches."""
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import package_build
from agent import LOCAL_SERVICE_BIN
from package_setup import CONF, changed_texts, codename, repack, selections, signing_key
from systemd_container import Container

NAME = package_build.NAME
PUBLISH = os.path.join(package_build.SOURCE_DIR, "scripts", "publish-repo.sh")
KEYRING = "plovik-client-archive-keyring.gpg"
DATA = "/var/lib/plovik-client/data/collect-data.xml"
TIMERS = ("plovik-client-inventory.timer", "plovik-client-update.timer")
ORIGIN = "plovik-client"
# The README's lines for unattended-upgrades.
AUTO_UPGRADES = 'APT::Periodic::Update-Package-Lists "1";\nAPT::Periodic::Unattended-Upgrade "1";\n'
ORIGINS_PATTERN = ('Unattended-Upgrade::Origins-Pattern {\n'
                   '        "origin=plovik-client,codename=${distro_codename},label=plovik-client";\n};\n')
SERVICE_DIR = "/opt/client-test/local-service"
SERVICE_PORT = 8888
RECEIVED = "/root/received"
UU_LOG = "/var/log/unattended-upgrades/unattended-upgrades.log"
INVENTORY = b'<?xml version="1.0"?>\n<inventory host="lab-07"><disk size="500"/></inventory>\n'


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the container needs root")


class Repository(http.server.SimpleHTTPRequestHandler):
    """Serves the folder of the class attribute root, which a test may point elsewhere; records the paths."""
    root = None
    requests = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=self.root, **kwargs)

    def log_message(self, *args):
        Repository.requests.append(self.path)


class FleetTest(unittest.TestCase):
    """One container for the suite; each test starts from a system without the package and a repository
    that holds this build alone."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="client-fleet-")
        builds = os.path.join(cls.folder, "builds")
        os.mkdir(builds)
        deb = shutil.copy(package_build.package()["deb"], builds)
        cls.version = package_build.field(deb, "Version")
        cls.debs = {cls.version: deb}
        for later in (cls.version + "+1", cls.version + "+2"):
            cls.debs[later] = os.path.join(builds, repack(deb, builds, later, changed_texts))
        cls.gnupg = os.path.join(cls.folder, "gnupg")
        os.mkdir(cls.gnupg, 0o700)
        cls.school_key = signing_key(cls.gnupg, "School IT <it@school.example>")
        cls.other_key = signing_key(cls.gnupg, "Someone else <else@elsewhere.example>")
        cls.container = Container(binds=[(os.path.dirname(os.path.abspath(LOCAL_SERVICE_BIN)), SERVICE_DIR)])
        cls.container.__enter__()
        try:
            cls.set_up_the_computer()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up_the_computer(cls):
        c = cls.container
        cls.suite = codename(c.read("/etc/os-release").decode())
        c.prepare_for_packages(offline=True)
        c.check("sh", "-c", "rm -rf /var/lib/apt/lists/*")
        c.write("/etc/apt/apt.conf.d/20auto-upgrades", AUTO_UPGRADES)
        c.write("/etc/apt/apt.conf.d/51plovik-client-upgrades", ORIGINS_PATTERN)
        c.check("mkdir", "-p", RECEIVED)
        c.check("systemd-run", "--unit=test-local-service", "--quiet",
                os.path.join(SERVICE_DIR, os.path.basename(LOCAL_SERVICE_BIN)), "--port=%d" % SERVICE_PORT,
                "--save-dir=" + RECEIVED)
        with c.network():
            cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Repository)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = "http://127.0.0.1:%d/" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.shutdown()
            cls.server.server_close()
        cls.container.__exit__(None, None, None)
        subprocess.run(["gpgconf", "--homedir", cls.gnupg, "--kill", "all"], capture_output=True)
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.container.assert_machine_unchanged()

    def setUp(self):
        self.c = self.container
        status, output = self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y %s; rm -rf /var/lib/plovik-client "
                                 "/etc/apt/sources.list.d/plovik-client.sources /usr/share/keyrings/%s "
                                 "/var/lib/apt/lists/*" % (NAME, KEYRING))
        self.assertEqual(status, 0, output)
        self.repo = tempfile.mkdtemp(prefix="repo-", dir=self.folder)
        self.publish(self.repo, self.version)
        Repository.root = self.repo
        # What a test finds in the log is what it fetched itself.
        Repository.requests.clear()

    # The school's side.

    def publish(self, repo, *versions, key=None):
        key = key or self.school_key
        run = subprocess.run([PUBLISH, "--key", key, repo] + [self.debs[v] for v in versions],
                             capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=self.gnupg))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(os.path.join(repo, "dists", self.suite), run.stdout.split(),
                      "the build went to another release's suite than the container's")

    # The computer's side.

    def sh(self, script):
        """A shell script inside (apt runs of the fleet: up to 10 minutes); returns (status, its output)."""
        return self.c.script(script, timeout=600)

    def install_from_the_repository(self):
        """The README's steps on one computer: keyring, source, preseeded answers, install."""
        self.c.copy_in(os.path.join(self.repo, KEYRING), "/usr/share/keyrings/" + KEYRING)
        self.c.write("/etc/apt/sources.list.d/plovik-client.sources",
                     "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/%s\n"
                     % (self.url, self.suite, KEYRING))
        self.c.check("debconf-set-selections", input=selections(
            {"URL": "http://127.0.0.1:%d/axis/Plovik" % SERVICE_PORT, "INEP": "12345678", "update": False}))
        status, output = self.sh("apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y " + NAME)
        self.assertEqual(status, 0, output)
        self.assertNotRegex(output, r"(?m)^(W|E|Err):", output)
        self.assertEqual(self.installed(), self.version)
        self.assertIn("InRelease", " ".join(Repository.requests))

    def installed(self):
        """The installed version (held or not)."""
        status, version = self.c.check("dpkg-query", "-W", "-f=${Status}\t${Version}", NAME).split("\t")
        self.assertRegex(status, r"^(install|hold) ok installed$")
        return version

    def timers(self):
        return {timer: (self.c.run("systemctl", "is-enabled", timer).stdout.strip(),
                        self.c.run("systemctl", "is-active", timer).stdout.strip()) for timer in TIMERS}

    def edit_conf(self):
        """An operator's edits: the INEP changed by hand, a comment added."""
        text = self.c.read(CONF).decode()
        text = re.sub(r"(?m)^INEP=.*$", "INEP=87654321", text) + "# lab 7, ask Ana before changing\n"
        self.c.write(CONF, text, 0o600)
        return text

    def night(self):
        """One night's run of apt's timers: the lists fetched (apt-daily), then unattended-upgrade
        (apt-daily-upgrade), each service started as its timer starts it. The stamps of the last night go
        first, as a day would have passed."""
        self.c.check("sh", "-c", "rm -f /var/lib/apt/periodic/*-stamp")
        for unit in ("apt-daily.service", "apt-daily-upgrade.service"):
            # 219/CGROUP: systemd could not set up the run's control group, seen on this cgroup v1
            # machine when a unit starts again right after its last run; no run of apt took place,
            # so it is started again.
            for _ in range(3):
                status, output = self.sh("systemctl start %s" % unit)
                if status == 0 or self.c.run("systemctl", "show", "-p", "ExecMainStatus", "--value",
                                             unit).stdout.strip() != "219":
                    break
                self.c.run("systemctl", "reset-failed", unit)
                time.sleep(1)
            self.assertEqual(status, 0, output + self.c.run("journalctl", "-u", unit, "--no-pager").stdout)

    def assert_upload_works(self):
        self.c.write(DATA, INVENTORY)
        before = set(os.listdir(self.c.path(RECEIVED)))
        status, output = self.sh("systemctl start plovik-client-inventory.service")
        self.assertEqual(status, 0, output)
        received = sorted(set(os.listdir(self.c.path(RECEIVED))) - before)
        self.assertEqual([self.c.read(os.path.join(RECEIVED, name)) for name in received], [INVENTORY])

    # The cases.

    def test_unattended_upgrade_installs_a_later_build_keeping_edits_and_timers(self):
        self.install_from_the_repository()
        edited = self.edit_conf()
        timers = self.timers()
        self.assertEqual(timers, {TIMERS[0]: ("enabled", "active"), TIMERS[1]: ("disabled", "inactive")})
        later = self.version + "+1"
        self.publish(self.repo, later)
        self.night()
        self.assertEqual(self.installed(), later)
        log = self.c.read(UU_LOG).decode()
        self.assertRegex(log, r"Packages that will be upgraded: .*\b%s\b" % NAME)
        self.assertEqual(self.c.read(CONF).decode(), edited)
        self.assertEqual(self.timers(), timers)
        self.assert_upload_works()
        # Both versions stay in the repository: an older one can be installed again.
        status, output = self.sh("apt-cache madison %s" % NAME)
        self.assertEqual([line.split("|")[1].strip() for line in output.splitlines()], [later, self.version])

    def test_a_computer_goes_back_to_an_older_version_and_holds_it(self):
        self.install_from_the_repository()
        self.publish(self.repo, self.version + "+1")
        status, output = self.sh("apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y %s" % NAME)
        self.assertEqual((status, self.installed()), (0, self.version + "+1"), output)
        status, output = self.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades %s=%s"
                                 % (NAME, self.version))
        self.assertEqual((status, self.installed()), (0, self.version), output)
        self.c.check("apt-mark", "hold", NAME)
        self.addCleanup(self.c.run, "apt-mark", "unhold", NAME)
        self.night()
        self.assertEqual(self.installed(), self.version)
        self.c.check("apt-mark", "unhold", NAME)
        self.night()
        self.assertEqual(self.installed(), self.version + "+1")

    def test_a_repository_signed_by_another_key_or_of_another_origin_is_refused(self):
        self.install_from_the_repository()
        newest = self.version + "+2"
        # apt names the missing key by its long ID (gpgv) or its fingerprint (sqv, Debian 13).
        cases = [
            ("signed by another key", self.other_signed,
             r"NO_PUBKEY %s|Missing key %s" % (self.other_key[-16:], self.other_key)),
            ("another Origin", self.other_origin,
             r"changed its 'Origin' value from '%s' to 'another-school'" % ORIGIN),
        ]
        for name, make, refusal in cases:
            with self.subTest(name):
                Repository.root = make(newest)
                status, output = self.sh("apt-get update")
                self.assertRegex(output, refusal)
                self.night()
                self.assertEqual(self.installed(), self.version)
                self.assertRegex(self.c.check("apt-cache", "policy", NAME),
                                 r"Installed: %s\n *Candidate: %s\n" % (re.escape(self.version), re.escape(self.version)))
                self.assert_upload_works()
        # The school's own repository is accepted again as it was.
        Repository.root = self.repo
        status, output = self.sh("apt-get update")
        self.assertEqual(status, 0, output)

    def other_signed(self, version):
        """What the school would publish, but signed by someone else's key."""
        repo = tempfile.mkdtemp(prefix="other-key-", dir=self.folder)
        self.publish(repo, self.version, version, key=self.other_key)
        return repo

    def other_origin(self, version):
        """The school's repository with the later build, its Release's Origin changed and signed again with
        the school's own key."""
        repo = tempfile.mkdtemp(prefix="other-origin-", dir=self.folder)
        os.rmdir(repo)
        shutil.copytree(self.repo, repo)
        self.publish(repo, version)
        dists = os.path.join(repo, "dists", self.suite)
        release = os.path.join(dists, "Release")
        with open(release) as f:
            text = f.read()
        with open(release, "w") as f:
            f.write(text.replace("Origin: %s\n" % ORIGIN, "Origin: another-school\n"))
        gpg = ["gpg", "--homedir", self.gnupg, "--batch", "--yes", "--local-user", self.school_key,
               "--digest-algo", "SHA512"]
        subprocess.run(gpg + ["--clearsign", "--output", os.path.join(dists, "InRelease"), release], check=True)
        subprocess.run(gpg + ["--armor", "--detach-sign", "--output", release + ".gpg", release], check=True)
        return repo


if __name__ == "__main__":
    unittest.main()
