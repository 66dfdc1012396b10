#!/usr/bin/env python3
"""Writes the seed corpus of the answer fuzzer into corpus/ beside this file.

Every seed is one whole HTTP answer, as the service (or a proxy in front of
it) would send it: status line, header, body, built with the suites' own
answer builders (tests/support). Run it again after changing a shape here;
the files it writes are kept in the repository.
"""
import os
import sys

# Run by hand, not by CTest: the tests folder, which holds the support package.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from support.answers import (ENC12, SERVICE, SOAP11, SOAP12, SOAP12_XML, chunked_answer,  # noqa: E402
                             envelope, fault11, fault12, fault_answer, fault_envelope, http_answer, multiref,
                             response, result, result_answer, result_envelope)

SEEDS = {}


def seed(name, data):
    assert name not in SEEDS, name
    SEEDS[name] = data


# --- successful answers of the three operations
seed("ok_set_inventory", result_answer("setInventory", "Success"))
seed("ok_set_inventory_refused", result_answer("setInventory", "Inventory refused: unknown school"))
seed("ok_get_agent_version", result_answer("getAgentVersion", "1.0.0"))
seed("ok_get_agent_version_reserved", result_answer("getAgentVersion", "Version file not found"))
seed("ok_get_update_link", result_answer("getUpdateLink", "http://updates.example.invalid/agent/client-1.0.1.tar.gz"))
seed("ok_empty_boolean_after_response", http_answer(envelope(response(
    "setInventory", result("setInventory", "Success"), after='<x xsi:type="xsd:boolean"/>'))))
seed("ok_http10_no_length", http_answer(result_envelope("getAgentVersion", "1.0.0"),
                                        version="1.0", length=False))
seed("ok_soapenv_prefix_soap_env", http_answer(envelope(response("setInventory", result("setInventory", "Success"),
                                                                 prefix="SOAP-ENV"), prefix="SOAP-ENV")))
seed("ok_no_declaration_default_ns", http_answer(
    '<Envelope xmlns="%s"><Body><n:getUpdateLinkResponse xmlns:n="%s"><getUpdateLinkReturn>'
    'http://u/l</getUpdateLinkReturn></n:getUpdateLinkResponse></Body></Envelope>' % (SOAP11, SERVICE)))
seed("ok_whitespace_and_comments", http_answer(
    '<?xml version="1.0" encoding="UTF-8"?>\r\n<!-- service answer -->\r\n'
    '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\r\n'
    '  <soapenv:Body>\r\n    <ns1:getAgentVersionResponse xmlns:ns1="%s">\r\n'
    '      <?trace here?><getAgentVersionReturn xsi:type="xsd:string">1.0.0</getAgentVersionReturn>\r\n'
    '    </ns1:getAgentVersionResponse>\r\n  </soapenv:Body>\r\n</soapenv:Envelope>\r\n' % (SOAP11, SERVICE)))
seed("ok_escaped_text", result_answer("getUpdateLink", "http://u/l?a=1&amp;b=&lt;2&gt;&#x41;&#66;&quot;&apos;"
                                      "<![CDATA[<raw & text>]]>\xe9\u20ac"))
seed("ok_latin1_declared", http_answer(
    ('<?xml version="1.0" encoding="ISO-8859-1"?>' + envelope(response(
        "setInventory", result("setInventory", "Succ\xe8s")), declaration=False)).encode("latin-1"),
    content_type="text/xml; charset=iso-8859-1"))
seed("ok_type_on_response_element", http_answer(envelope(response(
    "setInventory", "<r>Success</r>", attributes=' xsi:type="ns1:whatever"'))))

# --- anonymous result: the first child, whatever its name
seed("anon_result_child", http_answer(envelope(response("setInventory", "<result>Success</result>"))))
seed("anon_two_children", http_answer(envelope(response("getAgentVersion",
                                                        "<a>1.0.0</a><b xsi:type=\"xsd:string\">2.0</b>"))))
seed("anon_return_child_untyped", http_answer(envelope(response("getUpdateLink", "<return>http://u/l</return>"))))
seed("anon_nested_child", http_answer(envelope(response("getAgentVersion", "<a><b>1.0.0</b></a>"))))
seed("anon_int_typed", http_answer(envelope(response("getAgentVersion", '<a xsi:type="xsd:int">42</a>'))))

# --- absent and empty results
seed("nil_true", http_answer(envelope(response("getUpdateLink",
                                               '<getUpdateLinkReturn xsi:type="xsd:string" xsi:nil="true"/>'))))
seed("nil_one", http_answer(envelope(response("getAgentVersion", '<getAgentVersionReturn xsi:nil="1"/>'))))
seed("null_true", http_answer(envelope(response("setInventory", '<setInventoryReturn xsi:null="true"/>'))))
seed("empty_result_element", http_answer(result_envelope("setInventory", "")))
seed("self_closing_result", http_answer(envelope(response("getAgentVersion", "<getAgentVersionReturn/>"))))
seed("response_without_children", http_answer(envelope(response("getUpdateLink", ""))))
seed("response_self_closing", http_answer(envelope('<ns1:setInventoryResponse xmlns:ns1="%s"/>' % SERVICE)))
seed("response_text_only", http_answer(envelope(response("getAgentVersion", "some text only"))))

# --- multi-reference
seed("href_set_inventory", http_answer(multiref("setInventory", "Success")))
seed("href_get_agent_version", http_answer(multiref("getAgentVersion", "1.0.0")))
seed("href_get_update_link", http_answer(multiref("getUpdateLink", "http://u/l")))
seed("href_by_element_name", http_answer(envelope(
    response("getAgentVersion", '<getAgentVersionReturn href="#v"/>') +
    '<xsd:string id="v" xmlns:xsd="http://www.w3.org/2001/XMLSchema">1.0.0</xsd:string>')))
seed("href_before_and_after", http_answer(envelope(
    '<multiRef id="a" xsi:type="xsd:string">early</multiRef>' +
    response("getUpdateLink", '<getUpdateLinkReturn href="#b"/>') +
    '<multiRef id="b" xsi:type="xsd:string">http://u/l</multiRef>')))
seed("href_dangling", http_answer(envelope(response("setInventory", '<setInventoryReturn href="#nowhere"/>'))))
seed("href_chain", http_answer(envelope(
    response("getAgentVersion", '<getAgentVersionReturn href="#a"/>') +
    '<multiRef id="a" href="#b"/><multiRef id="b" xsi:type="xsd:string">1.0.0</multiRef>')))
seed("href_self_cycle", http_answer(envelope(
    response("getUpdateLink", '<getUpdateLinkReturn href="#a"/>') + '<multiRef id="a" href="#a"/>')))
seed("href_duplicate_id", http_answer(envelope(
    response("setInventory", '<setInventoryReturn href="#a"/>') +
    '<multiRef id="a" xsi:type="xsd:string">Success</multiRef>'
    '<multiRef id="a" xsi:type="xsd:string">Again</multiRef>')))
seed("href_to_int", http_answer(envelope(
    response("getAgentVersion", '<getAgentVersionReturn href="#a"/>') +
    '<multiRef id="a" xsi:type="xsd:int">7</multiRef>')))
seed("id_on_result", http_answer(envelope(response(
    "getAgentVersion", '<getAgentVersionReturn id="r" xsi:type="xsd:string">1.0.0</getAgentVersionReturn>') +
    '<other href="#r"/>')))
seed("independent_response_record", http_answer(envelope(
    response("getUpdateLink", result("getUpdateLink", "http://u/l")) +
    '<ns1:setInventory xmlns:ns1="%s"><inventory>x</inventory></ns1:setInventory>'
    '<multiRef id="q" xsi:type="xsd:QName" xmlns:q="urn:q">q:name</multiRef>'
    '<multiRef id="t" xsi:type="xsd:boolean">true</multiRef><multiRef xsi:type="xsd:byte">7</multiRef>' % SERVICE)))
seed("soap12_ref", http_answer(envelope(
    response("getAgentVersion", '<getAgentVersionReturn enc:ref="v" xmlns:enc="%s"/>' % ENC12, prefix="env",
             encoding=ENC12) +
    '<s enc:id="v" xmlns:enc="%s" xsi:type="xsd:string">1.0.0</s>' % ENC12, envelope_ns=SOAP12, prefix="env"),
    content_type=SOAP12_XML))

# --- SOAP 1.2 envelope
seed("soap12_ok", http_answer(envelope(response("setInventory", "<r>Success</r>", prefix="env", encoding=ENC12),
                                       envelope_ns=SOAP12, prefix="env"), content_type=SOAP12_XML))
seed("soap12_ok_version", http_answer(envelope(response("getAgentVersion", result("getAgentVersion", "1.0.0"),
                                                        prefix="env", encoding=ENC12),
                                               envelope_ns=SOAP12, prefix="env"),
                                      content_type=SOAP12_XML))

# --- Header
seed("header_plain", http_answer(envelope(
    response("setInventory", "<r>Success</r>"),
    header_xml='<soapenv:Header><t:trace xmlns:t="urn:t">1</t:trace></soapenv:Header>')))
seed("header_empty", http_answer(envelope(response("getAgentVersion", result("getAgentVersion", "1.0.0")),
                                          header_xml="<soapenv:Header/>")))
seed("header_must_understand", http_answer(envelope(
    response("getUpdateLink", result("getUpdateLink", "http://u/l")),
    header_xml='<soapenv:Header><t:trace xmlns:t="urn:t" soapenv:mustUnderstand="1">1</t:trace></soapenv:Header>')))
seed("header_must_understand_other_actor", http_answer(envelope(
    response("getAgentVersion", result("getAgentVersion", "1.0.0")),
    header_xml='<soapenv:Header><t:trace xmlns:t="urn:t" soapenv:mustUnderstand="true" '
               'soapenv:actor="urn:another-node">1</t:trace></soapenv:Header>')))
seed("header_soap12_must_understand", http_answer(envelope(
    response("setInventory", "<r>Success</r>", prefix="env", encoding=ENC12),
    header_xml='<env:Header><t:trace xmlns:t="urn:t" env:mustUnderstand="true" '
               'env:role="http://www.w3.org/2003/05/soap-envelope/role/next">1</t:trace></env:Header>',
    envelope_ns=SOAP12, prefix="env"), content_type=SOAP12_XML))

# --- SOAP 1.1 faults
seed("fault11_server", fault_answer(fault11(), prefix="soapenv"))
seed("fault11_soap_env_prefix", fault_answer(fault11()))
seed("fault11_code_own_prefix", fault_answer(fault11(code="e:Server", code_attrs=' xmlns:e="%s"' % SOAP11),
                                             prefix="soapenv"))
seed("fault11_bare", fault_answer(fault11(string=None, detail=None), prefix="soapenv"))
seed("fault11_client_in_200", http_answer(envelope(
    "<soapenv:Fault><faultstring>Bad inventory</faultstring><faultcode>soapenv:Client</faultcode>"
    "</soapenv:Fault>")))
seed("fault11_service_code", fault_answer(fault11(code="q:Busy", code_attrs=' xmlns:q="%s"' % SERVICE,
                                                  string="Try later", detail=None), prefix="soapenv"))
seed("fault11_must_understand", fault_answer(fault11(code="{p}:MustUnderstand", detail=None), prefix="soapenv"))
seed("fault11_version_mismatch", fault_answer(fault11(code="{p}:VersionMismatch", detail=None), prefix="soapenv"))
seed("fault11_actor_and_rich_detail", http_answer(envelope(
    "<soapenv:Fault><faultcode>soapenv:Server.userException</faultcode>"
    "<faultstring>internal error</faultstring><faultactor>http://service/node</faultactor>"
    "<detail><ns2:stackTrace xmlns:ns2=\"urn:service:faults\">at a.b(C.java:1)\n"
    "at d.e(F.java:2)</ns2:stackTrace><ns3:hostname xmlns:ns3=\"urn:service:faults\">host"
    "</ns3:hostname></detail></soapenv:Fault>"), status="500 Internal Server Error"))
seed("fault11_children_prefixed", http_answer(envelope(
    '<soapenv:Fault><soapenv:faultcode>soapenv:Server</soapenv:faultcode>'
    '<soapenv:faultstring>Inventory store is down</soapenv:faultstring>'
    '<soapenv:detail><d:reason xmlns:d="urn:d">disk full</d:reason></soapenv:detail></soapenv:Fault>'),
    status="500 Internal Server Error"))
seed("fault11_children_own_prefix", http_answer(envelope(
    '<soapenv:Fault xmlns:x="urn:x"><x:faultstring>Try later</x:faultstring>'
    '<x:faultcode>soapenv:Client</x:faultcode><x:faultactor>http://service/node</x:faultactor></soapenv:Fault>'),
    status="500 Internal Server Error"))
seed("fault11_multiref_detail", http_answer(envelope(
    '<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring href="#s"/>'
    '<detail href="#d"/></soapenv:Fault>'
    '<multiRef id="s" xsi:type="xsd:string">by reference</multiRef><multiRef id="d"><x>y</x></multiRef>'),
    status="500 Internal Server Error"))
seed("fault11_chunked", chunked_answer(fault_envelope(fault11(), prefix="soapenv"), [7, 100, 1],
                                       status="500 Internal Server Error"))

# --- SOAP 1.2 faults
seed("fault12_receiver", fault_answer(fault12(), prefix="env", envelope_ns=SOAP12, content_type=SOAP12_XML))
seed("fault12_sender_no_subcode", fault_answer(fault12(value="{p}:Sender", subcode="", detail=""), prefix="env",
                                               envelope_ns=SOAP12, status="400 Bad Request",
                                               content_type=SOAP12_XML))
seed("fault12_nested_subcodes", fault_answer(fault12(
    subcode='<{p}:Subcode><{p}:Value xmlns:a="urn:a">a:One</{p}:Value><{p}:Subcode><{p}:Value xmlns:b="urn:b">'
            'b:Two</{p}:Value></{p}:Subcode></{p}:Subcode>'), prefix="env", envelope_ns=SOAP12,
    content_type="application/soap+xml"))
seed("fault12_version_mismatch", fault_answer(fault12(value="{p}:VersionMismatch", subcode=""), prefix="env",
                                              envelope_ns=SOAP12, content_type="application/soap+xml"))
seed("fault12_in_soap11_answer", fault_answer(fault12(), prefix="soapenv"))

# --- answers that do not hold the expected response
seed("mismatch_other_name", http_answer(envelope(response("setInventoryResult", "<r>Success</r>"))))
seed("mismatch_hyphenated_response", http_answer(envelope(response("getAgentVersion", "<r>1.0.0</r>").replace(
    "getAgentVersionResponse", "getAgentVersion-Response"))))
seed("mismatch_namespace_case", http_answer(envelope(response("getUpdateLink", "<r>http://u/l</r>").replace(
    '"http://DefaultNamespace"', '"http://defaultnamespace"'))))
seed("mismatch_no_namespace", http_answer(envelope("<getAgentVersionResponse><r>1.0.0</r></getAgentVersionResponse>")))
seed("mismatch_unknown_after", http_answer(envelope(response("setInventory", "<r>Success</r>",
                                                             after="<audit>ok</audit>"))))
seed("mismatch_envelope_element_inside", http_answer(envelope(response("getAgentVersion",
                                                                       "<r>1.0.0</r><soapenv:Extra/>"))))
seed("empty_body", http_answer(envelope("")))
seed("foreign_envelope", http_answer('<e:Envelope xmlns:e="urn:foreign"><e:Body><r>Success</r></e:Body></e:Envelope>'))
seed("foreign_envelope_default_ns", http_answer('<Envelope xmlns="urn:foreign"><Body><r>Success</r></Body></Envelope>'))
seed("envelope_without_slash", http_answer(envelope(response("setInventory", "<r>Success</r>"),
                                                    envelope_ns="http://schemas.xmlsoap.org/soap/envelope")))
seed("not_xml", http_answer("Success", content_type="text/plain"))
seed("truncated_body", http_answer(result_envelope("getAgentVersion", "1.0.0")[:-60]))
# Cut short by the service's close: inside the Envelope start tag (after its
# name), and inside the body of an answer that announced its length.
CLOSED_AT_END = http_answer(result_envelope("setInventory", "Success"), version="1.0",
                            length=False)
seed("cut_in_envelope_start_tag", CLOSED_AT_END[:CLOSED_AT_END.index(b"xmlns:xsd")])
seed("cut_in_body_with_length", result_answer("setInventory", "Success")[:-30])
seed("unclosed_elements", http_answer('<soapenv:Envelope xmlns:soapenv="%s"><soapenv:Body><ns1:setInventoryResponse '
                                      'xmlns:ns1="%s"><r>Success' % (SOAP11, SERVICE)))
seed("length_too_long", http_answer(result_envelope("getUpdateLink", "http://u/l"),
                                    length=False, extra_first=True, extra="Content-Length: 100000\r\n"))
seed("length_too_short", http_answer(result_envelope("getUpdateLink", "http://u/l"),
                                     length=False, extra_first=True, extra="Content-Length: 120\r\n"))
seed("doctype", http_answer('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "Success">]>' +
                            envelope(response("setInventory", "<r>&e;</r>"), declaration=False)))
seed("deep_nesting", http_answer(envelope(response("getAgentVersion", "<a>" * 200 + "1" + "</a>" * 200))))
seed("utf16_bom", http_answer(b"\xff\xfe" + envelope(response("setInventory", "<r>Success</r>")).encode("utf-16-le"),
                              content_type="text/xml; charset=utf-16"))
seed("mime_related", http_answer(
    '--MIMEBoundary\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Transfer-Encoding: binary\r\n'
    'Content-Id: <root>\r\n\r\n' + result_envelope("setInventory", "Success") +
    '\r\n--MIMEBoundary\r\nContent-Type: application/octet-stream\r\nContent-Id: <att>\r\n\r\nDATA\r\n'
    '--MIMEBoundary--\r\n',
    content_type='multipart/related; type="text/xml"; start="<root>"; boundary="MIMEBoundary"'))
seed("compressed", http_answer(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"\x00" * 10,
                               extra_first=True, extra="Content-Encoding: gzip\r\n"))

# --- HTTP errors and other statuses
seed("http_404_html", http_answer("<html><body>nope</body></html>", status="404 Not Found", content_type="text/html"))
seed("http_503_text", http_answer("down for maintenance", status="503 Service Unavailable", content_type="text/plain"))
seed("http_302_location", http_answer("", status="302 Found", content_type=None,
                                      extra_first=True, extra="Location: http://127.0.0.1:1/axis/Plovik\r\n"))
seed("http_307_location", http_answer("", status="307 Temporary Redirect", content_type=None,
                                      extra_first=True, extra="Location: http://other.invalid:8080/axis/Plovik\r\n"))
seed("http_401_auth", http_answer("", status="401 Unauthorized", content_type=None,
                                  extra_first=True, extra='WWW-Authenticate: Basic realm="inventory"\r\n'))
seed("http_407_proxy_auth", http_answer("<html>proxy</html>", status="407 Proxy Authentication Required",
                                        content_type="text/html", extra_first=True,
                                        extra='Proxy-Authenticate: Basic realm="proxy"\r\n'))
seed("http_500_empty", http_answer("", status="500 Internal Server Error", content_type=None))
seed("http_500_html", http_answer("<html>Internal error</html>", status="500 Internal Server Error",
                                  content_type="text/html"))
seed("http_400_soap", fault_answer(fault11(code="{p}:Client", string="Bad request", detail=None), prefix="soapenv",
                                   status="400 Bad Request"))
seed("http_202_empty", http_answer("", status="202 Accepted", content_type=None))
seed("http_204", http_answer("", status="204 No Content", content_type=None, length=False))
seed("http_100_continue", b"HTTP/1.1 100 Continue\r\n\r\n" + result_answer("setInventory", "Success"))
seed("http_folded_header", http_answer(result_envelope("getAgentVersion", "1.0.0"), extra_first=True,
                                       extra="X-Long: first\r\n second\r\nSet-Cookie: JSESSIONID=abc; Path=/axis\r\n"))
seed("http_no_status_text", b"HTTP/1.1 200\r\nContent-Type: text/xml\r\n\r\n" +
     result_envelope("getUpdateLink", "http://u/l").encode())
seed("http_lf_only", result_answer("setInventory", "Success").replace(b"\r\n", b"\n"))
seed("http_long_header_line", http_answer(result_envelope("setInventory", "Success"),
                                          extra_first=True, extra="X-Padding: " + "a" * 12000 + "\r\n"))
seed("http_many_headers", http_answer(result_envelope("getAgentVersion", "1.0.0"),
                                      extra_first=True, extra="".join("X-H%d: %d\r\n" % (i, i) for i in range(300))))
seed("entities_nested", http_answer(
    '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">'
    '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>' +
    envelope(response("getUpdateLink", "<r>&c;</r>"), declaration=False)))
seed("http_nothing", b"")
seed("http_header_only", b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")

# --- chunked transfer
seed("chunked_ok", chunked_answer(result_envelope("setInventory", "Success"), [16, 64, 3]))
seed("chunked_one_byte_pieces", chunked_answer(result_envelope("getAgentVersion", "1.0.0"), [1] * 40))
seed("chunked_extension_trailer", chunked_answer(result_envelope("getUpdateLink", "http://u/l"),
                                                 [50], extension=";name=value", trailer="X-Trailer: done\r\n"))
seed("chunked_soap12", chunked_answer(envelope(response("getAgentVersion", result("getAgentVersion", "1.0.0"),
                                                        prefix="env", encoding=ENC12),
                                               envelope_ns=SOAP12, prefix="env"),
                                      [33], content_type=SOAP12_XML))
seed("chunked_truncated", chunked_answer(result_envelope("setInventory", "Success"), [20])[:-40])
seed("chunked_bad_size", b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"zz\r\n<soapenv:Envelope\r\n0\r\n\r\n")


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    # Answers captured from the Axis server (axis_*.http) are kept.
    for name in os.listdir(out):
        if name.endswith(".http") and not name.startswith("axis_"):
            os.remove(os.path.join(out, name))
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(out, name + ".http"), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(SEEDS), out), file=sys.stderr)


if __name__ == "__main__":
    main()
