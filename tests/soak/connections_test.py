#!/usr/bin/python3
"""Soak: 5000 concurrent connections held open while calls go on, over the held connections and
from a load generator beside them. Every call succeeds, and once the connections close the
server's memory returns to within a small margin of where it was at rest before the soak (after a
warm-up round, so the margin measures what the soak leaves behind, not what the allocator keeps
for reuse). Prints the figures, the cold start's included."""
import os
import select
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY  # noqa: E402
import h2load_summary  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

HELD = 5000
CALLING = 1000          # held connections that make a call while all are open
LOAD_CALLS = 100000     # calls from the load generator meanwhile
NOFILE = HELD + 2000


def rss_margin_kib(before):
    # The allocator may keep some of what the connections used: 16 MiB or a quarter, the larger.
    return max(16 * 1024, before // 4)


def h2load(port, n, clients, streams):
    body = tempfile.NamedTemporaryFile(delete=False)
    body.write(h2.grpc_frame())
    body.close()
    try:
        out = subprocess.run(
            ["h2load", "-n", str(n), "-c", str(clients), "-m", str(streams),
             "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body.name,
             f"http://127.0.0.1:{port}{GET_ENTITY}"],
            capture_output=True, text=True, timeout=120).stdout
    finally:
        os.unlink(body.name)
    try:
        res = h2load_summary.parse(out)
    except ValueError:
        raise AssertionError(f"unexpected h2load output:\n{out}")
    return {**res, "text": out}


def poll_until(conns, cond, timeout):
    """Reads on many connections at once until cond(conn) holds for each."""
    by_fd = {c.sock.fileno(): c for c in conns if not cond(c)}
    p = select.poll()
    for fd in by_fd:
        p.register(fd, select.POLLIN)
    end = time.monotonic() + timeout
    while by_fd and time.monotonic() < end:
        for fd, _ in p.poll(200):
            c = by_fd.get(fd)
            if c is None:
                continue
            c.read_some(0)
            if cond(c) or c.closed:
                p.unregister(fd)
                del by_fd[fd]
    return [c for c in by_fd.values()]


def hold(port, n):
    conns = []
    for _ in range(n):
        c = h2.connect(port, timeout=30)
        c.sock.setblocking(False)
        conns.append(c)
    left = poll_until(conns, lambda c: len(c.preamble) >= len(h2.SERVER_SETTINGS), 30)
    check(not left, f"{len(left)} of {n} connections were not greeted")
    check(all(c.preamble == h2.SERVER_SETTINGS for c in conns), "a connection got something else first")
    return conns


def close_all(conns):
    for c in conns:
        c.close()
    time.sleep(1.5)


class HeldConnectionsTest(testing.TestCase):
    def test_held_connections_with_calls(self):
        """HELD connections held while calls go on."""
        servers.raise_nofile(NOFILE)
        with servers.fault_server(nofile=NOFILE) as s:
            h2.timed_call(s.port)
            cold = s.rss_kib()
            # A first round warms the server up: event loop buffers are made on first use and the
            # allocator (and any pool) keeps what it once needed for reuse. "Before" is the server at
            # rest after that, so the margin below is about what the soak itself leaves behind.
            warm = hold(s.port, HELD)
            h2load(s.port, 20000, 16, 16)
            close_all(warm)
            before = s.rss_kib()

            start = time.monotonic()
            held = hold(s.port, HELD)
            opened = time.monotonic() - start
            idle = s.rss_kib()

            # Calls on the held connections and from the load generator at the same time.
            load = {}
            gen = threading.Thread(target=lambda: load.update(h2load(s.port, LOAD_CALLS, 16, 16)))
            gen.start()
            callers = held[::HELD // CALLING]
            for c in callers:
                c.send(h2.call_bytes(1))
            left = poll_until(callers, lambda c: c.finished(1), 60)
            check(not left, f"{len(left)} calls on held connections unanswered")
            bad = [h2.result(c.streams[1]) for c in callers if h2.result(c.streams[1])[0] != 0]
            check(not bad, f"{len(bad)} calls on held connections failed: {bad[:3]}")
            gen.join(120)
            during = s.rss_kib()
            fds = s.fds()
            check(load.get("succeeded") == LOAD_CALLS and load.get("2xx") == LOAD_CALLS,
                    f"load generator beside the held connections: {load.get('text', load)}")
            close_all(held)
            after = s.rss_kib()

            print(f"  {HELD} connections held (opened in {opened:.1f}s, server fds {fds});"
                  f" {len(callers)} calls on them and {LOAD_CALLS} beside them, none failed")
            print(f"  RSS cold {cold} KiB, at rest after a warm-up round {before} KiB, with {HELD} idle connections"
                  f" {idle} KiB, during the calls {during} KiB, after they closed {after} KiB"
                  f" (allowed {before + rss_margin_kib(before)} KiB)")
            check_memory(after <= before + rss_margin_kib(before), f"RSS did not come back: {before} -> {after} KiB")
            check(h2.timed_call(s.port) < 1.0, "slow call after the soak")
            check(s.fds() < fds - HELD + 50, f"descriptors left behind: {s.fds()}")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
