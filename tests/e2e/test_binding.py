"""Interface binding (-n): the source address of every connection, and the failed bindings (status 50).

Every case runs in a network namespace of its own, where v0 carries
127.0.0.9 and its veth peer v1 has no IPv4 address.
"""
import unittest

from netns_scenario import run_in_namespace, run_one, skip_without_namespaces
from support.answers import ACCEPTED, result_answer
from support.console import OUT_OF_DATE, SUCCESS, no_address_report

BOUND = "127.0.0.9"
V0 = {"type": "veth", "name": "v0", "peer": "v1", "address": BOUND + "/32"}
TAP = {"type": "tap", "name": "tap0"}
LONG_NAME = "abcdefghijklmno"  # 15 characters, the longest interface name
LONG = {"type": "veth", "name": LONG_NAME, "peer": "p1", "address": BOUND + "/32"}
SHORTER = {"type": "veth", "name": "abcdefghijklmn", "peer": "p2", "address": BOUND + "/32"}

ACCEPTING = {"service": {"answers": [ACCEPTED]}}
UNRESOLVABLE = "http://nosuchhost.invalid:8888/axis/Plovik"
LINK = "http://updates.example/agent-2.0.tar.gz"
NO_SUCH_DEVICE = no_address_report(b"No such device")
NO_IPV4 = no_address_report(b"Cannot assign requested address")


class BindingCase(unittest.TestCase):
    def setUp(self):
        skip_without_namespaces(self)


class BoundConnectionTest(BindingCase):
    def test_connection_leaves_from_the_interface_address(self):
        cases = [
            ("no -n", [], "127.0.0.1"),  # the platform's choice, although v0 carries 127.0.0.9
            ("-n v0", ["-n", "v0"], BOUND),
            ("--nic=v0", ["--nic=v0"], BOUND),
            ("later -n wins", ["-n", "nosuch0", "-n", "v0"], BOUND),
            ("name cut to 15 characters", ["-n", LONG_NAME + "XYZ"], BOUND),
            ("15 characters", ["-n", LONG_NAME], BOUND),
        ]
        runs = [dict(args=["-i", "-l", "{service_url}"] + nic, listeners=ACCEPTING) for _, nic, _ in cases]
        results = run_in_namespace(runs, links=[V0, LONG])
        for (label, nic, source), result in zip(cases, results):
            with self.subTest(label):
                service = result["listeners"]["service"]
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (0, SUCCESS, b""))
                self.assertEqual(len(service["peers"]), 1)
                self.assertEqual(service["peers"][0][0], source)
                self.assertIn(b"<ns1:setInventory><inventory>", service["requests"][0])

    def test_out_of_date_update_binds_both_connections(self):
        result = run_one(
            ["-u", "-l", "{service_url}", "-n", "v0"],
            {"service": {"answers": [result_answer("getAgentVersion", "2.0"),
                                     result_answer("getUpdateLink", LINK)]}},
            links=[V0], version="1.0")
        self.assertEqual(result["returncode"], 4)
        self.assertEqual(result["stdout"], LINK.encode() + b"\n")
        self.assertEqual(result["stderr"], OUT_OF_DATE)
        service = result["listeners"]["service"]
        self.assertEqual([peer[0] for peer in service["peers"]], [BOUND, BOUND])
        self.assertEqual(len({peer[1] for peer in service["peers"]}), 2, "one connection per call")
        self.assertIn(b"<ns1:getAgentVersion>", service["requests"][0])
        self.assertIn(b"<ns1:getUpdateLink>", service["requests"][1])

    def test_bound_connection_to_a_proxy(self):
        result = run_one(
            ["-i", "-l", "http://service.example:8888/axis/Plovik", "-H", "127.0.0.1", "-p", "{proxy_port}",
             "-n", "v0"],
            {"proxy": {"answers": [ACCEPTED]}},
            links=[V0])
        self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (0, SUCCESS, b""))
        proxy = result["listeners"]["proxy"]
        self.assertEqual([peer[0] for peer in proxy["peers"]], [BOUND])
        self.assertTrue(proxy["requests"][0].startswith(
            b"POST http://service.example:8888/axis/Plovik HTTP/1.1\r\n"), proxy["requests"][0][:120])


class FailedBindingTest(BindingCase):
    def test_failed_binding_ends_with_status_50_and_sends_nothing(self):
        cases = [
            ("missing interface", ["-n", "nosuch0"], NO_SUCH_DEVICE),
            ("empty name", ["-n", ""], NO_SUCH_DEVICE),
            ("--nic= empty", ["--nic="], NO_SUCH_DEVICE),
            ("later -n wins", ["-n", "v0", "-n", "nosuch0"], NO_SUCH_DEVICE),
            ("16 characters naming nothing once cut", ["-n", "abcdefghijklmnXY"], NO_SUCH_DEVICE),
            ("veth end without IPv4", ["-n", "v1"], NO_IPV4),
            ("tap without IPv4", ["-n", "tap0"], NO_IPV4),
        ]
        runs = [dict(args=["-i", "-l", "{service_url}"] + nic, listeners=ACCEPTING) for _, nic, _ in cases]
        results = run_in_namespace(runs, links=[V0, TAP, SHORTER])
        for (label, _, report), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (50, b"", report))
                self.assertEqual(result["listeners"]["service"]["peers"], [])

    def test_failed_binding_in_update_mode_and_through_a_proxy(self):
        cases = [
            ("update mode", ["-u", "-l", "{service_url}", "-n", "nosuch0"], "service"),
            ("proxy", ["-i", "-l", "{service_url}", "-H", "127.0.0.1", "-p", "{proxy_port}", "-n", "v1"], "proxy"),
        ]
        listeners = {"service": {"answers": [result_answer("getAgentVersion", "1.0")]},
                     "proxy": {"answers": [ACCEPTED]}}
        results = run_in_namespace([dict(args=args, listeners=listeners) for _, args, _ in cases], links=[V0])
        reports = {"update mode": NO_SUCH_DEVICE, "proxy": NO_IPV4}
        for (label, _, _), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual((result["returncode"], result["stdout"], result["stderr"]),
                                 (50, b"", reports[label]))
                for seen in result["listeners"].values():
                    self.assertEqual(seen["peers"], [])


class BindingBeforeResolutionTest(BindingCase):
    def test_bad_interface_wins_over_an_unresolvable_host(self):
        result = run_one(["-i", "-l", UNRESOLVABLE, "-n", "nosuch0"], links=[V0])
        self.assertEqual((result["returncode"], result["stdout"], result["stderr"]), (50, b"", NO_SUCH_DEVICE))

    def test_unresolvable_host_after_a_good_binding(self):
        cases = [
            ("bound", ["-n", "v0"]),
            ("unbound", []),
        ]
        results = run_in_namespace(
            [dict(args=["-i", "-l", UNRESOLVABLE] + nic) for _, nic in cases], links=[V0])
        for (label, _), result in zip(cases, results):
            with self.subTest(label):
                self.assertEqual(result["returncode"], 2)
                self.assertEqual(result["stdout"], b"")
                lines = result["stderr"].decode("utf-8", "replace").split("\n")
                self.assertEqual(len(lines), 4, result["stderr"])
                self.assertEqual(lines[0], "SOAP 1.1 fault: SOAP-ENV:Client [no subcode]")
                self.assertRegex(lines[1], r'^".+"$')
                self.assertTrue(lines[2].startswith("Detail: "), lines[2])
                self.assertIn("host", lines[2])
                self.assertIn("tcp_connect()", lines[2])
                self.assertNotIn("device", lines[2])
                self.assertEqual(lines[3], "")


if __name__ == "__main__":
    unittest.main()
