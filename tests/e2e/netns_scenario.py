"""Agent runs inside a network namespace of their own.

The test side calls run_in_namespace(); it starts this file as
`unshare -n python3 netns_scenario.py` with the scenario on standard input.
Inside the new namespace only the links that the scenario asks for exist
besides loopback, so interface names, fixed listening ports (8080, 3128, 80)
and names that do not resolve touch nothing outside it.

A scenario is a JSON object:
  hosts: text of a private /etc/hosts (optional; the scenario then also gets
         a mount namespace of its own, `unshare -n -m`, where the file is
         bind-mounted over /etc/hosts)
  links: [{"type": "veth", "name": "v0", "peer": "v1", "address": "127.0.0.9/32"},
          {"type": "tap", "name": "tap0"}, ...]
  runs:  [{"listeners": {"service": {"answers": [...], "port": 8080}, ...},
           "args": ["-i", "-l", "{service_url}", ...],
           "document": "...", "version": "...",
           "ipv6_watch": "service"}, ...]
Each run gets fresh listeners (scripted Responders on 127.0.0.1; "port"
fixes the port, otherwise it is chosen at random). In args, {NAME_url} and
{NAME_port} stand for a listener's URL and port. The result is one record
per run: returncode, stdout, stderr, and per listener its requests and peers.
"ipv6_watch" names a listener whose port is also listened on at [::1]; the
run's "ipv6_peers" counts the connections made there.
"""
import base64
import functools
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- test side

@functools.lru_cache(maxsize=None)
def namespace_refusal():
    """None when `unshare -n` works here, else the reason it does not."""
    try:
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "unshare -n cannot be run: %s" % error
    if probe.returncode != 0:
        return "unshare -n refused: %s" % probe.stderr.decode("utf-8", "replace").strip()
    return None


def skip_without_namespaces(case):
    reason = namespace_refusal()
    if reason:
        case.skipTest(reason)


def start_scenario(script, scenario, mount_namespace, timeout):
    """Runs script under `unshare -n` (with -m: a mount namespace too), the scenario on its standard input;
    returns what it prints, read as JSON."""
    scenario = dict(scenario, caller_namespace=os.readlink("/proc/self/ns/net"))
    unshare = ["unshare", "-n", "-m"] if mount_namespace else ["unshare", "-n"]
    completed = subprocess.run(unshare + [sys.executable, os.path.join(HERE, script)],
                               input=json.dumps(scenario).encode("ascii"), capture_output=True, timeout=timeout,
                               cwd=HERE)
    if completed.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (
            script, completed.returncode, completed.stderr.decode("utf-8", "replace")))
    return json.loads(completed.stdout)


def read_scenario(script):
    """The scenario on standard input. The scenario makes links: only ever in a network namespace other than
    the caller's."""
    scenario = json.load(sys.stdin)
    if os.readlink("/proc/self/ns/net") == scenario.get("caller_namespace"):
        sys.exit("%s must run under `unshare -n`" % script)
    return scenario


def _encode_answer(answer):
    if isinstance(answer, bytes):
        return {"bytes": base64.b64encode(answer).decode("ascii")}
    return answer


def _decode_result(record):
    out = {
        "returncode": record["returncode"],
        "ipv6_peers": record["ipv6_peers"],
        "stdout": base64.b64decode(record["stdout"]),
        "stderr": base64.b64decode(record["stderr"]),
        "listeners": {},
    }
    for name, seen in record["listeners"].items():
        out["listeners"][name] = {
            "requests": [base64.b64decode(r) for r in seen["requests"]],
            "peers": [tuple(p) for p in seen["peers"]],
        }
    return out


def run_in_namespace(runs, links=(), timeout=180, hosts=None):
    """Runs the scenario's runs in one new namespace; returns one result per run."""
    scenario = {"links": list(links), "runs": [], "hosts": hosts,
                "caller_mount_namespace": os.readlink("/proc/self/ns/mnt")}
    for run in runs:
        listeners = {}
        for name, listener in run.get("listeners", {}).items():
            listeners[name] = {"answers": [_encode_answer(a) for a in listener["answers"]],
                               "port": listener.get("port", 0)}
        scenario["runs"].append({
            "listeners": listeners,
            "args": list(run["args"]),
            "document": run.get("document", "<inventory-data/>"),
            "version": run.get("version", "1.0"),
            "ipv6_watch": run.get("ipv6_watch"),
        })
    return [_decode_result(r) for r in start_scenario("netns_scenario.py", scenario, hosts is not None, timeout)]


def run_one(args, listeners=None, links=(), **run):
    """One run in a new namespace; returns its result."""
    run.update(args=args, listeners=listeners or {})
    return run_in_namespace([run], links=links)[0]


# ----------------------------------------------------------- namespace side

def _ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


def make_links(links):
    _ip("link", "set", "lo", "up")
    for link in links:
        if link["type"] == "veth":
            _ip("link", "add", link["name"], "type", "veth", "peer", "name", link["peer"])
            _ip("link", "set", link["peer"], "up")
        elif link["type"] == "tap":
            _ip("tuntap", "add", link["name"], "mode", "tap")
        else:
            raise ValueError("unknown link type %r" % link["type"])
        if link.get("address"):
            _ip("addr", "add", link["address"], "dev", link["name"])
        _ip("link", "set", link["name"], "up")


def _use_hosts(text, caller_mount_namespace):
    # Only ever over the /etc/hosts of a mount namespace other than the caller's.
    if os.readlink("/proc/self/ns/mnt") == caller_mount_namespace:
        sys.exit("a private /etc/hosts needs `unshare -m`")
    hosts = tempfile.NamedTemporaryFile("w", prefix="client-hosts-", delete=False)
    hosts.write(text)
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True, capture_output=True)


def _run(run):
    from agent import Layout
    from support.listeners import HoldingListener, Responder
    listeners = {}
    watch = None
    try:
        for name, wanted in run["listeners"].items():
            answers = [base64.b64decode(a["bytes"]) if isinstance(a, dict) else a for a in wanted["answers"]]
            listeners[name] = Responder(answers, wanted["port"] or 0)
        places = {}
        for name, listener in listeners.items():
            places[name + "_url"] = listener.url
            places[name + "_port"] = listener.port
        if run.get("ipv6_watch"):
            watch = HoldingListener("::1", listeners[run["ipv6_watch"]].port)
        args = [arg.format(**places) for arg in run["args"]]
        layout = Layout(document=run["document"], version=run["version"])
        try:
            result = layout.run(*args, timeout=120)
        finally:
            layout.remove()
        # A connection still waiting in a backlog gets accepted before the stop.
        time.sleep(0.3)
    finally:
        for listener in listeners.values():
            listener.stop()
        if watch:
            watch.stop()
    return {
        "returncode": result.returncode,
        "ipv6_peers": len(watch.accepted) if watch else 0,
        "stdout": base64.b64encode(result.stdout).decode("ascii"),
        "stderr": base64.b64encode(result.stderr).decode("ascii"),
        "listeners": {
            name: {"requests": [base64.b64encode(r).decode("ascii") for r in listener.requests],
                   "peers": [list(p) for p in listener.peers]}
            for name, listener in listeners.items()
        },
    }


def main():
    scenario = read_scenario("netns_scenario.py")
    make_links(scenario["links"])
    if scenario.get("hosts") is not None:
        _use_hosts(scenario["hosts"], scenario["caller_mount_namespace"])
    sys.path.insert(0, HERE)
    json.dump([_run(run) for run in scenario["runs"]], sys.stdout)


if __name__ == "__main__":
    main()
