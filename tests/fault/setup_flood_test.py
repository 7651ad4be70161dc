#!/usr/bin/python3
"""Connections stuck in set-up cost only themselves: a thousand clients that connect and say
nothing (or half a preface) do not delay a new client's call, and a storm of connects that close
at once leaves nothing behind."""
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402

SILENT = 1000


def call_latencies(port, n=7):
    return [u.timed_call(port) for _ in range(n)]


def test_silent_connections_do_not_delay_calls():
    u.raise_nofile(SILENT + 500)
    with u.Server(nofile=SILENT + 500) as s:
        before = call_latencies(s.port)
        silent = []
        for i in range(SILENT):
            sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            if i % 3 == 1:
                sk.sendall(u.PREFACE[:10])  # half a preface
            elif i % 3 == 2:
                sk.sendall(u.PREFACE)  # the preface, but never a SETTINGS frame
            silent.append(sk)
        during = call_latencies(s.port)
        # The server greets every one of them at once, before it reads anything.
        for sk in silent[::97]:
            sk.settimeout(5)
            got = b""
            while len(got) < len(u.SERVER_SETTINGS):
                b = sk.recv(64)
                if not b:
                    break
                got += b
            u.check(got == u.SERVER_SETTINGS, f"a silent client got {got!r}")
        rss_during = s.rss_kib()
        print(f"  call latency with no other clients: median {statistics.median(before) * 1000:.1f} ms;"
              f" with {SILENT} silent ones: median {statistics.median(during) * 1000:.1f} ms,"
              f" worst {max(during) * 1000:.1f} ms; RSS {rss_during} KiB")
        u.check(max(during) < 1.0, f"a call took {max(during):.2f}s next to {SILENT} silent connections")
        for sk in silent:
            sk.close()
        time.sleep(0.5)
        u.check(u.timed_call(s.port) < 1.0, "slow call after the silent clients left")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


def test_connect_storm():
    with u.Server() as s:
        u.timed_call(s.port)
        base_fds = s.fds()
        for i in range(2000):
            sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            if i % 2:
                sk.sendall(u.PREFACE + u.settings())
            sk.close()
        time.sleep(0.5)
        u.check(s.alive(), "the server ended")
        u.check(u.timed_call(s.port) < 1.0, "slow call after the storm")
        left = s.fds_settled(base_fds + 1)
        u.check(left <= base_fds + 1, f"descriptors left behind: {base_fds} -> {left}")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    u.run([
        (f"{SILENT} silent connections during set-up do not delay a call", test_silent_connections_do_not_delay_calls),
        ("a storm of connections that close at once", test_connect_storm),
    ])
