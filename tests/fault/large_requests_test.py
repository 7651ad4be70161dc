#!/usr/bin/python3
"""Requests at the receive limit, many at once: every 4 MiB request on every stream of several
connections is answered, one byte more is refused without being read, and the memory the
requests took is given back."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY, length_delimited, varint  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

LIMIT = 4194304  # the largest request message a call accepts
RESOURCE_EXHAUSTED = 8
UNIMPLEMENTED = 12


def request_of_size(n):
    """A GetEntityRequest of exactly n encoded bytes: one include_facts string fills it."""
    for header in range(2, 7):  # the tag byte and the length's varint
        body = n - header
        if 1 + len(varint(body)) == header:
            return length_delimited(2, b"f" * body)
    raise ValueError(n)


class LargeRequestsTest(testing.TestCase):
    def test_many_streams_of_4mib(self):
        """4 MiB requests on many streams at once"""
        connections, streams = 3, 8
        payload = request_of_size(LIMIT)
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            results, errors = [], []

            def one_connection():
                try:
                    client = h2.FlowClient(s.port)
                    for _ in range(streams):
                        client.start(GET_ENTITY, payload)
                    results.append(client.run(timeout=60))
                    client.close()
                except Exception as e:  # noqa: BLE001 -- collected and reported below
                    errors.append(e)

            start = time.monotonic()
            threads = [threading.Thread(target=one_connection) for _ in range(connections)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(90)
            took = time.monotonic() - start
            check(not errors, f"a connection failed: {errors}")
            statuses = [r[0] for res in results for r in res.values()]
            check(len(statuses) == connections * streams, f"{len(statuses)} of {connections * streams} calls finished")
            check(all(st == 0 for st in statuses), f"statuses {statuses}")
            # Buffers kept for the next large requests go back once they have been idle for a second.
            after = s.rss_kib()
            settle = time.monotonic() + 5
            while after - base > 32 * 1024 and time.monotonic() < settle:
                time.sleep(0.1)
                after = s.rss_kib()
            print(f"  {connections * streams} requests of {LIMIT} bytes answered in {took:.1f}s;"
                  f" RSS {base} KiB before, {after} KiB after")
            check_memory(after - base <= 32 * 1024, f"request buffers not given back: {base} -> {after} KiB")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_one_byte_over_the_limit(self):
        """one byte over the receive limit"""
        with servers.fault_server() as s:
            client = h2.FlowClient(s.port)
            over = client.start(GET_ENTITY, request_of_size(LIMIT + 1))
            at = client.start(GET_ENTITY, request_of_size(LIMIT))
            res = client.run(timeout=60)
            client.close()
            check(res[over][0] == RESOURCE_EXHAUSTED, f"over the limit: {res[over][:2]}")
            check(res[at][0] == 0, f"at the limit: {res[at][:2]}")

    def test_long_paths_echoed_in_status_messages_leave_nothing_behind(self):
        """long paths echoed in status messages leave nothing behind"""
        # An unknown service's status message quotes its 8 MiB name: each reply is one header block
        # of that size, which the loop serving it builds in its write buffer.
        connections = 8
        path = "/" + "s" * (8 << 20) + "/m"
        frames = h2.block_frames(1, h2.literal_block(h2.request_fields(path)))
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            ended = []

            def one_connection():
                c = h2.connect(s.port)
                c.send(frames)
                check(c.wait(lambda: c.finished(1), 60), "no status for the long path")
                ended.append(h2.result(c.streams[1])[0])
                c.close()

            errors = testing.in_threads(one_connection, connections, 90)
            check(not errors, f"a connection failed: {errors}")
            check(ended == [UNIMPLEMENTED] * connections, f"statuses {ended}")
            after = s.rss_settled(base + 16 * 1024)
            print(f"  {connections} status messages of 8 MiB; RSS {base} KiB before, {after} KiB after")
            check_memory(after - base <= 16 * 1024, f"write buffers kept their growth: {base} -> {after} KiB")


if __name__ == "__main__":
    testing.main()
