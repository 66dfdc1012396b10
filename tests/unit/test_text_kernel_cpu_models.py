"""The text kernel that other x86-64 CPUs get, and the content tests of each kernel on them: the unit tests run
under qemu-user's models of those CPUs, each model with the kernels that run on it and the one it must get, as
this table says (not as the choice under test says)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

QEMU = "qemu-x86_64-static"
UNIT_TESTS = os.environ.get("UNIT_TESTS_BIN", "")
# The build's kernels (client/CMakeLists.txt), comma-separated.
BUILD_KERNELS = os.environ.get("TEXT_KERNELS", "").split(",")

# (qemu's CPU model, what it has, the kernels that run on it, the kernel it must get). Every x86-64 CPU has SSE2;
# the kernels built with SSSE3 and AVX2 count bits with POPCNT, which some CPUs with SSSE3 (and none with AVX2
# but this made-up one) lack.
MODELS = [
    ("qemu64,-sse3", "SSE2 alone", ("portable", "sse2"), "sse2"),
    ("core2duo", "SSSE3 without POPCNT", ("portable", "sse2"), "sse2"),
    ("Nehalem", "SSSE3 and POPCNT", ("portable", "sse2", "ssse3"), "ssse3"),
    ("SandyBridge", "AVX and POPCNT, no AVX2", ("portable", "sse2", "ssse3"), "ssse3"),
    ("Haswell", "AVX2 and POPCNT", ("portable", "sse2", "ssse3", "avx2"), "avx2"),
    ("Haswell,-popcnt", "AVX2 without POPCNT", ("portable", "sse2"), "sse2"),
]
KNOWN_KERNELS = ("portable", "sse2", "ssse3", "avx2")

CHOICE = "TextKernelChoiceTest.*"


def content_tests(kernel):
    return "Kernel/StringContentTest.*/" + kernel


def setUpModule():
    if shutil.which(QEMU) is None:
        raise unittest.SkipTest("%s is missing (scripts/install-deps.sh --test installs qemu-user-static)" % QEMU)
    if not os.path.isfile(UNIT_TESTS):
        raise AssertionError("UNIT_TESTS_BIN names no unit test binary: %r" % UNIT_TESTS)


def run_under(model, selection):
    """The unit tests that the gtest filter selection names, run on qemu's CPU model: their entries of gtest's
    JSON report. A binary that a signal ends, or that writes no report, fails with its last lines."""
    with tempfile.TemporaryDirectory(prefix="cpu-model-") as folder:
        report = os.path.join(folder, "report.json")
        run = subprocess.run([QEMU, "-cpu", model, UNIT_TESTS, "--gtest_filter=" + selection,
                              "--gtest_output=json:" + report], capture_output=True, text=True, timeout=300)
        last_lines = "\n".join((run.stdout + run.stderr).splitlines()[-8:])
        if run.returncode < 0:
            raise AssertionError("%s under -cpu %s: died of %s\n%s"
                                 % (selection, model, signal.Signals(-run.returncode).name, last_lines))
        if not os.path.exists(report):
            raise AssertionError("%s under -cpu %s: ended with %d and no report\n%s"
                                 % (selection, model, run.returncode, last_lines))
        with open(report) as f:
            return [test for suite in json.load(f)["testsuites"] for test in suite["testsuite"]]


class CpuModelTest(unittest.TestCase):

    def test_the_table_knows_every_kernel_of_the_build(self):
        self.assertEqual(sorted(BUILD_KERNELS), sorted(KNOWN_KERNELS),
                         "say in MODELS which models run a kernel that the build added")

    def test_each_model_gets_its_kernel(self):
        for model, has, _runs, kernel in MODELS:
            with self.subTest(model=model, has=has):
                tests = run_under(model, CHOICE)
                self.assertEqual(len(tests), 1)
                self.assertEqual(tests[0].get("kernel"), kernel)

    def test_each_kernel_passes_its_content_tests_where_it_runs_and_is_skipped_elsewhere(self):
        for model, has, runs, _kernel in MODELS:
            for kernel in BUILD_KERNELS:
                with self.subTest(model=model, has=has, kernel=kernel):
                    tests = run_under(model, content_tests(kernel))
                    self.assertTrue(tests, "no content tests of the %s kernel" % kernel)
                    wanted = "COMPLETED" if kernel in runs else "SKIPPED"
                    outcomes = {test["name"]: (test["result"], [failure["failure"] for failure in
                                                                test.get("failures", [])]) for test in tests}
                    self.assertEqual(outcomes, {name: (wanted, []) for name in outcomes})


if __name__ == "__main__":
    unittest.main()
