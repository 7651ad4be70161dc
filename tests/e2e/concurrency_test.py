"""Calls run at the same time: a slow handler holds up neither another call on its connection
nor a call on another connection, and a handler whose client goes away still runs to its end
while nothing more is sent for it. Cases run one after another, since they time each other."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import DO, GET_ENTITY, reply, request  # noqa: E402
import servers  # noqa: E402
from servers import wait_for  # noqa: E402
import testing  # noqa: E402
from testing import check, eq  # noqa: E402

server = None
SLOW_MS = 1500
# A fast call must be answered well inside the slow one's time.
FAST_LIMIT = 0.5


def conn(**kw):
    return h2.H2Conn(server.port, **kw)


def do(kind, id=""):
    return h2.grpc_frame(request(kind, id))


def counter(key):
    with conn() as c:
        r = c.response(c.call(DO, do("getcount", key)))
        eq(r.code, 0, "getcount status")
        return int(reply(r.messages()[0][1]).entity.id)


class ConcurrencyTest(testing.TestCase):
    time_limit = 20.0

    def test_fast_call_beside_slow_one_same_connection(self):
        with conn() as c:
            start = time.monotonic()
            slow = c.call(DO, do("sleep:%d" % SLOW_MS))
            time.sleep(0.05)  # the slow handler is running
            fast = c.call(GET_ENTITY, h2.grpc_frame())
            r = c.collect([fast])
            fast_done = time.monotonic() - start
            eq(r[fast].code, 0, "fast call")
            check(not any(f.stream_id == slow for f in r[None]), "nothing of the slow call yet: %s" % h2.describe(r[None]))
            check(fast_done < FAST_LIMIT, "fast call answered after %.2f s" % fast_done)
            rs = c.collect([slow], timeout=5)
            slow_done = time.monotonic() - start
            eq(rs[slow].code, 0, "slow call")
            check(slow_done >= SLOW_MS / 1000 - 0.05, "slow call answered after %.2f s" % slow_done)

    def test_fast_call_beside_slow_one_other_connection(self):
        with conn() as a, conn() as b:
            start = time.monotonic()
            slow = a.call(DO, do("sleep:%d" % SLOW_MS))
            time.sleep(0.05)
            for _ in range(5):
                sid = b.call(DO, do(""))
                eq(b.response(sid).code, 0, "fast call")
            took = time.monotonic() - start
            check(took < FAST_LIMIT, "five fast calls took %.2f s" % took)
            eq(a.response(slow, timeout=5).code, 0, "slow call")

    def test_many_slow_calls_overlap(self):
        # 16 handlers of 1 s on one connection and 16 on another: together well under 2 s, not 32 s.
        with conn() as a, conn() as b:
            start = time.monotonic()
            ids_a = [a.call(DO, do("sleep:1000")) for _ in range(16)]
            ids_b = [b.call(DO, do("sleep:1000")) for _ in range(16)]
            ra = a.collect(ids_a, timeout=10)
            rb = b.collect(ids_b, timeout=10)
            took = time.monotonic() - start
            eq([ra[i].code for i in ids_a] + [rb[i].code for i in ids_b], [0] * 32, "statuses")
            check(took < 2.0, "32 one-second calls took %.2f s" % took)

    def test_many_connections_at_once(self):
        # 48 clients on threads, each with its own connection and ten calls in flight together.
        errors = []

        def client(i):
            try:
                with conn() as c:
                    ids = [c.call(DO, do("count", "many-%d" % os.getpid())) for _ in range(10)]
                    r = c.collect(ids, timeout=10)
                    if [r[s].code for s in ids] != [0] * 10:
                        errors.append("client %d: %r" % (i, [r[s].summary() for s in ids]))
            except Exception as e:  # noqa: BLE001 - collected and reported below
                errors.append("client %d: %s: %s" % (i, type(e).__name__, e))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(48)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        eq(errors, [], "client failures")
        eq(counter("many-%d" % os.getpid()), 480, "handler runs")

    def test_reset_during_handler(self):
        key = "reset-%d" % os.getpid()
        with conn() as c:
            sid = c.call(DO, do("sleep:600", key), end_stream=False)
            time.sleep(0.1)
            c.rst(sid, h2.CANCEL)
            # Well past the handler's end: nothing on that stream, the connection still serves.
            frames, closed = c.frames_for(1.0)
            eq(([h2.describe([f]) for f in frames if f.stream_id == sid], closed), ([], False), "after the reset")
            eq(c.response(c.call(GET_ENTITY, h2.grpc_frame())).code, 0, "next call")
        # The handler ran to its end all the same.
        eq(wait_for(lambda: counter(key) == 1, 2), True, "handler finished (counter %d)" % counter(key))

    def test_client_gone_during_handler(self):
        key = "gone-%d" % os.getpid()
        c = conn()
        c.call(DO, do("sleep:400", key))
        time.sleep(0.1)
        c.close()
        eq(wait_for(lambda: counter(key) == 1, 2), True, "handler finished (counter %d)" % counter(key))
        with conn() as d:
            eq(d.response(d.call(GET_ENTITY, h2.grpc_frame())).code, 0, "server still serves")

    def test_interleaved_replies_on_one_connection(self):
        # Big replies on several streams at once share the connection round-robin; each arrives whole.
        with conn() as c:
            c.window_update(0, 1 << 24)
            sizes = [50000, 120000, 3000, 70000]
            ids = []
            for n in sizes:
                sid = c.call(DO, do("big:%d" % n))
                c.window_update(sid, 1 << 20)
                ids.append(sid)
            r = c.collect(ids, timeout=10)
            for sid, n in zip(ids, sizes):
                eq(r[sid].code, 0, "status of stream %d" % sid)
                eq(len(reply(r[sid].messages()[0][1]).facts[0].value), n, "value size on stream %d" % sid)


testing.module_server(globals(), servers.test_server)


if __name__ == "__main__":
    testing.main(workers=1)
