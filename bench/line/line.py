#!/usr/bin/env python3
"""Page loads over a real slow line, through the proxy's emulation of that line, and through
Chromium's own network throttling, in headless Chromium, one run.

The real line: two network namespaces, each with a tap device on a vde_switch hub of its own, the
two hubs joined by wirefilter with the round-trip time split into one delay per direction (-d) and
the rate as the bandwidth of each direction (-b); the origin (nginx) in one namespace, Chromium in
the other. The emulations: a namespace with loopback only, where nginx, the proxy (engine-host
with the same rate, --latency and, unless told otherwise, --smooth) and Chromium (with
--proxy-server) run; and the same namespace with Chromium talking to nginx directly under
Network.emulateNetworkConditions with the same latency and throughput.

usage (as root: namespaces, taps):
  line.py --engine build-bench/bench/engine/engine-host [--reps 3] [--only page27,small48]
          [--settings 32000/150,50000/400] [--no-smooth] [--out DIR] [--keep]
Prints one row per page and setting: the median page-load time (navigation start to the end of
the load event) over the line, through the proxy and with Chromium's throttling, and the ratios
proxy/line and chromium/line; target: the proxy within 5 % of the line. Exit code 0 all within,
1 some outside, 2 the benchmark could not run.

Everything it starts (switches, wirefilters, nginx, engine-host, Chromium) is stopped by its id and
every namespace it made is deleted at the end, also on failure, SIGINT or SIGTERM; every page load
has a deadline (--load-timeout)."""
import argparse, json, os, random, shutil, signal, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
from bench import HarnessError, Procs  # noqa: E402  (the engine benchmark's way of starting and stopping)
DEFAULT_RATES = [250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000]
SUBNET = "10.231.{}"  # one /24 per run of the benchmark, picked from the process id
# A full TCP segment on the line: 1448 bytes of payload (with timestamps) in a 1514-byte frame, which
# is what wirefilter's bandwidth counts.
SEGMENT_PAYLOAD, SEGMENT_FRAME = 1448, 1514


class BenchError(HarnessError):
    pass


def log(msg):
    print(msg, flush=True)


def run(argv, check=True):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and p.returncode != 0:
        raise BenchError(f"{' '.join(argv)}: exit {p.returncode}: {p.stdout.strip()}")
    return p.stdout


# ---- what this run starts --------------------------------------------------------------------------

class Started(Procs):
    """The processes (each the leader of its own group) and namespaces of this run; only these are ever
    signalled or deleted."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        self.namespaces = []

    def start(self, name, argv, **popen):
        return super().start(name, argv, os.path.join(self.folder, name + ".log"), **popen)

    def namespace(self, name):
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def stop_all(self):
        super().stop_all()
        for name in reversed(self.namespaces):
            run(["ip", "netns", "delete", name], check=False)
        self.namespaces = []


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise BenchError(f"timed out waiting for {what}")
        time.sleep(0.05)


# ---- pages -----------------------------------------------------------------------------------------

def png(rnd, size):
    """A valid PNG of exactly size bytes with random pixels (stored, not compressed, so that nothing on
    the way makes it smaller); Chromium stops loading an image it cannot decode."""
    import struct, zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    side = 8
    while True:
        rows = b"".join(b"\0" + bytes(rnd.getrandbits(8) for _ in range(side * 3)) for _ in range(side))
        image = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) \
            + chunk(b"IDAT", zlib.compress(rows, 0))
        if len(image) + 12 + 12 > size:
            side -= 1
            break
        side += 1
    rows = b"".join(b"\0" + bytes(rnd.getrandbits(8) for _ in range(side * 3)) for _ in range(side))
    header = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
    data = chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b"")
    # The padding goes before the pixels, so that the image is whole only at its last byte.
    padding = size - len(header) - len(data) - 12
    image = header + chunk(b"zpAd", bytes(rnd.getrandbits(8) for _ in range(padding))) + data
    assert len(image) == size
    return image


def make_pages(root):
    """page27: a 20 KB page with 2 style sheets, 4 scripts and 20 images, 600 KB and 27 objects in all;
    small48: a page with 48 images of 6000 bytes. Images are PNGs of random pixels, stored uncompressed."""
    rnd = random.Random(22)
    pages = {}

    def put(path, data):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return len(data)

    def filler(n, prefix=b"", suffix=b""):
        body = bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n - len(prefix) - len(suffix)))
        return prefix + body + suffix

    objects = [("p27/s%d.css" % i, 15000) for i in range(2)] + [("p27/j%d.js" % i, 30000) for i in range(4)] \
        + [("p27/i%02d.png" % i, 21500) for i in range(20)]
    total = 0
    for path, size in objects:
        if path.endswith(".css"):
            total += put(path, filler(size, b"/*", b"*/\n"))
        elif path.endswith(".js"):
            total += put(path, filler(size, b"/*", b"*/\n"))
        else:
            total += put(path, png(rnd, size))
    head = "".join('<link rel="stylesheet" href="s%d.css">' % i for i in range(2))
    imgs = "".join('<img src="i%02d.png" width="10" height="10">' % i for i in range(20))
    scripts = "".join('<script src="j%d.js"></script>' % i for i in range(4))
    html = ("<!doctype html><html><head><title>p27</title>%s</head><body>%s<!--" % (head, imgs)).encode()
    tail = ("-->%s</body></html>" % scripts).encode()
    total += put("p27/index.html", filler(20000, html, tail))
    pages["page27"] = ("/p27/index.html", total, 27)

    total = 0
    for i in range(48):
        total += put("s48/o%02d.png" % i, png(rnd, 6000))
    imgs = "".join('<img src="o%02d.png" width="10" height="10">' % i for i in range(48))
    total += put("s48/index.html", ("<!doctype html><html><head><title>s48</title></head><body>%s</body></html>"
                                    % imgs).encode())
    pages["small48"] = ("/s48/index.html", total, 49)
    return pages


def nginx_conf(folder, name, root, listen):
    conf = os.path.join(folder, name + ".conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes 1;
user root;
pid {folder}/{name}.pid;
error_log {folder}/{name}.error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  gzip off;
  sendfile on;
  keepalive_timeout 65;
  types {{ text/html html; text/css css; application/javascript js; image/png png; }}
  server {{ listen {listen}; root {root}; add_header Cache-Control no-store; }}
}}
""")
    return conf


# ---- Chromium over the DevTools pipe ---------------------------------------------------------------

class Browser:
    """Headless Chromium driven through --remote-debugging-pipe (NUL-separated JSON on fds 3 and 4)."""

    count = 0

    def __init__(self, started, prefix, folder, proxy=None):
        Browser.count += 1
        self.name = f"chromium-{Browser.count}"
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
        to_child, self.to_browser = os.pipe()
        self.from_browser, from_child = os.pipe()
        argv = prefix + [shutil.which("chromium") or "chromium", "--headless", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-extensions", "--disable-default-apps", "--mute-audio",
                         "--user-data-dir=" + self.profile, "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        if proxy:
            argv += ["--proxy-server=" + proxy, "--proxy-bypass-list=<-loopback>"]
        else:
            argv.append("--no-proxy-server")
        argv.append("about:blank")

        def fds():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)

        self.started = started
        self.proc = started.start(self.name, argv, preexec_fn=fds, pass_fds=(3, 4))
        os.close(to_child)
        os.close(from_child)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except BenchError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.started.stop(self.name)
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read(self, deadline):
        import select
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("Chromium did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise BenchError("Chromium closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise BenchError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, session, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method and e.get("sessionId") == session:
                    del self.events[i]
                    return e
            self.events.append(self._read(deadline))

    def page_session(self):
        deadline = time.monotonic() + 30
        while True:
            targets = self.send("Target.getTargets")["targetInfos"]
            pages = [t for t in targets if t["type"] == "page"]
            if pages:
                break
            if time.monotonic() > deadline:
                raise BenchError("Chromium opened no page")
            time.sleep(0.1)
        return self.send("Target.attachToTarget", {"targetId": pages[0]["targetId"], "flatten": True})["sessionId"]


def load_page(started, folder, prefix, url, objects, timeout, proxy=None, emulate=None):
    """One load of url in a fresh Chromium (no cache, no connections kept from before): the page-load
    time in seconds (navigation start to the end of the load event)."""
    browser = Browser(started, prefix, folder, proxy)
    try:
        session = browser.page_session()
        browser.send("Page.enable", session=session)
        browser.send("Network.enable", session=session)
        browser.send("Network.setCacheDisabled", {"cacheDisabled": True}, session=session)
        if emulate:
            latency, rate = emulate
            browser.send("Network.emulateNetworkConditions",
                         {"offline": False, "latency": latency, "downloadThroughput": rate,
                          "uploadThroughput": rate}, session=session)
        browser.send("Page.navigate", {"url": url}, session=session)
        browser.wait_event("Page.loadEventFired", session, timeout)
        # The load event's end is stamped once its handlers have run.
        for _ in range(100):
            got = browser.send("Runtime.evaluate", {"returnByValue": True, "expression": (
                "JSON.stringify([performance.getEntriesByType('navigation')[0].loadEventEnd,"
                "performance.getEntriesByType('resource').length])")}, session=session)
            end, resources = json.loads(got["result"]["value"])
            if end > 0:
                break
            time.sleep(0.02)
        if resources + 1 != objects:
            raise BenchError(f"{url}: {resources + 1} objects loaded, {objects} expected")
        return end / 1000.0
    finally:
        browser.close()


# ---- the three set-ups -----------------------------------------------------------------------------

class RealLine:
    """Origin namespace and browser namespace joined by two vde_switch hubs and a wirefilter."""

    def __init__(self, started, folder, root, tag, net):
        self.started, self.folder = started, folder
        self.origin_ns = started.namespace(f"zl-o-{tag}")
        self.browser_ns = started.namespace(f"zl-b-{tag}")
        self.origin_ip, browser_ip = net.format(1), net.format(2)
        macs = []
        for ns, side, ip in ((self.origin_ns, "o", self.origin_ip), (self.browser_ns, "b", browser_ip)):
            sock = os.path.join(folder, f"sw-{side}")
            tap = f"zl{side}{tag}"[:15]
            started.start(f"switch-{side}", ["ip", "netns", "exec", ns, "vde_switch", "-x", "-s", sock, "-t", tap],
                          stdin=subprocess.PIPE)
            wait_for(lambda: run(["ip", "-n", ns, "link", "show", tap], check=False).find(tap) >= 0, 10,
                     f"tap {tap}")
            run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", tap])
            run(["ip", "-n", ns, "link", "set", tap, "up"])
            out = run(["ip", "-n", ns, "-o", "link", "show", tap])
            macs.append((ns, tap, ip, out.split("link/ether ")[1].split()[0]))
        # A line has no address resolution: each side knows the other's address.
        (ons, otap, oip, omac), (bns, btap, bip, bmac) = macs
        run(["ip", "-n", ons, "neigh", "replace", bip, "lladdr", bmac, "dev", otap, "nud", "permanent"])
        run(["ip", "-n", bns, "neigh", "replace", oip, "lladdr", omac, "dev", btap, "nud", "permanent"])
        self.socks = (os.path.join(folder, "sw-o"), os.path.join(folder, "sw-b"))
        conf = nginx_conf(folder, "nginx-line", root, f"{self.origin_ip}:80")
        started.start("nginx-line", ["ip", "netns", "exec", self.origin_ns, "nginx", "-c", conf])

    def set_line(self, rate, rtt_ms, bandwidth):
        self.started.stop("wirefilter")
        half = rtt_ms / 2
        # -N: wirefilter keeps one "deliver no earlier than" mark for both directions, so that without it
        # a request or an ACK going up waits until every byte queued going down has been delivered, which
        # no line does. With one fixed delay each direction stays in order by itself.
        self.started.start("wirefilter", ["wirefilter", "-v", "%s:%s" % self.socks, "-d", "%g" % half,
                                          "-b", str(bandwidth), "-N"], stdin=subprocess.PIPE)
        time.sleep(1.0)
        # The line carries bytes before anything is measured.
        out = run(["ip", "netns", "exec", self.browser_ns, "curl", "-s", "-o", "/dev/null", "--max-time", "30",
                   "-w", "%{http_code}", f"http://{self.origin_ip}/s48/o00.png"], check=False)
        if out.strip() != "200":
            raise BenchError(f"no answer over the line: {out.strip()}")

    def load(self, path, objects, timeout):
        return load_page(self.started, self.folder, ["ip", "netns", "exec", self.browser_ns],
                         f"http://{self.origin_ip}{path}", objects, timeout)


class Loopback:
    """A namespace with loopback only: nginx on 127.0.0.1:8081, the proxy on 127.0.0.1:8080."""

    def __init__(self, started, folder, root, tag, engine):
        self.started, self.folder, self.engine = started, folder, engine
        self.ns = started.namespace(f"zl-p-{tag}")
        self.prefix = ["ip", "netns", "exec", self.ns]
        conf = nginx_conf(folder, "nginx-loop", root, "127.0.0.1:8081")
        started.start("nginx-loop", self.prefix + ["nginx", "-c", conf])

    def start_proxy(self, rate, rtt_ms, smooth):
        self.started.stop("engine-host")
        # The usual table, or the rate as the fastest level (as "RecvRates" would give it).
        if rate in DEFAULT_RATES:
            rates = DEFAULT_RATES
        elif rate > DEFAULT_RATES[7]:
            rates = DEFAULT_RATES[:8] + [rate]
        else:
            raise BenchError(f"rate {rate}: give one of {DEFAULT_RATES} or one above {DEFAULT_RATES[7]}")
        level = rates.index(rate)
        argv = self.prefix + [self.engine, "--rates=" + ",".join(map(str, rates)), "--latency=%d" % rtt_ms]
        if smooth:
            argv.append("--smooth")
        argv += ["8080", str(level)]
        self.started.start("engine-host", argv)
        log_path = os.path.join(self.folder, "engine-host.log")
        wait_for(lambda: "listening" in open(log_path).read(), 10, "engine-host")
        log("  proxy: " + [x for x in open(log_path).read().splitlines() if "listening" in x][0])

    def load(self, path, objects, timeout, mode, emulate=None):
        url = "http://127.0.0.1:8081" + path
        if mode == "proxy":
            return load_page(self.started, self.folder, self.prefix, url, objects, timeout, proxy="127.0.0.1:8080")
        return load_page(self.started, self.folder, self.prefix, url, objects, timeout, emulate=emulate)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default="page27,small48")
    ap.add_argument("--settings", default="32000/150,50000/400", help="rate/rtt pairs, bytes/s and ms")
    ap.add_argument("--no-smooth", action="store_true", help="the proxy without --smooth")
    ap.add_argument("--line-counts", choices=["payload", "frames"], default="payload",
                    help="payload: the line's bandwidth carries the rate in TCP payload, as the proxy's rate counts"
                         " (wirefilter -b rate x 1514/1448); frames: wirefilter -b the rate itself")
    ap.add_argument("--load-timeout", type=float, default=180.0)
    ap.add_argument("--out", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the run folder")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("line.py: needs root (network namespaces, tap devices)", file=sys.stderr)
        return 2
    for tool in ("vde_switch", "wirefilter", "nginx", "chromium", "curl", "ip"):
        if shutil.which(tool) is None:
            print(f"line.py: {tool} is not installed", file=sys.stderr)
            return 2
    settings = [tuple(int(x) for x in s.split("/")) for s in a.settings.split(",")]
    folder = tempfile.mkdtemp(prefix="line-bench-")
    os.chmod(folder, 0o755)
    started = Started(folder)
    tag = str(os.getpid() % 100000)
    net = SUBNET.format(os.getpid() % 250 + 1) + ".{}"

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(signum)
    signal.signal(signal.SIGTERM, on_signal)
    rows = []
    try:
        pages = make_pages(os.path.join(folder, "www"))
        line = RealLine(started, folder, os.path.join(folder, "www"), tag, net)
        loop = Loopback(started, folder, os.path.join(folder, "www"), tag, os.path.abspath(a.engine))
        with open("/proc/loadavg") as f:
            load_before = f.read().split()[:3]
        log(f"load average before: {' '.join(load_before)}")
        for rate, rtt in settings:
            bandwidth = rate * SEGMENT_FRAME // SEGMENT_PAYLOAD if a.line_counts == "payload" else rate
            line.set_line(rate, rtt, bandwidth)
            log(f"  line: {rate} B/s ({a.line_counts}: wirefilter -b {bandwidth}), round trip {rtt} ms")
            loop.start_proxy(rate, rtt, not a.no_smooth)
            for name in a.only.split(","):
                path, size, objects = pages[name]
                times = {"line": [], "proxy": [], "chromium": []}
                for rep in range(a.reps):
                    times["line"].append(line.load(path, objects, a.load_timeout))
                    times["proxy"].append(loop.load(path, objects, a.load_timeout, "proxy"))
                    times["chromium"].append(loop.load(path, objects, a.load_timeout, "chromium", (rtt, rate)))
                    log(f"  {name} {rate} B/s {rtt} ms rep {rep + 1}: " +
                        "  ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()))
                med = {k: statistics.median(v) for k, v in times.items()}
                rows.append({"page": name, "bytes": size, "objects": objects, "rate": rate, "rtt": rtt,
                             "line_bandwidth": bandwidth,
                             "times": times, "median": med, "proxy_ratio": med["proxy"] / med["line"],
                             "chromium_ratio": med["chromium"] / med["line"]})
        with open("/proc/loadavg") as f:
            load_after = f.read().split()[:3]
    except KeyboardInterrupt:
        started.stop_all()
        return 130
    except BenchError as e:
        print(f"line.py: {e}", file=sys.stderr)
        started.stop_all()
        return 2
    finally:
        started.stop_all()
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            log(f"run folder: {folder}")

    log("")
    log(f"load average before {' '.join(load_before)}, after {' '.join(load_after)}; line bandwidth counts "
        f"{a.line_counts}; proxy {'without' if a.no_smooth else 'with'} --smooth")
    log("| page | bytes | objects | rate B/s | RTT ms | line s | proxy s | Chromium s | proxy/line | Chromium/line |"
        " target |")
    log("|---|---|---|---|---|---|---|---|---|---|---|")
    failed = False
    for r in rows:
        ok = abs(r["proxy_ratio"] - 1) <= 0.05
        failed |= not ok
        m = r["median"]
        log(f"| {r['page']} | {r['bytes']} | {r['objects']} | {r['rate']} | {r['rtt']} | {m['line']:.2f} |"
            f" {m['proxy']:.2f} | {m['chromium']:.2f} | {r['proxy_ratio']:.3f} | {r['chromium_ratio']:.3f} |"
            f" {'PASS' if ok else 'FAIL'} |")
    if a.out:
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, "line-%s.json" % time.strftime("%Y%m%d-%H%M%S")), "w") as f:
            json.dump({"load_before": load_before, "load_after": load_after, "rows": rows}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
