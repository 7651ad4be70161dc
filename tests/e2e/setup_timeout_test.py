"""The 120-second connection set-up deadline, watched in real time (about two minutes).

Three servers on ephemeral ports, so this file runs beside the others; every client runs on
its own thread and all of them wait out the same two minutes together:
  - a silent client, with the severity at WARNING: disconnected 120 s after connecting, and
    exactly one WARNING line that carries the time-out;
  - the same at the default severity: disconnected alike, nothing written;
  - a client that sends only the preface: disconnected at 120 s, its line names the settings
    frame it never sent; and a client that completes set-up shortly before the deadline: it is
    served, and still served after the deadline has passed.
"""

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import GET_ENTITY  # noqa: E402
import servers  # noqa: E402
from servers import STAMP  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit  # noqa: E402

DEADLINE = 120.0
SLACK = 2.0
LATE = DEADLINE - 1.5  # when the late client completes its set-up
results = {}


def silent_until_closed(port, name, data=b""):
    """Connects, sends `data`, and waits for the server to close; records how long it took."""
    c = h2.H2Conn(port, handshake=False, timeout=DEADLINE + 10)
    start = time.monotonic()
    try:
        got = c.read_bytes(15, timeout=5)
        if data:
            c.send(data)
        frames = c.expect_close(timeout=DEADLINE + 10)
        results[name] = (time.monotonic() - start, got, frames, None)
    except Exception as e:  # noqa: BLE001 - reported by the case that reads the result
        results[name] = (time.monotonic() - start, None, [], e)
    finally:
        c.close()


def late_client(port, name):
    c = h2.H2Conn(port, handshake=False, timeout=10)
    start = time.monotonic()
    try:
        got = c.read_bytes(15, timeout=5)
        time.sleep(max(LATE - (time.monotonic() - start), 0))
        c.preface()
        c.settings()
        ack = c.read_frame()
        if not (isinstance(ack, h2.SettingsFrame) and "ACK" in ack.flags):
            raise h2.Violation("SETTINGS ACK expected, got %s" % h2.describe([ack]))
        first = c.response(c.call(GET_ENTITY, h2.grpc_frame())).code
        time.sleep(max(DEADLINE + 5 - (time.monotonic() - start), 0))
        second = c.response(c.call(GET_ENTITY, h2.grpc_frame())).code
        results[name] = (time.monotonic() - start, got, (first, second), None)
    except Exception as e:  # noqa: BLE001
        results[name] = (time.monotonic() - start, None, None, e)
    finally:
        c.close()


def result(name):
    took, got, extra, err = results[name]
    if err is not None:
        raise AssertionError("%s: %s: %s after %.1f s" % (name, type(err).__name__, err, took))
    eq(got, h2.SERVER_SETTINGS, "%s: greeting" % name)
    return took, extra


def check_closed_on_time(name):
    took, frames = result(name)
    eq(h2.describe(frames), "[]", "%s: frames before the close" % name)
    check(DEADLINE - SLACK <= took <= DEADLINE + SLACK, "%s: closed after %.1f s" % (name, took))
    print("      %s: closed after %.2f s" % (name, took))


def one_timeout_line(server, what):
    lines = server.stderr().splitlines()
    eq(len(lines), 1, "lines: %r" % lines)
    pattern = (r"WARNING: %s .*failed to create the connection transport.*: "
               r'connection error: desc = ".*%s.*timeout.*"' % (STAMP, what))
    check(re.fullmatch(pattern, lines[0]), "line %r, want %r" % (lines[0], pattern))


warn_silent = quiet_silent = warn_other = None


class SetupTimeoutTest(testing.TestCase):
    time_limit = 20.0

    @limit(DEADLINE + 20)
    def test_silent_client_at_warning(self):
        check_closed_on_time("silent, WARNING")
        one_timeout_line(warn_silent, "preface")

    @limit(1)
    def test_silent_client_at_default_severity(self):
        check_closed_on_time("silent, default")
        eq(quiet_silent.stderr(), "", "stderr at the default severity")

    @limit(1)
    def test_preface_only_client(self):
        check_closed_on_time("preface only")
        one_timeout_line(warn_other, "settings")

    @limit(1)
    def test_late_set_up_is_served_without_deadline(self):
        took, codes = result("late")
        eq(codes, (0, 0), "statuses before and after the deadline")
        check(took >= DEADLINE + 5, "second call at %.1f s" % took)


def setUpModule():
    # The clients run at once, each against the server its case reads, since each waits for
    # the set-up deadline; the cases then check what they recorded.
    global warn_silent, quiet_silent, warn_other
    warn_silent = servers.test_server({"INVENTORY_LOG_SEVERITY": "WARNING"})
    quiet_silent = servers.test_server()
    warn_other = servers.test_server({"INVENTORY_LOG_SEVERITY": "WARNING"})
    threads = [
        threading.Thread(target=silent_until_closed, args=(warn_silent.port, "silent, WARNING")),
        threading.Thread(target=silent_until_closed, args=(quiet_silent.port, "silent, default")),
        threading.Thread(target=silent_until_closed, args=(warn_other.port, "preface only", h2.PREFACE)),
        threading.Thread(target=late_client, args=(warn_other.port, "late")),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE + 30)
    time.sleep(0.2)  # the last lines


def tearDownModule():
    for s in (warn_silent, quiet_silent, warn_other):
        s.stop()


if __name__ == "__main__":
    testing.main()
