#!/usr/bin/python3
"""A client that ends each request only after it has the whole reply, as some clients do when they
send END_STREAM in an empty DATA frame of its own: the server has then answered and resets the
stream with NO_ERROR after its trailers. Makes N such calls one after another on one connection
and prints "ok N reset N other N" (grpc-status 0, resets seen, anything else)."""
import socket
import sys

import h2.config
import h2.connection
import h2.events

PATH = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"


def main():
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = socket.create_connection((host, port), timeout=10)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    ok = resets = other = 0
    for _ in range(n):
        sid = c.get_next_available_stream_id()
        c.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", host),
                             (":path", PATH), ("content-type", "application/grpc"), ("te", "trailers")])
        c.send_data(sid, b"\0\0\0\0\0")
        s.sendall(c.data_to_send())
        status = None
        ended = False
        while not ended:
            data = s.recv(65536)
            if not data:
                raise SystemExit("connection closed")
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.TrailersReceived) and ev.stream_id == sid:
                    status = dict(ev.headers).get(b"grpc-status")
                    ended = True
                elif isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    if b"grpc-status" in dict(ev.headers):
                        status = dict(ev.headers)[b"grpc-status"]
                        ended = True
                elif isinstance(ev, h2.events.StreamReset):
                    resets += 1
                    ended = ended or ev.stream_id == sid
            s.sendall(c.data_to_send())
        if status == b"0":
            ok += 1
        else:
            other += 1
        try:
            c.end_stream(sid)   # the request's end, after the reply
            s.sendall(c.data_to_send())
        except h2.exceptions.StreamClosedError:
            pass
    print(f"ok {ok} reset {resets} other {other}")


if __name__ == "__main__":
    main()
