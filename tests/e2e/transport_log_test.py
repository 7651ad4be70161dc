"""The transport's log lines: written only at verbosity 2 or more and at the selected severities,
each naming what happened; the HTTP/2 debug switch's standard-log lines."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import GET_ENTITY  # noqa: E402
import servers  # noqa: E402
from servers import wait_for  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, table  # noqa: E402

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
VERBOSE_INFO = {"INVENTORY_LOG_SEVERITY": "INFO", "INVENTORY_LOG_VERBOSITY": "2"}


def lines_of(tool):
    return tool.stderr().splitlines()


def provoke(port):
    """A connection that causes one line of each kind the client can cause, in order."""
    with h2.H2Conn(port) as c:
        c.priority(1)  # an unhandled frame
        c.window_update(7, 0)  # a stream fault
        ok = c.call(GET_ENTITY, h2.grpc_frame())
        c.response(ok)
        c.headers(2, h2.request_fields(GET_ENTITY))  # an illegal stream id: the connection closes
        c.expect_close()


def pings_until_goaway(port):
    with h2.H2Conn(port) as c:
        for _ in range(4):  # the first never strikes; the fourth is the third strike
            c.ping()
        c.expect_close()


def small_header_limit(port):
    with h2.H2Conn(port, settings={0x6: 10}) as c:
        sid = c.call(GET_ENTITY, h2.grpc_frame())
        c.frames_until(lambda f: isinstance(f, h2.RstStreamFrame) and f.stream_id == sid)


WANT = [
    ("ERROR", r"transport: ignored an unhandled frame: \[FrameHeader PRIORITY .*stream=1 .*\]"),
    ("WARNING", r"transport: stream error on stream 7, code 1: .*WINDOW_UPDATE.*"),
    ("ERROR", r"transport: received an illegal stream id: 2"),
    ("INFO", r"transport: the writer stopped because the connection was closed: transport is closing"),
    ("ERROR", r"transport: Got too many pings from the client, closing the connection\."),
    ("ERROR", r"transport: the writer stopped: transport: Connection closing"),
    ("ERROR", r"header list size to send violates the maximum size \(10 bytes\) set by client"),
    ("WARNING", r"transport: failed to read a frame: read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: "
                r"use of closed network connection"),
]
READ_CLOSED = WANT[-1]


def run_all(port):
    provoke(port)
    pings_until_goaway(port)
    small_header_limit(port)


def stamped(severity, pattern):
    return re.compile(r"^%s: %s %s$" % (severity, STAMP, pattern))


class TransportLogTest(testing.TestCase):
    time_limit = 20.0

    def test_verbose_lines_name_each_event(self):
        with servers.test_server(VERBOSE_INFO) as s:
            run_all(s.port)
            time.sleep(0.3)
            got = lines_of(s)
            for severity, pattern in WANT:
                rx = re.compile(r"^%s: %s %s$" % (severity, STAMP, pattern))
                check(any(rx.match(line) for line in got), "no %s line %r in %r" % (severity, pattern, got))

    @table([
        ("illegal stream id", provoke, ("ERROR", r"transport: received an illegal stream id: 2"),
         ("INFO", r"transport: the writer stopped because the connection was closed: transport is closing")),
        ("closing GOAWAY", pings_until_goaway, ("ERROR", r"transport: Got too many pings from the client, closing the connection\."),
         ("ERROR", r"transport: the writer stopped: transport: Connection closing")),
    ])
    def test_server_closes_then_the_reader_finds_the_socket_closed(self, client, cause, writer):
        # The closer's line, the writer's, then the reader's failed read, once, on that connection.
        with servers.test_server(VERBOSE_INFO) as s:
            client(s.port)
            def once_read_failed():
                got = lines_of(s)
                return got if any(stamped(*READ_CLOSED).match(line) for line in got) else None

            got = wait_for(once_read_failed, 3) or lines_of(s)
            at = [i for i, line in enumerate(got) if stamped(*cause).match(line)]
            check(len(at) == 1, "one %r line in %r" % (cause, got))
            tail = got[at[0]:at[0] + 3]
            check(len(tail) == 3 and stamped(*writer).match(tail[1]) and stamped(*READ_CLOSED).match(tail[2]),
                  "the writer's line, then the failed read, after %r: %r" % (cause[1], got))
            eq(len([line for line in got if "failed to read a frame" in line]), 1, "failed reads in %r" % got)

    def test_client_that_closes_leaves_no_failed_read(self):
        with servers.test_server(VERBOSE_INFO) as s:
            small_header_limit(s.port)
            time.sleep(0.3)
            got = lines_of(s)
            check(any("header list size" in line for line in got), "the connection's own line: %r" % got)
            eq([line for line in got if "failed to read a frame" in line], [], "failed reads")

    @table([
        ("verbosity 1", {"INVENTORY_LOG_SEVERITY": "INFO", "INVENTORY_LOG_VERBOSITY": "1"}),
        ("verbosity not a number", {"INVENTORY_LOG_SEVERITY": "INFO", "INVENTORY_LOG_VERBOSITY": "two"}),
        ("default settings", {}),
    ])
    def test_no_transport_lines(self, env):
        # ERROR lines pass the default severity filter: the verbosity alone keeps them out.
        with servers.test_server(env) as s:
            run_all(s.port)
            time.sleep(0.3)
            eq([line for line in lines_of(s) if "transport" in line or "header list" in line], [], "transport lines")

    def test_severity_selects_among_verbose_lines(self):
        # The default severity (ERROR) at verbosity 2.
        with servers.test_server({"INVENTORY_LOG_VERBOSITY": "2"}) as s:
            run_all(s.port)
            time.sleep(0.3)
            got = lines_of(s)
            check(got and all(line.startswith("ERROR: ") for line in got), "only ERROR lines: %r" % got)
            check(any("illegal stream id" in line for line in got), "the ERROR lines are there: %r" % got)

    def test_debug_switch_level_2_logs_frames_and_fields(self):
        with servers.test_server({"INVENTORY_DEBUG": "x=1,http2debug=2"}) as s:
            with h2.H2Conn(s.port) as c:
                c.response(c.call(GET_ENTITY, h2.grpc_frame()))
            got = wait_for(lambda: [line for line in lines_of(s) if "http2:" in line] or None, 3) or []
            std = re.compile(r"^%s http2: " % STAMP)
            check(all(std.match(line) for line in got), "standard-log form: %r" % got[:5])
            check(any("read [FrameHeader HEADERS" in line for line in got), "frames read: %r" % got[:10])
            check(any("wrote [FrameHeader DATA" in line for line in got), "frames written: %r" % got[:10])
            check(any('":path"' in line for line in got), "decoded fields: %r" % got[:10])

    def test_debug_switch_level_2_logs_the_servers_first_settings(self):
        # The server's SETTINGS frame is its first frame written, and the log says so first.
        with servers.test_server({"INVENTORY_DEBUG": "http2debug=2"}) as s:
            with h2.H2Conn(s.port) as c:
                c.response(c.call(GET_ENTITY, h2.grpc_frame()))
            def first_two_written():
                w = [line for line in lines_of(s) if " http2: wrote " in line][:2]
                return w if len(w) == 2 else None

            wrote = wait_for(first_two_written, 3) or []
            eq(len(wrote), 2, "frames written: %r" % wrote)
            check(re.match(r"^%s http2: wrote \[FrameHeader SETTINGS stream=0 len=6\]$" % STAMP, wrote[0]),
                  "the server's SETTINGS first: %r" % wrote)
            check(re.match(r"^%s http2: wrote \[FrameHeader SETTINGS flags=ACK stream=0 len=0\]$" % STAMP, wrote[1]),
                  "then the SETTINGS ACK: %r" % wrote)

    def test_debug_switch_level_1_logs_refused_blocks_only(self):
        with servers.test_server({"INVENTORY_DEBUG": "http2debug=1"}) as s:
            with h2.H2Conn(s.port) as c:
                c.response(c.call(GET_ENTITY, h2.grpc_frame()))
                sid = c.new_stream()
                c.headers(sid, [(":path", GET_ENTITY), ("content-type", "application/grpc"), ("X-Upper", "v")], literal=True)
                c.frames_until(lambda f: isinstance(f, h2.RstStreamFrame) and f.stream_id == sid)
            got = wait_for(lambda: lines_of(s) or None, 3) or []
            eq(len(got), 1, "one line for the refused block: %r" % got)
            check(re.match(r"^%s http2: .*X-Upper" % STAMP, got[0]), "names the field: %r" % got[0])


if __name__ == "__main__":
    testing.main(workers=4)
