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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import DO, GET_ENTITY  # noqa: E402
import servers  # noqa: E402
from servers import STAMP, wait_for  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

PORT = servers.PORT
# How long a case waits for the port (servers.binary): all cases together wait at most 75 s,
# so a port held for long by some other program costs this file one wait, not one per case.
PORT_WAIT = 60.0


# ---- Cases -----------------------------------------------------------------------------------

LISTEN_FAILURE = r"%s failed to listen: listen tcp :50051: bind: address already in use" % STAMP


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


class BinaryTest(testing.TestCase):
    time_limit = 20.0

    @limit(PORT_WAIT + 10)
    def test_port_taken(self):
        # Held by this test, or by some other program: taken either way. Only when it was freed
        # between the two does the binary come up; then it is stopped and the case tried again.
        deadline = time.monotonic() + PORT_WAIT
        while True:
            holder = servers.bind_like_the_server()
            try:
                b = servers.unwaited_binary()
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

    @limit(PORT_WAIT + 20)
    def test_serves_at_default_severity(self):
        b = servers.binary()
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
            second = servers.unwaited_binary()
            eq(second.proc.wait(5), 1, "exit status of a second copy")
            check(re.fullmatch(LISTEN_FAILURE + "\n", second.stderr()), "second copy's stderr %r" % second.stderr())
            time.sleep(0.3)
            eq(b.stderr(), "", "stderr at the default severity")
            eq(b.stdout(), b"", "stdout")
        finally:
            code = b.stop()
        # No signal handling of its own: SIGTERM ends it the default way.
        eq(code, -signal.SIGTERM, "exit by SIGTERM")

    @limit(PORT_WAIT + 20)
    def test_warnings_for_setup_failures(self):
        b = servers.binary({"INVENTORY_LOG_SEVERITY": "WARNING"})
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

    @limit(PORT_WAIT + 20)
    @table([("mixed case", "Warning"), ("unknown value", "DEBUG")])
    def test_severity_value_silences(self, value):
        b = servers.binary({"INVENTORY_LOG_SEVERITY": value})
        try:
            send_and_close(b"")
            send_and_close(h2.PREFACE)
            time.sleep(0.3)
            eq(b.stderr(), "", "stderr with severity %r" % value)
        finally:
            b.stop()

    @limit(PORT_WAIT + 20)
    def test_lower_case_warning_selects(self):
        b = servers.binary({"INVENTORY_LOG_SEVERITY": "warning"})
        try:
            send_and_close(b"")
            lines = wait_for(lambda: b.lines() or None, 3) or []
            eq(len(lines), 1, "lines: %r" % lines)
            check(lines[0].startswith("WARNING: "), "line %r" % lines[0])
        finally:
            b.stop()


if __name__ == "__main__":
    # A port held by another program for longer than the wait skips the case (servers.PortBusy).
    testing.main()
