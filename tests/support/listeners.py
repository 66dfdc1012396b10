"""Scripted loopback services: they record every request's exact bytes and answer with exact bytes.

Each runs in a thread of the test process. Responder notes a request whose
body is shorter or longer than its Content-Length, and its stop() fails with
what was wrong.
"""
import socket
import struct
import threading

from support.agent_requests import REQUEST_END, header_values

# The agent sends its whole request at once: a body that stops this long
# before its Content-Length, or that has ended its envelope before it, is
# shorter than it declares.
BODY_WAIT = 5
# After the answer the agent closes the connection; bytes that come before
# that lie beyond the body's Content-Length.
CLOSE_WAIT = 3


def service_url(port, host="127.0.0.1"):
    """The service URL at host (an IPv6 address in brackets) and port, on the service's default path."""
    return "http://%s:%d/axis/Plovik" % ("[%s]" % host if ":" in host else host, port)


def listening_socket(host="127.0.0.1", port=0, backlog=8, reuse=False, receive_buffer=None):
    """A TCP socket listening at host:port (port 0: one chosen at random); receive_buffer sets the size of the
    receive buffer that its connections start with."""
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if reuse:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((host, port))
    sock.listen(backlog)
    return sock


def in_thread(target, *args):
    """Runs target(*args) in a daemon thread; returns the thread."""
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def accept_each(sock, handle):
    """Hands every connection that sock accepts to handle(conn), until sock is closed."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        handle(conn)


def serve_one(sock, handle, close_listener=False):
    """Hands the one connection that sock accepts to handle(conn), which a connection error ends, then closes
    it; with close_listener, sock is closed as soon as the connection is accepted."""
    try:
        conn, _ = sock.accept()
    except OSError:
        return
    finally:
        if close_listener:
            sock.close()
    try:
        handle(conn)
    except OSError:
        pass
    conn.close()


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
        self._sock = listening_socket(port=port, reuse=True)
        self.port = self._sock.getsockname()[1]
        self.url = service_url(self.port)
        self._stop = threading.Event()
        self._held = []
        self._thread = in_thread(self._serve)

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
        self._sock = listening_socket(host, port)
        self.port = self._sock.getsockname()[1]
        self.url = service_url(self.port, host)
        self.accepted = []
        in_thread(accept_each, self._sock, self.accepted.append)

    def stop(self):
        self._sock.close()
        for conn in self.accepted:
            conn.close()


class OneCallService:
    """Answers one connection and stops listening before it answers, so a later connect is refused."""

    def __init__(self, answer):
        self.requests = []
        self._sock = listening_socket(backlog=1)
        self._sock.settimeout(30)
        self.url = service_url(self._sock.getsockname()[1])
        self._answer = answer
        self._thread = in_thread(serve_one, self._sock, self._answer_request, True)

    def _answer_request(self, conn):
        self.requests.append(read_request(conn))
        conn.sendall(self._answer)
        conn.shutdown(socket.SHUT_WR)

    def stop(self):
        self._sock.close()
        self._thread.join(5)


class AnswerAfterHeader:
    """A peer that reads only the request header, then acts at once: act(conn, header, stopping), where stopping is
    an Event set when the peer is stopped.

    Its receive buffer is small and it reads no body before it acts, so the
    agent is still sending a large request when the peer answers.
    """

    def __init__(self, act):
        self.act = act
        self.head = b""
        self.stopping = threading.Event()
        self._sock = listening_socket(backlog=1, receive_buffer=4096)
        self._sock.settimeout(60)
        self.port = self._sock.getsockname()[1]
        self._thread = in_thread(serve_one, self._sock, self._act_after_header)

    def _act_after_header(self, conn):
        conn.settimeout(60)
        while b"\r\n\r\n" not in self.head:
            chunk = conn.recv(1)
            if not chunk:
                break
            self.head += chunk
        self.act(conn, self.head, self.stopping)

    def stop(self):
        self.stopping.set()
        self._thread.join(60)
        self._sock.close()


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
    """The Content-Length of a request's header (the last one; 0 without one)."""
    values = header_values(head, b"Content-Length")
    return int(values[-1]) if values else 0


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
