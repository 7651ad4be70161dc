#!/usr/bin/python3
"""servers.Server, the one launcher of the tests and the benchmarks, on small programs: each option
reaches the child as the tool it stands for would set it (taskset, nice, prlimit), the child's
environment leaves out the caller's server and allocator settings, a log file shared by several
starts gives each start its own part, a stopped server still ends by SIGTERM, one in a session of
its own ends with its children, and on_port takes another port when the first is taken."""
import os
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq  # noqa: E402

SLEEP = [sys.executable, "-c", "import time; time.sleep(60)"]


def started(cmd, **options):
    return servers.Server(cmd, reports_port=False, **options)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Options(testing.TestCase):
    time_limit = 20.0

    def test_limits_reach_the_child(self):
        cpu = sorted(os.sched_getaffinity(0))[0]
        space = 8 << 30
        with started(SLEEP, cpus=[cpu], nice=5, nofile=(100, 200), address_space=space) as s:
            eq(os.sched_getaffinity(s.pid), {cpu}, "the child's CPUs")
            eq(os.getpriority(os.PRIO_PROCESS, s.pid), min(19, os.getpriority(os.PRIO_PROCESS, 0) + 5), "its niceness")
            eq(procfs.nofile_limits(s.pid), (100, 200), "its descriptor limits")
            with open(f"/proc/{s.pid}/limits") as f:
                soft = next(line.split()[3] for line in f if line.startswith("Max address space"))
            eq(int(soft), space, "its address-space limit")
            eq(s.describe(), "nice -n 5 prlimit --as=%d --nofile=100:200 taskset -c %d %s"
               % (space, cpu, " ".join(SLEEP)), "the command line it stands for")

    def test_the_callers_server_and_allocator_settings_stay_behind(self):
        saved = dict(os.environ)
        os.environ.update({"INVENTORY_LOG_SEVERITY": "INFO", "GLIBC_TUNABLES": "glibc.malloc.arena_max=1",
                           "MALLOC_ARENA_MAX": "1", "KEEP_ME": "1"})
        try:
            with started(SLEEP, env={"INVENTORY_DEBUG": "1"}) as s:
                with open(f"/proc/{s.pid}/environ", "rb") as f:
                    env = dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if item)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        for name in ("INVENTORY_LOG_SEVERITY", "GLIBC_TUNABLES", "MALLOC_ARENA_MAX"):
            check(name not in env, f"{name} reached the child")
        eq((env.get("KEEP_ME"), env.get("INVENTORY_DEBUG")), ("1", "1"), "what the child should have")

    def test_each_start_reads_its_own_part_of_a_shared_log(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "server.log")
            for word in ("first", "second"):
                s = started([sys.executable, "-c", f"import sys; print('{word} out'); print('{word} err', file=sys.stderr)"],
                            log=log)
                s.proc.wait()
                eq(sorted(s.stderr().split()), sorted(f"{word} out {word} err".split()), f"the {word} start's output")
                s.stop()
            with open(log) as f:
                eq(len(f.read().splitlines()), 4, "lines in the shared log")


class Stopping(testing.TestCase):
    time_limit = 20.0

    def test_a_stopped_server_ends_by_sigterm(self):
        s = started(SLEEP, stop_by="sigterm", stop_timeout=5.0)
        os.kill(s.pid, signal.SIGSTOP)
        t0 = time.monotonic()
        eq(s.stop(), -signal.SIGTERM, "exit status")
        check(time.monotonic() - t0 < 2.0, f"stop took {time.monotonic() - t0:.1f} s")

    def test_a_server_in_a_session_of_its_own_ends_with_its_children(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            s = started(["sh", "-c", "sleep 60 & echo $!; wait"], log=log, new_session=True, stop_by="sigterm")
            check(servers.wait_for(lambda: s.stdout().strip(), 5), "the child's pid")
            child = int(s.stdout())
            check(not gone(child), "the child is running")
            s.stop()
            check(servers.wait_for(lambda: gone(child), 5), "the child outlived the server")

    def test_every_server_stops_at_the_end(self):
        s = started(SLEEP)
        servers.stop_all()
        check(not s.alive(), "stop_all left a server running")


class OnPort(testing.TestCase):
    time_limit = 20.0

    def test_another_port_when_the_first_is_taken(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        picks = [taken.getsockname()[1]]
        real = servers.free_port
        servers.free_port = lambda: picks.pop() if picks else real()
        listen = "import socket, sys, time; s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); time.sleep(60)"
        try:
            with servers.on_port(lambda port: [sys.executable, "-c", listen, str(port)], start_timeout=5) as s:
                check(s.port != taken.getsockname()[1], "it kept the taken port")
                check(procfs.listens_on(s.pid, s.port), "nothing listens on the port it took")
        finally:
            servers.free_port = real
            taken.close()


if __name__ == "__main__":
    testing.main()
