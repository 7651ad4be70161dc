#!/usr/bin/python3
"""Connections stuck in set-up cost only themselves: a thousand clients that connect and say
nothing (or half a preface) do not delay a new client's call, and a storm of connects that close
at once leaves nothing behind."""
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402

SILENT = 1000


def call_latencies(port, n=7):
    return [h2.timed_call(port) for _ in range(n)]


class SetupFloodTest(testing.TestCase):
    def test_silent_connections_do_not_delay_calls(self):
        """SILENT silent connections during set-up do not delay a call."""
        servers.raise_nofile(SILENT + 500)
        with servers.fault_server(nofile=SILENT + 500) as s:
            before = call_latencies(s.port)
            silent = []
            for i in range(SILENT):
                sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                if i % 3 == 1:
                    sk.sendall(h2.PREFACE[:10])  # half a preface
                elif i % 3 == 2:
                    sk.sendall(h2.PREFACE)  # the preface, but never a SETTINGS frame
                silent.append(sk)
            during = call_latencies(s.port)
            # The server greets every one of them at once, before it reads anything.
            for sk in silent[::97]:
                sk.settimeout(5)
                got = b""
                while len(got) < len(h2.SERVER_SETTINGS):
                    b = sk.recv(64)
                    if not b:
                        break
                    got += b
                check(got == h2.SERVER_SETTINGS, f"a silent client got {got!r}")
            rss_during = s.rss_kib()
            print(f"  call latency with no other clients: median {statistics.median(before) * 1000:.1f} ms;"
                  f" with {SILENT} silent ones: median {statistics.median(during) * 1000:.1f} ms,"
                  f" worst {max(during) * 1000:.1f} ms; RSS {rss_during} KiB")
            check(max(during) < 1.0, f"a call took {max(during):.2f}s next to {SILENT} silent connections")
            for sk in silent:
                sk.close()
            time.sleep(0.5)
            check(h2.timed_call(s.port) < 1.0, "slow call after the silent clients left")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_connect_storm(self):
        """a storm of connections that close at once"""
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base_fds = s.fds()
            for i in range(2000):
                sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                if i % 2:
                    sk.sendall(h2.PREFACE + h2.settings_frame())
                sk.close()
            time.sleep(0.5)
            check(s.alive(), "the server ended")
            check(h2.timed_call(s.port) < 1.0, "slow call after the storm")
            left = s.fds_settled(base_fds + 1)
            check(left <= base_fds + 1, f"descriptors left behind: {base_fds} -> {left}")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
