#!/usr/bin/env python3
"""Soak and fault injection: hours of relayed traffic under loss, link flaps and restarts.

    sudo tools/soak/soak.py --five-minutes --out /work/soak-runs/quick      about 6 minutes
    sudo tools/soak/soak.py --hours 2 --detach --out /work/soak-runs/2h    in the background

On the shaped topology of scripts/topology.sh (three uplinks by default) it runs `mpgateway` in
the gateway namespace, `mp-strandway` in the device namespace (its TUN capture for the target's
addresses and its SOCKS5 server on 127.0.0.1:18080), the checking server (soak_load.py serve)
in the target namespace and the flow agent (soak_load.py agent) in the device namespace: long
transfers both ways, many short connections, UDP request/response and UDP streams, each through
the TUN and through SOCKS5, every byte checked.

A fault schedule drawn from --seed is written first and each fault is logged with its UTC
timestamps when it starts and ends: loss bursts, uplink blackholes (1-30 s), address removal and
return, link down/up, rate changes, kill -9 of mpgateway and restart, SIGTERM of the daemon and
restart (also with a SOCKS5 UDP association open whose datagram went to a direct socket: DNS goes
direct), the gateway's controller closing the device's sessions ("close session by controller":
the daemon ends by itself and is started again), the gateway's control service answering slowly
or not at all. Each stop records how long the daemon took to end and whether a child outlived it.

Every 10 s it samples resident memory, descriptors and threads of each of our processes and the
daemons' session and path counts, and rewrites OUT/report.json (status "running" until the end;
the verdict in it is provisional until then). OUT/soak.png plots throughput and memory over time
with the faults marked (OUT/throughput_100ms.dat holds every 100 ms bin); OUT/events.jsonl holds
every fault, sample and failed flow as it happens; OUT/logs holds the programs' logs. Needs root,
iproute2, ethtool, gnuplot and the build's programs (linkemu, mpgateway, mp-strandway,
mps-testpki). Commands are argument vectors, never a shell. Everything it makes is removed at the end, also after a failure or SIGTERM.
"""
import argparse
import ctypes
import datetime
import json
import os
import pathlib
import queue
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools" / "mpbench"))
import mpbench  # noqa: E402  (the topology and its clean-up)
sys.path.insert(0, str(HERE))
import soak_load  # noqa: E402  (the SOCKS5 handshake)

TARGET = "203.0.113.2"
LOAD_PORT = 5301
GW_PORT = 4433
GW_CMD_PORT = 8288
DAEMON_CLI_PORT = 8188
SOCKS = "127.0.0.1:18080"
TUN_TABLE = 200
SAMPLE_S = 10.0

UPLINKS = [  # name, baseline emulator commands, baseline rate in Mbit/s
    ("eth0", ["set delay 10ms", "set rate 40mbit"], 40),
    ("wlan0", ["set delay 30ms", "set rate 20mbit", "set jitter 2ms"], 20),
    ("lte0", ["set delay 50ms", "set rate 10mbit", "set loss 0.2%"], 10),
]

# A kill's window reaches this far past the restart: the client notices the lost session (its
# heartbeat or idle timeout) and builds a new one within it.
KILL_SETTLE_S = 15.0
# A failed flow is put down to each fault that was on or had ended at most this long before.
AFTERMATH_S = 10.0

LINK_FAULTS = ("loss_burst", "blackhole", "addr_remove", "link_flap", "rate_change")
KILL_FAULTS = ("gateway_kill", "daemon_restart", "socks5_direct_udp", "controller_close")
CONTROL_FAULTS = ("control_slow", "control_silent")
ALL_FAULTS = LINK_FAULTS + KILL_FAULTS + CONTROL_FAULTS


def utc(t=None):
    return datetime.datetime.fromtimestamp(time.time() if t is None else t, datetime.timezone.utc).isoformat(
        timespec="milliseconds")


def log(*a):
    print(utc(), *a, file=sys.stderr, flush=True)


# --- the schedule ---------------------------------------------------------------------------

def judged_window(duration):
    """How much of the end of a run memory, descriptors and threads are judged over."""
    return min(3600.0, duration / 2)


def make_schedule(seed, duration, uplinks, quick):
    """The faults in order: (offset from the traffic's start, kind, parameters). The first round
    holds every kind once (in a seeded order, kills first), so even a short run sees each; later
    ones are drawn at random. Process kills fall before the judged window only (drawn twice as
    often there): a trend is measured within one process, so each role's last process must live
    through the window. Link and control-service faults go on to the end."""
    rng = random.Random(seed)
    kills_until = duration - judged_window(duration)
    warmup, cooldown = (20.0, 25.0) if quick else (60.0, 90.0)
    gap = (6.0, 10.0) if quick else (30.0, 90.0)
    cap = 8.0 if quick else None
    kinds = list(ALL_FAULTS)
    rng.shuffle(kinds)
    kinds.sort(key=lambda k: k not in KILL_FAULTS)  # the kills open the round, well before the window
    out = []
    at = warmup
    while True:
        if kinds:
            kind = kinds.pop(0)
        elif at < kills_until:
            kind = rng.choice(ALL_FAULTS + KILL_FAULTS)
        else:
            kind = rng.choice(LINK_FAULTS + CONTROL_FAULTS)
        p = {}
        if kind in LINK_FAULTS:
            p["uplink"] = rng.choice(uplinks)
        if kind == "loss_burst":
            p["duration"] = rng.uniform(2, 20)
            p["command"] = rng.choice(["set burst-loss 2% 20%", "set burst-loss 5% 10%", "set loss 10%", "set loss 30%"])
        elif kind == "blackhole":
            p["duration"] = rng.uniform(1, 30)
        elif kind in ("addr_remove", "link_flap"):
            p["duration"] = rng.uniform(1, 20)
        elif kind == "rate_change":
            p["duration"] = rng.uniform(10, 40)
            p["rate_mbit"] = rng.choice([1, 2, 5, 60])
        elif kind == "gateway_kill":
            p["duration"] = rng.uniform(1, 5)  # down time before the restart
        elif kind in ("daemon_restart", "socks5_direct_udp", "controller_close"):
            p["duration"] = rng.uniform(1, 3)  # down time before the new start
        elif kind == "control_slow":
            p["duration"] = rng.uniform(20, 60)
            p["delay"] = rng.choice(["2s", "5s", "15s"])
        elif kind == "control_silent":
            p["duration"] = rng.uniform(20, 60)
        if cap:
            p["duration"] = min(p["duration"], cap)
        p["duration"] = round(p["duration"], 1)
        if at + p["duration"] > duration - cooldown:
            break
        if kind in KILL_FAULTS and at + p["duration"] + KILL_SETTLE_S > kills_until:
            at += rng.uniform(*gap)  # drawn again: no kill reaches into the judged window
            continue
        out.append({"at": round(at, 1), "kind": kind, **p})
        at += p["duration"] + rng.uniform(*gap)
    return out


# --- sockets inside a namespace -------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


class NsRunner:
    """One thread that lives in a network namespace; `call(fn)` runs fn there (sockets made by
    fn belong to that namespace)."""

    def __init__(self, ns):
        self.q = queue.Queue()
        ready = queue.Queue()

        def run():
            try:
                fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
                rc = _libc.setns(fd, CLONE_NEWNET)
                os.close(fd)
                ready.put(None if rc == 0 else OSError(ctypes.get_errno(), f"setns {ns}"))
            except OSError as e:
                ready.put(e)
                return
            while True:
                fn, res = self.q.get()
                if fn is None:
                    return
                try:
                    res.put((True, fn()))
                except Exception as e:  # handed back to the caller
                    res.put((False, e))
        threading.Thread(target=run, daemon=True).start()
        err = ready.get()
        if err:
            raise err

    def call(self, fn, timeout=10):
        res = queue.Queue()
        self.q.put((fn, res))
        ok, v = res.get(timeout=timeout)
        if not ok:
            raise v
        return v

    def close(self):
        self.q.put((None, None))


def command_line(port, line, timeout=3.0):
    """One line to a debug command socket on 127.0.0.1:port; the reply text."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode() + b"\n")
        out = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            out += part
            if len(out) > 1 << 20:
                break
        return out.decode(errors="replace")


# --- process figures ------------------------------------------------------------------------

def proc_figures(pid):
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        rss_kb = int(fields["VmRSS"].split()[0])
        threads = int(fields["Threads"])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return {"pid": pid, "rss_kib": rss_kb, "fds": fds, "threads": threads}
    except (OSError, KeyError, ValueError):
        return None


def children_of(pid):
    try:
        return [int(x) for x in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


# A path line and the summary line of the sessions' operator tables ("dumpPathStats",
# "dumpStreamStats"), e.g.
#   [05:31:32.854731] CID 5e6a PathID 3 ifName:eth0 prio:0 ... state:100 conn ...
#   [05:31:32.854796] CID 5e6a TotalStreams:2 HasDataStreams:2 ActiveStreams(2 0); TotalDatagramFlows 0;
PATH_LINE = re.compile(r"\bCID [0-9a-f]+ PathID (\d+) ifName:\S* .*? state:(-?\d+) ")
STREAM_SUMMARY = re.compile(r"\bTotalStreams:(\d+) HasDataStreams:\d+ ActiveStreams\(\d+ (\d+)\); "
                            r"TotalDatagramFlows (\d+);")
RELAY_OPEN = re.compile(r"\bstreams open (\d+) accepted \d+")
DATAGRAM_QLEN = re.compile(r"\bScheduler:.*? DatagramQLen (\d+) ")
# The sessions' datagram totals (in the stream table), e.g.
#   [05:31:32.854796] CID 5e6a DatagramTotals: Send(sent 90 dropWrite 1 dropAge 4 maxAge 230ms) Paths(lost 2
#   requeued 3) Rcv(delivered 80 drop 0)
DATAGRAM_TOTALS = re.compile(r"\bDatagramTotals: Send\(sent (\d+) dropWrite (\d+) dropAge (\d+) maxAge \S+\) "
                             r"Paths\(lost (\d+) requeued (\d+)\) Rcv\(delivered (\d+) drop (\d+)\)")
DATAGRAM_TOTAL_KEYS = ("datagrams_sent", "datagrams_dropped_on_write", "datagrams_dropped_for_age",
                       "datagrams_lost_on_paths", "datagrams_requeued", "datagrams_delivered",
                       "datagrams_dropped_on_receive")


def table_figures(paths, streams):
    """Paths (all, and those in use: state 100, path 0 not counted), the datagram send queue,
    streams, the framer's stream queue and datagram flows summed over the sessions of one
    program's tables; the gateway adds the relay's open connections."""
    lines = PATH_LINE.findall(paths)
    out = {"paths": len(lines), "paths_ok": sum(1 for pid, st in lines if pid != "0" and st == "100"),
           "datagram_queue": sum(int(v) for v in DATAGRAM_QLEN.findall(paths))}
    summaries = STREAM_SUMMARY.findall(streams)
    out.update({k: sum(int(m[i]) for m in summaries)
                for i, k in enumerate(("streams", "stream_queue", "datagram_flows"))})
    relay = RELAY_OPEN.findall(streams)
    if relay:
        out["relay_open"] = sum(int(v) for v in relay)
    # Where the sessions' datagrams went, when the program's tables say it.
    totals = DATAGRAM_TOTALS.findall(streams)
    if totals:
        out.update({k: sum(int(m[i]) for m in totals) for i, k in enumerate(DATAGRAM_TOTAL_KEYS)})
    return out


def slope_growth(points, pids=None):
    """Relative growth over the span of (t, v) points from a least-squares line. With `pids` (the
    process of each point) the line is fitted within each process: a process started again
    begins afresh, so the jump at a restart is neither growth nor a fall."""
    if len(points) < 4:
        return None
    pids = pids or [0] * len(points)
    groups = {}
    for (t, v), pid in zip(points, pids):
        groups.setdefault(pid, []).append((t, v))
    num = den = 0.0
    for pts in groups.values():
        mt = statistics.fmean(p[0] for p in pts)
        mv = statistics.fmean(p[1] for p in pts)
        num += sum((t - mt) * (v - mv) for t, v in pts)
        den += sum((t - mt) ** 2 for t, _ in pts)
    mean = statistics.fmean(p[1] for p in points)
    if den == 0 or mean == 0:
        return None
    ts = [p[0] for p in points]
    return num / den * (max(ts) - min(ts)) / mean


WARM_UP_S = 600.0  # a process fills its pools and caches this long after it starts


def role_growth(samples, role, key, since):
    """Growth of one value of a role's processes from `since` on. Each process is judged after its
    warm-up, by a line fitted within each process (a restart begins afresh). When the faults leave
    no process that long-lived, the peaks of the successive processes are compared instead: a
    leak makes each live longer than the one before it grows higher."""
    first = {}
    for s in samples:
        p = s["procs"].get(role)
        if p is not None:
            first.setdefault(p["pid"], s["t"])
    inside = [(s["t"], s["procs"][role][key], s["procs"][role]["pid"]) for s in samples
              if s["t"] >= since and role in s["procs"]]
    warm = [(t, v, pid) for t, v, pid in inside if t - first[pid] >= WARM_UP_S]
    # A slope fitted over a few minutes of one process is mostly the noise of those minutes
    # (descriptors follow the flows open at each sample); stretched over the whole window it
    # would read as a trend. Only processes judged for at least WARM_UP_S count.
    spans = {}
    for t, _, pid in warm:
        lo, hi = spans.get(pid, (t, t))
        spans[pid] = (min(lo, t), max(hi, t))
    warm = [(t, v, pid) for t, v, pid in warm if spans[pid][1] - spans[pid][0] >= WARM_UP_S]
    if len(warm) >= 12:
        g = slope_growth([(t, v) for t, v, _ in warm], [pid for _, _, pid in warm])
    else:
        peaks = {}
        for t, v, pid in inside:
            peaks[pid] = max(peaks.get(pid, v), v)
        g = slope_growth(sorted((first[pid], v) for pid, v in peaks.items()))
    return None if g is None else round(g, 4)


# --- when each side took a faulted uplink out of use -----------------------------------------

# The path report line both programs log when a path leaves use, e.g.
#   ***WARNING***: CID 5eb4 PathID 1 ifName:eth0 ... (10.20.1.1:35969-10.20.1.2:4433) RTO potentiallyFailed;
#   history 550 ...; SRTT 103.037ms ...
# (the gateway's line has no interface name and its own address first), the daemon's line for an
# uplink that lost its link or address, and the path manager closing the paths of a local address.
LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d+)? ")
PATH_DOWN = re.compile(r"\*\*\*WARNING\*\*\*: CID [0-9a-f]+ PathID \d+ ifName:(\S*) .*?\(([^()]*)\) (\w+) "
                       r"potentiallyFailed;")
HISTORY = re.compile(r"\bhistory (\d+)")
SRTT = re.compile(r"; SRTT ([0-9.]+)(ns|µs|us|ms|s)\b")
IFACE_GONE = re.compile(r"no paths from (\S+?): (.*)$")
ADDR_CLOSED = re.compile(r"close path \d+ connLocalAddr (\d+\.\d+\.\d+\.\d+):\d+")
CLIENT_ADDR = re.compile(r"\b10\.20\.(\d+)\.1:\d+")
UNIT_MS = {"ns": 1e-6, "µs": 1e-3, "us": 1e-3, "ms": 1.0, "s": 1e3}


def log_time(line):
    """Seconds since the epoch of a log line's local-time stamp, or None."""
    m = LOG_TIME.match(line)
    if not m:
        return None
    try:
        t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        return None
    return t + float(m.group(2) or 0)


def path_down_event(line, side, names):
    """(t, side, uplink, how, details) when the line says a path of an uplink left use."""
    t = log_time(line)
    if t is None:
        return None

    def uplink_of(addr_text):
        m = CLIENT_ADDR.search(addr_text)
        i = int(m.group(1)) if m else 0
        return names[i - 1] if 0 < i <= len(names) else None
    m = PATH_DOWN.search(line)
    if m:
        up = m.group(1) or uplink_of(m.group(2))
        if up not in names:
            return None
        details = {}
        rest = line[m.end():]
        h, r = HISTORY.search(rest), SRTT.search(rest)
        if h:
            details["inflight_packets"] = int(h.group(1))
        if r:
            details["srtt_ms"] = round(float(r.group(1)) * UNIT_MS[r.group(2)], 1)
        return t, side, up, m.group(3), details
    if side != "client":
        return None
    m = IFACE_GONE.search(line)
    if m and m.group(1) in names:
        return t, side, m.group(1), "link event", {"reason": m.group(2).strip()}
    m = ADDR_CLOSED.search(line)
    if m:
        up = uplink_of(m.group(1) + ":0")
        if up:
            return t, side, up, "address closed", {}
    return None


class PathEventLog:
    """Reads the programs' logs as they grow and keeps every path-down event (see
    path_down_event); `detection(fault)` gives each side's first one for the fault's uplink."""

    WINDOW_S = 10.0

    def __init__(self, files, names):
        self.files = files  # side -> path
        self.names = names
        self.offsets = {}
        self.events = []

    def scan(self):
        for side, path in self.files.items():
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(side, 0))
                    data = f.read()
            except OSError:
                continue
            end = data.rfind(b"\n") + 1  # a line still being written waits for the next scan
            self.offsets[side] = self.offsets.get(side, 0) + end
            for raw in data[:end].splitlines():
                if b"otentiallyFailed" not in raw and b"no paths from" not in raw and b"connLocalAddr" not in raw:
                    continue
                ev = path_down_event(raw.decode(errors="replace"), side, self.names)
                if ev:
                    self.events.append(ev)

    def detection(self, fault):
        out = {}
        for t, side, up, how, details in self.events:
            if up != fault.get("uplink") or side in out or not fault["start"] <= t <= fault["start"] + self.WINDOW_S:
                continue
            out[side] = {"after_s": round(t - fault["start"], 3), "how": how, **details}
        return out


def slow_text(f):
    """One line on a link fault that failed over slower than 0.5 s: when each side took the
    uplink's paths out of use, how, and with which smoothed RTT and packets in flight."""
    th = f.get("throughput") or {}
    parts = [f"{f['kind']} {f.get('uplink')} at {f.get('start_utc')}: failover {th.get('failover_s')} s "
             f"(with no fault the reading went up to {th.get('no_fault_worst_s')} s)"]
    for side in ("client", "gateway"):
        d = (f.get("path_down") or {}).get(side)
        if d is None:
            parts.append(f"{side} no path down within {PathEventLog.WINDOW_S:.0f} s")
            continue
        extra = "".join(f", {k} {d[k]}" for k in ("srtt_ms", "inflight_packets", "reason") if k in d)
        parts.append(f"{side} {d['how']} after {d['after_s']} s{extra}")
    return "; ".join(parts)


# --- the run --------------------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.bindir = pathlib.Path(args.bindir).resolve()
        self.out = pathlib.Path(args.out).resolve()
        self.logs = self.out / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.uplinks = UPLINKS[:args.uplinks]
        self.names = [u[0] for u in self.uplinks]
        self.schedule = make_schedule(args.seed, args.duration, self.names, args.quick)
        self.lock = threading.Lock()
        self.events = (self.out / "events.jsonl").open("a")
        self.faults = []  # executed, with timestamps
        self.samples = []
        self.bins = {}  # 100 ms bin start (epoch * 10) -> bytes
        self.flow_totals = {}  # "kind/via" -> {"ok": n, "failed": n, "corrupt": n}
        self.failures = []
        self.procs = {}  # role -> Popen
        self.restarts = {"gateway": 0, "daemon": 0}
        self.expected_exit = False  # the daemon is to end on its own (controller_close)
        self.notes = []
        self.status = "starting"
        self.started = time.time()
        self.traffic_t0 = None
        self.topo = None
        self.tmp = None
        self.runners = {}
        self.agent = None
        self.path_events = PathEventLog({"client": self.logs / "daemon.log", "gateway": self.logs / "gateway.log"},
                                        self.names)

    # --- recording

    def event(self, obj):
        obj = {"utc": utc(), **obj}
        with self.lock:
            self.events.write(json.dumps(obj, separators=(",", ":")) + "\n")
            self.events.flush()

    def note(self, text):
        log(text)
        self.notes.append({"utc": utc(), "text": text})
        self.event({"ev": "note", "text": text})

    # --- set-up

    def make_pki(self):
        self.tmp = tempfile.mkdtemp(prefix="soak-pki-")
        tool = next((p for p in (self.bindir / "mps-testpki", self.bindir.parent / "tools" / "mps-testpki",
                                 self.bindir.parent / "common" / "testing" / "mps-testpki") if p.exists()), None)
        if tool is None:
            raise RuntimeError("mps-testpki not found beside the build's programs")
        ips = [f"10.20.{i}.2" for i in range(1, len(self.uplinks) + 1)]
        subprocess.run([str(tool), "-out", self.tmp, "gateway.test", *ips], check=True, stdout=subprocess.DEVNULL)
        d = pathlib.Path(self.tmp)
        self.token = "soak-" + os.urandom(12).hex()
        f = d / "tokens"
        f.write_text(self.token + "\n")
        f.chmod(0o600)
        self.pki = {"ca": str(d / "ca.pem"), "cert": str(d / "chain.pem"), "key": str(d / "leaf.key"),
                    "tokens": str(f)}

    def up(self):
        name = f"sk{os.getpid() % 100000}"
        self.topo = mpbench.Topology(name, [(n, c) for n, c, _ in self.uplinks], self.bindir)
        self.topo.up()
        for which in ("device", "gateway"):
            self.runners[which] = NsRunner(self.topo.ns(which))
        # The target's addresses go into the TUN (the daemon fills table TUN_TABLE).
        self.topo.run("device", ["ip", "rule", "add", "to", "203.0.113.0/24", "lookup", str(TUN_TABLE),
                                 "pref", "90"])
        self.make_pki()
        srv = self.start_server()
        self.start_gateway()
        self.start_daemon()
        return srv

    def start(self, role, which, argv, env=None):
        logf = (self.logs / f"{role}.log").open("a")
        p = subprocess.Popen(["ip", "netns", "exec", self.topo.ns(which), *argv], stdout=logf,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        logf.close()
        self.procs[role] = p
        self.topo.procs.append(p)
        self.event({"ev": "start", "role": role, "pid": p.pid})
        return p

    def wait_log(self, role, text, timeout):
        """Waits for `text` in the role's log, written after the current start."""
        f = self.logs / f"{role}.log"
        p = self.procs[role]
        deadline = time.monotonic() + timeout
        offset = getattr(p, "_log_offset", 0)
        while time.monotonic() < deadline:
            data = f.read_bytes()[offset:]
            if text.encode() in data:
                return
            if p.poll() is not None:
                raise RuntimeError(f"{role} ended ({p.returncode}) before it was ready; see {f}")
            time.sleep(0.1)
        raise RuntimeError(f"{role} not ready within {timeout} s; see {f}")

    def log_offset(self, role):
        f = self.logs / f"{role}.log"
        return f.stat().st_size if f.exists() else 0

    def start_gateway(self):
        off = self.log_offset("gateway")
        p = self.start("gateway", "gateway", [
            str(self.bindir / "mpgateway"), "-listen", f"0.0.0.0:{GW_PORT}", "-chain", self.pki["cert"],
            "-key", self.pki["key"], "-tokens", self.pki["tokens"], "-cmd-port", str(GW_CMD_PORT)])
        p._log_offset = off
        self.wait_log("gateway", "gateway ready", 20)

    def daemon_argv(self):
        servers = ",".join(f"10.20.{i}.2:{GW_PORT}" for i in range(1, len(self.uplinks) + 1))
        return [str(self.bindir / "mp-strandway"), "-acc", "-c", servers, "-I", ",".join(self.names),
                "-gatewayDomain", "gateway.test", "-socks5", "-socks5Addr", SOCKS,
                "-cliPort", str(DAEMON_CLI_PORT), "-tunRtTable", str(TUN_TABLE), "-logLevel", "info", "-dnsDirect",
                f"-datagram={'true' if self.args.datagram else 'false'}"]

    def start_daemon(self):
        env = dict(os.environ, MPS_TOKEN=self.token, MPS_GATEWAY_CA_FILE=self.pki["ca"], LOG_DIR=str(self.logs))
        off = self.log_offset("daemon")
        p = self.start("daemon", "device", self.daemon_argv(), env=env)
        p._log_offset = off
        self.wait_daemon_ready(60)

    def daemon_sessions(self):
        text = self.runners["device"].call(lambda: command_line(DAEMON_CLI_PORT + 1, "dumpCIDs"))
        return [l for l in text.splitlines() if l.strip()]

    def wait_daemon_ready(self, timeout):
        """The TUN's route is in place and the SOCKS5 port answers."""
        deadline = time.monotonic() + timeout
        p = self.procs["daemon"]
        host, port = SOCKS.split(":")
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError(f"mp-strandway ended ({p.returncode}) before it was ready; see {self.logs}")
            try:
                routes = subprocess.run(["ip", "-n", self.topo.ns("device"), "route", "show", "table",
                                         str(TUN_TABLE)], capture_output=True, text=True).stdout
                if "dev" in routes:
                    self.runners["device"].call(lambda: socket.create_connection((host, int(port)), timeout=1).close())
                    return
            except (OSError, queue.Empty):
                pass
            time.sleep(0.2)
        raise RuntimeError(f"mp-strandway not ready within {timeout} s; see {self.logs}")

    def start_server(self):
        """The checking server; its rate lines (the bytes that arrive at the target) are read
        like the agent's."""
        errf = (self.logs / "target-server.log").open("a")
        p = subprocess.Popen(["ip", "netns", "exec", self.topo.ns("target"), sys.executable, "-u",
                              str(HERE / "soak_load.py"), "serve", "-listen", f"{TARGET}:{LOAD_PORT}"],
                             stdout=subprocess.PIPE, stderr=errf, stdin=subprocess.DEVNULL, text=True)
        errf.close()
        self.procs["target-server"] = p
        self.topo.procs.append(p)
        self.event({"ev": "start", "role": "target-server", "pid": p.pid})
        ready = threading.Event()
        threading.Thread(target=self.read_rates, args=(p, ready), daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError(f"the checking server not ready within 10 s; see {self.logs / 'target-server.log'}")
        return p

    def read_rates(self, p, ready):
        for line in p.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if obj.get("ready"):
                ready.set()
            elif obj.get("ev") == "rate":
                self.add_rates(obj)

    def add_rates(self, obj):
        with self.lock:
            for t, v in obj["bins"]:
                k = round(t * 10)
                self.bins[k] = self.bins.get(k, 0) + v

    def start_agent(self):
        scale = 0.25 if self.args.quick else 1.0
        errf = (self.logs / "agent.log").open("a")  # its lines come through a pipe; stderr is logged
        p = subprocess.Popen(["ip", "netns", "exec", self.topo.ns("device"), sys.executable, "-u",
                              str(HERE / "soak_load.py"), "agent", "-target", f"{TARGET}:{LOAD_PORT}",
                              "-socks", SOCKS, "-seed", str(self.args.seed), "-scale", str(scale)],
                             stdout=subprocess.PIPE, stderr=errf, stdin=subprocess.DEVNULL, text=True)
        errf.close()
        self.procs["agent"] = p
        self.topo.procs.append(p)
        self.agent = p
        self.event({"ev": "start", "role": "agent", "pid": p.pid})
        threading.Thread(target=self.read_agent, daemon=True).start()

    def read_agent(self):
        for line in self.agent.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            ev = obj.get("ev")
            if ev == "rate":
                self.add_rates(obj)
            elif ev == "flow":
                key = f"{obj['kind']}/{obj['via']}"
                with self.lock:
                    tot = self.flow_totals.setdefault(key, {"ok": 0, "failed": 0, "corrupt": 0, "stopped": 0})
                    if obj.get("ok"):
                        tot["ok"] += 1
                    elif obj.get("stopped"):
                        tot["stopped"] += 1
                    else:
                        tot["failed"] += 1
                        if obj.get("corrupt"):
                            tot["corrupt"] += 1
                        self.failures.append(obj)
                if not obj.get("ok") and not obj.get("stopped"):
                    self.event(obj)
            elif ev == "ready":
                self.event(obj)

    # --- faults

    def ctl(self, uplink, *words):
        self.topo.ctl(uplink, *" ".join(words).split())

    def baseline(self, uplink):
        return next(c for n, c, _ in self.uplinks if n == uplink)

    def restore_routes(self, uplink):
        i = self.names.index(uplink) + 1
        dev = self.topo.ns("device")
        cmds = [["ip", "-n", dev, "route", "replace", "default", "via", f"10.20.{i}.2", "dev", uplink,
                 "table", str(100 + i)]]
        if i == 1:
            cmds.append(["ip", "-n", dev, "route", "replace", "default", "via", "10.20.1.2", "dev", uplink])
        for c in cmds:
            r = subprocess.run(c, capture_output=True, text=True)
            if r.returncode != 0:
                self.note(f"route restore for {uplink}: {r.stderr.strip()}")

    def gw_cmd(self, line):
        return self.runners["gateway"].call(lambda: command_line(GW_CMD_PORT, line))

    def apply(self, f, stop):
        """Starts a fault, holds it for its duration, ends it. Returns the record."""
        kind, d = f["kind"], f["duration"]
        rec = {"kind": kind, **{k: v for k, v in f.items() if k not in ("at", "kind")},
               "planned_at": f["at"], "start": time.time()}
        rec["start_utc"] = utc(rec["start"])
        self.event({"ev": "fault", "phase": "start", **rec})
        log(f"fault {kind} {f}")
        dev = self.topo.ns("device")
        u = f.get("uplink")

        def applied():
            # The fault is in force from some moment while its command runs: failover is measured
            # from the start (before the command), and this shows how much of it the command took.
            rec["applied_s"] = round(time.time() - rec["start"], 3)
        try:
            if kind == "loss_burst":
                self.ctl(u, f["command"])
                applied()
                stop.wait(d)
                self.ctl(u, "set", "burst-loss", "off")
                self.ctl(u, "set", "loss", "0%")
                for c in self.baseline(u):
                    if c.startswith("set loss"):
                        self.ctl(u, c)
            elif kind == "blackhole":
                self.ctl(u, "blackhole", "on")
                applied()
                stop.wait(d)
                self.ctl(u, "blackhole", "off")
            elif kind == "addr_remove":
                i = self.names.index(u) + 1
                subprocess.run(["ip", "-n", dev, "addr", "del", f"10.20.{i}.1/24", "dev", u], check=True)
                applied()
                stop.wait(d)
                subprocess.run(["ip", "-n", dev, "addr", "add", f"10.20.{i}.1/24", "dev", u], check=True)
                self.restore_routes(u)
            elif kind == "link_flap":
                subprocess.run(["ip", "-n", dev, "link", "set", u, "down"], check=True)
                applied()
                stop.wait(d)
                subprocess.run(["ip", "-n", dev, "link", "set", u, "up"], check=True)
                time.sleep(0.2)
                self.restore_routes(u)
            elif kind == "rate_change":
                self.ctl(u, "set", "rate", f"{f['rate_mbit']}mbit")
                applied()
                stop.wait(d)
                rate = next(r for n, _, r in self.uplinks if n == u)
                self.ctl(u, "set", "rate", f"{rate}mbit")
            elif kind == "gateway_kill":
                p = self.procs["gateway"]
                p.kill()
                p.wait()
                rec["killed_pid"] = p.pid
                stop.wait(d)
                self.start_gateway()
                self.restarts["gateway"] += 1
            elif kind == "daemon_restart":
                self.stop_daemon(rec)
                stop.wait(d)
                self.start_daemon()
                self.restarts["daemon"] += 1
            elif kind == "socks5_direct_udp":
                # A UDP association whose datagram went to a direct socket (DNS goes direct)
                # and waits for a reply that never comes, still open at the SIGTERM.
                assoc = self.runners["device"].call(self.direct_udp_association)
                applied()
                try:
                    self.stop_daemon(rec)
                finally:
                    assoc.close()
                stop.wait(d)
                self.start_daemon()
                self.restarts["daemon"] += 1
            elif kind == "controller_close":
                # The gateway's controller closes every session of the device: the tunnel child
                # ends with status 1 at the next flow, and the main process follows on its own.
                p = self.procs["daemon"]
                kids = children_of(p.pid)
                self.expected_exit = True
                try:
                    cids = [c for c in self.gw_cmd("dumpCIDs").split() if c]
                    rec["replies"] = [self.gw_cmd(f"closeCIDWithError {c} close session by controller").strip()
                                      for c in cids]
                    applied()
                    t0 = time.monotonic()
                    try:
                        p.wait(timeout=15)
                        rec["exit_code"] = p.returncode
                        rec["exit_s"] = round(time.monotonic() - t0, 2)
                    except subprocess.TimeoutExpired:
                        self.note(f"mp-strandway (pid {p.pid}) still ran 15 s after its sessions were closed "
                                  "by the controller; stopped")
                        rec["exit_code"] = "no exit within 15 s"
                        self.stop_daemon(rec, record=False)
                    self.reap_children(rec, kids)
                finally:
                    self.expected_exit = False
                stop.wait(d)
                self.start_daemon()
                self.restarts["daemon"] += 1
            elif kind == "control_slow":
                rec["reply"] = self.gw_cmd(f"setReplyDelay {f['delay']}").strip()
                stop.wait(d)
                self.gw_cmd("setReplyDelay 0s")
            elif kind == "control_silent":
                rec["reply"] = self.gw_cmd("setHeartbeatSilent on").strip()
                stop.wait(d)
                self.gw_cmd("setHeartbeatSilent off")
        except Exception as e:  # a fault that could not be applied or undone is a finding too
            rec["error"] = f"{type(e).__name__}: {e}"
            self.note(f"fault {kind}: {rec['error']}")
        rec["end"] = time.time()
        rec["end_utc"] = utc(rec["end"])
        self.event({"ev": "fault", "phase": "end", **rec})
        with self.lock:
            self.faults.append(rec)
        return rec

    def stop_daemon(self, rec, record=True):
        """SIGTERM to the daemon: how long it took, its status, and what it left running."""
        p = self.procs["daemon"]
        kids = children_of(p.pid)
        t0 = time.monotonic()
        p.terminate()
        try:
            p.wait(timeout=20)
            if record:
                rec["exit_code"] = p.returncode
                rec["exit_s"] = round(time.monotonic() - t0, 2)
        except subprocess.TimeoutExpired:
            for pid in [p.pid, *kids]:
                self.stacks(pid)
            self.note(f"mp-strandway (pid {p.pid}) did not end within 20 s of SIGTERM; killed")
            rec["exit_code"] = "no exit within 20 s"
            p.kill()
            p.wait()
        if record and rec.get("exit_s", 0) > 5:
            self.note(f"mp-strandway (pid {p.pid}) took {rec['exit_s']} s to end after SIGTERM")
        self.reap_children(rec, kids)

    def reap_children(self, rec, kids):
        """Tunnel children must end with their main process: one outliving it holds the TUN and ports."""
        deadline = time.monotonic() + 10
        left = [k for k in kids if pathlib.Path(f"/proc/{k}").exists()]
        while left and time.monotonic() < deadline:
            time.sleep(0.2)
            left = [k for k in kids if pathlib.Path(f"/proc/{k}").exists()]
        if left:
            rec["children_left"] = left
            self.note(f"tunnel children {left} still running 10 s after the main process; killed")
            for k in left:
                try:
                    os.kill(k, signal.SIGKILL)
                except OSError:
                    pass

    @staticmethod
    def direct_udp_association():
        """In the device namespace: a SOCKS5 UDP association and one datagram to the target's
        port 53 through it; the association's TCP connection is returned open."""
        host, port = SOCKS.split(":")
        s = socket.create_connection((host, int(port)), timeout=5)
        try:
            socks_bound = soak_load.socks_handshake(s, 3, "0.0.0.0", 0)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            head = b"\x00\x00\x00\x01" + socket.inet_aton(TARGET) + (53).to_bytes(2, "big")
            u.sendto(head + b"soak", (host, socks_bound[1]))
            u.close()
        except Exception:
            s.close()
            raise
        return s

    def stacks(self, pid):
        """Every thread's stack of a hung process into logs/stacks-PID.txt (when gdb is there)."""
        if not shutil.which("gdb"):
            return
        out = self.logs / f"stacks-{pid}.txt"
        try:
            with out.open("w") as f:
                subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "set pagination off",
                                "-ex", "thread apply all bt 30"], stdout=f, stderr=subprocess.DEVNULL, timeout=120)
            self.note(f"stacks of pid {pid} in {out}")
        except (OSError, subprocess.TimeoutExpired):
            pass

    def check_alive(self):
        """A program that ended on its own is a finding: note it and start it again."""
        for role, restart in (("gateway", self.start_gateway), ("daemon", self.start_daemon)):
            p = self.procs.get(role)
            if role == "daemon" and self.expected_exit:
                continue  # a fault waits for this end itself
            if p is not None and p.poll() is not None:
                self.note(f"{role} (pid {p.pid}) ended on its own with status {p.returncode}; restarting")
                rec = {"kind": f"{role}_died", "start": time.time(), "exit_code": p.returncode}
                rec["start_utc"] = utc(rec["start"])
                restart()
                rec["end"] = time.time()
                rec["end_utc"] = utc(rec["end"])
                with self.lock:
                    self.faults.append(rec)

    # --- sampling

    def sample(self):
        t = time.time()
        s = {"t": round(t, 1), "utc": utc(t), "procs": {}}
        roles = {}
        for role in ("gateway", "daemon", "agent"):
            p = self.procs.get(role)
            if p is not None and p.poll() is None:
                roles[role] = p.pid
        if "daemon" in roles:
            for i, c in enumerate(children_of(roles["daemon"])):
                roles[f"tunnel-child{i}"] = c
        for role, pid in roles.items():
            fig = proc_figures(pid)
            if fig:
                s["procs"][role] = fig
        for role, port, ns in (("gateway", GW_CMD_PORT, "gateway"), ("daemon", DAEMON_CLI_PORT + 1, "device")):
            try:
                cids = self.runners[ns].call(lambda port=port: command_line(port, "dumpCIDs"))
                paths = self.runners[ns].call(lambda port=port: command_line(port, "dumpPathStats"))
                streams = self.runners[ns].call(lambda port=port: command_line(port, "dumpStreamStats"))
                s[f"{role}_sessions"] = len([l for l in cids.splitlines() if l.strip()])
                s.update({f"{role}_{k}": v for k, v in table_figures(paths, streams).items()})
            except Exception as e:
                s[f"{role}_debug_error"] = f"{type(e).__name__}: {e}"
        with self.lock:
            s["flows"] = {k: dict(v) for k, v in self.flow_totals.items()}
            self.samples.append(s)
        self.event({"ev": "sample", **s})

    # --- results

    def throughput_series(self, step=10):
        """(t, Mbit/s) in `step` 100 ms bins."""
        with self.lock:
            bins = dict(self.bins)
        if not bins:
            return []
        lo, hi = min(bins), max(bins)
        lo -= lo % step
        out = []
        for b in range(lo, hi + 1, step):
            v = sum(bins.get(b + k, 0) for k in range(step))
            out.append((b / 10, v * 8 / (step / 10) / 1e6))
        return out

    @staticmethod
    def recovery(f, bins, survivor_share=None):
        """Throughput before, during and after a fault; seconds after its end until two
        consecutive 100 ms bins reach half the baseline (`recovery_s`: a path that failed comes
        back only after its failure wait and ten answered pings, so this is seldom under 0.5 s);
        with `survivor_share` (the part of the baseline rate the other uplinks carry) also the
        failover, seconds after its start until two consecutive bins reach half that share of
        the baseline (`failover_s`, the time the benchmark's failover goal bounds)."""
        if not bins:
            return None
        last = max(bins)

        def mbit(b):
            return bins.get(b, 0) * 8 / 0.1 / 1e6
        s, e = int(f["start"] * 10), int(f["end"] * 10)
        before = [mbit(b) for b in range(s - 100, s)]
        if not before or last < e + 50:
            return None
        base = statistics.fmean(before)
        during = [mbit(b) for b in range(s, e)] or [0.0]
        rec = None
        for b in range(e, min(e + 600, last)):
            if mbit(b) >= 0.5 * base and mbit(b + 1) >= 0.5 * base:
                rec = round((b - e) / 10, 1)
                break
        after = [mbit(b) for b in range(e + 50, e + 150)]
        out = {"baseline_mbit": round(base, 2), "during_mbit": round(statistics.fmean(during), 2),
               "during_min_bin_mbit": round(min(during), 2),
               "after_mbit": round(statistics.fmean(after), 2) if after else None, "recovery_s": rec}
        if survivor_share is not None:
            need = 0.5 * base * survivor_share
            out["failover_need_mbit"] = round(need, 2)
            good = [mbit(b) >= need and mbit(b + 1) >= need for b in range(s - 100, min(s + 600, last))]
            out["failover_s"] = next((round(i / 10, 1) for i, ok in enumerate(good[100:]) if ok), None)
            # The same reading taken at every bin of the baseline: what it gives with no fault at
            # all. A failover no longer than this is within the traffic's own dips.
            worst, wait = 0, 0
            for ok in reversed(good[:99]):
                wait = 0 if ok else wait + 1
                worst = max(worst, wait)
            out["no_fault_worst_s"] = round(worst / 10, 1)
            # The bins themselves from 1 s before the start to 4 s after it, so a slow failover
            # can be looked at afterwards.
            out["mbit_100ms_from_minus_1s"] = [round(mbit(b), 1) for b in range(s - 10, min(s + 40, last + 1))]
        return out

    def survivor_share(self, f):
        """The part of the summed uplink rates that the uplinks other than the fault's carry."""
        if f["kind"] not in LINK_FAULTS:
            return None
        total = sum(rate for _, _, rate in self.uplinks)
        hit = sum(rate for name, _, rate in self.uplinks if name == f.get("uplink"))
        return (total - hit) / total if total else None

    def classify(self):
        """Each failed flow: across a process kill (with its error) or not."""
        windows = []
        with self.lock:
            faults = list(self.faults)
            failures = list(self.failures)
        for f in faults:
            if f["kind"] in KILL_FAULTS or f["kind"].endswith("_died"):
                windows.append((f["start"] - 1.0, f["end"] + KILL_SETTLE_S, f["kind"]))
        across, unexpected, unclear = [], [], []
        for fl in failures:
            hit = [k for a, b, k in windows if fl["start"] <= b and fl["end"] >= a]
            item = {k: fl.get(k) for k in ("kind", "via", "start", "end", "error", "corrupt")}
            item["start_utc"], item["end_utc"] = utc(fl["start"]), utc(fl["end"])
            overlapping = [f["kind"] for f in faults
                           if fl["start"] <= f["end"] + AFTERMATH_S and fl["end"] >= f["start"]]
            item["faults_overlapping"] = overlapping
            if hit and not fl.get("corrupt"):
                item["across"] = hit
                across.append(item)
                if "truncated" in (fl.get("error") or ""):
                    unclear.append(item)
            else:
                unexpected.append(item)
        return across, unexpected, unclear

    @staticmethod
    def by_fault(failures):
        """How many unexpected failures each fault kind (or none) was on or just before."""
        out = {}
        for f in failures:
            for k in sorted(set(f["faults_overlapping"])) or ["no fault"]:
                out[k] = out.get(k, 0) + 1
        return out

    def flatness(self):
        """Growth of memory, descriptors and threads per role over the last hour (or the
        second half of a shorter run); see role_growth."""
        with self.lock:
            samples = list(self.samples)
        if not samples:
            return {}
        end = samples[-1]["t"]
        span = judged_window(end - samples[0]["t"])
        out = {}
        roles = sorted({r for s in samples if s["t"] >= end - span for r in s["procs"]})
        for role in roles:
            res = {key: role_growth(samples, role, key, end - span) for key in ("rss_kib", "fds", "threads")}
            res["pids"] = sorted({s["procs"][role]["pid"] for s in samples
                                  if s["t"] >= end - span and role in s["procs"]})
            out[role] = res
        return {"window_s": round(span), "per_role": out}

    def report(self, final=False):
        across, unexpected, unclear = self.classify()
        with self.lock:
            faults = list(self.faults)
            totals = {k: dict(v) for k, v in self.flow_totals.items()}
        with self.lock:
            bins = dict(self.bins)
        try:
            self.path_events.scan()
        except Exception as e:  # the report is written all the same
            log(f"path events: {type(e).__name__}: {e}")
        per_fault = []
        for f in faults:
            r = dict(f)
            r["throughput"] = self.recovery(f, bins, self.survivor_share(f))
            if f["kind"] in LINK_FAULTS:
                r["path_down"] = self.path_events.detection(f)
            per_fault.append(r)
        corrupt = sum(v["corrupt"] for v in totals.values())
        flat = self.flatness()
        growth = [(role, key, g) for role, res in flat.get("per_role", {}).items()
                  for key, g in res.items() if key != "pids" and g is not None and g > 0.05
                  and role != "agent"]
        link_rec = [f for f in per_fault if f["kind"] in LINK_FAULTS and f.get("throughput")]
        slow = [f for f in link_rec if f["throughput"].get("failover_s") is None
                or f["throughput"]["failover_s"] > 0.5]
        late = [f for f in link_rec if f["throughput"]["recovery_s"] is None or f["throughput"]["recovery_s"] > 0.5]
        verdict = {
            "provisional": not final,
            "zero_corrupted_flows": corrupt == 0,
            "failures_only_across_kills": not unexpected,
            "failures_with_clear_errors": not unclear,
            "link_faults_failed_over_within_0_5s": f"{len(link_rec) - len(slow)} of {len(link_rec)}",
            "link_faults_back_within_0_5s_of_their_end": f"{len(link_rec) - len(late)} of {len(link_rec)}",
            "slow_failovers": [slow_text(f) for f in slow],
            "flat_memory_fds_threads": not growth,
            "growth_over_5_percent": [f"{r} {k} {g:+.1%}" for r, k, g in growth],
        }
        doc = {
            "status": self.status, "started_utc": utc(self.started), "written_utc": utc(),
            "seed": self.args.seed, "duration_s": self.args.duration, "quick": self.args.quick,
            "uplinks": [{"name": n, "baseline": c} for n, c, _ in self.uplinks],
            "bindir": str(self.bindir), "kernel": os.uname().release,
            "daemon_argv": self.daemon_argv(),
            "schedule": self.schedule, "restarts": self.restarts, "notes": self.notes,
            "verdict": verdict,
            "flows": totals,
            "failed_flows": {"across_kill": len(across), "unexpected_by_fault": self.by_fault(unexpected),
                             "unexpected": unexpected[:200],
                             "unexpected_count": len(unexpected), "unclear": unclear[:50],
                             "across_kill_examples": across[:20]},
            "faults": per_fault,
            "flatness": flat,
            "samples": self.samples,
            "throughput_1s": [[round(t, 1), round(v, 3)] for t, v in self.throughput_series()],
        }
        tmp = self.out / "report.json.tmp"
        tmp.write_text(json.dumps(doc, indent=1, default=str))
        tmp.replace(self.out / "report.json")
        return doc

    def plot(self):
        series = self.throughput_series()
        with self.lock:
            samples = list(self.samples)
            faults = list(self.faults)
        if not series or not samples:
            return
        t0 = self.traffic_t0 or series[0][0]
        tp = self.out / "throughput.dat"
        tp.write_text("".join(f"{(t - t0) / 60:.4f} {v:.3f}\n" for t, v in series))
        # Every 100 ms bin (UTC seconds, Mbit/s): the failover figures can be checked against them.
        (self.out / "throughput_100ms.dat").write_text(
            "".join(f"{t:.1f} {v:.2f}\n" for t, v in self.throughput_series(1)))
        roles = sorted({r for s in samples for r in s["procs"] if r != "agent"})
        mem = self.out / "memory.dat"
        with mem.open("w") as f:
            for s in samples:
                vals = [str(s["procs"][r]["rss_kib"] / 1024) if r in s["procs"] else "NaN" for r in roles]
                f.write(f"{(s['t'] - t0) / 60:.4f} " + " ".join(vals) + "\n")
        marks = []
        for i, fl in enumerate(faults):
            x = (fl["start"] - t0) / 60
            color = "red" if fl["kind"] in KILL_FAULTS or fl["kind"].endswith("_died") else \
                "orange" if fl["kind"] in CONTROL_FAULTS else "gray"
            marks.append(f"set arrow {i + 1} from {x:.4f},graph 0 to {x:.4f},graph 1 nohead lc rgb '{color}' dt 2")
            marks.append(f"set label {i + 1} '{fl['kind']}' at {x:.4f},graph {0.98 - (i % 6) * 0.07} "
                         f"font ',7' tc rgb '{color}'")
        xmax = max(series[-1][0], samples[-1]["t"]) - t0
        script = [f"set terminal png size 1400,900 noenhanced", f"set output '{self.out / 'soak.png'}'",
                  "set multiplot layout 2,1", "set xlabel 'minutes'", "set grid",
                  f"set xrange [0:{max(xmax / 60, 0.1):.3f}]", "set lmargin 10", "set rmargin 22",
                  "set title 'throughput of the flows (1 s); faults: gray links, orange control, red kills'",
                  "set ylabel 'Mbit/s'", "set key outside", *marks,
                  f"plot '{tp}' using 1:2 with lines lw 1 title 'throughput'",
                  "unset label", "unset arrow",
                  *[m for m in marks if m.startswith("set arrow")],
                  "set title 'resident memory'", "set ylabel 'MiB'", "set key outside",
                  "plot " + ", ".join(f"'{mem}' using 1:{i + 2} with linespoints pt 7 ps 0.4 title '{r}'"
                                      for i, r in enumerate(roles)),
                  "unset multiplot"]
        r = subprocess.run(["gnuplot"], input="\n".join(script), text=True, capture_output=True)
        if r.returncode != 0:
            log(f"gnuplot: {r.stderr.strip()[:300]}")

    # --- main loop

    def run(self, stop):
        self.status = "starting"
        self.report()
        self.up()
        self.start_agent()
        self.traffic_t0 = time.time()
        self.status = "running"
        self.event({"ev": "schedule", "seed": self.args.seed, "faults": self.schedule})
        log(f"traffic started; {len(self.schedule)} faults planned; report {self.out / 'report.json'}")

        def sampler():
            n = 0
            while not stop.wait(SAMPLE_S):
                try:
                    self.sample()
                    self.report()
                    n += 1
                    if n % 6 == 0:
                        self.plot()
                except Exception as e:
                    log(f"sample: {type(e).__name__}: {e}")
        threading.Thread(target=sampler, daemon=True).start()
        for f in self.schedule:
            while not stop.is_set() and time.time() < self.traffic_t0 + f["at"]:
                stop.wait(min(1.0, self.traffic_t0 + f["at"] - time.time()))
                self.check_alive()
            if stop.is_set():
                break
            self.apply(f, stop)
        while not stop.is_set() and time.time() < self.traffic_t0 + self.args.duration:
            stop.wait(1.0)
            self.check_alive()
        self.status = "interrupted" if stop.is_set() else "finishing"

    def finish(self):
        if self.agent and self.agent.poll() is None:
            self.agent.terminate()
            try:
                self.agent.wait(timeout=75)
            except subprocess.TimeoutExpired:
                self.note("agent did not end within 75 s of SIGTERM")
                self.agent.kill()
        time.sleep(0.5)
        if self.status == "finishing":
            self.status = "done"
        try:
            if self.samples:
                self.sample()
        except Exception:
            pass
        for r in self.runners.values():
            r.close()
        doc = self.report(final=True)
        self.plot()
        return doc

    def cleanup(self):
        if self.topo:
            self.topo.down()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.events.close()


def detach(argv, out):
    """Starts this script again in its own session, output to OUT/soak.log; returns at once."""
    out.mkdir(parents=True, exist_ok=True)
    args = [a for a in argv if a != "--detach"]
    with (out / "soak.log").open("a") as f:
        p = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve()), *args], stdout=f,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    (out / "soak.pid").write_text(f"{p.pid}\n")
    print(f"soak running as pid {p.pid}; report {out / 'report.json'}, log {out / 'soak.log'}; "
          f"stop early with: kill {p.pid}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bindir", default=str(ROOT / "build" / "release" / "bin"))
    ap.add_argument("--out", default=None, help="report folder (default soak-runs/<UTC time>)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--five-minutes", dest="quick", action="store_true",
                    help="the 5-minute variant: shorter faults and gaps, every kind at least once")
    ap.add_argument("--uplinks", type=int, choices=(2, 3), default=3)
    ap.add_argument("--datagram", action=argparse.BooleanOptionalAction, default=None,
                    help="relay UDP as datagram flows (-datagram=true, the daemon's default) or over streams "
                         "(--no-datagram); default: datagram flows in the 5-minute check, streams in longer runs")
    ap.add_argument("--schedule-only", action="store_true", help="print the fault schedule and exit")
    ap.add_argument("--detach", action="store_true", help="run in the background; prints where it writes")
    args = ap.parse_args()
    args.duration = 300.0 if args.quick else args.hours * 3600
    if args.datagram is None:
        args.datagram = args.quick
    if args.out is None:
        args.out = str(pathlib.Path("soak-runs") / datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S"))
    if args.schedule_only:
        names = [u[0] for u in UPLINKS[:args.uplinks]]
        print(json.dumps(make_schedule(args.seed, args.duration, names, args.quick), indent=1))
        return 0
    if os.geteuid() != 0:
        log("soak: needs root (network namespaces)")
        return 2
    for prog in ("linkemu", "mpgateway", "mp-strandway"):
        if not (pathlib.Path(args.bindir) / prog).exists():
            log(f"soak: {prog} not found in {args.bindir} (build it or give --bindir)")
            return 2
    if args.detach:
        argv = sys.argv[1:]
        if "--out" not in argv:
            argv += ["--out", args.out]
        detach(argv, pathlib.Path(args.out))
        return 0
    stop = threading.Event()

    def on_signal(signum, _):
        log(f"signal {signum}: stopping")
        stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    s = Soak(args)
    rc = 0
    try:
        s.run(stop)
        doc = s.finish()
        v = doc["verdict"]
        log("verdict: " + json.dumps(v))
        ok = v["zero_corrupted_flows"] and v["failures_only_across_kills"] and v["failures_with_clear_errors"]
        rc = 0 if ok else 1
    except Exception as e:
        s.status = f"failed: {type(e).__name__}: {e}"
        log(s.status)
        try:
            s.report(final=True)
        except Exception:
            pass
        rc = 2
    finally:
        s.cleanup()
    log(f"report {s.out / 'report.json'}, plot {s.out / 'soak.png'}")
    return rc


if __name__ == "__main__":
    sys.exit(main())
