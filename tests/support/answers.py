"""The answers a scripted service sends: HTTP framing, SOAP envelopes, the operations' responses and faults.

Every builder gives exact bytes (the envelopes as text, to be framed by
http_answer); a test that needs other bytes changes what a builder gave.
"""

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
ENC11 = "http://schemas.xmlsoap.org/soap/encoding/"
ENC12 = "http://www.w3.org/2003/05/soap-encoding"
SERVICE = "http://DefaultNamespace"
TEXT_XML = "text/xml; charset=utf-8"
SOAP12_XML = "application/soap+xml; charset=utf-8"


def _bytes(text):
    return text.encode("latin-1") if isinstance(text, str) else text


def http_answer(body, status="200 OK", content_type=TEXT_XML, extra=b"", extra_first=False, length=True,
                version="1.1"):
    """An HTTP answer around body (text is sent as UTF-8): the status line, Content-Type (None: none),
    Content-Length (unless length is false) and "Connection: close"; extra holds more header lines, after
    "Connection: close" or, with extra_first, before it."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = b"HTTP/%s %s\r\n" % (_bytes(version), _bytes(status))
    if content_type:
        head += b"Content-Type: %s\r\n" % _bytes(content_type)
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    if extra_first:
        head += _bytes(extra) + b"Connection: close\r\n"
    else:
        head += b"Connection: close\r\n" + _bytes(extra)
    return head + b"\r\n" + body


def chunked_body(body, sizes, extension="", trailer=""):
    """body in chunked transfer coding, in pieces of the given sizes (the rest in one), then the last chunk
    and trailer."""
    out = b""
    pos = 0
    for size in list(sizes) + [len(body)]:
        piece = body[pos:pos + size]
        if not piece:
            break
        out += b"%x%s\r\n" % (len(piece), _bytes(extension)) + piece + b"\r\n"
        pos += len(piece)
    return out + b"0\r\n" + _bytes(trailer) + b"\r\n"


def chunked_answer(body, sizes, status="200 OK", content_type=TEXT_XML, trailer="", extension=""):
    """An HTTP answer whose body (text is sent as UTF-8) comes in chunks of the given sizes."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = b"HTTP/1.1 %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" % (
        _bytes(status), _bytes(content_type))
    return head + chunked_body(body, sizes, extension, trailer)


def envelope(body_xml, envelope_ns=SOAP11, header_xml="", prefix="soapenv", declaration=True):
    """A SOAP envelope holding body_xml in its Body, after header_xml; prefix is bound to envelope_ns."""
    start = '<?xml version="1.0" encoding="UTF-8"?>\n' if declaration else ""
    return (start + '<{p}:Envelope xmlns:{p}="%s" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">%s'
            '<{p}:Body>%s</{p}:Body></{p}:Envelope>'.format(p=prefix) % (envelope_ns, header_xml, body_xml))


def response(operation, inner, prefix="soapenv", encoding=ENC11, after="", attributes="", name=None):
    """An operation's response element (ns1:name, by default ns1:operationResponse) holding inner, with prefix's
    encodingStyle, followed by after."""
    return ('<ns1:{n} {p}:encodingStyle="{e}" xmlns:ns1="{s}"{a}>{i}</ns1:{n}>{x}'
            .format(n=name or operation + "Response", p=prefix, e=encoding, s=SERVICE, a=attributes, i=inner,
                    x=after))


def result(operation, value, child=None, type_="xsd:string"):
    """An operation's result element (child, by default operationReturn) holding value, of xsi:type type_."""
    child = child or operation + "Return"
    typed = ' xsi:type="%s"' % type_ if type_ else ""
    return "<%s%s>%s</%s>" % (child, typed, value, child)


def result_envelope(operation, value, child=None):
    """The envelope of an operation's response whose result element holds value (None: no result element)."""
    inner = "" if value is None else result(operation, value, child)
    return envelope(response(operation, inner))


def result_answer(operation, value, child=None):
    """The answer of an operation whose result element holds value (None: a response without children)."""
    return http_answer(result_envelope(operation, value, child))


def response_answer(inner, name="setInventoryResponse", after="", attributes="", **envelope_args):
    """An answer whose response element (ns1:name) holds inner, followed by after in the Body."""
    return http_answer(envelope(response("setInventory", inner, prefix=envelope_args.get("prefix", "soapenv"),
                                         after=after, attributes=attributes, name=name), **envelope_args))


def nil_answer(operation):
    """A response whose result element is marked xsi:nil."""
    return http_answer(envelope('<ns1:{o}Response xmlns:ns1="{s}"><{o}Return xsi:nil="true"/></ns1:{o}Response>'
                                .format(o=operation, s=SERVICE)))


def multiref(operation, value, refid="id0"):
    """An envelope whose result refers to a multiRef element holding value."""
    return envelope(response(operation, '<%sReturn href="#%s"/>' % (operation, refid)) +
                    '<multiRef id="%s" soapenc:root="0" soapenv:encodingStyle="%s" xsi:type="soapenc:string" '
                    'xmlns:soapenc="%s">%s</multiRef>' % (refid, ENC11, ENC11, value))


# The fault elements below write "{p}" for the envelope prefix, which fault_envelope fills in.

def fault11(code="{p}:Server", string="Inventory store is down",
            detail='<d:reason xmlns:d="urn:d">disk full</d:reason>', code_attrs=""):
    """A SOAP 1.1 Fault element; string or detail None: that child left out."""
    parts = ["<faultcode%s>%s</faultcode>" % (code_attrs, code)]
    if string is not None:
        parts.append("<faultstring>%s</faultstring>" % string)
    if detail is not None:
        parts.append("<detail>%s</detail>" % detail)
    return "<{p}:Fault>" + "".join(parts) + "</{p}:Fault>"


def fault12(value="{p}:Receiver", subcode='<{p}:Subcode><{p}:Value xmlns:q="http://DefaultNamespace">q:Busy'
            '</{p}:Value></{p}:Subcode>', text="Try later", detail="<d>queue full</d>"):
    """A SOAP 1.2 Fault element with a Node and a Role."""
    return ('<{p}:Fault><{p}:Code><{p}:Value>' + value + '</{p}:Value>' + subcode + '</{p}:Code>'
            '<{p}:Reason><{p}:Text xml:lang="en">' + text + '</{p}:Text></{p}:Reason>'
            '<{p}:Node>http://service/node</{p}:Node><{p}:Role>http://service/role</{p}:Role>'
            '<{p}:Detail>' + detail + '</{p}:Detail></{p}:Fault>')


def fault_envelope(fault_xml, prefix="SOAP-ENV", envelope_ns=SOAP11):
    """An envelope whose Body holds fault_xml, where {p} stands for the envelope prefix."""
    return envelope(fault_xml.format(p=prefix), envelope_ns=envelope_ns, prefix=prefix)


def fault_answer(fault_xml, prefix="SOAP-ENV", envelope_ns=SOAP11, status="500 Internal Server Error",
                 **http_args):
    """An HTTP answer (by default a 500) whose Body holds fault_xml, where {p} stands for the envelope prefix."""
    return http_answer(fault_envelope(fault_xml, prefix, envelope_ns), status=status, **http_args)


ACCEPTED = result_answer("setInventory", "Success")
# A proxy's refusal of missing or wrong credentials, and the page it sends with it.
PROXY_PAGE = b"<html><body>Proxy authentication required</body></html>"
PROXY_AUTHENTICATION = http_answer(PROXY_PAGE, status="407 Proxy Authentication Required", content_type="text/html",
                                   extra=b'Proxy-Authenticate: Basic realm="school"\r\n')
