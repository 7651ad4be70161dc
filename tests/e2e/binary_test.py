"""The real binary on port 50051: refusing to start when the port is taken, serving a call,
greeting a silent client, and what it writes to standard error at two log severities.

Port 50051 lies in the ephemeral range, so a client socket of some other program may hold it
for a while: the cases wait (up to a minute) for it rather than fail. They run in sequence, as
they share the port."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import h2client as h2  # noqa: E402
from harness import DO, GET_ENTITY, STAMP, Suite, check, eq, wait_for  # noqa: E402

PORT = 50051
# How long a case waits for the port; all cases together wait at most PORT_WAIT_TOTAL, so a
# port held for long by some other program costs this file one wait, not one per case.
PORT_WAIT = 60.0
PORT_WAIT_TOTAL = 75.0
port_wait_left = [PORT_WAIT_TOTAL]
suite = Suite("binary")


def binary():
    path = os.environ.get("INVENTORY_BIN")
    if not path:
        sys.exit("INVENTORY_BIN is not set")
    return path


def bind_like_the_server():
    """A listening socket on every local address, port 50051, as the server would make it;
    None while something else holds the port."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        addr = ("::", PORT)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        addr = ("", PORT)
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


class Binary:
    """The server binary with its stderr in a file."""

    def __init__(self, env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith("INVENTORY_") or k == "INVENTORY_BIN"}
        full.update(env or {})
        self.err = tempfile.TemporaryFile()
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary()], stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, env=full)

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def lines(self):
        return self.stderr().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def owns_listener(pid):
    """Whether process `pid` has a listening TCP socket on port 50051 (so that a connection
    to the port reaches our binary, not some other program's server)."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    inodes = set()
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            # local_address is HEXADDR:HEXPORT; state 0A is LISTEN; column 9 the inode.
            if int(cols[1].split(":")[1], 16) == PORT and cols[3] == "0A" and cols[9] in inodes:
                return True
    return False


class PortBusy(Exception):
    """Some other program held port 50051 for longer than this file may wait."""


def serving(env=None):
    """Starts the binary and waits until it listens. Another program holding the port makes
    it exit at once with the listen failure: then wait for the port and start it again."""
    budget = max(min(PORT_WAIT, port_wait_left[0]), 0.0)
    deadline = time.monotonic() + budget
    while True:
        started = time.monotonic()
        free = wait_for(bind_like_the_server, max(deadline - time.monotonic(), 0), interval=0.5)
        port_wait_left[0] -= time.monotonic() - started
        if free is None:
            raise PortBusy("port %d stayed busy for %.0f s" % (PORT, budget))
        free.close()
        b = Binary(env)
        st = wait_for(lambda: "exited" if b.proc.poll() is not None else ("up" if owns_listener(b.proc.pid) else None), 5)
        if st == "up":
            return b
        b.stop()
        if "address already in use" not in b.stderr():
            raise AssertionError("the binary did not start serving: %s, stderr %r" % (st, b.stderr()))
        if time.monotonic() > deadline:
            raise PortBusy("port %d taken again each time it was free, for %.0f s" % (PORT, budget))


# ---- Cases -----------------------------------------------------------------------------------

LISTEN_FAILURE = r"%s failed to listen: listen tcp :50051: bind: address already in use" % STAMP


@suite.case(limit=PORT_WAIT + 10)
def port_taken():
    # Held by this test, or by some other program: taken either way. Only when it was freed
    # between the two does the binary come up; then it is stopped and the case tried again.
    deadline = time.monotonic() + PORT_WAIT
    while True:
        holder = bind_like_the_server()
        try:
            b = Binary()
            try:
                code = b.proc.wait(5)
                break
            except subprocess.TimeoutExpired:
                b.stop()
                if time.monotonic() > deadline:
                    raise AssertionError("the binary kept running with the port taken")
        finally:
            if holder is not None:
                holder.close()
    eq(code, 1, "exit status")
    lines = b.stderr().split("\n")
    eq(len(lines), 2, "stderr lines: %r" % b.stderr())
    check(re.fullmatch(LISTEN_FAILURE, lines[0]), "line %r" % lines[0])
    eq(lines[1], "", "text after the newline")
    eq(b.stdout(), b"", "stdout")


@suite.case(limit=PORT_WAIT + 20)
def serves_at_default_severity():
    b = serving()
    try:
        # A call over raw HTTP/2, decoded by hpack: the empty reply, and exactly these blocks.
        with h2.H2Conn(PORT) as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame())
            r = c.response(sid)
            eq(r.headers, [(":status", "200"), ("content-type", "application/grpc")], "response header block")
            eq((r.data, r.data_sizes), (b"\0" * 5, [5]), "reply")
            eq(r.trailers, [("grpc-status", "0"), ("grpc-message", "")], "trailer block")
            # The binary serves Inventory only.
            r = c.response(c.call(DO, h2.grpc_frame()))
            eq((r.code, r.message), (12, "unknown service trelvik.test.Behaviour"), "status of the test service")
        # Every local address: IPv6 loopback too, where the system has it.
        if socket.has_ipv6:
            try:
                c6 = h2.H2Conn(PORT, host="::1")
            except OSError:
                c6 = None
            if c6 is not None:
                with c6:
                    eq(c6.response(c6.call(GET_ENTITY, h2.grpc_frame())).code, 0, "call over ::1")
        # A silent client: the 15-byte SETTINGS frame and then nothing.
        with h2.H2Conn(PORT, handshake=False) as c:
            eq(c.read_bytes(15), h2.SERVER_SETTINGS, "greeting")
            frames, closed = c.frames_for(1.0)
            eq((h2.describe(frames), closed), ("[]", False), "after the greeting")
        # A client that connects and closes at once.
        socket.create_connection(("127.0.0.1", PORT)).close()
        # A second copy cannot listen and says so, once.
        second = Binary()
        eq(second.proc.wait(5), 1, "exit status of a second copy")
        check(re.fullmatch(LISTEN_FAILURE + "\n", second.stderr()), "second copy's stderr %r" % second.stderr())
        time.sleep(0.3)
        eq(b.stderr(), "", "stderr at the default severity")
        eq(b.stdout(), b"", "stdout")
    finally:
        code = b.stop()
    # No signal handling of its own: SIGTERM ends it the default way.
    eq(code, -signal.SIGTERM, "exit by SIGTERM")


def setup_warning(desc_pattern):
    return r"WARNING: %s .*failed to create the connection transport.*: %s" % (STAMP, desc_pattern)


def send_and_close(data, linger=0.0):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        # Take the server's SETTINGS first: closing with unread bytes would send a reset, not
        # the end of file that these cases are about.
        got = b""
        while len(got) < len(h2.SERVER_SETTINGS):
            chunk = s.recv(len(h2.SERVER_SETTINGS) - len(got))
            if not chunk:
                break
            got += chunk
        if data:
            s.sendall(data)
        if linger:
            time.sleep(linger)


HALF_SETTINGS = h2.raw_frame(h2.TYPE_SETTINGS, 0, 0, b"\0\x05\0\0\x40\0")[:10]
WARNINGS = [
    ("connect and close", b"", r'connection error: desc = ".*preface.*: EOF"'),
    ("half a preface", h2.PREFACE[:10], r'connection error: desc = ".*preface.*: unexpected EOF"'),
    ("preface, then close", h2.PREFACE, r"EOF"),
    ("preface and half a SETTINGS", h2.PREFACE + HALF_SETTINGS, r"unexpected EOF"),
    ("bogus greeting", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
     r'connection error: desc = ".*\\"GET / HTTP/1.1\\\\r\\\\nHost: lo\\""'),
    ("PING first", h2.PREFACE + h2.raw_frame(h2.TYPE_PING, 0, 0, b"12345678"), r'connection error: desc = ".*PING.*"'),
]


@suite.case(limit=PORT_WAIT + 20)
def warnings_for_setup_failures():
    b = serving({"INVENTORY_LOG_SEVERITY": "WARNING"})
    try:
        start = len(b.lines())
        for label, data, pattern in WARNINGS:
            before = len(b.lines())
            send_and_close(data)
            # This case's line; under load a line may come a little late, so look for it among
            # the new lines rather than taking the first.
            rx = re.compile(setup_warning(pattern))
            found = wait_for(lambda: [l for l in b.lines()[before - 1 if before else 0:] if rx.fullmatch(l)] or None, 5)
            check(found, "%s: no line matching %r in %r" % (label, pattern, b.lines()[start:]))
            # The bare end-of-file texts stand alone, not as a connection error.
            if not pattern.startswith("connection"):
                check(all("connection error" not in l for l in found), "%s: bare text expected: %r" % (label, found))
        time.sleep(0.2)
        eq(len(b.lines()) - start, len(WARNINGS), "one line per failed set-up: %r" % b.lines()[start:])
        # A successful call writes nothing, even at WARNING.
        before = len(b.lines())
        with h2.H2Conn(PORT) as c:
            eq(c.response(c.call(GET_ENTITY, h2.grpc_frame())).code, 0, "call")
        time.sleep(0.2)
        eq(b.lines()[before:], [], "lines for a successful call")
    finally:
        b.stop()


@suite.table([("mixed case", "Warning"), ("unknown value", "DEBUG")], limit=PORT_WAIT + 20)
def severity_value_silences(value):
    b = serving({"INVENTORY_LOG_SEVERITY": value})
    try:
        send_and_close(b"")
        send_and_close(h2.PREFACE)
        time.sleep(0.3)
        eq(b.stderr(), "", "stderr with severity %r" % value)
    finally:
        b.stop()


@suite.case(limit=PORT_WAIT + 20)
def lower_case_warning_selects():
    b = serving({"INVENTORY_LOG_SEVERITY": "warning"})
    try:
        send_and_close(b"")
        lines = wait_for(lambda: b.lines() or None, 3) or []
        eq(len(lines), 1, "lines: %r" % lines)
        check(lines[0].startswith("WARNING: "), "line %r" % lines[0])
    finally:
        b.stop()


if __name__ == "__main__":
    ok = suite.run(workers=1, skip=PortBusy)
    sys.exit(0 if ok else 1)
