#!/usr/bin/python3
"""A client's last bytes and its FIN that reach the server in one wake-up: the server reads to the
end and closes the connection, whether the bytes end a call, a handshake or nothing at all. The
server is stopped while they arrive, so they always meet it together."""
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402


class LastBytesWithFin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = u.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_server_closes_after_reading_to_the_end(self):
        cases = [
            # (what, handshake first, the last bytes)
            ("a whole call", True, u.call_bytes(1, u.INVENTORY, u.grpc_message())),
            ("a settings frame", True, u.settings()),
            ("half a frame header", True, b"\x00\x00"),
            ("the preface alone", False, u.PREFACE),
            ("nothing after the handshake", True, b""),
        ]
        for what, handshake, last in cases:
            with self.subTest(what):
                c = u.Conn(self.server.port, handshake=handshake)
                if handshake:
                    # The server's SETTINGS shows the handshake was read before the server stops.
                    self.assertTrue(c.wait(lambda: len(c.preamble) > 0, 5), "no server preface")
                os.kill(self.server.pid, signal.SIGSTOP)
                try:
                    if last:
                        c.send(last)
                    c.sock.shutdown(socket.SHUT_WR)
                    time.sleep(0.05)  # both are in the server's socket before it runs again
                finally:
                    os.kill(self.server.pid, signal.SIGCONT)
                self.assertTrue(c.wait_closed(5), "the server kept the connection open after the client's FIN")
                c.close()
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
