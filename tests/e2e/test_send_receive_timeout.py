"""The 300-second time-outs: a service that takes the request and never answers, and one that accepts the
connection and never reads a request far larger than the socket buffers.

Both cases wait out the real 300 s. They start together when the suite starts, each in a thread of its own,
so that the suite takes one wait, not two.
"""
import threading
import time
import unittest

from agent import Layout
from support.listeners import HoldingListener, Responder

TIMED_OUT = b'"End of file or no input: Operation interrupted or timed out after 300s send or 300s receive delay"\n'
# The answer had not started: no SOAP version yet.
RECEIVE_TIMED_OUT = b"Error -1 fault: SOAP-ENV:Client [no subcode]\n" + TIMED_OUT + b"Detail: [no detail]\n"
# The request was still being written.
SEND_TIMED_OUT = b"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n" + TIMED_OUT + b"Detail: [no detail]\n"
# Far more than the loopback socket buffers of both ends hold.
LARGE_DOCUMENT = b"<inventory>" + b"x" * (64 << 20) + b"</inventory>"


class TimedRun:
    """Runs the agent in a thread of its own; result() waits for it."""

    def __init__(self, layout, url):
        self._layout = layout
        self._url = url
        self._done = threading.Event()
        self.error = None
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        started = time.monotonic()
        try:
            self.completed = self._layout.run("-i", "-l", self._url, timeout=400)
        except Exception as error:  # reported by the test that waits for it
            self.error = error
        self.elapsed = time.monotonic() - started
        self._done.set()

    def result(self):
        self._done.wait(420)
        if self.error:
            raise self.error
        return self.completed, self.elapsed


class TimeoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receive_layout = Layout(document="<inventory-data/>")
        cls.silent = Responder(["silent"])
        cls.send_layout = Layout(document=LARGE_DOCUMENT)
        cls.never_reads = HoldingListener()  # never reads a byte
        cls.receive_run = TimedRun(cls.receive_layout, cls.silent.url)
        cls.send_run = TimedRun(cls.send_layout, cls.never_reads.url)

    @classmethod
    def tearDownClass(cls):
        for run in (cls.receive_run, cls.send_run):
            run.result()
        cls.silent.stop()
        cls.never_reads.stop()
        cls.receive_layout.remove()
        cls.send_layout.remove()

    def assertWaitedOnce(self, elapsed):
        self.assertGreaterEqual(elapsed, 299)
        self.assertLess(elapsed, 330)

    def test_silent_service_ends_the_run_after_300_seconds(self):
        result, elapsed = self.receive_run.result()
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, RECEIVE_TIMED_OUT)
        # The request went out whole; the wait is for the answer only.
        self.assertEqual(len(self.silent.requests), 1)
        self.assertTrue(self.silent.requests[0].endswith(b"</SOAP-ENV:Envelope>"), self.silent.requests[0][-80:])
        self.assertWaitedOnce(elapsed)

    def test_service_that_never_reads_ends_the_run_after_300_seconds(self):
        # A blocking socket would wait in send() for ever; the agent's time-out
        # needs it non-blocking.
        result, elapsed = self.send_run.result()
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, SEND_TIMED_OUT)
        self.assertEqual(len(self.never_reads.accepted), 1)
        self.assertWaitedOnce(elapsed)


if __name__ == "__main__":
    unittest.main()
