"""Failed service calls: the fault report on stderr and exit status 2."""
import re
import unittest

from agent import Layout
from support.answers import SOAP11, SOAP12, envelope, fault_answer, http_answer, response_answer
from support.console import SEND_FAILURES, SUCCESS, refused_report
from support.listeners import Responder, service_url, unused_port

REPORT = re.compile(rb'\A(SOAP 1\.[12]|Error -?\d+) fault: [^\n]* \[[^\n]*\]\n"[^\n]*"\nDetail: [^\n]*\n\Z')
TAG_MISMATCH = (b'SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n'
                b'"Validation constraint violation: tag name or namespace mismatch')


class FaultCase(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(document="<inventory-data/>")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
        self.layout.remove()

    def call(self, answer):
        """Runs an upload against a service that gives answer; returns the finished run."""
        if self.service:
            self.service.stop()
        self.service = Responder([answer])
        return self.layout.run("-i", "-l", self.service.url)

    def assertFailed(self, result):
        """Exit status 2, nothing on stdout, one fault report and no ERROR line on stderr."""
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr, REPORT)
        self.assertNotIn(b"ERROR", result.stderr)


class ConnectionFailureTest(FaultCase):
    def test_refused_connection(self):
        url = service_url(unused_port())
        result = self.layout.run("-i", "-l", url)
        self.assertFailed(result)
        self.assertEqual(result.stderr, refused_report())

    def test_service_closes_without_answering(self):
        for mode in ("hangup", "close"):
            with self.subTest(mode=mode):
                result = self.call(mode)
                self.assertFailed(result)
                self.assertTrue(result.stderr.startswith(
                    b'Error -1 fault: SOAP-ENV:Client [no subcode]\n"End of file or no input: '), result.stderr)
                self.assertTrue(result.stderr.endswith(b'"\nDetail: [no detail]\n'), result.stderr)

    def test_peer_closing_during_a_large_request_is_a_send_failure(self):
        self.layout.write_document(b"x" * (8 << 20))
        result = self.call("close")
        self.assertEqual(result.returncode, 2, result.stderr)  # negative: ended by a signal
        self.assertIn(result.stderr, SEND_FAILURES)


class ServiceFaultTest(FaultCase):
    def test_faults_sent_by_the_service(self):
        full = ("<{p}:Fault><faultcode>{p}:Server</faultcode><faultstring>Inventory store is down</faultstring>"
                "<detail><d:reason xmlns:d=\"urn:d\">disk full</d:reason></detail></{p}:Fault>")
        server_report = (b'SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\n"Inventory store is down"\n'
                         b'Detail: <d:reason xmlns:d="urn:d">disk full</d:reason>\n')
        cases = [
            ("envelope namespace as SOAP-ENV", fault_answer(full), server_report),
            ("envelope namespace only as soapenv", fault_answer(full, prefix="soapenv"), server_report),
            ("code under a prefix of its own", fault_answer(
                '<{p}:Fault><faultcode xmlns:e="%s">e:Server</faultcode><faultstring>Inventory store is down'
                '</faultstring><detail><d:reason xmlns:d="urn:d">disk full</d:reason></detail></{p}:Fault>' % SOAP11),
             server_report),
            ("children with the envelope prefix", fault_answer(
                "<{p}:Fault><{p}:faultcode>{p}:Server</{p}:faultcode><{p}:faultstring>Inventory store is down"
                "</{p}:faultstring><{p}:detail><d:reason xmlns:d=\"urn:d\">disk full</d:reason></{p}:detail>"
                "</{p}:Fault>", prefix="soapenv"), server_report),
            ("children with a prefix of their own, string first", fault_answer(
                '<{p}:Fault xmlns:x="urn:x"><x:faultstring>Inventory store is down</x:faultstring>'
                '<x:faultcode>{p}:Server</x:faultcode><x:faultactor>http://inventory.example/</x:faultactor>'
                '<x:detail><d:reason xmlns:d="urn:d">disk full</d:reason></x:detail></{p}:Fault>'), server_report),
            ("no string and no detail", fault_answer("<{p}:Fault><faultcode>{p}:Server</faultcode></{p}:Fault>"),
             b'SOAP 1.1 fault: SOAP-ENV:Server [no subcode]\n"[no reason]"\nDetail: [no detail]\n'),
            ("client fault in HTTP 200", fault_answer(
                "<{p}:Fault><faultstring>Bad inventory</faultstring><faultcode>{p}:Client</faultcode></{p}:Fault>",
                status="200 OK"),
             b'SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"Bad inventory"\nDetail: [no detail]\n'),
            ("code of the service's namespace", fault_answer(
                '<{p}:Fault><faultcode xmlns:q="http://DefaultNamespace">q:Busy</faultcode>'
                '<faultstring>Try later</faultstring></{p}:Fault>'),
             b'SOAP 1.1 fault: ns1:Busy [no subcode]\n"Try later"\nDetail: [no detail]\n'),
            ("SOAP 1.2 fault", fault_answer(
                '<{p}:Fault><{p}:Code><{p}:Value>{p}:Receiver</{p}:Value><{p}:Subcode>'
                '<{p}:Value xmlns:q="http://DefaultNamespace">q:Busy</{p}:Value></{p}:Subcode></{p}:Code>'
                '<{p}:Reason><{p}:Text xml:lang="en">Try later</{p}:Text></{p}:Reason>'
                '<{p}:Detail><d>queue full</d></{p}:Detail></{p}:Fault>', envelope_ns=SOAP12),
             b'SOAP 1.2 fault: SOAP-ENV:Receiver [ns1:Busy]\n"Try later"\nDetail: <d>queue full</d>\n'),
        ]
        for name, answer, report in cases:
            with self.subTest(name):
                result = self.call(answer)
                self.assertFailed(result)
                self.assertEqual(result.stderr, report)

    def test_http_errors(self):
        cases = [
            (http_answer("<html>nope</html>", status="404 Not Found", content_type="text/html"), 404),
            (http_answer("down for maintenance", status="503 Service Unavailable", content_type="text/plain"), 503),
            (http_answer("", status="302 Found", content_type=None,
                         extra=b"Location: http://127.0.0.1:1/axis/Plovik\r\n"), 302),
        ]
        for answer, status in cases:
            with self.subTest(status=status):
                result = self.call(answer)
                self.assertFailed(result)
                self.assertTrue(result.stderr.startswith(b"Error %d fault: " % status), result.stderr)


class UnexpectedAnswerTest(FaultCase):
    def test_body_that_does_not_hold_the_response(self):
        cases = [
            ("other local name", response_answer("<r>Success</r>", name="setInventoryResult")),
            ("other letter case", response_answer("<r>Success</r>", name="setinventoryResponse")),
            ("response of another operation", response_answer("<r>Success</r>", name="getAgentVersionResponse")),
            ("namespace in other letter case", response_answer("<r>Success</r>").replace(
                b'"http://DefaultNamespace"', b'"http://defaultnamespace"')),
            ("no namespace", http_answer(envelope("<setInventoryResponse><r>Success</r></setInventoryResponse>"))),
            ("unknown element after the response", response_answer("<r>Success</r>", after="<audit>ok</audit>")),
            ("envelope element inside the response", response_answer("<r>Success</r><soapenv:Extra/>")),
        ]
        for name, answer in cases:
            with self.subTest(name):
                result = self.call(answer)
                self.assertFailed(result)
                self.assertTrue(result.stderr.startswith(TAG_MISMATCH), result.stderr)

    def test_header_entries_that_must_be_understood(self):
        entry = '<soapenv:Header><t:trace xmlns:t="urn:t" %s>1</t:trace></soapenv:Header>'
        cases = [
            ('soapenv:mustUnderstand="1"', 2),
            ('soapenv:mustUnderstand="true"', 2),
            ('soapenv:mustUnderstand="0"', 0),
            ('soapenv:mustUnderstand="1" soapenv:actor="urn:another-node"', 0),
            ('soapenv:mustUnderstand="1" soapenv:actor="http://schemas.xmlsoap.org/soap/actor/next"', 2),
        ]
        for attributes, status in cases:
            with self.subTest(attributes=attributes):
                result = self.call(response_answer("<r>Success</r>", header_xml=entry % attributes))
                if status:
                    self.assertFailed(result)
                    self.assertTrue(result.stderr.startswith(b"SOAP 1.1 fault: "), result.stderr)
                else:
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))

    def test_envelope_namespace_decides_the_version(self):
        # The namespace bound to the Envelope's own prefix decides, whatever else the Envelope declares and in
        # whichever order: not any of its declarations, nor the first or the last one.
        def answer(declarations, prefix="s:"):
            return http_answer(
                '<{p}Envelope {d}><{p}Body><ns1:setInventoryResponse xmlns:ns1="http://DefaultNamespace"><r>Success'
                '</r></ns1:setInventoryResponse></{p}Body></{p}Envelope>'.format(p=prefix, d=declarations))

        mismatch = (2, b"", b'Error 39 fault: SOAP-ENV:VersionMismatch [no subcode]\n'
                            b'"Invalid SOAP message or SOAP version mismatch"\nDetail: [no detail]\n')
        accepted = (0, SUCCESS, b"")
        cases = [
            ("prefix in a foreign namespace", http_answer(
                '<e:Envelope xmlns:e="urn:foreign"><e:Body><r>Success</r></e:Body></e:Envelope>'), mismatch),
            ("foreign default namespace", http_answer(
                '<Envelope xmlns="urn:foreign"><Body><r>Success</r></Body></Envelope>'), mismatch),
            ("SOAP 1.1 namespace without its last slash",
             response_answer("<r>Success</r>", envelope_ns="http://schemas.xmlsoap.org/soap/envelope"), mismatch),
            ("prefix in a foreign namespace, SOAP 1.1 declared after it",
             answer('xmlns:s="urn:foreign" xmlns:soapenv="%s"' % SOAP11), mismatch),
            ("prefix in a foreign namespace, SOAP 1.1 declared before it",
             answer('xmlns:soapenv="%s" xmlns:s="urn:foreign"' % SOAP11), mismatch),
            ("prefix in SOAP 1.1, a foreign namespace declared after it",
             answer('xmlns:s="%s" xmlns:f="urn:foreign"' % SOAP11), accepted),
            ("prefix in SOAP 1.1, a foreign namespace declared before it",
             answer('xmlns:f="urn:foreign" xmlns:s="%s"' % SOAP11), accepted),
            ("no prefix, foreign default namespace, SOAP 1.1 declared for a prefix",
             answer('xmlns="urn:foreign" xmlns:soapenv="%s"' % SOAP11, prefix=""), mismatch),
            ("prefix in SOAP 1.2, SOAP 1.1 declared for another prefix",
             answer('xmlns:s="%s" xmlns:soapenv="%s"' % (SOAP12, SOAP11)), accepted),
        ]
        for name, answer_bytes, outcome in cases:
            with self.subTest(name):
                result = self.call(answer_bytes)
                self.assertEqual((result.returncode, result.stdout, result.stderr), outcome)

    def test_compressed_answer(self):
        answer = response_answer("<r>Success</r>").replace(
            b"Connection: close\r\n", b"Connection: close\r\nContent-Encoding: gzip\r\n")
        result = self.call(answer)
        self.assertFailed(result)
        self.assertTrue(result.stderr.startswith(b"Error 31 fault: "), result.stderr)
        self.assertIn(b"Zlib/gzip", result.stderr)


if __name__ == "__main__":
    unittest.main()
