#!/usr/bin/python3
"""procfs, the one reader of /proc for the tests and the benchmarks, checked against what the
kernel says another way: a child's CPU time against wait4's resource usage, its threads and RSS
against ps, descriptor and rlimit figures against this process's own, a listening socket in a
network namespace of its own, and the CPU lists as taskset takes them."""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procfs  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, table  # noqa: E402

# A child that spins for the CPU seconds given, holds the MiB given, starts the threads given, says
# "ready" and waits for its standard input to close.
CHILD = r"""
import sys, threading, time
spin, mib, threads = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
end = time.process_time() + spin
while time.process_time() < end:
    pass
held = bytearray(mib << 20)
for i in range(0, len(held), 4096):
    held[i] = 1
stop = threading.Event()
for _ in range(threads):
    threading.Thread(target=stop.wait, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def child(spin=0.0, mib=0, threads=0):
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(spin), str(mib), str(threads)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    eq(p.stdout.readline().strip(), "ready", "the child's first line")
    return p


def ps(pid, field):
    return int(subprocess.run(["ps", "-o", f"{field}=", "-p", str(pid)], capture_output=True, text=True).stdout)


class ProcessFigures(testing.TestCase):
    time_limit = 20.0

    def test_cpu_time_matches_wait4s_usage(self):
        p = child(spin=0.4)
        try:
            user, system = procfs.cpu_split(p.pid)
            total = procfs.cpu_seconds(p.pid)
        finally:
            p.stdin.close()
            _, _, usage = os.wait4(p.pid, 0)
        tick = 1.0 / procfs.CLK_TCK
        check(total >= 0.4 - 2 * tick, f"{total} s of CPU for a child that spun 0.4 s")
        check(abs(total - (user + system)) <= tick, f"cpu_seconds {total} against user {user} + system {system}")
        # Read a moment before the child's exit, which costs it a little more: at most 0.1 s less
        # than wait4's figure (counting the children's fields, or ticks as seconds, is far off).
        got = usage.ru_utime + usage.ru_stime
        check(got - 0.1 <= total <= got + tick, f"/proc says {total} s, wait4 {got} s")

    def test_cpu_time_with_children_adds_the_childrens(self):
        p = subprocess.Popen([sys.executable, "-c", "import subprocess, sys; subprocess.run([sys.executable, '-c', sys.argv[1],"
                              " '0.3', '0', '0'], stdin=sys.stdin)", CHILD],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            eq(p.stdout.readline().strip(), "ready", "the grandchild's first line")
            own, with_children = procfs.cpu_seconds(p.pid), procfs.cpu_seconds(p.pid, children=True)
        finally:
            p.stdin.close()
            p.wait()
        check(with_children - own >= 0.25, f"{own} s alone, {with_children} s with the child that spun 0.3 s")
        eq(procfs.cpu_seconds(p.pid, children=True), 0.0, "a process that is gone, with children")

    def test_threads_and_rss_match_ps(self):
        p = child(mib=64, threads=5)
        try:
            eq(procfs.threads(p.pid), ps(p.pid, "nlwp"), "threads")
            eq(procfs.threads(p.pid), 6, "threads of a child that started five")
            rss = procfs.rss_kib(p.pid)
            check(abs(rss - ps(p.pid, "rss")) <= 1024, f"RSS {rss} KiB, ps says {ps(p.pid, 'rss')}")
            check(rss >= 64 << 10, f"RSS {rss} KiB of a child holding 64 MiB")
            eq(procfs.status_numbers(p.pid, ("VmRSS", "Threads"))["Threads"], 6, "status_numbers")
            eq(procfs.status(p.pid)["Threads"], "6", "status")
        finally:
            p.stdin.close()
            p.wait()
        eq(procfs.status_numbers(p.pid, ("VmRSS",)), None, "status_numbers of a process that is gone")

    def test_peaks_follow_a_process_to_its_end(self):
        p = child(mib=48)
        seen = []
        peaks = procfs.Peaks(p.pid, ("VmRSS", "Threads"), interval=0.005, each=seen.append)
        time.sleep(0.05)
        p.stdin.close()
        p.wait()
        got = peaks.stop()
        check(got["VmRSS"] >= 48 << 10 and got["Threads"] == 1, f"peaks {got}")
        check(seen and seen[-1] is None and all(seen[:-1]), f"each() saw {seen[:3]} ... {seen[-2:]}")
        eq(peaks.stop(), got, "a second stop")

    def test_descriptors_and_limits_are_this_processs(self):
        before = procfs.open_fds(os.getpid())
        files = [tempfile.TemporaryFile() for _ in range(5)]
        eq(procfs.open_fds(os.getpid()) - before, 5, "descriptors opened")
        for f in files:
            f.close()
        eq(procfs.nofile_limits(os.getpid()), resource.getrlimit(resource.RLIMIT_NOFILE), "descriptor limits")
        # Python ignores SIGPIPE, and the kernel says so.
        check(procfs.signal_state(os.getpid())["SigIgn"] & (1 << (13 - 1)), "SIGPIPE not ignored")
        check(procfs.mount_options(os.getpid(), "/")[0] in ("rw", "ro"), "the root mount's options")

    def test_listening_socket_by_descriptor(self):
        with socket.socket() as lis, socket.socket() as other:
            lis.bind(("127.0.0.1", 0))
            port = lis.getsockname()[1]
            eq(procfs.listening_fd(os.getpid(), port), None, "a bound socket that does not listen")
            lis.listen(1)
            eq(procfs.listening_fd(os.getpid(), port), lis.fileno(), "the listening socket")
            other.connect(("127.0.0.1", port))
            check(procfs.listens_on(os.getpid(), port), "listens_on")
            check(not procfs.listens_on(os.getpid(), other.getsockname()[1]), "a connected socket's port")

    def test_listening_socket_in_another_network_namespace(self):
        unshare = shutil.which("unshare")
        if os.geteuid() != 0 or not unshare:
            raise unittest.SkipTest("a network namespace of its own needs root and unshare")
        script = ("import socket, sys; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1);"
                  " print(s.getsockname()[1], flush=True); sys.stdin.read()")
        p = subprocess.Popen([unshare, "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                              "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(p.stdout.readline())
            # Its socket is in its namespace's tables, not in this one's.
            check(procfs.listens_on(p.pid, port), "the listener in the child's namespace")
        finally:
            p.stdin.close()
            p.wait()


class MachineFigures(testing.TestCase):
    @table([
        ("none", [], ""),
        ("one", [3], "3"),
        ("runs and singles", [0, 1, 2, 5, 8, 9], "0-2,5,8-9"),
        ("unsorted", [9, 8, 0, 5, 2, 1], "0-2,5,8-9"),
        ("two apart", [4, 6], "4,6"),
    ])
    def test_cpu_list_as_taskset_takes_it(self, cpus, text):
        eq(procfs.cpu_list(cpus), text, f"cpu_list({cpus})")
        if cpus and set(cpus) <= os.sched_getaffinity(0):
            got = subprocess.run(["taskset", "-c", text, sys.executable, "-c", "import os; print(*os.sched_getaffinity(0))"],
                                 capture_output=True, text=True).stdout
            eq(sorted(int(c) for c in got.split()), sorted(cpus), f"the CPUs of taskset -c {text}")

    def test_cpu_times_count_a_spinning_cpu(self):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        busy0, steal0, total0 = procfs.cpu_times([cpu])
        p = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c",
                            "import time\nend = time.time() + 0.5\nwhile time.time() < end: pass"])
        eq(p.returncode, 0, "the spinning child")
        busy1, steal1, total1 = procfs.cpu_times([cpu])
        jiffies = total1 - total0
        check(0.4 * procfs.CLK_TCK <= jiffies, f"{jiffies} jiffies in 0.5 s")
        check(busy1 - busy0 + steal1 - steal0 >= 0.8 * 0.5 * procfs.CLK_TCK,
              f"busy {busy1 - busy0}, steal {steal1 - steal0} of {jiffies} jiffies on a CPU that spun")

    def test_memory_and_load(self):
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 1024
        check(abs(procfs.meminfo_kib("MemTotal") - total) <= total // 100, "MemTotal against sysconf")
        eq(len([float(x) for x in procfs.loadavg()]), 3, "load averages")

    def test_keyed_numbers(self):
        with tempfile.NamedTemporaryFile("w") as f:
            f.write("oom_kill_disable 0\nunder_oom 0\noom_kill 3\n")
            f.flush()
            eq(procfs.keyed_numbers(f.name), {"oom_kill_disable": 0, "under_oom": 0, "oom_kill": 3}, "the counters")
        eq(procfs.keyed_numbers("/nonexistent/memory.events"), {}, "a file that is not there")


if __name__ == "__main__":
    testing.main()
