"""Hostile or broken services: every run ends with a clear report and a
non-zero status, within bounded memory, and leaves the inventory untouched."""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from agent import CLIENT_BIN, Layout
from support.answers import http_answer
from support.listeners import Responder, reset

RESPONSE_START = (
    b'<?xml version="1.0"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">'
    b'<soapenv:Body><ns1:setInventoryResponse xmlns:ns1="http://DefaultNamespace"><r>')
RESPONSE_END = b'</r></ns1:setInventoryResponse></soapenv:Body></soapenv:Envelope>'
REPORT = re.compile(rb'\A(SOAP 1\.1|Error -?\d+) fault: SOAP-ENV:\w+ \[no subcode\]\n"[^\n]+"\nDetail: [^\n]+\n\Z')
TOO_LONG = b'"End of file or no input: Answer longer than 16777216 bytes"'
# The agent holds at most the answer limit (16 MiB) and its copy.
MEMORY_LIMIT_KB = 64 * 1024
SEND_SECONDS = 60


def stream_for_a_while(conn, head, piece):
    """Sends head, then piece again and again until the agent hangs up."""
    conn.sendall(head)
    end = time.time() + SEND_SECONDS
    while time.time() < end:
        conn.sendall(piece)


def endless_answer(conn):
    stream_for_a_while(conn, b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + RESPONSE_START, b"A" * 65536)


def huge_answer(conn):
    size = 300 * 1024 * 1024
    head = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (
        size + len(RESPONSE_START) + len(RESPONSE_END))
    conn.sendall(head + RESPONSE_START)
    piece = b"A" * (1 << 20)
    for _ in range(size // len(piece)):
        conn.sendall(piece)
    conn.sendall(RESPONSE_END)


def endless_header(conn):
    stream_for_a_while(conn, b"HTTP/1.1 200 OK\r\n", b"X-Padding: " + b"a" * 100 + b"\r\n")


def endless_header_line(conn):
    stream_for_a_while(conn, b"HTTP/1.1 200 OK\r\nX-Padding: ", b"a" * 65536)


def reset_in_answer(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4000\r\n\r\n" + RESPONSE_START)
    time.sleep(0.2)
    reset(conn)


NESTING = 200000
DEEP = b"<a>" * NESTING + b"x" + b"</a>" * NESTING
DEEP_IN_RESULT = http_answer(RESPONSE_START + DEEP + RESPONSE_END)
DEEP_AFTER_RESPONSE = http_answer(
    RESPONSE_START + b"Success" + RESPONSE_END.replace(b"</soapenv:Body>", DEEP + b"</soapenv:Body>"))
ENTITIES = http_answer(
    b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">'
    + b"".join(b'<!ENTITY %c "%s">' % (ord("b") + i, (b"&%c;" % (ord("a") + i)) * 10) for i in range(8))
    + b']>' + RESPONSE_START[len(b'<?xml version="1.0"?>'):] + b"&i;" + RESPONSE_END)


class HostileServiceTest(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(document=b"<inventory>" + b"x" * 100 + b"</inventory>")
        self.addCleanup(self.layout.remove)

    def run_against(self, answer, document=None):
        """Runs an upload against a service that answers so; returns (status, stderr, peak RSS in KiB)."""
        if document is not None:
            self.layout.write_document(document)
        before = os.stat(self.layout.document_path)
        with open(self.layout.document_path, "rb") as f:
            content = f.read()
        responder = Responder([answer])
        self.addCleanup(responder.stop)
        # Output goes to files: the agent's peak memory is read when it is
        # reaped, so nothing may wait on a full pipe.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            agent = subprocess.Popen(["agent/bin/client", "-i", "-l", responder.url],
                                     executable=os.path.abspath(CLIENT_BIN), cwd=self.layout.root,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, usage = os.wait4(agent.pid, 0)
            agent.returncode = status
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        self.assertEqual(stdout, b"")
        after = os.stat(self.layout.document_path)
        self.assertEqual((after.st_mtime_ns, after.st_size), (before.st_mtime_ns, before.st_size))
        with open(self.layout.document_path, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertTrue(os.WIFEXITED(status), "ended by signal %d" % os.WTERMSIG(status) if os.WIFSIGNALED(status) else "")
        return os.WEXITSTATUS(status), stderr, usage.ru_maxrss

    def test_answers_without_end_are_cut_at_the_limit(self):
        announces_10_gb = b"HTTP/1.1 404 Not Found\r\nContent-Length: 9999999999\r\n\r\nnot found"
        for name, answer in [("endless body", endless_answer), ("huge body", huge_answer),
                             ("endless header", endless_header), ("error announcing 10 GB", announces_10_gb)]:
            with self.subTest(name):
                status, stderr, rss = self.run_against(answer)
                self.assertEqual(status, 2)
                self.assertRegex(stderr, REPORT)
                self.assertIn(TOO_LONG, stderr)
                self.assertLess(rss, MEMORY_LIMIT_KB)

    def test_broken_headers_fail_cleanly(self):
        for name, answer in [("header line without end", endless_header_line),
                             ("reset in the answer", reset_in_answer)]:
            with self.subTest(name):
                status, stderr, rss = self.run_against(answer)
                self.assertEqual(status, 2)
                self.assertRegex(stderr, REPORT)
                self.assertLess(rss, MEMORY_LIMIT_KB)

    def test_deep_nesting(self):
        # Markup inside the result is its text, so the service did not say
        # "Success"; after the response it is an element the contract does
        # not know.
        for name, answer, status, start in [
                ("in the result", DEEP_IN_RESULT, 5, b"ERROR (5): <a><a><a>"),
                ("after the response", DEEP_AFTER_RESPONSE, 2,
                 b'SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"Validation constraint violation: tag name')]:
            with self.subTest(name):
                got, stderr, rss = self.run_against(answer)
                self.assertEqual(got, status)
                self.assertTrue(stderr.startswith(start), stderr[:200])
                self.assertLess(rss, MEMORY_LIMIT_KB)

    def test_entities_are_not_expanded(self):
        status, stderr, rss = self.run_against(ENTITIES)
        self.assertNotEqual(status, 0)
        self.assertNotIn(b"aaaaaaaaaa", stderr)
        self.assertLess(rss, MEMORY_LIMIT_KB)

    def test_reset_while_the_request_is_written(self):
        def read_a_little_then_reset(conn):
            conn.recv(4096)
            reset(conn)
        # The responder reads the whole request before it acts; a reset
        # midway needs a listener of its own.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        self.layout.write_document(b"<inventory>" + b"y" * (32 * 1024 * 1024) + b"</inventory>")
        before = os.stat(self.layout.document_path)
        agent = subprocess.Popen(["agent/bin/client", "-i", "-l", "http://127.0.0.1:%d/axis/Plovik" % listener.getsockname()[1]],
                                 executable=os.path.abspath(CLIENT_BIN), cwd=self.layout.root,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        conn, _ = listener.accept()
        read_a_little_then_reset(conn)
        stdout, stderr = agent.communicate(timeout=60)
        self.assertEqual((agent.returncode, stdout), (2, b""))
        self.assertRegex(stderr, REPORT)
        self.assertRegex(stderr, b'"End of file or no input: (Connection reset by peer|Broken pipe)"')
        self.assertEqual(os.stat(self.layout.document_path).st_mtime_ns, before.st_mtime_ns)


if __name__ == "__main__":
    unittest.main()
