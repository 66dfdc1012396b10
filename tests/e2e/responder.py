"""Scripted loopback service for end-to-end tests.

Accepts connections on 127.0.0.1, records every request's exact bytes and
answers each with the exact bytes it was given. Runs in a thread of the test
process. A request whose body is shorter or longer than its Content-Length
is noted, and stop() fails with what was wrong.
"""
import errno
import os
import socket
import struct
import threading

# The agent sends its whole request at once: a body that stops this long
# before its Content-Length, or that has ended its envelope before it, is
# shorter than it declares.
BODY_WAIT = 5
# After the answer the agent closes the connection; bytes that come before
# that lie beyond the body's Content-Length.
CLOSE_WAIT = 3


def http_answer(body, status="200 OK", content_type="text/xml; charset=utf-8", extra=b""):
    """An HTTP/1.1 answer with Content-Length around the given body bytes."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = "HTTP/1.1 %s\r\n" % status
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\nConnection: close\r\n" % len(body)
    return head.encode("ascii") + extra + b"\r\n" + body


def envelope(body_xml, envelope_ns="http://schemas.xmlsoap.org/soap/envelope/", header_xml="",
             prefix="soapenv"):
    """A SOAP answer envelope holding body_xml in its Body; prefix is bound to envelope_ns."""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<{p}:Envelope xmlns:{p}="%s" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">%s'
        '<{p}:Body>%s</{p}:Body></{p}:Envelope>'.format(p=prefix) % (envelope_ns, header_xml, body_xml)
    )


REQUEST_START = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<SOAP-ENV:Envelope'
    b' xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"'
    b' xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/"'
    b' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
    b' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
    b' xmlns:ns1="http://DefaultNamespace">'
    b'<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">')
REQUEST_END = b'</SOAP-ENV:Body></SOAP-ENV:Envelope>'


def request_body(request_element):
    """The exact request body the agent sends around the given request element."""
    return REQUEST_START + request_element + REQUEST_END


def inventory_request_body(content):
    """The exact body of a setInventory request whose inventory element holds content."""
    return request_body(b"<ns1:setInventory><inventory>" + content + b"</inventory></ns1:setInventory>")


def split_request(request):
    """A recorded request as (its header lines, its body)."""
    head, _, body = request.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def refused_report():
    """The agent's whole report for a connection that nothing accepts."""
    return (b'SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"%s"\nDetail: connect failed in tcp_connect()\n'
            % os.strerror(errno.ECONNREFUSED).encode())


def result_answer(operation, value, child=None):
    """The answer of an operation whose result child holds value (None: no child)."""
    if child is None:
        child = operation + "Return"
    if value is None:
        inner = ""
    else:
        inner = '<%s xsi:type="xsd:string">%s</%s>' % (child, value, child)
    return http_answer(envelope(
        '<ns1:%sResponse soapenv:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" '
        'xmlns:ns1="http://DefaultNamespace">%s</ns1:%sResponse>' % (operation, inner, operation)))


class Responder:
    """Answers the i-th connection with answers[i] (the last one repeats).

    An answer is bytes, a callable given the connection once the request is
    read, or one of the modes "silent" (read the request, never
    answer, keep the connection open until stopped), "hangup" (read the
    request, then close without answering) and "close" (close at once
    without reading).
    """

    def __init__(self, answers, port=0):
        self.answers = list(answers)
        self.requests = []
        self.problems = []
        self.peers = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/axis/Plovik" % self.port
        self._stop = threading.Event()
        self._held = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self._sock.settimeout(0.2)
        index = 0
        while not self._stop.is_set():
            try:
                conn, peer = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self.answers[min(index, len(self.answers) - 1)]
            index += 1
            self.peers.append(peer)
            if answer == "close":
                self.requests.append(b"")
                conn.close()
                continue
            request, problem = receive_request(conn)
            self.requests.append(request)
            self.note(problem)
            if answer == "silent":
                self._held.append(conn)
                continue
            if answer == "hangup":
                conn.close()
                continue
            if callable(answer):
                # A scripted behaviour of its own: it writes to the
                # connection as it likes; errors end it.
                try:
                    answer(conn)
                except OSError:
                    pass
                conn.close()
                continue
            try:
                conn.sendall(answer)
                conn.shutdown(socket.SHUT_WR)
                beyond = bytes_beyond(conn, CLOSE_WAIT)
            except OSError:
                beyond = b""
            if beyond:
                self.requests[-1] += beyond
                self.note(excess(declared_length(request.partition(b"\r\n\r\n")[0]), beyond))
            conn.close()

    def note(self, problem):
        if problem:
            self.problems.append("request %d: %s" % (len(self.requests), problem))

    def stop(self):
        """Stops listening; raises AssertionError when a request was framed wrongly (once)."""
        self._stop.set()
        self._thread.join(5)
        self._sock.close()
        for conn in self._held:
            conn.close()
        problems, self.problems = self.problems, []
        if problems:
            raise AssertionError("the scripted service on port %d: %s" % (self.port, "; ".join(problems)))


class HoldingListener:
    """Accepts connections at host:port (port 0: one chosen at random) and holds them, unread, until stopped."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.bind((host, port))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self.url = "http://%s:%d/axis/Plovik" % (host if family == socket.AF_INET else "[%s]" % host, self.port)
        self.accepted = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def stop(self):
        self._sock.close()
        for conn in self.accepted:
            conn.close()


def reset(conn):
    """Drops the connection with a reset instead of an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def unused_port():
    """A loopback port that nothing listens on (bound, then released)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def read_request(conn):
    """Reads one HTTP request: its header and as many body bytes as it declares."""
    return receive_request(conn)[0]


def receive_request(conn):
    """Reads one HTTP request as read_request() does; returns it and what was wrong with its framing (a body
    shorter or longer than its Content-Length), or None."""
    conn.settimeout(30)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data, None
            data += chunk
    except (socket.timeout, OSError):
        return data, None
    head, _, body = data.partition(b"\r\n\r\n")
    length = declared_length(head)
    conn.settimeout(BODY_WAIT)
    ended = "nothing more came within %d s" % BODY_WAIT
    try:
        while len(body) < length:
            if body.endswith(REQUEST_END):
                ended = "its envelope ended there"
                break
            chunk = conn.recv(1 << 20)
            if not chunk:
                ended = "the connection was closed"
                break
            body += chunk
    except (socket.timeout, OSError):
        pass
    conn.settimeout(30)
    request = head + b"\r\n\r\n" + body
    if len(body) < length:
        return request, ("the body ends after %d bytes, %d short of its Content-Length of %d (%s)"
                         % (len(body), length - len(body), length, ended))
    if len(body) > length:
        return request, excess(length, body[length:])
    beyond = bytes_beyond(conn, 0)
    if beyond:
        return request + beyond, excess(length, beyond)
    return request, None


def declared_length(head):
    """The Content-Length of a request's header (0 without one)."""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return length


def excess(length, beyond):
    """The account of bytes that came after a body of the given Content-Length."""
    return "%d byte%s came after the body's Content-Length of %d: %r" % (
        len(beyond), "" if len(beyond) == 1 else "s", length, beyond[:40])


def bytes_beyond(conn, wait):
    """The bytes the peer sends until it closes or wait seconds pass (0: those already there)."""
    beyond = b""
    previous = conn.gettimeout()
    conn.settimeout(wait)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            beyond += chunk
    except OSError:
        pass
    finally:
        conn.settimeout(previous)
    return beyond
