"""The package's units under a real systemd.

One throw-away container (systemd_container.py) boots systemd as PID 1 on
this machine's own OS; the package, built once (package_build.py), is
installed in it with dpkg -i. The services run from their real units with
the real sandbox against the project's local service (a transient unit made
with systemd-run) or a scripted service or proxy listening in the
container's network, and are judged by what systemd reports (Result,
ExecMainStatus, NRestarts), what the journal holds and what the service
received. Retries run with short delays from a drop-in, as an operator's
`systemctl edit` would write it; the shipped values are checked by the
package suite. This machine is checked to be unchanged afterwards.
"""
import datetime
import json
import os
import re
import time
import unittest

import package_build
from agent import LOCAL_SERVICE_BIN
from support.agent_requests import basic, inventory_request_body, split_request
from support.answers import ACCEPTED, PROXY_AUTHENTICATION
from support.console import (DOCUMENT_OPEN_ERROR, EMPTY_INEP, INVALID_VERSION, OUT_OF_DATE, SUCCESS, UP_TO_DATE,
                             journal_line)
from support.listeners import Responder, unused_port
from support.waiting import wait_for
from systemd_container import Container

INVENTORY = "plovik-client-inventory.service"
UPDATE = "plovik-client-update.service"
TIMERS = {"plovik-client-inventory.timer": datetime.timedelta(days=1),
          "plovik-client-update.timer": datetime.timedelta(days=7)}
CONF = "/etc/plovik-client/agent.conf"
LAUNCHER = "/usr/lib/plovik-client/run"
DOCUMENT_PATH = "/var/lib/plovik-client/data/collect-data.xml"
DOCUMENT = b'<?xml version="1.0"?><inventory><computer name="lab-07"/></inventory>'
# The document as the request carries it.
DOCUMENT_SENT = b'&lt;?xml version="1.0"?&gt;&lt;inventory&gt;&lt;computer name="lab-07"/&gt;&lt;/inventory&gt;'
# Where systemctl status says a unit was loaded from, by systemd version: on merged /usr the package's
# /usr/lib/systemd/system is /lib/systemd/system too, and 252 looks in /lib first.
LOADED_FROM = {252: "/lib/systemd/system", 257: "/usr/lib/systemd/system"}
PACKAGE_DIR = "/opt/client-test/package"
SERVICE_BIN = "/opt/client-test/local-service/" + os.path.basename(LOCAL_SERVICE_BIN)
SERVICE_PORT = 8888
SERVICE_URL = "http://127.0.0.1:%d/axis/Plovik" % SERVICE_PORT
# Short retries, with the start limit's window scaled as the README says:
# at least StartLimitBurst x (RestartSec + TimeoutStartSec).
RETRY_DELAY = 3
SHORT_RETRIES = ("[Unit]\nStartLimitIntervalSec=2min\n\n"
                 "[Service]\nRestartSec=%ds\nTimeoutStartSec=20s\n" % RETRY_DELAY)
BURST = 4
# A proxy password as awkward as the configuration allows: spaces, quotes, "#", "$", "\", "@", ":".
PROXY_USER = "lab"
PROXY_PASSWORD = 'p@ss: "w0rd" #1 $HOME \\n'

machine = {}


def setUpModule():
    deb = package_build.package()["deb"]
    container = Container(binds=[(os.path.dirname(deb), PACKAGE_DIR),
                                 (os.path.dirname(os.path.abspath(LOCAL_SERVICE_BIN)),
                                  os.path.dirname(SERVICE_BIN))])
    container.__enter__()
    machine["container"] = container
    try:
        container.check("dpkg", "-i", os.path.join(PACKAGE_DIR, os.path.basename(deb)), timeout=300)
        machine["shipped conf"] = container.read(CONF).decode()
        for unit in (INVENTORY, UPDATE):
            container.write("/etc/systemd/system/%s.d/override.conf" % unit, SHORT_RETRIES)
        container.check("systemctl", "daemon-reload")
        # A unit that refers to both services keeps them loaded between runs: systemd unloads an
        # unreferenced unit once it has ended successfully, and with it its Result and ExecMainStatus.
        container.check("systemd-run", "--unit=test-keeper", "--quiet", "--property=After=%s %s" % (INVENTORY, UPDATE),
                        "sleep", "infinity")
    except BaseException:
        container.stop()
        raise


def tearDownModule():
    container = machine["container"]
    container.stop()
    container.assert_machine_unchanged()


class SystemdCase(unittest.TestCase):
    """Drives the units in the container."""

    def setUp(self):
        self.container = machine["container"]
        self.services = 0

    def sh(self, script, timeout=60):
        return self.container.check("sh", "-c", script, timeout=timeout)

    def configure(self, **settings):
        """agent.conf as the operator writes it: the shipped file with the given settings filled in."""
        settings.setdefault("URL", SERVICE_URL)
        settings.setdefault("INEP", "12345678")
        lines = []
        for line in machine["shipped conf"].splitlines():
            name = line.partition("=")[0]
            lines.append("%s=%s" % (name, settings[name]) if name in settings and "=" in line else line)
        self.container.write(CONF, "\n".join(lines) + "\n", 0o600)

    def put_document(self, data=DOCUMENT):
        if data is None:
            self.container.run("rm", "-f", DOCUMENT_PATH)
        else:
            self.container.write(DOCUMENT_PATH, data, 0o600)

    def local_service(self, *options, port=SERVICE_PORT):
        """Starts the local service in the container as a transient unit; returns the folder it saves into."""
        self.services += 1
        unit = "test-service-%s-%d" % (self.id().rsplit(".", 1)[-1].replace("_", "-"), self.services)
        folder = "/run/%s" % unit
        self.container.check("mkdir", "-p", folder)
        self.container.check("systemd-run", "--unit=" + unit, "--quiet", SERVICE_BIN, "--port=%d" % port,
                             "--save-dir=" + folder, *options)
        self.addCleanup(self.container.run, "systemctl", "stop", unit)
        wait_for(lambda: "Listening on" in self.container.run("journalctl", "-u", unit, "-o", "cat").stdout,
                 "the local service %s to listen" % unit, timeout=20)
        return folder

    def saved(self, folder):
        names = sorted((n for n in os.listdir(self.container.path(folder)) if re.fullmatch(r"inventory-\d+\.xml", n)),
                       key=lambda n: int(re.sub(r"\D", "", n)))
        return [self.container.read(folder + "/" + n) for n in names]

    def scripted(self, answers, port=SERVICE_PORT):
        """A scripted service (or proxy) on 127.0.0.1:port of the container."""
        with self.container.network():
            responder = Responder(answers, port=port)
        self.addCleanup(responder.stop)
        return responder

    def drop_in(self, unit, name, text):
        """A test's own drop-in, read after the suite's override.conf (systemd reads them in name order):
        where both set a value, the test's wins."""
        path = "/etc/systemd/system/%s.d/test-%s.conf" % (unit, name)
        self.container.write(path, text)
        self.container.check("systemctl", "daemon-reload")
        self.addCleanup(self.container.check, "systemctl", "daemon-reload")
        self.addCleanup(self.container.run, "rm", "-f", path)

    def systemd_version(self):
        return int(self.container.check("systemctl", "--version").split()[1])

    def show(self, unit, *names):
        output = self.container.check("systemctl", "show", "-p", ",".join(names), unit)
        return dict(line.split("=", 1) for line in output.splitlines())

    def cursor(self):
        output = self.container.check("journalctl", "-n0", "--show-cursor", "-q")
        return output.strip().split("cursor: ", 1)[1]

    def begin(self, unit):
        """A fresh start: the unit's failed state and restart count cleared; returns a journal cursor."""
        self.container.run("systemctl", "stop", unit)
        self.container.run("systemctl", "reset-failed", unit)
        return self.cursor()

    def start(self, unit):
        """Starts the unit as its timer would, waits until it and any retry have ended; returns its state."""
        cursor = self.begin(unit)
        self.container.run("systemctl", "start", unit, timeout=120)
        return self.settle(unit, cursor)

    def settle(self, unit, cursor):
        """Waits until the unit has ended (no retry pending, no job); returns its state, its runs (each
        run's lines of the agent) and systemd's own lines about it since cursor."""
        def ended():
            state = self.show(unit, "ActiveState", "SubState")
            return (state["ActiveState"] in ("inactive", "failed")
                    and unit not in self.container.run("systemctl", "list-jobs", "--no-legend").stdout)
        wait_for(ended, "%s to end" % unit, timeout=180)
        state = self.show(unit, "ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts")
        state["runs"] = self.runs(cursor)
        state["systemd"] = [entry["MESSAGE"] for entry in self.journal(cursor)
                            if entry.get("_PID") == "1" and entry.get("UNIT") == unit]
        return state

    def journal(self, cursor):
        """The journal's entries since cursor, once journald has stored what was logged so far. (Matches
        beside --after-cursor can lose the first matching entry, so entries are picked here.)"""
        self.container.check("journalctl", "--sync")
        output = self.container.check("journalctl", "--after-cursor=" + cursor, "-o", "json")
        return [json.loads(line) for line in output.splitlines()]

    def runs(self, cursor):
        """The agent's and the launcher's lines (tagged plovik-client) since cursor, one list per run."""
        runs = {}
        for entry in self.journal(cursor):
            if entry.get("SYSLOG_IDENTIFIER") == "plovik-client":
                # The launcher and the agent that it waits for log through the
                # launcher's stream: one process per run.
                runs.setdefault(entry["_PID"], []).append(entry["MESSAGE"])
        return list(runs.values())


class ServicesTest(SystemdCase):
    def test_upload_and_update_check(self):
        cases = [
            # (label, unit, local service options, status, the run's lines)
            ("upload accepted", INVENTORY, [], 0, [journal_line(SUCCESS)]),
            ("up to date", UPDATE, [], 0, [journal_line(UP_TO_DATE)]),
            ("out of date: the unit stays successful, the link in the journal", UPDATE,
             ["--version=2.0.0", "--link=http://inventory.example/agent-2.0.0.deb"], 4,
             [journal_line(OUT_OF_DATE),
              "http://inventory.example/agent-2.0.0.deb"]),
        ]
        for label, unit, options, status, lines in cases:
            self.doCleanups()
            with self.subTest(label):
                self.configure()
                self.put_document()
                folder = self.local_service(*options)
                state = self.start(unit)
                self.assertEqual((state["ActiveState"], state["Result"], state["ExecMainStatus"],
                                  state["NRestarts"]), ("inactive", "success", str(status), "0"))
                self.assertEqual(state["runs"], [lines])
                self.assertEqual(self.saved(folder), [DOCUMENT] if unit == INVENTORY else [])

    def test_bound_to_loopback(self):
        self.configure(INTERFACE="lo")
        self.put_document()
        folder = self.local_service()
        state = self.start(INVENTORY)
        self.assertEqual((state["Result"], state["ExecMainStatus"]), ("success", "0"), state)
        self.assertEqual(self.saved(folder), [DOCUMENT])

    def test_through_a_proxy_with_an_awkward_password(self):
        """The password goes from the configuration through the launcher into the proxy's header whole."""
        proxy = self.scripted([ACCEPTED], port=0)
        self.configure(URL="http://inventory.example:8888/axis/Plovik", PROXY_HOST="localhost",
                       PROXY_PORT=str(proxy.port), PROXY_USER=PROXY_USER, PROXY_PASSWORD=PROXY_PASSWORD)
        self.put_document()
        state = self.start(INVENTORY)
        self.assertEqual((state["Result"], state["ExecMainStatus"]), ("success", "0"), state)
        self.assertEqual(len(proxy.requests), 1)
        head, body = split_request(proxy.requests[0])
        self.assertEqual(head[0], b"POST http://inventory.example:8888/axis/Plovik HTTP/1.1")
        self.assertIn(b"Proxy-Authorization: " + basic(PROXY_USER.encode(), PROXY_PASSWORD.encode()), head)
        self.assertEqual(body, inventory_request_body(DOCUMENT_SENT))
        # The password is in no line of the journal.
        journal = self.container.check("journalctl", "-o", "cat", "-u", INVENTORY)
        self.assertNotIn(PROXY_PASSWORD, journal)

    def test_failures_that_no_retry_can_change_are_not_retried(self):
        cases = [
            # (label, unit, settings, document, local service options, status, first line of the run)
            ("document missing", INVENTORY, {}, None, [], 12,
             journal_line(DOCUMENT_OPEN_ERROR)),
            # The journal names the launcher already: its line does not.
            ("no URL", INVENTORY, {"URL": ""}, DOCUMENT, [], 78,
             "%s names no service: set URL to its endpoint" % CONF),
            ("empty INEP", INVENTORY, {"INEP": ""}, DOCUMENT, [], 11,
             journal_line(EMPTY_INEP)),
            ("missing interface", INVENTORY, {"INTERFACE": "eth9"}, DOCUMENT, [], 50, None),
            ("the service refuses the inventory", INVENTORY, {}, DOCUMENT, ["--answer=Refused"], 5,
             "ERROR (5): Refused."),
            ("the service names an invalid version", UPDATE, {}, DOCUMENT, ["--version=Invalid version"], 8,
             journal_line(INVALID_VERSION)),
        ]
        for label, unit, settings, document, options, status, line in cases:
            self.doCleanups()
            with self.subTest(label):
                self.configure(**settings)
                self.put_document(document)
                folder = self.local_service(*options)
                state = self.start(unit)
                self.assertEqual((state["ActiveState"], state["SubState"], state["Result"], state["ExecMainStatus"],
                                  state["NRestarts"]), ("failed", "failed", "exit-code", str(status), "0"))
                self.assertEqual(len(state["runs"]), 1, state["runs"])
                if line is not None:
                    self.assertEqual(state["runs"][0][0], line)
                self.assertFalse([line for line in state["systemd"] if "Scheduled restart job" in line])
                # Only the refusing service got the document, once.
                self.assertEqual(self.saved(folder), [DOCUMENT] if status == 5 else [])

    def test_the_agent_logs_under_its_own_name(self):
        self.configure()
        self.put_document(None)
        cursor = self.cursor()
        self.start(INVENTORY)
        tagged = self.container.check("journalctl", "-t", "plovik-client", "-n", "1", "-o", "json")
        entry = json.loads(tagged)
        self.assertEqual((entry["_SYSTEMD_UNIT"], entry["MESSAGE"]),
                         (INVENTORY, journal_line(DOCUMENT_OPEN_ERROR)))
        self.assertEqual(self.runs(cursor), [[entry["MESSAGE"]]])


    def test_status_shows_the_failed_run_as_this_release_prints_it(self):
        """systemctl status of a failed run, line by line as each release's systemd prints it (257 adds
        the run's invocation id), and the journal's fields that tie the agent's line to that run."""
        version = self.systemd_version()
        self.assertIn(version, LOADED_FROM, "systemd %d is not that of a supported release" % version)
        self.configure(INEP="")
        self.put_document()
        state = self.start(INVENTORY)
        self.assertEqual((state["Result"], state["ExecMainStatus"]), ("exit-code", "11"), state)
        shown = self.show(INVENTORY, "InvocationID", "ExecMainPID", "Description")
        status = self.container.run("systemctl", "status", "--no-pager", "--lines=0", INVENTORY)
        self.assertEqual(status.returncode, 3, status.stdout + status.stderr)
        # Resource lines (CPU:, Mem peak:) come with a cgroup v2 hierarchy only.
        lines = [line.strip() for line in status.stdout.splitlines()
                 if line.strip() and not line.strip().startswith(("CPU:", "Mem peak:", "Memory:"))]
        expected = [
            "\u00d7 %s - %s" % (INVENTORY, shown["Description"]),
            "Loaded: loaded (%s/%s; static)" % (LOADED_FROM[version], INVENTORY),
            "Drop-In: /usr/lib/systemd/system/plovik-client-.service.d",
            "\u2514\u250010-sandbox.conf",
            "/etc/systemd/system/%s.d" % INVENTORY,
            "\u2514\u2500override.conf",
            "Active: failed (Result: exit-code) since",
        ] + (["Invocation: " + shown["InvocationID"]] if version >= 257 else []) + [
            "Docs: man:client(1)",
            "Process: %s ExecStart=/usr/lib/plovik-client/run inventory (code=exited, status=11)"
            % shown["ExecMainPID"],
            "Main PID: %s (code=exited, status=11)" % shown["ExecMainPID"],
        ]
        self.assertEqual([line[:len(want)] for line, want in zip(lines, expected)], expected, status.stdout)
        self.assertEqual(len(lines), len(expected), status.stdout)
        entry = json.loads(self.container.check("journalctl", "-t", "plovik-client", "-n", "1", "-o", "json"))
        self.assertEqual((entry["SYSLOG_IDENTIFIER"], entry["_SYSTEMD_UNIT"], entry["_SYSTEMD_INVOCATION_ID"],
                          entry["_PID"], entry["MESSAGE"]),
                         (package_build.NAME, INVENTORY, shown["InvocationID"], shown["ExecMainPID"],
                          journal_line(EMPTY_INEP)))


class RetryTest(SystemdCase):
    def test_a_service_that_comes_up_is_reached_on_a_later_attempt(self):
        self.configure()
        self.put_document()
        cursor = self.begin(INVENTORY)
        self.container.run("systemctl", "start", INVENTORY, timeout=120)
        self.assertEqual(self.show(INVENTORY, "SubState")["SubState"], "auto-restart")
        folder = self.local_service()
        state = self.settle(INVENTORY, cursor)
        self.assertEqual((state["ActiveState"], state["Result"], state["ExecMainStatus"]),
                         ("inactive", "success", "0"), state)
        restarts = int(state["NRestarts"])
        self.assertGreaterEqual(restarts, 1)
        self.assertEqual(len(state["runs"]), restarts + 1)
        self.assertEqual(state["runs"][0][1], '"Connection refused"')
        self.assertEqual(state["runs"][-1], [journal_line(SUCCESS)])
        self.assertIn("%s: Scheduled restart job, restart counter is at 1." % INVENTORY, state["systemd"])
        self.assertEqual(self.saved(folder), [DOCUMENT])

    def test_a_service_that_stays_down_ends_after_the_last_attempt(self):
        self.configure()
        self.put_document()
        state = self.start(INVENTORY)
        self.assertEqual((state["ActiveState"], state["Result"], state["ExecMainStatus"]),
                         ("failed", "exit-code", "2"), state)
        # The first run and three retries; the fourth restart is refused by the start limit.
        self.assertEqual([run[1] for run in state["runs"]], ['"Connection refused"'] * BURST)
        self.assertIn("%s: Start request repeated too quickly." % INVENTORY, state["systemd"])
        self.assertEqual(state["NRestarts"], str(BURST))
        # Within the start limit's window a start by hand is refused too, until reset-failed.
        cursor = self.cursor()
        self.assertNotEqual(self.container.run("systemctl", "start", INVENTORY).returncode, 0)
        self.assertEqual(self.runs(cursor), [])
        self.assertIn("%s: Start request repeated too quickly." % INVENTORY,
                      [entry["MESSAGE"] for entry in self.journal(cursor) if entry.get("_PID") == "1"])
        self.container.check("systemctl", "reset-failed", INVENTORY)
        self.assertEqual(self.show(INVENTORY, "ActiveState", "NRestarts"), {"ActiveState": "inactive", "NRestarts": "0"})

    def test_a_proxy_that_refuses_the_credentials_is_not_retried(self):
        """A wrong proxy password is tried once, whichever the service; a proxy that is down is tried again."""
        cases = [
            # (label, unit, the proxy's answers (None: nothing listens), status, runs, NRestarts)
            ("upload, 407", INVENTORY, [PROXY_AUTHENTICATION], 77, 1, 0),
            ("update check, 407", UPDATE, [PROXY_AUTHENTICATION], 77, 1, 0),
            # The first run and three retries; the refused fourth restart is counted too.
            ("proxy down", INVENTORY, None, 2, BURST, BURST),
        ]
        for label, unit, answers, status, runs, retries in cases:
            self.doCleanups()
            with self.subTest(label):
                if answers is None:
                    with self.container.network():
                        port = unused_port()
                else:
                    port = self.scripted(answers, port=0).port
                self.configure(URL="http://inventory.example:8888/axis/Plovik", PROXY_HOST="127.0.0.1",
                               PROXY_PORT=str(port), PROXY_USER=PROXY_USER, PROXY_PASSWORD="wrong")
                self.put_document()
                state = self.start(unit)
                self.assertEqual((state["ActiveState"], state["Result"], state["ExecMainStatus"], state["NRestarts"]),
                                 ("failed", "exit-code", str(status), str(retries)), state)
                self.assertEqual(len(state["runs"]), runs, state["runs"])
                if status == 77:
                    self.assertEqual(state["runs"][0][0], "Error 407 fault: SOAP-ENV:Server [no subcode]")
                    self.assertEqual(state["runs"][0][-1], "the proxy refused the credentials (Error 407): not "
                                     "tried again; check PROXY_USER and PROXY_PASSWORD")
                    self.assertFalse([line for line in state["systemd"] if "Scheduled restart job" in line])

    def test_runs_by_hand_through_the_launcher_spend_none_of_the_retries(self):
        """The README's "run it now": the launcher as root, outside systemd; an installation day's runs by
        hand (more than StartLimitBurst of them) leave the next timer run all its retries."""
        self.configure()
        self.put_document()
        cursor = self.begin(INVENTORY)
        for _ in range(BURST + 1):
            run = self.container.run(LAUNCHER, "inventory", timeout=60)
            self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
            self.assertIn('"Connection refused"', run.stderr)
        # Started as the timer starts it: no reset-failed in between.
        self.container.run("systemctl", "start", INVENTORY, timeout=120)
        state = self.settle(INVENTORY, cursor)
        self.assertEqual((state["Result"], state["ExecMainStatus"], state["NRestarts"]), ("exit-code", "2", str(BURST)),
                         state)
        self.assertEqual(len(state["runs"]), BURST)
        self.assertEqual(self.runs(cursor), state["runs"])

    def test_a_run_by_hand_neither_waits_for_nor_starts_a_pending_retry(self):
        """While a retry is pending, the launcher by hand runs at once and leaves the retry as it was (systemd
        252's systemctl start would wait for the retry, 257's would start it at once)."""
        self.drop_in(INVENTORY, "long-retry", "[Service]\nRestartSec=1h\n")
        self.assertEqual(self.show(INVENTORY, "RestartUSec")["RestartUSec"], "1h")
        self.configure()
        self.put_document()
        self.begin(INVENTORY)
        self.addCleanup(self.container.run, "systemctl", "stop", INVENTORY)
        self.container.run("systemctl", "start", "--no-block", INVENTORY)
        wait_for(lambda: self.show(INVENTORY, "SubState")["SubState"] == "auto-restart", "a pending retry")
        folder = self.local_service()
        run = self.container.run(LAUNCHER, "inventory", timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS.decode(), ""))
        self.assertEqual(self.saved(folder), [DOCUMENT])
        self.assertEqual(self.show(INVENTORY, "SubState", "NRestarts"), {"SubState": "auto-restart", "NRestarts": "0"})

    def test_a_run_that_hangs_is_stopped_and_tried_again(self):
        """A service that accepts and never answers: TimeoutStartSec ends the run before the agent's own
        300 s, and the stopped run is retried."""
        service = self.scripted(["silent"])
        self.drop_in(INVENTORY, "short-run", "[Service]\nTimeoutStartSec=2s\n")
        self.configure()
        self.put_document()
        cursor = self.begin(INVENTORY)
        self.addCleanup(self.container.run, "systemctl", "stop", INVENTORY)
        self.container.run("systemctl", "start", "--no-block", INVENTORY)
        wait_for(lambda: self.show(INVENTORY, "NRestarts")["NRestarts"] != "0", "a retry")
        self.assertIn("%s: Failed with result 'timeout'." % INVENTORY,
                      [entry["MESSAGE"] for entry in self.journal(cursor) if entry.get("_PID") == "1"])
        self.assertGreaterEqual(len(service.requests), 1)

    def test_the_timer_firing_during_a_pending_retry_starts_no_second_run(self):
        """The timer's start joins the pending retry: systemd 252 lets the retry wait for its delay, 257
        runs it at once; either way no run besides the retries."""
        # A delay wide enough for the checks below on a busy machine.
        delay = 20
        self.drop_in(INVENTORY, "retry-delay", "[Service]\nRestartSec=%ds\n" % delay)
        self.configure()
        self.put_document()
        timer = "plovik-client-inventory.timer"
        self.drop_in(timer, "at-once", "[Timer]\nRandomizedDelaySec=0\n")
        self.addCleanup(self.container.run, "systemctl", "stop", timer)
        cursor = self.begin(INVENTORY)
        self.container.run("systemctl", "start", "--no-block", INVENTORY)
        wait_for(lambda: self.show(INVENTORY, "SubState")["SubState"] == "auto-restart", "a pending retry")
        # The timer's last run a day and more ago: it fires as soon as it starts.
        self.sh("touch -d '2 days ago' /var/lib/systemd/timers/stamp-%s && systemctl start %s" % (timer, timer))
        wait_for(lambda: self.show(timer, "LastTriggerUSecMonotonic")["LastTriggerUSecMonotonic"] != "0",
                 "the timer to fire")
        if self.systemd_version() >= 257:
            wait_for(lambda: self.show(INVENTORY, "SubState", "NRestarts") ==
                     {"SubState": "auto-restart", "NRestarts": "1"}, "the retry that the timer started")
        else:
            self.assertEqual(self.show(INVENTORY, "SubState", "NRestarts"),
                             {"SubState": "auto-restart", "NRestarts": "0"})
        folder = self.local_service()
        state = self.settle(INVENTORY, cursor)
        self.assertEqual((state["Result"], state["ExecMainStatus"]), ("success", "0"), state)
        self.assertEqual(len(state["runs"]), int(state["NRestarts"]) + 1)
        # Nothing left to run afterwards either.
        time.sleep(delay + 1)
        self.assertEqual(self.runs(cursor), state["runs"])
        self.assertEqual(self.saved(folder), [DOCUMENT])


class TimersTest(SystemdCase):
    def now(self):
        return int(self.container.check("date", "+%s"))

    def next_elapse(self, timer):
        value = self.show(timer, "NextElapseUSecRealtime")["NextElapseUSecRealtime"]
        return int(self.container.check("date", "-d", value, "+%s"))

    def delay(self, timer):
        return int(self.show(timer, "RandomizedDelayUSec")["RandomizedDelayUSec"].rstrip("h")) * 3600

    def test_enabled_timers_are_armed_within_their_period_and_delay(self):
        """README step 3; the services do not run then."""
        self.addCleanup(self.container.run, "systemctl", "disable", "--now", *TIMERS)
        for timer in TIMERS:
            self.container.run("rm", "-f", "/var/lib/systemd/timers/stamp-" + timer)
        cursor = self.cursor()
        self.container.check("systemctl", "enable", "--now", *TIMERS)
        now = self.now()
        for timer, period in TIMERS.items():
            with self.subTest(timer):
                self.assertEqual(self.container.check("systemctl", "is-enabled", timer).strip(), "enabled")
                self.assertEqual(self.show(timer, "ActiveState")["ActiveState"], "active")
                self.assertGreater(self.next_elapse(timer), now)
                self.assertLessEqual(self.next_elapse(timer), now + period.total_seconds() + self.delay(timer))
        # list-timers' LAST, as the README tells it: "-" at first, then, from the timer's next start on, the
        # time of the stamp that systemd wrote when it first started the timer, though no run took place.
        for restarted in (False, True):
            if restarted:
                self.container.check("systemctl", "restart", *TIMERS)
            listing = self.container.check("systemctl", "list-timers", "plovik-client-*").splitlines()
            for timer in TIMERS:
                with self.subTest(timer, restarted=restarted):
                    line = next(line for line in listing if timer in line)
                    # NEXT holds a time, and LAST another once it is shown.
                    self.assertEqual(len(re.findall(r"\d\d:\d\d:\d\d", line)), 2 if restarted else 1, line)
        time.sleep(1)
        self.assertEqual(self.runs(cursor), [])

    def test_a_missed_run_is_caught_up_at_start(self):
        """The last run more than a period ago: the timer runs the service at its start (within its random
        delay; with none, at once)."""
        cases = [(timer, period) for timer, period in TIMERS.items()]
        for timer, period in cases:
            with self.subTest(timer):
                self.addCleanup(self.container.run, "systemctl", "stop", timer)
                self.sh("touch -d '@%d' /var/lib/systemd/timers/stamp-%s && systemctl start %s"
                        % (self.now() - period.total_seconds() - 3600, timer, timer))
                now = self.now()
                self.assertLessEqual(self.next_elapse(timer), now + self.delay(timer), timer)
                self.container.run("systemctl", "stop", timer)
        self.configure()
        self.put_document()
        folder = self.local_service()
        timer = "plovik-client-inventory.timer"
        self.drop_in(timer, "at-once", "[Timer]\nRandomizedDelaySec=0\n")
        cursor = self.begin(INVENTORY)
        self.sh("touch -d '2 days ago' /var/lib/systemd/timers/stamp-%s && systemctl start %s" % (timer, timer))
        wait_for(lambda: self.saved(folder) == [DOCUMENT], "the caught-up upload")
        state = self.settle(INVENTORY, cursor)
        self.assertEqual((state["Result"], state["runs"]), ("success", [[journal_line(SUCCESS)]]))


class SandboxTest(SystemdCase):
    def test_exposure_of_the_running_services_is_within_the_bound(self):
        for unit in (INVENTORY, UPDATE):
            with self.subTest(unit):
                run = self.container.run("systemd-analyze", "security",
                                         "--threshold=%d" % round(package_build.EXPOSURE_BOUND * 10), unit)
                figure = re.search(r"Overall exposure level for \S+: (\d+\.\d)", run.stdout)
                self.assertIsNotNone(figure, run.stdout + run.stderr)
                print("%s: exposure %s" % (unit, figure.group(1)))
                self.assertLessEqual(float(figure.group(1)), package_build.EXPOSURE_BOUND, run.stdout)
                self.assertEqual(run.returncode, 0, run.stdout)

    def test_an_operators_override_wins_over_the_shipped_sandbox(self):
        # Drop-ins apply in the order of their names, whatever their folder: the operator's
        # (systemctl edit writes override.conf; this one sorts beside it) must come after the package's.
        self.assertEqual(self.show(INVENTORY, "ProtectHome", "PrivateUsers"),
                         {"ProtectHome": "yes", "PrivateUsers": "yes"})
        self.drop_in(INVENTORY, "operator", "[Service]\nProtectHome=read-only\nPrivateUsers=no\n")
        self.assertEqual(self.show(INVENTORY, "ProtectHome", "PrivateUsers"),
                         {"ProtectHome": "read-only", "PrivateUsers": "no"})


if __name__ == "__main__":
    unittest.main()
