#!/usr/bin/python3
"""A permanent accept failure while calls run: the real binary on :50051 must end with status 0
and write nothing, every time, even though its loop threads are still serving when the accept
loop gives up.

The failure is caused from outside: the test takes a duplicate of the server's listening socket
(pidfd_getfd, which needs ptrace permission over the server) and shuts it down, so the server's
next accept fails with EINVAL, a permanent error. The load sends requests that fail to decode
(a string field with invalid UTF-8), so the loops are busy in the decoder and its error texts
when the process ends. Repeated, since what it guards against is a race. Alone it shows in a few
trials in a hundred; a preloaded module (exit_delay_preload.c) that slows every free() of the
exiting thread once its exit handlers have begun, with MALLOC_PERTURB_ turning freed memory into
garbage, widens the window so that a server which destroys its statics under its loop threads
fails nearly every trial. EXIT_TRIALS=N changes the number of trials."""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY, length_delimited  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402

PORT = 50051
EXIT_DELAY = servers.tool_path("exit_delay_preload.so")
# Fewer under a sanitizer: its runtime owns free() and the exit handlers, so the module cannot
# widen the window there, and each trial is several times slower.
TRIALS = int(os.environ.get("EXIT_TRIALS", "10" if servers.SANITIZED else "30"))
SYS_PIDFD_GETFD = 438  # the same number on every architecture

libc = ctypes.CDLL(None, use_errno=True)
# Another program may hold port 50051 for minutes (a benchmark, say): one wait for the whole
# file, inside the test's time-out; past it the case fails.
servers.port_wait(per_start=480.0, total=480.0, fail=True)


def pidfd_getfd(pid, target_fd):
    """A duplicate, in this process, of descriptor `target_fd` of process `pid`."""
    pidfd = os.pidfd_open(pid)
    try:
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, target_fd, 0)
        if fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, f"pidfd_getfd: {os.strerror(err)}")
        return fd
    finally:
        os.close(pidfd)


def bad_utf8_request():
    # GetEntityRequest{entity: Entity{kind: "\xff\xfe"}}: the string is not valid UTF-8.
    return h2.grpc_frame(length_delimited(1, length_delimited(1, b"\xff\xfe")))


def start_load(body_path):
    return subprocess.Popen(
        ["h2load", "-D", "30", "-c", "32", "-m", "64", "-t", "4",
         "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body_path,
         f"http://127.0.0.1:{PORT}{GET_ENTITY}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def established(pid, want):
    """Whether process `pid` holds at least `want` descriptors."""
    try:
        return procfs.open_fds(pid) >= want
    except FileNotFoundError:
        return False


def one_trial(body_path, trial):
    with servers.binary(malloc_trim=True, env={"LD_PRELOAD": EXIT_DELAY, "MALLOC_PERTURB_": "165"}) as s:
        own = s.fds()
        lis_fd = procfs.listening_fd(s.pid, PORT)
        check(lis_fd is not None, "no listening socket found")
        load = start_load(body_path)
        try:
            # Calls are running once h2load's connections are in, and the loops are decoding.
            end = time.monotonic() + 10
            while not established(s.pid, own + 32) and time.monotonic() < end:
                time.sleep(0.01)
            check(established(s.pid, own + 32), f"trial {trial}: the load never connected")
            time.sleep(0.05 + 0.01 * (trial % 10))
            # The check that calls fail the decoder's way, once: a request on its own connection.
            if trial == 0:
                status, msg, _ = h2.one_call(PORT, payload=bad_utf8_request()[5:])
                check(status == 13 and "UTF-8" in msg, f"the load's requests fail to decode: {status} {msg!r}")
            dup = pidfd_getfd(s.pid, lis_fd)
            sock = socket.socket(fileno=dup)
            try:
                sock.shutdown(socket.SHUT_RDWR)
            finally:
                sock.close()
            try:
                rc = s.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"trial {trial}: the server did not end after its listener failed")
        finally:
            try:
                os.killpg(load.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            load.wait()
        err = s.stderr()
    if rc != 0 or err != "":
        return f"trial {trial}: exit status {rc} (a negative status is the signal), stderr {err[:300]!r}"
    return None


class ExitTest(testing.TestCase):
    def test_permanent_accept_failure_under_load_exits_0(self):
        """Permanent accept failure under load, EXIT_TRIALS trials: status 0, nothing written."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("pidfd_getfd needs ptrace permission over the server")
        check(os.path.exists(EXIT_DELAY), f"{EXIT_DELAY} is not built")
        body = tempfile.NamedTemporaryFile(delete=False)
        body.write(bad_utf8_request())
        body.close()
        try:
            failures = [f for f in (one_trial(body.name, trial) for trial in range(TRIALS)) if f]
        finally:
            os.unlink(body.name)
        check(not failures, f"{len(failures)} of {TRIALS} trials ended otherwise: {failures}")


if __name__ == "__main__":
    testing.main()
