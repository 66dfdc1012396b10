"""Endpoints with a connection step of their own: https (no TLS), an empty host (standard streams), and a
peer that drops the connection while the request is being written."""
import os
import socket
import subprocess
import unittest

import agent
from agent import Layout
from netns_scenario import run_in_namespace, skip_without_namespaces
from support.agent_requests import inventory_request_body
from support.answers import ACCEPTED, result_answer
from support.console import SEND_FAILURES, SUCCESS, UP_TO_DATE
from support.listeners import Responder
NO_TLS = (b"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"
          b"\"OpenSSL not installed: recompile with -DWITH_OPENSSL\"\n"
          b"Detail: [no detail]\n")


class HttpsTest(unittest.TestCase):
    """Runs in a namespace of its own, where port 80 of 127.0.0.1 is free to listen on."""

    def setUp(self):
        skip_without_namespaces(self)

    def test_https_endpoint_is_connected_then_dropped(self):
        cases = [
            ("named port", ["-l", "https://127.0.0.1:{service_port}/axis/Plovik"], "service"),
            ("upper case scheme", ["-l", "HTTPS://127.0.0.1:{service_port}/axis/Plovik"], "service"),
            ("mixed case scheme", ["-l", "hTTpS://127.0.0.1:{service_port}/axis/Plovik"], "service"),
            ("no port: 80", ["-l", "https://127.0.0.1/axis/Plovik"], "port80"),
            ("through a proxy", ["-l", "https://service.example:8443/axis/Plovik", "-H", "127.0.0.1",
                                 "-p", "{proxy_port}"], "proxy"),
            ("update mode", ["-u", "-l", "https://127.0.0.1:{service_port}/axis/Plovik"], "service"),
        ]
        answer = [ACCEPTED]
        listeners = {"service": {"answers": answer}, "proxy": {"answers": answer},
                     "port80": {"answers": answer, "port": 80}}
        runs = [dict(args=(args if args[0] == "-u" else ["-i"] + args), listeners=listeners)
                for _, args, _ in cases]
        for (label, _, reached), result in zip(cases, run_in_namespace(runs)):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (2, b"", NO_TLS))
                for name, seen in result["listeners"].items():
                    self.assertEqual(seen["requests"], [b""] if name == reached else [], name)


class Ipv4ResolutionTest(unittest.TestCase):
    """Host names resolve to IPv4 addresses only: a private /etc/hosts names both loopback addresses, and a
    listener on [::1] at the service's port sees any connection that goes there."""

    HOSTS = ("127.0.0.1 localhost\n"
             "::1 both-first-v6.test\n127.0.0.1 both-first-v6.test\n"
             "127.0.0.1 both-first-v4.test\n::1 both-first-v4.test\n"
             "fd00::9 only-v6.test\n")

    def setUp(self):
        skip_without_namespaces(self)

    def test_name_with_both_addresses_connects_over_ipv4(self):
        cases = [
            ("::1 listed first", ["-l", "http://both-first-v6.test:{service_port}/axis/Plovik"], 0),
            ("127.0.0.1 listed first", ["-l", "http://both-first-v4.test:{service_port}/axis/Plovik"], 0),
            ("proxy named so", ["-l", "http://service.example:8888/axis/Plovik", "-H", "both-first-v6.test",
                                "-p", "{service_port}"], 0),
            ("name with an IPv6 address only", ["-l", "http://only-v6.test:{service_port}/axis/Plovik"], 2),
        ]
        answer = {"service": {"answers": [ACCEPTED]}}
        runs = [dict(args=["-i"] + args, listeners=answer, ipv6_watch="service") for _, args, _ in cases]
        for (label, _, status), result in zip(cases, run_in_namespace(runs, hosts=self.HOSTS)):
            with self.subTest(label):
                self.assertEqual(result["ipv6_peers"], 0)
                self.assertEqual(result["returncode"], status, result["stderr"])
                peers = result["listeners"]["service"]["peers"]
                if status == 0:
                    self.assertEqual((result["stdout"], result["stderr"]), (SUCCESS, b""))
                    self.assertEqual([peer[0] for peer in peers], ["127.0.0.1"])
                else:
                    self.assertEqual(peers, [])
                    self.assertTrue(result["stderr"].startswith(b"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"),
                                    result["stderr"])
                    self.assertIn(b"get host by name failed in tcp_connect()", result["stderr"])


class EmptyHostTest(unittest.TestCase):
    """No host, no connection: the request goes to standard output, the answer comes from standard input."""

    def run_with_input(self, layout, args, stdin):
        return subprocess.run(["agent/bin/client"] + args, executable=os.path.abspath(agent.CLIENT_BIN),
                              cwd=layout.root, input=stdin, capture_output=True, timeout=60)

    def test_request_on_stdout_and_answer_from_stdin(self):
        layout = Layout(document="plain inventory text")
        self.addCleanup(layout.remove)
        # A service would see a connection if the agent made one anyway.
        watcher = Responder([ACCEPTED])
        self.addCleanup(watcher.stop)
        # With an http URL the runtime may put its HTTP request header in front of the envelope.
        cases = [
            ("empty URL", ["-l", ""], True),
            ("--url=", ["--url="], True),
            ("no binding either", ["-l", "", "-n", "nosuch0"], True),
            ("scheme without host", ["-l", "http:///axis/Plovik"], False),
        ]
        expected = inventory_request_body(b"plain inventory text") + SUCCESS
        for label, args, whole in cases:
            with self.subTest(label):
                result = self.run_with_input(layout, ["-i"] + args, ACCEPTED)
                self.assertEqual(result.returncode, 0, result.stderr)
                if whole:
                    self.assertEqual(result.stdout, expected)
                else:
                    self.assertTrue(result.stdout.endswith(expected), result.stdout)
                self.assertEqual(result.stderr, b"")
        self.assertEqual(watcher.peers, [])

    def test_answer_read_from_stdin_decides_the_outcome(self):
        layout = Layout(document="doc", version="1.0")
        self.addCleanup(layout.remove)
        cases = [
            ("refused inventory", ["-i"], result_answer("setInventory", "Duplicate"), 5,
             b"ERROR (5): Duplicate.\n"),
            ("current version", ["-u"], result_answer("getAgentVersion", "1.0"), 0,
             UP_TO_DATE),
        ]
        for label, mode, answer, status, message in cases:
            with self.subTest(label):
                result = self.run_with_input(layout, mode + ["-l", ""], answer)
                self.assertEqual((result.returncode, result.stderr), (status, message))
                self.assertTrue(result.stdout.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'), result.stdout)


class DatagramTest(unittest.TestCase):
    def test_datagram_endpoint_is_never_bound(self):
        # A bound socket would fail at once with status 50 for this name; a
        # datagram socket goes out unbound and then waits for an answer.
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(20)
        self.addCleanup(listener.close)
        layout = Layout(document=b"datagram inventory")
        self.addCleanup(layout.remove)
        url = "soap.udp://127.0.0.1:%d/axis/Plovik" % listener.getsockname()[1]
        run = subprocess.Popen(["agent/bin/client", "-i", "-l", url, "-n", "nosuch0"],
                               executable=os.path.abspath(agent.CLIENT_BIN), cwd=layout.root,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(run.stderr.close)
        self.addCleanup(run.stdout.close)
        try:
            datagram, peer = listener.recvfrom(65536)
        finally:
            still_running = run.poll() is None
            run.kill()
            run.wait()
        self.assertTrue(still_running, run.stderr.read())
        self.assertEqual(peer[0], "127.0.0.1")
        self.assertIn(b"<inventory>datagram inventory</inventory>", datagram)


class PeerClosesTest(unittest.TestCase):
    def test_closed_connection_ends_the_call_not_the_process(self):
        layout = Layout(document=b"<item>x</item>\n" * (8 * 1024 * 1024 // 15))
        self.addCleanup(layout.remove)
        # Whether the failed write is reported as a reset or as a broken pipe (the signal) depends on timing:
        # a few attempts.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                service = Responder(["close"])
                self.addCleanup(service.stop)
                result = layout.run("-i", "-l", service.url)
                self.assertEqual(result.returncode, 2, "ended by signal %d" % -result.returncode
                                 if result.returncode < 0 else result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertIn(result.stderr, SEND_FAILURES)
                self.assertEqual(len(service.peers), 1)

if __name__ == "__main__":
    unittest.main()
