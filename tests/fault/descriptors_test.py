#!/usr/bin/python3
"""Accepting while the process has no descriptors left: new connections wait (not served, the
accept loop backs off instead of spinning), service resumes once some connection closes, and
nothing is written to stderr at the default severity."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402

FREE_DESCRIPTORS = 24  # what the server has left for connections under its small limit


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def served(conn, timeout):
    """Whether the server's SETTINGS arrived on `conn`: only an accepted connection gets them."""
    conn.wait(lambda: len(conn.preamble) >= len(u.SERVER_SETTINGS), timeout)
    return conn.preamble == u.SERVER_SETTINGS


def own_descriptors():
    """How many descriptors a server holds of its own once it has served (and closed) a call."""
    with u.Server() as probe:
        u.timed_call(probe.port)
        time.sleep(0.3)  # the server side of that call's connection closes
        return min(probe.fds() for _ in range(3))


def test_accept_under_exhausted_descriptors():
    if u.SANITIZED:
        raise u.Skip("the sanitizer runtime needs descriptors of its own")
    # Learn how many descriptors the server holds of its own, then give it only a few more.
    own = own_descriptors()
    with u.Server(nofile=own + FREE_DESCRIPTORS) as s:
        held = []
        for _ in range(FREE_DESCRIPTORS + 2):
            c = u.Conn(s.port)
            if not served(c, 1.0):
                held.append(c)
                break
            held.append(c)
        waiting = held.pop()
        u.check(not served(waiting, 0.0), "every connection was served: the limit was not reached")
        print(f"  {len(held)} connections served under a limit of {own + FREE_DESCRIPTORS} descriptors")
        u.check(len(held) >= FREE_DESCRIPTORS - 2, f"only {len(held)} connections before the limit")

        # While full: nothing new is served, and the accept loop sleeps between tries.
        second = u.Conn(s.port)
        cpu0 = cpu_seconds(s.pid)
        time.sleep(1.5)
        spent = cpu_seconds(s.pid) - cpu0
        u.check(not served(waiting, 0.0) and not served(second, 0.0), "a connection was served while full")
        u.check(spent < 0.3, f"the server spent {spent:.2f}s of CPU in 1.5s while out of descriptors")
        status, msg, _ = held[0].call(1)  # the connections already served still work
        u.check(status == 0, f"call on a connection served before the limit: {status} {msg}")

        # Some connections close: the waiting ones are served within the back-off's longest wait.
        for c in held[-4:]:
            c.close()
        del held[-4:]
        start = time.monotonic()
        u.check(served(waiting, 3.0), "a waiting connection was not served after others closed")
        u.check(served(second, 3.0), "the second waiting connection was not served")
        print(f"  service resumed {time.monotonic() - start:.2f}s after four connections closed")
        status, msg, _ = waiting.call(1)
        u.check(status == 0, f"call on the connection that waited: {status} {msg}")

        for c in held + [waiting, second]:
            c.close()
        time.sleep(0.3)
        status, msg, _ = u.one_call(s.port)
        u.check(status == 0, f"call after everything closed: {status} {msg}")
        u.check(s.alive(), "the server ended")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


def test_repeated_exhaustion():
    if u.SANITIZED:
        raise u.Skip("the sanitizer runtime needs descriptors of its own")
    # Filling up and draining again and again must neither wedge the accept loop nor leak.
    own = own_descriptors()
    with u.Server(nofile=own + 8) as s:
        for round_ in range(4):
            conns = [u.Conn(s.port) for _ in range(14)]
            time.sleep(0.4)
            n = sum(1 for c in conns if served(c, 0.05))
            # One of slack: the server may not have closed a connection of the last round yet.
            u.check(n <= 9, f"round {round_}: {n} of 14 connections served with 8 descriptors free")
            for c in conns:
                c.close()
            time.sleep(0.2)
        u.check(u.timed_call(s.port, timeout=5) < 3.0, "a call after the rounds was slow")
        # The server closes its side of the last connections soon after the client; on a loaded
        # machine that can take a moment.
        left = s.fds_settled(own + 1)
        u.check(left <= own + 1, f"descriptors left behind: {left} (own {own})")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    u.run([
        ("accept under an exhausted descriptor limit", test_accept_under_exhausted_descriptors),
        ("repeated exhaustion and recovery", test_repeated_exhaustion),
    ])
