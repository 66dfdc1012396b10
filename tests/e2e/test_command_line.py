"""Command line of the agent: options, checks and their order, texts and exit statuses."""
import os
import tempfile
import unittest

from agent import Layout
from support.answers import ACCEPTED
from support.console import DOCUMENT_OPEN_ERROR, EMPTY_INEP, HELP, MISSING_URL, MODE_ERROR, SUCCESS
from support.listeners import Responder

ARGV0 = "agent/bin/client"


class CommandLineCase(unittest.TestCase):
    """Each test gets a layout with an inventory document and a service that would accept it."""

    def setUp(self):
        self.layout = Layout(document="<inventory-data/>", version="1.0")
        self.service = Responder([ACCEPTED])
        self.url = self.service.url

    def tearDown(self):
        self.service.stop()
        self.layout.remove()

    def assertNoConnection(self):
        self.assertEqual(self.service.peers, [], "the service was contacted")

    def assertRefused(self, args, message, argv0=ARGV0):
        """The run ends with status 1, message then the help on stderr, and no connection."""
        result = self.layout.run(*args, argv0=argv0)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, message + HELP)
        self.assertNoConnection()
        return result


class HelpTest(CommandLineCase):
    def test_help_is_printed_on_stderr_with_status_0(self):
        cases = [
            ["-h"],
            ["--help"],
            ["--he"],
            ["-h", "-i", "-u"],
            ["-i", "-u", "-h"],
            ["-hiu"],
            ["-h", "-l", "URL", "-i", "leftover"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.layout.run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, HELP)
                self.assertEqual(len(result.stderr), 545)
                self.assertEqual(result.stderr.count(b"\n"), 12)
        self.assertNoConnection()

    def test_help_reads_no_file(self):
        os.remove(self.layout.document_path)
        os.remove(self.layout.version_path)
        result = self.layout.run("-h", "-i", "-l", self.url)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", HELP))
        self.assertNoConnection()


class RejectedOptionTest(CommandLineCase):
    """An option that the parser rejects: its diagnostic, then "ERROR (1): " and the help."""

    def test_rejected_options(self):
        url = self.url
        cases = [
            # (arguments, text that names the rejected option in the diagnostic)
            (["-x", "-h"], b"x"),
            (["-h", "-x"], b"x"),
            (["-i", "-l", url, "-x"], b"x"),
            (["-i", "-l"], b"l"),
            (["-h", "-l"], b"l"),
            (["-i", "-l", url, "-I"], b"I"),
            (["--in", "-l", url], b"--in"),
            (["--u", "-i", "-l", url], b"--u"),
            (["--help=x"], b"--help"),
            (["--inventory=yes", "-l", url], b"--inventory"),
            (["--nosuch", "-i", "-l", url], b"--nosuch"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                result = self.layout.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                diagnostic, newline, rest = result.stderr.partition(b"\n")
                self.assertTrue(diagnostic.startswith(ARGV0.encode() + b": "), diagnostic)
                self.assertIn(named, diagnostic)
                self.assertEqual(rest, b"ERROR (1): " + HELP)
        self.assertNoConnection()

    def test_each_rejected_option_gets_its_diagnostic_before_the_one_error(self):
        result = self.layout.run("-x", "--in", "-y", "-h")
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.split(b"\n")
        for line in lines[:3]:
            self.assertTrue(line.startswith(ARGV0.encode() + b": "), line)
        self.assertEqual(b"\n".join(lines[3:]), b"ERROR (1): " + HELP)
        self.assertNoConnection()


class CheckOrderTest(CommandLineCase):
    def test_missing_url(self):
        for args in ([], ["-i"], ["-u"], ["-i", "-u"], ["-i", "a", "b"], ["-I", "x", "-i"]):
            with self.subTest(args=args):
                self.assertRefused(args, MISSING_URL)

    def test_empty_url_passes_the_url_check(self):
        result = self.layout.run("-i", "-l", "")
        self.assertNotIn(b"ERROR (1)", result.stderr)
        self.assertNotEqual(result.returncode, 1)
        self.assertNoConnection()

    def test_one_and_only_one_mode(self):
        url = self.url
        for args in (["-l", url], ["-l", url, "-i", "-u"], ["-iu", "-l", url], ["--up", "--inv", "--url", url],
                     ["-l", url, "leftover"], ["-l", url, "-i", "-u", "a", "b"], ["-l", url, "-I", ""]):
            with self.subTest(args=args):
                self.assertRefused(args, MODE_ERROR)

    def test_leftover_arguments(self):
        url = self.url
        cases = [
            (["-i", "-l", url, "a", "b", "c"], b"a, b, c"),
            (["a", "-i", "-l", url], b"a"),
            (["a", "-i", "b", "-l", url, "c"], b"a, b, c"),
            (["-i", "-l", url, "--", "-h"], b"-h"),
            (["-i", "-l", url, ""], b""),
        ]
        for args, listed in cases:
            with self.subTest(args=args):
                self.assertRefused(args, b"ERROR (1): Unknown option(s): " + listed + b"\n")


class AcceptedCommandLineTest(CommandLineCase):
    """Command lines that run the inventory upload to its end."""

    def test_spellings_of_inventory_runs(self):
        url = self.url
        cases = [
            ["-i", "-l", url],
            ["-l", url, "-i"],
            ["--inventory", "--url", url],
            ["--inv", "--url=" + url],
            ["--inve", "--ur", url],
            ["-i", "-l" + url],
            ["-il", url],
            ["-il" + url],
            ["-i", "-i", "-l", url],
            ["-i", "--inventory", "-l", url],
            ["-i", "-l", "http://127.0.0.1:1/first", "-l", url],
            ["-i", "-l", url, "-I", "12345678"],
        ]
        for args in cases:
            with self.subTest(args=args):
                before = len(self.service.requests)
                result = self.layout.run(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
                self.assertEqual(len(self.service.requests), before + 1)
                self.assertTrue(self.service.requests[-1].startswith(b"POST /axis/Plovik HTTP/1.1\r\n"))

    def test_proxy_port_is_converted_silently(self):
        # Without a proxy host the port is not used: any value is accepted without a word.
        for value in ("3128x", "abc", "", "-1", "99999999999"):
            with self.subTest(value=value):
                result = self.layout.run("-i", "-l", self.url, "-p", value)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))

    def test_proxy_port_takes_the_leading_number(self):
        # The responder plays the proxy: a port with trailing junk still reaches it.
        proxy = Responder([ACCEPTED])
        try:
            target = "http://127.0.0.1:1/axis/Plovik"
            for value in ("%dx" % proxy.port, " +%dabc" % proxy.port, "%d.5" % proxy.port):
                with self.subTest(value=value):
                    before = len(proxy.requests)
                    result = self.layout.run("-i", "-l", target, "-H", "127.0.0.1", "-p", value)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
                    self.assertEqual(len(proxy.requests), before + 1)
                    self.assertTrue(proxy.requests[-1].startswith(b"POST " + target.encode() + b" HTTP/1.1\r\n"))
        finally:
            proxy.stop()
        self.assertNoConnection()


class InepTest(CommandLineCase):
    def test_empty_inep_in_inventory_mode(self):
        for args in (["-i", "-l", self.url, "-I", ""], ["-I", "", "--inventory", "--url=" + self.url],
                     ["-i", "-l", self.url, "--inep="], ["-i", "-l", self.url, "-I", "x", "-I", ""]):
            with self.subTest(args=args):
                result = self.layout.run(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (11, b"", EMPTY_INEP))
        self.assertNoConnection()

    def test_empty_inep_is_found_before_the_document_is_read(self):
        os.remove(self.layout.document_path)
        result = self.layout.run("-i", "-l", self.url, "-I", "")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (11, b"", EMPTY_INEP))
        self.assertNoConnection()

    def test_a_given_inep_is_never_sent(self):
        result = self.layout.run("-i", "-l", self.url, "-I", "INEP-4242")
        self.assertEqual(result.returncode, 0)
        self.assertNotIn(b"INEP-4242", self.service.requests[0])


class BaseDirectoryTest(unittest.TestCase):
    """The document is read from the invocation path less its last 10 characters, then "../data/"."""

    def setUp(self):
        self.layout = Layout()
        self.service = Responder([ACCEPTED])
        self.elsewhere = tempfile.mkdtemp(prefix="client-e2e-cwd-")

    def tearDown(self):
        self.service.stop()
        self.layout.remove()
        os.rmdir(self.elsewhere)

    def sent_document(self):
        request = self.service.requests[-1]
        start = request.index(b"<inventory>") + len(b"<inventory>")
        return request[start:request.index(b"</inventory>")]

    def test_base_directory_is_cut_by_length(self):
        root = self.layout.root
        agent_dir = os.path.join(root, "agent")
        cases = [
            # (invocation path, working directory)
            ("agent/bin/client", root),
            ("agent/" + "q" * 10, root),
            ("./agent/bin/client", root),
            ("bin/client", agent_dir),
            ("0123456789", agent_dir),
            (os.path.join(root, "agent", "bin", "client"), self.elsewhere),
            (os.path.join(root, "agent", "not-a-file"), self.elsewhere),
            ("client", agent_dir),
            ("c", agent_dir),
            ("123456789", agent_dir),
        ]
        for number, (argv0, cwd) in enumerate(cases):
            with self.subTest(argv0=argv0, cwd=cwd):
                document = "case %d" % number
                self.layout.write_document(document)
                result = self.layout.run("-i", "-l", self.service.url, argv0=argv0, cwd=cwd)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
                self.assertEqual(self.sent_document(), document.encode())

    def test_document_missing_under_the_base_directory(self):
        # From agent/bin the 10-character invocation path looks for agent/data, which does not exist.
        self.layout.write_document("<present/>")
        cwd = os.path.join(self.layout.root, "agent", "bin")
        result = self.layout.run("-i", "-l", self.service.url, argv0="bin/client", cwd=cwd)
        self.assertEqual(result.returncode, 12)
        self.assertEqual(result.stderr, DOCUMENT_OPEN_ERROR)
        self.assertEqual(self.service.peers, [])


if __name__ == "__main__":
    unittest.main()
