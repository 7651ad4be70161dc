"""Servers as child processes, one launcher for the tests, make bench, make attack, make scale and
the tools beside them: the limits a server runs under, its output, how it is stopped. What the
kernel tells of a running one comes from procfs.

The tests start three programs: test_server_tool (the test service beside Inventory, on an
ephemeral port), fault_server_tool (the fault tests' bulk service, on an ephemeral port) and the
real binary, which always listens on port 50051. That port lies in the ephemeral range, so a
client socket of some other program may hold it for a while: binary() waits for it and starts
the program again when it lost the race for the port, within a budget for the whole process
(port_wait sets it).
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

import procfs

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


def read_whole(f, start=0):
    """All that has been written to `f` from offset `start`, a file the child writes through the
    same open file (so the same offset): read with pread, which leaves the offset alone. A seek to
    read it would move the child's writing position too, and its next line would overwrite what
    it had written."""
    fd = f.fileno()
    out, pos = bytearray(), start
    while True:
        chunk = os.pread(fd, 1 << 20, pos)
        if not chunk:
            return bytes(out)
        out += chunk
        pos += len(chunk)


# ---- The launcher -------------------------------------------------------------------------

def _child_env(env, malloc_trim):
    # The variables that select the server's log output and the allocator's behaviour: a child
    # starts without them unless the caller sets them, so that no setting of the caller's shell
    # changes what a test checks or a benchmark measures.
    full = {k: v for k, v in os.environ.items()
            if not k.startswith(("INVENTORY_", "GLIBC_TUNABLES", "MALLOC_"))
            or k in ("INVENTORY_BIN", "INVENTORY_SANITIZED")}
    if malloc_trim:
        # Large buffers straight from mmap and back, and the heap trimmed as it empties, so that
        # RSS follows what the server holds rather than what the allocator keeps for later.
        full["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
    full.update(env or {})
    return full


_live = set()  # servers still running: stop_all() ends them, and so does this process's exit


def stop_all():
    for s in list(_live):
        s.stop()


atexit.register(stop_all)


class Server:
    """A server child: the tests' tools, the real binary, the benchmark's reference servers, the
    balancers of make scale. Use test_server(), fault_server(), binary() or on_port() to start
    one where they fit.

    Options, each as the named tool would set it up: `cpus` (taskset -c: the server makes one
    event loop per CPU), `nice` (nice -n), `address_space` (prlimit --as: the server sizes its
    memory budget from it), `nofile` (prlimit --nofile: both limits, or (soft, hard)), `enter`
    (run in the child before exec: joining a cgroup, say), `wrapper` (a command the program runs
    under: valgrind, nsenter), `malloc_trim` (RSS follows what the server holds). Its standard
    error and output go to temporary files, or both to the file `log` (appended to). With
    `new_session` it runs in a session of its own, out of reach of the terminal's Ctrl-C, and is
    stopped with its whole process group (nginx's workers too)."""

    def __init__(self, cmd, *, name=None, env=None, cpus=None, nice=0, nofile=None, address_space=None,
                 malloc_trim=False, enter=None, wrapper=(), log=None, new_session=False, stop_by="kill",
                 stop_timeout=5.0, reports_port=True):
        self.name = name or os.path.basename(cmd[0])
        self.program = list(cmd)
        self.cmd = list(wrapper) + self.program
        self.cpus, self.nice, self.nofile, self.address_space = cpus, nice, nofile, address_space
        self.stop_by, self.stop_timeout, self.new_session = stop_by, stop_timeout, new_session
        self.log, self._log_start = log, 0
        if log:
            out = err = open(log, "ab")
            self._log_start = out.tell()
        else:
            err, out = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.err, self.out = err, out

        def child_setup():
            # Default dispositions, as a shell would start the program: a SIGPIPE that got through
            # would end it.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if nice:
                try:
                    os.nice(nice)
                except PermissionError:
                    pass  # in a user namespace: the default priority
            if cpus:
                os.sched_setaffinity(0, cpus)
            if address_space is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (address_space, hard))
            if nofile is not None:
                # Both limits (the server raises its soft limit to the hard one when it starts),
                # or (soft, hard).
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, nofile))
            if enter is not None:
                enter()

        # The tools report their port on stdout; the binary's stdout is kept to check it stays empty.
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE if stop_by == "stdin" else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if reports_port else out, stderr=err,
                                     env=_child_env(env, malloc_trim), preexec_fn=child_setup,
                                     start_new_session=new_session)
        if log:
            out.close()  # the child writes through its own copy; stderr() reads the file anew
        self.pid = self.proc.pid
        _live.add(self)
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

    def describe(self):
        """The command line that starts the program the same way."""
        words = ["nice", "-n", str(self.nice)] if self.nice else []
        if self.address_space is not None or self.nofile is not None:
            words.append("prlimit")
            if self.address_space is not None:
                words.append("--as=%d" % self.address_space)
            if self.nofile is not None:
                words.append("--nofile=%d:%d" % (self.nofile if isinstance(self.nofile, tuple) else (self.nofile,) * 2))
        if self.cpus:
            words += ["taskset", "-c", ",".join(str(c) for c in self.cpus)]
        return " ".join(words + self.cmd)

    def _read(self, f):
        if self.log:
            with open(self.log, "rb") as g:
                return read_whole(g, self._log_start)
        return read_whole(f)

    def stderr(self):
        return self._read(self.err).decode("utf-8", "replace")

    def stdout(self):
        return self._read(self.out)

    def lines(self):
        return self.stderr().splitlines()

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        return procfs.rss_kib(self.pid)

    def fds(self):
        return procfs.open_fds(self.pid)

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
        return procfs.threads(self.pid)

    def nofile_limits(self):
        return procfs.nofile_limits(self.pid)

    def signal_state(self):
        return procfs.signal_state(self.pid)

    def listens_on(self, port):
        return procfs.listens_on(self.pid, port)

    def _signal(self, sig):
        try:
            if self.new_session:
                os.killpg(self.pid, sig)
            else:
                os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self):
        """Ends the child and returns its exit status: test_server_tool by closing its stdin, the
        binary and the balancers by SIGTERM (their default action; a stopped one is continued
        first), fault_server_tool by SIGKILL; SIGKILL too for one still running `stop_timeout`
        seconds later."""
        if self.proc.poll() is None:
            try:
                if self.stop_by == "stdin":
                    self.proc.stdin.close()
                elif self.stop_by == "sigterm":
                    self._signal(signal.SIGCONT)
                    self._signal(signal.SIGTERM)
                else:
                    self._signal(signal.SIGKILL)
                self.proc.wait(self.stop_timeout)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self._signal(signal.SIGKILL)
        self.proc.wait()
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        _live.discard(self)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def __del__(self):
        # Kept open past stop(), for what the child wrote; closed with the last reference.
        for f in (self.err, self.out):
            if not f.closed:
                f.close()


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


def free_port():
    """A port of loopback that nothing holds this moment (another program may take it next)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def on_port(command, *, attempts=20, start_timeout=10.0, **options):
    """A program that takes its port as an argument (`command(port)` gives its command line),
    started on a free port of loopback once it listens there; started again on another port when
    some other program took the port between the pick and the bind. `options` are Server's."""
    for _ in range(attempts):
        port = free_port()
        s = Server(command(port), reports_port=False, **options)
        s.port = port
        if wait_for(lambda: not s.alive() or s.listens_on(port), start_timeout, interval=0.05) and s.alive():
            return s
        s.stop()
        print("  %s did not come up on port %d (taken meanwhile?); trying another" % (s.name, port), flush=True)
    raise AssertionError("%s did not start: %s" % (s.name, s.describe()))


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


def binary(env=None, *, path=None, start_timeout=10.0, **options):
    """The binary (`path`, or INVENTORY_BIN's), once it listens on port 50051. Another program
    holding the port makes it exit at once with the listen failure: then wait for the port and
    start it again. `options` are Server's (cpus, nofile, address_space, malloc_trim, enter, ...)."""
    program = path or binary_path()
    budget = max(min(_PortBudget.per_start, _PortBudget.left), 0.0)
    deadline = time.monotonic() + budget
    while True:
        started = time.monotonic()
        free = bind_like_the_server()
        if free is None:
            print("  port %d is busy (another program, or a client socket); waiting" % PORT, flush=True)
            free = wait_for(bind_like_the_server, max(deadline - time.monotonic(), 0), interval=0.25)
        _PortBudget.left -= time.monotonic() - started
        if free is None:
            _busy("port %d stayed busy for %.0f s" % (PORT, budget))
        free.close()
        b = Server([program], env=env, reports_port=False, **{"stop_by": "sigterm", **options})
        b.port = PORT
        st = wait_for(lambda: "exited" if not b.alive() else ("up" if b.listens_on(PORT) else None), start_timeout)
        if st == "up":
            return b
        b.stop()
        if "address already in use" not in b.stderr():
            raise AssertionError("the binary did not start serving: %s, exit status %s, stderr %r"
                                 % (st, b.proc.returncode, b.stderr()))
        if time.monotonic() > deadline:
            _busy("port %d taken again each time it was free, for %.0f s" % (PORT, budget))
        time.sleep(0.25)
