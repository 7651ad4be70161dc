#!/usr/bin/python3
"""The real binary (port 50051) in a memory cgroup of its own with a limit of 512 MiB (cgroup v1,
as a container runtime makes it): the server sizes its request memory budget from the limit, so
what one connection may hold is a large part of it. One client's announcements of messages it
never sends must not take that budget from the others: a client on another connection makes its
128 KiB calls as ever. The unread replies under such a limit are tests/deploy/container_memory_test.py's.

Skipped where no memory cgroup can be made (not root, no cgroup v1 memory controller) and under the
sanitizers, whose shadow memory no 512 MiB limit holds."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import attack  # noqa: E402  (make attack's announcements)
import h2client as h2  # noqa: E402
from memory_budget_test import request_of_size, run_clients  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

LIMIT_MIB = 512
servers.port_wait(per_start=480.0, total=480.0, fail=True)


def contained_server(name):
    """(the binary inside a fresh memory cgroup, the cgroup); SkipTest where none can be made."""
    if servers.SANITIZED:
        raise unittest.SkipTest("a sanitizer's shadow memory does not fit a 512 MiB memory cgroup")
    try:
        cgroup = procfs.MemoryCgroup(name, LIMIT_MIB)
    except (RuntimeError, OSError) as e:
        raise unittest.SkipTest(f"no memory cgroup to run in: {e}")
    try:
        return servers.binary(malloc_trim=True, enter=cgroup.enter), cgroup
    except BaseException:
        cgroup.remove()
        raise


class CgroupMemoryTest(testing.TestCase):
    def test_one_connections_announcements_leave_the_budget_to_others(self):
        """one connection's silent announcements leave the budget to the others"""
        # 134 streams on one connection, each a 5-byte prefix announcing a 4 MiB or a 64 KiB
        # message and nothing more: 272 MiB announced, more than the 256 MiB budget.
        s, cgroup = contained_server(f"announce-{os.getpid()}")
        try:
            h2.timed_call(s.port)
            base = s.rss_kib()
            streams = attack.announcing_streams(LIMIT_MIB * 1024 // 2)
            c = h2.connect(s.port)
            batch = bytearray()
            for i in range(streams):
                sid = 2 * i + 1
                n = attack.FOUR_MIB if i % 2 == 0 else 64 << 10
                batch += h2.headers_frame(sid) + h2.data_frame(sid, attack.prefix_announcing(n), end_stream=False)
            c.send(bytes(batch))
            c.send(h2.ping_frame(b"announce"))
            check(c.wait(lambda: (1, b"announce") in c.pings, 10), "the announcements were not taken")
            results = run_clients(s.port, 1, 20, request_of_size(128 << 10))
            codes = [r[0] for r in results]
            finished = [sid for sid in c.streams if c.finished(sid)]
            print(f"  {streams} announced streams on one connection: {len(finished)} answered or refused;"
                  f" 128 KiB calls beside them {codes}; cgroup peak {cgroup.max_usage() >> 20} MiB")
            check(codes == [0] * 20, f"128 KiB calls beside the announcements: {results[:3]}")
            check(cgroup.oom_kills() == 0 and s.alive(), "the server was OOM-killed")
            c.close()
            time.sleep(0.3)
            check(h2.one_call(s.port)[0] == 0, "a call after the client left")
            after = s.rss_settled(base + 16 * 1024)
            check_memory(after - base <= 16 * 1024, f"RSS after the client left: {base} -> {after} KiB")
        finally:
            s.stop()
            cgroup.remove()


if __name__ == "__main__":
    testing.main()
