#!/usr/bin/python3
"""Soak: one million calls over 32 connections of 32 concurrent streams each, none failing, with
the server's memory sampled before, during and after; once the load generator has gone it must be
back within a small margin of where it started. Prints the figures."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402
from connections_test import h2load, rss_margin_kib  # noqa: E402

CALLS = 1000000


class MillionCallsTest(testing.TestCase):
    def test_million_calls(self):
        """CALLS calls without a failure."""
        with servers.fault_server() as s:
            h2load(s.port, 20000, 32, 32)  # warm up every event loop
            time.sleep(0.5)
            before = s.rss_kib()
            sampler = procfs.Peaks(s.pid, interval=0.1)
            start = time.monotonic()
            res = h2load(s.port, CALLS, 32, 32)
            took = time.monotonic() - start
            peak = sampler.stop()["VmRSS"]
            check(res["done"] == CALLS and res["succeeded"] == CALLS and res["failed"] == 0 and res["errored"] == 0,
                    f"h2load: {res['text']}")
            check(res["2xx"] == CALLS, f"status codes: {res['text']}")
            # h2load sees HTTP statuses only; the gRPC status of a call after the run says the rest.
            status, msg, body = h2.one_call(s.port)
            check(status == 0 and body == b"", f"call after the run: {status} {msg} {body!r}")
            time.sleep(1.0)
            after = s.rss_kib()
            print(f"  {CALLS} calls in {took:.1f}s ({CALLS / took:.0f} calls/s), none failed;"
                  f" RSS before {before} KiB, peak during {peak} KiB, after {after} KiB"
                  f" (allowed {before + rss_margin_kib(before)} KiB)")
            check_memory(after <= before + rss_margin_kib(before), f"RSS did not come back: {before} -> {after} KiB")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
