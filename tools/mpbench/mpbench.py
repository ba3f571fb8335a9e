#!/usr/bin/env python3
"""The multipath benchmark: our relay against kernel MPTCP on the same shaped links, same run.

    sudo tools/mpbench/mpbench.py                 every scenario, 3 runs each, table + JSON + PNGs
    sudo tools/mpbench/mpbench.py --smoke         a few seconds on two lightly shaped links
    sudo tools/mpbench/mpbench.py --scenario G1 --runs 1

Needs root, iproute2, ethtool, gnuplot (set up with --setup) and the build's programs
(linkemu, mpbench-load; mpgateway and mpbench-relay for our system). Every namespace and process
it makes is removed at the end, also after a failure or an interrupt. Commands are run as
argument vectors, never through a shell.
"""
import argparse
import datetime
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PORT = 5201
RELAY_PORT = 6201
TARGET = "203.0.113.2"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Topology:
    """scripts/topology.sh: a device with shaped uplinks, a gateway and a target."""

    def __init__(self, name, uplinks, bindir):
        self.name = name
        self.uplinks = uplinks  # [(ifname, [linkemu commands])]
        self.env = dict(os.environ, LINKEMU=str(bindir / "linkemu"))
        self.script = str(ROOT / "scripts" / "topology.sh")
        self.procs = []

    def ns(self, which):
        return f"mps-{self.name}-{ {'device': 'dev', 'middle': 'mid', 'gateway': 'gw', 'target': 'tgt'}[which] }"

    def up(self):
        specs = [f"{n}:{';'.join(c)}" if c else n for n, c in self.uplinks]
        subprocess.run(["bash", self.script, "up", self.name, *specs], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def down(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(["bash", self.script, "down", self.name], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ctl(self, ifname, *cmd):
        subprocess.run(["bash", self.script, "ctl", self.name, ifname, *cmd], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def run(self, which, argv, timeout=None):
        out = subprocess.run(["ip", "netns", "exec", self.ns(which), *argv], capture_output=True,
                             text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"{argv[0]} in {which} failed: {out.stderr.strip()}")
        return out.stdout

    def start(self, which, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(which), *argv], text=True, **kw)
        self.procs.append(p)
        return p


def drain(proc):
    """Keeps reading a ready process's output so that it never blocks on a full pipe."""
    def run():
        for line in proc.stdout:
            # Sanitizer reports are always shown; the rest with MPBENCH_VERBOSE set.
            if os.environ.get("MPBENCH_VERBOSE") or "Sanitizer" in line or "runtime error" in line:
                log(line.rstrip())
    threading.Thread(target=run, daemon=True).start()


def wait_line(proc, what, timeout=10):
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            if proc.poll() is not None:
                raise RuntimeError(f"{what} ended before it was ready: {' | '.join(seen[-5:])}")
            continue
        if "ready" in line:
            return
        seen.append(line.strip())
    raise RuntimeError(f"{what} not ready within {timeout} s")


class Bench:
    def __init__(self, args):
        self.args = args
        self.bindir = pathlib.Path(args.bindir).resolve()
        self.load = str(self.bindir / "mpbench-load")
        self.ours = (self.bindir / "mpgateway").exists() and (self.bindir / "mpbench-relay").exists()
        self.pki = None
        self.tmp = None
        self.topologies = []
        if self.ours:
            self.make_pki()

    def make_pki(self):
        """The test PKI for mpgateway (CA, chain, key) and the device token, in a private temp dir."""
        self.tmp = tempfile.mkdtemp(prefix="mpbench-pki-")
        tool = next((p for p in (self.bindir / "mps-testpki", self.bindir.parent / "tools" / "mps-testpki")
                     if p.exists()), None)
        if tool is None:
            raise RuntimeError("mps-testpki not found beside the build's programs")
        subprocess.run([str(tool), "-out", self.tmp, "gateway.test"], check=True, stdout=subprocess.DEVNULL)
        d = pathlib.Path(self.tmp)
        token = "mpbench-" + os.urandom(12).hex()
        for name in ("tokens", "token"):
            f = d / name
            f.write_text(token + "\n")
            f.chmod(0o600)
        self.pki = {"ca": str(d / "ca.pem"), "cert": str(d / "chain.pem"), "key": str(d / "leaf.key"),
                    "tokens": str(d / "tokens"), "token": str(d / "token")}

    def cleanup(self):
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    # --- one scenario's network ---------------------------------------------------------------

    def topology(self, links):
        name = f"mb{os.getpid() % 100000}{len(self.args._made)}"
        self.args._made.append(name)
        t = Topology(name, links, self.bindir)
        self.topologies.append(t)
        t.up()
        return t

    def mptcp_setup(self, t):
        for which in ("device", "gateway"):
            t.run(which, ["ip", "mptcp", "limits", "set", "subflows", "8", "add_addr_accepted", "8"])
        for i, (ifname, _) in enumerate(t.uplinks[1:], start=2):
            t.run("device", ["ip", "mptcp", "endpoint", "add", f"10.20.{i}.1", "dev", ifname, "subflow"])
        srv = t.start("gateway", [self.load, "serve", "-listen", f"0.0.0.0:{PORT}", "-mptcp"],
                      stdout=subprocess.PIPE)
        wait_line(srv, "MPTCP sink")

    def ours_setup(self, t, mode):
        """The target's sink, mpgateway in the gateway namespace, the relay client in the device."""
        srv = t.start("target", [self.load, "serve", "-listen", f"{TARGET}:{PORT}"], stdout=subprocess.PIPE)
        wait_line(srv, "target sink")
        if not self.ours:
            return None
        gw = t.start("gateway", [str(self.bindir / "mpgateway"), "-listen", "0.0.0.0:4433",
                                 "-chain", self.pki["cert"], "-key", self.pki["key"], "-tokens", self.pki["tokens"],
                                 "-cmd-port", "-1"],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_line(gw, "mpgateway")
        drain(gw)
        gateways = ",".join(f"10.20.{i}.2:4433" for i in range(1, len(t.uplinks) + 1))
        relay = t.start("device", [str(self.bindir / "mpbench-relay"), "-listen", f"127.0.0.1:{RELAY_PORT}",
                                   "-target", f"{TARGET}:{PORT}", "-gateways", gateways, "-ca", self.pki["ca"],
                                   "-token-file", self.pki["token"],
                                   "-mode", mode, "-uplinks", ",".join(n for n, _ in t.uplinks)],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_line(relay, "relay client", timeout=30)
        drain(relay)
        return relay

    # --- measurements -------------------------------------------------------------------------

    def counters(self, t, seconds):
        return t.start("device", [self.load, "counters", "-if", ",".join(n for n, _ in t.uplinks),
                                  "-seconds", str(seconds)], stdout=subprocess.PIPE)

    @staticmethod
    def series(counter_proc, uplinks, direction):
        """Per-path Mbit/s in 100 ms steps from the counter lines (rx for down, tx for up)."""
        out, _ = counter_proc.communicate(timeout=30)
        rows = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
        k = 0 if direction == "down" else 1
        res = {}
        for n, _ in uplinks:
            vals = [r[n][k] for r in rows]
            res[n] = [round((b - a) * 8 / 0.1 / 1e6, 3) for a, b in zip(vals, vals[1:])]
        return res, [round(r["t"], 3) for r in rows[1:]]

    def bulk(self, t, system, direction, seconds, events=()):
        """One bulk transfer; `events` are (seconds, callable) applied while it runs."""
        if system == "mptcp":
            argv = [self.load, "bulk", "-connect", f"10.20.1.2:{PORT}", "-mptcp"]
        elif system == "single":
            argv = [self.load, "bulk", "-connect", f"10.20.1.2:{PORT}", "-bind", "10.20.1.1"]
        else:
            argv = [self.load, "bulk", "-connect", f"127.0.0.1:{RELAY_PORT}"]
        argv += ["-dir", direction, "-seconds", str(seconds)]
        ctr = self.counters(t, seconds + 2)
        cpu0 = cpu_seconds(self.relay_pid) if system == "ours" else None
        client = t.start("device", argv, stdout=subprocess.PIPE)
        t0 = time.monotonic()
        for at, action in events:
            time.sleep(max(0, at - (time.monotonic() - t0)))
            action()
        out, _ = client.communicate(timeout=seconds + 60)
        cpu = cpu_seconds(self.relay_pid) - cpu0 if cpu0 is not None else None
        per_path, times = self.series(ctr, t.uplinks, direction)
        res = json.loads(out.strip().splitlines()[-1])
        recv = res["receiver"] or {}
        bins = recv.get("bins_mbit", [])
        steady = bins[5:-2] if len(bins) > 10 else bins
        return {
            "system": system, "direction": direction, "bytes": recv.get("bytes", 0),
            "intact": bool(recv.get("intact")) and (direction == "down" or recv.get("bytes") == res.get("sent")),
            "sha256": recv.get("sha256"), "goodput_mbit": round(statistics.mean(steady), 2) if steady else 0.0,
            "bins_mbit": bins, "per_path_mbit": per_path, "times": times, "cpu_seconds": cpu,
        }

    def udp_echo(self, t, count):
        """UDP datagrams through our relay to the target's echo and back: sent and echoed counts."""
        out = t.run("device", [self.load, "udp", "-connect", f"127.0.0.1:{RELAY_PORT}", "-count", str(count)],
                    timeout=count * 2 + 30)
        return dict(system="ours", **json.loads(out.strip().splitlines()[-1]))

    def rr(self, t, system, count):
        if system == "mptcp":
            argv = [self.load, "rr", "-connect", f"10.20.1.2:{PORT}", "-mptcp"]
        else:
            argv = [self.load, "rr", "-connect", f"127.0.0.1:{RELAY_PORT}"]
        return json.loads(t.run("device", argv + ["-count", str(count)], timeout=count * 2 + 60).strip())

    # --- scenarios ----------------------------------------------------------------------------

    def scenario(self, name, links, fn):
        t = self.topology(links)
        try:
            self.mptcp_setup(t)
            relay = self.ours_setup(t, fn.mode) if hasattr(fn, "mode") else self.ours_setup(t, "bonding")
            self.relay_pid = relay.pid if relay else None
            return fn(t)
        finally:
            t.down()

    def systems(self):
        return ["ours", "mptcp"] if self.ours else ["mptcp"]


def cpu_seconds(pid):
    if pid is None:
        return None
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def link(delay_ms, rate_mbit=None, loss=None):
    cmds = [f"set delay {delay_ms}ms"]
    if rate_mbit:
        cmds.append(f"set rate {rate_mbit}mbit")
    if loss:
        cmds.append(f"set loss {loss}%")
    return cmds


def verdict(ok):
    return "pass" if ok else "miss"


def run_scenarios(b, names, seconds, runs):
    results = []
    for name in names:
        for run in range(runs):
            log(f"{name} run {run + 1}/{runs}")
            results.append(dict(scenario=name, run=run, **SCENARIOS[name](b, seconds)))
    return results


def g1(b, seconds):
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    S = 100.0

    def body(t):
        out = {"S_mbit": S, "transfers": []}
        if b.ours and b.args.smoke:
            out["udp_echo"] = b.udp_echo(t, 100)
        for d in ("down", "up"):
            for s in b.systems():
                out["transfers"].append(b.bulk(t, s, d, seconds))
        return out
    return b.scenario("G1", links, body)


def g2(b, seconds):
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 10))]

    def body(t):
        out = {"S_mbit": 60.0, "transfers": [b.bulk(t, "single", "down", seconds)]}
        for s in b.systems():
            out["transfers"].append(b.bulk(t, s, "down", seconds))
        return out
    return b.scenario("G2", links, body)


def g3(b, seconds):
    links = [("eth0", link(10, 50, 1)), ("wlan0", link(30, 50, 1))]

    def body(t):
        return {"S_mbit": 100.0, "transfers": [b.bulk(t, s, "down", seconds) for s in b.systems()]}
    return b.scenario("G3", links, body)


def g4(b, seconds):
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    at = seconds / 2

    def body(t):
        out = {"S_mbit": 100.0, "blackhole_at_s": at, "transfers": []}
        for s in b.systems():
            events = [(at, lambda: t.ctl("wlan0", "blackhole", "on"))]
            r = b.bulk(t, s, "down", seconds, events)
            t.ctl("wlan0", "blackhole", "off")
            r["recovery_s"] = recovery(r["bins_mbit"], at, 25.0)
            out["transfers"].append(r)
        return out
    return b.scenario("G4", links, body)


def recovery(bins, at_s, level):
    """Seconds from `at_s` until the first 100 ms bin at or above `level` Mbit/s."""
    start = int(at_s / 0.1)
    for i in range(start, len(bins)):
        if bins[i] >= level:
            return round((i - start) * 0.1, 1)
    return None


def g5(b, seconds):
    count = 300 if b.args.smoke else 3000
    out = {"exchanges": count, "transfers": []}
    for loss in (None, 1):
        links = [("eth0", link(10, None, loss)), ("wlan0", link(12, None, loss))]

        def body(t, loss=loss):
            return [dict(system=s, loss_pct=loss or 0, **b.rr(t, s, count)) for s in b.systems()]
        out["transfers"] += b.scenario("G5", links, body)
    return out


SCENARIOS = {"G1": g1, "G2": g2, "G3": g3, "G4": g4, "G5": g5}


def summarize(results):
    rows = []
    by = {}
    for r in results:
        by.setdefault(r["scenario"], []).append(r)
    for name, runs in by.items():
        S = runs[0].get("S_mbit")
        keyed = {}
        for r in runs:
            for tr in r["transfers"]:
                key = (tr["system"], tr.get("direction", ""), tr.get("loss_pct", ""))
                keyed.setdefault(key, []).append(tr)
        for (system, direction, loss), trs in sorted(keyed.items()):
            if "goodput_mbit" in trs[0]:
                g = statistics.median(t["goodput_mbit"] for t in trs)
                rows.append(dict(scenario=name, system=system, direction=direction, goodput_mbit=g,
                                 ratio_S=round(g / S, 3) if S else None,
                                 recovery_s=statistics.median(
                                     [t["recovery_s"] for t in trs if t.get("recovery_s") is not None] or [0])
                                 if name == "G4" else None,
                                 intact=all(t["intact"] for t in trs)))
            else:
                rows.append(dict(scenario=name, system=system, loss_pct=loss,
                                 p99_us=statistics.median(t["p99_us"] for t in trs)))
    return rows


def print_table(rows, ours):
    print(f"{'scenario':8} {'system':7} {'dir':5} {'Mbit/s':>8} {'x S':>6} {'recov s':>8} {'p99 us':>9} intact")
    for r in rows:
        print(f"{r['scenario']:8} {r['system']:7} {r.get('direction', '') or '':5} "
              f"{r.get('goodput_mbit', '') or '':>8} {r.get('ratio_S', '') or '':>6} "
              f"{'' if r.get('recovery_s') is None else r['recovery_s']:>8} {r.get('p99_us', '') or '':>9} "
              f"{r.get('intact', '')}")
    if not ours:
        print("our system: not measured (mpgateway or mpbench-relay is not built)")


def plot(result, path):
    """Per-path throughput over time, blackhole marked, through gnuplot."""
    tr = result["transfers"][-1]
    with tempfile.TemporaryDirectory() as d:
        data = pathlib.Path(d) / "series.dat"
        names = list(tr["per_path_mbit"])
        with data.open("w") as f:
            for i, ti in enumerate(tr["times"]):
                vals = [tr["per_path_mbit"][n][i] if i < len(tr["per_path_mbit"][n]) else 0 for n in names]
                f.write(f"{ti} " + " ".join(str(v) for v in vals) + "\n")
        script = [f"set terminal png size 900,400", f"set output '{path}'",
                  f"set title '{result['scenario']} {tr['system']} {tr.get('direction', '')}: per-path throughput'",
                  "set xlabel 's'", "set ylabel 'Mbit/s'", "set key outside"]
        if "blackhole_at_s" in result:
            script.append(f"set arrow from {result['blackhole_at_s']},graph 0 to {result['blackhole_at_s']},graph 1 nohead")
        script.append("plot " + ", ".join(f"'{data}' using 1:{i + 2} with lines title '{n}'" for i, n in enumerate(names)))
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def setup():
    pkgs = ["gnuplot-nox", "iproute2", "ethtool"]
    missing = [p for p in pkgs if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                                  text=True).stdout.find("install ok installed") < 0]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bindir", default=str(ROOT / "build" / "release" / "bin"))
    ap.add_argument("--out", default="mpbench-results")
    ap.add_argument("--scenario", action="append", choices=sorted(SCENARIOS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--smoke", action="store_true", help="a few seconds, one run, G1 and G4 only")
    ap.add_argument("--setup", action="store_true", help="install the bench's packages and exit")
    args = ap.parse_args()
    if args.setup:
        setup()
        return 0
    if os.geteuid() != 0:
        log("mpbench: needs root (network namespaces)")
        return 2
    args._made = []
    b = Bench(args)
    names = args.scenario or (["G1", "G4"] if args.smoke else sorted(SCENARIOS))
    seconds = 3 if args.smoke else args.seconds
    runs = 1 if args.smoke else args.runs
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    def on_signal(signum, _):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    try:
        results = run_scenarios(b, names, seconds, runs)
    finally:
        b.cleanup()
    rows = summarize(results)
    doc = {"started": datetime.datetime.now(datetime.timezone.utc).isoformat(), "seconds": seconds,
           "runs": runs, "ours_measured": b.ours, "kernel": os.uname().release,
           "summary": rows, "results": results}
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    (out / f"mpbench-{stamp}.json").write_text(json.dumps(doc, indent=1))
    for r in results:
        if r["run"] == 0 and r["transfers"] and "per_path_mbit" in r["transfers"][-1]:
            plot(r, out / f"{r['scenario']}-{stamp}.png")
    print_table(rows, b.ours)
    if args.smoke:
        return smoke_check(doc, out, stamp, names, [p for t in b.topologies for p in t.procs])
    return 0


def smoke_check(doc, out, stamp, names, procs=()):
    """The smoke run's own verdict: data intact, every field there, plots made, nothing left."""
    faults = []
    for r in doc["results"]:
        for tr in r["transfers"]:
            for key in ("system", "direction", "bytes", "intact", "sha256", "goodput_mbit", "bins_mbit",
                        "per_path_mbit", "times", "cpu_seconds"):
                if key not in tr:
                    faults.append(f"{r['scenario']}: field {key} missing")
            if not tr.get("intact") or not tr.get("bytes"):
                faults.append(f"{r['scenario']} {tr.get('system')} {tr.get('direction')}: data not intact")
    if doc.get("ours_measured"):
        for r in doc["results"]:
            if "per_path_mbit" in (r["transfers"][-1] if r["transfers"] else {}) and \
                    not any(tr.get("system") == "ours" for tr in r["transfers"]):
                faults.append(f"{r['scenario']}: our system was not measured")
        if "G1" in names and not any(r["scenario"] == "G1" and r.get("udp_echo", {}).get("sent")
                                     and r["udp_echo"].get("echoed") == r["udp_echo"]["sent"]
                                     for r in doc["results"]):
            faults.append("G1: UDP through our relay not echoed in full")
    for key in ("started", "seconds", "runs", "ours_measured", "kernel", "summary", "results"):
        if key not in doc:
            faults.append(f"field {key} missing")
    for n in names:
        if not (out / f"{n}-{stamp}.png").is_file():
            faults.append(f"no plot for {n}")
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    if f"mps-mb{os.getpid() % 100000}" in left:
        faults.append("namespaces left behind")
    for p in procs:
        if p.poll() is None:
            faults.append(f"process {p.pid} ({p.args[3] if len(p.args) > 3 else p.args}) left running")
    for f in faults:
        log("smoke:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
