#!/usr/bin/python3
"""The real program on port 50051 under a low descriptor limit. Clients that connect and never send
the preface would hold every descriptor until their 120 s set-up deadline; instead, when accept
runs out of descriptors, the oldest connection still in set-up is closed, so a client that
completes set-up is served within a moment, and a connection that completed set-up is never the
one closed. The program also raises its soft descriptor limit to the hard one."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402
from binary_test import PORT, start_binary  # noqa: E402

FREE = 32  # descriptors the program has left for connections
EXTRA = 16  # silent connections beyond those
EVICTED = "closed to free a descriptor for a new connection"  # the WARNING line of each


def own_descriptors():
    probe = start_binary()
    try:
        h2.timed_call(PORT)
        time.sleep(0.3)  # the server side of that call's connection closes
        return min(probe.fds() for _ in range(3))
    finally:
        probe.stop()


class SetupShortageTest(testing.TestCase):
    def test_silent_connections_give_way_to_a_client(self):
        """silent connections in set-up give way to a client that completes it"""
        if servers.SANITIZED:
            raise unittest.SkipTest("the sanitizer runtime needs descriptors of its own")
        own = own_descriptors()
        s = start_binary(nofile=own + FREE)
        try:
            # Connections that completed set-up before, and in the middle of, the silent ones.
            first = h2.connect(PORT)
            status, msg, _ = first.unary(1)
            check(status == 0, f"call before the silent clients: {status} {msg}")
            silent, middle = [], None
            for i in range(FREE + EXTRA):
                silent.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
                if i == FREE // 2:
                    middle = h2.connect(PORT)
                    status, msg, _ = middle.unary(1)
                    check(status == 0, f"call among the silent clients: {status} {msg}")
            time.sleep(0.3)

            start = time.monotonic()
            client = h2.connect(PORT)
            status, msg, _ = client.unary(1, timeout=5)
            took = time.monotonic() - start
            check(status == 0, f"the new client's call: {status} {msg}")
            print(f"  a client's set-up and call took {took * 1000:.0f} ms with every descriptor held"
                  f" ({FREE + EXTRA} silent clients, {own + FREE} descriptors)")
            check(took < 2.0, f"the new client's call took {took:.2f}s")

            for name, c in (("first", first), ("middle", middle)):
                status, msg, _ = c.unary(3, timeout=5)
                check(status == 0 and not c.closed, f"call on the {name} established connection: {status} {msg}")
            closed = [h2.closed_by_server(sk) for sk in silent]
            n = sum(closed)
            print(f"  {n} of {len(silent)} silent connections were closed, the oldest first")
            check(n >= EXTRA, f"only {n} silent connections were closed for {EXTRA} beyond the limit")
            check(closed == [True] * n + [False] * (len(silent) - n),
                    "not the oldest were closed: " + "".join("x" if c else "." for c in closed))
            check(s.alive(), "the program ended")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")
            for sk in silent:
                sk.close()
            for c in (first, middle, client):
                c.close()
        finally:
            s.stop()

    def test_no_connection_is_closed_for_nobody(self):
        """a client that takes the last descriptor, nobody waiting, closes no connection in set-up"""
        # Silent connections hold every descriptor but one, and a client takes the last. The
        # accept after it finds no descriptor though no client is queued: a connection in set-up
        # closed then frees its descriptor for no one. Once a client does wait, one gives way.
        if servers.SANITIZED:
            raise unittest.SkipTest("the sanitizer runtime needs descriptors of its own")
        own = own_descriptors()
        s = start_binary(nofile=own + FREE, env={"INVENTORY_LOG_SEVERITY": "WARNING"})
        silent, clients = [], []
        try:
            while s.fds() < own + FREE - 1:
                sk = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                silent.append(sk)
                check(h2.greeted(sk, 5), f"connection {len(silent)} was not accepted with descriptors left")
            time.sleep(0.3)  # older than the first round trip, within which a connection is spared
            last = h2.connect(PORT)
            clients.append(last)
            status, msg, _ = last.unary(1, timeout=5)
            check(status == 0, f"the call that took the last descriptor: {status} {msg}")
            time.sleep(0.5)
            closed = sum(h2.closed_by_server(sk) for sk in silent)
            evicted = s.stderr().count(EVICTED)
            print(f"  {len(silent)} connections in set-up and one client hold all {own + FREE} descriptors:"
                  f" {closed} closed, {evicted} WARNING lines")
            check(closed == 0 and evicted == 0,
                  f"{closed} of {len(silent)} connections in set-up closed with nobody waiting ({evicted} lines)")

            start = time.monotonic()
            client = h2.connect(PORT)
            clients.append(client)
            status, msg, _ = client.unary(1, timeout=5)
            took = time.monotonic() - start
            check(status == 0 and took < 2.0, f"a client that came next: {status} {msg} after {took:.2f}s")
            closed = sum(h2.closed_by_server(sk) for sk in silent)
            check(closed >= 1 and s.stderr().count(EVICTED) == closed,
                  f"{closed} closed for the client that waited, {s.stderr().count(EVICTED)} WARNING lines")
            for c in clients:
                status, msg, _ = c.unary(3, timeout=5)
                check(status == 0, f"a second call on an established connection: {status} {msg}")
        finally:
            for sk in silent:
                sk.close()
            for c in clients:
                c.close()
            s.stop()

    def test_soft_descriptor_limit_is_raised(self):
        """the soft descriptor limit is raised to the hard one"""
        s = start_binary(nofile=(64, 4096))
        try:
            check(s.nofile_limits() == (4096, 4096), f"descriptor limits {s.nofile_limits()}, started with (64, 4096)")
            h2.timed_call(PORT)
        finally:
            s.stop()


if __name__ == "__main__":
    testing.main()
