"""The 300-second receive time-out: a service that accepts the request and never answers."""
import time
import unittest

from agent import Layout
from responder import Responder

TIMED_OUT = (
    b"Error -1 fault: SOAP-ENV:Client [no subcode]\n"
    b"\"End of file or no input: Operation interrupted or timed out after 300s send or 300s receive delay\"\n"
    b"Detail: [no detail]\n"
)


class ReceiveTimeoutTest(unittest.TestCase):
    def test_silent_service_ends_the_run_after_300_seconds(self):
        layout = Layout(document="<inventory-data/>")
        service = Responder(["silent"])
        self.addCleanup(layout.remove)
        self.addCleanup(service.stop)
        started = time.monotonic()
        result = layout.run("-i", "-l", service.url, timeout=400)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, TIMED_OUT)
        # The request went out whole; the wait is for the answer only.
        self.assertEqual(len(service.requests), 1)
        self.assertTrue(service.requests[0].endswith(b"</SOAP-ENV:Envelope>"), service.requests[0][-80:])
        self.assertGreaterEqual(elapsed, 299)
        self.assertLess(elapsed, 330)


if __name__ == "__main__":
    unittest.main()
