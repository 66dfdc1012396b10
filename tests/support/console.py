"""What the agent prints: its own texts, each with the exit status it ends the run with, and the fault reports
of failed service calls (exit status 2, or 50 for a failed interface binding)."""
import errno
import os

from support.answers import PROXY_PAGE

# Inventory mode: "Success" on standard output (status 0); on standard error
# the service's other answer (5), no answer (5) or an unreadable document (12).
SUCCESS = b"XML data sent successfully\n"
NO_ANSWER = b"ERROR (5): Server returned no answer.\n"
DOCUMENT_OPEN_ERROR = b"ERROR (12): Problem while trying to open the collect_data.xml file.\n"
EMPTY_INEP = b"ERROR (11): Invalid INEP error (empty string).\n"

# Update mode, all on standard error: up to date (0), out of date (4, the
# link on standard output), the reserved and absent answers (7 to 10), the
# version file (3, followed by a "File: " line).
UP_TO_DATE = b"Client version up-to-date\n"
OUT_OF_DATE = b"ERROR (4): Client version out-of-date. Update client.\n"
NO_VERSION = b"ERROR (7): Server returned an empty version string.\n"
INVALID_VERSION = b"ERROR (8): Server returned an invalid version string.\n"
VERSION_FILE_NOT_FOUND = b"ERROR (9): Server did not find the version file.\n"
NO_LINK = b"ERROR (10): Get update link error (server returned NULL).\n"
VERSION_OPEN_ERROR = b"ERROR (3): Problem while trying to open version file.\n"
EMPTY_VERSION_FILE = b"ERROR (3): The version file holds no version.\n"

# The command line (1).
HELP_LINES = [
    "USAGE: client URL [OPTION] [INEP] [MAC] [PROXY_HOST [PROXY_PORT [PROXY_USERID PROXY_PASSWD]]]",
    "",
    "-i, --inventory       Inventory option which sends the XML data",
    "-u, --update          Update option which checks for updates",
    "-l, --url=URL         URL used to connect to the server",
    "-I, --inep=INEP       INEP of the school",
    "-H, --phost=host      Proxy host",
    "-p, --pport=port      Proxy port",
    "-U, --puid=userid     Proxy user id",
    "-w, --ppasswd=pswd    Proxy password",
    "-h, --help            Show this help",
    "-n, --nic=eth0        Network interface to be bound",
]
HELP = "".join(line + "\n" for line in HELP_LINES).encode("ascii")
MODE_ERROR = b"ERROR (1): Use one, and only one of the following options:\n-i, inventory\n-u, update\n"
MISSING_URL = b"ERROR (1): Missing URL parameter.\n"


def refused_answer(text):
    """The line for an inventory answer other than "Success" (status 5)."""
    return b"ERROR (5): " + text + b".\n"


def journal_line(text):
    """A text as one line of a decoded run or of the journal: a str without its newline."""
    return text.decode().rstrip("\n")


def fault_report(code, reason, detail=b"[no detail]", version=b"SOAP 1.1", subcode=b"[no subcode]"):
    """The runtime's report of a failed call; version is "SOAP 1.1" or "Error N"."""
    return b'%s fault: %s %s\n"%s"\nDetail: %s\n' % (version, code, subcode, reason, detail)


def refused_report():
    """The report for a connection that nothing accepts."""
    return fault_report(b"SOAP-ENV:Client", os.strerror(errno.ECONNREFUSED).encode(),
                        b"connect failed in tcp_connect()")


def server_fault_report(reason):
    """The report of a SOAP-ENV:Server fault without detail."""
    return fault_report(b"SOAP-ENV:Server", reason)


def no_address_report(reason):
    """The report of a failed interface binding (status 50)."""
    return fault_report(b"SOAP-ENV:Client", reason, b"failed to obtain the specified device address in tcp_connect()")


def http_error_start(status):
    """The report of an HTTP error status up to its detail, the answer's body (which a proxy writes as it likes)."""
    return b'Error %d fault: SOAP-ENV:Server [no subcode]\n"HTTP Error"\nDetail: ' % status


def http_error_report(status, detail):
    """The report of an HTTP error status whose body is detail."""
    return http_error_start(status) + detail + b"\n"


# A peer that resets or closes while the request is written: either, by timing.
SEND_FAILURES = [fault_report(b"SOAP-ENV:Client", b"End of file or no input: " + os.strerror(number).encode())
                 for number in (errno.ECONNRESET, errno.EPIPE)]
PROXY_REFUSED = http_error_report(407, PROXY_PAGE)
