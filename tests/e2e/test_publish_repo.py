"""scripts/publish-repo.sh on this machine, with throw-away signing keys and small stand-in packages: what it
publishes, and what it refuses while leaving the repository byte for byte as it was.

Each case starts from its own repository, made by the publishes that it names, then runs the script once more and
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
# The suite of the release whose gSOAP the stand-ins name as built with (Debian 12's).
SUITE = "bookworm"
BUILT_USING = "gsoap (= 2.8.124-2)"
# The stand-in packages: a version, and a text that tells two builds of one version apart.
BUILDS = {"1.2.0": ("1.2.0", "first build"), "1.2.0 rebuilt": ("1.2.0", "second build"),
          "1.2.1": ("1.2.1", "first build")}


def stand_in(folder, version, build):
    """A package of NAME at version whose one file holds build; its path."""
    tree = tempfile.mkdtemp(prefix="stand-in-", dir=folder)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: School IT <it@school.example>\n"
                "Built-Using: %s\nDescription: stand-in for the agent's package\n made by the repository "
                "script's tests\n" % (NAME, version, ARCH, BUILT_USING))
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
        cls.debs = {label: stand_in(cls.folder, version, build) for label, (version, build) in BUILDS.items()}

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["gpgconf", "--homedir", cls.gnupg, "--kill", "all"], capture_output=True)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, repo, key, builds):
        """The script run with --key (the fingerprint of keys[key]) into repo with the builds (labels of
        BUILDS); CompletedProcess (text)."""
        return subprocess.run([PUBLISH, "--key", self.keys[key], repo] + [self.debs[b] for b in builds],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, GNUPGHOME=self.gnupg))

    def repository(self, before):
        """A new repository made by the publishes before: (key, builds) each."""
        repo = os.path.realpath(tempfile.mkdtemp(prefix="repo-", dir=self.folder))
        for key, builds in before:
            run = self.publish(repo, key, builds)
            self.assertEqual(run.returncode, 0, run.stderr)
        return repo

    def test_publishes_that_are_accepted(self):
        cases = [
            # (label, publishes before, the publish's key and builds, the builds that the repository offers)
            ("into an empty folder", [], ("school", ["1.2.0"]), ["1.2.0"]),
            ("a later version", [("school", ["1.2.0"])], ("school", ["1.2.1"]), ["1.2.0", "1.2.1"]),
            ("two versions at once", [], ("school", ["1.2.0", "1.2.1"]), ["1.2.0", "1.2.1"]),
            ("the same file again", [("school", ["1.2.0"])], ("school", ["1.2.0"]), ["1.2.0"]),
        ]
        for label, before, (key, builds), offered in cases:
            with self.subTest(label):
                repo = self.repository(before)
                run = self.publish(repo, key, builds)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, os.path.join(repo, "dists", SUITE) + "\n", ""))
                self.assertOffers(repo, offered)

    def test_refused_publishes_leave_the_repository_as_it_was(self):
        signed_by = "{repo} is signed with the key {school}, not {other}: every computer would refuse the repository"
        other_contents = ("{1.2.0 rebuilt}: %s 1.2.0 (%s) is already published in %s with other contents; publish "
                          "it under a new version" % (NAME, ARCH, SUITE))
        cases = [
            # (label, publishes before, the publish's key and builds, its message after "publish-repo: ")
            ("another key", [("school", ["1.2.0"])], ("other", ["1.2.1"]), signed_by),
            ("another key, the same file", [("school", ["1.2.0"])], ("other", ["1.2.0"]), signed_by),
            ("another file under the same name and version", [("school", ["1.2.0"])],
             ("school", ["1.2.0 rebuilt"]), other_contents),
            ("another file beside a new version", [("school", ["1.2.0"])], ("school", ["1.2.1", "1.2.0 rebuilt"]),
             other_contents),
        ]
        for label, before, (key, builds), message in cases:
            with self.subTest(label):
                repo = self.repository(before)
                was = snapshot(repo)
                run = self.publish(repo, key, builds)
                fill = dict(self.keys, repo=repo, **self.debs)
                message = re.sub(r"\{([^}]+)\}", lambda m: fill[m.group(1)], message)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", "publish-repo: %s\n" % message))
                self.assertEqual(snapshot(repo), was)

    def assertOffers(self, repo, offered):
        """The repository holds exactly the builds offered (labels of BUILDS) in its pool and its index, its
        Release is the school's, signed by the school's key alone, and its keyring holds that key."""
        pool = os.path.join(repo, "pool", SUITE)
        self.assertEqual(sorted(os.listdir(pool)),
                         sorted("%s_%s_%s.deb" % (NAME, BUILDS[b][0], ARCH) for b in offered))
        for build in offered:
            with open(os.path.join(pool, "%s_%s_%s.deb" % (NAME, BUILDS[build][0], ARCH)), "rb") as f, \
                    open(self.debs[build], "rb") as g:
                self.assertEqual(f.read(), g.read(), build)
        dists = os.path.join(repo, "dists", SUITE)
        index = os.path.join(dists, "main", "binary-" + ARCH, "Packages")
        with open(index) as f:
            packages = f.read()
        self.assertEqual(sorted(fields(packages, "Version")), sorted(BUILDS[b][0] for b in offered))
        self.assertEqual(subprocess.run(["gzip", "-dc", index + ".gz"], capture_output=True, text=True,
                                        check=True).stdout, packages)
        with open(os.path.join(dists, "Release")) as f:
            release = f.read()
        for name, value in (("Origin", "plovik-client"), ("Label", "plovik-client"), ("Suite", SUITE),
                            ("Codename", SUITE), ("Components", "main"), ("Architectures", ARCH)):
            self.assertEqual(fields(release, name), [value], name)
        keyring = os.path.join(repo, KEYRING)
        listing = subprocess.run(["gpg", "--batch", "--show-keys", "--with-colons", keyring], capture_output=True,
                                 text=True, check=True, env=dict(os.environ, GNUPGHOME=self.gnupg)).stdout
        self.assertEqual(re.findall(r"(?m)^fpr:+([0-9A-F]+):", listing), [self.keys["school"]])
        for signed in (["InRelease"], ["Release.gpg", "Release"]):
            verify = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring] +
                                    [os.path.join(dists, name) for name in signed], capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stderr)
            self.assertEqual(re.findall(r"(?m)^\[GNUPG:\] VALIDSIG .* ([0-9A-F]+)$", verify.stdout),
                             [self.keys["school"]], signed[0])


if __name__ == "__main__":
    unittest.main()
