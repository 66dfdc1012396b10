"""The package's DEP-8 tests (debian/tests), run by Debian's autopkgtest as Debian's CI runs them: inside a
throw-away system booted with systemd (systemd_container.py), with autopkgtest's null runner, so that the
container is the testbed. autopkgtest takes the package built for this build folder and its source package,
from which it unpacks the tests.

The container reaches nothing but its loopback, so its own Debian sources are set aside: what the tests
depend on is installed already."""
import os
import unittest

import package_build
from systemd_container import Container

PACKAGES = "/mnt/packages"
OUTPUT = "/root/autopkgtest-out"


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the container needs root")


class AutopkgtestTest(unittest.TestCase):

    def test_the_dep8_tests_pass_in_a_container(self):
        record = package_build.package()
        dsc = "%s/%s_%s.dsc" % (PACKAGES, package_build.NAME, package_build.source_version(record["deb"]))
        with Container(binds=[(record["out"], PACKAGES)]) as c:
            c.prepare_for_packages(offline=True)
            # The null runner cannot tell that its testbed is a throw-away container (Debian 13's claims no
            # isolation for it at all), so the container's isolation is vouched for here.
            run = c.run("autopkgtest", "--ignore-restrictions=isolation-container", "--output-dir", OUTPUT,
                        "%s/%s" % (PACKAGES, os.path.basename(record["deb"])), dsc, "--", "null", timeout=900)
            summary = c.run("cat", OUTPUT + "/summary").stdout
            log = c.run("cat", OUTPUT + "/log").stdout
        self.addCleanup(c.assert_machine_unchanged)
        self.assertEqual(run.returncode, 0, log[-6000:] + run.stderr[-3000:])
        self.assertRegex(summary, r"(?m)^install-report-purge +PASS$", summary)


if __name__ == "__main__":
    unittest.main()
