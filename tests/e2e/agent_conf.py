"""agent.conf as the package's three shell parts read it, for tests, each run
on a file in a plain /bin/sh, as the maintainer scripts run: the launcher's
"run settings", the config script's reader (settings_of) and postinst's
filling of the answers (fill), the last two taken out of the scripts as they
stand in debian/, without debconf: db_get answers from ANSWERS.
"""
import functools
import os
import re
import subprocess
import tempfile

import package_build
from launcher import LAUNCHER

CONFIG = os.path.join(package_build.SOURCE_DIR, "debian", "plovik-client.config")
POSTINST = os.path.join(package_build.SOURCE_DIR, "debian", "plovik-client.postinst")

# debconf's answers as the harness gives them to db_get: answer_url, answer_proxy_password, ...
DB_GET = 'db_get() { eval "RET=\\${answer_${1#plovik-client/}-}"; }\n'


def launcher_settings(path, mode="settings"):
    """run settings (or another mode) on the file path: CompletedProcess (bytes)."""
    return subprocess.run(["sh", LAUNCHER, mode, path], stdin=subprocess.DEVNULL, capture_output=True)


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


def functions(script, *names):
    """The text of the shell functions names in script, each from "NAME() {" to the first "}" that starts a
    line."""
    with open(script) as f:
        text = f.read()
    found = []
    for name in names:
        match = re.search(r"(?ms)^%s\(\) \{\n.*?^\}\n" % re.escape(name), text)
        if match is None:
            raise AssertionError("no function %s in %s" % (name, script))
        found.append(match.group(0))
    return "".join(found)


def shell(script, path, answers=None):
    """script run by /bin/sh with path as $1 and answers ({NAME: VALUE}) for db_get; CompletedProcess."""
    environ = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}
    for name, value in (answers or {}).items():
        environ["answer_" + name.lower()] = value
    return subprocess.run(["/bin/sh", "-c", script, "sh", path], env=environ, stdin=subprocess.DEVNULL,
                          capture_output=True)


def config_settings(path):
    """The config script's reader on the file path, with the launcher's setting names (as the build gives
    them)."""
    return shell("set -e\nSETTINGS='%s'\n%s" % (" ".join(setting_names()), functions(CONFIG, "settings_of"))
                 + 'settings_of "$1"\n', path)


def postinst_fill(path, answers):
    """postinst's filling of the file path with answers ({NAME: VALUE}), by the launcher of the tree."""
    return shell("set -e\nLAUNCHER='%s'\n%s%s" % (LAUNCHER, DB_GET, functions(POSTINST, "answer", "fill"))
                 + 'fill "$1"\n', path, answers)
