#!/usr/bin/python3
"""Accept errors that concern one connection end that connection, not serving. A firewall rule
or a security module that refuses one connection makes accept fail with EPERM (accept(2)); like
a connection aborted before it was accepted (ECONNABORTED), it says nothing of the listener, so
the server goes on accepting, silently, and the clients after it are served. The fault server
tool refuses its second connection that way (--refuse-connection=2)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402


class AcceptErrorsTest(testing.TestCase):
    def test_a_refused_connection_does_not_end_serving(self):
        """a connection refused with EPERM does not end serving"""
        with servers.fault_server(args=["--refuse-connection=2"]) as s:
            status, msg, _ = h2.one_call(s.port)
            check(status == 0, f"the first call: {status} {msg!r}")
            refused = h2.connect(s.port)
            check(refused.wait_closed(5), "the refused connection stayed open")
            check(not h2.served(refused, 0), "the refused connection got the server's SETTINGS")
            refused.close()
            time.sleep(0.2)  # an accept loop that gave up would have ended the process by now
            check(s.alive(), f"serving ended: exit status {s.proc.returncode}, stderr {s.stderr()!r}")
            for i in range(3):
                status, msg, _ = h2.one_call(s.port)
                check(status == 0, f"call {i} after the refused connection: {status} {msg!r}")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
