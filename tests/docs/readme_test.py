"""Every command in the README is true: each shell block marked `<!-- tests/docs runs this block -->`
runs, with bash -euo pipefail, against the built server on port 50051, in a private network
namespace of its own where the system allows one (the test re-executes itself under unshare -n);
a text block marked `<!-- tests/docs: output of the block above -->` must appear in what the
block before it printed. Lines that run make are left out (the fresh-machine run covers them),
and `build/release/` names the build under test. Any other shell block must be marked as not run,
with its reason, or hold only make and sudo lines: a new block is never left unchecked by
accident."""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = "<!-- tests/docs runs this block -->"
OUTPUT = "<!-- tests/docs: output of the block above -->"
NOT_RUN = "<!-- tests/docs: not run ("
MAKE_LINE = re.compile(r"^\s*(sudo\s+)?make(\s|$)")


def blocks(text):
    """(marker, info string, body, line number) for every fenced block, where the marker is the
    tests/docs comment on the line before the fence (blank lines between allowed), or None."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        marker = lines[j].strip() if j >= 0 and lines[j].strip().startswith("<!-- tests/docs") else None
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        out.append((marker, m.group(1), "\n".join(lines[i + 1:end]) + "\n", i + 1))
        i = end + 1
    return out


def commands(body):
    """The block's text without the make lines (a continued line counts with the line before)."""
    kept, skipping = [], False
    for line in body.split("\n"):
        if not skipping and MAKE_LINE.match(line):
            skipping = line.rstrip().endswith("\\")
            continue
        if skipping:
            skipping = line.rstrip().endswith("\\")
            continue
        kept.append(line)
    return "\n".join(kept)


def in_private_namespace():
    """Re-executes this test under unshare -n where allowed (root, or user namespaces), with
    loopback up; returns whether this run is inside one."""
    if os.environ.get("INVENTORY_DOCS_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    unshare = shutil.which("unshare")
    if unshare is None:
        return False
    flags = ["-n"] if os.geteuid() == 0 else ["-rn"]
    if subprocess.run([unshare, *flags, "true"], capture_output=True).returncode != 0:
        return False
    env = dict(os.environ, INVENTORY_DOCS_NETNS="1")
    os.execve(unshare, [unshare, *flags, "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)
    return True  # not reached


class Readme(testing.TestCase):
    time_limit = 300

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "README.md")) as f:
            cls.blocks = blocks(f.read())
        cls.build = os.path.dirname(servers.binary_path())

    def test_every_shell_block_is_run_or_says_why_not(self):
        runs = 0
        for marker, info, body, line in self.blocks:
            if info not in ("sh", "bash", "shell", "console"):
                continue
            if marker == RUN:
                runs += 1
                continue
            only_make = all(not line_.strip() or line_.lstrip().startswith("#") or MAKE_LINE.match(line_)
                            or line_.lstrip().startswith("sudo ") for line_ in body.split("\n"))
            check(only_make or (marker or "").startswith(NOT_RUN),
                  "README line %d: a shell block neither run by tests/docs nor marked `%s...)`" % (line, NOT_RUN))
        check(runs >= 3, "blocks run: %d" % runs)

    def test_the_marked_blocks_run_against_the_server(self):
        server = servers.binary()
        try:
            last_output, ran = None, 0
            for marker, info, body, line in self.blocks:
                if marker == OUTPUT:
                    check(last_output is not None, "README line %d: an output block with no run block before it" % line)
                    check(body in last_output, "README line %d: %r not in what the block printed: %r"
                          % (line, body, last_output))
                    continue
                if marker != RUN:
                    continue
                script = commands(body).replace("build/release/", self.build + "/")
                p = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE, capture_output=True,
                                   timeout=120, stdin=subprocess.DEVNULL)
                last_output = p.stdout.decode("utf-8", "replace")
                eq(p.returncode, 0, "README line %d: status of the block (stderr %r)"
                   % (line, p.stderr.decode("utf-8", "replace")[-2000:]))
                ran += 1
            check(ran >= 3, "blocks run: %d" % ran)
            check(server.alive(), "the server died")
            eq(server.stdout(), b"", "the server's standard output")
        finally:
            server.stop()


if __name__ == "__main__":
    if not in_private_namespace():
        print("(no private network namespace here: running beside the machine's :%d)" % servers.PORT)
    testing.main()
