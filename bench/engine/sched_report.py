#!/usr/bin/env python3
"""Where a proxy's threads sleep and how they are woken, from a perf recording of the scheduler's
events with user call stacks:

    perf record -a -m 4096 --call-graph dwarf,8192 \\
        -e sched:sched_switch --filter 'prev_comm == "NAME" || next_comm == "NAME"' \\
        -e sched:sched_waking/call-graph=dwarf,stack-size=4096/ -e sched:sched_migrate_task/call-graph=no/ \\
        -o sched.data -- LOAD...
    sched_report.py --pid PID --requests N sched.data        (runs perf script itself)

The recording is of every CPU, so that wake-ups by other processes (the load client, the origin) are
seen too; bench.py --sched records and reports one run of each proxy this way.

Every time one of the process's threads goes to sleep, the innermost frame of the program's own code
on its stack names the place it waits at (the accept loop, a session's wait for its browser, a relay's
wait for its origin, a parked thread...). For each place the report gives the sleeps per request, how
long they last, the time from the wake-up to running again (the run queue and the waking of an idle
CPU), whether the thread ran on the CPU that woke it, on the CPU it slept on, or elsewhere, and the
CPUs it ran on; then who woke the process's threads, and the migrations per request.
Without symbols (a peer proxy built without them) the places are the innermost frames perf names."""
import argparse, collections, re, statistics, subprocess, sys

HEAD = re.compile(r"^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(sched:\S+):\s*(.*)$")
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.+?)\s+\((.*)\)\s*$")

# Frames that say how a thread waits, not where: the place is the first frame outside them.
PLUMBING = re.compile(r"^(win32::|std::|__|_dl|pthread_|___pthread|futex|lll_|start_thread|clone|syscall$|poll$|ppoll|"
                      r"epoll|select$|accept|recv|send|connect|read$|write$|close$|nanosleep|clock_nanosleep|"
                      r"WorkerThread::Wait|WorkerThread::IsRunning|TcpSocket::WaitReadable|TcpSocket::Recv|"
                      r"TcpSocket::Accept|TcpSocket::Send|ScopedLock|MutexLock|CriticalSectionLock|Event::|"
                      r"SocketHandle::|\[unknown\])")


def events(path, window=None):
    """(comm, process, thread, cpu, time, event, fields, frames) for each event; frames are (symbol, object),
    innermost first."""
    p = subprocess.Popen(["perf", "script", "-i", path, "-F", "comm,pid,tid,cpu,time,event,trace,ip,sym,dso"]
                         + (["--time", window] if window else []),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    cur = None
    for line in p.stdout:
        if not line.strip():
            if cur:
                yield cur
            cur = None
            continue
        m = HEAD.match(line)
        if m:
            if cur:
                yield cur
            comm, process, tid, cpu, t, ev, fields = m.groups()
            cur = (comm, int(process), int(tid), int(cpu), float(t), ev, fields, [])
            continue
        f = FRAME.match(line)
        if f and cur:
            sym = re.sub(r"\+0x[0-9a-f]+$", "", f.group(1)).replace(" (inlined)", "")
            cur[7].append((sym, f.group(2)))
    if cur:
        yield cur
    p.wait()


DETAIL = 0      # --detail: how many frames of the layer below the place are named with it


def place(frames):
    """The innermost frame of user code outside the plumbing; the innermost user frame when all are plumbing.
    With --detail, the frames of the program's own layer (win32::) between it and the system call follow."""
    user = [re.sub(r"\(.*$", "", s) for s, obj in frames if "kernel.kallsyms" not in obj and "vdso" not in obj]
    if any("ParkedThreads::AwaitNext" in s for s in user):
        return "(parked thread, waits for a routine)"
    for i, s in enumerate(user):
        if not PLUMBING.match(s):
            below = [f for f in user[:i] if f.startswith("win32::")][-DETAIL:] if DETAIL else []
            return s + "".join(" < " + f.replace("win32::", "") for f in reversed(below))
    return user[0] if user else "(kernel)"


def field(fields, name):
    m = re.search(name + r"=(\S+)", fields)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data", help="perf.data with the sched events (recorded with -a: the wake-ups by other processes too)")
    ap.add_argument("--pid", type=int, required=True, help="the process whose threads are reported")
    ap.add_argument("--requests", type=float, default=0, help="requests served during the recording (for the per-request figures)")
    ap.add_argument("--top", type=int, default=14, help="places shown")
    ap.add_argument("--time", help="only the events in this window (perf script's --time: start,end in seconds)")
    ap.add_argument("--detail", type=int, default=0, help="name this many frames of the win32:: layer below each place")
    ap.add_argument("--width", type=int, default=48, help="characters of a place shown")
    a = ap.parse_args()
    global DETAIL
    DETAIL = a.detail

    ours = set()          # thread ids of the recorded process (seen running)
    asleep = {}           # tid -> (place, time, cpu) since it went to sleep
    woken = {}            # tid -> (time, waker cpu, waker place, place, slept cpu, sleep start)
    sleeps = collections.defaultdict(list)       # place -> sleep durations (s)
    latency = collections.defaultdict(list)      # place -> wake-up to running (s)
    where = collections.defaultdict(collections.Counter)    # place -> where it ran after waking
    cpus = collections.defaultdict(collections.Counter)     # place -> CPU it ran on after waking
    wakers = collections.Counter()               # (waker place, woken place)
    preempted = collections.Counter()            # place -> switched out while runnable
    migrations = 0
    first = last = None
    for comm, process, pid, cpu, t, ev, fields, frames in events(a.data, a.time):
        first = t if first is None else first
        last = t
        if process == a.pid:
            ours.add(pid)
        if ev == "sched:sched_switch":
            prev, nxt = int(field(fields, "prev_pid")), int(field(fields, "next_pid"))
            state = field(fields, "prev_state") or ""
            if prev not in ours:
                pass
            elif state.startswith(("S", "D", "I")):
                asleep[prev] = (place(frames), t, cpu)
            else:
                preempted[place(frames)] += 1
            if nxt in woken:
                wt, wcpu, wplace, pl, scpu, start = woken.pop(nxt)
                latency[pl].append(t - wt)
                where[pl]["the waker's CPU" if cpu == wcpu else "the CPU it slept on" if cpu == scpu else "another CPU"] += 1
                cpus[pl][cpu] += 1
        elif ev == "sched:sched_waking":
            target = int(field(fields, "pid"))
            if target in asleep:
                pl, start, scpu = asleep.pop(target)
                sleeps[pl].append(t - start)
                wplace = place(frames) if pid in ours else f"{comm} (another process)" if pid else "(interrupt on an idle CPU)"
                woken[target] = (t, cpu, wplace, pl, scpu, start)
                wakers[(wplace, pl)] += 1
        elif ev == "sched:sched_migrate_task":
            if int(field(fields, "pid") or 0) in ours:
                migrations += 1
    if first is None:
        sys.exit("sched_report: no events in " + a.data)
    per = a.requests or 1
    unit = "per request" if a.requests else "in all"
    span = last - first
    total = sum(len(v) for v in sleeps.values())
    print(f"{len(ours)} threads, {span:.2f} s recorded, {total} sleeps ({total / per:.2f} {unit}), "
          f"{migrations} migrations ({migrations / per:.2f} {unit}), "
          f"{sum(preempted.values())} preemptions ({sum(preempted.values()) / per:.2f} {unit})")
    print()
    W = a.width
    print(f"{'place the thread slept at':<{W}} {unit:>11} {'sleep p50':>10} {'wake->run p50':>14} {'p90':>8} "
          f"{'waker cpu':>9} {'own cpu':>8} {'other':>6}  CPUs ran on")
    for pl, v in sorted(sleeps.items(), key=lambda kv: -len(kv[1]))[: a.top]:
        lat = sorted(latency[pl]) or [0.0]
        w = where[pl]
        n = sum(w.values()) or 1
        top_cpus = " ".join(f"{c}:{k * 100 // n}%" for c, k in cpus[pl].most_common(6))
        print(f"{pl[:W]:<{W}} {len(v) / per:>11.2f} {statistics.median(v) * 1e6:>8.0f}us "
              f"{statistics.median(lat) * 1e6:>12.0f}us {lat[int(len(lat) * 0.9)] * 1e6:>6.0f}us "
              f"{w['the waker' + chr(39) + 's CPU'] * 100 // n:>8}% {w['the CPU it slept on'] * 100 // n:>7}% "
              f"{w['another CPU'] * 100 // n:>5}%  {top_cpus}")
    print()
    print(f"{'woken by':<{W}} {'woken at':<{W}} {unit:>11}")
    for (wp, pl), k in wakers.most_common(a.top):
        print(f"{wp[:W]:<{W}} {pl[:W]:<{W}} {k / per:>11.2f}")
    if preempted:
        print()
        print("preempted while runnable at: " + ", ".join(f"{p} {k / per:.2f}" for p, k in preempted.most_common(6)))


if __name__ == "__main__":
    main()
