"""Update mode (-u): the version file, getAgentVersion, getUpdateLink, texts and exit statuses."""
import errno
import os
import subprocess
import time
import unittest

from agent import CLIENT_BIN, Layout
from support.agent_requests import operation_request_body, split_request
from support.answers import fault11, fault_answer, nil_answer, result_answer
from support.console import (EMPTY_VERSION_FILE, INVALID_VERSION, NO_LINK, NO_VERSION, OUT_OF_DATE, UP_TO_DATE,
                             VERSION_FILE_NOT_FOUND, VERSION_OPEN_ERROR, no_address_report, refused_report,
                             server_fault_report)
from support.listeners import OneCallService, Responder, service_url, unused_port

LINK = "http://127.0.0.1/downloads/client-1.2.4.tar.gz"


def version_answer(value):
    return result_answer("getAgentVersion", value)


def link_answer(value):
    return result_answer("getUpdateLink", value)


class UpdateCase(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(version="1.2.3\n")
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        self.layout.remove()

    def service(self, *answers):
        service = Responder(list(answers))
        self.services.append(service)
        return service

    def check(self, answers, *extra, version=None, argv0="agent/bin/client"):
        """Runs an update check against a service giving answers; returns (result, service)."""
        if version is not None:
            self.layout.write_version(version)
        service = self.service(*answers)
        result = self.layout.run("-u", "-l", service.url, *extra, argv0=argv0)
        return result, service

    def assertUpToDate(self, result, service):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", UP_TO_DATE))
        self.assertEqual(len(service.requests), 1, "getUpdateLink was called")

    def assertOutOfDate(self, result, service, link=LINK):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (4, link.encode() + b"\n", OUT_OF_DATE))
        self.assertEqual(len(service.requests), 2)
        self.assertEqual(split_request(service.requests[1])[1], operation_request_body(b"getUpdateLink"))


class VersionComparisonTest(UpdateCase):
    def test_equal_version_is_up_to_date(self):
        result, service = self.check([version_answer("1.2.3"), link_answer(LINK)])
        self.assertUpToDate(result, service)

    def test_version_request(self):
        result, service = self.check([version_answer("1.2.3")])
        self.assertEqual(result.returncode, 0)
        head, body = split_request(service.requests[0])
        self.assertEqual(head[0], b"POST /axis/Plovik HTTP/1.1")
        self.assertIn(b'SOAPAction: ""', head)
        self.assertIn(b"Content-Length: %d" % len(body), head)
        self.assertIn(b"<ns1:getAgentVersion><OperatingSystem>0</OperatingSystem></ns1:getAgentVersion>", body)
        self.assertEqual(body, operation_request_body(b"getAgentVersion"))

    def test_differing_version_prints_the_link(self):
        for server_version in ("1.2.3 ", "1.2.4", "1.2.2", " 1.2.3", "1.2.3.0", "invalid version",
                               "version file not found", ""):
            with self.subTest(server_version=server_version):
                result, service = self.check([version_answer(server_version), link_answer(LINK)])
                self.assertOutOfDate(result, service)
                self.assertEqual(split_request(service.requests[0])[1], operation_request_body(b"getAgentVersion"))

    def test_link_is_decoded_and_printed_as_sent(self):
        result, service = self.check([version_answer("1.2.4"),
                                      link_answer("http://127.0.0.1/get?os=0&amp;v=1.2.4")])
        self.assertOutOfDate(result, service, link="http://127.0.0.1/get?os=0&v=1.2.4")

    def test_reserved_answers(self):
        cases = [
            ("Invalid version", 8, INVALID_VERSION),
            ("Version file not found", 9, VERSION_FILE_NOT_FOUND),
        ]
        for server_version, status, message in cases:
            with self.subTest(server_version=server_version):
                result, service = self.check([version_answer(server_version), link_answer(LINK)])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, b"", message))
                self.assertEqual(len(service.requests), 1)

    def test_absent_version(self):
        for name, answer in (("no result child", version_answer(None)),
                             ("nil result", nil_answer("getAgentVersion"))):
            with self.subTest(name):
                result, service = self.check([answer, link_answer(LINK)])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (7, b"", NO_VERSION))
                self.assertEqual(len(service.requests), 1)

    def test_absent_link(self):
        for name, answer in (("no result child", link_answer(None)), ("nil result", nil_answer("getUpdateLink"))):
            with self.subTest(name):
                result, service = self.check([version_answer("1.2.4"), answer])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (10, b"", OUT_OF_DATE + NO_LINK))
                self.assertEqual(len(service.requests), 2)

    def test_empty_inep_is_not_looked_at(self):
        result, service = self.check([version_answer("1.2.3")], "-I", "")
        self.assertUpToDate(result, service)
        result, service = self.check([version_answer("1.2.4"), link_answer(LINK)], "--inep=")
        self.assertOutOfDate(result, service)


class FailedCallTest(UpdateCase):
    def test_failing_version_call(self):
        down = fault11(string="Service down", detail=None)
        cases = [
            ("HTTP 500 fault", fault_answer(down), server_fault_report(b"Service down")),
            ("fault", fault_answer(down, status="200 OK"), server_fault_report(b"Service down")),
        ]
        for name, answer, report in cases:
            with self.subTest(name):
                result, service = self.check([answer, link_answer(LINK)])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", report))
                self.assertEqual(len(service.requests), 1)

    def test_refused_version_call(self):
        url = service_url(unused_port())
        result = self.layout.run("-u", "-l", url)
        report = refused_report()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", report))

    def test_failing_link_call(self):
        no_link = fault11(string="No link today", detail=None)
        cases = [
            ("fault", fault_answer(no_link, status="200 OK"), server_fault_report(b"No link today")),
            ("fault with another envelope prefix", fault_answer(no_link, prefix="soapenv", status="200 OK"),
             server_fault_report(b"No link today")),
            ("HTTP 500 fault", fault_answer(no_link), server_fault_report(b"No link today")),
        ]
        for name, answer, report in cases:
            with self.subTest(name):
                result, service = self.check([version_answer("1.2.4"), answer])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", OUT_OF_DATE + report))
                self.assertEqual(len(service.requests), 2)

    def test_link_call_without_answer(self):
        eof = (rb'\AError -1 fault: SOAP-ENV:Client \[no subcode\]\n"End of file or no input: [^"\n]*"\n'
               rb'Detail: \[no detail\]\n\Z')
        # Closed before the request is read: the agent fails sending or receiving, by timing.
        any_client_fault = (rb'\A(Error -1|SOAP 1\.1) fault: SOAP-ENV:Client \[no subcode\]\n"[^"\n]+"\n'
                            rb'Detail: [^\n]+\n\Z')
        for mode, report in (("hangup", eof), ("close", any_client_fault)):
            with self.subTest(mode):
                result, service = self.check([version_answer("1.2.4"), mode])
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(OUT_OF_DATE), result.stderr)
                self.assertRegex(result.stderr[len(OUT_OF_DATE):], report)
                self.assertEqual(len(service.peers), 2)

    def test_refused_link_call(self):
        service = OneCallService(version_answer("1.2.4"))
        self.services.append(service)
        result = self.layout.run("-u", "-l", service.url)
        report = refused_report()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", OUT_OF_DATE + report))
        self.assertEqual(len(service.requests), 1)

    def test_out_of_date_line_precedes_the_link_call(self):
        service = self.service(version_answer("1.2.4"), "silent")
        stderr_path = os.path.join(self.layout.root, "stderr")
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(["agent/bin/client", "-u", "-l", service.url],
                                       executable=os.path.abspath(CLIENT_BIN), cwd=self.layout.root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
        try:
            deadline = time.monotonic() + 30
            while len(service.requests) < 2 and time.monotonic() < deadline and process.poll() is None:
                time.sleep(0.05)
            self.assertEqual(len(service.requests), 2, "getUpdateLink was not called")
            self.assertIsNone(process.poll(), "the agent did not wait for the link")
            with open(stderr_path, "rb") as f:
                self.assertEqual(f.read(), OUT_OF_DATE)
        finally:
            process.kill()
            process.communicate()

    def test_failed_interface_binding(self):
        result, service = self.check([version_answer("1.2.3")], "-n", "nosuchnic0")
        report = no_address_report(os.strerror(errno.ENODEV).encode())
        self.assertEqual((result.returncode, result.stdout, result.stderr), (50, b"", report))
        self.assertEqual(service.peers, [])


class VersionFileTest(UpdateCase):
    def test_first_word_of_the_file(self):
        cases = [
            # (file content, service version, up to date)
            ("\n\n1.2.3\n", "1.2.3", True),
            ("  \t1.2.3\n", "1.2.3", True),
            ("\n \t\n\t 1.2.3 \n", "1.2.3", True),
            ("1.2.3", "1.2.3", True),
            ("1.2.3 beta\n", "1.2.3", True),
            ("1.2.3\tbeta\n", "1.2.3", True),
            ("1.2.3\n1.2.4\n", "1.2.3", True),
            ("1.2.3 beta\n", "1.2.3 beta", False),
            ("  1.2.3\n", "  1.2.3", False),
            ("1.2.3-beta", "1.2.3-beta", True),
            ("1.2.3-beta\n", "1.2.3-bet", False),
            ("1.2.3-beta-long\n", "1.2.3-beta-long", True),
            ("1.2.3-beta-long\n", "1.2.3-beta", False),
            ("x" * 300 + "\n", "x" * 300, True),
            ("x" * 300 + "\n", "x" * 299, False),
        ]
        for content, server_version, current in cases:
            with self.subTest(content=content, server_version=server_version):
                result, service = self.check([version_answer(server_version), link_answer(LINK)],
                                             version=content)
                if current:
                    self.assertUpToDate(result, service)
                else:
                    self.assertOutOfDate(result, service)

    def test_file_without_a_word(self):
        for content in ("", "\n", " \t\n\n  "):
            with self.subTest(content=content):
                result, service = self.check([version_answer("1.2.3")], version=content)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (3, b"", EMPTY_VERSION_FILE + b"File: agent/conf/version.\n"))
                self.assertEqual(service.peers, [])

    def test_missing_version_file(self):
        os.remove(self.layout.version_path)
        absolute = os.path.join(self.layout.root, "agent", "bin", "client")
        cases = [
            ("agent/bin/client", "agent/conf/version"),
            ("./agent/bin/client", "./agent/conf/version"),
            (absolute, os.path.join(self.layout.root, "agent", "conf", "version")),
        ]
        for argv0, path in cases:
            with self.subTest(argv0=argv0):
                result, service = self.check([version_answer("1.2.3")], argv0=argv0)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (3, b"", VERSION_OPEN_ERROR + b"File: %s.\n" % path.encode()))
                self.assertEqual(service.peers, [])

    def test_version_file_under_the_base_directory(self):
        # The base directory is the invocation path less "bin/client": with "x/bin/client" it is "x/".
        os.makedirs(os.path.join(self.layout.root, "x", "conf"))
        with open(os.path.join(self.layout.root, "x", "conf", "version"), "w") as f:
            f.write("9.9.9\n")
        result, service = self.check([version_answer("9.9.9")], argv0="x/bin/client")
        self.assertUpToDate(result, service)
        result, service = self.check([version_answer("9.9.9"), link_answer(LINK)])
        self.assertOutOfDate(result, service)


if __name__ == "__main__":
    unittest.main()
