"""Inventory upload: the document read from data/collect-data.xml, the setInventory request, the answers."""
import os
import unittest

from agent import Layout
from support.agent_requests import inventory_request_body, split_request
from support.answers import SOAP12, ACCEPTED, envelope, http_answer, response_answer, result_answer
from support.console import DOCUMENT_OPEN_ERROR, NO_ANSWER, SUCCESS
from support.listeners import Responder, service_url, unused_port


def escaped(document):
    """Element content as the service expects it: five references, Latin-1 bytes as UTF-8."""
    references = {b"&"[0]: b"&amp;", b"<"[0]: b"&lt;", b">"[0]: b"&gt;", 0x0D: b"&#xD;", 0x0A: b"&#xA;"}
    out = bytearray()
    for byte in document:
        if byte in references:
            out += references[byte]
        elif byte >= 0x80:
            out += bytes([byte]).decode("latin-1").encode("utf-8")
        else:
            out.append(byte)
    return bytes(out)


class InventoryCase(unittest.TestCase):
    def setUp(self):
        self.layout = Layout()
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
        self.layout.remove()

    def upload(self, document, answer=None, *extra):
        """Runs an upload of document (None: no file) against a service giving answer."""
        if self.service:
            self.service.stop()
        self.service = Responder([answer or ACCEPTED])
        if document is not None:
            self.layout.write_document(document)
        result = self.layout.run("-i", "-l", self.service.url, *extra)
        # A request framed wrongly fails the case here, with the service's account of it.
        self.service.stop()
        return result

    def sent_body(self):
        self.assertEqual(len(self.service.requests), 1)
        return split_request(self.service.requests[0])[1]

    def assertSuccess(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))


class RequestTest(InventoryCase):
    def test_request_bytes_of_a_simple_document(self):
        result = self.upload(b"<computer name=\"pc-01\"/>")
        self.assertSuccess(result)
        lines, body = split_request(self.service.requests[0])
        self.assertEqual(lines[0], b"POST /axis/Plovik HTTP/1.1")
        fields = []
        for line in lines[1:]:
            name, colon, value = line.partition(b": ")
            self.assertTrue(colon and name and b" " not in name, line)
            fields.append((name.lower(), value))
        names = [name for name, _ in fields]
        self.assertEqual(len(names), len(set(names)), "a header field is repeated")
        wanted = [
            (b"host", b"127.0.0.1:%d" % self.service.port),
            (b"content-type", b"text/xml; charset=utf-8"),
            (b"content-length", b"%d" % len(body)),
            (b"soapaction", b'""'),
        ]
        self.assertEqual([field for field in fields if field[0] in dict(wanted)], wanted)
        self.assertNotIn(b"proxy-authorization", names)
        self.assertEqual(body, inventory_request_body(b'&lt;computer name="pc-01"/&gt;'))

    def test_escaping_of_the_document(self):
        cases = [
            b"a&b<c>d\re\nf\tg\"h\xe9i\x80j\xffk\x7f\x01l",
            b"&amp; is sent as it is read",
            b"<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b x='1'>caf\xe9</b>\r\n</a>\r\n",
            bytes(range(1, 256)),
            "Jos\u00e9".encode("utf-8"),
        ]
        for document in cases:
            with self.subTest(document=document[:40]):
                result = self.upload(document)
                self.assertSuccess(result)
                self.assertEqual(self.sent_body(), inventory_request_body(escaped(document)))
        # The table itself, spelled out once.
        self.assertEqual(escaped(cases[0]),
                         b"a&amp;b&lt;c&gt;d&#xD;e&#xA;f\tg\"h\xc3\xa9i\xc2\x80j\xc3\xbfk\x7f\x01l")

    def test_documents_of_every_size_arrive_whole(self):
        for size in (0, 1, 2, 3, 4095, 4096, 4097, 65536, 1 << 20):
            with self.subTest(size=size):
                document = bytes(b"abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(size))
                result = self.upload(document)
                self.assertSuccess(result)
                self.assertEqual(self.sent_body(), inventory_request_body(document))

    def test_empty_document_is_an_empty_element(self):
        self.assertSuccess(self.upload(b""))
        self.assertIn(b"<ns1:setInventory><inventory></inventory></ns1:setInventory>", self.sent_body())

    def test_nul_byte_ends_the_text_sent(self):
        for document, sent in ((b"before\x00after", b"before"), (b"\x00rest", b""), (b"x" * 4095 + b"\x00", b"x" * 4095)):
            with self.subTest(document=document[:20]):
                self.assertSuccess(self.upload(document))
                self.assertEqual(self.sent_body(), inventory_request_body(sent))

    def test_document_is_left_unchanged(self):
        document = b"<inventory-data>\r\n caf\xe9 & more \x00 tail\r\n</inventory-data>"
        self.layout.write_document(document)
        os.utime(self.layout.document_path, (1000000000, 1000000000))
        data_dir = os.path.dirname(self.layout.document_path)
        for answer in (ACCEPTED, result_answer("setInventory", "Refused"),
                       http_answer("nope", status="404 Not Found", content_type="text/html")):
            with self.subTest(answer=answer[-60:]):
                self.upload(None, answer)
                with open(self.layout.document_path, "rb") as f:
                    self.assertEqual(f.read(), document)
                self.assertEqual(os.stat(self.layout.document_path).st_mtime, 1000000000)
                self.assertEqual(os.listdir(data_dir), ["collect-data.xml"])


class MissingDocumentTest(unittest.TestCase):
    def test_missing_document_is_reported_before_any_connection(self):
        layout = Layout()
        service = Responder([ACCEPTED])
        try:
            urls = [service.url, service_url(unused_port()), "https://127.0.0.1:1/", ""]
            for url in urls:
                with self.subTest(url=url):
                    result = layout.run("-i", "-l", url)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (12, b"", DOCUMENT_OPEN_ERROR))
        finally:
            service.stop()
            layout.remove()
        self.assertEqual(service.peers, [])

    def test_document_that_opens_but_cannot_be_read_is_not_sent(self):
        # A folder opens for reading and then fails at the first read; so does
        # /proc/self/mem at offset 0, which is unmapped.
        for name, make in [("folder", lambda path: os.mkdir(path)),
                           ("read error", lambda path: os.symlink("/proc/self/mem", path))]:
            with self.subTest(document=name):
                layout = Layout()
                service = Responder([ACCEPTED])
                try:
                    make(layout.document_path)
                    result = layout.run("-i", "-l", service.url, "-I", "12345678")
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (12, b"", DOCUMENT_OPEN_ERROR))
                finally:
                    service.stop()
                    layout.remove()
                self.assertEqual(service.peers, [])


class AnswerTest(InventoryCase):
    def test_only_success_is_accepted(self):
        cases = [
            # (answer text as sent, error line, or None for success)
            ("Success", None),
            ("<![CDATA[Success]]>", None),
            ("Succ&#101;ss", None),
            ("success", b"ERROR (5): success.\n"),
            ("SUCCESS", b"ERROR (5): SUCCESS.\n"),
            ("Success ", b"ERROR (5): Success .\n"),
            (" Success", b"ERROR (5):  Success.\n"),
            ("Success.", b"ERROR (5): Success..\n"),
            ("Successful", b"ERROR (5): Successful.\n"),
            ("Succes", b"ERROR (5): Succes.\n"),
            ("Invalid INEP", b"ERROR (5): Invalid INEP.\n"),
            ("a &amp; b &lt;c&gt;", b"ERROR (5): a & b <c>.\n"),
            ("", b"ERROR (5): .\n"),
        ]
        for text, error in cases:
            with self.subTest(answer=text):
                result = self.upload(b"doc", result_answer("setInventory", text))
                if error is None:
                    self.assertSuccess(result)
                else:
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (5, b"", error))

    def test_shapes_of_the_response(self):
        cases = [
            # (inner XML of ns1:setInventoryResponse, text after it in the Body, expected exit, stderr)
            ('<result xsi:type="xsd:string">Success</result>', "", 0, b""),
            ('<result>Success</result>', "", 0, b""),
            ('<a>Success</a><b>Refused</b>', "", 0, b""),
            ('<a>Refused</a><b>Success</b>', "", 5, b"ERROR (5): Refused.\n"),
            ('<setInventoryReturn xsi:type="xsd:string"></setInventoryReturn>', "", 5, b"ERROR (5): .\n"),
            ('<setInventoryReturn/>', "", 5, b"ERROR (5): .\n"),
            ('<setInventoryReturn xsi:type="xsd:string" xsi:nil="true"/>', "", 5, NO_ANSWER),
            ('<setInventoryReturn xsi:nil="1"/>', "", 5, NO_ANSWER),
            ('<setInventoryReturn xsi:null="true"/>', "", 5, NO_ANSWER),
            ("", "", 5, NO_ANSWER),
            ("some text only", "", 5, NO_ANSWER),
            ('<setInventoryReturn href="#id1"/>',
             '<multiRef id="id1" xsi:type="xsd:string">Success</multiRef>', 0, b""),
            ('<setInventoryReturn href="#id1"/>',
             '<multiRef id="id1" xsi:type="xsd:string">Held by reference</multiRef>', 5,
             b"ERROR (5): Held by reference.\n"),
        ]
        for inner, after, status, stderr in cases:
            with self.subTest(inner=inner, after=after):
                result = self.upload(b"doc", response_answer(inner, after=after))
                self.assertEqual((result.returncode, result.stderr), (status, stderr))
                self.assertEqual(result.stdout, SUCCESS if status == 0 else b"")

    def test_booleans_after_the_response(self):
        # Elements after the response are read by their type; an empty boolean reads as false.
        cases = [
            ('<x xsi:type="xsd:boolean"></x>', 0),
            ('<x xsi:type="xsd:boolean"/>', 0),
            ('<x xsi:type="xsd:boolean"> </x>', 0),
            ('<x xsi:type="xsd:boolean">false</x>', 0),
            ('<x xsi:type="xsd:boolean"> true </x>', 0),
            ('<x xsi:type="xsd:boolean">1</x>', 0),
            ('<x xsi:type="xsd:boolean"></x><y xsi:type="xsd:boolean"/>', 0),
            ('<x xsi:type="xsd:boolean">TRUE</x>', 2),
            ('<x xsi:type="xsd:boolean">2</x>', 2),
            ('<x xsi:type="xsd:boolean">yes</x>', 2),
            ('<x xsi:type="xsd:boolean"/><audit>ok</audit>', 2),
        ]
        for after, status in cases:
            with self.subTest(after=after):
                result = self.upload(b"doc", response_answer('<r>Success</r>', after=after))
                if status == 0:
                    self.assertSuccess(result)
                else:
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertTrue(result.stderr.startswith(b"SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n"),
                                    result.stderr)

    def test_response_element_without_content(self):
        answer = http_answer(envelope('<ns1:setInventoryResponse xmlns:ns1="http://DefaultNamespace"/>'))
        result = self.upload(b"doc", answer)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (5, b"", NO_ANSWER))

    def test_other_answer_forms_that_carry_success(self):
        cases = [
            ("SOAP 1.2 envelope", response_answer('<r>Success</r>', envelope_ns=SOAP12)),
            ("SOAP-ENV prefix", response_answer('<r>Success</r>', prefix="SOAP-ENV")),
            ("xsi:type on the response element", response_answer(
                '<r>Success</r>', attributes=' xsi:type="ns1:whatever"')),
            ("Header without mustUnderstand", response_answer(
                '<r>Success</r>', header_xml='<soapenv:Header><t:trace xmlns:t="urn:t">1</t:trace></soapenv:Header>')),
        ]
        for name, answer in cases:
            with self.subTest(name):
                self.assertSuccess(self.upload(b"doc", answer))


if __name__ == "__main__":
    unittest.main()
