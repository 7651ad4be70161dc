#!/usr/bin/python3
"""The real program on port 50051, for what only it can show: it runs with the signal dispositions
it was started with (SIGPIPE at its default action) and still survives clients that reset their
connections while it writes; and out of descriptors it backs off silently, writing nothing to
stderr at the default severity. The tests run one after the other and wait for the port to be
free, since another program (or a client socket of another test) may hold it for a while."""
import errno
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402
from descriptors_test import served  # noqa: E402

PORT = 50051
SIGPIPE_BIT = 1 << (13 - 1)
# Waiting for the port has one budget for the whole file, inside the test's time-out: another
# program on the port (a benchmark, say) may hold it for minutes.
PORT_DEADLINE = time.monotonic() + 480.0


def wait_port_free():
    while time.monotonic() < PORT_DEADLINE:
        sk = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sk.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sk.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            sk.bind(("::", PORT))
            return
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.25)
        finally:
            sk.close()
    raise AssertionError(f"port {PORT} stayed busy for the whole wait")


def start_binary(**kw):
    """The program on :50051, retried when someone took the port between the check and the bind."""
    for _ in range(20):
        wait_port_free()
        try:
            return u.Server(binary=True, port=PORT, **kw)
        except AssertionError as e:
            if "failed to listen" not in str(e):
                raise
            time.sleep(0.5)
    raise AssertionError("could not start the program on its port")


def test_resets_while_writing():
    s = start_binary()
    try:
        u.timed_call(PORT)
        st = s.signal_state()
        u.check(st["SigIgn"] & SIGPIPE_BIT == 0, "the program runs with SIGPIPE ignored")
        burst = b"".join(u.call_bytes(2 * i + 1) for i in range(3000))
        for round_ in range(40):
            c = u.Conn(PORT)
            c.send(burst)
            if round_ % 2:
                time.sleep(0.002)  # let some answers start first
            c.close(reset=True)
        time.sleep(0.5)
        u.check(s.alive(), f"the program ended with status {s.proc.poll()}")
        u.check(u.timed_call(PORT) < 1.0, "slow call after the resets")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")
    finally:
        s.stop()


def test_out_of_descriptors_silently():
    if u.SANITIZED:
        raise u.Skip("the sanitizer runtime needs descriptors of its own")
    probe = start_binary()
    try:
        u.timed_call(PORT)
        own = probe.fds()
    finally:
        probe.stop()
    s = start_binary(nofile=own + 6)
    try:
        held = []
        for _ in range(12):
            c = u.Conn(PORT)
            held.append(c)
        time.sleep(0.5)
        waiting = [c for c in held if not served(c, 0.05)]
        u.check(len(waiting) >= 4, f"only {len(waiting)} of 12 connections were left waiting with 6 descriptors free")
        for c in held:
            if c not in waiting:
                c.close()
        u.check(all(served(c, 3.0) for c in waiting[:4]), "waiting connections were not served after others closed")
        status, msg, _ = waiting[0].call(1)
        u.check(status == 0, f"call on a connection that waited: {status} {msg}")
        for c in waiting:
            c.close()
        u.check(s.alive(), "the program ended")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")
    finally:
        s.stop()


if __name__ == "__main__":
    u.run_binary_tests([
        ("the program survives resets while it writes, SIGPIPE at its default", test_resets_while_writing),
        ("the program out of descriptors backs off silently", test_out_of_descriptors_silently),
    ])
