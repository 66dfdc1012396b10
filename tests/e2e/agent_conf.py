"""agent.conf as the package's launcher reads it, for tests: "run settings" (or another mode) on a file and its
output parsed; and a table of files (FILES) with what the launcher reads from each, which the package's other
shell scripts must read alike (test_agent_conf.py, and test_package.py for the installed package)."""
import functools
import os
import subprocess
import tempfile

from launcher import LAUNCHER, with_the_trees_reader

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


def write_files(folder):
    """Each entry of FILES with its file written in folder: (label, path, text, verdict, refused URL's line)."""
    written = []
    for number, (label, text, verdict, url_line) in enumerate(FILES):
        path = os.path.join(folder, "%d.conf" % number)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        written.append((label, path, text, verdict, url_line))
    return written


def launcher_settings(path, mode="settings"):
    """run settings (or another mode) on the file path: CompletedProcess (bytes)."""
    return subprocess.run(with_the_trees_reader(["sh", LAUNCHER, mode, path]), stdin=subprocess.DEVNULL,
                          capture_output=True)


@functools.lru_cache(maxsize=None)
def setting_names():
    """The launcher's settings, in its order: what it prints for a file that sets none (asked once)."""
    run = launcher_settings(os.devnull)
    if run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    return tuple(line.partition(b"=")[0].decode() for line in run.stdout.splitlines())


def parse(printed):
    """{NAME: (line, VALUE)} of run settings' output: line is the file's line that sets it, or None."""
    found, given = {}, None
    for line in printed.decode("utf-8", "surrogateescape").split("\n")[:-1]:
        if line.startswith("# line "):
            given = int(line[len("# line "):])
        else:
            name, _, value = line.partition("=")
            found[name], given = (given, value), None
    return found


def settings_in(text):
    """{NAME: VALUE} of the settings that a configuration's text sets, as the launcher reads them."""
    with tempfile.NamedTemporaryFile(prefix="agent-conf-") as f:
        f.write(text.encode("utf-8"))
        f.flush()
        run = launcher_settings(f.name)
    if run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    return {name: value for name, (line, value) in parse(run.stdout).items() if line is not None}
