"""The agent against the project's own local inventory service."""
import unittest

from agent import Layout
from local_service import LocalService, built_version

OUT_OF_DATE = b"ERROR (4): Client version out-of-date. Update client.\n"


class LocalServiceTest(unittest.TestCase):
    def setUp(self):
        self.layout = Layout(document=b"<inventory>caf\xe9 &amp; <b>\r\n</b></inventory>", version=built_version() + "\n")
        self.addCleanup(self.layout.remove)

    def test_inventory_arrives_byte_for_byte(self):
        with LocalService() as service:
            run = self.layout.run("-i", "-l", service.url)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"XML data sent successfully\n", b""))
            self.assertEqual(service.saved(), [b"<inventory>caf\xe9 &amp; <b>\r\n</b></inventory>"])

    def test_inventory_answers(self):
        cases = [
            (["--answer", "Invalid INEP"], 5, b"ERROR (5): Invalid INEP.\n"),
            (["--no-answer"], 5, b"ERROR (5): Server returned no answer.\n"),
        ]
        for options, status, text in cases:
            with self.subTest(options=options), LocalService(*options) as service:
                run = self.layout.run("-i", "-l", service.url)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, b"", text))

    def test_update_check(self):
        link = "http://127.0.0.1/client-2.0.tar.gz"
        cases = [
            ([], 0, b"", b"Client version up-to-date\n"),
            (["--version", "2.0", "--link", link], 4, link.encode() + b"\n", OUT_OF_DATE),
            (["--version", "2.0", "--no-link"], 10, b"",
             OUT_OF_DATE + b"ERROR (10): Get update link error (server returned NULL).\n"),
            (["--no-version"], 7, b"", b"ERROR (7): Server returned an empty version string.\n"),
            (["--version", "Invalid version"], 8, b"", b"ERROR (8): Server returned an invalid version string.\n"),
            (["--version", "Version file not found"], 9, b"", b"ERROR (9): Server did not find the version file.\n"),
        ]
        for options, status, stdout, stderr in cases:
            with self.subTest(options=options), LocalService(*options) as service:
                run = self.layout.run("-u", "-l", service.url)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, stdout, stderr))


if __name__ == "__main__":
    unittest.main()
