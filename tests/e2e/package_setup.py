"""The package as the set-up suites handle it: its configuration's places, debconf's answers for it, and other
builds made from the tree's by repacking it (a copy at another version, a later build whose texts changed, 1.0.0
as an upgrade sees it)."""
import os
import re
import shutil
import subprocess
import tempfile

import package_build

NAME = package_build.NAME
CONF = "/etc/plovik-client/agent.conf"
LAYOUT = "/usr/share/plovik-client/agent.conf"
TIMERS = {"inventory": "plovik-client-inventory.timer", "update": "plovik-client-update.timer"}
# The 1.0.0 package, as far as an upgrade sees it: agent.conf a conffile, the units.
OLD_VERSION = "1.0.0"
OLD_CONF_COMMIT = "4b02b1a"


def question(setting):
    return "plovik-client/" + setting.lower()


def selections(answers):
    """debconf-set-selections lines for {setting or timer: value}."""
    lines = []
    for key, value in answers.items():
        if key in TIMERS:
            lines.append("%s plovik-client/enable_%s boolean %s" % (NAME, key, "true" if value else "false"))
        else:
            kind = "password" if key == "PROXY_PASSWORD" else "string"
            lines.append("%s %s %s %s" % (NAME, question(key), kind, value))
    return "".join(line + "\n" for line in lines)


def repack(deb, folder, version, change):
    """A copy of deb at another version, its unpacked tree changed by change(tree)."""
    tree = tempfile.mkdtemp(prefix="repack-", dir=folder)
    shutil.rmtree(tree)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
    change(tree)
    out = os.path.join(folder, "%s_%s.deb" % (NAME, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True)
    shutil.rmtree(tree)
    return os.path.basename(out)


def replace_in(path, old, new):
    with open(path) as f:
        text = f.read()
    if old not in text:
        raise AssertionError("%r not in %s" % (old, path))
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def changed_texts(tree):
    """A later build: a question's text and the configuration's comments changed."""
    replace_in(os.path.join(tree, "DEBIAN", "templates"), "Description: URL of the inventory service:",
               "Description: URL of the school inventory service:")
    replace_in(os.path.join(tree, LAYOUT.lstrip("/")), "# Settings of the inventory agent",
               "# Settings of the school inventory agent")


def units_under_lib(tree):
    """The units and drop-ins moved from /usr/lib/systemd/system to /lib/systemd/system, where 1.0.0 and 1.1.0
    had them."""
    os.makedirs(os.path.join(tree, "lib", "systemd"))
    os.rename(os.path.join(tree, "usr", "lib", "systemd", "system"), os.path.join(tree, "lib", "systemd", "system"))
    os.rmdir(os.path.join(tree, "usr", "lib", "systemd"))


def old_package(tree):
    """1.0.0: the configuration a conffile under /etc, no questions, no maintainer scripts (the data
    folder that its postinst made, the new one makes too)."""
    layout = os.path.join(tree, LAYOUT.lstrip("/"))
    os.makedirs(os.path.join(tree, "etc", "plovik-client"))
    conf = os.path.join(tree, CONF.lstrip("/"))
    with open(conf, "wb") as f:
        f.write(subprocess.run(["git", "-C", package_build.SOURCE_DIR, "show",
                                OLD_CONF_COMMIT + ":packaging/agent.conf"], capture_output=True, check=True).stdout)
    os.chmod(conf, 0o600)
    os.remove(layout)
    for script in ("config", "templates", "preinst", "postinst", "prerm", "postrm"):
        os.remove(os.path.join(tree, "DEBIAN", script))
    with open(os.path.join(tree, "DEBIAN", "conffiles"), "w") as f:
        f.write(CONF + "\n")
    replace_in(os.path.join(tree, "DEBIAN", "control"), "Depends: ucf, ", "Depends: ")
    units_under_lib(tree)


def codename(os_release):
    """The release's code name (bookworm, trixie) in the text of an os-release file."""
    return re.search(r'(?m)^VERSION_CODENAME="?(\w+)', os_release).group(1)


def signing_key(gnupg, uid):
    """A throw-away signing key for uid, without a passphrase, in the GnuPG home gnupg; its fingerprint."""
    gpg = ["gpg", "--homedir", gnupg, "--batch"]
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "never"],
                   capture_output=True, check=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-secret-keys", uid], capture_output=True,
                             text=True, check=True).stdout
    return re.search(r"(?m)^fpr:+([0-9A-F]+):", listing).group(1)
