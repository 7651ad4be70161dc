"""The figures of h2load's closing summary, for the tests, make bench and make scale."""

import re

_UNITS = {"us": 1.0, "ms": 1000.0, "s": 1e6}


def parse(text):
    """req/s, the request counts (done, succeeded, failed, errored, timeout), the status classes
    (2xx, and non2xx for the rest), failures (all that did not succeed) and, where h2load prints
    it, the mean time for a request (mean_us); ValueError when the summary is not there."""
    m = re.search(r"finished in ([\d.]+)(us|ms|s), ([\d.]+) req/s", text)
    r = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", text)
    s = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    lat = re.search(r"time for request:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", text)
    if not (m and r and s):
        raise ValueError("h2load summary not found")
    total, started, done, ok, failed, errored, timeout = (int(x) for x in r.groups())
    s2, s3, s4, s5 = (int(x) for x in s.groups())
    res = {
        "rps": float(m.group(3)), "done": done, "succeeded": ok, "failed": failed, "errored": errored,
        "timeout": timeout, "non2xx": s3 + s4 + s5, "2xx": s2,
    }
    res["failures"] = failed + errored + timeout + res["non2xx"]
    if lat:
        res["mean_us"] = float(lat.group(5)) * _UNITS[lat.group(6)]
    return res
