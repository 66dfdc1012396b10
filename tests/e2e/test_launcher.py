"""The package's launcher: each setting of the configuration file reaches the
agent as its option, and a bad configuration starts nothing."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import agent
from agent_conf import setting_names
from launcher import LauncherLayout, configuration
from local_service import LocalService, built_version
from support.agent_requests import basic, header_values
from support.answers import ACCEPTED, PROXY_AUTHENTICATION, http_answer
from support.console import EMPTY_INEP, NO_LINK, OUT_OF_DATE, PROXY_REFUSED, SUCCESS, UP_TO_DATE, refused_report
from support.listeners import Responder, unused_port

URL = "http://inventory.example:8888/axis/Plovik"
# Spaces (leading and trailing too), both quotes, $, backslashes, # and shell
# code that must stay text.
AWKWARD = " pa ss \"q\" 'q' $HOME \\\\ \\n #1 $(touch pwned) `touch pwned`; touch pwned "
EX_USAGE, EX_CANTCREAT, EX_NOPERM, EX_CONFIG = 64, 73, 77, 78
INEP = ("INEP", "12345678")
NOT_HTTP = b"URL must start with http://: the agent speaks plain HTTP only (no TLS), and quotes are part of the value\n"
BOM = b"the file starts with a byte-order mark, as some Windows editors write: save it as UTF-8 without one\n"
WINDOWS = b"the line ends in a carriage return: the file has Windows line endings; save it with Unix ones\n"


def spaced(name):
    return b"spaces around = are not allowed: write %s=VALUE\n" % name


def proxy_authorization(request):
    return header_values(request, b"Proxy-Authorization")


class OptionsTest(unittest.TestCase):
    """A stand-in agent records the exact argument vector it was started with."""

    def test_each_setting_given_becomes_its_option(self):
        full = [("URL", URL), ("INEP", "12345678"), ("PROXY_HOST", "proxy.school.example"),
                ("PROXY_PORT", "3128"), ("PROXY_USER", "lab"), ("PROXY_PASSWORD", AWKWARD),
                ("INTERFACE", "eth1")]
        full_options = ["-l", URL, "-I", "12345678", "-H", "proxy.school.example", "-p", "3128",
                        "-U", "lab", "-w", AWKWARD, "-n", "eth1"]
        cases = [
            ("URL alone", "inventory", configuration(("URL", URL)), ["-i", "-l", URL, "-I", ""]),
            ("every setting", "inventory", configuration(*full), ["-i"] + full_options),
            ("every setting, update mode", "update", configuration(*full), ["-u"] + full_options),
            ("settings in another order", "inventory", configuration(*reversed(full)), ["-i"] + full_options),
            ("empty values are not given", "update",
             configuration(("URL", URL), ("INEP", ""), ("PROXY_HOST", ""), ("PROXY_PORT", ""),
                           ("PROXY_USER", ""), ("PROXY_PASSWORD", ""), ("INTERFACE", "")),
             ["-u", "-l", URL]),
            ("the installed file's comments and empty lines", "inventory",
             "# comment\n\n   \n\t# indented comment\nURL=%s\n  INEP=42\n" % URL, ["-i", "-l", URL, "-I", "42"]),
            ("the value is everything after the first =", "update",
             configuration(("URL", URL + "?a=b#c"), ("PROXY_PASSWORD", "=x=")),
             ["-u", "-l", URL + "?a=b#c", "-w", "=x="]),
            ("values that look like options", "inventory",
             configuration(("URL", URL), ("INEP", "-h"), ("PROXY_USER", "--"), ("PROXY_PASSWORD", "-u")),
             ["-i", "-l", URL, "-I", "-h", "-U", "--", "-w", "-u"]),
            ("last line without a newline", "inventory", "INEP=7\nURL=" + URL, ["-i", "-l", URL, "-I", "7"]),
        ]
        for label, mode, text, expected in cases:
            with self.subTest(label):
                self.assertStarted(mode, text, expected)

    def assertStarted(self, mode, text, expected):
        """The launcher in mode on the configuration text starts the agent with exactly the options expected,
        hands nothing over in the environment and runs nothing of the values."""
        layout = LauncherLayout(recording=True)
        self.addCleanup(layout.remove)
        layout.write_conf(text)
        environ = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        self.assertEqual(layout.launch([mode, layout.conf], env=environ), (0, b"", b""))
        started = layout.started()
        self.assertEqual(started["argv"], [os.path.join(layout.root, "agent/bin/client")] + expected)
        self.assertFalse(os.path.exists(os.path.join(layout.root, "pwned")))
        # The shell keeps PWD up to date.
        started["environ"].pop("PWD", None)
        self.assertEqual(started["environ"], environ)

    def test_inep_reaches_an_inventory_upload_even_when_empty(self):
        # The agent refuses an empty INEP in inventory mode (status 11) and
        # does not look at it in update mode.
        cases = [
            ("inventory, INEP set", "inventory", [INEP], ["-i", "-l", URL, "-I", "12345678"]),
            ("inventory, INEP empty", "inventory", [("INEP", "")], ["-i", "-l", URL, "-I", ""]),
            ("inventory, no INEP line", "inventory", [], ["-i", "-l", URL, "-I", ""]),
            ("inventory, INEP and the others empty", "inventory",
             [("INEP", ""), ("PROXY_HOST", ""), ("PROXY_USER", ""), ("PROXY_PASSWORD", ""), ("INTERFACE", "")],
             ["-i", "-l", URL, "-I", ""]),
            ("update, INEP set", "update", [INEP], ["-u", "-l", URL, "-I", "12345678"]),
            ("update, INEP empty", "update", [("INEP", "")], ["-u", "-l", URL]),
            ("update, no INEP line", "update", [], ["-u", "-l", URL]),
            ("inventory, INEP of blanks", "inventory", [("INEP", " \t ")], ["-i", "-l", URL, "-I", ""]),
            ("update, INEP of blanks", "update", [("INEP", "  ")], ["-u", "-l", URL]),
        ]
        for label, mode, settings, expected in cases:
            with self.subTest(label):
                self.assertStarted(mode, configuration(("URL", URL), *settings), expected)

    def test_http_in_any_letter_case_reaches_the_agent(self):
        # URL schemes know no letter case, and the agent takes each of these alike.
        for url in ("HTTP://INVENTORY.EXAMPLE:8888/axis/Plovik", "Http://inventory.example/axis/Plovik", URL):
            with self.subTest(url):
                self.assertStarted("update", configuration(("URL", url)), ["-u", "-l", url])

    def test_default_configuration_file(self):
        # Without a file name the launcher reads /etc/plovik-client/agent.conf,
        # which this machine need not have: the message names it.
        if os.path.exists("/etc/plovik-client/agent.conf"):
            self.skipTest("this machine has the package installed")
        layout = LauncherLayout(recording=True)
        self.addCleanup(layout.remove)
        status, stdout, stderr = layout.launch(["inventory"])
        self.assertEqual((status, stdout), (EX_CONFIG, b""))
        self.assertIn(b"/etc/plovik-client/agent.conf", stderr)
        self.assertIsNone(layout.started())


class RefusalTest(unittest.TestCase):
    """What the launcher refuses: a clear message, status 64 or 78, no agent, no connection."""

    def test_bad_configuration_or_command_line_starts_nothing(self):
        secret = [("PROXY_USER", "lab"), ("PROXY_PASSWORD", "Sekr1t-value")]
        usage = b"usage: run inventory|update|check|settings [CONFIGURATION]\n"
        self.assertRefused([
            ("no file", None, ("inventory", "{dir}/missing.conf"), EX_CONFIG,
             b"cannot read the configuration file {dir}/missing.conf (No such file)\n"),
            ("a folder", None, ("inventory", "{dir}"), EX_CONFIG,
             b"{dir} is a folder, not the configuration file\n"),
            ("no URL", configuration(*secret), ("inventory", "{conf}"), EX_CONFIG,
             b"{conf} names no service: set URL to its endpoint\n"),
            ("empty URL", configuration(("URL", ""), *secret), ("update", "{conf}"), EX_CONFIG,
             b"{conf} names no service: set URL to its endpoint\n"),
            ("a line without =", configuration(("URL", "{url}")) + "Sekr1t-value\n", ("inventory", "{conf}"),
             EX_CONFIG, b"{conf}, line 2: not a setting (NAME=VALUE) nor a comment\n"),
            ("an unknown name", configuration(("URL", "{url}"), ("PROXY_PASS", "Sekr1t-value")),
             ("inventory", "{conf}"), EX_CONFIG, b"{conf}, line 2: unknown setting\n"),
            ("a space before =", configuration(("URL ", "{url}")), ("inventory", "{conf}"), EX_CONFIG,
             b"{conf}, line 1: " + spaced(b"URL")),
            ("a setting given twice", configuration(("URL", "{url}"), *(secret + secret)),
             ("inventory", "{conf}"), EX_CONFIG, b"{conf}, line 4: PROXY_USER is set twice\n"),
            ("no mode", configuration(("URL", "{url}")), (), EX_USAGE, usage),
            ("unknown mode", configuration(("URL", "{url}")), ("-i", "{conf}"), EX_USAGE, usage),
            ("one argument too many", configuration(("URL", "{url}")), ("inventory", "{conf}", "x"), EX_USAGE,
             usage),
        ])

    def assertRefused(self, cases):
        """Each (label, configuration text or None, launcher arguments, status, message) ends with that
        status and "plovik-client: " and the whole message, naming no value and starting nothing; {dir},
        {conf} and {url} stand for the layout's folder, its configuration file and a scripted service."""
        service = Responder([ACCEPTED])
        self.addCleanup(service.stop)
        for label, text, args, status, message in cases:
            with self.subTest(label):
                layout = LauncherLayout(document="<inventory/>")
                self.addCleanup(layout.remove)
                fill = {"{dir}": layout.root, "{conf}": layout.conf, "{url}": service.url}
                for key, value in fill.items():
                    text = text and text.replace(key, value)
                    args = tuple(arg.replace(key, value) for arg in args)
                    message = message.replace(key.encode(), value.encode())
                if text is not None:
                    layout.write_conf(text)
                result = layout.launch(list(args))
                self.assertEqual(result, (status, b"", b"plovik-client: " + message))
                self.assertNotIn(b"Sekr1t", result[2])
                self.assertEqual(service.requests, [])

    def assertRefusals(self, cases):
        """Each (label, configuration text, mode, message) is refused with status 78 and
        "plovik-client: FILE, " and the message."""
        self.assertRefused([(label, text, (mode, "{conf}"), EX_CONFIG, b"{conf}, " + message)
                            for label, text, mode, message in cases])

    def test_every_setting_given_twice(self):
        # The message names the setting and the line, neither value: a repeated PROXY_PASSWORD stays out of the
        # journal. The values are URLs, so that a repeated URL is refused for being repeated.
        value = "http://Sekr1t-%d.example:8888/axis/Plovik"
        self.assertRefusals([
            ("%s given twice" % name, configuration((name, value % 1), (name, value % 2), ("URL", "{url}")),
             "inventory", b"line 2: %s is set twice\n" % name.encode())
            for name in setting_names()])

    def test_what_the_agent_could_only_fail_on_later(self):
        not_http = b"line 1: " + NOT_HTTP
        cases = [
            # The agent would send no HTTP header, or fail on TLS, or send the quotes.
            ("URL in double quotes", configuration(("URL", '"http://Sekr1t.example:8888/axis/Plovik"')),
             "inventory", not_http),
            ("URL in single quotes", configuration(("URL", "'http://Sekr1t.example:8888/axis/Plovik'")),
             "inventory", not_http),
            ("URL without a scheme", configuration(("URL", "Sekr1t.example:8888/axis/Plovik")), "update", not_http),
            ("https URL", configuration(("URL", "https://Sekr1t.example/axis/Plovik")), "inventory", not_http),
            ("http without //", configuration(("URL", "http:Sekr1t.example/axis/Plovik")), "inventory", not_http),
            ("URL after comments", "# the service\n\nURL=https://Sekr1t.example/axis/Plovik\n", "inventory",
             b"line 3: " + NOT_HTTP),
            # Windows line endings: every value would end in a carriage return.
            ("a whole file with CRLF", "# settings\r\nURL={url}\r\nPROXY_PASSWORD=Sekr1t-value\r\n", "inventory",
             b"line 1: " + WINDOWS),
            ("an empty INTERFACE with CRLF", "URL={url}\nINTERFACE=\r\n", "inventory", b"line 2: " + WINDOWS),
            ("an empty line with CRLF", "URL={url}\n\r\nINEP=1\n", "update", b"line 2: " + WINDOWS),
            ("a last line without a newline", "URL={url}\nPROXY_PASSWORD=Sekr1t-value\r", "inventory",
             b"line 2: " + WINDOWS),
            # A known name, but with spaces around the =.
            ("URL = value", "URL = {url}\n", "inventory", b"line 1: " + spaced(b"URL")),
            ("URL =value", "URL ={url}\n", "update", b"line 1: " + spaced(b"URL")),
            ("URL= value", "URL= {url}\n", "inventory", b"line 1: " + spaced(b"URL")),
            ("URL of spaces", "URL=   \n", "inventory", b"line 1: " + spaced(b"URL")),
            ("a tab before =", configuration(("URL", "{url}"), ("INEP\t", "1")), "inventory",
             b"line 2: " + spaced(b"INEP")),
            ("PROXY_PASSWORD = value", configuration(("URL", "{url}"), ("PROXY_PASSWORD ", " Sekr1t-value")),
             "inventory", b"line 2: " + spaced(b"PROXY_PASSWORD")),
            ("an unknown name with spaces", configuration(("URL", "{url}"), ("PROXY_PASS ", " Sekr1t-value")),
             "inventory", b"line 2: unknown setting\n"),
            ("spaces inside a name", configuration(("URL", "{url}"), ("PROXY PASSWORD", "Sekr1t-value")),
             "inventory", b"line 2: unknown setting\n"),
            ("spaces and then set twice", configuration(("URL", "{url}"), ("URL ", "{url}")), "inventory",
             b"line 2: " + spaced(b"URL")),
            # What some Windows editors write before the first line.
            ("a byte-order mark", "\ufeffURL={url}\nINEP=1\n", "inventory", b"line 1: " + BOM),
            ("a byte-order mark before a comment", "\ufeff# settings\nURL={url}\n", "update", b"line 1: " + BOM),
        ]
        self.assertRefusals(cases)

    def test_configuration_that_the_user_cannot_read(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the launcher as another user")
        layout = LauncherLayout(document="<inventory/>")
        self.addCleanup(layout.remove)
        layout.write_conf(configuration(("URL", "http://127.0.0.1:%d/axis/Plovik" % unused_port())))
        os.chmod(layout.root, 0o755)
        nobody = pwd.getpwnam("nobody")
        status, stdout, stderr = layout.launch(["inventory", layout.conf], as_user=nobody)
        self.assertEqual((status, stdout), (EX_CONFIG, b""))
        self.assertEqual(stderr, b"plovik-client: cannot read the configuration file %s (Permission denied)\n"
                         % layout.conf.encode())


class AgentThroughLauncherTest(unittest.TestCase):
    """The real agent, started by the launcher: what each setting does."""

    def setUp(self):
        self.layout = LauncherLayout(document="<inventory>launched</inventory>", version=built_version() + "\n")
        self.addCleanup(self.layout.remove)

    def test_settings_against_the_local_service(self):
        link = "http://127.0.0.1/client-2.0.tar.gz"
        cases = [
            ("upload with INEP", "inventory", [], [INEP], 0, SUCCESS, b"", 1),
            ("empty INEP is refused", "inventory", [], [("INEP", "")], 11, b"", EMPTY_INEP, 0),
            ("no INEP is refused", "inventory", [], [], 11, b"", EMPTY_INEP, 0),
            ("update check with an empty INEP", "update", [], [("INEP", "")], 0, b"", UP_TO_DATE, 0),
            ("bound to lo", "inventory", [], [INEP, ("INTERFACE", "lo")], 0, SUCCESS, b"", 1),
            ("bound to a missing interface", "inventory", [], [INEP, ("INTERFACE", "nosuch0")], 50, b"", None, 0),
            ("update check, up to date", "update", [], [], 0, b"", UP_TO_DATE, 0),
            ("update check, out of date", "update", ["--version", "2.0", "--link", link], [], 4,
             link.encode() + b"\n", OUT_OF_DATE, 0),
        ]
        for label, mode, service_options, settings, status, stdout, stderr, saved in cases:
            with self.subTest(label), LocalService(*service_options) as service:
                self.layout.write_conf(configuration(("URL", service.url), *settings))
                result = self.layout.launch([mode, self.layout.conf])
                self.assertEqual(result[:2], (status, stdout))
                if stderr is not None:
                    self.assertEqual(result[2], stderr)
                self.assertEqual(service.saved(), [b"<inventory>launched</inventory>"] * saved)

    def test_proxy_settings_reach_the_proxy(self):
        # Only the proxy listens: the service's own port is closed.
        cases = [
            ("awkward password", [("PROXY_USER", "lab"), ("PROXY_PASSWORD", AWKWARD)], [basic(b"lab", AWKWARD.encode())]),
            ("empty password is not given", [("PROXY_USER", "lab"), ("PROXY_PASSWORD", "")], []),
        ]
        service_url = "http://127.0.0.1:%d/axis/Plovik" % unused_port()
        for label, credentials, expected in cases:
            with self.subTest(label):
                proxy = Responder([ACCEPTED])
                self.addCleanup(proxy.stop)
                self.layout.write_conf(configuration(("URL", service_url), INEP, ("PROXY_HOST", "127.0.0.1"),
                                                     ("PROXY_PORT", str(proxy.port)), *credentials))
                self.assertEqual(self.layout.launch(), (0, SUCCESS, b""))
                self.assertEqual(len(proxy.requests), 1)
                self.assertEqual(proxy.requests[0].split(b"\r\n")[0],
                                 b"POST " + service_url.encode() + b" HTTP/1.1")
                self.assertEqual(proxy_authorization(proxy.requests[0]), expected)

    def test_password_is_in_no_command_line_environment_or_output(self):
        proxy = Responder(["silent"])
        self.addCleanup(proxy.stop)
        password = "Launched-Sekr1t"
        self.layout.write_conf(configuration(("URL", "http://127.0.0.1:%d/axis/Plovik" % unused_port()), INEP,
                                             ("PROXY_HOST", "127.0.0.1"), ("PROXY_PORT", str(proxy.port)),
                                             ("PROXY_USER", "lab"), ("PROXY_PASSWORD", password)))
        process = self.layout.start(start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while not proxy.requests and time.monotonic() < deadline and process.poll() is None:
                time.sleep(0.05)
            ended = process.poll()
            if ended is None and proxy.requests:
                # The launcher waits for the agent, its descendant.
                processes = descendants(process.pid)
                shown = {pid: read_proc(pid, "cmdline") for pid in processes}
                environ = b"".join(read_proc(pid, "environ") for pid in processes)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate(timeout=30)
        # An agent that refuses its command line (a wrong option in the
        # launcher's table) ends at once: what it said tells why.
        self.assertIsNone(ended, "the launcher ended with %s before the agent was looked at: %r" % (ended, stderr))
        self.assertEqual(len(proxy.requests), 1, "the request did not reach the proxy")
        agent_path = os.path.join(self.layout.root, "agent/bin/client").encode()
        agents = [pid for pid, cmdline in shown.items() if agent_path in cmdline.split(b"\0")]
        self.assertEqual(len(agents), 1, shown)
        self.assertIn(b"lab", shown[agents[0]].split(b"\0"))
        self.assertNotIn(password.encode(), environ + stdout + stderr)
        self.assertEqual(proxy_authorization(proxy.requests[0]), [basic(b"lab", password.encode())])
        if agent.emulated(shown[agents[0]]):
            self.skipTest(agent.EMULATED_ARGUMENTS)
        self.assertNotIn(password.encode(), b"".join(shown.values()))


class CheckTest(unittest.TestCase):
    """run check: the verdict on a configuration, without starting anything."""

    def test_check_passes_what_an_upload_would_start_with_and_refuses_the_rest(self):
        no_inep = b"{conf} sets no INEP: every upload would be refused (status 11): set the school's INEP code\n"
        cases = [
            ("URL and INEP", configuration(("URL", URL), INEP), 0, b""),
            ("every setting", configuration(("URL", URL), INEP, ("PROXY_HOST", "proxy"), ("PROXY_PORT", "3128"),
                                            ("PROXY_USER", "lab"), ("PROXY_PASSWORD", AWKWARD),
                                            ("INTERFACE", "eth1")), 0, b""),
            ("no INEP", configuration(("URL", URL)), EX_CONFIG, no_inep),
            ("an INEP of blanks", configuration(("URL", URL), ("INEP", "   ")), EX_CONFIG, no_inep),
            ("https", configuration(("URL", "https://Sekr1t.example/axis/Plovik"), INEP), EX_CONFIG,
             b"{conf}, line 1: " + NOT_HTTP),
            ("no URL", configuration(INEP), EX_CONFIG, b"{conf} names no service: set URL to its endpoint\n"),
        ]
        for label, text, status, message in cases:
            with self.subTest(label):
                layout = LauncherLayout(recording=True)
                self.addCleanup(layout.remove)
                layout.write_conf(text)
                message = message.replace(b"{conf}", layout.conf.encode())
                self.assertEqual(layout.launch(["check", layout.conf]),
                                 (status, b"", b"plovik-client: " + message if message else b""))
                self.assertIsNone(layout.started())


class ProxyRefusalTest(unittest.TestCase):
    """A proxy that refuses the credentials ends with a status of its own; every other failure keeps the agent's."""

    def test_refused_credentials_are_told_apart(self):
        refused = PROXY_REFUSED + b"plovik-client: the proxy refused the credentials (Error 407): not tried again; " \
                                  b"check PROXY_USER and PROXY_PASSWORD\n"
        bad_gateway = http_answer("No route to the service", status="502 Bad Gateway", content_type="text/plain")
        cases = [
            # (label, mode, the proxy's answer or None for a closed port, credentials, status, standard error)
            ("upload, wrong password", "inventory", PROXY_AUTHENTICATION, True, EX_NOPERM, refused),
            ("update check, wrong password", "update", PROXY_AUTHENTICATION, True, EX_NOPERM, refused),
            ("no credentials set", "inventory", PROXY_AUTHENTICATION, False, EX_NOPERM, refused),
            ("proxy down", "inventory", None, True, 2, refused_report()),
            ("the service behind the proxy down", "inventory", bad_gateway, True, 2,
             b'Error 502 fault: SOAP-ENV:Server [no subcode]\n"HTTP Error"\nDetail: No route to the service\n'),
        ]
        for label, mode, answer, credentials, status, stderr in cases:
            with self.subTest(label):
                layout = LauncherLayout(document="<inventory/>", version=built_version() + "\n")
                self.addCleanup(layout.remove)
                if answer is None:
                    port = unused_port()
                else:
                    proxy = Responder([answer])
                    self.addCleanup(proxy.stop)
                    port = proxy.port
                settings = [("PROXY_USER", "lab"), ("PROXY_PASSWORD", "wrong")] if credentials else []
                layout.write_conf(configuration(("URL", URL), INEP, ("PROXY_HOST", "127.0.0.1"),
                                                ("PROXY_PORT", str(port)), *settings))
                self.assertEqual(layout.launch([mode, layout.conf]), (status, b"", stderr))


class OutputTest(unittest.TestCase):
    """What the launcher and the agent write, and in which order."""

    def setUp(self):
        self.layout = LauncherLayout(document="<inventory/>", version=built_version() + "\n")
        self.addCleanup(self.layout.remove)

    def merged(self, args, env=None):
        """The launcher's status and its standard output and error in one stream, as the journal gets them."""
        status, output, _ = self.layout.launch(args, stderr=subprocess.STDOUT, env=env)
        return status, output

    def test_the_agents_lines_keep_their_order(self):
        link = "http://127.0.0.1/client-2.0.tar.gz"
        cases = [
            ("out of date", ["--version", "2.0", "--link", link], 4, OUT_OF_DATE + link.encode() + b"\n"),
            ("no link", ["--version", "2.0", "--no-link"], 10, OUT_OF_DATE + NO_LINK),
            ("up to date", [], 0, UP_TO_DATE),
        ]
        for label, options, status, output in cases:
            with self.subTest(label), LocalService(*options) as service:
                self.layout.write_conf(configuration(("URL", service.url)))
                self.assertEqual(self.merged(["update", self.layout.conf]), (status, output))

    def test_the_name_leads_the_launchers_lines_except_in_the_journal(self):
        # systemd names the journal's stream in JOURNAL_STREAM (device:inode); a
        # variable inherited by a process whose standard error goes elsewhere
        # does not count.
        self.layout.write_conf(configuration(("URL", "")))
        message = b"%s names no service: set URL to its endpoint\n" % self.layout.conf.encode()
        cases = [("a terminal or cron", None, b"plovik-client: " + message),
                 ("the journal", lambda st: "%d:%d" % (st.st_dev, st.st_ino), message),
                 ("an inherited JOURNAL_STREAM", lambda st: "%d:%d" % (st.st_dev, st.st_ino + 1),
                  b"plovik-client: " + message)]
        for label, stream, expected in cases:
            with self.subTest(label):
                env = {"PATH": os.environ["PATH"]}
                reader, writer = os.pipe()
                if stream is not None:
                    env["JOURNAL_STREAM"] = stream(os.fstat(writer))
                process = self.layout.start(stdout=subprocess.DEVNULL, stderr=writer, env=env)
                os.close(writer)
                with os.fdopen(reader, "rb") as f:
                    stderr = f.read()
                self.assertEqual((process.wait(timeout=60), stderr), (EX_CONFIG, expected))

    def test_a_document_not_written_for_a_week_is_sent_with_a_warning(self):
        warning = (b"plovik-client: warning: %s/data/collect-data.xml was last written more than 7 days ago: "
                   b"is the collecting tool still running?\n" % self.layout.root.encode())
        day, hour = 86400, 3600
        # "More than 7 days": the boundary's rows an hour each side of it.
        cases = [("written an hour ago", hour, b""), ("written 6 days and an hour ago", 6 * day + hour, b""),
                 ("written an hour short of 7 days ago", 7 * day - hour, b""),
                 ("written 7 days and an hour ago", 7 * day + hour, warning),
                 ("written 8 days and an hour ago", 8 * day + hour, warning),
                 ("written 60 days and an hour ago", 60 * day + hour, warning)]
        for label, age, stderr in cases:
            with self.subTest(label), LocalService() as service:
                self.layout.write_conf(configuration(("URL", service.url), INEP))
                when = time.time() - age
                os.utime(self.layout.document_path, (when, when))
                result = self.layout.launch(["inventory", self.layout.conf])
                self.assertEqual(result, (0, SUCCESS, stderr))
                self.assertEqual(len(service.saved()), 1)
        # An update check does not look at the document.
        with LocalService() as service:
            self.layout.write_conf(configuration(("URL", service.url)))
            self.assertEqual(self.layout.launch(["update", self.layout.conf]), (0, b"", UP_TO_DATE))


class TemporaryFileTest(unittest.TestCase):
    """The file that keeps the agent's messages to the end of a run, made in TMPDIR: outside systemd (by hand, from
    cron) no private /tmp goes with the run, so the launcher itself must leave none behind."""

    def launch_outside_systemd(self, layout, mode, tmpdir):
        return layout.launch([mode, layout.conf], env={"PATH": os.environ["PATH"], "TMPDIR": tmpdir})

    def test_every_mode_leaves_the_temporary_folder_empty(self):
        link = "http://127.0.0.1/client-2.0.tar.gz"
        # (label, mode, the local service's options, or None for a proxy that refuses the credentials, the
        # settings besides URL, the status)
        cases = [
            ("an upload", "inventory", [], [INEP], 0),
            ("an upload that the agent refuses", "inventory", [], [], 11),
            ("an update check", "update", [], [], 0),
            ("an update check, out of date", "update", ["--version", "2.0", "--link", link], [], 4),
            ("credentials that the proxy refuses", "inventory", None, [INEP, ("PROXY_USER", "lab")], EX_NOPERM),
            ("check", "check", [], [INEP], 0),
            ("settings", "settings", [], [INEP], 0),
            ("a configuration refused", "inventory", [], [INEP, ("INEP", "1")], EX_CONFIG),
        ]
        for label, mode, service_options, settings, status in cases:
            with self.subTest(label):
                layout = LauncherLayout(document="<inventory/>", version=built_version() + "\n")
                self.addCleanup(layout.remove)
                tmpdir = tempfile.mkdtemp(prefix="client-tmpdir-")
                self.addCleanup(shutil.rmtree, tmpdir)
                if service_options is None:
                    proxy = Responder([PROXY_AUTHENTICATION])
                    self.addCleanup(proxy.stop)
                    layout.write_conf(configuration(("URL", URL), ("PROXY_HOST", "127.0.0.1"),
                                                    ("PROXY_PORT", str(proxy.port)), *settings))
                    result = self.launch_outside_systemd(layout, mode, tmpdir)
                else:
                    with LocalService(*service_options) as service:
                        layout.write_conf(configuration(("URL", service.url), *settings))
                        result = self.launch_outside_systemd(layout, mode, tmpdir)
                self.assertEqual(result[0], status, result[2])
                self.assertEqual(os.listdir(tmpdir), [])

    def test_a_temporary_folder_that_cannot_hold_the_file_starts_nothing(self):
        folder = tempfile.mkdtemp(prefix="client-tmpdir-")
        self.addCleanup(shutil.rmtree, folder)
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w"):
            pass
        message = b"plovik-client: cannot make a temporary file for the agent's messages (%s)\n"
        cases = [("no such folder", os.path.join(folder, "missing"), b"No such file or directory"),
                 ("a file in its place", a_file, b"Not a directory")]
        for label, tmpdir, reason in cases:
            for mode in ("inventory", "update"):
                with self.subTest(label, mode=mode):
                    layout = LauncherLayout(recording=True)
                    self.addCleanup(layout.remove)
                    layout.write_conf(configuration(("URL", URL), INEP))
                    self.assertEqual(self.launch_outside_systemd(layout, mode, tmpdir),
                                     (EX_CANTCREAT, b"", message % reason))
                    self.assertIsNone(layout.started())


def descendants(pid):
    """pid and every process below it."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        children = [int(child) for child in f.read().split()]
    return [pid] + [below for child in children for below in descendants(child)]


def read_proc(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
