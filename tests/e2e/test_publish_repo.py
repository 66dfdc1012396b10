"""scripts/publish-repo.sh on this machine, with throw-away signing keys and small stand-in packages: what it
publishes and withdraws, and what it refuses while leaving the repository byte for byte as it was.

Each case starts from its own repository, made by the runs that it names, then runs the script once more and
checks what that run printed and what the repository holds."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import package_build
from package_setup import signing_key

NAME = package_build.NAME
PUBLISH = os.path.join(package_build.SOURCE_DIR, "scripts", "publish-repo.sh")
KEYRING = "plovik-client-archive-keyring.gpg"
ARCH = "amd64"
# Each release's suite, by the gSOAP that a stand-in names as built with.
BUILT_USING = {"bookworm": "gsoap (= 2.8.124-2)", "trixie": "gsoap (= 2.8.135-2)"}
# The stand-in packages: a version (with its release's suffix), the release it was built on, and a text that
# tells two builds of one version apart.
BUILDS = {"1.2.0": ("1.2.0+deb12u1", "bookworm", "first build"),
          "1.2.0 rebuilt": ("1.2.0+deb12u1", "bookworm", "second build"),
          "1.2.1": ("1.2.1+deb12u1", "bookworm", "first build"),
          "1.2.1 rebuilt": ("1.2.1+deb12u1", "bookworm", "second build"),
          "1.2.1+really1.2.0": ("1.2.1+really1.2.0+deb12u1", "bookworm", "first build"),
          "1.2.0 for Debian 13": ("1.2.0+deb13u1", "trixie", "first build"),
          "1.2.1 for Debian 13": ("1.2.1+deb13u1", "trixie", "first build")}


def stand_in(folder, version, release, build):
    """A package of NAME at version, built on release, whose one file holds build; its path."""
    tree = tempfile.mkdtemp(prefix="stand-in-", dir=folder)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: School IT <it@school.example>\n"
                "Built-Using: %s\nDescription: stand-in for the agent's package\n made by the repository "
                "script's tests\n" % (NAME, version, ARCH, BUILT_USING[release]))
    doc = os.path.join(tree, "usr", "share", "doc", NAME)
    os.makedirs(doc)
    with open(os.path.join(doc, "build"), "w") as f:
        f.write(build + "\n")
    out = tree + ".deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True)
    shutil.rmtree(tree)
    return out


def snapshot(folder):
    """{path under folder: (mode, SHA-256 of the content, or None for a folder)} of everything in it."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            digest = None
            if name in files:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            found[os.path.relpath(path, folder)] = (os.lstat(path).st_mode, digest)
    return found


def fields(paragraphs, name):
    """The values of the field name in the deb822 text paragraphs, in order."""
    return re.findall(r"(?m)^%s: (.*)$" % re.escape(name), paragraphs)


class PublishTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="client-publish-")
        cls.gnupg = os.path.join(cls.folder, "gnupg")
        os.mkdir(cls.gnupg, 0o700)
        cls.keys = {"school": signing_key(cls.gnupg, "School IT <it@school.example>"),
                    "other": signing_key(cls.gnupg, "Someone else <else@elsewhere.example>")}
        cls.debs = {label: stand_in(cls.folder, *build) for label, build in BUILDS.items()}

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["gpgconf", "--homedir", cls.gnupg, "--kill", "all"], capture_output=True)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, repo, key, run):
        """The script run with --key (the fingerprint of keys[key]) into repo; run is the builds to publish
        (labels of BUILDS), or the version to withdraw. CompletedProcess (text)."""
        what = ["--withdraw", run, repo] if isinstance(run, str) else [repo] + [self.debs[b] for b in run]
        return subprocess.run([PUBLISH, "--key", self.keys[key]] + what, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, GNUPGHOME=self.gnupg))

    def repository(self, before):
        """A new repository made by the runs before: (key, run) each."""
        repo = os.path.realpath(tempfile.mkdtemp(prefix="repo-", dir=self.folder))
        for key, run in before:
            done = self.publish(repo, key, run)
            self.assertEqual(done.returncode, 0, done.stderr)
        return repo

    def test_runs_that_are_accepted(self):
        both = ["1.2.0", "1.2.1", "1.2.0 for Debian 13", "1.2.1 for Debian 13"]
        withdrawn = [("school", ["1.2.0", "1.2.1"]), ("school", "1.2.1")]
        cases = [
            # (label, runs before, the run (key, builds or the version to withdraw), the builds that the
            # repository offers, the builds withdrawn)
            ("into an empty folder", [], ("school", ["1.2.0"]), ["1.2.0"], []),
            ("a later version", [("school", ["1.2.0"])], ("school", ["1.2.1"]), ["1.2.0", "1.2.1"], []),
            ("two versions at once", [], ("school", ["1.2.0", "1.2.1"]), ["1.2.0", "1.2.1"], []),
            ("the same file again", [("school", ["1.2.0"])], ("school", ["1.2.0"]), ["1.2.0"], []),
            ("both releases' builds", [], ("school", ["1.2.0", "1.2.0 for Debian 13"]),
             ["1.2.0", "1.2.0 for Debian 13"], []),
            ("withdrawing one release's build", [("school", both)], ("school", "1.2.1+deb12u1"),
             ["1.2.0", "1.2.0 for Debian 13", "1.2.1 for Debian 13"], ["1.2.1"]),
            ("withdrawing every release's build", [("school", both)], ("school", "1.2.1"),
             ["1.2.0", "1.2.0 for Debian 13"], ["1.2.1", "1.2.1 for Debian 13"]),
            ("withdrawing a version that begins another one", [("school", ["1.2.0", "1.2.1", "1.2.1+really1.2.0"])],
             ("school", "1.2.1"), ["1.2.0", "1.2.1+really1.2.0"], ["1.2.1"]),
            ("the roll-forward after a withdrawal", withdrawn, ("school", ["1.2.1+really1.2.0"]),
             ["1.2.0", "1.2.1+really1.2.0"], ["1.2.1"]),
            ("a withdrawn file published again", withdrawn, ("school", ["1.2.1"]), ["1.2.0", "1.2.1"], []),
        ]
        for label, before, (key, run), offered, gone in cases:
            with self.subTest(label):
                repo = self.repository(before)
                was = snapshot(repo)
                done = self.publish(repo, key, run)
                written = sorted({BUILDS[b][1] for b in (gone if isinstance(run, str) else run)})
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, "".join(os.path.join(repo, "dists", s) + "\n" for s in written), ""))
                self.assertOffers(repo, offered, gone)
                # The suites that the run did not write are as they were.
                now = snapshot(repo)
                for path in set(was) | set(now):
                    if path.startswith("dists" + os.sep) and path.split(os.sep)[1] not in written:
                        self.assertEqual(now.get(path), was.get(path), path)

    def test_refused_runs_leave_the_repository_as_it_was(self):
        signed_by = "{repo} is signed with the key {school}, not {other}: every computer would refuse the repository"
        other_contents = ("{1.2.0 rebuilt}: %s 1.2.0+deb12u1 (%s) is already published in bookworm with other "
                          "contents; publish it under a new version" % (NAME, ARCH))
        withdrawn = [("school", ["1.2.0", "1.2.1"]), ("school", "1.2.1")]
        cases = [
            # (label, runs before, the run (key, builds or the version to withdraw), its message after
            # "publish-repo: ")
            ("another key", [("school", ["1.2.0"])], ("other", ["1.2.1"]), signed_by),
            ("another key, the same file", [("school", ["1.2.0"])], ("other", ["1.2.0"]), signed_by),
            ("another file under the same name and version", [("school", ["1.2.0"])],
             ("school", ["1.2.0 rebuilt"]), other_contents),
            ("another file beside a new version", [("school", ["1.2.0"])], ("school", ["1.2.1", "1.2.0 rebuilt"]),
             other_contents),
            ("another file under a withdrawn version", withdrawn, ("school", ["1.2.1 rebuilt"]),
             "{1.2.1 rebuilt}: %s 1.2.1+deb12u1 (%s) was withdrawn from bookworm with other contents, which "
             "computers may have; publish it under a new version" % (NAME, ARCH)),
            ("withdrawing with another key", [("school", ["1.2.0", "1.2.1"])], ("other", "1.2.1"), signed_by),
            ("withdrawing a version never published", [("school", ["1.2.0"])], ("school", "1.2.1"),
             "no package of version 1.2.1 is published in {repo}"),
            ("withdrawing a version again", withdrawn, ("school", "1.2.1"),
             "no package of version 1.2.1 is published in {repo}"),
            ("withdrawing by a part of a version", [("school", ["1.2.0", "1.2.1"])], ("school", "1.2"),
             "no package of version 1.2 is published in {repo}"),
        ]
        for label, before, (key, run), message in cases:
            with self.subTest(label):
                repo = self.repository(before)
                was = snapshot(repo)
                done = self.publish(repo, key, run)
                fill = dict(self.keys, repo=repo, **self.debs)
                message = re.sub(r"\{([^}]+)\}", lambda m: fill[m.group(1)], message)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", "publish-repo: %s\n" % message))
                self.assertEqual(snapshot(repo), was)

    def assertOffers(self, repo, offered, withdrawn):
        """The repository holds exactly the builds offered (labels of BUILDS) in its pools and its indexes, and
        the builds withdrawn beside them; each suite's Release is the school's, signed by the school's key
        alone, and the keyring holds that key."""
        for suite in sorted({BUILDS[b][1] for b in offered + withdrawn}):
            for folder, builds in (("pool", offered), ("withdrawn", withdrawn)):
                files = {"%s_%s_%s.deb" % (NAME, BUILDS[b][0], ARCH): b for b in builds if BUILDS[b][1] == suite}
                path = os.path.join(repo, folder, suite)
                self.assertEqual(sorted(os.listdir(path) if os.path.isdir(path) else []), sorted(files), path)
                for name, build in files.items():
                    with open(os.path.join(path, name), "rb") as f, open(self.debs[build], "rb") as g:
                        self.assertEqual(f.read(), g.read(), build)
            dists = os.path.join(repo, "dists", suite)
            index = os.path.join(dists, "main", "binary-" + ARCH, "Packages")
            with open(index) as f:
                packages = f.read()
            self.assertEqual(sorted(fields(packages, "Version")),
                             sorted(BUILDS[b][0] for b in offered if BUILDS[b][1] == suite), suite)
            self.assertEqual(subprocess.run(["gzip", "-dc", index + ".gz"], capture_output=True, text=True,
                                            check=True).stdout, packages)
            with open(os.path.join(dists, "Release")) as f:
                release = f.read()
            for name, value in (("Origin", "plovik-client"), ("Label", "plovik-client"), ("Suite", suite),
                                ("Codename", suite), ("Components", "main"), ("Architectures", ARCH)):
                self.assertEqual(fields(release, name), [value], name)
            keyring = os.path.join(repo, KEYRING)
            listing = subprocess.run(["gpg", "--batch", "--show-keys", "--with-colons", keyring], capture_output=True,
                                     text=True, check=True, env=dict(os.environ, GNUPGHOME=self.gnupg)).stdout
            self.assertEqual(re.findall(r"(?m)^fpr:+([0-9A-F]+):", listing), [self.keys["school"]])
            for signed in (["InRelease"], ["Release.gpg", "Release"]):
                verify = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring] +
                                        [os.path.join(dists, name) for name in signed], capture_output=True,
                                        text=True)
                self.assertEqual(verify.returncode, 0, verify.stderr)
                self.assertEqual(re.findall(r"(?m)^\[GNUPG:\] VALIDSIG .* ([0-9A-F]+)$", verify.stdout),
                                 [self.keys["school"]], signed[0])


if __name__ == "__main__":
    unittest.main()
