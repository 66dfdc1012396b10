"""The Debian package: built with dpkg-buildpackage from a clean copy of the
tree (once per build folder, shared with the other suites that need it:
package_build.py), its contents and control files checked, and its units
checked by lintian and systemd-analyze. Installing, reconfiguring,
upgrading, removing and purging it: test_debconf.py, in a throw-away system."""
import collections
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import package_build
from documents import readme_block
from local_service import built_version

NAME = package_build.NAME
LIB = "usr/lib/plovik-client"
AGENT = LIB + "/agent/bin/client"
LAUNCHER = LIB + "/run"
READER = LIB + "/settings.sh"
LAYOUT = "usr/share/plovik-client/agent.conf"
# Every unit and the sandbox drop-in, on both releases (debian/rules moves them there from debhelper's lib/).
UNIT_DIR = "usr/lib/systemd/system"
SERVICES = ("plovik-client-inventory.service", "plovik-client-update.service")
TIMERS = ("plovik-client-inventory.timer", "plovik-client-update.timer")
SANDBOX = "plovik-client-.service.d/10-sandbox.conf"
# Every line of the sandbox drop-in, so that leaving one out or changing it fails: the exposure figure stays
# within its bound without any one of eight of them.
SANDBOX_SETTINGS = [
    "NoNewPrivileges=yes", "CapabilityBoundingSet=", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
    "PrivateDevices=yes", "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes", "ProtectProc=invisible",
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "RestrictNamespaces=yes", "RestrictRealtime=yes",
    "RestrictSUIDSGID=yes", "LockPersonality=yes", "MemoryDenyWriteExecute=yes", "SystemCallArchitectures=native",
    "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources", "SystemCallErrorNumber=EPERM",
    "ProcSubset=pid", "PrivateMounts=yes", "PrivateUsers=yes", "DevicePolicy=closed", "UMask=0077",
]
# The longest run of the agent: per service call, a connection attempt as long as Linux's own (its default of 6
# SYN retries: 1 + 2 + ... + 64 s) and one wait of 300 s to send and one to receive; a minute beside them for the
# launcher and for reading the document. An inventory run makes one call, an update check two.
CONNECT_ATTEMPT = 127
AGENT_WAIT = 300
START_ALLOWANCE = 60
CALLS = {"inventory": 1, "update": 2}

build = {}


def setUpModule():
    build["tmp"] = tempfile.mkdtemp(prefix="client-package-")
    build.update(package_build.package())


def tearDownModule():
    shutil.rmtree(build["tmp"], ignore_errors=True)


def deb_field(name):
    return package_build.field(build["deb"], name)


def unit_lines(path):
    """The Key=Value lines of a unit file, in order, as (section, "Key=Value")."""
    lines, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]")
            elif line and not line.startswith("#"):
                lines.append((section, line))
    return lines


def unit_settings(path):
    """The Key=Value lines of a unit file, as {(section, key): value}."""
    settings = {}
    for section, line in unit_lines(path):
        key, _, value = line.partition("=")
        settings[(section, key)] = value
    return settings


class PackageBuildTest(unittest.TestCase):
    def test_build_leaves_nothing_beside_or_in_the_tree(self):
        self.assertEqual(build["parent_after"], build["parent_before"])
        self.assertEqual(build["tree_after"], build["tree_before"])
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        # The package under its own version, the rest under the source's.
        names = ["%s_%s_%s.deb" % (NAME, deb_field("Version"), arch)] + [
            "%s_%s%s" % (NAME, built_version(), suffix) for suffix in ("_%s.changes" % arch, "_%s.buildinfo" % arch,
                                                                    ".dsc", ".tar.xz")]
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(build["out"], name)), name)

    def test_lintian_reports_no_errors_or_warnings(self):
        changes = [os.path.join(build["out"], n) for n in os.listdir(build["out"]) if n.endswith(".changes")]
        run = subprocess.run(["lintian", "--tag-display-limit", "0"] + changes, capture_output=True, text=True)
        tags = [line for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((run.returncode, tags), (0, []), run.stdout + run.stderr)

    def test_control_fields(self):
        self.assertEqual(deb_field("Package"), NAME)
        # This release's build of the changelog's version: 1.2.0+deb12u1 on Debian 12, 1.2.0+deb13u1 on 13.
        with open("/etc/os-release") as f:
            release = re.search(r'(?m)^VERSION_ID="?(\d+)', f.read()).group(1)
        self.assertEqual((deb_field("Version"), deb_field("Source")),
                         ("%s+deb%su1" % (built_version(), release), "%s (%s)" % (NAME, built_version())))
        # gSOAP's runtime is linked in: named as built in, not needed at run time.
        self.assertNotIn("gsoap", deb_field("Depends"))
        gsoap = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", "libgsoap-dev"],
                               capture_output=True, text=True, check=True).stdout
        self.assertEqual(deb_field("Built-Using"), gsoap)
        self.assertTrue(deb_field("Depends").startswith("ucf, debconf (>= 0.5) | debconf-2.0"), deb_field("Depends"))
        # No conffile: postinst writes agent.conf from the debconf answers, and ucf keeps it.
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", build["deb"]], capture_output=True, check=True)
        listing = subprocess.run(["tar", "-tf", "-"], input=control.stdout, capture_output=True,
                                 check=True).stdout.decode().split()
        self.assertEqual(sorted(listing), ["./", "./config", "./control", "./md5sums", "./postinst", "./postrm",
                                           "./preinst", "./prerm", "./templates"])

    def test_the_config_script_holds_the_launchers_settings_reader(self):
        """One text of the settings rule: the reader that the launcher sources, written into the config script
        by the build, whole (the config script may run before the package is unpacked)."""
        unpacked = os.path.join(build["tmp"], "reader-check")
        subprocess.run(["dpkg-deb", "-R", build["deb"], unpacked], check=True)
        with open(os.path.join(package_build.SOURCE_DIR, "packaging", "settings.sh")) as f:
            reader = f.read()
        with open(os.path.join(unpacked, READER)) as f:
            self.assertEqual(f.read(), reader)
        with open(os.path.join(unpacked, "DEBIAN", "config")) as f:
            config = f.read()
        self.assertEqual(config.count("\n" + reader), 1, "packaging/settings.sh whole in the config script")
        self.assertEqual(re.findall(r"#[A-Za-z0-9_.+]+#", config), [])

    def test_the_agents_version_is_the_changelogs_upstream_version(self):
        changelog = os.path.join(package_build.SOURCE_DIR, "debian", "changelog")
        version = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        upstream = re.sub(r"-[^-]*$", "", version.split(":", 1)[-1])
        unpacked = os.path.join(build["tmp"], "version-check")
        subprocess.run(["dpkg-deb", "-x", build["deb"], unpacked], check=True)
        with open(os.path.join(unpacked, LIB, "agent/conf/version")) as f:
            self.assertEqual(f.read(), upstream + "\n")

    def test_a_new_changelog_entry_is_the_version_built(self):
        # The build system alone, on a copy of the tree whose changelog has a
        # new entry with an epoch and a Debian revision.
        copy = os.path.join(build["tmp"], "bumped")
        os.makedirs(copy)
        for part in ("CMakeLists.txt", "client", "local-service", "debian"):
            source = os.path.join(package_build.SOURCE_DIR, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, os.path.join(copy, part))
        changelog = os.path.join(copy, "debian", "changelog")
        with open(changelog) as f:
            earlier = f.read()
        with open(changelog, "w") as f:
            f.write("%s (1:7.8.9-2) unstable; urgency=medium\n\n  * Rebuilt.\n\n -- School IT Operations "
                    "<it-operations@school.example>  Thu, 17 Dec 2026 10:00:00 +0000\n\n" % NAME + earlier)
        run = subprocess.run(["cmake", "-S", copy, "-B", os.path.join(copy, "build"), "-DBUILD_TESTING=OFF"],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(os.path.join(copy, "build", "client", "version")) as f:
            self.assertEqual(f.read(), "7.8.9\n")

    def test_contents(self):
        entries = {path: (mode, owner) if not target else (mode, owner, target)
                   for path, (mode, owner, target) in package_build.contents(build["deb"]).items()}
        cases = [
            (LAYOUT, "-rw-r--r--"),
            (LAUNCHER, "-rwxr-xr-x"),
            (READER, "-rw-r--r--"),
            (AGENT, "-rwxr-xr-x"),
            (LIB + "/agent/conf/version", "-rw-r--r--"),
            (UNIT_DIR + "/" + SANDBOX, "-rw-r--r--"),
            ("usr/share/man/man1/client.1.gz", "-rw-r--r--"),
            ("usr/share/man/man1/plovik-client.1.gz", "lrwxrwxrwx", "client.1.gz"),
            ("usr/share/doc/plovik-client/copyright", "-rw-r--r--"),
            ("usr/share/doc/plovik-client/changelog.gz", "-rw-r--r--"),
            # The operator's documentation (preseeding, retries, purge) on the computer.
            ("usr/share/doc/plovik-client/README.md.gz", "-rw-r--r--"),
        ] + [(UNIT_DIR + "/" + unit, "-rw-r--r--") for unit in SERVICES + TIMERS]
        for path, mode, *target in cases:
            with self.subTest(path):
                self.assertEqual(entries.get(path), (mode, "root/root", *target))
        self.assertEqual(entries.get(LIB + "/data"), ("lrwxrwxrwx", "root/root", "/var/lib/plovik-client/data"))
        # Every file under /usr, as merged-/usr releases want them (units in the systemd folder there).
        self.assertEqual([path for path in entries if path.split("/")[0] not in ("", "usr")], [])
        self.assertEqual(package_build.unit_files(build["deb"]),
                         {name: UNIT_DIR + "/" + name for name in SERVICES + TIMERS + (SANDBOX,)})
        # The state folder is made by the maintainer scripts, not shipped.
        self.assertFalse([path for path in entries if path.startswith("var/")])

    def test_manual_page_renders_without_warnings(self):
        root = os.path.join(build["tmp"], "manual")
        subprocess.run(["dpkg-deb", "-x", build["deb"], root], check=True)
        page = os.path.join(root, "usr/share/man/man1/client.1.gz")
        run = subprocess.run("zcat '%s' | groff -ww -z -man" % page, shell=True, capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80")).stdout
        for section in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertIn(section, text)
        for option in ("--inventory", "--update", "--url", "--inep", "--phost", "--pport", "--puid",
                       "--ppasswd", "--nic", "--help"):
            self.assertIn(option, text)
        source = subprocess.run(["zcat", page], capture_output=True, text=True, check=True).stdout
        for name in ("/etc/plovik-client/agent.conf", "/usr/lib/plovik-client/run") + SERVICES + TIMERS:
            self.assertIn(name, source.replace("\\-", "-"))
        # The page's header names the release it documents: the agent's version, which the changelog sets.
        self.assertIn('"client %s"' % built_version(), source.splitlines()[0])
        # man finds it by the package's name too.
        by_name = subprocess.run(["man", "-M", os.path.join(root, "usr/share/man"), NAME], capture_output=True,
                                 text=True, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
        self.assertEqual((by_name.returncode, by_name.stdout), (0, text))

    def test_the_manual_page_and_the_readme_give_the_same_run_it_now(self):
        with open(os.path.join(package_build.SOURCE_DIR, "doc", "client.1")) as f:
            page = f.read()
        block = readme_block("/usr/lib/plovik-client/run inventory; echo")
        example = "\n.nf\n.RS\n%s.RE\n" % block.replace("-", "\\-")
        self.assertTrue(example in page, "no example of the manual page is the README's run it now:\n" + block)


class UnitsTest(unittest.TestCase):
    """The units as installed, beside this machine's own units, so that
    systemd-analyze finds what they refer to without a running systemd."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(build["tmp"], "units")
        subprocess.run(["dpkg-deb", "-x", build["deb"], cls.root], check=True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(cls.root, "usr/lib/systemd/system"), symlinks=True,
                        dirs_exist_ok=True)

    def analyze(self, root, *args):
        """systemd-analyze on the units under root (None: on no root)."""
        options, environ = [], dict(os.environ, TZ="UTC")
        if root is not None:
            options = ["--root=" + root]
            environ["MANPATH"] = os.path.join(root, "usr/share/man")
        run = subprocess.run(["systemd-analyze"] + options + list(args), capture_output=True, text=True, env=environ)
        return run.returncode, run.stdout + run.stderr

    def test_systemd_analyze_verify_passes(self):
        for unit in SERVICES + TIMERS:
            with self.subTest(unit):
                self.assertEqual(self.analyze(self.root, "verify", unit), (0, ""))

    def test_systemd_analyze_verify_catches_a_broken_unit(self):
        sandbox = UNIT_DIR + "/" + SANDBOX
        cases = [
            ("launcher missing", LAUNCHER, None, SERVICES[0]),
            ("manual page missing", "usr/share/man/man1/client.1.gz", None, SERVICES[1]),
            ("misspelt key in the sandbox", sandbox, ("ProtectSystem=", "ProtectSytem="), SERVICES[0]),
            ("unknown service type", UNIT_DIR + "/" + SERVICES[1], ("Type=oneshot", "Type=oneshoot"), SERVICES[1]),
            ("bad calendar", UNIT_DIR + "/" + TIMERS[0], ("OnCalendar=*-*-* 07:30", "OnCalendar=daily at 7"),
             TIMERS[0]),
        ]
        for label, path, change, unit in cases:
            with self.subTest(label):
                broken = tempfile.mkdtemp(prefix="units-", dir=build["tmp"])
                shutil.rmtree(broken)
                shutil.copytree(self.root, broken, symlinks=True)
                target = os.path.join(broken, path)
                if change is None:
                    os.remove(target)
                else:
                    with open(target) as f:
                        text = f.read()
                    self.assertIn(change[0], text)
                    with open(target, "w") as f:
                        f.write(text.replace(change[0], change[1]))
                status, output = self.analyze(broken, "verify", unit)
                self.assertNotEqual(output, "")
                shutil.rmtree(broken)

    def test_services_are_oneshot_and_only_the_update_check_accepts_status_4(self):
        cases = [(SERVICES[0], "inventory", None), (SERVICES[1], "update", "4")]
        for unit, mode, success in cases:
            with self.subTest(unit):
                settings = unit_settings(os.path.join(self.root, UNIT_DIR, unit))
                self.assertEqual(settings[("Service", "Type")], "oneshot")
                self.assertEqual(settings[("Service", "ExecStart")], "/%s %s" % (LAUNCHER, mode))
                self.assertEqual(settings.get(("Service", "SuccessExitStatus")), success)

    def test_services_start_once_the_network_is_up(self):
        """A run caught up at boot would otherwise spend an attempt before the network is up."""
        for unit in SERVICES:
            for key in ("Wants", "After"):
                with self.subTest(unit=unit, key=key):
                    named = [word for section, line in unit_lines(os.path.join(self.root, UNIT_DIR, unit))
                             if section == "Unit" and line.startswith(key + "=")
                             for word in line.partition("=")[2].split()]
                    self.assertIn("network-online.target", named,
                                  "%s: no %s=network-online.target in [Unit]" % (unit, key))

    def test_a_failed_call_is_tried_again_a_bounded_number_of_times(self):
        """Three more attempts after status 2, 15 minutes apart, and a start limit that ends them: its
        window holds the first run and every retry, each run as long as TimeoutStartSec, and is shorter
        than the time between two runs of the timer."""
        for unit, timer, period in ((SERVICES[0], TIMERS[0], 24), (SERVICES[1], TIMERS[1], 7 * 24)):
            with self.subTest(unit):
                settings = unit_settings(os.path.join(self.root, UNIT_DIR, unit))
                self.assertEqual(settings[("Service", "Restart")], "on-failure")
                self.assertEqual(settings[("Service", "RestartPreventExitStatus")].split(),
                                 "1 3 5 7 8 9 10 11 12 50 64 77 78".split())
                self.assertEqual(settings[("Service", "RestartSec")], "15min")
                burst = int(settings[("Unit", "StartLimitBurst")])
                self.assertEqual(burst, 1 + 3)
                window = self.seconds(settings[("Unit", "StartLimitIntervalSec")])
                run = self.seconds(settings[("Service", "TimeoutStartSec")])
                self.assertGreaterEqual(window, burst * (self.seconds(settings[("Service", "RestartSec")]) + run))
                delay = self.seconds(unit_settings(os.path.join(self.root, UNIT_DIR, timer))[("Timer",
                                                                                            "RandomizedDelaySec")])
                self.assertLess(window, period * 3600 - delay)

    def test_a_run_may_last_as_long_as_the_agent_may_wait(self):
        """TimeoutStartSec stops a run; it must not stop one that the agent still waits in. (Its upper bound,
        by the start limit's window: test_a_failed_call_is_tried_again_a_bounded_number_of_times.)"""
        for unit in SERVICES:
            with self.subTest(unit):
                settings = unit_settings(os.path.join(self.root, UNIT_DIR, unit))
                calls = CALLS[settings[("Service", "ExecStart")].split()[-1]]
                longest = calls * (CONNECT_ATTEMPT + 2 * AGENT_WAIT) + START_ALLOWANCE
                span = settings[("Service", "TimeoutStartSec")]
                self.assertGreaterEqual(
                    self.seconds(span), longest,
                    "%s: TimeoutStartSec=%s stops a run after %d s, but the agent may still wait: %d call(s) of up "
                    "to %d s connecting and %d s each to send and to receive, and %d s to start, make %d s"
                    % (unit, span, self.seconds(span), calls, CONNECT_ATTEMPT, AGENT_WAIT, START_ALLOWANCE, longest))

    def seconds(self, span):
        status, output = self.analyze(None, "timespan", span)
        self.assertEqual(status, 0, output)
        return int(re.search(r"μs: (\d+)", output).group(1)) // 1000000

    def test_services_log_under_the_package_name(self):
        # Else the journal tags the lines with the launcher's name, "run".
        for unit in SERVICES:
            with self.subTest(unit):
                settings = unit_settings(os.path.join(self.root, UNIT_DIR, unit))
                self.assertEqual(settings[("Service", "SyslogIdentifier")], NAME)

    def test_services_run_in_the_sandbox_with_the_network(self):
        expected = {"NoNewPrivileges=": True, "ProtectSystem=": True, "PrivateTmp=": True, "ProtectHome=": True,
                    "PrivateDevices=": True, "PrivateNetwork=": False, "PrivateUsers=": True, "ProcSubset=": True,
                    "SystemCallFilter=~@privileged": True, "SystemCallFilter=~@resources": True,
                    "RestrictAddressFamilies=~AF_NETLINK": True, "RestrictAddressFamilies=~AF_(INET|INET6)": False}
        for unit in SERVICES:
            with self.subTest(unit):
                status, output = self.analyze(self.root, "security", "--offline=true", "--json=short", unit)
                self.assertEqual(status, 0, output)
                found = {entry["name"]: entry for entry in json.loads(output)}
                self.assertEqual({name: found[name]["set"] for name in expected}, expected)
                self.assertIn("strict read-only", found["ProtectSystem="]["description"])

    def test_the_sandbox_holds_every_setting_meant(self):
        lines = unit_lines(os.path.join(self.root, UNIT_DIR, SANDBOX))
        self.assertEqual({section for section, _ in lines}, {"Service"})
        shipped, meant = collections.Counter(line for _, line in lines), collections.Counter(SANDBOX_SETTINGS)
        self.assertEqual({"missing": sorted((meant - shipped).elements()),
                          "not meant": sorted((shipped - meant).elements())},
                         {"missing": [], "not meant": []}, "the sandbox drop-in's lines")

    def test_exposure_is_within_the_bound(self):
        """systemd-analyze's overall exposure (0 to 10) of each service; the real run in e2e.test_systemd
        proves the agent works in this sandbox."""
        for unit in SERVICES:
            with self.subTest(unit):
                status, output = self.analyze(self.root, "security", "--offline=true",
                                              "--threshold=%d" % round(package_build.EXPOSURE_BOUND * 10), unit)
                figure = re.search(r"Overall exposure level for \S+: (\d+\.\d)", output)
                self.assertIsNotNone(figure, output)
                self.assertLessEqual(float(figure.group(1)), package_build.EXPOSURE_BOUND, output)
                self.assertEqual(status, 0, output)

    def test_timers_spread_their_runs_and_catch_up(self):
        cases = [(TIMERS[0], datetime.timedelta(days=1)), (TIMERS[1], datetime.timedelta(days=7))]
        for unit, period in cases:
            with self.subTest(unit):
                settings = unit_settings(os.path.join(self.root, UNIT_DIR, unit))
                self.assertEqual(settings[("Timer", "Persistent")], "true")
                self.assertRegex(settings[("Timer", "RandomizedDelaySec")], r"^[1-9][0-9]*h$")
                self.assertEqual(settings[("Install", "WantedBy")], "timers.target")
                status, output = self.analyze(None, "calendar", "--iterations=3",
                                              settings[("Timer", "OnCalendar")])
                self.assertEqual(status, 0, output)
                # systemd 252 labels the later runs "Iter. #2", 257 "Iteration #2".
                elapses = [datetime.datetime.strptime(m, "%Y-%m-%d %H:%M:%S")
                           for m in re.findall(r"(?:Next elapse|Iter(?:\.|ation) #\d): \w+ (\S+ \S+)", output)]
                self.assertEqual(len(elapses), 3)
                self.assertEqual({b - a for a, b in zip(elapses, elapses[1:])}, {period})


if __name__ == "__main__":
    unittest.main()
