#!/usr/bin/env python3
"""Soak benchmark of the proxy engine under hostile input, all on 127.0.0.1: for --minutes it mixes
normal traffic (hload against nginx through the engine) with the hostile cases below, samples the
engine's threads, descriptors and resident memory every half second, and at the end waits for the
engine to go idle and compares with the idle figures taken before.

Hostile cases, each in its own loop, paced, bounded by the run's deadline:
  self      requests addressed to the engine itself (Host 127.0.0.1:PORT and localhost:PORT): 508 expected
  slowhead  up to --slow connections sending their head one byte every 2 s: cut off within 30 s of the first byte
  smuggle   a keep-alive GET whose body is a request to a second origin; a POST whose body is followed by a
            pipelined GET with Proxy-Authorization: the second origin is never reached, and the first origin
            never sees the pipelined request
  host      two different Host lines, a port beyond 65535 (one that wraps to the origin's), a port with
            junk after its digits, port 0, a blank before a header's colon, an absolute URI whose authority
            differs from Host: 400 expected, no origin reached
  pressure  every --pressure-every seconds, more connections than the engine has descriptors (its limit is
            set to --nofile when it starts), each sending a byte a second for 8 s; then they close and
            a normal request must be answered again within 10 s
  slowread  --readers browsers at a time that ask for 10 MiB and never read: each is cut once it has taken
            nothing for the engine's idle time (60 s; looked at after 90 s, when it reads what it holds);
            and --readers that read 4 KiB a second throughout, which are never cut
  stall     with --program (the desktop program, headless, writing its log to standard output instead of
            engine-host): every --stall-every seconds its standard output is not read for --stall-for
            seconds, as a terminal paused with Ctrl-S; browsing goes on, and once reading goes on a line
            must tell how many log lines were dropped

usage: soak.py (--engine PATH/engine-host | --program PATH/zorvan-proxy) --hload PATH/hload [--minutes 3]
              [--nofile 1024] [--out DIR]
exit code: 0 every target passes, 1 some target fails, 2 the soak itself failed.

Every process it starts is stopped by its id at the end (also on failure and Ctrl-C). A runaway engine
(more than --max-threads threads) is stopped at once and the soak reports it."""
import argparse, json, os, re, resource, selectors, signal, socket, statistics, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
import bench as eb  # noqa: E402  (Procs, nginx set-up, /proc readers)

SECRET = "Basic c29hazpzZWNyZXQ="
IDLE_S = 60                            # the engine's idle time for a browser that takes nothing


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class RecordingOrigin:
    """An origin that answers every request with 2 bytes and records what each connection sent."""

    def __init__(self, name):
        self.name = name
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(256)
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []         # bytes each connection sent
        self.stop = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop:
            try:
                c, _ = self.srv.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        data = b""
        c.settimeout(2.0)
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                d = c.recv(4096)
                if not d:
                    break
                data += d
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            end = time.monotonic() + 1.0           # whatever else arrives is recorded too
            while time.monotonic() < end:
                d = c.recv(4096)
                if not d:
                    break
                data += d
        except OSError:
            pass
        finally:
            c.close()
            with self.lock:
                self.connections.append(data)

    def snapshot(self):
        with self.lock:
            return list(self.connections)

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.srv.close()


def exchange(port, request, timeout=5.0):
    """Sends request on a new connection; the status of the first response (None: no answer) and all
    bytes received until the engine closed or the time ran out."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                s.settimeout(max(0.05, end - time.monotonic()))
                d = s.recv(65536)
                if not d:
                    break
                data += d
    except OSError:
        pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(m.group(1)) if m else None), data


class Soak:
    def __init__(self, a):
        self.a = a
        self.procs = eb.Procs()
        # The engine benchmark's set-up makes the run folder, the files and the nginx origin.
        ns = argparse.Namespace(nginx_workers=2, peer_as_engine=False, engine=a.engine, keep=False)
        self.b = eb.Bench(ns)
        self.b.procs = self.procs
        self.deadline = 0.0
        self.t0 = 0.0
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}              # case -> {outcome: count}, outside the pressure rounds
        self.sent = []                # (case, outcome, start, end) of every hostile request
        self.samples = []             # (t, threads, fds, rss)
        self.pressure_windows = []    # (start, end)
        self.normal = []              # (start, end, ok, bad, err)
        self.slow_cut = []            # (first byte sent, seconds from it to the engine's close)
        self.slow_uncut = 0
        self.idle_cut = 0             # browsers that never read, cut by the engine
        self.idle_uncut = 0           # ... that got the whole body after all
        self.steady_cut = 0           # browsers reading 4 KiB a second whose download ended early
        self.steady_kept = 0
        self.recovered = []           # seconds until a normal request was answered after a pressure round
        self.rounds = []              # connections opened in each pressure round
        self.runaway = None
        self.notes = []
        self.stalls = []              # (start, end) of each stall of the program's standard output
        self.dropped = []             # (time, count) of each dropped-lines line the program wrote
        self.out_bytes = 0
        self.listening = threading.Event()

    def count(self, case, outcome, start=None):
        with self.lock:
            self.sent.append((case, outcome, start or time.monotonic(), time.monotonic()))

    def in_pressure(self, start, end):
        """Whether a run overlapped a pressure round (or its first 3 s after): the engine has no
        descriptors then, and a connection that it cannot accept gets no answer."""
        return any(start < pe + 3 and end > ps for ps, pe in self.pressure_windows)

    def running(self):
        return not self.stop.is_set() and time.monotonic() < self.deadline

    # -- the engine -------------------------------------------------------------------------------
    def start_engine(self):
        port = eb.free_port()
        out = os.path.join(self.b.run, "engine.out")
        limit = self.a.nofile

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        if self.a.program:
            return self.start_program(port, out, limit_descriptors)
        with open(out, "wb") as f:
            p = subprocess.Popen([self.a.engine, str(port), "-1"], stdin=subprocess.DEVNULL, stdout=f,
                                 stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=limit_descriptors)
        self.procs.live["engine"] = p
        eb.wait_line(out, p, "listening")
        self.engine_pid, self.port = p.pid, port
        log(f"engine pid {p.pid} on 127.0.0.1:{port}, descriptor limit {limit}")

    def start_program(self, port, err, limit_descriptors):
        """The desktop program without a display, on its own settings (the port, loopback only, Full Power);
        its standard output is a pipe that the stall loop reads."""
        config = os.path.join(self.b.run, "config")
        os.makedirs(os.path.join(config, "zorvan"), exist_ok=True)
        with open(os.path.join(config, "zorvan", "registry.reg"), "w") as f:
            f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n"
                    f'"ListenAddress"="127.0.0.1"\n"ListenPort"="{port}"\n"RecvPermitSize"="-1"\n')
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(XDG_CONFIG_HOME=config, ZORVAN_BACKEND="headless")
        with open(err, "wb") as f:
            # An argument: the stored main directory is used, and the start directory is not stored.
            p = subprocess.Popen([os.path.abspath(self.a.program), "soak"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=f,
                                 env=env, cwd=self.b.run, start_new_session=True, preexec_fn=limit_descriptors)
        self.procs.live["engine"] = p
        self.engine_pid, self.port = p.pid, port
        self.stall_thread = threading.Thread(target=self.stdout_stalls, args=(p.stdout,), daemon=True)
        self.stall_thread.start()
        if not self.listening.wait(30):
            raise eb.HarnessError(f"{self.a.program} printed no first line within 30 s")
        log(f"program pid {p.pid} on 127.0.0.1:{port}, descriptor limit {self.a.nofile}")

    def stdout_stalls(self, pipe):
        """Reads the program's standard output, but for --stall-for seconds every --stall-every seconds."""
        sel = selectors.DefaultSelector()
        sel.register(pipe, selectors.EVENT_READ)
        pending = b""
        next_stall = None
        while not self.stop.is_set():
            now = time.monotonic()
            if next_stall is None and self.deadline:
                next_stall = self.t0 + self.a.stall_every / 2
            if next_stall is not None and now >= next_stall and self.running():
                end = min(now + self.a.stall_for, self.deadline)
                while time.monotonic() < end and not self.stop.is_set():
                    time.sleep(0.1)
                self.stalls.append((now, time.monotonic()))
                next_stall = time.monotonic() + self.a.stall_every
                continue
            if not sel.select(0.2):
                continue
            data = os.read(pipe.fileno(), 65536)
            if not data:
                break
            self.out_bytes += len(data)
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                if b"listens on" in line:
                    self.listening.set()
                m = re.match(rb"zorvan-proxy: (\d+) log lines? (?:was|were) dropped", line)
                if m:
                    self.dropped.append((time.monotonic(), int(m.group(1))))
        sel.close()

    def figures(self):
        pid = self.engine_pid
        return eb.thread_count(pid), fd_count(pid), eb.rss_kib(pid)

    def wait_idle(self, idle, timeout):
        """Waits until threads and descriptors are back at the idle figures (or timeout); the figures then."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            f = self.figures()
            if f[0] <= idle[0] and f[1] <= idle[1]:
                break
            time.sleep(0.5)
        time.sleep(1.0)
        return self.figures()

    # -- loops ------------------------------------------------------------------------------------
    def monitor(self):
        while not self.stop.is_set():
            t, f, r = self.figures()
            self.samples.append((time.monotonic(), t, f, r))
            if t > self.a.max_threads:
                self.runaway = f"{t} threads, {f} descriptors at {time.monotonic() - self.t0:.1f} s"
                log("runaway engine: " + self.runaway + "; stopping it")
                self.stop.set()
                self.procs.stop("engine", grace=2.0)
                return
            if self.procs.live.get("engine") is None or self.procs.live["engine"].poll() is not None:
                self.runaway = "the engine exited"
                self.stop.set()
                return
            time.sleep(0.5)

    def normal_traffic(self):
        url = self.b.origin_url("1k")
        for mode, conns in ((m, c) for _ in range(100000) for m, c in (("close", 4), ("ka", 2))):
            if not self.running():
                return
            dur = min(5.0, self.deadline - time.monotonic())
            if dur < 1:
                return
            start = time.monotonic()
            r = subprocess.run([self.a.hload, "-p", str(self.port), "-m", mode, "-c", str(conns), "-d", f"{dur:.1f}",
                                "-u", url, "-s", "1024"], capture_output=True, text=True, timeout=dur + 60)
            m = re.search(r"^RESULT (.*)$", r.stdout, re.M)
            res = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())} if m else {"ok": 0, "bad": 0, "err": 1}
            self.normal.append((start, time.monotonic(), res["ok"], res["bad"], res["err"]))

    def self_requests(self):
        i = 0
        while self.running():
            host = (f"127.0.0.1:{self.port}", f"localhost:{self.port}")[i % 2]
            t = time.monotonic()
            status, _ = exchange(self.port, f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            self.count("self", status, t)
            i += 1
            time.sleep(1.0)

    def hostile_heads(self):
        second, rec = self.second.port, self.rec.port
        # Every origin these name is the second origin, which nothing may reach (or, for the
        # credential, the first origin, which must not see it).
        cases = [
            ("two Host lines", f"GET http://127.0.0.1:{second}/ HTTP/1.1\r\nHost: 127.0.0.1:{second}\r\nHost: localhost:{second}\r\n\r\n"),
            ("port beyond 65535", f"GET http://127.0.0.1:{second + 65536}/ HTTP/1.1\r\nHost: 127.0.0.1:{second + 65536}\r\n\r\n"),
            ("junk after the port", f"GET http://127.0.0.1:{second}x/ HTTP/1.1\r\nHost: 127.0.0.1:{second}x\r\n\r\n"),
            ("port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n"),
            ("blank before a colon", f"GET http://127.0.0.1:{rec}/ HTTP/1.1\r\nHost: 127.0.0.1:{rec}\r\n"
                                     f"Proxy-Authorization : {SECRET}\r\n\r\n"),
            ("URI authority differs from Host", f"GET http://localhost:{second}/ HTTP/1.1\r\nHost: 127.0.0.1:{second}\r\n\r\n"),
        ]
        i = 0
        while self.running():
            name, req = cases[i % len(cases)]
            t = time.monotonic()
            status, _ = exchange(self.port, req.encode())
            self.count("host: " + name, status, t)
            i += 1
            time.sleep(0.3)

    def smuggling(self):
        ng, second, rec = self.b.ngx_ka, self.second.port, self.rec.port
        inner = f"GET http://127.0.0.1:{second}/smuggled HTTP/1.1\r\nHost: 127.0.0.1:{second}\r\n\r\n"
        get_body = (f"GET http://127.0.0.1:{ng}/1k HTTP/1.1\r\nHost: 127.0.0.1:{ng}\r\nProxy-Connection: Keep-Alive\r\n"
                    f"Content-Length: {len(inner)}\r\n\r\n{inner}")
        post = (f"POST http://127.0.0.1:{rec}/form HTTP/1.1\r\nHost: 127.0.0.1:{rec}\r\nProxy-Connection: Keep-Alive\r\n"
                f"Content-Length: 5\r\n\r\nhello"
                f"GET http://127.0.0.1:{ng}/1k HTTP/1.1\r\nHost: 127.0.0.1:{ng}\r\nProxy-Authorization: {SECRET}\r\n\r\n")
        both = (f"POST http://127.0.0.1:{rec}/form HTTP/1.1\r\nHost: 127.0.0.1:{rec}\r\nContent-Length: 5\r\n"
                f"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        i = 0
        while self.running():
            name, req = (("GET with a body", get_body), ("POST then pipelined GET", post),
                         ("Content-Length and Transfer-Encoding", both))[i % 3]
            t = time.monotonic()
            status, _ = exchange(self.port, req.encode(), timeout=4.0)
            self.count("smuggle: " + name, status, t)
            i += 1
            time.sleep(0.5)

    def slow_heads(self):
        """Connections that trickle a head; each is followed until the engine closes it."""
        sel = selectors.DefaultSelector()
        conns = {}
        head = (f"GET {self.b.origin_url('1k')} HTTP/1.1\r\nHost: 127.0.0.1:{self.b.ngx_ka}\r\nX-Slow: " + "a" * 200).encode()
        try:
            while self.running() or conns:
                now = time.monotonic()
                while self.running() and len(conns) < self.a.slow:
                    try:
                        s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
                    except OSError:
                        break
                    s.setblocking(False)
                    conns[s] = {"first": None, "next": now, "at": 0}
                    sel.register(s, selectors.EVENT_READ)
                for s, st in list(conns.items()):
                    if now >= st["next"] and st["at"] < len(head):
                        try:
                            s.send(head[st["at"]:st["at"] + 1])
                        except OSError:
                            pass
                        st["first"] = st["first"] or now
                        st["at"] += 1
                        st["next"] = now + 2.0
                    if st["first"] and now - st["first"] > 45:       # never cut: give up on it
                        self.slow_uncut += 1
                        sel.unregister(s)
                        s.close()
                        del conns[s]
                    elif not self.running() and now > self.deadline + 40:
                        sel.unregister(s)
                        s.close()
                        del conns[s]
                for key, _ in sel.select(0.2):
                    s = key.fileobj
                    d = eb.recv_ready(s)
                    if d is None or d:
                        continue               # an answer before the head is complete: wait for the close
                    self.slow_cut.append((conns[s]["first"], time.monotonic() - conns[s]["first"]))
                    sel.unregister(s)
                    s.close()
                    del conns[s]
        finally:
            for s in conns:
                s.close()
            sel.close()

    def slow_readers(self):
        """Browsers that ask for 10 MiB and never read, and browsers that read it 4 KiB a second."""
        request = f"GET {self.b.origin_url('10m')} HTTP/1.1\r\nHost: 127.0.0.1:{self.b.ngx_ka}\r\n\r\n".encode()
        whole = 10 * 1024 * 1024
        look_after = IDLE_S + 30

        def open_one():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
                s.sendall(request)
                s.setblocking(False)
                return s
            except OSError:
                return None

        def drain(s, limit):
            """Reads what the engine still sends, for at most `limit` seconds: bytes, and whether it ended."""
            got, end = 0, time.monotonic() + limit
            s.setblocking(True)
            while time.monotonic() < end:
                s.settimeout(max(0.1, end - time.monotonic()))
                try:
                    d = s.recv(262144)
                except socket.timeout:
                    return got, False
                except OSError:
                    return got, True
                if not d:
                    return got, True
                got += len(d)
            return got, False

        idle, steady = [], []          # (socket, opened), (socket, bytes so far)
        try:
            while self.running() or idle:
                now = time.monotonic()
                # A never-reader is opened only with time left to look at it before the run ends.
                while self.running() and len(idle) < self.a.readers and self.deadline - now > look_after + 25:
                    s = open_one()
                    if s is None:
                        break
                    idle.append((s, now))
                while self.running() and len(steady) < self.a.readers:
                    s = open_one()
                    if s is None:
                        break
                    steady.append([s, 0])
                for entry in list(idle):
                    s, opened = entry
                    if now - opened < look_after:
                        continue
                    got, ended = drain(s, 20)
                    # Cut: the engine ended the download with far less than the body sent.
                    if ended and got < whole:
                        self.idle_cut += 1
                    else:
                        self.idle_uncut += 1
                    s.close()
                    idle.remove(entry)
                for entry in list(steady):
                    try:
                        d = entry[0].recv(4096)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        d = b""
                    if not d:
                        self.steady_cut += 1
                        entry[0].close()
                        steady.remove(entry)
                    else:
                        entry[1] += len(d)
                time.sleep(1.0)
            # Still reading when the run ended: never cut.
            self.steady_kept += len(steady)
        finally:
            for s, _ in idle:
                s.close()
            for s, _ in steady:
                s.close()

    def pressure(self):
        """Rounds of more browser connections than the engine has descriptors."""
        next_round = time.monotonic() + self.a.pressure_every / 2
        while self.running():
            if time.monotonic() < next_round:
                time.sleep(0.2)
                continue
            start = time.monotonic()
            socks = []
            for _ in range(self.a.nofile + 100):
                try:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                    s.setblocking(False)
                    socks.append(s)
                except OSError:
                    break
            line = f"GET {self.b.origin_url('1k')} HTTP/1.1\r\nX-Pressure: ".encode()
            for i in range(8):
                for s in socks:
                    try:
                        s.send(line[i:i + 1] if i < len(line) else b"a")
                    except OSError:
                        pass
                time.sleep(1.0)
            for s in socks:
                s.close()
            self.pressure_windows.append((start, time.monotonic()))
            self.rounds.append(len(socks))
            t = time.monotonic()
            answered = None
            while time.monotonic() - t < 10:
                status, _ = exchange(self.port, f"GET {self.b.origin_url('1k')} HTTP/1.1\r\nHost: 127.0.0.1:{self.b.ngx_ka}\r\n\r\n".encode(),
                                     timeout=2.0)
                if status == 200:
                    answered = time.monotonic() - t
                    break
                time.sleep(0.2)
            self.recovered.append(answered)
            self.pressure_windows[-1] = (start, time.monotonic())
            next_round = time.monotonic() + self.a.pressure_every

    # -- the run ----------------------------------------------------------------------------------
    def main(self):
        a = self.a
        log(f"run folder {self.b.run}")
        self.b.make_files()
        self.b.start_nginx()
        self.second = RecordingOrigin("second")
        self.rec = RecordingOrigin("first")
        self.start_engine()
        # One normal request first, so that the idle figures include what the first session sets up.
        status, _ = exchange(self.port, f"GET {self.b.origin_url('1k')} HTTP/1.1\r\nHost: 127.0.0.1:{self.b.ngx_ka}\r\n\r\n".encode())
        if status != 200:
            raise eb.HarnessError(f"the engine does not serve a normal request (status {status})")
        time.sleep(1.0)
        idle = self.figures()
        log(f"idle: {idle[0]} threads, {idle[1]} descriptors, {idle[2]} KiB")
        self.t0 = time.monotonic()
        self.deadline = self.t0 + a.minutes * 60
        loops = [self.monitor, self.normal_traffic, self.self_requests, self.hostile_heads, self.smuggling,
                 self.slow_heads, self.pressure, self.slow_readers]
        threads = [threading.Thread(target=f, daemon=True) for f in loops]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads[1:]) and time.monotonic() < self.deadline + 90:
            time.sleep(1.0)
            if int(time.monotonic() - self.t0) % 30 == 0:
                s = self.samples[-1] if self.samples else None
                if s:
                    log(f"  {s[0] - self.t0:5.0f} s: {s[1]} threads, {s[2]} descriptors, {s[3]} KiB")
        self.stop.set()
        for t in threads:
            t.join(5)
        after = idle if self.runaway else self.wait_idle(idle, 60)
        return self.report(idle, after)

    def report(self, idle, after):
        peak = [max((s[i] for s in self.samples), default=0) for i in (1, 2, 3)]
        targets = []
        lines = [f"soak of {self.a.minutes} min, engine descriptor limit {self.a.nofile}",
                 f"{'':24s} {'idle':>10s} {'peak':>10s} {'after':>10s}",
                 f"{'threads':24s} {idle[0]:10d} {peak[0]:10d} {after[0]:10d}",
                 f"{'descriptors':24s} {idle[1]:10d} {peak[1]:10d} {after[1]:10d}",
                 f"{'resident memory, KiB':24s} {idle[2]:10d} {peak[2]:10d} {after[2]:10d}", ""]

        def target(text, measured, ok):
            targets.append((text, measured, ok))
        target("the engine ran the whole soak (no runaway)", self.runaway or "yes", self.runaway is None)
        target("threads back to the idle figure", f"{after[0]} vs {idle[0]}", after[0] <= idle[0])
        target("descriptors back to the idle figure", f"{after[1]} vs {idle[1]}", after[1] <= idle[1])
        target(f"resident memory back within {self.a.rss_slack} KiB of idle", f"{after[2]} vs {idle[2]} KiB",
               after[2] <= idle[2] + self.a.rss_slack)
        during = 0
        for case, outcome, start, end in self.sent:
            if self.in_pressure(start, end):
                during += 1
                continue
            self.counts.setdefault(case, {}).setdefault(outcome, 0)
            self.counts[case][outcome] += 1
        lines.append(f"hostile requests outside pressure rounds, answers seen (None: no answer); {during} more sent "
                     f"during the {len(self.rounds)} pressure rounds ({', '.join(map(str, self.rounds))} connections):")
        for case in sorted(self.counts):
            lines.append(f"  {case:44s} " + ", ".join(f"{k}: {v}" for k, v in sorted(self.counts[case].items(), key=str)))
        selfs = self.counts.get("self", {})
        target("self-addressed requests answered 508", f"{selfs.get(508, 0)} of {sum(selfs.values())}",
               sum(selfs.values()) > 0 and selfs.get(508, 0) == sum(selfs.values()))
        for case in [c for c in self.counts if c.startswith("host: ") or c == "smuggle: Content-Length and Transfer-Encoding"]:
            got = self.counts[case]
            target(f"{case[6:] if case.startswith('host: ') else case[9:]}: 400", f"{got.get(400, 0)} of {sum(got.values())}",
                   got.get(400, 0) == sum(got.values()))
        second = self.second.snapshot()
        leaked = [c for c in self.rec.snapshot() if SECRET.encode() in c]
        target("second origin (named only in bodies, second Host lines, URI authorities) never reached",
               f"{len(second)} connections", len(second) == 0)
        target("no credential reaches an origin (pipelined after a body, blank before the colon)",
               f"{len(leaked)} connections", len(leaked) == 0)
        # A connection opened during a pressure round waits in the listen queue, its first byte
        # already sent, until the engine has a descriptor again: its clock starts later.
        cut = sorted(d for first, d in self.slow_cut if not self.in_pressure(first, first))
        queued = len(self.slow_cut) - len(cut)
        target("slow heads cut off within 33 s of their first byte",
               (f"{len(cut)} cut, longest {cut[-1]:.1f} s, {self.slow_uncut} never" if cut else f"none cut, {self.slow_uncut} never")
               + f" ({queued} opened during pressure rounds not timed)",
               bool(cut) and cut[-1] <= 33 and self.slow_uncut == 0)
        target(f"browsers that never read are cut once idle for {IDLE_S} s",
               f"{self.idle_cut} cut, {self.idle_uncut} not", self.idle_cut > 0 and self.idle_uncut == 0)
        target("browsers that read 4 KiB a second are never cut",
               f"{self.steady_cut} cut, {self.steady_kept} read on to the end", self.steady_cut == 0 and self.steady_kept > 0)
        rec = self.recovered
        target("after each descriptor-pressure round a normal request is answered within 10 s",
               ", ".join("none" if r is None else f"{r:.1f} s" for r in rec) or "no round",
               bool(rec) and all(r is not None for r in rec))

        calm = [n for n in self.normal if not self.in_pressure(n[0], n[1])]
        ok = sum(n[2] for n in calm)
        bad = sum(n[3] + n[4] for n in calm)
        lines.append(f"normal traffic outside pressure rounds: {ok:.0f} answered, {bad:.0f} failed "
                     f"({len(calm)} of {len(self.normal)} runs); in all {sum(n[2] for n in self.normal):.0f} answered")
        target("normal requests outside pressure rounds all answered", f"{ok:.0f} ok, {bad:.0f} failed", ok > 0 and bad == 0)
        if self.a.program:
            # A count line comes once reading goes on, before the next stall.
            ends = [e for _, e in self.stalls]
            told = [any(e <= t < (ends[i + 1] if i + 1 < len(ends) else float("inf")) for t, _ in self.dropped)
                    for i, e in enumerate(ends)]
            lines.append(f"standard output: {len(self.stalls)} stalls of {self.a.stall_for:.0f} s, "
                         f"{self.out_bytes} bytes read, {sum(c for _, c in self.dropped)} log lines dropped "
                         f"in {len(self.dropped)} count lines")
            target("every stall of standard output followed by a count of the lines dropped",
                   f"{sum(told)} of {len(told)}", bool(told) and all(told))
        lines.append("")
        lines.append("targets:")
        lines += [f"  {'PASS' if ok_ else 'FAIL'}  {t:<92} {m}" for t, m, ok_ in targets]
        text = "\n".join(lines)
        print("\n" + text, flush=True)
        if self.a.out:
            os.makedirs(self.a.out, exist_ok=True)
            stamp = time.strftime("%Y%m%d-%H%M%S")
            open(os.path.join(self.a.out, f"soak-{stamp}.txt"), "w").write(text + "\n")
            json.dump({"samples": self.samples, "counts": {k: {str(x): y for x, y in v.items()} for k, v in self.counts.items()},
                       "sent": self.sent, "pressure": self.pressure_windows,
                       "normal": self.normal, "slow_cut": self.slow_cut, "recovered": self.recovered},
                      open(os.path.join(self.a.out, f"soak-{stamp}.json"), "w"))
            log(f"saved {self.a.out}/soak-{stamp}.txt and .json")
        return 0 if all(x[2] for x in targets) else 1

    def cleanup(self):
        self.stop.set()
        self.procs.stop_all()
        for o in ("second", "rec"):
            if hasattr(self, o):
                getattr(self, o).close()
        self.b.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = ap.add_mutually_exclusive_group(required=True)
    which.add_argument("--engine", help="engine-host")
    which.add_argument("--program", help="the desktop program, run headless with its log on standard output")
    ap.add_argument("--stall-every", type=float, default=60.0, help="seconds between stalls of --program's output")
    ap.add_argument("--stall-for", type=float, default=20.0, help="seconds its standard output is not read")
    ap.add_argument("--hload", required=True)
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--nofile", type=int, default=1024, help="the engine's descriptor limit (soft and hard)")
    ap.add_argument("--slow", type=int, default=40, help="slow-head connections at a time")
    ap.add_argument("--readers", type=int, default=10, help="browsers that never read, and as many that read slowly")
    ap.add_argument("--pressure-every", type=float, default=40.0, help="seconds between descriptor-pressure rounds")
    ap.add_argument("--max-threads", type=int, default=4000, help="the engine is stopped above this many threads")
    ap.add_argument("--rss-slack", type=int, default=16384, help="KiB above idle still counted as back to idle")
    ap.add_argument("--out")
    a = ap.parse_args()
    for path in (a.engine or a.program, a.hload):
        if not os.access(path, os.X_OK):
            sys.exit(f"soak: {path} is not an executable")
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < a.nofile * 2 + 500:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.nofile * 2 + 500), hard))

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(int(a.minutes * 60 + 600))       # a bound on the whole run, whatever happens
    s = Soak(a)
    try:
        return s.main()
    except eb.HarnessError as e:
        print(f"soak: {e}", file=sys.stderr, flush=True)
        return 2
    except KeyboardInterrupt:
        print("soak: interrupted; stopping what it started", file=sys.stderr, flush=True)
        return 130
    finally:
        signal.alarm(0)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        s.cleanup()


if __name__ == "__main__":
    sys.exit(main())
