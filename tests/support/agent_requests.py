"""The requests the agent sends: the exact bodies of its three calls, and the reading of recorded requests."""
import base64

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


def operation_request_body(operation):
    """The exact body of a getAgentVersion or getUpdateLink request for operating system 0."""
    return request_body(b"<ns1:%s><OperatingSystem>0</OperatingSystem></ns1:%s>" % (operation, operation))


def split_request(request):
    """A recorded request as (its header lines, its body)."""
    head, _, body = request.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def header_values(request, name):
    """The values of every header line called name (letter case ignored)."""
    head = request.partition(b"\r\n\r\n")[0]
    values = []
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            values.append(value.strip())
    return values


def basic(user, password):
    """The Proxy-Authorization value for user and password."""
    return b"Basic " + base64.b64encode(user + b":" + password)
