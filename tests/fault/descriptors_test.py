#!/usr/bin/python3
"""Accepting while the process has no descriptors left: new connections wait (not served, the
accept loop backs off instead of spinning), service resumes once some connection closes, and
nothing is written to stderr at the default severity."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402

FREE_DESCRIPTORS = 24  # what the server has left for connections under its small limit


def own_descriptors():
    """How many descriptors a server holds of its own once it has served (and closed) a call."""
    with servers.fault_server() as probe:
        h2.timed_call(probe.port)
        time.sleep(0.3)  # the server side of that call's connection closes
        return min(probe.fds() for _ in range(3))


class DescriptorsTest(testing.TestCase):
    def test_accept_under_exhausted_descriptors(self):
        """accept under an exhausted descriptor limit"""
        if servers.SANITIZED:
            raise unittest.SkipTest("the sanitizer runtime needs descriptors of its own")
        # Learn how many descriptors the server holds of its own, then give it only a few more.
        own = own_descriptors()
        with servers.fault_server(nofile=own + FREE_DESCRIPTORS) as s:
            held = []
            for _ in range(FREE_DESCRIPTORS + 2):
                c = h2.connect(s.port)
                if not h2.served(c, 1.0):
                    held.append(c)
                    break
                held.append(c)
            waiting = held.pop()
            check(not h2.served(waiting, 0.0), "every connection was served: the limit was not reached")
            print(f"  {len(held)} connections served under a limit of {own + FREE_DESCRIPTORS} descriptors")
            check(len(held) >= FREE_DESCRIPTORS - 2, f"only {len(held)} connections before the limit")

            # While full: nothing new is served, and the accept loop sleeps between tries.
            second = h2.connect(s.port)
            cpu0 = procfs.cpu_seconds(s.pid)
            time.sleep(1.5)
            spent = procfs.cpu_seconds(s.pid) - cpu0
            check(not h2.served(waiting, 0.0) and not h2.served(second, 0.0), "a connection was served while full")
            check(spent < 0.3, f"the server spent {spent:.2f}s of CPU in 1.5s while out of descriptors")
            status, msg, _ = held[0].unary(1)  # the connections already served still work
            check(status == 0, f"call on a connection served before the limit: {status} {msg}")

            # Some connections close: the waiting ones are served within the back-off's longest wait.
            for c in held[-4:]:
                c.close()
            del held[-4:]
            start = time.monotonic()
            check(h2.served(waiting, 3.0), "a waiting connection was not served after others closed")
            check(h2.served(second, 3.0), "the second waiting connection was not served")
            print(f"  service resumed {time.monotonic() - start:.2f}s after four connections closed")
            status, msg, _ = waiting.unary(1)
            check(status == 0, f"call on the connection that waited: {status} {msg}")

            for c in held + [waiting, second]:
                c.close()
            time.sleep(0.3)
            status, msg, _ = h2.one_call(s.port)
            check(status == 0, f"call after everything closed: {status} {msg}")
            check(s.alive(), "the server ended")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_repeated_exhaustion(self):
        """repeated exhaustion and recovery"""
        if servers.SANITIZED:
            raise unittest.SkipTest("the sanitizer runtime needs descriptors of its own")
        # Filling up and draining again and again must neither wedge the accept loop nor leak.
        own = own_descriptors()
        with servers.fault_server(nofile=own + 8) as s:
            for round_ in range(4):
                conns = [h2.connect(s.port) for _ in range(14)]
                time.sleep(0.4)
                n = sum(1 for c in conns if h2.served(c, 0.05))
                # One of slack: the server may not have closed a connection of the last round yet.
                check(n <= 9, f"round {round_}: {n} of 14 connections served with 8 descriptors free")
                for c in conns:
                    c.close()
                time.sleep(0.2)
            check(h2.timed_call(s.port, timeout=5) < 3.0, "a call after the rounds was slow")
            # The server closes its side of the last connections soon after the client; on a loaded
            # machine that can take a moment.
            left = s.fds_settled(own + 1)
            check(left <= own + 1, f"descriptors left behind: {left} (own {own})")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
