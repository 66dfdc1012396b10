"""Through a real authenticating proxy: Debian's squid (Basic authentication, no cache) in front of the local service.

Squid listens on 127.0.0.1:3128 and on the agent's default proxy port 8080
of a network namespace of its own (squid_scenario.py).
"""
import unittest

from squid_scenario import run_behind_squid, skip_without_squid
from support.console import OUT_OF_DATE, SUCCESS, UP_TO_DATE, http_error_start

USER = "operator"
PASSWORD = 'pa ss@w:rd"x'  # a space, "@", ":" and '"'
USERS = {USER: PASSWORD}
CREDENTIALS = ["-U", USER, "-w", PASSWORD]
PROXY = ["-H", "127.0.0.1"]
SERVICE = "{service_url}"

SMALL = b"<inventory>caf\xe9 &amp; <b>\r\n</b>\t\"quoted\"</inventory>"
# 1 MiB: far more than one piece of the request, so squid answers while the agent still sends.
LARGE = b"<inventory>" + b"<item>disk \xe9 &lt;sda&gt;</item>\n" * (1024 * 1024 // 32) + b"</inventory>"

LINK = "http://updates.example/client-2.0.tar.gz"
PROXY_REFUSED = http_error_start(407)

V0 = {"type": "veth", "name": "v0", "peer": "v1", "address": "127.0.0.9/32"}


class SquidCase(unittest.TestCase):
    def setUp(self):
        skip_without_squid(self)

    def assertLogged(self, result, port, status, user, client="127.0.0.1", calls=1):
        """Squid logged the run's calls, each from client to port, with the HTTP status and user name."""
        for line in result["log"]:
            self.assertEqual(line[0], client, line)
        # After a refusal squid may read the rest of the body, which it logs as a transaction of its own
        # without a request.
        requests = [line for line in result["log"] if line[2] != "-"]
        self.assertEqual(len(requests), calls, result["log"])
        for line in requests:
            self.assertEqual(len(line), 6, line)
            self.assertEqual((line[0], line[1], line[2], line[4], line[5]), (client, port, "POST", status, user))


class AuthenticatedTest(SquidCase):
    def test_upload_arrives_byte_for_byte(self):
        cases = [
            ("-p 3128", ["-p", "3128"] + CREDENTIALS, SMALL, "3128"),
            ("no -p: port 8080", CREDENTIALS, SMALL, "8080"),
            ("long options", ["--phost=127.0.0.1", "--pport=3128", "--puid=" + USER, "--ppasswd=" + PASSWORD],
             SMALL, "3128"),
            ("1 MiB document", ["-p", "3128"] + CREDENTIALS, LARGE, "3128"),
        ]
        runs = [dict(args=["-i", "-l", SERVICE] + PROXY + options, document=document)
                for _, options, document, _ in cases]
        results = run_behind_squid(runs, USERS)
        for (label, _, document, port), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (0, SUCCESS, b""))
                self.assertEqual(result["received"], [document])
                self.assertLogged(result, port, "200", USER)

    def test_update_check(self):
        cases = [
            ("up to date", "2.0", 0, b"", UP_TO_DATE, 1),
            ("out of date", "1.0", 4, LINK.encode() + b"\n", OUT_OF_DATE, 2),
        ]
        runs = [dict(args=["-u", "-l", SERVICE] + PROXY + CREDENTIALS, version=version)
                for _, version, _, _, _, _ in cases]
        results = run_behind_squid(runs, USERS, service=["--version", "2.0", "--link", LINK])
        for (label, _, status, stdout, stderr, calls), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (status, stdout, stderr))
                self.assertLogged(result, "8080", "200", USER, calls=calls)

    def test_unreachable_service_reports_the_proxy_answer(self):
        cases = [("small document", SMALL), ("1 MiB document", LARGE)]
        runs = [dict(args=["-i", "-l", "http://127.0.0.1:1/axis/Plovik"] + PROXY + CREDENTIALS, document=document)
                for _, document in cases]
        for (label, _), result in zip(cases, run_behind_squid(runs, USERS)):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"]), (2, b""), result["stderr"][:300])
                self.assertTrue(result["stderr"].startswith(http_error_start(503)), result["stderr"][:300])
                self.assertLogged(result, "8080", "503", USER)


class RefusedTest(SquidCase):
    REPEATS = 3  # squid answers and closes while the request is still sent: every run must see the answer

    def test_wrong_or_missing_credentials_report_the_proxy_answer(self):
        credentials = [
            ("wrong password", ["-U", USER, "-w", PASSWORD + "x"], USER),
            ("no credentials", [], "-"),
            ("user without password", ["-U", USER], "-"),
        ]
        cases = []
        for label, options, logged_user in credentials:
            for size, document in (("small", SMALL), ("1 MiB", LARGE)):
                for attempt in range(self.REPEATS):
                    cases.append(("%s, %s document, run %d" % (label, size, attempt + 1),
                                  ["-i", "-p", "3128"] + options, document, "3128", logged_user))
        cases.append(("update check without credentials", ["-u"], SMALL, "8080", "-"))
        runs = [dict(args=args[:1] + ["-l", SERVICE] + PROXY + args[1:], document=document)
                for _, args, document, _, _ in cases]
        results = run_behind_squid(runs, USERS)
        for (label, _, _, port, logged_user), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual(result["returncode"], 2, result["stderr"][:300])
                self.assertEqual(result["stdout"], b"")
                self.assertTrue(result["stderr"].startswith(PROXY_REFUSED), result["stderr"][:300])
                self.assertTrue(result["stderr"].endswith(b"\n"))
                self.assertEqual(result["received"], [])
                self.assertLogged(result, port, "407", logged_user)


class BoundToInterfaceTest(SquidCase):
    def test_binding_applies_to_the_connection_to_the_proxy(self):
        cases = [
            ("accepted", CREDENTIALS, LARGE, 0, "200", USER),
            ("refused", ["-U", USER, "-w", "wrong"], LARGE, 2, "407", USER),
        ]
        runs = [dict(args=["-i", "-l", SERVICE] + PROXY + ["-n", "v0"] + options, document=document)
                for _, options, document, _, _, _ in cases]
        results = run_behind_squid(runs, USERS, links=[V0])
        for (label, _, document, status, http_status, user), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual(result["returncode"], status, result["stderr"][:300])
                self.assertEqual(result["received"], [document] if status == 0 else [])
                if status != 0:
                    self.assertTrue(result["stderr"].startswith(PROXY_REFUSED), result["stderr"][:300])
                self.assertLogged(result, "8080", http_status, user, client="127.0.0.9")


if __name__ == "__main__":
    unittest.main()
