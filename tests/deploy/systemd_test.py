"""`make install` and the systemd unit: what it installs where (DESTDIR, PREFIX): the server and
inventory-call stripped, their debug information kept apart (make install-debug), the unit's
ExecStart naming the installed binary, its sandbox and restart settings, and, where systemd is
installed, `systemd-analyze verify` of an installed unit."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
UNIT = "lib/systemd/system/inventory.service"


class NoTool(unittest.SkipTest):
    """A program this case needs is not installed."""


def binary():
    path = os.environ.get("INVENTORY_BIN")
    if not path:
        sys.exit("INVENTORY_BIN is not set")
    return path


def make_install(*args, target="install"):
    """`make install` of this build's programs (INSTALL_FROM: without building build/release)."""
    cmd = ["make", "--no-print-directory", "-C", SOURCE, target,
           "INSTALL_FROM=" + os.path.dirname(binary())] + list(args)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    eq(p.returncode, 0, "make install status (stderr %r)" % p.stderr)
    return p.stdout


def unit_settings(path):
    """(section, key) -> list of values, in order (a key may repeat)."""
    out, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            k, _, v = line.partition("=")
            out.setdefault((section, k), []).append(v)
    return out


def sections(path):
    """The ELF section names of `path`, from readelf."""
    p = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True)
    return {line.split("]", 1)[1].split()[0] for line in p.stdout.splitlines()
            if line.strip().startswith("[") and "]" in line and line.split("]", 1)[1].split()}


def section_bytes(path, name):
    """The contents of one section of `path`."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["objcopy", "-O", "binary", "--only-section=" + name, path, out.name], check=True)
        return out.read()


def files_under(root):
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            found[os.path.relpath(p, root)] = stat.S_IMODE(os.stat(p).st_mode)
    return found


SETTINGS = [
    # An unprivileged user of its own, no capabilities (:50051 needs none), no way to gain any.
    ("DynamicUser", "yes"), ("CapabilityBoundingSet", ""), ("AmbientCapabilities", ""),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
    ("RestrictAddressFamilies", "AF_INET AF_INET6"),
    # A permanent accept failure exits 0: restart on any exit, soon.
    ("Restart", "always"), ("RestartSec", "1s"),
]


class SystemdTest(testing.TestCase):
    time_limit = 20.0

    def test_installs_binary_and_unit_under_destdir(self):
        with tempfile.TemporaryDirectory() as dest:
            make_install("DESTDIR=" + dest, "PREFIX=/usr")
            eq(files_under(dest), {"usr/bin/inventory": 0o755, "usr/bin/inventory-call": 0o755, "usr/" + UNIT: 0o644},
               "installed files and modes")
            built = os.path.dirname(binary())
            for program in ("inventory", "inventory-call"):
                installed = os.path.join(dest, "usr/bin", program)
                have = sections(installed)
                check(".debug_info" not in have and ".symtab" not in have, "%s stripped: %s" % (program, sorted(have)))
                check(".gnu_debuglink" in have, "%s names its debug file" % program)
                check(section_bytes(installed, ".text") == section_bytes(os.path.join(built, program), ".text"),
                      "%s: the code as built" % program)
            unit = open(os.path.join(dest, "usr", UNIT)).read()
            check("@BINDIR@" not in unit, "a placeholder left in the unit")
            eq(unit_settings(os.path.join(dest, "usr", UNIT))[("Service", "ExecStart")], ["/usr/bin/inventory"], "ExecStart")

    def test_install_debug_adds_the_debug_files_where_gdb_looks(self):
        with tempfile.TemporaryDirectory() as dest:
            make_install("DESTDIR=" + dest, "PREFIX=/usr", target="install-debug")
            files = files_under(dest)
            for program in ("inventory", "inventory-call"):
                debug = "usr/bin/.debug/%s.debug" % program
                eq(files.get(debug), 0o644, debug)
                check(".debug_info" in sections(os.path.join(dest, debug)), "%s holds the debug information" % debug)
                p = subprocess.run(["readelf", "-p", ".gnu_debuglink", os.path.join(dest, "usr/bin", program)],
                                   capture_output=True, text=True, errors="replace", check=True)
                # "[     0]  inventory.debug": the name, then its CRC.
                first = p.stdout.split("]", 1)[1].split("\n", 1)[0].strip() if "]" in p.stdout else ""
                eq(first, program + ".debug", "%s's debug link" % program)

    def test_default_prefix_is_usr_local(self):
        p = subprocess.run(["make", "--no-print-directory", "-n", "-C", SOURCE, "install", "INSTALL_FROM=x"],
                           capture_output=True, text=True, timeout=60)
        eq(p.returncode, 0, "make -n install status")
        check(" x/inventory /usr/local/bin/inventory" in p.stdout, "binary to /usr/local/bin: %r" % p.stdout)
        check("s|@BINDIR@|/usr/local/bin|g" in p.stdout and "> /usr/local/" + UNIT in p.stdout,
              "unit to /usr/local/%s naming /usr/local/bin: %r" % (UNIT, p.stdout))

    def test_install_builds_only_what_it_installs(self):
        p = subprocess.run(["make", "--no-print-directory", "-n", "-C", SOURCE, "install", "JOBS=1"],
                           capture_output=True, text=True, timeout=60)
        eq(p.returncode, 0, "make -n install status")
        builds = [line for line in p.stdout.splitlines() if line.startswith("ninja ")]
        eq(builds, ["ninja -C build/release -j 1 inventory inventory-call"], "what make install builds")

    @table([(k, k, v) for k, v in SETTINGS])
    def test_unit_sets(self, key, value):
        eq(unit_settings(os.path.join(SOURCE, "deploy/systemd/inventory.service"))[("Service", key)], [value], key)

    def test_unit_allows_many_connections_and_keeps_restarting(self):
        s = unit_settings(os.path.join(SOURCE, "deploy/systemd/inventory.service"))
        check(int(s[("Service", "LimitNOFILE")][0]) >= 65536, "LimitNOFILE %r" % s[("Service", "LimitNOFILE")])
        # The default start limit would give up after five quick restarts.
        eq(s[("Unit", "StartLimitIntervalSec")], ["0"], "StartLimitIntervalSec")
        eq(s[("Install", "WantedBy")], ["multi-user.target"], "WantedBy")

    @limit(60)
    def test_systemd_analyze_verifies_the_installed_unit(self):
        tool = shutil.which("systemd-analyze")
        if not tool:
            raise NoTool("systemd-analyze is not installed (Debian package systemd): the unit was not verified")
        with tempfile.TemporaryDirectory() as prefix:
            # No DESTDIR, so ExecStart names a binary that exists, as verify requires.
            make_install("PREFIX=" + prefix)
            unit = os.path.join(prefix, UNIT)
            p = subprocess.run([tool, "verify", unit], capture_output=True, text=True, timeout=30)
            # verify only warns (status 0) about an unknown key or a bad value: any output counts.
            eq((p.returncode, p.stdout + p.stderr), (0, ""), "systemd-analyze verify")
            os.unlink(os.path.join(prefix, "bin", "inventory"))
            p = subprocess.run([tool, "verify", unit], capture_output=True, text=True, timeout=30)
            check(p.returncode != 0 and "is not executable" in p.stderr,
                  "verify with the binary gone: %d %r" % (p.returncode, p.stderr))


if __name__ == "__main__":
    # A missing tool (NoTool) skips the case.
    testing.main()
