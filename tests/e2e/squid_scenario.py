"""Agent runs through a real authenticating proxy, Debian's squid.

The test side calls run_behind_squid(); it starts this file as
`unshare -n -m python3 squid_scenario.py` with the scenario on standard
input. Inside the new network namespace squid listens on 127.0.0.1 ports
3128 and 8080 (the agent's default proxy port) and the project's local
service on a port of its own; the private mount namespace gets a /dev/shm of
its own for squid's shared memory. Squid runs with a configuration of its
own: Basic authentication through basic_ncsa_auth against a password file
made for the scenario, no cache, access only for authenticated users, and
its pid file, logs and password file in a temporary folder.

A scenario is a JSON object:
  users: {"name": "password", ...}
  links: as in netns_scenario.py
  service: options of the local service
  runs:  [{"args": ["-i", "-l", "{service_url}", "-H", "127.0.0.1", ...],
           "document": <base64>, "version": "..."}, ...]
In args, {service_url} stands for the local service's URL. The result is one
record per run: returncode, stdout, stderr, the inventories the local
service saved during the run and squid's log lines of the run (client
address, squid's port, method, URL, HTTP status, user name).
"""
import base64
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from netns_scenario import HERE, make_links, namespace_refusal, read_scenario, start_scenario

SQUID_BIN = "/usr/sbin/squid"
BASIC_NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
HTPASSWD_BIN = "/usr/bin/htpasswd"
# Debian's squid drops root for this user, which must reach its folder.
SQUID_USER = "proxy"
PORTS = (3128, 8080)
LOG_FORMAT = "%>a %lp %rm %ru %>Hs %un"


# ---------------------------------------------------------------- test side

def squid_refusal():
    """None when squid and namespaces can be used here, else the reason."""
    for path in (SQUID_BIN, BASIC_NCSA_AUTH, HTPASSWD_BIN):
        if not os.access(path, os.X_OK):
            return "%s is not installed (scripts/install-deps.sh --test)" % path
    return namespace_refusal()


def skip_without_squid(case):
    reason = squid_refusal()
    if reason:
        case.skipTest(reason)


def run_behind_squid(runs, users, links=(), service=(), timeout=600):
    """Runs the scenario's runs in one new namespace; returns one result per run."""
    scenario = {
        "users": users,
        "links": list(links),
        "service": list(service),
        "runs": [{"args": list(run["args"]),
                  "document": base64.b64encode(run.get("document", b"<inventory-data/>")).decode("ascii"),
                  "version": run.get("version", "1.0.0")} for run in runs],
    }
    results = []
    for record in start_scenario("squid_scenario.py", scenario, True, timeout):
        results.append({
            "returncode": record["returncode"],
            "stdout": base64.b64decode(record["stdout"]),
            "stderr": base64.b64decode(record["stderr"]),
            "received": [base64.b64decode(r) for r in record["received"]],
            "log": [line.split(" ") for line in record["log"]],
        })
    return results


# ----------------------------------------------------------- namespace side

class Squid:
    """squid -N with its own configuration and files; start(), then stop()."""

    def __init__(self, users):
        self.folder = tempfile.mkdtemp(prefix="client-squid-")
        self.process = None
        self.log_path = os.path.join(self.folder, "access.log")
        passwords = os.path.join(self.folder, "passwd")
        for index, (user, password) in enumerate(users.items()):
            # The password goes on standard input, never into an argument list.
            subprocess.run([HTPASSWD_BIN, "-i", "-m"] + (["-c"] if index == 0 else []) + [passwords, user],
                           input=password.encode("utf-8"), check=True, capture_output=True)
        lines = ["http_port 127.0.0.1:%d" % port for port in PORTS] + [
            "pid_filename %s/squid.pid" % self.folder,
            "cache_log %s/cache.log" % self.folder,
            "logformat client %s" % LOG_FORMAT,
            "access_log stdio:%s client" % self.log_path,
            "coredump_dir %s" % self.folder,
            "cache_effective_user %s" % SQUID_USER,
            "cache deny all",
            "cache_mem 0 MB",
            "auth_param basic program %s %s" % (BASIC_NCSA_AUTH, passwords),
            "auth_param basic children 2",
            "auth_param basic realm client tests",
            "acl authenticated proxy_auth REQUIRED",
            "http_access allow authenticated",
            "http_access deny all",
            # Only literal addresses are asked for; nothing may reach a name server.
            "dns_nameservers 127.0.0.1",
            "pinger_enable off",
            "netdb_filename none",
            "shutdown_lifetime 0 seconds",
        ]
        self.config = os.path.join(self.folder, "squid.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        user = pwd.getpwnam(SQUID_USER)
        for path in (self.folder, passwords, self.config):
            os.chown(path, user.pw_uid, user.pw_gid)

    def start(self, timeout=60):
        self.stderr = open(os.path.join(self.folder, "stderr"), "wb")
        self.process = subprocess.Popen([SQUID_BIN, "-N", "-f", self.config], stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        deadline = time.monotonic() + timeout
        waiting = list(PORTS)
        while waiting:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("squid did not start:\n" + self.diagnostics())
            probe = socket.socket()
            try:
                probe.connect(("127.0.0.1", waiting[0]))
                waiting.pop(0)
            except OSError:
                time.sleep(0.1)
            finally:
                probe.close()

    def log_lines(self):
        try:
            with open(self.log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def diagnostics(self):
        texts = []
        for name in ("stderr", "cache.log"):
            try:
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    texts.append(f.read()[-4000:])
            except FileNotFoundError:
                pass
        return "\n".join(texts)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def _run(run, service, squid):
    from agent import Layout
    logged = len(squid.log_lines())
    saved = len(service.saved())
    layout = Layout(document=base64.b64decode(run["document"]), version=run["version"])
    try:
        args = [arg.format(service_url=service.url) for arg in run["args"]]
        result = layout.run(*args, timeout=120)
    finally:
        layout.remove()
    # Squid logs a request once it has ended its side of it: wait for the
    # run's first line, then until the log stays quiet.
    deadline = time.monotonic() + 10
    seen = logged
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        count = len(squid.log_lines())
        if count != seen:
            seen, quiet_since = count, time.monotonic()
        elif seen > logged and time.monotonic() - quiet_since > 0.5:
            break
        time.sleep(0.05)
    return {
        "returncode": result.returncode,
        "stdout": base64.b64encode(result.stdout).decode("ascii"),
        "stderr": base64.b64encode(result.stderr).decode("ascii"),
        "received": [base64.b64encode(r).decode("ascii") for r in service.saved()[saved:]],
        "log": squid.log_lines()[logged:],
    }


def main():
    scenario = read_scenario("squid_scenario.py")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"], check=True, capture_output=True)
    make_links(scenario["links"])
    sys.path.insert(0, HERE)
    from local_service import LocalService
    squid = Squid(scenario["users"])
    try:
        squid.start()
        with LocalService(*scenario["service"]) as service:
            results = [_run(run, service, squid) for run in scenario["runs"]]
    finally:
        squid.stop()
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
