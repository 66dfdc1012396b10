"""HTTP proxy (-H, -p, -U, -w): the request the proxy gets, its port, the credentials, the password's privacy,
and an answer that arrives before the request is complete."""
import os
import subprocess
import time
import unittest

import agent
from agent import Layout
from netns_scenario import run_in_namespace, skip_without_namespaces
from support.agent_requests import basic, header_values
from support.answers import ACCEPTED, PROXY_AUTHENTICATION, fault11, fault_answer, http_answer
from support.console import (PROXY_REFUSED, SEND_FAILURES, SUCCESS, http_error_report, refused_report,
                             server_fault_report)
from support.listeners import AnswerAfterHeader, Responder, reset, service_url, unused_port

SERVICE_URL = "http://service.example:8888/axis/Plovik"
REFUSED = refused_report()


class ProxyRequestTest(unittest.TestCase):
    """A service host name that only the proxy knows: run where nothing can be resolved."""

    def setUp(self):
        skip_without_namespaces(self)

    def test_request_names_the_whole_url_and_the_service_host(self):
        cases = [
            ("-H/-p", ["-l", SERVICE_URL, "-H", "127.0.0.1", "-p", "{proxy_port}"],
             b"POST http://service.example:8888/axis/Plovik HTTP/1.1", [b"service.example:8888"]),
            ("long options", ["--url=" + SERVICE_URL, "--phost=127.0.0.1", "--pport={proxy_port}"],
             b"POST http://service.example:8888/axis/Plovik HTTP/1.1", [b"service.example:8888"]),
            ("URL without port", ["-l", "http://service.example/axis/Plovik", "-H", "127.0.0.1",
                                  "-p", "{proxy_port}"],
             b"POST http://service.example/axis/Plovik HTTP/1.1", None),
        ]
        runs = [dict(args=["-i"] + args, listeners={"proxy": {"answers": [ACCEPTED]}}) for _, args, _, _ in cases]
        for (label, _, request_line, host), result in zip(cases, run_in_namespace(runs)):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (0, SUCCESS, b""))
                requests = result["listeners"]["proxy"]["requests"]
                self.assertEqual(len(requests), 1)
                self.assertEqual(requests[0].split(b"\r\n")[0], request_line)
                hosts = header_values(requests[0], b"Host")
                if host is None:
                    self.assertIn(hosts, ([b"service.example"], [b"service.example:80"]))
                else:
                    self.assertEqual(hosts, host)
                self.assertIn(b"<ns1:setInventory><inventory>", requests[0])

    def test_proxy_port(self):
        # Listeners on the default proxy port and on 3128; "abc" reads as port 0.
        cases = [
            ("no -p: port 8080", [], "default"),
            ("-p 3128x", ["-p", "3128x"], "squid"),
            ("-p ' 3128'", ["-p", " 3128"], "squid"),
            ("-p +3128", ["-p", "+3128"], "squid"),
            ("-p abc", ["-p", "abc"], None),
        ]
        listeners = {"default": {"answers": [ACCEPTED], "port": 8080},
                     "squid": {"answers": [ACCEPTED], "port": 3128}}
        runs = [dict(args=["-i", "-l", SERVICE_URL, "-H", "127.0.0.1"] + port, listeners=listeners)
                for _, port, _ in cases]
        for (label, _, reached), result in zip(cases, run_in_namespace(runs)):
            with self.subTest(label):
                if reached is None:
                    self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (2, b"", REFUSED))
                else:
                    self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (0, SUCCESS, b""))
                for name, seen in result["listeners"].items():
                    self.assertEqual(len(seen["peers"]), 1 if name == reached else 0, name)
                if reached:
                    first_line = result["listeners"][reached]["requests"][0].split(b"\r\n")[0]
                    self.assertEqual(first_line, b"POST " + SERVICE_URL.encode() + b" HTTP/1.1")


class ProxyCredentialsTest(unittest.TestCase):
    """The service URL is a loopback port nothing listens on: only the proxy can answer."""

    def setUp(self):
        self.layout = Layout(document="<inventory-data/>")
        self.addCleanup(self.layout.remove)

    def run_through(self, options, proxied=True):
        """Runs an upload with options; returns the one request that arrived."""
        listener = Responder([ACCEPTED])
        self.addCleanup(listener.stop)
        if proxied:
            args = ["-l", service_url(unused_port()), "-H", "127.0.0.1",
                    "-p", str(listener.port)]
        else:
            args = ["-l", listener.url]
        result = self.layout.run("-i", *(args + options))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
        self.assertEqual(len(listener.requests), 1)
        return listener.requests[0]

    def test_credentials_go_to_the_proxy_only_when_complete_and_short_enough(self):
        long_user = b"u" * 380
        cases = [
            ("user and password", [b"-U", b"user", b"-w", b"pass"], True, basic(b"user", b"pass")),
            ("long options", [b"--puid=user", b"--ppasswd=pass"], True, basic(b"user", b"pass")),
            ("colon and non-ASCII in the password", [b"-U", b"user", b"-w", "pa:ss w\u00f6rd".encode()], True,
             basic(b"user", "pa:ss w\u00f6rd".encode())),
            ("empty user name", [b"-U", b"", b"-w", b"pass"], True, basic(b"", b"pass")),
            ("760 characters", [b"-U", long_user, b"-w", b"p" * 380], True, basic(long_user, b"p" * 380)),
            ("760 characters, all password", [b"-U", b"", b"-w", b"p" * 760], True, basic(b"", b"p" * 760)),
            ("761 characters", [b"-U", long_user, b"-w", b"p" * 381], True, None),
            ("user alone", [b"-U", b"user"], True, None),
            ("password alone", [b"-w", b"pass"], True, None),
            ("no proxy", [b"-U", b"user", b"-w", b"pass"], False, None),
        ]
        for label, options, proxied, expected in cases:
            with self.subTest(label):
                request = self.run_through(options, proxied)
                values = header_values(request, b"Proxy-Authorization")
                self.assertEqual(values, [] if expected is None else [expected])
                self.assertNotIn(b"Authorization: Basic", request.replace(b"Proxy-Authorization", b""))


# Well under the agent's 300 s send time-out: a run that lasts longer has missed the answer.
RUN_LIMIT = 30


def answer_then(answer, end):
    """Answers, then resets or closes with the rest of the request unread; or holds the connection, neither reading
    nor closing, until the peer is stopped (at most four times the run's limit)."""
    def act(conn, _, stopping):
        conn.sendall(answer)
        if end == "reset":
            reset(conn)
        elif end == "hold":
            stopping.wait(4 * RUN_LIMIT)
    return act


def continue_then_accept(body_lengths):
    """An interim "100 Continue", then the whole body is read (its length noted) and accepted."""
    def act(conn, head, _):
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = int(header_values(head, b"Content-Length")[0])
        received = 0
        while received < length:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        body_lengths.append((received, length))
        conn.sendall(ACCEPTED)
    return act


TOO_LARGE = http_answer("Inventory too large", status="413 Request Entity Too Large", content_type="text/plain")
SIZE_REFUSED = http_error_report(413, b"Inventory too large")
SERVER_FAULT = fault_answer(fault11(string="Inventory store is full", detail=None), prefix="soapenv")


class EarlyAnswerTest(unittest.TestCase):
    """An answer that arrives while the request is still sent is the call's outcome."""

    def setUp(self):
        self.layout = Layout(document=b"<inventory>" + b"x" * (16 << 20) + b"</inventory>")
        self.addCleanup(self.layout.remove)

    def run_against(self, act, proxied):
        peer = AnswerAfterHeader(act)
        self.addCleanup(peer.stop)
        if proxied:
            args = ["-l", service_url(unused_port()), "-H", "127.0.0.1",
                    "-p", str(peer.port), "-U", "operator", "-w", "wrong"]
        else:
            args = ["-l", service_url(peer.port)]
        try:
            result = self.layout.run("-i", *args, timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the agent still ran after %d s" % RUN_LIMIT)
        peer.stop()
        self.assertTrue(peer.head.startswith(b"POST "), peer.head)
        return result

    def test_answer_before_the_request_is_complete(self):
        cases = [
            ("proxy asks for credentials, then resets", answer_then(PROXY_AUTHENTICATION, "reset"), True,
             [PROXY_REFUSED]),
            ("proxy asks for credentials, then closes", answer_then(PROXY_AUTHENTICATION, "close"), True,
             [PROXY_REFUSED]),
            ("proxy asks for credentials, then holds the connection open", answer_then(PROXY_AUTHENTICATION, "hold"),
             True, [PROXY_REFUSED]),
            ("service refuses the size, then resets", answer_then(TOO_LARGE, "reset"), False, [SIZE_REFUSED]),
            ("service refuses the size, then holds the connection open", answer_then(TOO_LARGE, "hold"), False,
             [SIZE_REFUSED]),
            ("service fault, then reset", answer_then(SERVER_FAULT, "reset"), False,
             [server_fault_report(b"Inventory store is full")]),
            ("reset without an answer", answer_then(b"", "reset"), True, SEND_FAILURES),
        ]
        for label, act, proxied, reports in cases:
            with self.subTest(label):
                result = self.run_against(act, proxied)
                self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
                self.assertIn(result.stderr, reports)

    def test_interim_answer_is_no_outcome(self):
        for proxied in (True, False):
            with self.subTest(proxied=proxied):
                body_lengths = []
                result = self.run_against(continue_then_accept(body_lengths), proxied)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
                self.assertEqual(len(body_lengths), 1)
                self.assertEqual(body_lengths[0][0], body_lengths[0][1], "the whole request arrived")


class ProxyPasswordPrivacyTest(unittest.TestCase):
    PASSWORD = "s3cret-Passw0rd"

    def setUp(self):
        self.layout = Layout(document="<inventory-data/>", version="1.0")
        self.addCleanup(self.layout.remove)

    def test_password_is_not_readable_in_the_argument_list(self):
        proxy = Responder(["silent"])
        self.addCleanup(proxy.stop)
        cases = [
            ("-w", ["-w", self.PASSWORD]),
            ("-wPASSWORD", ["-w" + self.PASSWORD]),
            ("--ppasswd=", ["--ppasswd=" + self.PASSWORD]),
        ]
        emulated = False
        for label, password_args in cases:
            with self.subTest(label):
                args = ["agent/bin/client", "-i", "-l", service_url(unused_port()),
                        "-H", "127.0.0.1", "-p", str(proxy.port), "-U", "operator"] + password_args
                seen = len(proxy.requests)
                process = subprocess.Popen(args, executable=os.path.abspath(agent.CLIENT_BIN), cwd=self.layout.root,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 30
                    while len(proxy.requests) == seen and time.monotonic() < deadline and process.poll() is None:
                        time.sleep(0.05)
                    self.assertIsNone(process.poll(), "the agent ended before it was looked at")
                    self.assertEqual(len(proxy.requests), seen + 1, "the request did not reach the proxy")
                    with open("/proc/%d/cmdline" % process.pid, "rb") as f:
                        cmdline = f.read()
                finally:
                    process.kill()
                    stdout, stderr = process.communicate(timeout=30)
                if agent.emulated(cmdline):
                    emulated = True
                else:
                    self.assertIn(b"operator", cmdline)  # the list itself is still there
                    self.assertNotIn(self.PASSWORD.encode(), cmdline)
                self.assertNotIn(self.PASSWORD.encode(), stdout + stderr)
                self.assertIn(basic(b"operator", self.PASSWORD.encode()),
                              header_values(proxy.requests[-1], b"Proxy-Authorization"))
        if emulated:
            self.skipTest(agent.EMULATED_ARGUMENTS)

    def test_password_appears_in_no_output(self):
        accepting = Responder([ACCEPTED])
        self.addCleanup(accepting.stop)
        credentials = ["-U", "operator", "-w", self.PASSWORD]
        cases = [
            ("accepted", ["-i", "-l", accepting.url, "-H", "127.0.0.1", "-p", str(accepting.port)]),
            ("proxy refuses", ["-i", "-l", accepting.url, "-H", "127.0.0.1", "-p", str(unused_port())]),
            ("update through a refusing proxy", ["-u", "-l", accepting.url, "-H", "127.0.0.1",
                                                 "-p", str(unused_port())]),
            ("rejected option", ["-i", "-l", accepting.url, "-x"]),
            ("left-over argument", ["-i", "-l", accepting.url, "leftover"]),
            ("no mode", ["-l", accepting.url]),
        ]
        for label, args in cases:
            with self.subTest(label):
                result = self.layout.run(*(args + credentials))
                self.assertNotEqual(result.stdout + result.stderr, b"", "the case printed nothing")
                self.assertNotIn(self.PASSWORD.encode(), result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
