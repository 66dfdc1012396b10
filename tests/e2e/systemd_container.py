"""A throw-away system booted with systemd as PID 1, for tests of real units.

Container() boots this machine's own OS with systemd-nspawn: an empty root on
tmpfs (--volatile=yes) with writable overlays over /usr, /etc and /var (empty
upper layers, dropped when the container stops), so that a real `dpkg -i`
inside works while the machine's own files stay as they are; loopback only
(--private-network); not registered with any machine manager. Build outputs
come in read-only with binds. Commands run inside with nsenter in all of the
container's namespaces; files are read and written through the init's root
(/proc/<pid>/root); network() lets the test process open sockets in the
container's network namespace. A container that does not boot raises BootError with the
reason, so that a suite using it fails instead of skipping.

With CLIENT_TEST_ROOT set (the test command's pass for the other supported
release), the container boots that Debian root instead, through a throw-away
overlay (--volatile=overlay), so that the units run under that release's own
systemd and the kept root stays as it was made.

host_state() takes a snapshot of what a test inside could wrongly change on
the machine (dpkg's database, the installed files' folders, systemd's unit
folders and state); a container takes one before it boots, and
assert_machine_unchanged() compares it with one taken after it stopped.
"""
import contextlib
import ctypes
import fcntl
import hashlib
import os
import re
import signal
import subprocess
import tempfile
import time

NSPAWN = "/usr/bin/systemd-nspawn"
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
# Generous: the test command boots several containers of two releases beside busy suites.
BOOT_TIMEOUT = 300
# One container boots at a time on the machine (the suites run side by side): a boot is short
# alone, and boots that compete for the processors can each miss the bound.
BOOT_LOCK = "/run/lock/plovik-client-test-boot.lock"
POWEROFF_TIMEOUT = 90


class BootError(RuntimeError):
    """The container did not boot or did not answer."""


class Container:
    """Use as a context manager; binds is a list of (host path, container path), mounted read-only."""

    def __init__(self, binds=()):
        self.binds = list(binds)
        self.root = os.environ.get("CLIENT_TEST_ROOT") or None
        self.process = None
        self.pid = None
        self.scratch = []
        self.cgroups = []
        self.log = tempfile.TemporaryFile()
        # A machine name of its own: nspawn keeps per-name state under /run.
        self.name = "client-test-%d" % os.getpid()

    def __enter__(self):
        self.machine_before = host_state()
        try:
            self.boot()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def boot(self):
        if not os.access(NSPAWN, os.X_OK):
            raise BootError("%s is not installed (package systemd-container, scripts/install-deps.sh --test)"
                            % NSPAWN)
        if os.geteuid() != 0:
            raise BootError("booting a container needs root")
        if not os.path.ismount("/sys/fs/cgroup"):
            raise BootError("no cgroup hierarchy is mounted on /sys/fs/cgroup, and systemd-nspawn needs one: mount "
                            "one (mount -t cgroup2 none /sys/fs/cgroup) or start the machine with it mounted")
        if self.root:
            command = [NSPAWN, "--directory=" + self.root, "--volatile=overlay"]
        else:
            command = [NSPAWN, "--directory=/", "--volatile=yes",
                       "--overlay=/usr::/usr", "--overlay=/etc::/etc", "--overlay=/var::/var"]
        command += ["--machine=" + self.name, "--private-network", "--register=no", "--keep-unit",
                    "--console=passive", "--quiet"]
        command += ["--bind-ro=%s:%s" % bind for bind in self.binds]
        # Without systemd.firstboot=off the boot waits for answers on the console.
        command += ["--boot", "systemd.firstboot=off"]
        # systemd 257 comes up on a cgroup v1 hierarchy (this machine's) only when told to.
        if not os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            command.append("SYSTEMD_CGROUP_ENABLE_LEGACY_FORCE=1")
        self.cgroups = own_cgroups(self.name)
        with open(BOOT_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                            preexec_fn=lambda: start_in(self.cgroups))
            deadline = time.monotonic() + BOOT_TIMEOUT
            state = ""
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise BootError("systemd-nspawn ended with status %d:\n%s" % (self.process.returncode,
                                                                                  self.output()))
                # Looked up again each time: early on, nspawn's child is a helper of its own, not yet
                # the container's systemd.
                self.pid = self.init_pid()
                if self.pid is not None:
                    probe = self.run("systemctl", "is-system-running", timeout=30)
                    state = probe.stdout.strip()
                    if state in ("running", "degraded"):
                        self.scratch = self.overlay_scratch()
                        return
                time.sleep(0.5)
            failed = self.run("systemctl", "--failed", "--no-legend").stdout if self.pid else ""
            raise BootError("the container did not finish booting within %d s (state %r)\n%s\n%s"
                            % (BOOT_TIMEOUT, state, failed, self.output()))

    def init_pid(self):
        """The container's PID 1 as this machine sees it: the child of systemd-nspawn once it runs
        systemd; None before."""
        children = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        try:
            with open(children) as f:
                pids = f.read().split()
            if not pids:
                return None
            with open("/proc/%s/comm" % pids[0]) as f:
                return int(pids[0]) if f.read().strip() == "systemd" else None
        except OSError:
            return None

    def overlay_scratch(self):
        """The folders on this machine that hold the overlays' upper layers, which nspawn removes at the end."""
        with open("/proc/%d/mountinfo" % self.pid) as f:
            uppers = re.findall(r"upperdir=([^,\s]+)", f.read())
        return sorted({os.path.dirname(upper) for upper in uppers})

    def assert_machine_unchanged(self):
        """After stop(): raises AssertionError naming what the container left on this machine (its
        overlays' folders that still exist) and what of the machine's state changed since it booted."""
        leftovers = [folder for folder in self.scratch if os.path.lexists(folder)]
        after = host_state()
        changed = sorted(key for key in after if after[key] != self.machine_before.get(key))
        if leftovers or changed:
            raise AssertionError("the container left %s on this machine; changed on it: %s" % (leftovers, changed))

    def output(self):
        """What systemd-nspawn printed so far."""
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def run(self, *command, input=None, timeout=60, text=True):
        """Runs command inside, in all of the container's namespaces; returns the CompletedProcess (text, or
        bytes exactly as written unless text)."""
        return subprocess.run(["nsenter", "--target=%d" % self.pid, "--all", "--"] + list(command),
                              input=input, capture_output=True, text=text, timeout=timeout)

    def check(self, *command, input=None, timeout=60):
        """run(), raising with its output when the command fails; returns its standard output."""
        done = self.run(*command, input=input, timeout=timeout)
        if done.returncode != 0:
            raise AssertionError("%s failed (%d) in the container:\n%s%s"
                                 % (" ".join(command), done.returncode, done.stdout, done.stderr))
        return done.stdout

    def script(self, script, timeout=300):
        """A shell script inside, standard input on /dev/null; returns (status, its output)."""
        run = self.run("sh", "-c", "exec </dev/null\n" + script, timeout=timeout)
        return run.returncode, run.stdout + run.stderr

    def prepare_for_packages(self, offline=False):
        """Ready for the package's maintainer scripts: this machine's policy-rc.d (seen inside) would keep
        them from starting units, and man-db's index, no test's concern, is not rebuilt at every install.
        offline: Debian's sources set aside (in /root/debian-sources), so that apt sees only what a test
        offers it."""
        self.check("rm", "-f", "/usr/sbin/policy-rc.d")
        self.check("debconf-set-selections", input="man-db man-db/auto-update boolean false\n")
        if offline:
            self.check("sh", "-c", "mkdir -p /root/debian-sources && "
                       "mv /etc/apt/sources.list.d/* /root/debian-sources/; rm -f /etc/apt/sources.list; true")

    @contextlib.contextmanager
    def network(self):
        """Within the block this thread is in the container's network namespace: sockets made there (a
        scripted service on 127.0.0.1, say) are the container's, reachable from its units."""
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/thread-self/ns/net") as own, open("/proc/%d/ns/net" % self.pid) as theirs:
            if libc.setns(theirs.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the container's network namespace")
            try:
                yield
            finally:
                if libc.setns(own.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back into this machine's network namespace")

    def path(self, path):
        """A container path as seen from this machine, through the init's root."""
        return "/proc/%d/root/%s" % (self.pid, path.lstrip("/"))

    def write(self, path, data, mode=0o644):
        """Writes a file inside (creating its folders), owned by root."""
        os.makedirs(os.path.dirname(self.path(path)), exist_ok=True)
        with open(self.path(path), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        os.chmod(self.path(path), mode)

    def read(self, path):
        with open(self.path(path), "rb") as f:
            return f.read()

    def copy_in(self, host_path, path, mode=0o644):
        with open(host_path, "rb") as f:
            self.write(path, f.read(), mode)

    def stop(self):
        """Powers the container off and waits for systemd-nspawn to end (killing it when it does not)."""
        if self.process is None:
            return
        if self.process.poll() is None and self.pid is not None:
            # The system is thrown away: no need to stop its units one by one.
            subprocess.run(["nsenter", "--target=%d" % self.pid, "--all", "--", "systemctl", "poweroff",
                            "--force"], capture_output=True, timeout=30)
        try:
            self.process.wait(timeout=POWEROFF_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        self.log.close()
        remove_cgroups(self.cgroups)


def own_cgroups(name):
    """A cgroup of the container's own in each hierarchy that systemd manages, below this process's.
    nspawn puts the container's systemd in a "payload" cgroup below its own: without these, containers
    booted side by side from one cgroup would share that subtree, and each one's systemd would create
    and remove the others' units' cgroups (a unit of the same name in two of them fails to start,
    "Failed to spawn executor"). Where one cannot be made, the container shares as before."""
    made = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "name=systemd":
                mount = "/sys/fs/cgroup/systemd"
            elif controllers == "":
                mount = "/sys/fs/cgroup/unified"
                if not os.path.isdir(mount):
                    mount = "/sys/fs/cgroup"
            else:
                continue
            folder = os.path.join(mount, path.lstrip("/"), name)
            try:
                os.mkdir(folder)
            except OSError:
                continue
            made.append(folder)
    return made


def start_in(cgroups):
    """In the child before exec: into the container's own cgroups; SIGTERM when the test process ends
    (killed by a time-out, say), so that systemd-nspawn stops the container and removes its overlays
    instead of running on alone."""
    for folder in cgroups:
        try:
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write("0")
        except OSError:
            pass
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def remove_cgroups(cgroups):
    """Removes the container's cgroups, deepest first, once nothing runs in them."""
    for top in cgroups:
        for folder, _, _ in sorted(os.walk(top), key=lambda entry: -entry[0].count("/")):
            try:
                os.rmdir(folder)
            except OSError:
                pass


def host_state():
    """A snapshot of this machine's packages, installed folders and systemd state, to compare."""
    state = {}
    with open("/var/lib/dpkg/status", "rb") as f:
        state["/var/lib/dpkg/status"] = hashlib.sha256(f.read()).hexdigest()
    state["dpkg -l"] = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package} ${Version} ${Status}\n"],
                                      capture_output=True, text=True, check=True).stdout
    for folder in ("/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system", "/var/lib/systemd",
                   "/etc/plovik-client", "/usr/lib/plovik-client", "/var/lib/plovik-client"):
        state[folder] = listing(folder)
    for folder in ("/usr", "/usr/lib", "/usr/bin", "/usr/sbin", "/etc", "/var/lib", "/var/lib/dpkg",
                   "/var/lib/dpkg/info"):
        state[folder + " mtime"] = os.stat(folder).st_mtime_ns
    return state


def listing(folder):
    """Every entry under folder with its type, link target and mtime; None when folder does not exist."""
    if not os.path.lexists(folder):
        return None
    entries = []
    for parent, dirs, names in os.walk(folder):
        for name in sorted(dirs + names):
            path = os.path.join(parent, name)
            info = os.lstat(path)
            target = os.readlink(path) if os.path.islink(path) else ""
            entries.append((os.path.relpath(path, folder), info.st_mode, info.st_mtime_ns, target))
    return sorted(entries)

