"""The real agent against an Apache Axis 1.4 server (RPC/encoded, java:RPC).

setUpClass compiles the Java service of this folder (PlovikService) and its
launcher against Debian's Axis jars, and starts Axis's SimpleAxisServer on a
free port of 127.0.0.1 with the deployment in server-config.wsdd (service
"Plovik", endpoint http://127.0.0.1:<port>/axis/services/Plovik). Every test
writes the service's answers into its state directory before it runs the
agent, and reads back what the service received: the calls it served and the
inventories it saved (one ISO-8859-1 byte per character, so the document's
own bytes when it arrived intact).

The agent reaches the server through a loopback relay that keeps the bytes
of every exchange, so that a failing check shows what went over the wire.
"""
import glob
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from agent import Layout  # noqa: E402
from support.console import (INVALID_VERSION, NO_ANSWER, NO_LINK, NO_VERSION, OUT_OF_DATE, SUCCESS,  # noqa: E402
                             UP_TO_DATE, VERSION_FILE_NOT_FOUND, refused_answer)
from support.listeners import accept_each, in_thread, listening_socket  # noqa: E402

JAVA_DIR = "/usr/share/java"
REQUIRED_JARS = ["axis.jar", "jaxrpc.jar", "saaj.jar", "commons-logging.jar", "commons-discovery.jar",
                 "wsdl4j.jar"]
OPTIONAL_JARS = ["javax.activation.jar", "javax.mail.jar"]  # keep Axis from warning about attachments
JAVA_SOURCES = ["PlovikService.java", "LoopbackAxisServer.java"]
SERVICE_PATH = "/axis/services/Plovik"

LINK = "http://127.0.0.1/agent/update?os=0&file=client-1.0.1.tar.gz&sig=<a1>"


def properties_text(answers):
    """answers: {operation: (kind, text)} as a Java properties file, every special character escaped."""
    def escape(s):
        return "".join(c if c.isascii() and c.isalnum() else "\\u%04x" % ord(c) for c in s)
    lines = []
    for operation, (kind, text) in answers.items():
        lines.append("%s.kind=%s" % (operation, kind))
        if text is not None:
            lines.append("%s=%s" % (operation, escape(text)))
    return "\n".join(lines) + "\n"


def shorten(data, head=1500, tail=400):
    if len(data) <= head + tail:
        return bytes(data)
    return bytes(data[:head]) + b"\n... [%d bytes left out] ...\n" % (len(data) - head - tail) + bytes(data[-tail:])


class RecordingRelay:
    """Accepts loopback connections and forwards each to the Axis server, keeping both directions' bytes."""

    kept = 0

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = listening_socket(backlog=16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.exchanges = []
        in_thread(accept_each, self.listener, lambda client: in_thread(self._serve, client))

    @staticmethod
    def _pump(src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                record.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _serve(self, client):
        exchange = (bytearray(), bytearray())
        with self.lock:
            self.exchanges.append(exchange)
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            upstream.settimeout(None)
        except OSError as e:
            exchange[1].extend(b"[relay could not reach the Axis server: %s]" % str(e).encode())
            client.close()
            return
        back = in_thread(self._pump, upstream, client, exchange[1])
        self._pump(client, upstream, exchange[0])
        back.join(120)
        client.close()
        upstream.close()
        # AXIS_ANSWERS_DIR keeps every answer of the server as a file, e.g.
        # to seed the answer fuzzer with real answers.
        keep = os.environ.get("AXIS_ANSWERS_DIR")
        if keep:
            with self.lock:
                RecordingRelay.kept += 1
                name = "answer-%d-%d.http" % (os.getpid(), RecordingRelay.kept)
            with open(os.path.join(keep, name), "wb") as f:
                f.write(bytes(exchange[1]))

    def reset(self):
        with self.lock:
            self.exchanges = []

    def describe(self):
        with self.lock:
            exchanges = list(self.exchanges)
        parts = []
        for n, (request, response) in enumerate(exchanges, 1):
            parts.append("--- exchange %d: agent sent %d bytes:\n%r\n--- Axis answered %d bytes:\n%r"
                         % (n, len(request), shorten(request), len(response), shorten(response)))
        return "\n".join(parts) or "--- no connection reached the relay"

    def close(self):
        self.listener.close()


class AxisInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        java, javac = shutil.which("java"), shutil.which("javac")
        missing = [j for j in REQUIRED_JARS if not os.path.exists(os.path.join(JAVA_DIR, j))]
        if not java or not javac or missing:
            raise RuntimeError("the Axis interoperability tests need java, javac (openjdk-17-jdk-headless) and "
                               "libaxis-java; missing: %s" % ", ".join(
                                   [n for n, p in (("java", java), ("javac", javac)) if not p] + missing))
        jars = [os.path.join(JAVA_DIR, j) for j in REQUIRED_JARS + OPTIONAL_JARS
                if os.path.exists(os.path.join(JAVA_DIR, j))]

        cls.work = tempfile.mkdtemp(prefix="client-axis-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.state = os.path.join(cls.work, "state")
        classes = os.path.join(cls.work, "classes")
        os.makedirs(cls.state)
        os.makedirs(classes)
        shutil.copy(os.path.join(HERE, "server-config.wsdd"), cls.work)

        # Class files of release 8: Axis 1.4 reads the parameter names from the byte code and does not
        # know the constant pool entries of later releases. -g keeps those names.
        subprocess.run([javac, "--release", "8", "-g", "-nowarn", "-d", classes, "-cp", ":".join(jars)]
                       + [os.path.join(HERE, s) for s in JAVA_SOURCES],
                       check=True, capture_output=True, timeout=300)

        cls.server_log = open(os.path.join(cls.work, "server.log"), "wb")
        cls.addClassCleanup(cls.server_log.close)
        cls.server = subprocess.Popen(
            [java, "-Djava.net.preferIPv4Stack=true", "-Dplovik.dir=" + cls.state,
             "-cp", ":".join([classes] + jars), "LoopbackAxisServer"],
            cwd=cls.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.server_log)
        cls.addClassCleanup(cls._stop_server)
        cls.port = cls._read_port(cls.server, 120)
        cls.relay = RecordingRelay(cls.port)
        cls.addClassCleanup(cls.relay.close)

    @classmethod
    def _read_port(cls, server, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready = select.select([server.stdout], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(server.stdout.fileno(), 256) if ready else b""
            if not chunk:
                cls.server_log.flush()
                with open(cls.server_log.name, "rb") as f:
                    log = f.read().decode("utf-8", "replace")
                raise RuntimeError("the Axis server did not start (got %r):\n%s" % (line, log))
            line += chunk
        word, port = line.split()[:2]
        if word != b"listening":
            raise RuntimeError("unexpected first line from the Axis server: %r" % line)
        return int(port)

    @classmethod
    def _stop_server(cls):
        try:
            cls.server.stdin.close()  # the launcher stops Axis when its input ends
            cls.server.wait(20)
        except subprocess.TimeoutExpired:
            cls.server.kill()
            cls.server.wait(20)
        cls.server.stdout.close()

    # -- helpers ---------------------------------------------------------------------------------------

    def setUp(self):
        self.layout = None

    def tearDown(self):
        if self.layout is not None:
            self.layout.remove()

    def serve(self, **answers):
        """Sets the service's answers ({operation: (kind, text)}) and forgets earlier calls."""
        for path in glob.glob(os.path.join(self.state, "inventory-*.bin")) + [os.path.join(self.state, "calls.log")]:
            if os.path.exists(path):
                os.remove(path)
        with open(os.path.join(self.state, "answers.properties"), "w", encoding="utf-8") as f:
            f.write(properties_text(answers))
        self.relay.reset()

    def calls(self):
        path = os.path.join(self.state, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [tuple(line.rstrip("\n").split("\t", 1)) for line in f]

    def received(self):
        paths = glob.glob(os.path.join(self.state, "inventory-*.bin"))
        paths.sort(key=lambda p: int(os.path.basename(p)[len("inventory-"):-len(".bin")]))
        result = []
        for path in paths:
            with open(path, "rb") as f:
                result.append(f.read())
        return result

    def run_agent(self, *args, document=None, version="1.0.0\n", path=SERVICE_PATH, direct=False):
        if self.layout is not None:
            self.layout.remove()
        self.layout = Layout(document=document, version=version)
        port = self.port if direct else self.relay.port
        return self.layout.run("-l", "http://127.0.0.1:%d%s" % (port, path), *args, timeout=120)

    def wire(self):
        return "\n" + self.relay.describe()

    def assert_outcome(self, result, status, stdout, stderr):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr), self.wire())

    def assert_same_bytes(self, expected, actual):
        if expected == actual:
            return
        at = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b), min(len(expected), len(actual)))
        self.fail("the service received %d bytes instead of the %d of the document; first difference at "
                  "offset %d: expected %r, received %r%s"
                  % (len(actual), len(expected), at, expected[max(at - 20, 0):at + 20],
                     actual[max(at - 20, 0):at + 20], self.wire()))

    # -- inventory mode --------------------------------------------------------------------------------

    def test_accepted_inventory_arrives_byte_for_byte(self):
        markup = (b'<?xml version="1.0" encoding="ISO-8859-1"?>\r\n'
                  b'<inventory school="A & B">\n'
                  b'\t<item name=\'disk\' note="5 < 6 > 4">&amp; &lt;kept&gt; &#13; ]]></item>\r\n'
                  b'\t<![CDATA[if (a < b && c > d) { s = "q"; }]]>\r\r\n\n'
                  b'</inventory>\n')
        latin1 = b"<names>" + bytes(range(0xA0, 0x100)) + b"</names>\n"
        line = (b'<package name="pacote-%07d" vendor="Ferreira & Irm\xe3os" size="<1 MB>">\t"\xe7\xe3\xe9\xfc\xff"'
                b'\r\n</package>\n')
        large = b"".join(line % i for i in range((4 << 20) // len(line % 0) + 1))[:4 << 20]
        cases = [
            ("markup, tabs, quotes and line ends", markup),
            ("Latin-1 bytes 0xA0 to 0xFF", latin1),
            ("empty document", b""),
            ("4 MiB document", large),
        ]
        for name, document in cases:
            with self.subTest(name):
                self.serve(setInventory=("value", "Success"))
                result = self.run_agent("-i", "-I", "12345678", document=document)
                self.assert_outcome(result, 0, SUCCESS, b"")
                self.assertEqual(self.calls(), [("setInventory(String)", "length %d" % len(document))], self.wire())
                received = self.received()
                self.assertEqual(len(received), 1, self.wire())
                self.assert_same_bytes(document, received[0])

    def test_refused_inventory_shows_the_answer(self):
        for answer in ["Inventory refused", "success", "Success ", "Error: school 12345678 <unknown> & closed"]:
            with self.subTest(answer=answer):
                self.serve(setInventory=("value", answer))
                result = self.run_agent("-i", "-I", "12345678", document=b"<inventory/>\n")
                self.assert_outcome(result, 5, b"", refused_answer(answer.encode()))
                self.assertEqual(self.received(), [b"<inventory/>\n"], self.wire())

    # -- update mode -----------------------------------------------------------------------------------

    def test_update_check(self):
        cases = [
            # name, local version file, service version, status, stdout, stderr, calls after getAgentVersion
            ("same version", "1.0.0\n", "1.0.0", 0, b"", UP_TO_DATE, []),
            ("same long version", "  2.3.4-rc10 beta\n", "2.3.4-rc10", 0, b"", UP_TO_DATE, []),
            ("newer on the service", "1.0.0\n", "1.0.1", 4, LINK.encode() + b"\n", OUT_OF_DATE,
             [("getUpdateLink(int)", "0")]),
            ("older on the service", "1.0.0\n", "0.9.9", 4, LINK.encode() + b"\n", OUT_OF_DATE,
             [("getUpdateLink(int)", "0")]),
            ("empty version string", "1.0.0\n", "", 4, LINK.encode() + b"\n", OUT_OF_DATE,
             [("getUpdateLink(int)", "0")]),
            ("Invalid version", "1.0.0\n", "Invalid version", 8, b"", INVALID_VERSION, []),
            ("Version file not found", "1.0.0\n", "Version file not found", 9, b"", VERSION_FILE_NOT_FOUND, []),
        ]
        for name, local, remote, status, stdout, stderr, more_calls in cases:
            with self.subTest(name):
                self.serve(getAgentVersion=("value", remote), getUpdateLink=("value", LINK))
                result = self.run_agent("-u", version=local)
                self.assert_outcome(result, status, stdout, stderr)
                self.assertEqual(self.calls(), [("getAgentVersion(int)", "0")] + more_calls, self.wire())

    def test_endpoint_paths(self):
        # Axis serves the deployment under /axis/services/<name>; under any other path it dispatches
        # by the namespace of the body's request element, so the agent's own default path works too.
        for path in [SERVICE_PATH, "/axis/Plovik"]:
            with self.subTest(path=path):
                self.serve(getAgentVersion=("value", "1.0.0"))
                result = self.run_agent("-u", path=path, direct=True)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", UP_TO_DATE))
                self.assertEqual(self.calls(), [("getAgentVersion(int)", "0")])

    # -- results without a value and faults ------------------------------------------------------------

    def test_absent_results(self):
        cases = [
            ("no version", ["-u"], dict(getAgentVersion=("absent", None)), 7, b"", NO_VERSION),
            ("no update link", ["-u"], dict(getAgentVersion=("value", "1.0.1"), getUpdateLink=("absent", None)),
             10, b"", OUT_OF_DATE + NO_LINK),
            ("no inventory answer", ["-i", "-I", "12345678"], dict(setInventory=("absent", None)), 5, b"", NO_ANSWER),
        ]
        for name, args, answers, status, stdout, stderr in cases:
            with self.subTest(name):
                self.serve(**answers)
                result = self.run_agent(*args, document=b"<inventory/>\n")
                self.assert_outcome(result, status, stdout, stderr)

    def test_service_faults(self):
        reason = "Inventory store <db1> & its replica are unavailable"
        server_fault = ('SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\n"%s"\n' % reason).encode()
        # A plain Java exception: Axis reports it as Server.userException with the exception as the
        # reason and its stack trace, several lines long, as the detail.
        user_exception = ('SOAP 1.1 fault: SOAP-ENV:Server.userException [no subcode]\n"java.lang.Exception: %s"\n'
                          % reason).encode()
        cases = [
            # name, arguments, answers, what precedes the report, its first two lines, an AxisFault of the service's own
            ("setInventory fails", ["-i", "-I", "12345678"], dict(setInventory=("fault", reason)), b"",
             server_fault, True),
            ("getAgentVersion fails", ["-u"], dict(getAgentVersion=("fault", reason)), b"", server_fault, True),
            ("getUpdateLink fails", ["-u"], dict(getAgentVersion=("value", "1.0.1"), getUpdateLink=("fault", reason)),
             OUT_OF_DATE, server_fault, True),
            ("setInventory throws", ["-i", "-I", "12345678"], dict(setInventory=("exception", reason)), b"",
             user_exception, False),
        ]
        for name, args, answers, before, report, own_fault in cases:
            with self.subTest(name):
                self.serve(**answers)
                result = self.run_agent(*args, document=b"<inventory/>\n")
                self.assertEqual((result.returncode, result.stdout), (2, b""), self.wire())
                self.assertEqual(result.stderr[:len(before + report)], before + report, self.wire())
                detail = result.stderr[len(before + report):]
                if own_fault:  # sent without details
                    self.assertEqual(detail, b"Detail: [no detail]\n", self.wire())
                else:
                    self.assertRegex(detail, rb"\ADetail: <[^>]*stackTrace[^>]*>java\.lang\.Exception: ", self.wire())


if __name__ == "__main__":
    unittest.main()
