"""Handlers that block take threads, but only up to a cap: the loop monitor hands a stalled loop
to a parked thread, or makes one while the process has fewer than the cap beyond one per loop. A
burst of slow handlers leaves at most that many threads, later bursts reuse them, and below the
cap a slow handler still delays no call on another connection. The server runs on two CPUs (two
event loops), so the cap is known: Loop::kMinSpareThreads (32) beyond the loops' own threads."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import DO, GET_ENTITY, request  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit  # noqa: E402

CPUS = set(sorted(os.sched_getaffinity(0))[:2])
# max(Loop::kMinSpareThreads, Loop::kSpareThreadsPerLoop * loops) for one or two loops.
SPARE_CAP = 32

server = None
base_threads = None
after_first = None


def peak_threads():
    """Samples the server's thread count every few milliseconds while in its `with` block."""
    return procfs.Peaks(server.pid, ("Threads",), interval=0.002)


def slow_burst(calls, connections, ms):
    """`calls` handlers that sleep `ms` each, spread over `connections`; returns their statuses."""
    conns = [h2.H2Conn(server.port) for _ in range(connections)]
    try:
        ids = [[] for _ in conns]
        for i in range(calls):
            k = i % connections
            ids[k].append(conns[k].call(DO, h2.grpc_frame(request("sleep:%d" % ms))))
        codes = []
        for c, sids in zip(conns, ids):
            r = c.collect(sids, timeout=30)
            codes += [r[s].code for s in sids]
        return codes
    finally:
        for c in conns:
            c.close()


class HandoffThreadsTest(testing.TestCase):
    time_limit = 20.0

    @limit(30)
    def test_burst_beyond_the_cap_leaves_at_most_the_cap(self):
        global after_first
        calls = 3 * SPARE_CAP
        start = time.monotonic()
        with peak_threads() as p:
            codes = slow_burst(calls, 8, 300)
        took = time.monotonic() - start
        eq(codes, [0] * calls, "statuses")
        after_first = server.threads()
        print("  threads: %d at rest, %d at the peak of %d slow calls, %d after (%.2f s)"
              % (base_threads, p.peak["Threads"], calls, after_first, took))
        check(p.peak["Threads"] <= base_threads + SPARE_CAP,
              "%d threads at the peak, more than %d + the cap of %d" % (p.peak["Threads"], base_threads, SPARE_CAP))

    @limit(30)
    def test_later_bursts_reuse_the_threads(self):
        check(after_first is not None, "the first burst did not run")
        for round_ in range(2):
            with peak_threads() as p:
                codes = slow_burst(2 * SPARE_CAP, 8, 200)
            eq(codes, [0] * (2 * SPARE_CAP), "statuses")
            print("  burst %d: peak %d threads, %d after" % (round_ + 2, p.peak["Threads"], server.threads()))
            check(p.peak["Threads"] <= after_first, "burst %d grew the threads from %d to %d" % (round_ + 2, after_first, p.peak["Threads"]))

    def test_slow_handlers_below_the_cap_do_not_delay_a_probe(self):
        # Half the cap of 1.5-second handlers, on the parked threads of the bursts above.
        result = {}

        def slow():
            result["codes"] = slow_burst(SPARE_CAP // 2, 4, 1500)

        t = threading.Thread(target=slow)
        start = time.monotonic()
        t.start()
        time.sleep(0.15)  # every slow handler has started and its loop has moved on
        worst = 0.0
        for _ in range(4):
            begun = time.monotonic()
            with h2.H2Conn(server.port) as c:
                for _ in range(3):
                    eq(c.response(c.call(GET_ENTITY, h2.grpc_frame())).code, 0, "probe call")
            worst = max(worst, time.monotonic() - begun)
        probes_done = time.monotonic() - start
        t.join(10)
        eq(result.get("codes"), [0] * (SPARE_CAP // 2), "slow statuses")
        print("  slowest probe connection (set-up and three calls): %.1f ms" % (worst * 1000))
        check(probes_done < 1.2, "the probes ended %.2f s after the slow handlers began" % probes_done)
        check(worst < 0.5, "a probe connection took %.2f s beside the slow handlers" % worst)


def note_base_threads(server):
    global base_threads
    with h2.H2Conn(server.port) as c:
        eq(c.response(c.call(GET_ENTITY, h2.grpc_frame())).code, 0, "first call")
    base_threads = server.threads()


testing.module_server(globals(), lambda: servers.test_server(cpus=CPUS), after_start=note_base_threads)


if __name__ == "__main__":
    testing.main()
