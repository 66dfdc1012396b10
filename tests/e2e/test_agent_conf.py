"""One reading of agent.conf: the launcher, the config script's reader and
postinst's filling of the answers, run on the same table of files (agent_conf.py),
accept and refuse the same files, read the same values from the same lines,
and postinst writes each answer on the line that the launcher reads."""
import os
import shutil
import tempfile
import unittest

import package_build
from agent_conf import config_settings, launcher_settings, parse, postinst_fill, setting_names

URL = "http://inventory.example:8888/axis/Plovik"
# Every setting, with values that a shell would change if it ever read one as code or as an escape.
ANSWERS = {"URL": "http://new.example/axis/Plovik?a=b", "INEP": "87654321", "PROXY_HOST": "proxy.example",
           "PROXY_PORT": "3128", "PROXY_USER": "escola 1", "PROXY_PASSWORD": " p \"q\" 'r' $HOME `id` \\x\\\\y #1 =2",
           "INTERFACE": "eth1"}

# (label, the file, what the launcher reads: {NAME: (line, VALUE)} of the settings the file sets, or the line it
# refuses, and the line whose URL a run refuses although the reading keeps it).
FILES = [
    ("well-formed", "URL=%s\nINEP=12345678\nPROXY_HOST=proxy\nPROXY_PORT=3128\nPROXY_USER=lab\n"
                    "PROXY_PASSWORD=secret\nINTERFACE=eth1\n" % URL,
     {"URL": (1, URL), "INEP": (2, "12345678"), "PROXY_HOST": (3, "proxy"), "PROXY_PORT": (4, "3128"),
      "PROXY_USER": (5, "lab"), "PROXY_PASSWORD": (6, "secret"), "INTERFACE": (7, "eth1")}, None),
    ("an empty file", "", {}, None),
    ("empty values", "URL=\nINEP=\nPROXY_PASSWORD=\n", {"URL": (1, ""), "INEP": (2, ""), "PROXY_PASSWORD": (3, "")},
     None),
    ("comments, blank lines and settings commented out",
     "# settings\n\n#URL=http://other.example/\n \t \nURL=%s\n  # INEP=1\n" % URL, {"URL": (5, URL)}, None),
    ("leading blanks", "  URL=%s\n\tINEP=42\n \t PROXY_HOST=proxy\n" % URL,
     {"URL": (1, URL), "INEP": (2, "42"), "PROXY_HOST": (3, "proxy")}, None),
    ("values with =", "URL=%s?a=b\nPROXY_PASSWORD==x=\n" % URL,
     {"URL": (1, URL + "?a=b"), "PROXY_PASSWORD": (2, "=x=")}, None),
    ("quotes, $, backslashes, backquotes and #", "PROXY_USER=\"lab\" 'x'\nPROXY_PASSWORD=$HOME `id` \\n \\\\ #1\n",
     {"PROXY_USER": (1, "\"lab\" 'x'"), "PROXY_PASSWORD": (2, "$HOME `id` \\n \\\\ #1")}, None),
    ("blanks after = belong to the value", "PROXY_PASSWORD= pass \nINEP=\t1\n",
     {"PROXY_PASSWORD": (1, " pass "), "INEP": (2, "\t1")}, None),
    ("a carriage return inside a value", "PROXY_PASSWORD=a\rb\n", {"PROXY_PASSWORD": (1, "a\rb")}, None),
    ("the last line without a newline", "INEP=7\nURL=" + URL, {"INEP": (1, "7"), "URL": (2, URL)}, None),
    ("a URL that is not http", "INEP=1\nURL=https://inventory.example/\n",
     {"INEP": (1, "1"), "URL": (2, "https://inventory.example/")}, 2),
    ("a URL in quotes", "URL=\"%s\"\n" % URL, {"URL": (1, '"%s"' % URL)}, 1),
    ("a URL after a blank", "URL= %s\n" % URL, {"URL": (1, " " + URL)}, 1),
    ("a name set twice", "URL=%s\nINEP=1\nINEP=2\n" % URL, 3, None),
    ("a name set twice, first empty", "INEP=\nURL=%s\nINEP=2\n" % URL, 3, None),
    ("a space before =", "URL=%s\nINEP =1\n" % URL, 2, None),
    ("a tab before =", "INEP\t=1\n", 1, None),
    ("spaces around = of the URL", "URL = %s\n" % URL, 1, None),
    ("Windows line endings", "URL=%s\r\nINEP=1\r\n" % URL, 1, None),
    ("a carriage return on the last line only", "URL=%s\nINEP=1\r" % URL, 2, None),
    ("a byte-order mark", "\ufeffURL=%s\n" % URL, 1, None),
    ("a byte-order mark before a comment", "\ufeff# settings\nURL=%s\n" % URL, 1, None),
    ("an unknown name", "URL=%s\nPROXY_PASS=x\n" % URL, 2, None),
    ("a name in lower case", "url=%s\n" % URL, 1, None),
    ("no name", "URL=%s\n=x\n" % URL, 2, None),
    ("a space inside a name", "PROXY PASSWORD=x\n", 1, None),
    ("a line that is not a setting", "URL=%s\njust text\n" % URL, 2, None),
]


class AgentConfTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="agent-conf-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.names = setting_names()

    def files(self):
        """Each table entry with its file written: (label, path, text, verdict, refused URL's line)."""
        written = []
        for number, (label, text, verdict, url_line) in enumerate(FILES):
            path = os.path.join(self.folder, "%d.conf" % number)
            with open(path, "wb") as f:
                f.write(text.encode("utf-8"))
            written.append((label, path, text, verdict, url_line))
        return written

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

    def test_the_config_script_reads_each_file_as_the_launcher(self):
        for label, path, text, verdict, url_line in self.files():
            with self.subTest(label):
                read = config_settings(path)
                if isinstance(verdict, dict):
                    self.assertEqual((read.returncode, read.stdout, read.stderr),
                                     (0, launcher_settings(path).stdout, b""))
                else:
                    self.assertEqual((read.returncode, read.stdout, read.stderr), (1, b"", b""))

    def test_postinst_writes_each_answer_on_the_line_that_the_launcher_reads(self):
        empty = dict.fromkeys(ANSWERS, "")
        for label, path, text, verdict, url_line in self.files():
            with self.subTest(label):
                for answers in (ANSWERS, empty):
                    filled = postinst_fill(path, answers)
                    if isinstance(verdict, dict):
                        self.assertEqual((filled.returncode, filled.stderr), (0, b""))
                        # The lines that set nothing stay; a setting the file lacks follows when it has a value.
                        lines = text.split("\n")
                        if lines[-1] == "":
                            lines.pop()
                        for name, (line, _value) in verdict.items():
                            lines[line - 1] = "%s=%s" % (name, answers[name])
                        lines += ["%s=%s" % (name, answers[name]) for name in self.names
                                  if name not in verdict and answers[name]]
                        self.assertEqual(filled.stdout.decode(), "".join(line + "\n" for line in lines))
                        written = os.path.join(self.folder, "filled.conf")
                        with open(written, "wb") as f:
                            f.write(filled.stdout)
                        read = parse(launcher_settings(written).stdout)
                        self.assertEqual({name: value for name, (_line, value) in read.items()}, answers)
                    else:
                        self.assertEqual((filled.returncode, filled.stdout, filled.stderr),
                                         (78, b"", launcher_settings(path).stderr))

    def test_the_shipped_file_sets_every_setting_once_and_each_has_its_question(self):
        layout = os.path.join(package_build.SOURCE_DIR, "packaging", "agent.conf")
        run = launcher_settings(layout)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        read = parse(run.stdout)
        self.assertEqual({name: value for name, (_line, value) in read.items()}, dict.fromkeys(self.names, ""))
        self.assertNotIn(None, [line for line, _value in read.values()])
        self.assertEqual(config_settings(layout).stdout, run.stdout)
        with open(os.path.join(package_build.SOURCE_DIR, "debian", "plovik-client.templates")) as f:
            templates = f.read().splitlines()
        for name in self.names:
            self.assertIn("Template: plovik-client/" + name.lower(), templates)

    def test_a_value_is_never_run(self):
        """No value is run by any of the three (they name their variables through eval)."""
        marker = os.path.join(self.folder, "pwned")
        path = os.path.join(self.folder, "code.conf")
        with open(path, "w") as f:
            f.write("URL=%s\nPROXY_PASSWORD=$(touch %s) `touch %s`; touch %s\n" % (URL, marker, marker, marker))
        launcher_settings(path)
        config_settings(path)
        postinst_fill(path, dict(ANSWERS, PROXY_PASSWORD="$(touch %s)" % marker))
        self.assertFalse(os.path.exists(marker))


def at_line(path, line):
    """How the launcher's message on line line of the file path starts."""
    return b"plovik-client: %s, line %d: " % (path.encode(), line)


if __name__ == "__main__":
    unittest.main()
