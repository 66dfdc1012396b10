"""The package build is reproducible: the build that the package suites share (package_build) and a second one
of the same tree, from another temporary folder, with another time zone, umask, locale and number of jobs, give
byte-identical packages (the package and its debug symbols). A difference is shown by the packages' control
fields and listings."""
import glob
import os
import subprocess
import tempfile
import unittest

import package_build

BUILD_DEB = os.path.join(package_build.SOURCE_DIR, "scripts", "build-deb.sh")


def described(deb):
    return subprocess.run(["sh", "-c", 'dpkg-deb -I "$0" && dpkg-deb -c "$0"', deb], capture_output=True,
                          text=True, check=True).stdout.splitlines()


class ReproducibleTest(unittest.TestCase):

    def test_a_second_build_elsewhere_in_another_environment_gives_the_same_bytes(self):
        first = sorted(glob.glob(os.path.join(package_build.package()["out"], "*.deb")))
        self.assertTrue(first)
        environment = dict(os.environ, TZ="Pacific/Chatham", LC_ALL="C.UTF-8", DEB_BUILD_OPTIONS="nocheck parallel=1")
        with tempfile.TemporaryDirectory(prefix="client-reproducible-") as out:
            build = subprocess.run(["sh", "-c", 'umask 002 && exec "$0" "$1"', BUILD_DEB, out], env=environment,
                                   capture_output=True, text=True, timeout=900)
            self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
            self.assertEqual(sorted(os.path.basename(deb) for deb in glob.glob(os.path.join(out, "*.deb"))),
                             [os.path.basename(deb) for deb in first])
            for deb in first:
                second = os.path.join(out, os.path.basename(deb))
                with self.subTest(package=os.path.basename(deb)):
                    with open(deb, "rb") as a, open(second, "rb") as b:
                        if a.read() != b.read():
                            self.assertEqual(described(deb), described(second))
                            self.fail("%s differs between two builds of the same tree, in its members' bytes"
                                      % os.path.basename(deb))


if __name__ == "__main__":
    unittest.main()
