"""The school's fleet path, as the README's "Deploying" tells it, in a throw-away system booted with systemd
(systemd_container.py): the repository that scripts/publish-repo.sh writes, signed with a throw-away key and
served over HTTP on the container's loopback; the computer set up by the README's own lines (the keyring, the
deb822 source with Signed-By and the computer's release, unattended-upgrades), or by the installer's
late_command that the README gives; later builds published and installed by unattended-upgrade as its timer
runs it, or at once by the README's "take it now" lines, run as a lab's ssh loop runs them (the lines on the
standard input of sh); a version withdrawn and the roll-forward that replaces it; going back to an older
version and holding it; and repositories that apt must refuse (signed by another key, another Origin), in the
words and with the status that the README gives for the container's release, while the computer goes on with
what it has.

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
from documents import readme_block
from package_setup import CONF, changed_texts, codename, repack, selections, signing_key
from systemd_container import Container

NAME = package_build.NAME
PUBLISH = os.path.join(package_build.SOURCE_DIR, "scripts", "publish-repo.sh")
KEYRING = "plovik-client-archive-keyring.gpg"
SOURCES = "/etc/apt/sources.list.d/plovik-client.sources"
DATA = "/var/lib/plovik-client/data/collect-data.xml"
TIMERS = ("plovik-client-inventory.timer", "plovik-client-update.timer")
ORIGIN = "plovik-client"
# The README's servers, which the test's own stands in for.
README_REPOSITORY = "http://repo.school.example/plovik-client/"
README_INSTALL_SERVER = "http://install.school.example/"
# Where an operator keeps the keyring and the answers while setting a computer up.
SCHOOL = "/root/school"
SERVICE_DIR = "/opt/client-test/local-service"
SERVICE_PORT = 8888
RECEIVED = "/root/received"
UU_LOG = "/var/log/unattended-upgrades/unattended-upgrades.log"
APT_JOBS = ("apt-daily.service", "apt-daily-upgrade.service")
INVENTORY = b'<?xml version="1.0"?>\n<inventory host="lab-07"><disk size="500"/></inventory>\n'
# What apt says of the school's indexes signed by another key, on each release (the README's "What apt
# refuses"): a warning, named by the key's long ID (gpgv, Debian 12) or its fingerprint (sqv, Debian 13).
OTHER_KEY_WARNING = {
    "bookworm": "GPG error: {url} {suite} InRelease: The following signatures couldn't be verified because the "
                "public key is not available: NO_PUBKEY {long_id}",
    "trixie": "OpenPGP signature verification failed: {url} {suite} InRelease: Sub-process /usr/bin/sqv returned "
              "an error code (1), error message is: Missing key {fingerprint}, which is needed to verify signature.",
}
NOT_UPDATED = ("W: An error occurred during the signature verification. The repository is not updated and the "
               "previous index files will be used. ")


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the container needs root")


def later(upstream, steps):
    """upstream's version with its last number counted on by steps (1.2.0, 1: 1.2.1)."""
    return re.sub(r"\d+$", lambda m: str(int(m.group()) + steps), upstream)


class Repository(http.server.SimpleHTTPRequestHandler):
    """Serves the folder of the class attribute root, which a test may point elsewhere; records the paths."""
    root = None
    requests = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=self.root, **kwargs)

    def do_GET(self):
        # A test publishes again within the second that a computer last fetched in, finer than the files'
        # Last-Modified tells: every answer is the file as it is now, as a web server's a second later would be.
        del self.headers["If-Modified-Since"]
        super().do_GET()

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
        # This release's builds of later versions, by the release's suffix of the package's version: 1.2.1 (a
        # later build whose texts changed), 1.2.2, and 1.2.1+really1.2.0 (the roll-forward: this build's code
        # under a version above 1.2.1).
        cls.version = package_build.field(deb, "Version")
        cls.upstream = package_build.source_version(deb)
        suffix = cls.version[len(cls.upstream):]
        cls.later, cls.newest = (later(cls.upstream, n) + suffix for n in (1, 2))
        cls.roll_forward = "%s+really%s%s" % (later(cls.upstream, 1), cls.upstream, suffix)
        cls.debs = {cls.version: deb}
        for version, change in ((cls.later, changed_texts), (cls.newest, changed_texts),
                                (cls.roll_forward, lambda tree: None)):
            cls.debs[version] = os.path.join(builds, repack(deb, builds, version, change))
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
        # The README's lines for unattended-upgrades.
        c.check("sh", "-ec", readme_block("51plovik-client-upgrades <<'END'"))
        c.check("mkdir", "-p", RECEIVED, SCHOOL)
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
                                 "%s /usr/share/keyrings/%s /var/lib/apt/lists/*" % (NAME, SOURCES, KEYRING))
        self.assertEqual(status, 0, output)
        self.repo = tempfile.mkdtemp(prefix="repo-", dir=self.folder)
        self.publish(self.repo, self.version)
        Repository.root = self.repo
        # What a test finds in the log is what it fetched itself.
        Repository.requests.clear()

    # The school's side.

    def publish(self, repo, *versions, key=None):
        self.publish_repo(repo, [repo] + [self.debs[v] for v in versions], key)

    def withdraw(self, repo, version):
        self.publish_repo(repo, ["--withdraw", version, repo])

    def publish_repo(self, repo, arguments, key=None):
        """scripts/publish-repo.sh with arguments, signing with key (the school's by default)."""
        run = subprocess.run([PUBLISH, "--key", key or self.school_key] + arguments,
                             capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=self.gnupg))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(os.path.join(repo, "dists", self.suite), run.stdout.split(),
                      "the build went to another release's suite than the container's")

    # The computer's side.

    def sh(self, script):
        """A shell script inside (apt runs of the fleet: up to 10 minutes); returns (status, its output)."""
        return self.c.script(script, timeout=600)

    def here(self, lines):
        """The README's lines with the test's repository server in place of the README's servers."""
        return lines.replace(README_REPOSITORY, self.url).replace(README_INSTALL_SERVER, self.url)

    def answers(self):
        return selections({"URL": "http://127.0.0.1:%d/axis/Plovik" % SERVICE_PORT, "INEP": "12345678",
                           "update": False})

    def install_from_the_repository(self):
        """The README's steps on one computer: the keyring and the answers in the operator's folder, then the
        README's lines for the keyring, the source, the answers and the install."""
        self.c.copy_in(os.path.join(self.repo, KEYRING), os.path.join(SCHOOL, KEYRING))
        self.c.write(os.path.join(SCHOOL, "plovik-client.preseed"), self.answers())
        self.install_by("cd %s\n%s" % (SCHOOL, self.here(readme_block("plovik-client.sources <<END"))))

    def install_by_the_late_command(self):
        """The README's preseed file's late_command, as the installer runs it: the answers preseeded, the system
        being installed under /target (here the container itself), in-target running a command in it."""
        preseed = readme_block("d-i preseed/late_command string")
        command = re.search(r"(?ms)^d-i preseed/late_command string (.*)", preseed).group(1).replace("\\\n", " ")
        self.c.check("ln", "-sfn", "/", "/target")
        self.c.write("/usr/local/bin/in-target", '#!/bin/sh\nexec "$@"\n', 0o755)
        self.addCleanup(self.c.run, "rm", "-f", "/target", "/usr/local/bin/in-target")
        self.c.check("debconf-set-selections", input=self.answers())
        self.install_by(self.here(command))

    def install_by(self, script):
        """script run as the lines of an operator or an installer that sets the computer up; checks that it
        installed this build from the repository, with a source for the computer's own release."""
        status, output = self.sh("set -e\n" + script)
        self.assertEqual(status, 0, output)
        self.assertNotRegex(output, r"(?m)^(W|E|Err):", output)
        self.assertEqual(self.installed(), self.version)
        self.assertIn("InRelease", " ".join(Repository.requests))
        self.assertRegex(self.c.read(SOURCES).decode(), r"(?m)^Suites: %s$" % self.suite)

    def installed(self):
        """The installed version (held or not)."""
        status, version = self.c.check("dpkg-query", "-W", "-f=${Status}\t${Version}", NAME).split("\t")
        self.assertRegex(status, r"^(install|hold) ok installed$")
        return version

    def candidate(self):
        """The version that apt would install, after apt-get update."""
        status, output = self.sh("apt-get update")
        self.assertEqual(status, 0, output)
        return re.search(r"(?m)^ *Candidate: (\S+)$", self.c.check("apt-cache", "policy", NAME)).group(1)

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
        """One night's run of apt's timers. The stamps of the last night go first, as a day would have passed."""
        self.c.check("sh", "-c", "rm -f /var/lib/apt/periodic/*-stamp")
        self.apt_jobs()

    def apt_jobs(self):
        """apt's jobs: the lists fetched (apt-daily), then unattended-upgrade (apt-daily-upgrade), each service
        started as its timer starts it."""
        for unit in APT_JOBS:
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

    def take_it_now(self):
        """The README's "take it now" lines as a lab's loop runs them on each computer (ssh HOST sh -s <
        take-it-now.sh): on the standard input of sh. Returns (status, the output)."""
        run = self.c.run("sh", "-s", input=readme_block("--only-upgrade"), timeout=600)
        return run.returncode, run.stdout + run.stderr

    def assert_upload_works(self):
        self.c.write(DATA, INVENTORY)
        before = set(os.listdir(self.c.path(RECEIVED)))
        status, output = self.sh("systemctl start plovik-client-inventory.service")
        self.assertEqual(status, 0, output)
        received = sorted(set(os.listdir(self.c.path(RECEIVED))) - before)
        self.assertEqual([self.c.read(os.path.join(RECEIVED, name)) for name in received], [INVENTORY])

    # The cases.

    def test_the_readmes_lines_and_the_installers_install_this_releases_build(self):
        cases = [("the README's steps on one computer", self.install_from_the_repository),
                 ("the installer's late_command", self.install_by_the_late_command)]
        for label, install in cases:
            with self.subTest(label):
                self.setUp()
                install()
                self.assert_upload_works()

    def test_unattended_upgrade_installs_a_later_build_keeping_edits_and_timers(self):
        self.install_from_the_repository()
        edited = self.edit_conf()
        timers = self.timers()
        self.assertEqual(timers, {TIMERS[0]: ("enabled", "active"), TIMERS[1]: ("disabled", "inactive")})
        self.publish(self.repo, self.later)
        self.night()
        self.assertEqual(self.installed(), self.later)
        log = self.c.read(UU_LOG).decode()
        self.assertRegex(log, r"Packages that will be upgraded: .*\b%s\b" % NAME)
        self.assertEqual(self.c.read(CONF).decode(), edited)
        self.assertEqual(self.timers(), timers)
        self.assert_upload_works()
        # Both versions stay in the repository: an older one can be installed again.
        status, output = self.sh("apt-cache madison %s" % NAME)
        self.assertEqual([line.split("|")[1].strip() for line in output.splitlines()], [self.later, self.version])

    def test_take_it_now_installs_a_version_published_after_the_days_apt_jobs(self):
        self.install_from_the_repository()
        self.night()
        self.publish(self.repo, self.later)
        # apt's jobs again the same day: their stamps hold them back, and they install nothing.
        self.apt_jobs()
        self.assertEqual(self.installed(), self.version)
        # The lists of a source that the lines do not fetch (Debian's, on a school's computer) stay.
        other_list = "/var/lib/apt/lists/deb.debian.org_debian_dists_%s_InRelease" % self.suite
        self.c.write(other_list, "kept\n")
        status, output = self.take_it_now()
        self.assertEqual(status, 0, output)
        self.assertEqual(self.installed(), self.later)
        self.assertEqual(output.splitlines()[-1], "%s\t%s" % (NAME, self.later), output)
        self.assertEqual(self.c.read(other_list), b"kept\n")
        self.assert_upload_works()

    def test_a_withdrawn_version_is_no_longer_the_candidate_and_the_roll_forward_replaces_it(self):
        self.install_from_the_repository()
        self.publish(self.repo, self.later)
        self.assertEqual(self.candidate(), self.later)
        self.withdraw(self.repo, later(self.upstream, 1))
        self.assertEqual(self.candidate(), self.version)
        self.night()
        self.assertEqual(self.installed(), self.version)
        # A computer that installed the version before it was withdrawn keeps it ...
        self.c.copy_in(self.debs[self.later], "/root/withdrawn.deb")
        status, output = self.sh("DEBIAN_FRONTEND=noninteractive dpkg -i /root/withdrawn.deb")
        self.assertEqual(status, 0, output)
        self.night()
        self.assertEqual(self.installed(), self.later)
        # ... until the roll-forward, the good code under a higher version.
        self.publish(self.repo, self.roll_forward)
        self.night()
        self.assertEqual(self.installed(), self.roll_forward)
        self.assert_upload_works()

    def test_a_computer_goes_back_to_an_older_version_and_holds_it(self):
        self.install_from_the_repository()
        self.publish(self.repo, self.later)
        status, output = self.sh("apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y %s" % NAME)
        self.assertEqual((status, self.installed()), (0, self.later), output)
        status, output = self.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades %s=%s"
                                 % (NAME, self.version))
        self.assertEqual((status, self.installed()), (0, self.version), output)
        self.c.check("apt-mark", "hold", NAME)
        self.addCleanup(self.c.run, "apt-mark", "unhold", NAME)
        self.night()
        self.assertEqual(self.installed(), self.version)
        status, output = self.take_it_now()
        self.assertEqual(status, 100, output)
        self.assertIn("E: Held packages were changed and -y was used without --allow-change-held-packages.",
                      output.splitlines())
        self.assertEqual(self.installed(), self.version)
        self.c.check("apt-mark", "unhold", NAME)
        self.night()
        self.assertEqual(self.installed(), self.later)

    def test_a_repository_signed_by_another_key_or_of_another_origin_is_refused(self):
        self.install_from_the_repository()
        source = "%s %s" % (self.url.rstrip("/"), self.suite)
        other_key = NOT_UPDATED + OTHER_KEY_WARNING[self.suite].format(
            url=self.url.rstrip("/"), suite=self.suite, long_id=self.other_key[-16:], fingerprint=self.other_key)
        cases = [
            # (label, the repository, apt-get update's status, the line that says why)
            ("signed by another key", self.other_signed, 0, other_key),
            ("another Origin", self.other_origin, 100,
             "E: Repository '%s InRelease' changed its 'Origin' value from '%s' to 'another-school'"
             % (source, ORIGIN)),
        ]
        for label, make, status, refusal in cases:
            with self.subTest(label):
                Repository.root = make(self.newest)
                run = self.sh("apt-get update")
                self.assertEqual(run[0], status, run[1])
                self.assertIn(refusal, run[1].splitlines())
                self.night()
                self.assertEqual(self.installed(), self.version)
                self.assertRegex(self.c.check("apt-cache", "policy", NAME),
                                 r"Installed: %s\n *Candidate: %s\n" % (re.escape(self.version), re.escape(self.version)))
                # "Take it now" fails where apt-get update only warns.
                take = self.take_it_now()
                self.assertEqual(take[0], 100, take[1])
                self.assertRegex(take[1], r"(?m)^E: ")
                self.assertEqual(self.installed(), self.version)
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
