#!/usr/bin/env python3
"""Origin on 127.0.0.1 that answers every GET with a head announcing a long body, sends the first
--first bytes of it and then holds the connection open, so that each proxy session stays in the
middle of its response. One thread, non-blocking sockets. Prints "listening PORT" once ready.
It exits on SIGTERM/SIGINT or by itself after --seconds (a bound, never a hang)."""
import argparse, selectors, signal, socket, sys, time

ap = argparse.ArgumentParser(description=__doc__)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--first", type=int, default=4096, help="body bytes sent before holding")
ap.add_argument("--seconds", type=float, default=120.0)
a = ap.parse_args()

stop = False
def on_signal(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)

head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Length: 1073741824\r\n\r\n")
answer = head + b"h" * a.first

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", a.port))
srv.listen(4096)        # a burst of a thousand connects arrives at once
srv.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(srv, selectors.EVENT_READ, None)
conns = {}          # socket -> [request bytes so far, answer bytes still to send]
print(f"listening {a.port}", flush=True)

end = time.monotonic() + a.seconds
while not stop and time.monotonic() < end:
    for key, ev in sel.select(timeout=0.5):
        s = key.fileobj
        if s is srv:
            # Everything waiting, so that a burst is not taken one connection per select.
            while True:
                try:
                    c, _ = srv.accept()
                except (BlockingIOError, InterruptedError):
                    break
                c.setblocking(False)
                conns[c] = [b"", None]
                sel.register(c, selectors.EVENT_READ, None)
            continue
        st = conns[s]
        if ev & selectors.EVENT_READ:
            try:
                d = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                d = None
            except OSError:
                d = b""
            if d == b"":
                sel.unregister(s); s.close(); del conns[s]
                continue
            if d and st[1] is None:
                st[0] += d
                if b"\r\n\r\n" in st[0]:
                    st[1] = answer
                    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE, None)
        if ev & selectors.EVENT_WRITE and st[1]:
            try:
                n = s.send(st[1])
                st[1] = st[1][n:]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                sel.unregister(s); s.close(); del conns[s]
                continue
            if not st[1]:
                st[1] = b""           # answered: now only hold (and notice a close)
                sel.modify(s, selectors.EVENT_READ, None)
for s in list(conns):
    s.close()
srv.close()
sys.exit(0)
