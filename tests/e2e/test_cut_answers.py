"""Answers that the service cuts short: every real answer, cut at every byte offset, ends the call with end of
file (-1). The report starts "Error -1 fault: " while the Envelope start tag is not complete yet and
"SOAP 1.1 fault: " once it is; nothing cut short succeeds or passes for a fault or an HTTP status."""
import os
import unittest

from agent import Layout
from support.answers import chunked_body
from support.listeners import Responder

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")
BEFORE_ENVELOPE = b"Error -1 fault: SOAP-ENV:Client [no subcode]\n"
AFTER_ENVELOPE = b"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"
END_OF_FILE = b'"End of file or no input: '
NO_DETAIL = b'"\nDetail: [no detail]\n'
# Failing offsets shown per answer.
SHOWN = 5


def real_answer(name):
    """An answer of the Axis server as recorded in the fuzzer's corpus (HTTP/1.0, ends at the close)."""
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


def with_length(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.replace(b"HTTP/1.0", b"HTTP/1.1", 1) + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def chunked(answer, size=64):
    head, _, body = answer.partition(b"\r\n\r\n")
    return (head.replace(b"HTTP/1.0", b"HTTP/1.1", 1) + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked_body(body, [size] * (len(body) // size)))


def complete_at(answer):
    """Length from which an answer counts as complete. The runtime stops reading a chunked answer after the
    last chunk's size line, so the empty line that ends it is never waited for."""
    return len(answer) - 2 if answer.endswith(b"\r\n0\r\n\r\n") else len(answer)


def envelope_start_end(answer):
    """Offset just past the '>' that completes the Envelope start tag."""
    return answer.index(b">", answer.index(b":Envelope ")) + 1


class CutAnswerTest(unittest.TestCase):
    def test_every_cut_ends_with_end_of_file(self):
        accepted = real_answer("axis_set_inventory.http")
        fault = real_answer("axis_fault.http")
        answers = [
            ("HTTP/1.0 answer ending at the close", accepted),
            ("answer with Content-Length", with_length(accepted)),
            ("chunked answer", chunked(accepted)),
            ("fault in HTTP 500 ending at the close", fault),
        ]
        layout = Layout(document="<inventory-data/>")
        self.addCleanup(layout.remove)
        for label, answer in answers:
            with self.subTest(label):
                cuts = range(complete_at(answer))
                service = Responder([answer[:cut] for cut in cuts])
                self.addCleanup(service.stop)
                started = envelope_start_end(answer)
                wrong = []
                for cut in cuts:
                    result = layout.run("-i", "-l", service.url)
                    first = BEFORE_ENVELOPE if cut < started else AFTER_ENVELOPE
                    stderr = result.stderr
                    if (result.returncode, result.stdout) != (2, b"") or not (
                            stderr.startswith(first + END_OF_FILE) and stderr.endswith(NO_DETAIL)
                            and stderr.count(b"\n") == 3):
                        wrong.append((cut, answer[max(0, cut - 16):cut], result.returncode, stderr[:90]))
                self.assertEqual(wrong[:SHOWN], [], "%d of %d cuts go wrong, the first at offsets %s" % (
                    len(wrong), len(cuts), [w[0] for w in wrong[:SHOWN]]))


if __name__ == "__main__":
    unittest.main()
