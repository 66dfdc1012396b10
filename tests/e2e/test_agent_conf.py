"""The reading of agent.conf, as the tree's launcher does it with its settings
reader (packaging/settings.sh), on the table of files of agent_conf.py: what
it accepts and refuses, which values it reads from which lines, and which URL
a run refuses although the reading keeps it. That the installed config
script and postinst read the same table alike: test_package.py."""
import os
import shutil
import tempfile
import unittest

import package_build
from agent_conf import launcher_settings, parse, setting_names, write_files


class AgentConfTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="agent-conf-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.names = setting_names()

    def files(self):
        return write_files(self.folder)

    def test_the_launcher_reads_each_file_as_the_table_says(self):
        for label, path, text, verdict, url_line in self.files():
            with self.subTest(label):
                run = launcher_settings(path)
                if isinstance(verdict, dict):
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    read = parse(run.stdout)
                    self.assertEqual(tuple(read), self.names)
                    self.assertEqual(read, {name: verdict.get(name, (None, "")) for name in self.names})
                else:
                    # Refused as a run refuses it, with the same message.
                    check = launcher_settings(path, "check")
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (78, b"", check.stderr))
                    self.assertTrue(run.stderr.startswith(at_line(path, verdict)), run.stderr)

    def test_a_run_refuses_only_the_url_that_the_reading_keeps(self):
        """Of the files that the reading accepts, a run refuses the line of a URL that is not plain http, and
        no other line."""
        for label, path, text, verdict, url_line in self.files():
            with self.subTest(label):
                if isinstance(verdict, dict):
                    check = launcher_settings(path, "check")
                    if url_line is None:
                        self.assertNotIn(b", line ", check.stderr)
                    else:
                        self.assertEqual(check.returncode, 78)
                        self.assertTrue(check.stderr.startswith(at_line(path, url_line)), check.stderr)

    def test_the_shipped_file_sets_every_setting_once_and_each_has_its_question(self):
        layout = os.path.join(package_build.SOURCE_DIR, "packaging", "agent.conf")
        run = launcher_settings(layout)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        read = parse(run.stdout)
        self.assertEqual({name: value for name, (_line, value) in read.items()}, dict.fromkeys(self.names, ""))
        self.assertNotIn(None, [line for line, _value in read.values()])
        with open(os.path.join(package_build.SOURCE_DIR, "debian", "plovik-client.templates")) as f:
            templates = f.read().splitlines()
        for name in self.names:
            self.assertIn("Template: plovik-client/" + name.lower(), templates)


def at_line(path, line):
    """How the launcher's message on line line of the file path starts."""
    return b"plovik-client: %s, line %d: " % (path.encode(), line)


if __name__ == "__main__":
    unittest.main()
