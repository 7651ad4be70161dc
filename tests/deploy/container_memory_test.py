"""The image under `podman run --memory=512m` (no swap beyond it), serving on port 50051 of this
network namespace (--network=host): the server sizes its request memory budget from the
container's cgroup limit, and under clients that ask for more than the limit it stays inside it.
Two attacks: 4 MiB requests held open frame by frame (make attack's row 6), and clients that
never read 64 MiB status messages they asked for (the unread-reply attack). For each: the peak
RSS against the limit, whether the kernel OOM-killed the server, and a call on a new connection
answered once the clients have left."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))

import attack  # noqa: E402  (make attack's clients, for row 6)
import containers  # noqa: E402
from containers import podman  # noqa: E402
import h2client as h2  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, limit  # noqa: E402

PORT = servers.PORT
LIMIT_MIB = 512
image = None


def setUpModule():
    global image
    image = containers.test_image()


class Contained:
    """The image with a memory limit on this namespace's :50051, and its peak RSS sampled."""

    def __init__(self):
        self.name = f"inventory-memory-{os.getpid()}-{time.monotonic_ns()}"
        # The port may be held for a while by another program's client socket (it is in the
        # ephemeral range): wait for it as the binary's own tests do.
        free = servers.wait_for(servers.bind_like_the_server, 60, interval=0.25)
        check(free is not None, f"port {PORT} stayed busy")
        free.close()
        podman("run", "-d", "--name", self.name, "--network=host", "--read-only", "--cap-drop=ALL",
               f"--memory={LIMIT_MIB}m", f"--memory-swap={LIMIT_MIB}m", image)
        self.pid = containers.state(self.name)["Pid"]
        check(servers.wait_for(lambda: procfs.listens_on(self.pid, PORT), 20), "the server did not listen")
        # The cgroup goes with the container, so its OOM count is read while it lives.
        events = procfs.oom_kills_file(self.pid)
        self.oom_kills = 0

        def count_oom_kills(_):
            self.oom_kills = max(self.oom_kills, procfs.keyed_numbers(events).get("oom_kill", 0))
        self.peaks = procfs.Peaks(self.pid, each=count_oom_kills)

    def verdict(self):
        """(alive, OOM-killed, peak RSS in MiB), once the sampler has stopped."""
        peak_kib = self.peaks.stop()["VmRSS"]
        self.last_state = containers.state(self.name)
        return self.last_state["Running"], self.oom_kills > 0 or self.last_state["OOMKilled"], peak_kib / 1024

    def logs(self):
        return podman("logs", self.name, check=False)[-400:]

    def remove(self):
        self.peaks.stop()
        podman("rm", "-f", "-t", "0", self.name, check=False)


class ContainerMemoryTest(testing.TestCase):
    time_limit = 150.0

    def stays_inside(self, c, what):
        alive, oom, peak = c.verdict()
        print(f"  {what}: peak RSS {peak:.0f} MiB of the {LIMIT_MIB} MiB limit; "
              f"{'OOM-killed' if oom else 'alive' if alive else 'dead'}")
        check(not oom, f"{what}: the kernel OOM-killed the server (peak RSS {peak:.0f} MiB, limit {LIMIT_MIB} MiB)")
        st = c.last_state
        check(alive, f"{what}: the server died (exit {st['ExitCode']}, {st.get('Error') or 'no error'}): {c.logs()!r}")
        check(peak < LIMIT_MIB, f"{what}: peak RSS {peak:.0f} MiB, limit {LIMIT_MIB} MiB")
        status, msg, _ = h2.one_call(PORT)
        check(status == 0, f"{what}: a call after the clients left: {status} {msg!r}")

    @limit(150)
    def test_4mib_requests_stay_inside_the_limit(self):
        # 16 connections x 10 streams of 4 MiB requests, interleaved frame by frame: 640 MiB in
        # flight at once, more than the whole limit; what the budget cannot take is refused.
        c = Contained()
        try:
            h2.timed_call(PORT)
            res = attack.in_processes(attack.interleaved_connection, [(PORT, 10, attack.FOUR_MIB)] * 16, timeout=120)
            print(f"  answers: {attack.merge_codes(res)}")
            self.stays_inside(c, "16 conns x 10 streams of 4 MiB requests")
        finally:
            c.remove()

    @limit(150)
    def test_unread_replies_stay_inside_the_limit(self):
        # 8 clients x 4 unread 64 MiB status messages: 2 GiB of replies asked for.
        c = Contained()
        try:
            h2.timed_call(PORT)
            socks, errors = h2.never_reading_clients(PORT, 8, 4)
            check(not errors, f"a client failed: {errors}")
            time.sleep(1.0)
            for s in socks:
                s.close()
            time.sleep(0.5)
            self.stays_inside(c, "8 clients x 4 unread 64 MiB status messages")
        finally:
            c.remove()


if __name__ == "__main__":
    testing.main()
