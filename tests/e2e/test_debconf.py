"""The package's set-up from debconf's answers, in a throw-away system booted
with systemd (systemd_container.py): preseeded noninteractive installs,
reconfiguring, upgrades (from 1.0.0, whose agent.conf was a conffile, from
1.1.0, and to a build whose texts changed; 1.0.0 and 1.1.0 had their units
under /lib), remove and purge. Every apt and dpkg run has
standard input on /dev/null, as a management script runs them, so that a
prompt would end it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import pexpect

import package_build
from agent import LOCAL_SERVICE_BIN
from agent_conf import ANSWERS, FILES, launcher_settings, parse, setting_names, settings_in
from package_setup import (CONF, LAYOUT, OLD_VERSION, TIMERS, changed_texts, codename, old_package, question,
                           repack, selections, units_under_lib)
from support.console import DOCUMENT_OPEN_ERROR, SUCCESS
from support import shards
from support.waiting import wait_for
from launcher import configuration
from systemd_container import Container

NAME = package_build.NAME
LAUNCHER = "/usr/lib/plovik-client/run"
# ucf's copy of the file that postinst last wrote, named by ucf's rule.
UCF_CACHE = "/var/lib/ucf/cache/" + CONF.replace("/", ":")
DATA = "/var/lib/plovik-client/data"
DEBS = "/mnt/debs"
SERVICE_BIN = "/mnt/local-service"
STAMP = "/run/client-debconf-start"
SETTINGS = setting_names()
# Spaces (leading, doubled), quotes, "$", backslashes, "#" and "=": all kept.
PASSWORD = ' pa  ss "w0rd" \'q\' $HOME `id` \\x\\\\y #1 =2'
# Reports files that others can read and that hold a secret, while the maintainer scripts run.
WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "secret_watch.py")

# 1.1.0, as Debian 12's debhelper built it: the units under /lib.
PREVIOUS_VERSION = "1.1.0"
# The folders under /lib that dpkg warns it cannot remove when 1.1.0 is upgraded, as the README counts them:
# the drop-in's on Debian 12; on Debian 13 also those above it, which its other packages name under /usr only.
LIB_FOLDERS_LEFT = {"bookworm": ["/lib/systemd/system/plovik-client-.service.d"],
                    "trixie": ["/lib/systemd/system/plovik-client-.service.d", "/lib/systemd/system", "/lib/systemd"]}
PASSWORDS = "/var/cache/debconf/passwords.dat"
URL = "http://inventory.example/axis/Plovik"
TIMERS_OFF = "plovik-client: the timers stay disabled until the settings are corrected (dpkg-reconfigure plovik-client)"



# Run in shards (tests/CMakeLists.txt).
load_tests = shards.load_tests


def expected_settings(answers):
    return {name: answers.get(name, "") for name in SETTINGS}


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("dpkg and the container need root")


class DebconfTest(unittest.TestCase):
    """One container for the suite; each test starts from a system without the package."""

    @classmethod
    def setUpClass(cls):
        record = package_build.package()
        cls.folder = tempfile.mkdtemp(prefix="client-debconf-")
        cls.deb = os.path.basename(record["deb"])
        shutil.copy(record["deb"], cls.folder)
        cls.version = package_build.field(record["deb"], "Version")
        cls.later = repack(record["deb"], cls.folder, cls.version + "+1", changed_texts)
        cls.old = repack(record["deb"], cls.folder, OLD_VERSION, old_package)
        cls.previous = repack(record["deb"], cls.folder, PREVIOUS_VERSION, units_under_lib)
        cls.units = package_build.unit_files(record["deb"])
        cls.unpacked = os.path.join(cls.folder, "unpacked")
        subprocess.run(["dpkg-deb", "-x", record["deb"], cls.unpacked], check=True)
        cls.container = Container(binds=[(cls.folder, DEBS), (os.path.abspath(LOCAL_SERVICE_BIN), SERVICE_BIN)])
        cls.container.__enter__()
        cls.container.prepare_for_packages()
        cls.container.check("touch", STAMP)

    @classmethod
    def tearDownClass(cls):
        cls.container.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.container.assert_machine_unchanged()

    def setUp(self):
        self.c = self.container
        self.purge()
        self.assertEqual(self.c.run("debconf-get-selections").stdout.count(NAME + "\t"), 0)

    # The system inside.

    def apt(self, command, deb=None, answers=None):
        if answers is not None:
            self.c.check("debconf-set-selections", input=selections(answers))
        status, output = self.c.script("DEBIAN_FRONTEND=noninteractive apt-get %s -y %s"
                                 % (command, "%s/%s" % (DEBS, deb) if deb else NAME))
        self.assertEqual(status, 0, output)
        self.assertNotIn(PASSWORD.strip(), output)
        return output

    def dpkg_install(self, deb):
        status, output = self.c.script("DEBIAN_FRONTEND=noninteractive dpkg -i %s/%s" % (DEBS, deb))
        self.assertEqual(status, 0, output)
        return output

    def reconfigure(self, answers):
        self.c.check("debconf-set-selections", input=selections(answers))
        status, output = self.c.script("DEBIAN_FRONTEND=noninteractive dpkg-reconfigure %s" % NAME)
        self.assertEqual(status, 0, output)

    def purge(self):
        status, output = self.c.script("DEBIAN_FRONTEND=noninteractive apt-get purge -y %s; "
                                 "rm -rf /var/lib/plovik-client" % NAME)
        self.assertEqual(status, 0, output)

    def conf(self):
        return self.c.read(CONF).decode("utf-8")

    def edit_conf(self, setting, value):
        text = self.conf()
        self.assertIn("\n%s=" % setting, text)
        self.c.write(CONF, re.sub(r"(?m)^%s=.*$" % setting, lambda m: "%s=%s" % (setting, value), text), 0o600)

    def package_state(self):
        return self.c.check("dpkg-query", "-W", "-f=${Status} ${Version} [${Conffiles}]", NAME)

    def answers(self):
        """{question: value} of the package's answers that debconf keeps (passwords shown empty)."""
        found = {}
        for line in self.c.check("debconf-get-selections").splitlines():
            fields = line.split("\t")
            if fields[0] == NAME:
                found[fields[1]] = fields[3] if len(fields) > 3 else ""
        return found

    def answer(self, name):
        """debconf's answer to one question, as the maintainer scripts get it."""
        return self.answers_to([name])[0]

    def answers_to(self, questions):
        """debconf's answers to the questions, in order, as the maintainer scripts get them (escaped on the way,
        line breaks included)."""
        reply = self.c.run("debconf-communicate", NAME, input=("CAPB escape\n" + "".join(
            "GET %s\n" % name for name in questions)).encode(), text=False)
        # The first line answers CAPB.
        lines = reply.stdout.decode("utf-8", "surrogateescape").split("\n")[1:-1]
        self.assertEqual(len(lines), len(questions), reply.stdout)
        answers = []
        for line in lines:
            code, _, value = line.partition(" ")
            self.assertIn(code, ("0", "1"), reply.stdout)
            if code == "1":
                value = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)
            answers.append(value)
        return answers

    def timer_state(self, timer):
        unit = TIMERS[timer]
        enabled = self.c.run("systemctl", "is-enabled", unit).stdout.strip()
        active = self.c.run("systemctl", "is-active", unit).stdout.strip()
        return enabled, active

    def assert_timers(self, enabled):
        for timer in TIMERS:
            with self.subTest(timer=timer):
                if timer in enabled:
                    self.assertEqual(self.timer_state(timer), ("enabled", "active"))
                    # Armed: systemd has its next elapse.
                    self.assertNotEqual(self.c.check("systemctl", "show", "-P", "NextElapseUSecRealtime",
                                                     TIMERS[timer]).strip(), "")
                else:
                    self.assertEqual(self.timer_state(timer), ("disabled", "inactive"))

    def assert_units_in_place(self):
        """Every unit and drop-in of the package is on the system as the package holds it, dpkg's, and
        loaded by systemd with the sandbox."""
        for name, path in sorted(self.units.items()):
            with self.subTest(unit=name):
                with open(os.path.join(self.unpacked, path), "rb") as f:
                    self.assertEqual(self.c.read(path), f.read())
                self.assertEqual(self.c.check("dpkg-query", "-S", "/" + path).split(":")[0], NAME)
        for name in self.units:
            if name.endswith(".service"):
                with self.subTest(unit=name):
                    self.assertEqual(self.c.check("systemctl", "show", "-P", "LoadState", name).strip(), "loaded")
                    self.assertIn("/" + self.units["plovik-client-.service.d/10-sandbox.conf"],
                                  self.c.check("systemctl", "show", "-P", "DropInPaths", name).split())

    def assert_conf(self, settings):
        self.assertEqual(settings_in(self.conf()), settings)
        info = os.stat(self.c.path(CONF))
        self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o600, 0, 0))

    def on_a_terminal(self, deb, replies):
        """apt-get install of deb on a terminal at debconf's default priority, replying to the questions whose
        texts replies names; returns the questions asked, in order, and apt's output."""
        child = self.terminal(["apt-get", "install", "-y", "%s/%s" % (DEBS, deb)])
        asked = []
        while child.expect([re.escape(prompt) for prompt in replies] + [pexpect.EOF]) < len(replies):
            asked.append(child.after)
            child.sendline(replies[child.after])
        child.close()
        self.assertEqual(child.exitstatus, 0, child.before)
        return asked, child.before

    def files_holding(self, secret):
        """Files written inside since the suite began that hold secret: those that others may read, and logs."""
        script = ("find /etc /var /tmp /run /root -newer %s -type f \\( -perm -004 -o -path '/var/log/*' \\) "
                  "-print0 2>/dev/null | xargs -0 grep -lF -e \"$1\" -- 2>/dev/null; true") % STAMP
        return self.c.check("sh", "-c", script, "sh", secret).split()

    # The cases.

    def test_preseeded_install(self):
        full = {"URL": "http://inventory.example:8888/axis/Plovik", "INEP": "12345678",
                "PROXY_HOST": "proxy.example", "PROXY_PORT": "3128", "PROXY_USER": "escola 1",
                "PROXY_PASSWORD": PASSWORD, "INTERFACE": "eth1"}
        cases = [
            ("every answer, both timers", full, {"inventory", "update"}),
            ("the daily upload only", dict(full, update=False), {"inventory"}),
            ("no timer", dict(full, inventory=False, update=False), set()),
            ("no URL: nothing enabled", {"INEP": "12345678", "inventory": True, "update": True}, set()),
        ]
        for label, answers, timers in cases:
            with self.subTest(label):
                self.setUp()
                self.apt("install", self.deb, answers)
                self.assertEqual(self.package_state(), "install ok installed %s []" % self.version)
                self.assert_conf(expected_settings(answers))
                self.assert_timers(timers)
                # The layout with the answers in place: nothing else changed.
                layout = self.c.read(LAYOUT).decode("utf-8")
                self.assertEqual(re.sub(r"(?m)^([A-Z_]+)=.*$", r"\1=", self.conf()), layout)
                if "PROXY_PASSWORD" in answers:
                    # Kept in root's files only: the configuration, ucf's copy, debconf's password store.
                    self.assertEqual(self.files_holding(PASSWORD.strip()), [])
                    for name in ("config.dat", "templates.dat"):
                        self.assertNotIn(PASSWORD.strip().encode(), self.c.read("/var/cache/debconf/" + name))
                    cache = os.stat(self.c.path(UCF_CACHE))
                    self.assertEqual(cache.st_mode & 0o077, 0)
                    self.assertEqual(self.answer(question("PROXY_PASSWORD")), PASSWORD)

    def test_install_on_a_terminal_asks_for_the_url_and_the_inep(self):
        """A plain install on a terminal, at debconf's default priority (high)."""
        answers = {"URL of the inventory service:": "http://inventory.example/axis/Plovik",
                   "INEP code of the school:": "12345678"}
        others = ("HTTP proxy host:", "HTTP proxy port:", "User name for the HTTP proxy:",
                  "Password for the HTTP proxy:", "Network interface to send from:", "Upload the inventory daily?",
                  "Check for a new version of the agent weekly?")
        asked, output = self.on_a_terminal(self.deb, answers)
        self.assertEqual(asked, list(answers), output)
        self.assertFalse([text for text in others if text in output])
        self.assertEqual({name: value for name, value in settings_in(self.conf()).items() if value},
                         {"URL": "http://inventory.example/axis/Plovik", "INEP": "12345678"})
        # The timers are enabled by default once the service is named.
        self.assert_timers({"inventory", "update"})

    def test_reconfigure_follows_new_answers_and_keeps_edits(self):
        answers = {"URL": "http://old.example/axis/Plovik", "INEP": "12345678", "PROXY_HOST": "proxy.example",
                   "PROXY_PASSWORD": PASSWORD}
        self.apt("install", self.deb, answers)
        self.edit_conf("INTERFACE", "eth9")
        self.edit_conf("PROXY_PORT", "3128 # by hand")
        new = {"URL": "http://new.example/axis/Plovik", "PROXY_PASSWORD": PASSWORD + " new", "update": False}
        self.reconfigure(new)
        self.assert_conf(dict(expected_settings(answers), URL=new["URL"], PROXY_PASSWORD=new["PROXY_PASSWORD"],
                              INTERFACE="eth9", PROXY_PORT="3128 # by hand"))
        self.assert_timers({"inventory"})
        # The edits are now the answers.
        self.assertEqual(self.answers()[question("INTERFACE")], "eth9")
        self.assertEqual(self.answers()[question("PROXY_PORT")], "3128 # by hand")

        self.reconfigure({"URL": "", "update": True})
        self.assertEqual(settings_in(self.conf())["URL"], "")
        self.assertEqual(settings_in(self.conf())["INTERFACE"], "eth9")
        self.assert_timers(set())
        self.reconfigure({"URL": new["URL"]})
        self.assert_timers({"inventory", "update"})

    def test_upgrade_to_changed_texts_keeps_the_edited_file_without_a_prompt(self):
        answers = {"URL": "http://inventory.example/axis/Plovik", "INEP": "12345678", "PROXY_PASSWORD": PASSWORD}
        cases = [("values edited", False), ("values and comments edited", True)]
        for label, comment in cases:
            with self.subTest(label):
                self.setUp()
                self.apt("install", self.deb, answers)
                self.edit_conf("INEP", "87654321")
                if comment:
                    self.c.write(CONF, self.conf() + "# the school's own note\n", 0o600)
                edited = self.conf()
                self.apt("install", self.later)
                self.assertEqual(self.package_state(), "install ok installed %s+1 []" % self.version)
                self.assert_conf(dict(expected_settings(answers), INEP="87654321"))
                if comment:
                    # ucf keeps the operator's file as it was and puts the new one beside it.
                    self.assertEqual(self.conf(), edited)
                    dist = os.stat(self.c.path(CONF + ".ucf-dist"))
                    self.assertEqual(dist.st_mode & 0o077, 0)
                else:
                    self.assertIn("# Settings of the school inventory agent", self.conf())
                self.assert_timers({"inventory", "update"})
        self.assertEqual(self.files_holding(PASSWORD.strip()), [])

    def test_upgrade_from_1_0_0_carries_the_settings_over(self):
        edits = {"URL": "http://inventory.example/axis/Plovik", "INEP": "12345678", "PROXY_HOST": "proxy.example",
                 "PROXY_PASSWORD": PASSWORD}
        cases = [
            # apt lets debconf ask before unpacking: the config script reads the conffile in place.
            ("apt-get, the daily upload enabled by hand", "apt", {"inventory"}),
            # dpkg alone: the config script runs in postinst, after the conffile was moved aside.
            ("dpkg -i, both timers enabled by hand", "dpkg", {"inventory", "update"}),
            ("apt-get, no timer enabled yet", "apt", set()),
        ]
        for label, tool, enabled in cases:
            with self.subTest(label):
                self.setUp()
                self.dpkg_install(self.old)
                self.assertEqual(self.package_state(), "install ok installed %s [ %s %s]" % (
                    OLD_VERSION, CONF, self.c.check("md5sum", CONF).split()[0]))
                for setting, value in edits.items():
                    self.edit_conf(setting, value)
                for timer in enabled:
                    self.c.check("systemctl", "enable", "--now", TIMERS[timer])
                if tool == "apt":
                    self.apt("install", self.deb)
                else:
                    self.dpkg_install(self.deb)
                # dpkg forgot the conffile; the settings are in the file that postinst wrote.
                self.assertEqual(self.package_state(), "install ok installed %s []" % self.version)
                self.assert_conf(expected_settings(edits))
                self.assertIn("dpkg-reconfigure plovik-client", self.conf())
                self.assert_timers(enabled)
                self.assert_units_in_place()
                self.assertEqual(self.answers()[question("URL")], edits["URL"])
                self.assertEqual(self.answer(question("PROXY_PASSWORD")), PASSWORD)
                # dpkg-maintscript-helper keeps the operator's old file, root's alone.
                kept = os.stat(self.c.path(CONF + ".dpkg-bak"))
                self.assertEqual(kept.st_mode & 0o077, 0)
                self.assertFalse(os.path.lexists(self.c.path(CONF + ".dpkg-backup")))
        self.assertEqual(self.files_holding(PASSWORD.strip()), [])

    def test_upgrade_from_1_0_0_leaves_the_settings_it_left_empty_to_debconf(self):
        """A setting that the 1.0.0 file left empty is no answer: one preseeded before the upgrade wins, and on a
        terminal the empty URL and INEP are asked."""
        url = "http://inventory.example/axis/Plovik"
        preseeded = {"URL": url, "INTERFACE": "eth1", "PROXY_PASSWORD": PASSWORD}
        replies = {"URL of the inventory service:": url, "INEP code of the school:": "12345678"}
        cases = [
            # (label, how, the 1.0.0 file's settings, preseeded answers, the settings after the upgrade)
            ("preseeded", "noninteractive", {"INEP": "12345678", "PROXY_HOST": "proxy.example"}, preseeded,
             {"INEP": "12345678", "PROXY_HOST": "proxy.example", **preseeded}),
            ("on a terminal", "terminal", {"PROXY_HOST": "proxy.example"}, {},
             {"URL": url, "INEP": "12345678", "PROXY_HOST": "proxy.example"}),
        ]
        for label, how, edits, answers, settings in cases:
            with self.subTest(label):
                self.setUp()
                self.dpkg_install(self.old)
                for setting, value in edits.items():
                    self.edit_conf(setting, value)
                if answers:
                    self.c.check("debconf-set-selections", input=selections(answers))
                if how == "noninteractive":
                    self.apt("install", self.deb)
                else:
                    asked, output = self.on_a_terminal(self.deb, replies)
                    self.assertEqual(asked, list(replies), "asked on the terminal:\n" + output)
                self.assertEqual(self.package_state(), "install ok installed %s []" % self.version)
                self.assert_conf(expected_settings(settings))

    def test_no_file_that_others_can_read_ever_holds_the_password(self):
        """While the maintainer scripts run, not only once they have ended: every file made or changed under
        /etc, /var, /tmp and /run is read as nobody the moment it is (secret_watch.py), through an install, a
        reconfiguring of a file edited by hand (postinst fills both the file and ucf's copy) and an upgrade
        that keeps it."""
        output, secret = "/root/secret-watch.out", "/root/secret-watch.secret"
        self.c.copy_in(WATCHER, "/root/secret_watch.py")
        canary = "/tmp/client-test-canary"
        self.addCleanup(self.c.run, "rm", "-f", output, secret, canary)
        self.c.write(secret, PASSWORD.strip(), 0o600)
        self.c.check("systemd-run", "--unit=secret-watch", "--quiet", "/usr/bin/python3", "/root/secret_watch.py",
                     output, secret, "/etc", "/var", "/tmp", "/run")
        self.addCleanup(self.c.run, "systemctl", "stop", "secret-watch")

        def reported():
            return self.c.script("cat %s 2>/dev/null" % output)[1].splitlines()

        wait_for(lambda: reported()[:1] == ["watching"], "the watcher to watch")
        answers = {"URL": "http://inventory.example/axis/Plovik", "INEP": "12345678", "PROXY_HOST": "proxy.example",
                   "PROXY_PASSWORD": PASSWORD}
        self.apt("install", self.deb, answers)
        self.edit_conf("INEP", "87654321")
        self.c.write(CONF, self.conf() + "# the school's own note\n", 0o600)
        self.reconfigure({"PROXY_PASSWORD": PASSWORD + " new"})
        self.apt("install", self.later)
        # Last, a file that others can read: it shows the watcher at work, and that it has seen all before it.
        self.c.write(canary, "PROXY_PASSWORD=" + PASSWORD + "\n", 0o644)
        wait_for(lambda: "readable: " + canary in reported(), "the watcher to see " + canary)
        self.assertEqual(reported(), ["watching", "readable: " + canary],
                         "files that others could read held the password")

    def test_upgrade_from_1_1_0_keeps_every_unit(self):
        """1.1.0 had its units under /lib; on a merged-/usr system they are the same files as the new
        package's under /usr/lib, and the upgrade that moves them must not remove them."""
        answers = {"URL": "http://inventory.example/axis/Plovik", "INEP": "12345678"}
        for label, tool in (("apt-get", "apt"), ("dpkg -i", "dpkg")):
            with self.subTest(label):
                self.setUp()
                self.apt("install", self.previous, answers)
                self.assertEqual(self.package_state(), "install ok installed %s []" % PREVIOUS_VERSION)
                self.assertIn("/lib/systemd/system/" + TIMERS["inventory"],
                              self.c.check("dpkg-query", "-L", NAME).splitlines())
                self.assert_timers({"inventory", "update"})
                output = self.apt("install", self.later) if tool == "apt" else self.dpkg_install(self.later)
                self.assertEqual(self.package_state(), "install ok installed %s+1 []" % self.version)
                release = codename(self.c.read("/etc/os-release").decode())
                self.assertEqual([line for line in output.splitlines() if line.startswith("dpkg: warning: ")],
                                 ["dpkg: warning: unable to delete old directory '%s': Directory not empty" % folder
                                  for folder in LIB_FOLDERS_LEFT[release]], output)
                self.assert_units_in_place()
                self.assert_timers({"inventory", "update"})
                self.assertEqual(settings_in(self.conf())["URL"], answers["URL"])

    def test_the_password_is_kept_where_the_readme_says(self):
        """The configuration, debconf's password store, ucf's copy of the file as the package last wrote it, and
        agent.conf.ucf-dist, which a new answer writes beside a file that holds a comment added by hand; root's
        alone each. A reconfiguring that brings nothing new leaves both files as they are."""
        dist = CONF + ".ucf-dist"
        self.apt("install", self.deb, {"URL": URL, "INEP": "12345678", "PROXY_PASSWORD": PASSWORD})
        self.assertEqual(self.holding_the_password(), {CONF: 0o600, PASSWORDS: 0o600, UCF_CACHE: 0o600})
        note = "# the school's own note\n"
        self.c.write(CONF, self.conf() + note, 0o600)
        self.reconfigure({})
        self.assertFalse(os.path.lexists(self.c.path(dist)))
        self.reconfigure({"INEP": "87654321"})
        self.assertEqual(self.holding_the_password(), {CONF: 0o600, PASSWORDS: 0o600, UCF_CACHE: 0o600, dist: 0o600})
        written = self.c.read(dist).decode()
        self.assertEqual((settings_in(self.conf())["INEP"], self.conf().endswith(note)), ("87654321", True))
        self.assertEqual((settings_in(written)["INEP"], note in written), ("87654321", False))
        kept = os.stat(self.c.path(dist)).st_mtime_ns
        self.reconfigure({})
        self.assertEqual((os.stat(self.c.path(dist)).st_mtime_ns, self.c.read(dist).decode()), (kept, written))

    def holding_the_password(self):
        """{path: permission bits} of the files inside that hold PASSWORD (past the folders of the overlays
        that containers on this machine are made of, which their /var shows)."""
        script = ("find /etc /var /tmp /run /root -path '/var/tmp/nspawn-temp-*' -prune -o -type f -print0 "
                  "2>/dev/null | xargs -0 grep -lF -e \"$1\" -- 2>/dev/null; true")
        paths = self.c.check("sh", "-c", script, "sh", PASSWORD.strip()).split()
        return {path: os.stat(self.c.path(path)).st_mode & 0o7777 for path in paths}

    def test_remove_keeps_and_purge_removes_the_configuration_and_answers(self):
        self.c.check("systemd-run", "--unit=local-service", "--quiet", SERVICE_BIN, "--port=8888",
                     "--save-dir=/tmp")
        self.addCleanup(self.c.run, "systemctl", "stop", "local-service")
        answers = {"URL": "http://127.0.0.1:8888/axis/Plovik", "INEP": "12345678", "PROXY_PASSWORD": PASSWORD}
        cases = [("the collecting tool left a document", b"<inventory>installed</inventory>"),
                 ("no document", None)]
        for label, document in cases:
            with self.subTest(label):
                self.setUp()
                self.apt("install", self.deb, answers)
                self.assertEqual(self.c.check("cat", "/usr/lib/plovik-client/agent/conf/version").split()[0],
                                 package_build.source_version(self.c.path(DEBS + "/" + self.deb)))
                self.assertEqual(os.readlink(self.c.path("/usr/lib/plovik-client/data")), DATA)
                for folder in ("/var/lib/plovik-client", DATA):
                    self.assertEqual(os.stat(self.c.path(folder)).st_mode & 0o7777, 0o755, folder)
                if document is not None:
                    self.c.write(DATA + "/collect-data.xml", document)
                # The launcher reads the written file (the password is not sent: no proxy).
                run = self.c.run("/usr/lib/plovik-client/run", "inventory")
                if document is None:
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (12, "", DOCUMENT_OPEN_ERROR.decode()))
                else:
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS.decode(), ""))
                written = self.conf()
                # Installed again, as an upgrade is: the file stays as it was.
                self.apt("install --reinstall", self.deb)
                self.assertEqual(self.conf(), written)

                self.apt("remove")
                self.assertEqual(self.conf(), written)
                # Both timers still listed, with nothing next, and the time of the stamp that systemd wrote
                # when it first started each.
                listing = self.c.check("systemctl", "list-timers", "--all", "plovik-client-*").splitlines()
                for timer in TIMERS.values():
                    line = next(line for line in listing if timer in line)
                    self.assertRegex(line, r"^- +- +\w+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", line)
                self.assertEqual(self.answers()[question("URL")], answers["URL"])
                self.assertIn(CONF, self.c.check("cat", "/var/lib/ucf/registry"))

                self.apt("purge")
                for path in ("/etc/plovik-client", UCF_CACHE):
                    self.assertFalse(os.path.lexists(self.c.path(path)), path)
                self.assertNotIn(CONF, self.c.check("cat", "/var/lib/ucf/registry", "/var/lib/ucf/hashfile"))
                self.assertEqual(self.answers(), {})
                self.assertNotIn(PASSWORD.strip().encode(), self.c.read("/var/cache/debconf/passwords.dat"))
                if document is None:
                    self.assertFalse(os.path.lexists(self.c.path("/var/lib/plovik-client")))
                else:
                    self.assertEqual(self.c.read(DATA + "/collect-data.xml"), document)


    # Answers that the agent could only fail with, new answers over edits, timers turned on again, and the
    # frontends that ask line by line.

    def terminal(self, command, frontend="readline"):
        """command run inside on a terminal, with debconf's frontend that asks line by line."""
        return pexpect.spawn("nsenter", ["--target=%d" % self.c.pid, "--all", "--", "env", "TERM=dumb",
                                         "DEBIAN_FRONTEND=" + frontend] + command, timeout=120, encoding="utf-8")

    def converse(self, child, script):
        """Answers each (prompt, reply) of script in turn (None: waits for the text only); returns all that was
        shown."""
        shown = ""
        for prompt, reply in script:
            child.expect_exact(prompt)
            shown += child.before + child.after
            if reply is not None:
                child.sendline(reply)
        child.expect(pexpect.EOF)
        shown += child.before
        child.close()
        self.assertEqual(child.exitstatus, 0, shown)
        return shown

    def test_preseeded_answers_that_can_only_fail_enable_no_timer(self):
        # The URL's line in the file that postinst writes: the shipped layout's.
        shipped = launcher_settings(os.path.join(package_build.SOURCE_DIR, "packaging", "agent.conf"))
        line = parse(shipped.stdout)["URL"][0]
        not_http = ("plovik-client: %s, line %d: URL must start with http://: the agent speaks plain HTTP only (no "
                    "TLS), and quotes are part of the value" % (CONF, line))
        no_inep = ("plovik-client: %s sets no INEP: every upload would be refused (status 11): set the school's INEP "
                   "code" % CONF)
        cases = [
            # (label, answers, what the output says, timers enabled)
            ("https", {"URL": "https://inventory.example/axis/Plovik", "INEP": "1"}, [not_http, TIMERS_OFF],
             set()),
            ("no scheme", {"URL": "inventory.example:8888/axis/Plovik", "INEP": "1"}, [not_http, TIMERS_OFF],
             set()),
            ("no INEP", {"URL": URL}, [no_inep, TIMERS_OFF], set()),
            ("an INEP of blanks", {"URL": URL, "INEP": "   "}, [no_inep, TIMERS_OFF], set()),
        ]
        for label, answers, lines, timers in cases:
            with self.subTest(label):
                self.setUp()
                output = self.apt("install", self.deb, answers)
                self.assertEqual(self.package_state(), "install ok installed %s []" % self.version)
                for line in lines:
                    self.assertIn(line, output.splitlines())
                self.assert_timers(timers)
                self.assertEqual(settings_in(self.conf())["URL"], answers["URL"])

    def test_a_boolean_written_yes_is_refused_with_a_message(self):
        self.c.check("debconf-set-selections", input=selections({"URL": URL, "INEP": "1"}) +
                     "%s plovik-client/enable_inventory boolean yes\n" % NAME)
        output = self.apt("install", self.deb)
        self.assertIn('plovik-client: the answer to plovik-client/enable_inventory is "yes", but debconf\'s '
                      'booleans are true or false: plovik-client-inventory.timer stays disabled', output.splitlines())
        self.assert_timers({"update"})

    def test_a_new_answer_wins_over_a_hand_edit_at_once(self):
        self.apt("install", self.deb, {"URL": URL, "INEP": "12345678", "INTERFACE": "eth1"})
        self.edit_conf("INEP", "11111111")
        self.edit_conf("INTERFACE", "eth9")
        # A new INEP rolled out; the interface's answer is the same as before.
        self.reconfigure({"INEP": "22222222", "INTERFACE": "eth1"})
        self.assert_conf(expected_settings({"URL": URL, "INEP": "22222222", "INTERFACE": "eth9"}))
        self.assertEqual(self.answers()[question("INTERFACE")], "eth9")

    def test_a_hand_edit_that_the_launcher_refuses_is_kept_without_the_answers(self):
        """The launcher's rule wins: from a file that it refuses, the config script takes no answer, and
        postinst writes none into it (no line of it is known to hold a setting): the file stays as the
        operator wrote it, no timer runs, and the output says why. Corrected by hand, the next reconfiguring
        enables the timers again."""
        answers = {"URL": URL, "INEP": "12345678"}
        kept = ("plovik-client: %s is kept as it is, without the answers, and the timers stay disabled until it "
                "is corrected by hand" % CONF)
        cases = [
            # (label, the line added by hand above the others, the setting whose line the launcher then refuses or
            # None for the added line, its message)
            ("a name set twice", "INEP=87654321", "INEP", "INEP is set twice"),
            ("spaces around =", "INTERFACE = eth1", None, "spaces around = are not allowed: write INTERFACE=VALUE"),
        ]
        for label, added, setting, message in cases:
            with self.subTest(label):
                self.setUp()
                self.apt("install", self.deb, answers)
                written = self.conf()
                edited = added + "\n" + written
                names = [line.partition("=")[0] for line in edited.splitlines()]
                refused = 1 if setting is None else names.index(setting, 1) + 1
                self.c.write(CONF, edited, 0o600)
                self.c.check("debconf-set-selections", input=selections({"PROXY_HOST": "proxy.example"}))
                status, output = self.c.script("DEBIAN_FRONTEND=noninteractive dpkg-reconfigure %s" % NAME)
                self.assertEqual(status, 0, output)
                self.assertIn("plovik-client: %s, line %d: %s" % (CONF, refused, message), output.splitlines())
                self.assertIn(kept, output.splitlines())
                self.assertEqual(self.conf(), edited)
                self.assertEqual((self.answer(question("INEP")), self.answer(question("INTERFACE"))),
                                 ("12345678", ""))
                self.assert_timers(set())
                self.c.write(CONF, written, 0o600)
                self.reconfigure({})
                self.assert_timers({"inventory", "update"})

    def test_a_file_written_before_the_first_install_is_read_and_the_timers_follow_the_answers(self):
        """Only an upgrade from 1.0.0 takes the timers as they were: a first install over a configuration that
        the school's set-up wrote beforehand takes its settings, and enables the timers as answered."""
        self.c.write(CONF, "URL=%s\nINEP=12345678\n" % URL, 0o600)
        self.apt("install", self.deb)
        self.assertEqual({name: value for name, value in settings_in(self.conf()).items() if value},
                         {"URL": URL, "INEP": "12345678"})
        self.assertEqual(self.answers()[question("INEP")], "12345678")
        self.assert_timers({"inventory", "update"})

    def test_yes_enables_a_timer_disabled_by_hand_and_an_upgrade_leaves_it(self):
        answers = {"URL": URL, "INEP": "12345678"}
        self.apt("install", self.deb, answers)
        self.c.check("systemctl", "disable", "--now", TIMERS["inventory"])
        self.apt("install", self.later)
        self.assert_timers({"update"})
        self.reconfigure({"inventory": True})
        self.assert_timers({"inventory", "update"})

    def test_a_refused_answer_is_asked_again_on_a_terminal(self):
        child = self.terminal(["apt-get", "install", "-y", "%s/%s" % (DEBS, self.deb)])
        shown = self.converse(child, [
            ("URL of the inventory service:", "https://inventory.example/axis/Plovik"),
            ("INEP code of the school:", "12345678"),
            ("Answer refused", None), ("URL of the inventory service:", URL), ("INEP code of the school:", "")])
        self.assertIn("URL must start with http://: the agent speaks plain HTTP only (no TLS)", shown)
        self.assertIn("Current value: 12345678 (Enter keeps it, - empties it)", " ".join(shown.split()))
        self.assert_conf(expected_settings({"URL": URL, "INEP": "12345678"}))
        self.assert_timers({"inventory", "update"})

    def test_reconfigure_line_by_line_keeps_the_values_on_enter(self):
        answers = {"URL": URL, "INEP": "12345678", "PROXY_HOST": "proxy.example", "PROXY_PORT": "3128",
                   "PROXY_USER": "lab", "PROXY_PASSWORD": PASSWORD, "INTERFACE": "eth1"}
        for frontend in ("readline", "teletype"):
            with self.subTest(frontend):
                self.setUp()
                self.apt("install", self.deb, answers)
                child = self.terminal(["dpkg-reconfigure", NAME], frontend)
                shown = self.converse(child, [
                    ("URL of the inventory service:", ""), ("INEP code of the school:", ""),
                    ("HTTP proxy host:", ""), ("HTTP proxy port:", ""), ("User name for the HTTP proxy:", ""),
                    ("Password for the HTTP proxy:", ""), ("Network interface to send from:", "-"),
                    ("Upload the inventory daily?", "yes"), ("Check for a new version of the agent weekly?", "yes")])
                self.assert_conf(expected_settings(dict(answers, INTERFACE="")))
                # The frontend wraps the text at the terminal's width.
                self.assertIn("Current value: %s (Enter keeps it, - empties it)" % URL, " ".join(shown.split()))
                self.assert_timers({"inventory", "update"})

    # The installed config script and postinst on the table of files of agent_conf.py, beside the installed
    # launcher: each as the package installed it, under debconf's noninteractive frontend.

    def installed_script(self, script):
        """The package's maintainer script script ("config", "postinst") run with "configure", as dpkg runs it
        at a first install (no version configured before): CompletedProcess (bytes)."""
        return self.c.run("env", "DEBIAN_FRONTEND=noninteractive", "DEBCONF_PACKAGE=" + NAME,
                          "DPKG_MAINTSCRIPT_PACKAGE=" + NAME, "DPKG_MAINTSCRIPT_NAME=" + script,
                          "/var/lib/dpkg/info/%s.%s" % (NAME, script), "configure", text=False, timeout=120)

    def installed_reading(self, path):
        """The installed launcher's "run settings" on the file path inside: CompletedProcess (bytes)."""
        return self.c.run(LAUNCHER, "settings", path, text=False)

    def config_takes(self, text, before):
        """The answers that the config script leaves from agent.conf holding text, every answer and ucf's copy
        of the file last written set to before ({setting: value}) first: {setting: answer}."""
        self.c.write(CONF, text, 0o600)
        self.c.write(UCF_CACHE, configuration(*before.items()), 0o600)
        self.c.check("debconf-set-selections", input=selections(before))
        run = self.installed_script("config")
        # Standard output shows what noninteractive debconf shows: an answer refused, say.
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        return dict(zip(SETTINGS, self.answers_to([question(name) for name in SETTINGS])))

    def fill_layout(self, text, answers):
        """postinst run with answers ({setting: value}) and the package's layout of agent.conf holding text,
        without agent.conf or ucf's records of it: CompletedProcess (bytes)."""
        self.c.check("sh", "-c", 'rm -f "$1" && ucf --purge "$1" && ucfr --purge "$2" "$1"', "sh", CONF, NAME)
        self.c.write(LAYOUT, text)
        self.c.check("debconf-set-selections", input=selections(answers))
        return self.installed_script("postinst")

    def test_the_config_script_reads_each_file_as_the_launcher(self):
        """Every answer and ucf's copy differ from each file's values: the config script takes each setting of a
        file that the launcher reads as its answer (as empty when the file does not set it), and no answer from
        a file that the launcher refuses."""
        self.apt("install", self.deb)
        before = {name: "before-" + name.lower() for name in SETTINGS}
        with open(os.path.join(self.unpacked, LAYOUT.lstrip("/"))) as f:
            shipped = f.read()
        for label, text, verdict in [(label, text, verdict) for label, text, verdict, _ in FILES] + [
                ("the shipped layout", shipped, {})]:
            with self.subTest(label):
                taken = self.config_takes(text, before)
                reading = self.installed_reading(CONF)
                if isinstance(verdict, dict):
                    self.assertEqual((reading.returncode, reading.stderr), (0, b""))
                    # debconf keeps answers in lines of its own, and reads a "\n" there back as a line break
                    # (README: a password holds no \n).
                    self.assertEqual(taken, {name: value.replace("\\n", "\n")
                                             for name, (_line, value) in parse(reading.stdout).items()})
                else:
                    self.assertEqual((reading.returncode, taken), (78, before))

    def test_postinst_writes_each_answer_on_the_line_that_the_launcher_reads(self):
        """Each file of the table as the package's layout: postinst writes each answer on the line that the
        launcher reads its setting from, leaves the other lines as they are, and adds a setting that the file
        lacks when its answer has a value; a layout that the launcher refuses fails with its message, and
        nothing is written."""
        self.apt("install", self.deb)
        empty = dict.fromkeys(ANSWERS, "")
        for label, text, verdict, _url_line in FILES:
            for answers in (ANSWERS, empty):
                with self.subTest(label, answers="every one" if answers is ANSWERS else "empty"):
                    filled = self.fill_layout(text, answers)
                    if isinstance(verdict, dict):
                        self.assertEqual(filled.returncode, 0, filled.stderr)
                        self.assertNotIn(b"plovik-client:", filled.stderr)
                        lines = text.split("\n")
                        if lines[-1] == "":
                            lines.pop()
                        for name, (line, _value) in verdict.items():
                            lines[line - 1] = "%s=%s" % (name, answers[name])
                        lines += ["%s=%s" % (name, answers[name]) for name in SETTINGS
                                  if name not in verdict and answers[name]]
                        self.assertEqual(self.conf(), "".join(line + "\n" for line in lines))
                        read = parse(self.installed_reading(CONF).stdout)
                        self.assertEqual({name: value for name, (_line, value) in read.items()}, answers)
                    else:
                        self.assertEqual((filled.returncode, filled.stdout, filled.stderr),
                                         (78, b"", self.installed_reading(LAYOUT).stderr))
                        self.assertFalse(os.path.lexists(self.c.path(CONF)))

    def test_a_value_is_never_run(self):
        """Neither a value of the file, by the installed launcher, config script and postinst, nor an answer,
        by postinst."""
        self.apt("install", self.deb)
        marker = "/tmp/pwned"
        code = "URL=%s\nPROXY_PASSWORD=$(touch %s) `touch %s`; touch %s\n" % (URL, marker, marker, marker)
        self.config_takes(code, {})
        self.installed_reading(CONF)
        self.fill_layout(code, dict(ANSWERS, PROXY_PASSWORD="$(touch %s)" % marker))
        self.assertFalse(os.path.lexists(self.c.path(marker)), "a value was run as code: %s is there" % marker)


if __name__ == "__main__":
    unittest.main()
