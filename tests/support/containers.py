"""Podman for the tests, with the project's own engine settings (scripts/podman.sh), and the image
`make image` builds, made from the build under test and tagged for one test file alone."""

import atexit
import json
import os
import shutil
import subprocess
import time
import unittest

import servers

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PODMAN = os.path.join(SOURCE, "scripts", "podman.sh")


class NoEngine(unittest.SkipTest):
    """Containers cannot run here: the case is skipped, and says why."""


def require_engine():
    if servers.SANITIZED:
        raise NoEngine("the image holds the release build, not a sanitized one")
    if os.geteuid() != 0:
        raise NoEngine("these cases run podman as root (its cgroup limits need it here)")
    if not shutil.which("podman"):
        raise NoEngine("podman is not installed (make deps installs it)")


def podman(*args, check=True, timeout=120, input=None):
    """Runs scripts/podman.sh with the arguments; its standard output, stripped."""
    p = subprocess.run([PODMAN, *args], capture_output=True, text=True, timeout=timeout, input=input)
    if check and p.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: exit {p.returncode}: {p.stderr.strip()[-600:]}")
    return p.stdout.strip()


def test_image():
    """The image of the build under test (INVENTORY_BIN's folder), as `make image` builds it, under
    a tag of this process's own; removed when the process ends. Returns the tag; skips the case
    where containers cannot run."""
    require_engine()
    tag = f"localhost/inventory-test-{os.getpid()}:latest"
    build = os.path.dirname(servers.binary_path())
    p = subprocess.run([os.path.join(SOURCE, "scripts", "image.sh"), build, tag], capture_output=True, text=True,
                       timeout=300)
    if p.returncode != 0:
        raise AssertionError(f"scripts/image.sh: exit {p.returncode}: {p.stdout}{p.stderr}")
    atexit.register(lambda: podman("rmi", "-f", tag, check=False))
    return tag


def inspect(name):
    return json.loads(podman("inspect", name))[0]


def state(name):
    return inspect(name)["State"]


def wait_for(pred, timeout, interval=0.05):
    return servers.wait_for(pred, timeout, interval)


def exec_probe(container, command, timeout=30):
    """A command exec'd in the container as the kubelet runs an exec probe (no shell): its exit
    status, standard error and how long it took.

    Inside a chroot (a fresh-machine run's) runc cannot exec into a running container: it looks
    the command up through a root it cannot see, and says the file does not exist. There the
    command runs instead in a sibling container of the same image that shares the target's
    network namespace (or joins its pod): the probe only speaks to the server over loopback, so
    it sees what it would see from inside."""
    start = time.monotonic()
    p = subprocess.run([PODMAN, "exec", container, *command], capture_output=True, text=True, timeout=timeout)
    if p.returncode == 127 and "no such file or directory" in p.stderr:
        info = inspect(container)
        # A pod's container shares the pod's namespaces; podman lets a sibling join the pod only.
        beside = f"--pod={info['Pod']}" if info.get("Pod") else f"--network=container:{container}"
        start = time.monotonic()
        p = subprocess.run([PODMAN, "run", "--rm", beside, "--read-only",
                            "--cap-drop=ALL", "--entrypoint", command[0], info["ImageName"], *command[1:]],
                           capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stderr.strip(), time.monotonic() - start
