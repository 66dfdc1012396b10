"""The agent against the project's own local inventory service."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from agent import LOCAL_SERVICE_BIN, Layout
from local_service import LocalService, built_version
from support.console import (INVALID_VERSION, NO_ANSWER, NO_LINK, NO_VERSION, OUT_OF_DATE, SUCCESS, UP_TO_DATE,
                             VERSION_FILE_NOT_FOUND, fault_report, http_error_report)


class LocalServiceTest(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(document=b"<inventory>caf\xe9 &amp; <b>\r\n</b></inventory>", version=built_version() + "\n")
        self.addCleanup(self.layout.remove)

    def test_inventory_arrives_byte_for_byte(self):
        with LocalService() as service:
            run = self.layout.run("-i", "-l", service.url)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS, b""))
            self.assertEqual(service.saved(), [b"<inventory>caf\xe9 &amp; <b>\r\n</b></inventory>"])

    def test_inventory_answers(self):
        cases = [
            (["--answer", "Invalid INEP"], 5, b"ERROR (5): Invalid INEP.\n"),
            (["--no-answer"], 5, NO_ANSWER),
        ]
        for options, status, text in cases:
            with self.subTest(options=options), LocalService(*options) as service:
                run = self.layout.run("-i", "-l", service.url)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, b"", text))

    def test_update_check(self):
        link = "http://127.0.0.1/client-2.0.tar.gz"
        cases = [
            ([], 0, b"", UP_TO_DATE),
            (["--version", "2.0", "--link", link], 4, link.encode() + b"\n", OUT_OF_DATE),
            (["--version", "2.0", "--no-link"], 10, b"", OUT_OF_DATE + NO_LINK),
            (["--no-version"], 7, b"", NO_VERSION),
            (["--version", "Invalid version"], 8, b"", INVALID_VERSION),
            (["--version", "Version file not found"], 9, b"", VERSION_FILE_NOT_FOUND),
        ]
        for options, status, stdout, stderr in cases:
            with self.subTest(options=options), LocalService(*options) as service:
                run = self.layout.run("-u", "-l", service.url)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, stdout, stderr))

    def test_request_targets_that_name_the_service_are_served(self):
        # Through a proxy the agent sends the whole URL (absolute form): here
        # the "proxy" is the service itself.
        with LocalService() as service:
            through = ["-H", "127.0.0.1", "-p", str(urllib.parse.urlsplit(service.url).port)]
            cases = [("the path", [], service.url),
                     ("a query after the path", [], service.url + "?wsdl"),
                     ("the absolute form", through, service.url),
                     ("the absolute form with a query", through, service.url + "?wsdl"),
                     ("the absolute form naming another host", through, "http://inventory.example:8888/axis/Plovik")]
            for name, options, url in cases:
                with self.subTest(name):
                    saved = len(service.saved())
                    run = self.layout.run("-i", "-I", "12345678", *options, "-l", url)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS, b""))
                    self.assertEqual(len(service.saved()), saved + 1)

    def test_requests_for_another_path_or_not_http_are_refused(self):
        not_found = http_error_report(404, b"[no detail]")
        bad_request = fault_report(b"SOAP-ENV:Client", b"Error 400: HTTP 400 Bad Request", version=b"Error 400")
        with LocalService() as service:
            root = service.url[:-len("/axis/Plovik")]
            # Without a scheme the agent sends the bare XML message, no HTTP header.
            cases = [("another path", root + "/axis/Other", not_found),
                     ("no path", root, not_found),
                     ("the path in other letters", root + "/Axis/plovik", not_found),
                     ("no scheme", root[len("http://"):] + "/axis/Plovik", bad_request)]
            for name, url, report in cases:
                with self.subTest(name):
                    run = self.layout.run("-i", "-I", "12345678", "-l", url)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (2, b"", report))
            raw = [(b"GET /axis/Plovik\r\n\r\n", b"400 Bad Request"),
                   (b"POST /axis/Plovik HTTP/1.1\r\nContent-Length: 0\r\n\r\n", None),
                   (b"<?xml version=\"1.0\"?><Envelope/>", b"400 Bad Request")]
            for request, status in raw:
                with self.subTest(request=request):
                    answer = exchange(int(root.rsplit(":", 1)[1]), request)
                    if status is None:
                        self.assertNotIn(b" 400 ", answer.split(b"\r\n")[0])
                        self.assertNotIn(b" 404 ", answer.split(b"\r\n")[0])
                    else:
                        self.assertEqual(answer, b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\n"
                                         b"Connection: close\r\n\r\n")
            # Still serving, and nothing refused was saved.
            self.assertEqual(self.layout.run("-i", "-I", "12345678", "-l", service.url).returncode, 0)
            self.assertEqual(service.saved(), [b"<inventory>caf\xe9 &amp; <b>\r\n</b></inventory>"])


def exchange(port, request):
    """Sends request on a connection of its own and returns all that comes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
        peer.sendall(request)
        answer = b""
        while True:
            data = peer.recv(65536)
            if not data:
                return answer
            answer += data


class SaveFolderTest(unittest.TestCase):
    """What the service saves never replaces a file that is there already."""

    def setUp(self):
        self.layout = Layout(document=b"<inventory>new</inventory>")
        self.addCleanup(self.layout.remove)
        self.folder = tempfile.mkdtemp(prefix="client-received-")
        self.addCleanup(shutil.rmtree, self.folder)

    def write(self, files):
        for name, content in files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(content)

    def contents(self):
        result = {}
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                result[name] = f.read()
        return result

    def upload(self, service):
        run = self.layout.run("-i", "-l", service.url)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, SUCCESS, b""))

    def test_a_restarted_service_goes_on_from_the_highest_number(self):
        earlier = {"inventory-1.xml": b"first", "inventory-7.xml": b"seventh", "inventory-x.xml": b"other",
                   "inventory-0012.txt": b"other", "notes.txt": b"notes"}
        self.write(earlier)
        for _ in range(2):
            with LocalService(save_dir=self.folder) as service:
                self.upload(service)
        self.assertEqual(self.contents(), dict(earlier, **{"inventory-8.xml": b"<inventory>new</inventory>",
                                                           "inventory-9.xml": b"<inventory>new</inventory>"}))

    def test_a_name_that_another_writer_took_meanwhile_stays_theirs(self):
        with LocalService(save_dir=self.folder) as service:
            theirs = {"inventory-1.xml": b"theirs", "inventory-2.xml": b"theirs too"}
            self.write(theirs)
            self.upload(service)
        self.assertEqual(self.contents(), dict(theirs, **{"inventory-3.xml": b"<inventory>new</inventory>"}))

    def test_a_save_folder_that_cannot_be_read_is_refused_at_start(self):
        missing = os.path.join(self.folder, "missing")
        run = subprocess.run([LOCAL_SERVICE_BIN, "--port", "0", "--save-dir", missing], capture_output=True,
                             timeout=30)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertEqual(run.stderr, b"local-service: cannot read the save folder %s: No such file or directory\n"
                         % missing.encode())


if __name__ == "__main__":
    unittest.main()
