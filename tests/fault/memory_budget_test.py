#!/usr/bin/python3
"""The real binary (port 50051) under a limited address space, as `prlimit --as` would start it:
it sizes its request memory budget from the limit and stays within it under clients that ask for
more. Calls it cannot take end with RESOURCE_EXHAUSTED, no allocation failure ends the process,
a client on another connection is served, and the memory goes back once the clients leave."""
import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import attack  # noqa: E402  (make attack's open header blocks within credit)
import h2client as h2  # noqa: E402
from messages import GET_ENTITY, length_delimited, varint  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

RESOURCE_EXHAUSTED = 8
OUT_OF_MEMORY = "grpc: server out of memory for requests"
LIMIT = 4194304  # the receive limit
# Another program may hold port 50051 for minutes (a benchmark, say): one wait for the whole
# file, inside the test's time-out; past it the case fails.
servers.port_wait(per_start=480.0, total=480.0, fail=True)


def limited_server(space):
    if servers.SANITIZED:
        # The sanitizers' runtimes reserve terabytes of shadow memory: no address-space limit fits.
        raise unittest.SkipTest("address-space limits do not apply under a sanitizer")
    return servers.binary(malloc_trim=True, address_space=space)


def arenas():
    """What glibc reserves for the heaps of the server's allocating threads (one loop per CPU,
    the accept thread and the monitor): 64 MiB of address space each."""
    return (len(os.sched_getaffinity(0)) + 2) * (64 << 20)


HEAP = 64 << 20  # an arena's reservation


def arena_bytes(pid):
    """The address space of the arenas the server has reserved so far: anonymous regions of 64 MiB
    on a 64 MiB boundary, writable from their start and inaccessible past what is in use."""
    total, open_start, open_end = 0, None, None
    for parts in procfs.maps(pid):
        start, end = (int(x, 16) for x in parts[0].split("-"))
        anonymous = len(parts) == 5 and parts[4] == "0"
        if anonymous and parts[1] == "---p" and open_start is not None and start == open_end \
                and end - open_start == HEAP:
            total += HEAP
            open_start = None
            continue
        open_start = None
        if not anonymous or parts[1] != "rw-p" or start % HEAP:
            continue
        if end - start == HEAP:
            total += HEAP
        elif end - start < HEAP:
            open_start, open_end = start, end
    return total


def budget_of(server, address_space):
    """The budget the server derived at start: half of the address space it had left, less the
    allocator's arenas (counted by reservation, whether a thread has made its own yet or not)."""
    return (address_space - ((procfs.vm_size_kib(server.pid) << 10) - arena_bytes(server.pid)) - arenas()) // 2


def check_refusals(results):
    """Every call ended OK or with RESOURCE_EXHAUSTED for lack of memory; returns (ok, refused)."""
    ok = refused = 0
    for status, message in results:
        if status == 0:
            ok += 1
        elif status == RESOURCE_EXHAUSTED and message.startswith(OUT_OF_MEMORY):
            refused += 1
        else:
            raise AssertionError(f"a call ended with {status} {message!r}")
    return ok, refused


def request_of_size(n):
    """A GetEntityRequest of exactly n encoded bytes: one include_facts string fills it."""
    for header in range(2, 7):
        body = n - header
        if 1 + len(varint(body)) == header:
            return length_delimited(2, b"f" * body)
    raise ValueError(n)


def run_clients(port, connections, streams, payload, timeout=120):
    """`connections` h2 clients, each with `streams` calls of `payload` at once; (status, message) each."""
    results, errors = [], []

    def one():
        try:
            client = h2.FlowClient(port)
            for _ in range(streams):
                client.start(GET_ENTITY, payload)
            results.extend(r[:2] for r in client.run(timeout=timeout).values())
            client.close()
        except Exception as e:  # noqa: BLE001 -- collected and reported below
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 30)
    check(not errors, f"a connection failed: {errors}")
    check(len(results) == connections * streams, f"{len(results)} of {connections * streams} calls finished")
    return results


class MemoryBudgetTest(testing.TestCase):
    def test_memory_of_many_idle_streams_goes_back_when_their_connection_ends(self):
        """the memory of many idle streams goes back when their connection ends"""
        # 100,000 streams opened with a header block each and never ended: some 200 MiB of stream
        # records in small blocks, which the allocator would keep once freed unless asked to return it.
        with servers.binary(malloc_trim=True) as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            c = h2.connect(s.port)
            n = 100_000
            for first in range(0, n, 5000):
                c.send(b"".join(h2.headers_frame(2 * i + 1) for i in range(first, min(first + 5000, n))))
                c.read_some(0)
            c.send(h2.ping_frame(b"held-one"))
            # The PING's ACK comes once every header block before it has been taken in.
            check(c.wait(lambda: (1, b"held-one") in c.pings, 60), "the streams were not taken")
            held = s.rss_kib()
            check(held - base > 100 * 1024, f"the streams hold only {(held - base) >> 10} MiB: nothing to give back")
            c.close()
            check(h2.one_call(s.port)[0] == 0, "a call after the client left")
            after = s.rss_settled(base + 16 * 1024)
            print(f"  {n} idle streams: RSS {base} -> {held} held -> {after} KiB after their connection ended")
            check_memory(after - base <= 16 * 1024, f"RSS after the client left: {base} -> {after} KiB")

    def test_announced_lengths_cost_nothing_until_their_bytes_come(self):
        """announced lengths cost nothing until their bytes come"""
        # 17 connections x 60 streams, each a 5-byte prefix announcing a 4 MiB or a 64 KiB message
        # and nothing more: 4 GB announced, 5 KB sent per connection. Only what arrives is charged,
        # so no stream is refused and a client on another connection makes 128 KiB calls as ever.
        space = 2 << 30
        with limited_server(space) as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            conns = []
            for _ in range(17):
                c = h2.connect(s.port)
                batch = bytearray()
                for i in range(60):
                    sid = 2 * i + 1
                    n = LIMIT if i % 2 == 0 else 64 << 10
                    batch += h2.headers_frame(sid) + h2.data_frame(sid, b"\x00" + struct.pack(">I", n), end_stream=False)
                c.send(bytes(batch))
                conns.append(c)
            time.sleep(0.5)
            check(s.alive(), f"the server died: {s.stderr()[-300:]!r}")
            results = run_clients(s.port, 1, 20, request_of_size(128 << 10))
            codes = [r[0] for r in results]
            check(codes == [0] * 20, f"128 KiB calls beside the announcements: {codes}")
            for c in conns:
                c.read_some(0.05)
                finished = [sid for sid in c.streams if c.finished(sid)]
                check(not finished, f"announced streams were answered or refused: {finished[:5]}")
            held = s.rss_kib()
            check_memory(held - base <= 32 * 1024, f"RSS while 4 GB were announced: {base} -> {held} KiB")
            print(f"  1020 announced streams: none refused, 20 calls of 128 KiB answered; RSS {base} -> {held} KiB")
            for c in conns:
                c.close()
            time.sleep(0.3)
            check(s.alive(), "the server died after the clients left")
            check(h2.one_call(s.port)[0] == 0, "a call after the clients left")
            after = s.rss_settled(base + 16 * 1024)
            check_memory(after - base <= 16 * 1024, f"RSS after the clients left: {base} -> {after} KiB")

    def test_open_header_blocks_within_credit_leave_room_for_calls(self):
        """open header blocks within their credit leave room for other calls"""
        # 64 connections each keep a request header block open: HEADERS, then CONTINUATION frames
        # of one-byte references to a 230-byte table entry, 15.4 MiB decoded, and no end. Each
        # stays within what its wire bytes buy (256 decoded bytes a byte); together they ask for
        # about 1 GB, more than twice the budget. A client on another connection is served as
        # ever, and what they hold stays within the budget.
        space = arenas() + (960 << 20)
        conns = 64
        with limited_server(space) as s:
            budget = budget_of(s, space)
            h2.timed_call(s.port)
            base = s.rss_kib()
            sampler = procfs.Peaks(s.pid)
            head = h2.literal_block(h2.request_fields(GET_ENTITY, authority="127.0.0.1")) + attack.credit_entry()
            clients = [h2.connect(s.port) for _ in range(conns)]
            for c in clients:
                c.send(h2.raw_frame(h2.TYPE_HEADERS, 0, 1, head))
            for frame in attack.credit_frames(1):
                for c in clients:
                    if not c.closed:
                        c.send(frame)
                    c.read_some(0)
            time.sleep(0.5)
            check(s.alive(), f"the server died: {s.stderr()[-300:]!r}")
            results = run_clients(s.port, 1, 20, request_of_size(128 << 10))
            held = s.rss_kib()
            peak = sampler.stop()["VmRSS"]
            print(f"  {conns} open blocks within credit: budget {budget >> 20} MiB;"
                  f" 128 KiB calls beside them {[r[0] for r in results]}; RSS {base} -> {held} held, peak {peak} KiB")
            check([r[0] for r in results] == [0] * 20, f"128 KiB calls beside the open blocks: {results[:3]}")
            check_memory((peak - base) << 10 <= budget, f"peak RSS {peak - base} KiB over the budget {budget >> 10} KiB")
            for c in clients:
                c.close()
            check(h2.one_call(s.port)[0] == 0, "a call after the clients left")
            after = s.rss_settled(base + 16 * 1024)
            check_memory(after - base <= 16 * 1024, f"RSS after the clients left: {base} -> {after} KiB")

    def test_4mib_requests_interleaved_stay_within_the_budget(self):
        """4 MiB requests interleaved stay within the budget"""
        # 6 connections x 30 streams of 4 MiB requests, sent interleaved frame by frame and all held
        # open one byte short of their end: 720 MiB in flight at once, more than the budget of
        # about 400 MiB that 960 MiB of address space past the arenas leaves (2 GiB in all on 15
        # CPUs). What the server cannot buffer it refuses at the prefix.
        space = arenas() + (960 << 20)
        conns, streams = 6, 30
        body = request_of_size(LIMIT)
        with limited_server(space) as s:
            budget = budget_of(s, space)
            h2.timed_call(s.port)
            base = s.rss_kib()
            sampler = procfs.Peaks(s.pid)
            clients = [h2.connect(s.port) for _ in range(conns)]
            sids = [2 * i + 1 for i in range(streams)]
            for c in clients:
                c.send(b"".join(h2.headers_frame(sid) + h2.data_frame(sid, b"\x00" + struct.pack(">I", LIMIT), end_stream=False)
                                for sid in sids))
            time.sleep(0.3)
            for c in clients:
                c.read_some(0.2)
            frame = 16384
            for off in range(0, LIMIT - 1, frame):
                chunk = body[off:min(off + frame, LIMIT - 1)]
                for c in clients:
                    c.send(b"".join(h2.data_frame(sid, chunk, end_stream=False) for sid in sids if not c.finished(sid)))
                    c.read_some(0)
            held = s.rss_kib()
            for c in clients:
                c.send(b"".join(h2.data_frame(sid, body[LIMIT - 1:]) for sid in sids if not c.finished(sid)))
            for c in clients:
                check(c.wait(lambda: all(c.finished(sid) for sid in sids), 60),
                      f"calls left unanswered; the server alive: {s.alive()}, its stderr: {s.stderr()[-400:]!r}")
            peak = sampler.stop()["VmRSS"]
            check(s.alive(), f"the server died: {s.stderr()[-300:]!r}")
            ok, refused = check_refusals([h2.result(c.streams[sid])[:2] for c in clients for sid in sids])
            check(ok >= 16, f"only {ok} of {conns * streams} calls answered")
            check(refused > 0, "the budget did not bind")
            for c in clients:
                c.close()
            check(h2.one_call(s.port)[0] == 0, "a call after the clients left")
            after = s.rss_settled(base + 16 * 1024)
            print(f"  {conns * streams} requests of 4 MiB held open: {ok} answered, {refused} refused;"
                  f" budget {budget >> 20} MiB; RSS {base} -> {held} held, peak {peak} -> {after} KiB")
            check_memory((peak - base) << 10 <= budget, f"peak RSS {peak - base} KiB over the budget {budget >> 10} KiB")
            check_memory(after - base <= 16 * 1024, f"RSS after the clients left: {base} -> {after} KiB")

    def test_empty_repeated_elements_are_charged_before_decoding(self):
        """empty repeated elements are charged before decoding"""
        # 4 MiB of "12 00": two million empty strings, each a vector slot of 32 bytes while decoded.
        space = 2 << 30
        payload = b"\x12\x00" * (LIMIT // 2)
        with limited_server(space) as s:
            budget = budget_of(s, space)
            h2.timed_call(s.port)
            base = s.rss_kib()
            sampler = procfs.Peaks(s.pid)
            results = run_clients(s.port, 4, 4, payload)
            peak = sampler.stop()["VmRSS"]
            check(s.alive(), f"the server died: {s.stderr()[-300:]!r}")
            ok, refused = check_refusals(results)
            check(ok >= 1, f"no call was answered ({refused} refused)")
            check(h2.one_call(s.port)[0] == 0, "a call after the clients left")
            after = s.rss_settled(base + 16 * 1024)
            print(f"  16 requests of 2M empty elements: {ok} answered, {refused} refused; budget {budget >> 20} MiB;"
                  f" RSS {base} -> peak {peak} -> {after} KiB")
            check_memory((peak - base) << 10 <= budget, f"peak RSS {peak - base} KiB over the budget {budget >> 10} KiB")
            check_memory(after - base <= 16 * 1024, f"RSS after the clients left: {base} -> {after} KiB")

    def test_unread_status_messages_count_against_the_budget(self):
        """unread status messages count against the budget"""
        # A status message quotes the path of an unknown service: a path of 16 MB of 0x80 bytes
        # makes a reply of tens of MiB. Clients that never read leave such replies unsent; what
        # they hold is charged, so a client that goes on sending such requests passes its share
        # and is disconnected, replies the budget cannot hold are refused (RST_STREAM), and the
        # total stays within the budget however many clients there are.
        space = arenas() + (2 << 30)
        conns, calls = 8, 4

        with limited_server(space) as s:
            budget = budget_of(s, space)
            h2.timed_call(s.port)
            base = s.rss_kib()
            socks, errors = h2.never_reading_clients(s.port, conns, calls)
            check(not errors, f"a client failed: {errors}")
            time.sleep(1.0)
            held = s.rss_kib()
            check(s.alive(), f"the server died: {s.stderr()[-300:]!r}")
            # Unread replies are held past the budget's last eighth, which keeps new calls' records
            # free of request memory only: while the budget is full, a new stream anywhere may be
            # refused (REFUSED_STREAM, which a client retries), and is answered once they go.
            status, msg, _ = h2.one_call(s.port)
            check(status == 0 or msg == "reset 7", f"a call on another connection: {status} {msg!r}")
            for sock in socks:
                sock.close()
            # A loop may still be building replies from blocks it had read (about 0.4 s each) when
            # their client leaves: the memory goes back once it gets there, almost always at once.
            after = s.rss_settled(base + 16 * 1024, 30)
            status, msg, _ = h2.one_call(s.port)
            check(status == 0, f"a call after the clients left: {status} {msg!r}")
            print(f"  {conns} clients x {calls} unread 64 MiB status messages: budget {budget >> 20} MiB;"
                  f" RSS {base} -> {held} held -> {after} KiB")
            # Past the budget: what the last streams admitted add (their trailers and one unsent block each).
            slack = 3 * (64 << 20)
            check_memory((held - base) << 10 <= budget + slack,
                         f"unread replies held {(held - base) >> 10} MiB against a budget of {budget >> 20} MiB")
            check_memory(after - base <= 16 * 1024, f"RSS after the clients left: {base} -> {after} KiB")


if __name__ == "__main__":
    testing.main()
