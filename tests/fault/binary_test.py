#!/usr/bin/python3
"""The real program on port 50051, for what only it can show: it runs with the signal dispositions
it was started with (SIGPIPE at its default action) and still survives clients that reset their
connections while it writes; and out of descriptors it backs off silently, writing nothing to
stderr at the default severity. The tests run one after the other and wait for the port to be
free, since another program (or a client socket of another test) may hold it for a while."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402

PORT = servers.PORT
SIGPIPE_BIT = 1 << (13 - 1)
# Waiting for the port has one budget for the whole file, inside the test's time-out: another
# program on the port (a benchmark, say) may hold it for minutes. Past it the case fails.
servers.port_wait(per_start=480.0, total=480.0, fail=True)


def start_binary(**kw):
    """The program on :50051, RSS following what it holds."""
    return servers.binary(malloc_trim=True, **kw)


class BinaryTest(testing.TestCase):
    def test_resets_while_writing(self):
        """the program survives resets while it writes, SIGPIPE at its default"""
        s = start_binary()
        try:
            h2.timed_call(PORT)
            st = s.signal_state()
            check(st["SigIgn"] & SIGPIPE_BIT == 0, "the program runs with SIGPIPE ignored")
            burst = b"".join(h2.call_bytes(2 * i + 1) for i in range(3000))
            for round_ in range(40):
                c = h2.connect(PORT)
                c.send(burst)
                if round_ % 2:
                    time.sleep(0.002)  # let some answers start first
                c.close(reset=True)
            time.sleep(0.5)
            check(s.alive(), f"the program ended with status {s.proc.poll()}")
            # Sanitizer builds run several times slower, and CI runs them beside other tests.
            bound = 5.0 if servers.SANITIZED else 1.0
            took = h2.timed_call(PORT)
            check(took < bound, f"slow call after the resets: {took:.2f}s")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")
        finally:
            s.stop()

    def test_out_of_descriptors_silently(self):
        """the program out of descriptors backs off silently"""
        if servers.SANITIZED:
            raise unittest.SkipTest("the sanitizer runtime needs descriptors of its own")
        probe = start_binary()
        try:
            h2.timed_call(PORT)
            own = probe.fds()
        finally:
            probe.stop()
        s = start_binary(nofile=own + 6)
        try:
            held = []
            for _ in range(12):
                c = h2.connect(PORT)
                held.append(c)
            time.sleep(0.5)
            waiting = [c for c in held if not h2.served(c, 0.05)]
            check(len(waiting) >= 4, f"only {len(waiting)} of 12 connections were left waiting with 6 descriptors free")
            for c in held:
                if c not in waiting:
                    c.close()
            check(all(h2.served(c, 3.0) for c in waiting[:4]), "waiting connections were not served after others closed")
            status, msg, _ = waiting[0].unary(1)
            check(status == 0, f"call on a connection that waited: {status} {msg}")
            for c in waiting:
                c.close()
            check(s.alive(), "the program ended")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")
        finally:
            s.stop()


if __name__ == "__main__":
    testing.main()
