#!/usr/bin/python3
"""A client's last bytes and its FIN that reach the server in one wake-up: the server reads to the
end and closes the connection, whether the bytes end a call, a handshake or nothing at all. The
server is stopped while they arrive, so they always meet it together."""
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402


def setUpModule():
    global SERVER
    SERVER = servers.fault_server()


def tearDownModule():
    SERVER.stop()


class LastBytesWithFin(testing.TestCase):
    time_limit = 20

    @testing.table([
        # (what, handshake first, the last bytes)
        ("a whole call", True, h2.call_bytes(1, GET_ENTITY, h2.grpc_frame())),
        ("a settings frame", True, h2.settings_frame()),
        ("half a frame header", True, b"\x00\x00"),
        ("the preface alone", False, h2.PREFACE),
        ("nothing after the handshake", True, b""),
    ])
    def test_server_closes_after_reading_to_the_end(self, handshake, last):
        c = h2.connect(SERVER.port, handshake=handshake)
        c.auto_window = False  # the client writes nothing once its side is shut
        try:
            # The server's SETTINGS shows the handshake was read before the server stops.
            if handshake:
                self.assertTrue(h2.served(c, 5), "no server SETTINGS")
            os.kill(SERVER.pid, signal.SIGSTOP)
            try:
                if last:
                    c.send(last)
                c.sock.shutdown(socket.SHUT_WR)
                time.sleep(0.05)  # both are in the server's socket before it runs again
            finally:
                os.kill(SERVER.pid, signal.SIGCONT)
            self.assertTrue(c.wait_closed(5), "the server kept the connection open after the client's FIN")
        finally:
            c.close()
        self.assertTrue(SERVER.alive())


if __name__ == "__main__":
    testing.main()
