#!/usr/bin/python3
"""A well-behaved client beside attackers that each keep within their own limits: requests whose
16.7 MB path is quoted into their status message, rapid reset spread over hundreds of
connections, and well-formed 4 MiB uploads on many connections. The server runs on two CPUs (two
event loops, as it was attacked); the client makes one small call every 20 ms on a connection of
its own, on the attacker's event loop where the attacker has one connection. Every call of the
client must be answered, and promptly: a loop that one connection's work holds for a second, or
that many connections keep busy in turn, delays each call that waits on it."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import attack  # noqa: E402  (make attack's clients: the same attacks, scaled to a test)
import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_latency, check_memory  # noqa: E402

# What a probe call may take at its 99th percentile beside an attack: five times the 50 ms of the
# target, for a machine of two CPUs that also runs the attackers (and other tests). A loop that
# one connection's work holds, or that many keep busy in turn, shows hundreds of milliseconds.
P99_MS = 250.0
# Beside uploads, whose decoding competes with the loop for its CPU and nothing else: twice the
# target. A loop that must wait for the CPU behind them shows a p50 above 10 ms and a p99 above 100.
UPLOADS_P99_MS = 100.0
# A sanitizer build does each call's work several times slower: there the cases make less load,
# check what is answered, and only report the latencies.
SANITIZED = servers.SANITIZED


def split_cpus():
    """The server's one CPU (one event loop, which every connection shares) and the CPUs of the
    attackers and the probe: the rest, or the same one on a machine that has only one."""
    mine = sorted(os.sched_getaffinity(0))
    return mine[:1], mine[1:] or mine


def beside(server, fn, args_list, timeout, cpus):
    """Runs fn(*args) in one process each (attack.in_processes) while a LatencyProbe calls; returns
    (the probe's figures, the attackers' results). The attackers run on `cpus`, at the lowest
    priority: the probe, on the same CPUs, is not held up by their own work, which leaves the
    server's loop waiting on nothing but the server."""
    def attacker(*args):
        os.nice(19)
        os.sched_setaffinity(0, cpus)
        return fn(*args)

    probe = h2.LatencyProbe(server.port)
    results = attack.in_processes(attacker, args_list, timeout=timeout)
    stats = probe.finish()
    errors = [r["error"] for r in results if "error" in r]
    check(not errors, f"an attacker failed: {errors}")
    return stats, results


def report(what, stats, bound=P99_MS):
    print(f"  {what}: {stats['calls']} probe calls, {stats['failed']} failed,"
          f" p50 {stats['p50']:.1f} / p99 {stats['p99']:.1f} / max {stats['max']:.1f} ms")
    check(stats["failed"] == 0, f"{what}: {stats['failed']} probe calls failed: {stats['failures']}")
    check_latency(stats["p99"] <= bound, f"{what}: probe p99 {stats['p99']:.0f} ms (max {stats['max']:.0f} ms),"
                                         f" bound {bound:.0f} ms")


class NeighboursTest(testing.TestCase):
    time_limit = 120.0

    def test_quoted_long_paths_do_not_stall_their_loop(self):
        """16.7 MB paths quoted into status messages do not stall their loop"""
        # One request a second for 3 s whose path of bytes 0x80 names no service: its status
        # message quotes the path, four characters a byte (~64 MiB). The attacker reads it all; at
        # the lowest priority beside other busy tests that can take it many seconds, so it may
        # wait up to 40 s for each answer, and sends its next request only once it has one.
        if SANITIZED:
            # Seen under AddressSanitizer: the block is refused ("header block exceeds the
            # server's memory for requests") and its connection closed, so no path is quoted.
            raise unittest.SkipTest("a sanitizer build does not take a 16.7 MB header block")
        server_cpus, others = split_cpus()
        # Verbose warnings on: a connection the server closes says why on standard error.
        verbose = {"INVENTORY_LOG_SEVERITY": "WARNING", "INVENTORY_LOG_VERBOSITY": "2"}
        with servers.fault_server(cpus=server_cpus, env=verbose) as s:
            h2.timed_call(s.port)
            stats, res = beside(s, attack.long_path_connection, [(s.port, 3.0, 40.0, True)], 100, others)
            answered, asked = res[0]["counts"].get("headers", 0), res[0]["requests"]
            check(answered == asked, f"{answered} of {asked} long-path requests answered (the attacker saw {res[0]};"
                                      f" the server alive: {s.alive()}, its stderr: {s.stderr()[-400:]!r})")
            report(f"{asked} quoted 16.7 MB paths", stats)
            check(s.alive(), "the server died")

    def test_rapid_reset_over_many_connections(self):
        """rapid reset spread over 300 connections, each within its own allowance"""
        # 300 connections, each opening and resetting up to 8,000 calls a second (its allowance
        # is 10,000), for 3 s: more than the loop can take, so what counts is how it shares.
        servers.raise_nofile(4096)
        server_cpus, others = split_cpus()
        with servers.fault_server(cpus=server_cpus) as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            rate = 800 if SANITIZED else 8000
            stats, res = beside(s, attack.paced_flood_process, [(s.port, 150, 3.0, rate, "reset")] * 2, 90, others)
            units = sum(r["units"] for r in res)
            report(f"{units} calls opened and reset on 300 connections", stats)
            check(s.alive(), "the server died")
            check(h2.one_call(s.port)[0] == 0, "a call after the attackers left")
            after = s.rss_settled(base + 16 * 1024, 10)
            check_memory(after - base <= 16 * 1024, f"RSS after the attackers left: {base} -> {after} KiB")

    def test_4mib_uploads_beside_small_calls(self):
        """well-formed 4 MiB uploads on 16 connections beside small calls"""
        # Each upload is 524,288 short fact names: its decoding takes many milliseconds, so every
        # one is handed to another thread, and 64 in flight compete with the loop for its CPU.
        server_cpus, others = split_cpus()
        conns, uploads = (8, 4) if SANITIZED else (16, 8)
        with servers.fault_server(cpus=server_cpus) as s:
            h2.timed_call(s.port)
            args = (s.port, uploads, attack.FOUR_MIB, attack.FACT_UNIT, 4)
            stats, res = beside(s, attack.uploads_connection, [args] * conns, 110, others)
            codes = attack.merge_codes(res)
            check(codes == f"grpc-status 0×{conns * uploads}", f"the uploads: {codes}")
            report(f"{conns * uploads} uploads of 4 MiB on {conns} connections, 4 at a time", stats, UPLOADS_P99_MS)
            check(s.alive(), "the server died")


if __name__ == "__main__":
    testing.main()
