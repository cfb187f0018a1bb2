#!/usr/bin/env python3
"""How long the program takes to end after SIGTERM while it relays 100 busy downloads: 50 that run
as fast as the browser reads and 50 endless ones that trickle, all at Full Power, on 127.0.0.1.

usage: exit.py --program PATH/zorvan-proxy [--reps 5] [--fast 50] [--slow 50]

Each repetition starts the program headless with a settings folder of its own (port 8080 must be
free: run it in a network namespace of its own, see README.md), waits until every download has
bytes and each fast one a megabyte, sends SIGTERM and times the exit; it checks exit code 0 and the
stored receive level. Prints every time, the median and the load average before and after.
Exit code: 0 every repetition ended with code 0 and the level stored, 1 otherwise."""
import argparse, os, selectors, signal, socket, statistics, subprocess, sys, tempfile, threading, time


def origin():
    """Endless responses: /fast as fast as they are taken, /slow 16 bytes every 100 ms."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)
    chunk = b"f" * 262144

    def serve(c):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                part = c.recv(4096)
                if not part:
                    return
                head += part
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            fast = b"GET /fast" in head
            while True:
                if fast:
                    c.sendall(chunk)
                else:
                    c.sendall(b"s" * 16)
                    time.sleep(0.1)
        except OSError:
            pass
        finally:
            c.close()

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def one_run(program, fast, slow, port):
    config = tempfile.mkdtemp(prefix="exit-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=config, ZORVAN_BACKEND="headless")
    env.pop("DISPLAY", None)
    proc = subprocess.Popen([os.path.abspath(program)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=config)
    # The program's log lines must be read, or a full pipe would hold it up.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
            break
        except OSError:
            if time.time() > deadline:
                proc.kill()
                raise SystemExit("the program does not listen on 127.0.0.1:8080")
            time.sleep(0.05)
    sel = selectors.DefaultSelector()
    got = {}
    for path in ["/fast"] * fast + ["/slow"] * slow:
        s = socket.create_connection(("127.0.0.1", 8080))
        target = f"127.0.0.1:{port}"
        s.sendall(f"GET http://{target}{path} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, path)
        got[s] = 0
    stop = threading.Event()

    def read():
        while not stop.is_set():
            for key, _ in sel.select(0.05):
                try:
                    n = len(key.fileobj.recv(262144))
                except OSError:
                    n = 0
                if n == 0:
                    sel.unregister(key.fileobj)
                got[key.fileobj] += n

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.time() + 30
    while time.time() < deadline:
        values = list(got.values())
        if all(v > 0 for v in values) and sum(1 for v in values if v >= 1 << 20) >= fast:
            break
        time.sleep(0.05)
    else:
        proc.kill()
        raise SystemExit("the downloads did not all get going")
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(60)
    seconds = time.monotonic() - start
    stop.set()
    reader.join()
    for s in got:
        s.close()
    stored = ""
    try:
        with open(os.path.join(config, "zorvan", "registry.reg"), encoding="utf-8") as f:
            stored = f.read()
    except OSError:
        pass
    return seconds, code, '"RecvPermitSize"="-1"' in stored


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--fast", type=int, default=50)
    ap.add_argument("--slow", type=int, default=50)
    a = ap.parse_args()
    srv = origin()
    load_before = os.getloadavg()
    times, ok = [], True
    for i in range(a.reps):
        seconds, code, stored = one_run(a.program, a.fast, a.slow, srv.getsockname()[1])
        times.append(seconds)
        ok = ok and code == 0 and stored
        print(f"run {i + 1}: exit after {seconds:.3f} s, exit code {code}, level stored: {'yes' if stored else 'NO'}",
              flush=True)
    load_after = os.getloadavg()
    print(f"median {statistics.median(times):.3f} s, max {max(times):.3f} s "
          f"({a.fast} fast and {a.slow} endless downloads, Full Power)")
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (load_before + load_after))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
