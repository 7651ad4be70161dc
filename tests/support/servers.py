"""The server under test as a child process, and what the tests read about it from /proc.

Three programs, one launcher: test_server_tool (the test service beside Inventory, on an
ephemeral port), fault_server_tool (the fault tests' bulk service, on an ephemeral port) and the
real binary, which always listens on port 50051. That port lies in the ephemeral range, so a
client socket of some other program may hold it for a while: binary() waits for it and starts
the program again when it lost the race for the port, within a budget for the whole test file.
"""

import atexit
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 50051

# A log line's date and time: YYYY/MM/DD HH:MM:SS.
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"

# Sanitizer builds (make asan / make tsan) run these tests too, for what the sanitizers catch.
SANITIZED = bool(os.environ.get("INVENTORY_SANITIZED"))


def tool_path(name):
    tools = os.environ.get("TOOLS_DIR")
    if not tools:
        sys.exit("TOOLS_DIR is not set")
    return os.path.join(tools, name)


def binary_path():
    path = os.environ.get("INVENTORY_BIN")
    if not path or not os.path.exists(path):
        sys.exit("INVENTORY_BIN is not set to the program")
    return path


# ---- /proc --------------------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def listening_fd(pid, port):
    """The descriptor number of process `pid`'s listening TCP socket on `port` (any address
    family), or None."""
    fds = {}  # socket inode -> descriptor number
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                fds[link[8:-1]] = int(fd)
    except FileNotFoundError:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    # local_address is HEXADDR:HEXPORT; state 0A is LISTEN; column 9 the inode.
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port and cols[9] in fds:
                        return fds[cols[9]]
        except FileNotFoundError:
            pass
    return None


def listens_on(pid, port):
    """Whether process `pid` has a listening TCP socket on `port` (any address family)."""
    return listening_fd(pid, port) is not None


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(n, hard) if hard != resource.RLIM_INFINITY else n
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_for(pred, timeout, interval=0.02):
    """Polls `pred` until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)


def read_whole(f):
    """All that has been written to `f`, a file the child writes through the same open file (so
    the same offset): read with pread, which leaves the offset alone. A seek to read it would
    move the child's writing position too, and its next line would overwrite what it had written."""
    fd = f.fileno()
    out, pos = bytearray(), 0
    while True:
        chunk = os.pread(fd, 1 << 20, pos)
        if not chunk:
            return bytes(out)
        out += chunk
        pos += len(chunk)


# ---- The launcher -------------------------------------------------------------------------

def _child_env(env, malloc_trim):
    # The variables that select the server's log output: a child starts without them unless the
    # test sets them.
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("INVENTORY_") or k in ("INVENTORY_BIN", "INVENTORY_SANITIZED")}
    if malloc_trim:
        # Large buffers straight from mmap and back, and the heap trimmed as it empties, so that
        # RSS follows what the server holds rather than what the allocator keeps for later.
        full["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
    full.update(env or {})
    return full


class Server:
    """A server child with its standard error (and output) in files. Use test_server(),
    fault_server() or binary() to start one."""

    def __init__(self, cmd, *, env=None, cpus=None, nofile=None, address_space=None, malloc_trim=False,
                 stop_by="kill", reports_port=True, enter=None):
        self.stop_by = stop_by
        self.err = tempfile.TemporaryFile()
        self.out = tempfile.TemporaryFile()

        def child_setup():
            # Default dispositions, as a shell would start the program: a SIGPIPE that got through
            # would end it.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if cpus:
                # The CPUs the server may run on (it makes one event loop per CPU).
                os.sched_setaffinity(0, cpus)
            if address_space is not None:
                # As `prlimit --as`: the server sizes its memory budget from it.
                _, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (address_space, hard))
            if nofile is not None:
                # Both limits (the server raises its soft limit to the hard one when it starts),
                # or (soft, hard).
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, nofile))
            if enter is not None:
                enter()  # a cgroup, say: the server sizes its memory budget from its limit at start

        # The tools report their port on stdout; the binary's stdout is kept to check it stays empty.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if stop_by == "stdin" else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if reports_port else self.out, stderr=self.err,
                                     env=_child_env(env, malloc_trim), preexec_fn=child_setup)
        self.pid = self.proc.pid
        # Never outlive the test, whatever way it ends.
        atexit.register(self.stop)
        self.port = None
        if reports_port:
            p = select.poll()
            p.register(self.proc.stdout, select.POLLIN)
            line = self.proc.stdout.readline().decode() if p.poll(10000) else ""
            m = re.fullmatch(r"(?:PORT|port) (\d+)", line.strip())
            if not m:
                self.stop()
                raise RuntimeError("%s did not report its port: %r %r" % (cmd[0], line, self.stderr()))
            self.port = int(m.group(1))

    def stderr(self):
        return read_whole(self.err).decode("utf-8", "replace")

    def stdout(self):
        return read_whole(self.out)

    def lines(self):
        return self.stderr().splitlines()

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        return rss_kib(self.pid)

    def fds(self):
        return open_fds(self.pid)

    def fds_settled(self, limit, timeout=5.0):
        """The descriptor count once it is at most `limit`, or after `timeout`: the server closes
        its side of a connection soon after the client, but on a loaded machine not at once."""
        deadline = time.monotonic() + timeout
        n = self.fds()
        while n > limit and time.monotonic() < deadline:
            time.sleep(0.05)
            n = self.fds()
        return n

    def rss_settled(self, target_kib, timeout=5.0):
        """VmRSS (KiB) once it is at most `target_kib`, or after `timeout`: memory freed by the
        server goes back to the system a little after its clients leave."""
        deadline = time.monotonic() + timeout
        rss = self.rss_kib()
        while rss > target_kib and time.monotonic() < deadline:
            time.sleep(0.1)
            rss = self.rss_kib()
        return rss

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def nofile_limits(self):
        """(soft, hard) descriptor limits of the server, from /proc/PID/limits."""
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise AssertionError("no descriptor limit in /proc/PID/limits")

    def signal_state(self):
        """SigIgn of the process and SigBlk of every thread, as integers (SigBlk: one per thread)."""
        with open(f"/proc/{self.pid}/status") as f:
            ign = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
        blocked = []
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    blocked.append(next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:")))
            except (FileNotFoundError, StopIteration):
                pass  # a thread that just ended
        return {"SigIgn": ign, "SigBlk": blocked}

    def stop(self):
        """Ends the child (test_server_tool: by closing its stdin; the binary: SIGTERM, its
        default action; fault_server_tool: SIGKILL) and returns its exit status."""
        if self.proc.poll() is None:
            try:
                if self.stop_by == "stdin":
                    self.proc.stdin.close()
                elif self.stop_by == "sigterm":
                    self.proc.send_signal(signal.SIGTERM)
                else:
                    self.proc.kill()
                self.proc.wait(5)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
        self.proc.wait()
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def test_server(env=None, cpus=None):
    """test_server_tool on an ephemeral port; stops when the test closes its stdin."""
    return Server([tool_path("test_server_tool")], env=env, cpus=cpus, stop_by="stdin")


def fault_server(nofile=None, env=None, address_space=None, cpus=None, args=()):
    """fault_server_tool on an ephemeral port, RSS following what it holds (malloc_trim); `args`
    are the tool's own (its faults to inject)."""
    return Server([tool_path("fault_server_tool"), *args], env=env, nofile=nofile, address_space=address_space,
                  cpus=cpus, malloc_trim=True)


def settle_rss(server, seconds=1.0):
    """RSS after the server has had a moment to finish what it was doing."""
    time.sleep(seconds)
    return server.rss_kib()


# ---- The real binary on port 50051 ---------------------------------------------------------

class PortBusy(unittest.SkipTest):
    """Some other program held port 50051 for longer than this test file may wait: a condition
    outside the server, so the case is skipped rather than failed (see port_wait)."""


class _PortBudget:
    # How long one start waits for the port, and all starts of this process together: a port held
    # for long by some other program costs a test file one wait, not one per case.
    per_start = 60.0
    left = 75.0
    # Whether a port that stays busy fails the case instead of skipping it.
    fail = False


def port_wait(per_start, total, fail=False):
    """Sets how long binary() waits for the port, and whether it then fails (fail=True) or
    skips (PortBusy) the case."""
    _PortBudget.per_start, _PortBudget.left, _PortBudget.fail = per_start, total, fail


def bind_like_the_server(port=PORT):
    """A listening socket on every local address, as the server would make it; None while
    something else holds the port."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        addr = ("::", port)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        addr = ("", port)
    # As the server does: a connection of an earlier run in TIME_WAIT on the port does not hold
    # it, for the server nor for this socket.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(addr)
        s.listen(8)
        return s
    except OSError:
        s.close()
        return None


def unwaited_binary(env=None):
    """The binary started as it is, port free or not (for the cases about a taken port)."""
    return Server([binary_path()], env=env, stop_by="sigterm", reports_port=False)


def _busy(text):
    if _PortBudget.fail:
        raise AssertionError(text)
    raise PortBusy(text)


def binary(env=None, nofile=None, address_space=None, malloc_trim=False, enter=None):
    """The binary, once it listens on port 50051. Another program holding the port makes it
    exit at once with the listen failure: then wait for the port and start it again."""
    budget = max(min(_PortBudget.per_start, _PortBudget.left), 0.0)
    deadline = time.monotonic() + budget
    while True:
        started = time.monotonic()
        free = wait_for(bind_like_the_server, max(deadline - time.monotonic(), 0), interval=0.25)
        _PortBudget.left -= time.monotonic() - started
        if free is None:
            _busy("port %d stayed busy for %.0f s" % (PORT, budget))
        free.close()
        b = Server([binary_path()], env=env, nofile=nofile, address_space=address_space,
                   malloc_trim=malloc_trim, stop_by="sigterm", reports_port=False, enter=enter)
        b.port = PORT
        st = wait_for(lambda: "exited" if b.proc.poll() is not None else ("up" if listens_on(b.pid, PORT) else None), 10)
        if st == "up":
            return b
        b.stop()
        if "address already in use" not in b.stderr():
            raise AssertionError("the binary did not start serving: %s, exit status %s, stderr %r"
                                 % (st, b.proc.returncode, b.stderr()))
        if time.monotonic() > deadline:
            _busy("port %d taken again each time it was free, for %.0f s" % (PORT, budget))
        time.sleep(0.25)
