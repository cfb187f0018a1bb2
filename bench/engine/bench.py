#!/usr/bin/env python3
"""Side-by-side benchmark of the proxy engine (engine-host) against the origin itself ("direct", nginx)
and a peer proxy (tinyproxy), all on 127.0.0.1, with wrk and curl. Prints absolute figures, the ratios
engine/direct and engine/tinyproxy, and every target with PASS or FAIL.

usage: bench.py --engine PATH/engine-host --hload PATH/hload [--dur 10] [--reps 3] [--only GROUP,...] [--out DIR]
       bench.py --peer-as-engine ...   (a second tinyproxy stands in for the engine: checks the harness)
groups: smoke newconn burst keepalive big1 big16 page throttle drop rss tunnel
exit code: 0 all measured targets pass, 1 some target fails, 2 the harness itself failed.

Every process it starts gets its own process group and is stopped by its id at the end, also on
failure, SIGINT or SIGTERM. Every load run is bounded (wrk -d under a timeout, curl --max-time,
probe deadlines) and the whole run has a time budget (--budget seconds)."""
import argparse, json, os, re, selectors, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
RATE_TABLE = [250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000]   # bytes/s by throttle level
GROUPS = ["smoke", "newconn", "burst", "keepalive", "big1", "big16", "page", "throttle", "drop", "rss", "tunnel"]
OWN_ENGINES = ("page", "throttle", "drop", "rss", "tunnel")    # groups that start engines at their own levels
MIB = 1048576
FILES = {"1k": 1024, "1m": MIB, "10m": 10 * MIB}
REFILL_S = 0.5


def page_objects():
    """A page of 61 objects: its 16 KiB HTML first, then 60 objects from 1 KiB to 200 KiB (mostly small,
    a few large, as on a real page), in a fixed shuffled order; 646 KB in all (20 s at level 8)."""
    import random
    sizes = [round(1024 * 200 ** ((i / 59) ** 6)) for i in range(60)]
    random.Random(11).shuffle(sizes)
    return [("page/index", 16 * 1024)] + [(f"page/o{i:02d}", n) for i, n in enumerate(sizes)]


def small_objects():
    """48 objects of 6000 bytes (9 s at level 8): where a lost allowance per response shows most."""
    return [(f"small/s{i:02d}", 6000) for i in range(48)]


class HarnessError(Exception):
    pass


def log(msg):
    print(msg, flush=True)


# ---- processes we start ---------------------------------------------------------------------------

class Procs:
    """Processes started by this run, each the leader of its own process group (so nginx's workers go
    with their master). Only these groups are ever signalled, and only while their leader is unreaped."""

    def __init__(self):
        self.live = {}

    def start(self, name, argv, logpath, **popen):
        """popen: further arguments of subprocess.Popen (stdin is /dev/null unless given)."""
        if name in self.live:
            raise HarnessError(f"{name} already running")
        options = {"stdin": subprocess.DEVNULL, **popen}
        with open(logpath, "wb") as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **options)
        self.live[name] = p
        return p

    def stop(self, name, grace=5.0):
        """SIGTERM to the group, wait up to grace seconds, then SIGKILL. Returns (seconds, exit code, killed)."""
        p = self.live.pop(name, None)
        if p is None:
            return None
        t0 = time.monotonic()
        killed = False
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                killed = True
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)
        return time.monotonic() - t0, p.returncode, killed

    def stop_all(self):
        for name in reversed(list(self.live)):
            self.stop(name)


def recv_ready(s):
    """What a socket the selector called readable holds: bytes, b"" at the end or on an error,
    None when nothing was there after all."""
    try:
        return s.recv(65536)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return b""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise HarnessError(f"process {proc.args[0]} exited with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise HarnessError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


def wait_line(path, proc, word, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if word in text:
            return text.strip().splitlines()[0]
        if proc.poll() is not None:
            raise HarnessError(f"{proc.args[0]} exited with {proc.returncode}: {text.strip()[:400]}")
        time.sleep(0.02)
    raise HarnessError(f"{proc.args[0]} printed no '{word}' line within {timeout} s")


def proc_tree(pid):
    """pid and its descendants (tinyproxy may fork; nginx forks workers)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    return sum(status_field(p, "VmRSS") for p in proc_tree(pid))


def thread_count(pid):
    return sum(status_field(p, "Threads") for p in proc_tree(pid))


def cpu_ticks(pid):
    total = 0
    for p in proc_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])      # utime + stime, all threads
        except (OSError, IndexError, ValueError):
            pass
    return total


CLK_TCK = os.sysconf("SC_CLK_TCK")


def machine_counters():
    """(steal ticks of all CPUs, idle entries of all CPUs): the time the hypervisor gave this
    machine's CPUs to others, and how often a CPU went idle (each a wake-up later)."""
    steal = 0
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        steal = int(fields[8]) if fields[0] == "cpu" and len(fields) > 8 else 0
    except (OSError, ValueError):
        pass
    idle = 0
    base = "/sys/devices/system/cpu"
    for cpu in os.listdir(base) if os.path.isdir(base) else []:
        states = os.path.join(base, cpu, "cpuidle")
        if re.fullmatch(r"cpu\d+", cpu) and os.path.isdir(states):
            for st in os.listdir(states):
                try:
                    with open(os.path.join(states, st, "usage")) as f:
                        idle += int(f.read())
                except (OSError, ValueError):
                    pass
    return steal, idle


def machine_share(before, after, seconds, requests):
    """Steal over a run as a share of all CPUs' time, and idle entries per request."""
    steal = (after[0] - before[0]) / CLK_TCK / max(1e-9, seconds * (os.cpu_count() or 1))
    return steal, (after[1] - before[1]) / requests if requests else None


# ---- the bench ------------------------------------------------------------------------------------

class Bench:
    def __init__(self, a):
        self.a = a
        self.procs = Procs()
        self.run = tempfile.mkdtemp(prefix="zorvan-bench-")
        os.chmod(self.run, 0o755)          # nginx workers and tinyproxy drop to an unprivileged user
        self.rows = []                     # (group, label, unit, {target: value}, note)
        self.targets = []                  # (text, measured, passed)
        self.notes = []
        self.raw = {}
        self.pids = {}
        self.rest_threads = {}             # target: its thread count once it listened

    # -- peers ----------------------------------------------------------------------------------
    def make_files(self):
        www = os.path.join(self.run, "www")
        os.makedirs(www)
        os.chmod(www, 0o755)
        for sub in ("page", "small"):
            os.makedirs(os.path.join(www, sub))
            os.chmod(os.path.join(www, sub), 0o755)
        for name, size in list(FILES.items()) + page_objects() + small_objects():
            path = os.path.join(www, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            os.chmod(path, 0o644)

    def start_nginx(self):
        self.ngx_ka, self.ngx_close = free_port(), free_port()
        for d in ("ngx-body", "ngx-proxy", "ngx-fcgi", "ngx-uwsgi", "ngx-scgi"):
            os.makedirs(os.path.join(self.run, d), exist_ok=True)
        conf = open(os.path.join(HERE, "nginx.conf.in")).read()
        for k, v in {"@RUN@": self.run, "@WORKERS@": str(self.a.nginx_workers),
                     "@PORT_KA@": str(self.ngx_ka), "@PORT_CLOSE@": str(self.ngx_close)}.items():
            conf = conf.replace(k, v)
        path = os.path.join(self.run, "nginx.conf")
        open(path, "w").write(conf)
        errlog = os.path.join(self.run, "nginx-error.log")
        t = subprocess.run(["nginx", "-t", "-q", "-c", path, "-e", errlog], capture_output=True, text=True, timeout=30)
        if t.returncode != 0:
            raise HarnessError("nginx config test failed: " + (t.stderr or t.stdout).strip())
        p = self.procs.start("nginx", ["nginx", "-c", path, "-e", errlog], os.path.join(self.run, "nginx.out"))
        wait_port(self.ngx_ka, p)
        wait_port(self.ngx_close, p)
        self.pids["direct"] = p.pid
        log(f"origin: nginx pid {p.pid} on 127.0.0.1:{self.ngx_ka} (keep-alive) and :{self.ngx_close} (close)")

    def start_tinyproxy(self, name="tinyproxy"):
        # A port that free_port saw free can be taken before tinyproxy binds it (the machine is
        # shared): one more try on another port.
        for attempt in (1, 2):
            port = free_port()
            conf = open(os.path.join(HERE, "tinyproxy.conf.in")).read()
            sub = os.path.join(self.run, name)
            os.makedirs(sub, exist_ok=True)
            os.chmod(sub, 0o777)
            conf = conf.replace("@RUN@", sub).replace("@PORT@", str(port)).replace("@CONNECT_PORT@", str(self.ngx_ka))
            path = os.path.join(sub, "tinyproxy.conf")
            open(path, "w").write(conf)
            out = os.path.join(sub, "tinyproxy.out")
            p = self.procs.start(name, ["tinyproxy", "-d", "-c", path], out)
            try:
                wait_port(port, p)
                break
            except HarnessError:
                self.procs.stop(name)
                text = open(out, errors="replace").read().strip()[-300:]
                if attempt == 2:
                    raise HarnessError(f"{name} did not start: {text}")
                self.notes.append(f"{name} did not start on port {port} ({text}); started again")
        self.pids[name] = p.pid
        self.rest_threads[name] = thread_count(p.pid)
        log(f"peer: {name} pid {p.pid} on 127.0.0.1:{port}")
        return port

    def start_engine(self, level, connect_ports=None):
        """The engine in its own process at a throttle level (and the ports CONNECT may reach);
        returns its port."""
        self.procs.stop("engine")
        if self.a.peer_as_engine:
            if level != -1:
                raise HarnessError("the stand-in has no throttle")
            port = self.start_tinyproxy("engine")
            return port
        port = free_port()
        out = os.path.join(self.run, f"engine-{level}-{port}.out")
        p = self.procs.start("engine", [self.a.engine, str(port), str(level)] + ([connect_ports] if connect_ports else []), out)
        line = wait_line(out, p, "listening")
        self.pids["engine"] = p.pid
        self.rest_threads["engine"] = thread_count(p.pid)
        log(f"engine: pid {p.pid}: {line}")
        return port

    def stop_engine(self, grace=5.0):
        r = self.procs.stop("engine", grace)
        self.pids.pop("engine", None)
        return r

    # -- load tools ------------------------------------------------------------------------------
    def origin_url(self, name, close=False):
        return f"http://127.0.0.1:{self.ngx_close if close else self.ngx_ka}/{name}"

    def wrk(self, target, port, url, mode, form, conns, threads):
        pid = self.pids.get(target)
        argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{self.a.dur}s", "--timeout", "10s",
                "-s", os.path.join(HERE, "abs.lua"), f"http://127.0.0.1:{port}/", "--", url, mode, form]
        c0 = cpu_ticks(pid) if pid else 0
        r = subprocess.run(argv, capture_output=True, text=True, timeout=self.a.dur + 30)
        c1 = cpu_ticks(pid) if pid else 0
        m = re.search(r"^RESULT (.*)$", r.stdout, re.M)
        if not m:
            raise HarnessError(f"wrk gave no result for {target}: {(r.stderr or r.stdout).strip()[:400]}")
        res = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
        res["MBps"] = res["bytes"] / res["duration_us"]
        res["cpu_us_per_req"] = ((c1 - c0) * 1e6 / CLK_TCK / res["requests"]) if pid and res["requests"] else None
        return res

    def curl(self, port, url, maxtime=60, extra=()):
        argv = ["curl", "-sS", "--max-time", str(maxtime), "-o", "/dev/null",
                "-w", "%{http_code} %{size_download} %{speed_download} %{time_total}", *extra]
        if port:
            argv += ["-x", f"http://127.0.0.1:{port}"]
        r = subprocess.run(argv + [url], capture_output=True, text=True, timeout=maxtime + 10)
        code, size, speed, total = r.stdout.split()
        return int(code), int(size), float(speed), float(total)

    def hload(self, target, port, mode, conns, url=None, size=-1, listfile=None, page=False, origin=False, dur=None):
        """One hload run (whole responses counted, latency from the connect); the CPU of the target's
        processes over the run comes back as cpu_ms_per_1000."""
        dur = dur or self.a.dur
        argv = [self.a.hload, "-p", str(port), "-m", mode, "-c", str(conns), "-d", str(dur)]
        argv += ["-f", listfile] + (["-P"] if page else []) if listfile else ["-u", url, "-s", str(size)]
        if origin:
            argv.append("-o")
        pid = self.pids.get(target)
        c0 = cpu_ticks(pid) if pid else 0
        m0 = machine_counters()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=dur + 60)
        m1 = machine_counters()
        c1 = cpu_ticks(pid) if pid else 0
        m = re.search(r"^RESULT (.*)$", r.stdout, re.M)
        if not m:
            raise HarnessError(f"hload gave no result for {target}: {(r.stderr or r.stdout).strip()[:400]}")
        res = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
        res["cpu_ms_per_1000"] = (c1 - c0) * 1e6 / CLK_TCK / res["ok"] if pid and res["ok"] else None
        res["steal"], res["idle_per_req"] = machine_share(m0, m1, res["wall_s"], res["ok"])
        if res["bad"] or res["err"]:
            res["errors"] = r.stderr.strip().splitlines()[:3]
        return res

    # -- recording -------------------------------------------------------------------------------
    def row(self, group, label, unit, values, note=""):
        self.rows.append((group, label, unit, values, note))

    def target(self, text, measured, passed):
        self.targets.append((text, measured, passed))

    # -- groups ----------------------------------------------------------------------------------
    def g_smoke(self, ports):
        """Each target serves the files whole through a real client before anything is timed."""
        for t, port in ports.items():
            for name, size in FILES.items():
                url = self.origin_url(name)
                code, got, _, _ = self.curl(None if t == "direct" else port, url, maxtime=30)
                if code != 200 or got != size:
                    raise HarnessError(f"smoke: {t} {name}: status {code}, {got} of {size} bytes")
        if "engine" in ports:
            path = os.path.join(self.run, "10m.via-engine")
            r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", f"http://127.0.0.1:{ports['engine']}",
                                "-o", path, self.origin_url("10m")], capture_output=True, text=True, timeout=40)
            same = r.returncode == 0 and open(path, "rb").read() == open(os.path.join(self.run, "www", "10m"), "rb").read()
            os.unlink(path)
            if not same:
                raise HarnessError("smoke: the 10 MiB body through the engine differs from the origin's file")
            # two GETs on one browser connection: keep-alive must hold the connection
            r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", f"http://127.0.0.1:{ports['engine']}",
                                "-H", "Proxy-Connection: Keep-Alive", "-o", "/dev/null", "-o", "/dev/null",
                                "-w", "%{num_connects} ", self.origin_url("1k"), self.origin_url("1k")],
                               capture_output=True, text=True, timeout=40)
            self.notes.append(f"smoke: engine keep-alive, new connections for two GETs: {r.stdout.split()}")
        log("smoke: every target serves 1k, 1m and 10m whole" + (" (10m byte-exact through the engine)" if "engine" in ports else ""))

    def wrk_group(self, key, label, specs, conns, threads, reps=None):
        """specs: {target: (port, url, mode, form)}; runs interleaved reps, records medians."""
        reps = reps or self.a.reps
        runs = {t: [] for t in specs}
        for rep in range(reps):
            for t, (port, url, mode, form) in specs.items():
                r = self.wrk(t, port, url, mode, form, conns, threads)
                runs[t].append(r)
                log(f"  {label} rep {rep + 1} {t:9s} {r['rps']:9.0f} req/s {r['MBps']:8.1f} MB/s p50 {r['lat_p50_us']:7.0f} us "
                    f"p99 {r['lat_p99_us']:7.0f} us errR {r['err_read']:.0f} errC {r['err_connect']:.0f} "
                    f"errT {r['err_timeout']:.0f} non2xx {r['err_status']:.0f}"
                    + (f" cpu {r['cpu_us_per_req']:.1f} us/req" if r['cpu_us_per_req'] is not None else ""))
        self.raw[key] = runs
        med = {t: {k: statistics.median([r[k] for r in rs]) for k in ("rps", "MBps", "lat_p50_us", "lat_p99_us",
                                                                    "err_read", "err_connect", "err_timeout", "err_status")}
               for t, rs in runs.items()}
        for t, rs in runs.items():
            cpus = [r["cpu_us_per_req"] for r in rs if r["cpu_us_per_req"] is not None]
            med[t]["cpu"] = statistics.median(cpus) if cpus else None
            if any(r["err_status"] or r["err_timeout"] or r["err_connect"] for r in rs):
                self.notes.append(f"{label}: {t} had errors: " + ", ".join(
                    f"connect {r['err_connect']:.0f} timeout {r['err_timeout']:.0f} non-2xx {r['err_status']:.0f}" for r in rs))
        return med

    def g_newconn(self, ports):
        """hload, not wrk: wrk starts its latency after the connect, so a connection attempt that a full
        listen backlog made the kernel drop (and retry a second later) would not show in its p99."""
        for c in (1, 16, 64):
            label = f"1 KiB GET, new browser connection per request, {c} client{'s' if c > 1 else ''}"
            log(label)
            runs = {t: [] for t in ports}
            for rep in range(self.a.reps):
                for t, port in ports.items():
                    if t == "direct":
                        r = self.hload(t, self.ngx_close, "close", c, url=self.origin_url("1k", close=True), size=1024, origin=True)
                    else:
                        r = self.hload(t, port, "close", c, url=self.origin_url("1k"), size=1024)
                    runs[t].append(r)
                    cpu = r["cpu_ms_per_1000"]
                    log(f"  rep {rep + 1} {t:9s} {r['rps']:8.0f} req/s p50 {r['p50_us']:7.0f} us p99 {r['p99_us']:8.0f} us "
                        f"max {r['max_us']:8.0f} us bad {r['bad']:.0f} err {r['err']:.0f}"
                        + (f" cpu {cpu:.0f} ms per 1000" if cpu is not None else "")
                        + f" steal {r['steal'] * 100:.1f}% idle entries/req {r['idle_per_req'] or 0:.2f}")
                    if r.get("errors"):
                        self.notes.append(f"{label}: {t} rep {rep + 1}: {r['bad']:.0f} bad, {r['err']:.0f} failed: {r['errors']}")
            self.raw[f"newconn{c}"] = runs
            med = {t: {k: statistics.median([x[k] for x in rs if x[k] is not None] or [0])
                       for k in ("rps", "p99_us", "cpu_ms_per_1000")} for t, rs in runs.items()}
            spread = {t: max(x["rps"] for x in rs) / max(1, min(x["rps"] for x in rs)) for t, rs in runs.items()}
            steal = max(x["steal"] for rs in runs.values() for x in rs)
            self.row("newconn", label, "req/s", {t: v["rps"] for t, v in med.items()},
                     "max/min over reps: " + " ".join(f"{t} {v:.2f}" for t, v in spread.items())
                     + f"; most CPU time stolen by the host in a run {steal * 100:.1f}%")
            self.row("newconn", "  CPU idle entries per request (whole machine)", "",
                     {t: statistics.median([x["idle_per_req"] or 0 for x in rs]) for t, rs in runs.items()})
            self.row("newconn", "  p99 latency from connect", "us", {t: v["p99_us"] for t, v in med.items()})
            self.row("newconn", "  CPU per 1000 requests", "ms", {t: v["cpu_ms_per_1000"] or None for t, v in med.items()})
            if "engine" in med and "tinyproxy" in med:
                e, p = med["engine"], med["tinyproxy"]
                self.target(f"1 KiB new connection, {c:2d} client(s): req/s >= tinyproxy", f"{e['rps'] / p['rps']:.3f}x",
                            e["rps"] >= p["rps"])
                self.target(f"1 KiB new connection, {c:2d} client(s): p99 <= tinyproxy",
                            f"{e['p99_us']:.0f} vs {p['p99_us']:.0f} us", e["p99_us"] <= p["p99_us"])
                if c == 16:
                    self.target("CPU per 1000 requests, 16 clients: <= tinyproxy",
                                f"{e['cpu_ms_per_1000']:.0f} vs {p['cpu_ms_per_1000']:.0f} ms",
                                e["cpu_ms_per_1000"] <= p["cpu_ms_per_1000"])

    def burst_probe(self, port, url, n, origin=False, deadline=20.0, first_byte=False):
        """n browser connections opened at once, each sending one GET as soon as it is connected. Returns
        the seconds from the start of the burst to each complete response (with first_byte: to each
        response's first body byte; None: none within the deadline) and how many connects failed.
        first_byte keeps every connection open until all are done or the deadline has passed, so the
        sessions answered first still run while the last ones start."""
        hostport, path = url.split("://", 1)[1].split("/", 1)
        def request(i):
            # Each held-open request names its own path, as distinct page objects would.
            target = ("/" + path if origin else url) + (f"/{i}" if first_byte else "")
            return f"GET {target} HTTP/1.1\r\nHost: {hostport}\r\nConnection: close\r\n\r\n".encode()
        sel = selectors.DefaultSelector()
        state = {}
        failed = 0
        t0 = time.monotonic()
        try:
            for i in range(n):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                state[s] = {"data": b"", "done": None, "need": None, "req": request(i)}
                sel.register(s, selectors.EVENT_WRITE)
            end = t0 + deadline
            open_count = n
            while open_count and time.monotonic() < end:
                for key, ev in sel.select(0.1):
                    s = key.fileobj
                    st = state[s]
                    if ev & selectors.EVENT_WRITE:
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                            failed += 1
                            sel.unregister(s)
                            open_count -= 1
                            continue
                        s.send(st["req"])
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    d = recv_ready(s)
                    if d is None:
                        continue
                    st["data"] += d
                    if st["need"] is None:
                        k = st["data"].find(b"\r\n\r\n")
                        if k >= 0:
                            m = re.search(rb"\r\ncontent-length:\s*(\d+)", st["data"][:k], re.I)
                            st["need"] = k + 4 + int(m.group(1)) if m and st["data"].startswith(b"HTTP/1.1 200") else -1
                    if first_byte and st["need"] is not None:
                        if st["need"] >= 0 and len(st["data"]) > st["data"].find(b"\r\n\r\n") + 4:
                            st["done"] = time.monotonic() - t0
                    elif st["need"] is not None and st["need"] >= 0 and len(st["data"]) >= st["need"]:
                        st["done"] = time.monotonic() - t0
                    if st["done"] is not None or not d:
                        sel.unregister(s)
                        open_count -= 1
        finally:
            for s in state:
                s.close()
            sel.close()
        return [st["done"] for st in state.values()], failed

    def g_burst(self, ports):
        for n in (500, 1000):
            label = f"{n} browser connections opened at once, one 1 KiB GET each"
            log(label)
            runs = {t: [] for t in ports}
            for rep in range(self.a.reps):
                for t, port in ports.items():
                    if t == "direct":
                        times, failed = self.burst_probe(self.ngx_close, self.origin_url("1k", close=True), n, origin=True)
                    else:
                        times, failed = self.burst_probe(port, self.origin_url("1k"), n)
                    done = sorted(x for x in times if x is not None)
                    r = dict(answered=len(done), failed=failed, max=done[-1] if done else None,
                             p50=done[len(done) // 2] if done else None, within1=sum(1 for x in done if x <= 1.0))
                    runs[t].append(r)
                    log(f"  rep {rep + 1} {t:9s} answered {r['answered']}/{n}, within 1 s {r['within1']}, "
                        f"last {r['max'] if r['max'] is None else round(r['max'], 3)} s, median {r['p50'] and round(r['p50'], 3)} s, "
                        f"connects failed {failed}")
                    time.sleep(1.0)     # let the closed connections leave before the next burst
            self.raw[f"burst{n}"] = runs
            med = {t: statistics.median([x["max"] if x["answered"] == n else 99.0 for x in rs]) for t, rs in runs.items()}
            within = {t: statistics.median([x["within1"] for x in rs]) for t, rs in runs.items()}
            self.row("burst", label + ": last answer", "s", med, "99 = some never answered")
            self.row("burst", "  answered within 1 s", "", within)
            if "engine" in runs:
                worst = min(x["within1"] for x in runs["engine"])
                self.target(f"{n} connections at once: each answered within 1 s", f"{worst} of {n} (worst rep)", worst == n)
        self.holdopen_bursts(ports)

    def settle_threads(self, target, timeout=15.0):
        """Waits until the target is back near its thread count when it started (the threads of the
        last burst ended, or parked and ended), so that every burst starts from the same state."""
        pid = self.pids.get(target)
        if not pid:
            return
        rest = self.rest_threads.get(target, thread_count(pid))
        end = time.monotonic() + timeout
        while thread_count(pid) > rest + 2 and time.monotonic() < end:
            time.sleep(0.2)

    def holdopen_bursts(self, ports):
        """n browsers at once against an origin that sends a head and 4 KiB and then holds the response
        open, so that every session (and its relay) is still alive when the last ones start: the time to
        each one's first body byte. Each burst starts with the proxy at rest."""
        first = 4096
        oport = free_port()
        op = self.procs.start("holdopen-burst", [sys.executable, os.path.join(HERE, "holdopen_origin.py"), "--port", str(oport),
                                                 "--first", str(first), "--seconds", "900"],
                              os.path.join(self.run, "holdopen-burst.out"))
        wait_line(os.path.join(self.run, "holdopen-burst.out"), op, "listening")
        url = f"http://127.0.0.1:{oport}/hold"
        for n in (500, 1000):
            label = f"{n} browser connections at once, origin holds each response open after 4 KiB"
            log(label)
            runs = {t: [] for t in ports}
            for rep in range(self.a.reps):
                for t, port in ports.items():
                    self.settle_threads(t)
                    times, failed = self.burst_probe(oport if t == "direct" else port, url, n, origin=t == "direct",
                                                     first_byte=True)
                    done = sorted(x for x in times if x is not None)
                    r = dict(answered=len(done), failed=failed, max=done[-1] if done else None,
                             p50=done[len(done) // 2] if done else None, threads=thread_count(self.pids.get(t, 0)))
                    runs[t].append(r)
                    log(f"  rep {rep + 1} {t:9s} first body byte on {r['answered']}/{n}, last after "
                        f"{r['max'] if r['max'] is None else round(r['max'], 3)} s, median {r['p50'] and round(r['p50'], 3)} s, "
                        f"connects failed {failed}")
            self.raw[f"holdopen{n}"] = runs
            last = {t: statistics.median([x["max"] if x["answered"] == n else 99.0 for x in rs]) for t, rs in runs.items()}
            middle = {t: statistics.median([x["p50"] if x["p50"] is not None else 99.0 for x in rs]) for t, rs in runs.items()}
            spread = {t: max(x["max"] or 99.0 for x in rs) / max(1e-6, min(x["max"] or 99.0 for x in rs))
                      for t, rs in runs.items()}
            self.row("burst", label + ": last first byte", "s", last,
                     "max/min over reps: " + " ".join(f"{t} {v:.2f}" for t, v in spread.items()))
            self.row("burst", "  median first byte", "s", middle)
            if "engine" in last and "tinyproxy" in last:
                self.target(f"{n} held open at once: last first body byte <= tinyproxy",
                            f"{last['engine']:.3f} vs {last['tinyproxy']:.3f} s", last["engine"] <= last["tinyproxy"])
        self.procs.stop("holdopen-burst")

    @staticmethod
    def wrk_specs(ports, direct, url, mode):
        """wrk targets: the origin itself, then each proxy that runs, asked with absolute URIs."""
        specs = {"direct": direct}
        for name in ("engine", "tinyproxy"):
            if name in ports:
                specs[name] = (ports[name], url, mode, "abs")
        return specs

    def g_keepalive(self, ports):
        specs = self.wrk_specs(ports, (self.ngx_ka, self.origin_url("1k"), "none", "origin"), self.origin_url("1k"), "ka")
        label = "1 KiB keep-alive GETs, one browser connection"
        log(label)
        med = self.wrk_group("keepalive", label, specs, 1, 1)
        self.row("keepalive", label, "req/s", {k: v["rps"] for k, v in med.items()})
        self.row("keepalive", "  p99 latency", "us", {k: v["lat_p99_us"] for k, v in med.items()})
        self.row("keepalive", "  CPU per request", "us", {k: v["cpu"] for k, v in med.items()})
        self.row("keepalive", "  reconnects (read errors) per run", "", {k: v["err_read"] for k, v in med.items()})
        if "engine" in med and "tinyproxy" in med:
            e, p = med["engine"], med["tinyproxy"]
            self.target("1 KiB keep-alive, one connection: req/s >= 1.5x tinyproxy", f"{e['rps'] / p['rps']:.3f}x",
                        e["rps"] >= 1.5 * p["rps"])
            self.target("1 KiB keep-alive, one connection: req/s >= 2x tinyproxy (goal)", f"{e['rps'] / p['rps']:.3f}x",
                        e["rps"] >= 2 * p["rps"])

    def g_big1(self, ports):
        label = "10 MiB body, one transfer (curl), Full Power"
        log(label)
        speeds = {t: [] for t in ports}
        for rep in range(self.a.curl_reps):
            for t, port in ports.items():
                code, size, speed, _ = self.curl(None if t == "direct" else port, self.origin_url("10m"))
                if code != 200 or size != FILES["10m"]:
                    raise HarnessError(f"big1: {t}: status {code}, {size} bytes")
                speeds[t].append(speed / 1e6)
        self.raw["big1"] = speeds
        med = {t: statistics.median(v) for t, v in speeds.items()}
        log("  " + "  ".join(f"{t} {med[t]:.0f} MB/s (min {min(speeds[t]):.0f} max {max(speeds[t]):.0f})" for t in med))
        self.row("big", label + f", median of {self.a.curl_reps}", "MB/s", med)
        if "engine" in med:
            self.target("10 MiB single transfer: >= 0.5 of direct", f"{med['engine'] / med['direct']:.3f}",
                        med["engine"] >= 0.5 * med["direct"])
            if "tinyproxy" in med:
                self.target("10 MiB single transfer: >= 2x tinyproxy", f"{med['engine'] / med['tinyproxy']:.3f}x",
                            med["engine"] >= 2 * med["tinyproxy"])

    def g_big16(self, ports):
        specs = self.wrk_specs(ports, (self.ngx_ka, self.origin_url("10m"), "none", "origin"), self.origin_url("10m"), "ka")
        label = "16 parallel 10 MiB bodies (wrk -t8), Full Power"
        log(label)
        med = self.wrk_group("big16", label, specs, 16, 8)
        self.row("big", label, "MB/s", {k: v["MBps"] for k, v in med.items()})
        self.row("big", "  CPU per 10 MiB", "us", {k: v["cpu"] for k, v in med.items()})
        if "engine" in med and "tinyproxy" in med:
            e, p = med["engine"], med["tinyproxy"]
            self.target("16 parallel 10 MiB: >= tinyproxy", f"{e['MBps'] / p['MBps']:.3f}x", e["MBps"] >= p["MBps"])

    def page_list(self, name, objects):
        path = os.path.join(self.run, name + ".list")
        with open(path, "w") as f:
            for obj, size in objects:
                f.write(f"{self.origin_url(obj)} {size}\n")
        return path, sum(size for _, size in objects)

    def g_page(self, ports):
        """A page load as a browser does it: the HTML alone, then its objects over 6 keep-alive connections."""
        cases = [("page", "page of 61 objects, 1 KiB..200 KiB", page_objects()),
                 ("small", "48 objects of 6000 bytes", small_objects())]
        lists = {key: self.page_list(key, objs) for key, _, objs in cases}
        for key, text, objs in cases:
            listfile, total = lists[key]
            label = f"{text} ({total} B) over 6 keep-alive connections, Full Power"
            log(label)
            walls = {t: [] for t in ports if t != "direct"}
            for rep in range(self.a.curl_reps):
                for t in walls:
                    port = ports[t]
                    r = self.hload(t, port, "ka", 6, listfile=listfile, page=True, dur=120)
                    if r["ok"] != len(objs) or r["body_bytes"] != total:
                        raise HarnessError(f"page {key}: {t}: {r['ok']:.0f} objects, {r['body_bytes']:.0f} bytes, {r.get('errors')}")
                    walls[t].append(r["wall_s"])
            med = {t: statistics.median(v) for t, v in walls.items()}
            log("  " + "  ".join(f"{t} {med[t] * 1000:.1f} ms (min {min(v) * 1000:.1f} max {max(v) * 1000:.1f})" for t, v in walls.items()))
            self.raw[f"page-{key}-full"] = walls
            self.row("page", label + f", median of {self.a.curl_reps}", "ms", {t: v * 1000 for t, v in med.items()})
            if "engine" in med and "tinyproxy" in med:
                self.target(f"{key} load, Full Power: time <= tinyproxy's", f"{med['engine'] / med['tinyproxy']:.3f}x",
                            med["engine"] <= med["tinyproxy"])
        if self.a.peer_as_engine or "engine" not in ports:
            return
        for level in self.a.page_levels:
            port = self.start_engine(level)
            rate = RATE_TABLE[level]
            for key, text, _ in cases:
                listfile, total = lists[key]
                ideal = total / rate
                r = self.hload("engine", port, "ka", 6, listfile=listfile, page=True, dur=ideal * 3 + 30)
                if r["body_bytes"] != total or r["bad"] or r["err"]:
                    # hload gives up on a response after 30 s without a byte: a relay starved that long
                    self.notes.append(f"{key} at level {level}: {r['body_bytes']:.0f} of {total} bytes in {r['wall_s']:.1f} s, "
                                      f"{r['err']:.0f} responses stalled 30 s: {r.get('errors')}")
                    log("  " + self.notes[-1])
                    self.target(f"{key} load at level {level}: within 1.05x of bytes / rate", "incomplete (see notes)", False)
                    self.raw[f"page-{key}-{level}"] = r
                    time.sleep(2 * REFILL_S)
                    continue
                ratio = r["wall_s"] / ideal
                self.raw[f"page-{key}-{level}"] = r
                log(f"  {key} at level {level} ({rate} B/s): {r['wall_s']:.2f} s, ideal {ideal:.2f} s, {ratio:.3f}x, "
                    f"reconnects {r['reconnects']:.0f}, longest response {r['max_us'] / 1e6:.1f} s")
                self.row("page", f"{text} at level {level}, time / (bytes / rate)", "x", {"engine": ratio},
                         f"{r['wall_s']:.2f} s for {total} B at {rate} B/s (ideal {ideal:.2f} s), "
                         f"longest response {r['max_us'] / 1e6:.1f} s")
                self.target(f"{key} load at level {level}: within 1.05x of bytes / rate", f"{ratio:.3f}x", ratio <= 1.05)
                time.sleep(2 * REFILL_S)
            self.stop_engine()

    def throttle_probe(self, port, level, n, intervals=16, deadline=30.0, gap=0.2):
        """n simultaneous GETs of the 1 MiB file through the engine; body bytes are timestamped as they
        arrive. The throttle hands out one allowance per 500 ms refill, so bytes come in bursts: the rate
        is the bytes of bursts 1..intervals over the time from the start of burst 1 to the start of burst
        intervals+1 (8 s for 16 intervals). Burst 0 is skipped: it is what was left of the allowance
        when the connections came in."""
        rate = RATE_TABLE[level]
        url = self.origin_url("1m")
        req = (f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{self.ngx_ka}\r\nUser-Agent: bench-throttle\r\n\r\n").encode()
        sel = selectors.DefaultSelector()
        state = {}
        first_body = None
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                state[s] = {"head": b"", "body": 0, "inbody": False, "status": None}
            sent = time.monotonic()
            for s in state:
                s.sendall(req)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
            bursts, last = [], None
            end = time.monotonic() + deadline
            while time.monotonic() < end and len(bursts) < intervals + 2 and sel.get_map():
                for key, _ in sel.select(0.1):
                    s = key.fileobj
                    d = recv_ready(s)
                    if d is None:
                        continue
                    t = time.monotonic()
                    if not d:
                        sel.unregister(s)
                        continue
                    stt = state[s]
                    if stt["inbody"]:
                        body = len(d)
                    else:
                        stt["head"] += d
                        k = stt["head"].find(b"\r\n\r\n")
                        if k < 0:
                            continue
                        stt["inbody"] = True
                        stt["status"] = stt["head"].split(b" ", 2)[1].decode("latin-1")
                        body = len(stt["head"]) - (k + 4)
                    if body == 0:
                        continue
                    stt["body"] += body
                    if last is None or t - last > gap:
                        bursts.append([t, 0])
                        if len(bursts) == 1:
                            first_body = t - sent
                    bursts[-1][1] += body
                    last = t
        finally:
            for s in state:
                s.close()
            sel.close()
        statuses = sorted({str(v["status"]) for v in state.values()})
        if len(bursts) < intervals + 2:
            raise HarnessError(f"throttle level {level} n={n}: only {len(bursts)} bursts within {deadline} s (status {statuses})")
        window = bursts[intervals + 1][0] - bursts[1][0]
        got = sum(b[1] for b in bursts[1:intervals + 1])
        sizes = [b[1] for b in bursts[1:intervals + 1]]
        ticks = [bursts[i + 1][0] - bursts[i][0] for i in range(1, intervals + 1)]
        return dict(level=level, n=n, table=rate, rate=got / window, ratio=got / window / rate, window=window,
                    burst_min=min(sizes), burst_max=max(sizes), tick_min=min(ticks), tick_max=max(ticks),
                    per_conn=[v["body"] for v in state.values()], statuses=statuses, first_body=first_body,
                    ticks_ms=[round(x * 1000, 1) for x in ticks], bursts=sizes)

    def g_throttle(self, ports):
        if self.a.peer_as_engine or "engine" not in ports:
            return
        for level in (5, 8):
            port = self.start_engine(level)
            for n in (1, 8):
                r = self.throttle_probe(port, level, n)
                self.raw[f"throttle{level}-{n}"] = r
                log(f"  throttle level {level} ({r['table']} B/s), {n} download(s): {r['rate']:.1f} B/s = {r['ratio']:.4f} of table "
                    f"over {r['window']:.3f} s; bursts {r['burst_min']}..{r['burst_max']} B, ticks {r['tick_min'] * 1000:.1f}.."
                    f"{r['tick_max'] * 1000:.1f} ms; per connection {r['per_conn']}; status {r['statuses']}")
                self.row("throttle", f"throttle level {level}, {n} download(s), body rate over {r['window']:.2f} s", "B/s",
                         {"engine": r["rate"]}, f"table {r['table']}, ratio {r['ratio']:.4f}")
                self.target(f"throttle level {level}, {n} download(s): within 1% of {r['table']} B/s", f"{r['ratio']:.4f}",
                            abs(r["ratio"] - 1) <= 0.01)
                # the relays of the closed connections still take a grant or two before their send fails
                time.sleep(1.6)
            self.stop_engine()

    def drop_downloads(self, port, n, hold=2.0):
        """n downloads of the 1 MiB file that run for `hold` seconds (about as many refills as a user
        waits before giving up) and are then dropped, as a browser drops them: the socket is closed
        with its unread bytes, which resets the connection."""
        url = self.origin_url("1m")
        req = f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{self.ngx_ka}\r\nUser-Agent: bench-drop\r\n\r\n".encode()
        socks = []
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(req)
                socks.append(s)
            time.sleep(hold)
        finally:
            for s in socks:
                s.close()

    def g_drop(self, ports):
        """8 downloads started right after 8 others were dropped: the dropped relays must neither take
        allowance nor hold back the new downloads' first bytes."""
        if self.a.peer_as_engine or "engine" not in ports:
            return
        for level in (5, 8):
            port = self.start_engine(level)
            self.drop_downloads(port, 8)
            r = self.throttle_probe(port, level, 8)
            self.raw[f"drop{level}"] = r
            log(f"  level {level} ({r['table']} B/s), 8 downloads after 8 dropped: {r['rate']:.1f} B/s = {r['ratio']:.4f}; "
                f"first body byte after {r['first_body'] * 1000:.0f} ms; bursts {r['bursts']}")
            self.row("drop", f"throttle level {level}, 8 downloads right after 8 dropped, body rate", "B/s", {"engine": r["rate"]},
                     f"ratio {r['ratio']:.4f}, first body byte after {r['first_body'] * 1000:.0f} ms")
            self.target(f"level {level}, 8 downloads after 8 dropped: >= 0.99 of {r['table']} B/s", f"{r['ratio']:.4f}",
                        r["ratio"] >= 0.99)
            self.target(f"level {level}, 8 downloads after 8 dropped: first byte within one refill",
                        f"{r['first_body'] * 1000:.0f} ms", r["first_body"] <= REFILL_S + 0.05)
            self.stop_engine()

    def hold_sessions(self, port, origin_port, count, first, deadline=60.0):
        """count browser connections, each with a GET whose response the origin holds open after `first`
        body bytes. Returns the sockets once every one of them has seen its head and those bytes."""
        url = f"http://127.0.0.1:{origin_port}/hold"
        socks, need, got = [], {}, {}
        end = time.monotonic() + deadline
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(f"GET {url}/{i} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\nProxy-Connection: Keep-Alive\r\n\r\n".encode())
            s.setblocking(False)
            socks.append(s)
            got[s] = b""
        sel = selectors.DefaultSelector()
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        done = 0
        while done < count and time.monotonic() < end:
            for key, _ in sel.select(0.2):
                s = key.fileobj
                d = recv_ready(s)
                if d is None:
                    continue
                if not d:
                    sel.unregister(s)
                    continue
                got[s] += d
                k = got[s].find(b"\r\n\r\n")
                if k >= 0 and len(got[s]) - (k + 4) >= first:
                    sel.unregister(s)
                    done += 1
        sel.close()
        if done < count:
            for s in socks:
                s.close()
            raise HarnessError(f"rss: only {done} of {count} sessions got their first {first} body bytes within {deadline} s")
        return socks

    def g_rss(self, ports):
        count, first = self.a.sessions, 4096
        oport = free_port()
        op = self.procs.start("holdopen", [sys.executable, os.path.join(HERE, "holdopen_origin.py"), "--port", str(oport),
                                           "--first", str(first), "--seconds", "300"], os.path.join(self.run, "holdopen.out"))
        wait_line(os.path.join(self.run, "holdopen.out"), op, "listening")
        result = {}
        for t in [x for x in ("engine", "tinyproxy") if x in ports]:
            port = self.start_engine(-1) if t == "engine" else self.start_tinyproxy("tinyproxy-rss")
            pid = self.pids["engine" if t == "engine" else "tinyproxy-rss"]
            time.sleep(0.5)
            idle, idle_threads = rss_kib(pid), thread_count(pid)
            socks = self.hold_sessions(port, oport, count, first)
            time.sleep(1.0)
            loaded, threads = rss_kib(pid), thread_count(pid)
            per = (loaded - idle) / count
            # Nothing moves while the origin holds the responses: what the proxy spends then is pure overhead.
            c0, t0 = cpu_ticks(pid), time.monotonic()
            time.sleep(3.0)
            held_cpu = (cpu_ticks(pid) - c0) / CLK_TCK * 1000 / (time.monotonic() - t0)
            result[t] = dict(idle=idle, loaded=loaded, per=per, threads=threads, idle_threads=idle_threads,
                             held_cpu=held_cpu)
            log(f"  {t}: idle {idle} KiB ({idle_threads} threads), {count} open sessions {loaded} KiB ({threads} threads): "
                f"{per:.1f} KiB per session; CPU while held {held_cpu:.0f} ms per s")
            if t == "engine":
                # the engine is stopped with every session still open: its shutdown must not hang
                secs, code, killed = self.stop_engine(grace=60.0)
                self.notes.append(f"engine stop (SIGTERM) with {count} open sessions: {secs * 1000:.0f} ms, exit code {code}"
                                  + (", had to be killed" if killed else ""))
                log("  " + self.notes[-1])
            else:
                self.procs.stop("tinyproxy-rss")
            for s in socks:
                s.close()
        self.procs.stop("holdopen")
        self.raw["rss"] = result
        label = f"resident memory, {count} sessions held open by their origin"
        self.row("rss", label + ": idle", "KiB", {t: r["idle"] for t, r in result.items()})
        self.row("rss", f"  with {count} open sessions", "KiB", {t: r["loaded"] for t, r in result.items()})
        self.row("rss", "  per session above idle", "KiB", {t: r["per"] for t, r in result.items()})
        self.row("rss", "  threads with the sessions open", "", {t: r["threads"] for t, r in result.items()})
        self.row("rss", "  CPU while the responses are held", "ms/s", {t: r["held_cpu"] for t, r in result.items()})
        if "engine" in result:
            self.target(f"RSS with {count} open sessions: <= 100 KiB per session above idle", f"{result['engine']['per']:.1f} KiB",
                        result["engine"]["per"] <= 100)

    def tunnel_curl(self, port, url, maxtime=60):
        """curl through a CONNECT tunnel (-p): the HTTP request runs inside the tunnel to the plain origin."""
        return self.curl(port, url, maxtime, extra=("-p",))

    def g_tunnel(self, ports):
        """CONNECT tunnels to the plain origin (nginx speaks HTTP inside the tunnel), at Full Power."""
        if "engine" in ports and not self.a.peer_as_engine:
            try:
                ports = dict(ports, engine=self.start_engine(-1, connect_ports=str(self.ngx_ka)))
            except HarnessError as e:
                self.notes.append(f"tunnel: the engine host takes no list of CONNECT ports ({e}); engine not measured")
                ports = {k: v for k, v in ports.items() if k != "engine"}
        url = self.origin_url("10m")
        for t in [x for x in ports if x != "direct"]:
            code, size, _, _ = self.tunnel_curl(ports[t], url, maxtime=30)
            if code != 200 or size != FILES["10m"]:
                self.notes.append(f"tunnel: {t} did not tunnel a 10 MiB body (status {code}, {size} bytes)")
                ports = {k: v for k, v in ports.items() if k != t}
        label = "10 MiB body through a CONNECT tunnel, one transfer (curl -p), Full Power"
        log(label)
        speeds = {t: [] for t in ports}
        for rep in range(self.a.curl_reps):
            for t, port in ports.items():
                code, size, speed, _ = self.curl(None, url) if t == "direct" else self.tunnel_curl(port, url)
                if code != 200 or size != FILES["10m"]:
                    raise HarnessError(f"tunnel: {t}: status {code}, {size} bytes")
                speeds[t].append(speed / 1e6)
        med = {t: statistics.median(v) for t, v in speeds.items()}
        self.raw["tunnel1"] = speeds
        log("  " + "  ".join(f"{t} {med[t]:.0f} MB/s (min {min(speeds[t]):.0f} max {max(speeds[t]):.0f})" for t in med))
        self.row("tunnel", label + f", median of {self.a.curl_reps}", "MB/s", med)
        label = "16 parallel 10 MiB bodies through CONNECT tunnels (16 curl -p), Full Power"
        log(label)
        agg = {t: [] for t in ports}
        for rep in range(self.a.reps):
            for t, port in ports.items():
                argv = ["curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code} %{size_download}\n"]
                if t != "direct":
                    argv += ["-p", "-x", f"http://127.0.0.1:{port}"]
                t0 = time.monotonic()
                ps = [subprocess.Popen(argv + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(16)]
                outs = [p.communicate(timeout=150)[0].split() for p in ps]
                wall = time.monotonic() - t0
                if any(o != ["200", str(FILES["10m"])] for o in outs):
                    raise HarnessError(f"tunnel16: {t}: {outs}")
                agg[t].append(16 * FILES["10m"] / wall / 1e6)
                log(f"  rep {rep + 1} {t:9s} {agg[t][-1]:.0f} MB/s")
        med16 = {t: statistics.median(v) for t, v in agg.items()}
        self.raw["tunnel16"] = agg
        self.row("tunnel", label, "MB/s", med16, "wall time from the first start to the last end, curl start-up included")
        if "engine" in med and "tinyproxy" in med:
            self.target("10 MiB through a tunnel: >= 2x tinyproxy's tunnel", f"{med['engine'] / med['tinyproxy']:.3f}x",
                        med["engine"] >= 2 * med["tinyproxy"])
            self.target("16 parallel 10 MiB through tunnels: >= tinyproxy", f"{med16['engine'] / med16['tinyproxy']:.3f}x",
                        med16["engine"] >= med16["tinyproxy"])
        elif not self.a.peer_as_engine:
            self.target("10 MiB through a tunnel: >= 2x tinyproxy's tunnel", "engine has no tunnel", False)
        self.stop_engine()

    # -- report ----------------------------------------------------------------------------------
    def report(self):
        cols = ["direct", "engine", "tinyproxy"]
        lines = []
        w = max(len(r[1]) for r in self.rows) if self.rows else 40
        lines.append(f"{'measure':<{w}} {'unit':>5} {'direct':>10} {'engine':>10} {'tinyproxy':>10} {'eng/direct':>10} {'eng/tiny':>9}")
        def fmt(v):
            if v is None:
                return "-"
            if abs(v) >= 100 or v == 0:
                return f"{v:.0f}"
            return f"{v:.1f}" if abs(v) >= 1 else f"{v:.3f}"
        def ratio(a, b):
            return f"{a / b:.3f}" if a is not None and b else "-"
        for group, label, unit, vals, note in self.rows:
            e = vals.get("engine")
            lines.append(f"{label:<{w}} {unit:>5} " + " ".join(f"{fmt(vals.get(c)):>10}" for c in cols)
                         + f" {ratio(e, vals.get('direct')):>10} {ratio(e, vals.get('tinyproxy')):>9}" + (f"  {note}" if note else ""))
        lines.append("")
        lines.append("targets:")
        for text, measured, ok in self.targets:
            lines.append(f"  {'PASS' if ok else 'FAIL'}  {text:<76} {measured}")
        if self.notes:
            lines.append("")
            lines.append("notes:")
            lines += ["  " + n for n in self.notes]
        return "\n".join(lines)

    def versions(self):
        def first(argv):
            try:
                r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                return (r.stdout + r.stderr).strip().splitlines()[0]
            except (OSError, IndexError, subprocess.TimeoutExpired):
                return "?"
        return (f"{first(['nginx', '-v'])}; {first(['tinyproxy', '-v'])}; {first(['wrk', '-v'])}; {first(['curl', '--version'])[:12]}; "
                f"{os.cpu_count()} CPUs; wrk {self.a.dur} s x {self.a.reps} interleaved (medians), curl x {self.a.curl_reps}")

    def main(self):
        a = self.a
        only = a.only.split(",") if a.only else GROUPS
        unknown = set(only) - set(GROUPS)
        if unknown:
            raise HarnessError(f"unknown group(s) {sorted(unknown)}; groups: {' '.join(GROUPS)}")
        log(f"run folder {self.run}")
        self.load_start = os.getloadavg()
        self.make_files()
        self.start_nginx()
        ports = {"direct": self.ngx_ka}
        if a.engine or a.peer_as_engine:
            ports["engine"] = self.start_engine(-1)
        ports["tinyproxy"] = self.start_tinyproxy()
        for g in GROUPS:
            if g in only:
                if g in OWN_ENGINES and g != "page" and "engine" in ports:
                    self.stop_engine()            # these start their own engines
                getattr(self, "g_" + g)(ports)
                if g in OWN_ENGINES and "engine" in ports and any(x in only for x in GROUPS[GROUPS.index(g) + 1:]):
                    ports["engine"] = self.start_engine(-1)
        load = os.getloadavg()
        header = (f"engine benchmark, all on 127.0.0.1 ({self.versions()}); load average of the machine "
                  f"{self.load_start[0]:.1f} at the start, {load[0]:.1f} at the end (15-minute {load[2]:.1f})")
        text = header + "\n" + self.report()
        print("\n" + text, flush=True)
        if a.out:
            os.makedirs(a.out, exist_ok=True)
            stamp = time.strftime("%Y%m%d-%H%M%S")
            open(os.path.join(a.out, f"bench-{stamp}.txt"), "w").write(text + "\n")
            json.dump(self.raw, open(os.path.join(a.out, f"bench-{stamp}.json"), "w"), indent=1, default=str)
            log(f"saved {a.out}/bench-{stamp}.txt and .json")
        return 0 if all(ok for _, _, ok in self.targets) else 1

    def cleanup(self):
        self.procs.stop_all()
        if not self.a.keep:
            shutil.rmtree(self.run, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", help="path of the engine-host program")
    ap.add_argument("--hload", help="path of the hload load client", required=True)
    ap.add_argument("--peer-as-engine", action="store_true", help="a second tinyproxy stands in for the engine")
    ap.add_argument("--dur", type=int, default=10, help="seconds per wrk run")
    ap.add_argument("--reps", type=int, default=3, help="interleaved wrk repetitions")
    ap.add_argument("--curl-reps", type=int, default=7)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--nginx-workers", type=int, default=2)
    ap.add_argument("--only", help="comma-separated groups: " + ",".join(GROUPS))
    ap.add_argument("--out", help="folder for the result table and raw figures")
    ap.add_argument("--keep", action="store_true", help="keep the run folder (configs, logs)")
    ap.add_argument("--page-levels", type=lambda v: [int(x) for x in v.split(",")], default=[8, 6],
                    help="throttle levels of the page group's throttled loads (default 8,6)")
    ap.add_argument("--budget", type=int, default=1800, help="seconds for the whole run")
    a = ap.parse_args()
    for path in (a.engine, a.hload):
        if path and not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is not an executable")
    for tool in ("nginx", "tinyproxy", "wrk", "curl"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} not found (scripts/setup.sh --bench installs it)")

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    def on_alarm(_signum, _frame):
        raise HarnessError(f"time budget of {a.budget} s used up")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(a.budget)
    b = Bench(a)
    try:
        return b.main()
    except HarnessError as e:
        print(f"bench: {e}", file=sys.stderr, flush=True)
        if b.rows or b.targets:
            print(b.report(), flush=True)
        return 2
    except KeyboardInterrupt:
        print("bench: interrupted; stopping what it started", file=sys.stderr, flush=True)
        return 130
    finally:
        signal.alarm(0)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)    # a second Ctrl-C must not cut the clean-up short
        b.cleanup()


if __name__ == "__main__":
    sys.exit(main())
