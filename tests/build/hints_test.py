"""Failures a user can act on: what is missing is named with the Debian package that brings it
and the command that installs it. make deps offline (apt-get failing to reach a mirror, played
by stand-ins for apt-get and dpkg-query), cmake without a library, and a Python test without a
module."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import testing  # noqa: E402
from testing import check, eq, table  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT = os.path.join(SOURCE, "tests", "support")


def one_line(text):
    return re.sub(r"\s+", " ", text)


def stand_in(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class InstallDeps(testing.TestCase):
    time_limit = 30

    def test_offline_names_the_packages_and_the_command(self):
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            # Every package installed but two; apt-get as it fails offline.
            stand_in(bin_dir, "dpkg-query", 'case "$*" in *zlib1g-dev*|*libgtest-dev*) exit 1;; esac\n'
                                            "printf 'install ok installed'\n")
            stand_in(bin_dir, "apt-get", "echo \"W: Failed to fetch: Temporary failure resolving 'deb.debian.org'\" >&2\n"
                                         "case \"$*\" in *install*) echo 'E: Unable to fetch some archives' >&2; exit 100;; esac\n")
            stand_in(bin_dir, "id", "echo 0\n")
            policy = os.path.join(tmp, "policy-rc.d")
            p = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-deps.sh")], capture_output=True, text=True,
                               timeout=20, env={"PATH": bin_dir + ":/usr/bin:/bin", "POLICY_RC": policy})
            eq(p.returncode, 1, "exit status (stderr %r)" % p.stderr)
            check("install-deps: could not install 2 Debian package(s): libgtest-dev zlib1g-dev" in p.stderr,
                  "names what it could not get: %r" % p.stderr)
            check("\n  apt-get update && apt-get install --no-install-recommends libgtest-dev zlib1g-dev\n" in p.stderr,
                  "the command to run by hand: %r" % p.stderr)
            check(not os.path.exists(policy), "the service policy it placed is gone again")

    def test_nothing_missing_does_nothing(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            stand_in(bin_dir, "dpkg-query", "printf 'install ok installed'\n")
            stand_in(bin_dir, "apt-get", "echo apt-get ran >&2; exit 1\n")
            p = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-deps.sh")], capture_output=True, text=True,
                               timeout=20, env={"PATH": bin_dir + ":/usr/bin:/bin"})
            eq((p.returncode, p.stdout, p.stderr), (0, "", ""), "a machine that has everything")


class CMake(testing.TestCase):
    time_limit = 60

    @table([
        ("zlib", ["-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=TRUE"], {}, "ZLIB not found: install the Debian package zlib1g-dev"),
        ("GoogleTest", ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE"], {},
         "not found: install the Debian package libgtest-dev libgmock-dev"),
        ("nghttp2", [], {"PKG_CONFIG_LIBDIR": "/nonexistent"}, "not found: install the Debian package libnghttp2-dev"),
        ("pkg-config", ["-DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config"], {},
         "pkg-config not found: install the Debian package pkg-config"),
    ])
    def test_a_missing_library_names_its_package(self, args, env, want):
        if not shutil.which("cmake"):
            self.skipTest("no cmake")
        with tempfile.TemporaryDirectory() as build:
            p = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DINVENTORY_BENCH=OFF"] + args, capture_output=True,
                               text=True, timeout=50, env=dict(os.environ, **env))
            check(p.returncode != 0, "cmake failed")
            check(want in one_line(p.stderr), "message %r in %r" % (want, one_line(p.stderr)[-600:]))


class PythonModules(testing.TestCase):
    time_limit = 30

    @table([
        ("h2", "import h2.connection", "No module named 'h2': install the Debian package python3-h2"),
        ("hpack", "import hpack", "No module named 'hpack': install the Debian package python3-hpack"),
        ("hyperframe", "from hyperframe.frame import DataFrame",
         "No module named 'hyperframe': install the Debian package python3-hyperframe"),
        ("protobuf", "from google.protobuf import descriptor_pb2",
         "install the Debian package python3-protobuf"),
        ("yaml", "import yaml", "No module named 'yaml': install the Debian package python3-yaml"),
    ])
    def test_a_missing_module_names_its_package(self, statement, want):
        # The system's packages taken off the path, as on a machine without them.
        code = "import sys; sys.path = [p for p in sys.path if 'dist-packages' not in p]; " + statement
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20,
                           env=dict(os.environ, PYTHONPATH=SUPPORT))
        eq(p.returncode, 1, "exit status")
        last = p.stderr.strip().splitlines()[-1]
        check(last.startswith("ModuleNotFoundError: ") and want in last, "last line %r" % last)
        check("apt-get install" in last, "the command: %r" % last)

    def test_other_missing_modules_fail_as_usual(self):
        p = subprocess.run([sys.executable, "-c", "import no_such_module_here"], capture_output=True, text=True,
                           timeout=20, env=dict(os.environ, PYTHONPATH=SUPPORT))
        eq(p.stderr.strip().splitlines()[-1], "ModuleNotFoundError: No module named 'no_such_module_here'", "last line")

    def test_every_test_runs_with_the_hints(self):
        # ctest runs each Python test with PYTHONPATH naming tests/support, so sitecustomize runs.
        import missing_modules  # noqa: F401 -- importable through PYTHONPATH
        check(any(type(f).__name__ == "_Hint" for f in sys.meta_path), "the finder is installed in this test too")


if __name__ == "__main__":
    testing.main()
