#!/usr/bin/env python3
"""The multipath benchmark: our relay against kernel MPTCP on the same shaped links, same run.

    sudo tools/mpbench/mpbench.py                 every scenario, 3 runs each, table + JSON + PNGs
    sudo tools/mpbench/mpbench.py --smoke         a few seconds on two lightly shaped links
    sudo tools/mpbench/mpbench.py --scenario G1 --runs 1
    sudo tools/mpbench/mpbench.py --demo          two shaped links, one blackholed for 5 s, a plot

Scenarios: G1 bonding, G2 unequal links, G3 1% loss, G4 a link blackholed or its carrier dropped
mid-download (bonding, fast switching and redundant, each with the default and a 200 ms failure
delay), G5 redundant request/response at 1% loss, G6 link bytes of redundant and bonding against
one path, CPU cores per Gbit/s of the client relay against wireguard-go on unshaped links.

Needs root, iproute2, ethtool, gnuplot (set up with --setup) and the build's programs
(linkemu, mpbench-load; mpgateway and mpbench-relay for our system). Every namespace and process
it makes is removed at the end, also after a failure or an interrupt. Commands are run as
argument vectors, never through a shell.
"""
import argparse
import contextlib
import datetime
import json
import os
import pathlib
import queue
import re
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
# The gateway's debug command socket, on 127.0.0.1 inside the gateway's namespace.
GW_CMD_PORT = 8288
# How long a transfer may run past its planned end before it counts as failed.
BULK_GRACE_S = 60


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

    def counters(self, ifname):
        """The uplink emulator's counters per direction: {"up": {...}, "down": {...}}."""
        out = subprocess.run(["bash", self.script, "ctl", self.name, ifname, "counters"], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        res = {}
        for line in out.splitlines():
            words = line.split()
            if words and words[0] in ("up", "down"):
                res[words[0]] = {k: int(v) for k, v in (w.split("=", 1) for w in words[1:] if "=" in w)}
        return res

    def carrier(self, ifname, state):
        subprocess.run(["bash", self.script, "carrier", self.name, ifname, state], env=self.env, check=True,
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


def drain(proc, path=None):
    """Keeps reading a ready process's output so that it never blocks on a full pipe; with a
    path, every line is kept in that file."""
    def run():
        with open(path, "w", buffering=1) if path else contextlib.nullcontext() as f:
            for line in proc.stdout:
                if f:
                    f.write(line)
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
        # Where the gateway's and the relay's logs are kept (None: not kept).
        self.logdir = None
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
        for d in getattr(self, "wg_dirs", []):
            shutil.rmtree(d, ignore_errors=True)
        self.wg_dirs = []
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

    def ours_setup(self, t, mode, relay=True):
        """The target's sink, mpgateway in the gateway namespace, the relay client in the device
        (with relay False, no client: the caller starts its own)."""
        srv = t.start("target", [self.load, "serve", "-listen", f"{TARGET}:{PORT}"], stdout=subprocess.PIPE)
        wait_line(srv, "target sink")
        # What the sink prints from now on: the records of UDP uploads.
        self.sink_lines = queue.Queue()

        def collect(out=srv.stdout, q=self.sink_lines):
            for line in out:
                q.put(line)
        threading.Thread(target=collect, daemon=True).start()
        if not self.ours:
            return None
        gw = t.start("gateway", [str(self.bindir / "mpgateway"), "-listen", "0.0.0.0:4433",
                                 "-chain", self.pki["cert"], "-key", self.pki["key"], "-tokens", self.pki["tokens"],
                                 "-cmd-port", str(GW_CMD_PORT)],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_line(gw, "mpgateway")
        drain(gw, self.log_path("gateway", gw))
        self.relay = None
        if not relay:
            return gw
        return self.start_relay(t, mode)

    def start_strandway(self, t, table=200):
        """mp-strandway in the device namespace in bonding mode over every uplink, capturing
        through the kernel-socket stack, with the test PKI's token and CA; a rule steers the
        target into its TUN's table, so the device's own connections to the target are captured
        and relayed."""
        gateways = ",".join(f"10.20.{i}.2:4433" for i in range(1, len(t.uplinks) + 1))
        logdir = self.logdir or pathlib.Path(self.tmp)
        env = dict(os.environ, MPS_TOKEN=pathlib.Path(self.pki["token"]).read_text().strip(),
                   MPS_GATEWAY_CA_FILE=self.pki["ca"], LOG_DIR=str(logdir))
        argv = [str(self.bindir / "mp-strandway"), "-acc", "-c", gateways, "-gatewayDomain", "gateway.test",
                "-I", ",".join(n for n, _ in t.uplinks), "-enhancedMode", "4", "-stack", "system",
                "-tunRtTable", str(table)]
        p = t.start("device", argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30

        def routes():  # the table does not exist until the daemon fills it
            return subprocess.run(["ip", "-n", t.ns("device"), "route", "show", "table", str(table)],
                                  capture_output=True, text=True).stdout
        while "mp_tun0" not in routes():
            if p.poll() is not None:
                raise RuntimeError(f"mp-strandway ended ({p.returncode}) before it was ready; see {logdir}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"mp-strandway not ready within 30 s; see {logdir}")
            time.sleep(0.2)
        t.run("device", ["ip", "rule", "add", "to", f"{TARGET}/32", "lookup", str(table), "pref", "90"])
        return p

    def start_relay(self, t, mode, max_delay_ms=0, uplinks=None, extra=()):
        """(Re)starts the relay client with this speed mode, failure delay, uplinks and extra
        arguments."""
        if getattr(self, "relay", None) is not None and self.relay.poll() is None:
            self.relay.terminate()
            try:
                self.relay.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.relay.kill()
        names = uplinks or [n for n, _ in t.uplinks]
        gateways = ",".join(f"10.20.{i}.2:4433" for i in range(1, len(t.uplinks) + 1))
        argv = [str(self.bindir / "mpbench-relay"), "-listen", f"127.0.0.1:{RELAY_PORT}",
                "-target", f"{TARGET}:{PORT}", "-gateways", gateways, "-ca", self.pki["ca"],
                "-token-file", self.pki["token"], "-mode", mode, "-uplinks", ",".join(names)]
        if max_delay_ms:
            argv += ["-max-delay-until-failed", str(max_delay_ms)]
        argv += list(extra) + (getattr(self.args, "relay_args", None) or [])
        relay = t.start("device", argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_line(relay, "relay client", timeout=30)
        self.relay_log = self.log_path("relay", relay)
        drain(relay, self.relay_log)
        self.relay = relay
        self.relay_pid = relay.pid
        self.warm_up(t, f"127.0.0.1:{RELAY_PORT}", "relay")
        return relay

    def warm_up(self, t, target, what):
        """The session's paths are made and validated by pings after the first flow: a short
        warm-up flow lets them come up before anything is measured."""
        try:
            t.run("device", [self.load, "rr", "-connect", target, "-count", "20"], timeout=60)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            log(f"{what} warm-up failed: {e}")
        time.sleep(2)

    def log_path(self, kind, proc):
        if self.logdir is None:
            return None
        self.logdir.mkdir(parents=True, exist_ok=True)
        return self.logdir / f"{kind}-{proc.pid}.log"

    def wireguard_setup(self, t):
        """A wireguard-go tunnel from the device over eth0 to the gateway, the target behind it:
        its two processes by side ("device", "gateway"). Keys are made with wg and kept in files
        of mode 0600. None when wireguard-go is missing."""
        if not (shutil.which("wireguard-go") and shutil.which("wg")):
            log("wireguard-go or wg missing: the CPU scenario has no reference")
            return None
        keydir = pathlib.Path(tempfile.mkdtemp(prefix="mpbench-wg-"))
        self.wg_dirs = getattr(self, "wg_dirs", []) + [keydir]
        pubs = {}
        for side in ("device", "gateway"):
            priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
            fd = os.open(keydir / side, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(priv)
            pubs[side] = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                                        check=True).stdout.strip()
        # wireguard-go's control sockets live in /var/run/wireguard, shared by every namespace:
        # each side's interface gets a name of its own.
        ifs = {side: f"wg{side[0]}{os.getpid() % 100000}{len(self.args._made)}" for side in ("device", "gateway")}
        procs = {}
        for side in ("gateway", "device"):
            procs[side] = t.start(side, ["wireguard-go", "-f", ifs[side]], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while subprocess.run(["ip", "-n", t.ns(side), "link", "show", ifs[side]], capture_output=True).returncode:
                if time.monotonic() > deadline or procs[side].poll() is not None:
                    raise RuntimeError(f"wireguard-go did not make its interface in the {side} namespace")
                time.sleep(0.05)
        t.run("gateway", ["wg", "set", ifs["gateway"], "listen-port", "51820", "private-key", str(keydir / "gateway"),
                          "peer", pubs["device"], "allowed-ips", "10.99.0.1/32"])
        t.run("device", ["wg", "set", ifs["device"], "private-key", str(keydir / "device"), "peer", pubs["gateway"],
                         "endpoint", "10.20.1.2:51820", "allowed-ips", "10.99.0.2/32,203.0.113.0/24"])
        for side, addr in (("gateway", "10.99.0.2/24"), ("device", "10.99.0.1/24")):
            t.run(side, ["ip", "addr", "add", addr, "dev", ifs[side]])
            t.run(side, ["ip", "link", "set", ifs[side], "up"])
        t.run("device", ["ip", "route", "add", "203.0.113.0/24", "dev", ifs["device"], "src", "10.99.0.1"])
        return procs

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

    def bulk(self, t, system, direction, seconds, events=(), rate_mbit=None, variant=None, cpu_pid=None,
             target=None, gw_pid=None):
        """One bulk transfer; `events` are (seconds, callable) applied while it runs. `target`
        overrides where the load client connects; the CPU of `cpu_pid`'s (the client side's) and
        of `gw_pid`'s (the gateway side's) process trees over it is recorded."""
        if system == "mptcp":
            argv = [self.load, "bulk", "-connect", f"10.20.1.2:{PORT}", "-mptcp"]
        elif system.startswith("single"):
            # "single" is plain TCP on eth0, "single-IF" on that uplink.
            i = 1 + [n for n, _ in t.uplinks].index(system.split("-", 1)[1]) if "-" in system else 1
            argv = [self.load, "bulk", "-connect", f"10.20.{i}.2:{PORT}", "-bind", f"10.20.{i}.1"]
        elif system == "wireguard":
            argv = [self.load, "bulk", "-connect", f"{TARGET}:{PORT}"]
        else:
            argv = [self.load, "bulk", "-connect", target or f"127.0.0.1:{RELAY_PORT}"]
        argv += ["-dir", direction, "-seconds", str(seconds)]
        if rate_mbit:
            argv += ["-rate", str(rate_mbit)]
        ctr = self.counters(t, seconds + 2)
        if cpu_pid is None and system == "ours":
            cpu_pid = self.relay_pid
        cpu0 = tree_cpu_seconds(cpu_pid) if cpu_pid else None
        gw0 = tree_cpu_seconds(gw_pid) if gw_pid else None
        client = t.start("device", argv, stdout=subprocess.PIPE)
        t0 = time.monotonic()
        # When each event was applied, in the clock of the processes' logs.
        applied = []
        for at, action in events:
            time.sleep(max(0, at - (time.monotonic() - t0)))
            action()
            applied.append(datetime.datetime.now().isoformat(sep=" "))
        error = None
        try:
            out, _ = client.communicate(timeout=seconds + BULK_GRACE_S)
        except subprocess.TimeoutExpired:
            # A transfer that never ends is a result (a failed one), not the end of the run.
            client.kill()
            client.communicate()
            out, error = "", f"no end within {seconds + BULK_GRACE_S:g} s"
            log(f"{system} {variant or ''} {direction}: {error}")
        cpu = round(tree_cpu_seconds(cpu_pid) - cpu0, 3) if cpu0 is not None else None
        gw_cpu = round(tree_cpu_seconds(gw_pid) - gw0, 3) if gw0 is not None else None
        per_path, times = self.series(ctr, t.uplinks, direction)
        lines = out.strip().splitlines()
        res = json.loads(lines[-1]) if lines else {"receiver": None}
        if not lines and error is None:
            error = f"the load client ended with status {client.returncode} and no result"
        recv = res["receiver"] or {}
        bins = recv.get("bins_mbit", [])
        steady = bins[5:-2] if len(bins) > 10 else bins
        r = {
            "system": system, "variant": variant or "", "direction": direction, "bytes": recv.get("bytes", 0),
            "intact": bool(recv.get("intact")) and (direction == "down" or recv.get("bytes") == res.get("sent")),
            "sha256": recv.get("sha256"), "goodput_mbit": round(statistics.mean(steady), 2) if steady else 0.0,
            "bins_mbit": bins, "per_path_mbit": per_path, "times": times, "cpu_seconds": cpu,
            "link_bytes": round(sum(sum(v) for v in per_path.values()) * 1e6 * 0.1 / 8),
        }
        if gw_cpu is not None:
            r["gw_cpu_seconds"] = gw_cpu
        if applied:
            r["events_applied"] = applied
        if system == "ours" and getattr(self, "relay_log", None):
            r["relay_log"] = str(self.relay_log)
        if error:
            r["error"] = error
        return r

    def udp_stream(self, t, direction, rate_mbit, seconds, events=(), variant=None):
        """A UDP stream through our relay at `rate_mbit` for `seconds` (down: from the target to
        the device; up: the other way, recorded by the target's sink), with `events` (seconds,
        callable) applied while it runs; what arrived, and the links' counters over it."""
        before = {n: t.counters(n) for n, _ in t.uplinks}
        socks_before = {w: udp_rcvbuf_errors(t, w) for w in ("device", "gateway")}
        totals_before = gateway_datagram_totals(t)
        cmd = "udpdown" if direction == "down" else "udpup"
        client = t.start("device", [self.load, cmd, "-connect", f"127.0.0.1:{RELAY_PORT}", "-rate",
                                    str(rate_mbit), "-seconds", str(seconds)], stdout=subprocess.PIPE)
        t0 = time.monotonic()
        applied = []
        for at, action in events:
            time.sleep(max(0, at - (time.monotonic() - t0)))
            action()
            applied.append(datetime.datetime.now().isoformat(sep=" "))
        r = {"system": "ours", "variant": variant or "", "direction": direction, "offered_mbit": rate_mbit}
        try:
            out, _ = client.communicate(timeout=seconds + BULK_GRACE_S)
            lines = out.strip().splitlines()
            res = json.loads(lines[-1]) if lines else {"error": f"{cmd} ended with status {client.returncode}"}
            if direction == "up" and "nonce" in res:
                res = dict(self.sink_record(res["nonce"]), sent=res["sent"])
            r.update(res)
        except subprocess.TimeoutExpired:
            client.kill()
            client.communicate()
            r["error"] = f"no end within {seconds + BULK_GRACE_S:g} s"
        after = {n: t.counters(n) for n, _ in t.uplinks}
        # Datagrams the kernel dropped at full socket buffers on either end of the tunnel (the
        # relay's and the load's sockets on the device, the gateway's on its side).
        r["socket_drops"] = {w: udp_rcvbuf_errors(t, w) - socks_before[w] for w in socks_before}
        # Where the gateway's sessions put their datagrams over the stream (sent, dropped on write
        # or for age, lost on paths, requeued; delivered to the relay, dropped on receive).
        totals_after = gateway_datagram_totals(t)
        if totals_before is not None and totals_after is not None:
            r["gateway_datagrams"] = {k: totals_after[k] - totals_before.get(k, 0) for k in totals_after}
            log(f"  {variant or ''} {direction}: gateway datagrams {r['gateway_datagrams']}")
        # Frames the links took in and dropped in the stream's direction.
        def delta(key):
            return sum(after[n].get(direction, {}).get(key, 0) - before[n].get(direction, {}).get(key, 0)
                       for n in after)
        frames = delta("in_frames")
        dropped = sum(delta(k) for k in ("drop_queue", "drop_loss", "drop_burst", "drop_overflow", "drop_send"))
        r["link_frames"], r["link_dropped"] = frames, dropped
        r["link_drop_pct"] = round(100.0 * dropped / frames, 2) if frames else None
        if r.get("sent"):
            r["udp_loss_pct"] = round(100.0 * (1 - r.get("received", 0) / r["sent"]), 2)
        steady = r.get("bins_mbit", [])[5:-2]
        r["goodput_mbit"] = round(statistics.mean(steady), 2) if steady else 0.0
        r["intact"] = True
        r["bytes"] = r.get("received", 0)
        if applied:
            r["events_applied"] = applied
        if getattr(self, "relay_log", None):
            r["relay_log"] = str(self.relay_log)
        return r

    def sink_record(self, nonce, timeout=20):
        """The target sink's record of the upload `nonce` (it prints it a second after the end)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.sink_lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith("{"):
                rec = json.loads(line)
                if rec.get("nonce") == nonce:
                    return rec["upload"]
        return {"error": "the sink printed no record of the upload"}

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
        try:
            return json.loads(t.run("device", argv + ["-count", str(count)], timeout=count * 2 + 60).strip())
        except (subprocess.TimeoutExpired, RuntimeError) as e:
            # Exchanges that stall or fail are a (failed) result, not the end of the run.
            log(f"{system} request/response: {e}")
            return {"count": 0, "p99_us": None, "error": str(e)}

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


def tree_cpu_seconds(pid):
    """CPU seconds of a process and of all its descendants, those still running and those it has
    reaped (a daemon's data path may run in its children)."""
    total, todo, seen = 0.0, [pid], set()
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        try:
            fields = pathlib.Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            tasks = list(pathlib.Path(f"/proc/{p}/task").iterdir())
        except OSError:  # ended meanwhile: its time is its parent's once reaped
            continue
        total += sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")
        for task in tasks:
            try:
                todo += [int(x) for x in (task / "children").read_text().split()]
            except OSError:
                pass
    return total


# The sessions' datagram totals in the gateway's stream table, e.g.
#   CID 5e6a DatagramTotals: Send(sent 90 dropWrite 1 dropAge 4 maxAge 230ms) Paths(lost 2
#   requeued 3) Rcv(delivered 80 drop 0)
DATAGRAM_TOTALS = re.compile(r"\bDatagramTotals: Send\(sent (\d+) dropWrite (\d+) dropAge (\d+) maxAge \S+\) "
                             r"Paths\(lost (\d+) requeued (\d+)\) Rcv\(delivered (\d+) drop (\d+)\)")
DATAGRAM_TOTAL_KEYS = ("sent", "dropped_on_write", "dropped_for_age", "lost_on_paths", "requeued", "delivered",
                       "dropped_on_receive")
# Asks the gateway's command socket for one of its tables (run inside the gateway's namespace):
# argv[1] the port, argv[2] the command (dumpStreamStats, dumpPathStats).
_TABLE_QUERY = ("import socket,sys\n"
                "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=3)\n"
                "s.sendall(sys.argv[2].encode()+b'\\n')\n"
                "out=b''\n"
                "while len(out)<(1<<22):\n"
                "    p=s.recv(65536)\n"
                "    if not p: break\n"
                "    out+=p\n"
                "sys.stdout.write(out.decode(errors='replace'))\n")


def gateway_table(t, command):
    """The text of one of the gateway's command-socket tables; None when it cannot be read."""
    try:
        return t.run("gateway", [sys.executable, "-c", _TABLE_QUERY, str(GW_CMD_PORT), command], timeout=10)
    except (RuntimeError, subprocess.TimeoutExpired, OSError):
        return None


def gateway_datagram_totals(t):
    """The gateway's datagram totals summed over its sessions; None when its table cannot be read."""
    text = gateway_table(t, "dumpStreamStats")
    if text is None:
        return None
    rows = DATAGRAM_TOTALS.findall(text)
    return {k: sum(int(row[i]) for row in rows) for i, k in enumerate(DATAGRAM_TOTAL_KEYS)}


def udp_rcvbuf_errors(t, which):
    """The UDP RcvbufErrors counter of one namespace."""
    rows = [line.split() for line in t.run(which, ["cat", "/proc/net/snmp"]).splitlines() if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")]) if len(rows) >= 2 else 0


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
            made = len(b.topologies)
            try:
                r = dict(scenario=name, run=run, **SCENARIOS[name](b, seconds))
            except Exception as e:  # noqa: BLE001
                # A run whose set-up or tools fail is recorded as failed; the other runs' results
                # are kept and the next run starts on a new network.
                log(f"{name} run {run + 1}/{runs} failed: {e}")
                r = dict(scenario=name, run=run, error=f"{type(e).__name__}: {e}", transfers=[])
            r["links"] = [link_record(t) for t in b.topologies[made:]]
            results.append(r)
    return results


def link_record(t):
    """The shaping of one network's uplinks as set up: each link emulator's seed is its uplink's
    index (scripts/topology.sh)."""
    return [{"uplink": n, "seed": i, "settings": list(cmds)} for i, (n, cmds) in enumerate(t.uplinks, start=1)]


def versions(bindir):
    """What was measured: kernel, checkout, build type and the reference tools' versions."""
    def cmd(argv, cwd=None):
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=10, cwd=cwd)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return (out.stdout or out.stderr).strip().splitlines()[0] if out.returncode == 0 and \
            (out.stdout or out.stderr).strip() else None
    build_type = None
    cache = pathlib.Path(bindir).parent / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1] or None
    commit = cmd(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT)
    if commit and cmd(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT):
        commit += "+changes"
    return {"kernel": os.uname().release, "commit": commit, "build_type": build_type,
            "iproute2": cmd(["ip", "-V"]), "wireguard_go": cmd(["wireguard-go", "--version"]),
            "python": sys.version.split()[0]}


# G1 and G2 also measure our system with BBRv2 on every path (the daemon's "-cc bbr2"): with
# the default BBR the slower path of unequal links carries about half its rate.
CC_VARIANT = ("-cc", "bbr2")
CC_VARIANT_NAME = "cc bbr2"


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
        if b.ours and not b.args.smoke:
            b.start_relay(t, "bonding", extra=CC_VARIANT)
            for d in ("down", "up"):
                out["transfers"].append(b.bulk(t, "ours", d, seconds, variant=CC_VARIANT_NAME))
        return out
    return b.scenario("G1", links, body)


def g2(b, seconds):
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 10))]

    def body(t):
        out = {"S_mbit": 60.0, "transfers": [b.bulk(t, "single", "down", seconds)]}
        for s in b.systems():
            out["transfers"].append(b.bulk(t, s, "down", seconds))
        if b.ours and not b.args.smoke:
            b.start_relay(t, "bonding", extra=CC_VARIANT)
            out["transfers"].append(b.bulk(t, "ours", "down", seconds, variant=CC_VARIANT_NAME))
        return out
    return b.scenario("G2", links, body)


def g3(b, seconds):
    links = [("eth0", link(10, 50, 1)), ("wlan0", link(30, 50, 1))]

    def body(t):
        return {"S_mbit": 100.0, "transfers": [b.bulk(t, s, "down", seconds) for s in b.systems()]}
    return b.scenario("G3", links, body)


# G4's configurations of our system: speed mode and failure delay (0: the session's default,
# 460 ms).
G4_MODES = [("bonding", 0), ("bonding", 200), ("fastswitching", 0), ("fastswitching", 200),
            ("redundant", 0), ("redundant", 200)]


def g4(b, seconds):
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    at = seconds / 2
    survivor = 50.0
    modes = G4_MODES[:1] if b.args.smoke else G4_MODES
    if b.args.g4_modes:
        modes = [(m, d) for m, d in modes if m in b.args.g4_modes]

    def body(t):
        out = {"S_mbit": 100.0, "blackhole_at_s": at, "survivor_mbit": survivor, "transfers": []}
        kinds = ("blackhole",) if b.args.smoke else ("blackhole", "carrier")
        for kind in kinds:
            runs = [("mptcp", None, 0)] + ([("ours", m, d) for m, d in modes] if b.ours else [])
            for system, mode, delay in runs:
                # Fast switching keeps to the 20 ms path, so only a cut of eth0 makes it switch.
                cut_if = "eth0" if mode == "fastswitching" else "wlan0"
                cut = (lambda i=cut_if: t.ctl(i, "blackhole", "on")) if kind == "blackhole" else \
                    (lambda i=cut_if: t.carrier(i, "off"))
                heal = (lambda i=cut_if: t.ctl(i, "blackhole", "off")) if kind == "blackhole" else \
                    (lambda i=cut_if: t.carrier(i, "on"))
                if system == "ours":
                    b.start_relay(t, mode, delay)
                variant = f"{mode}/{delay or 460}ms/{kind}" if mode else kind
                if cut_if != "wlan0":
                    variant += f"/{cut_if}"
                r = b.bulk(t, system, "down", seconds, [(at, cut)], variant=variant)
                heal()
                time.sleep(1)
                r["recovery_s"] = recovery(r["bins_mbit"], at, survivor / 2)
                r["min_bin_after_mbit"] = min(r["bins_mbit"][int(at / 0.1):-1] or [0])
                if mode == "redundant":
                    r["verdict"] = verdict(r["min_bin_after_mbit"] >= survivor / 2)
                elif system == "ours":
                    r["verdict"] = verdict(r["recovery_s"] is not None and r["recovery_s"] <= 0.5)
                out["transfers"].append(r)
        return out
    return b.scenario("G4", links, body)


def recovery(bins, at_s, level, hold=5):
    """Seconds from `at_s` until the throughput is back at `level` Mbit/s: the start of the first
    `hold` 100 ms bins in a row at or above it (or of a shorter such run that lasts to the end).
    Data that was already on its way when the link was cut, arriving before the transfer stalls,
    is not a recovery. The last bin is partial and not counted."""
    start = int(at_s / 0.1)
    full = bins[:-1]
    run = 0
    for i in range(start, len(full)):
        run = run + 1 if full[i] >= level else 0
        if run == hold:
            return round((i - hold + 1 - start) * 0.1, 1)
    return round((len(full) - run - start) * 0.1, 1) if run else None


def g5(b, seconds):
    count = 300 if b.args.smoke else 3000
    out = {"exchanges": count, "transfers": []}
    for loss in (None, 1):
        # 20 and 25 ms round trips.
        links = [("eth0", link(10, None, loss)), ("wlan0", link(12.5, None, loss))]

        def body(t, loss=loss):
            return [dict(system=s, loss_pct=loss or 0, **b.rr(t, s, count)) for s in b.systems()]
        body.mode = "redundant"
        out["transfers"] += b.scenario("G5", links, body)
    lossless = {tr["system"]: tr.get("p99_us") for tr in out["transfers"] if tr["loss_pct"] == 0}
    for tr in out["transfers"]:
        if tr["loss_pct"] and lossless.get(tr["system"]) and tr.get("p99_us"):
            tr["p99_ratio"] = round(tr["p99_us"] / lossless[tr["system"]], 3)
            if tr["system"] == "ours":
                tr["verdict"] = verdict(tr["p99_ratio"] <= 1.5)
    return out


def g6(b, seconds):
    """Cost in link bytes: redundant against one path, bonding's repair traffic."""
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]

    def body(t):
        out = {"S_mbit": 100.0, "paths": 2, "transfers": []}
        if not b.ours:
            return out
        for mode, uplinks in (("bonding", ["eth0"]), ("redundant", None), ("bonding", None)):
            b.start_relay(t, mode, 0, uplinks)
            variant = f"{mode}/{'one path' if uplinks else 'two paths'}"
            r = b.bulk(t, "ours", "down", seconds, variant=variant)
            r["link_bytes_per_byte"] = round(r["link_bytes"] / r["bytes"], 4) if r["bytes"] else None
            out["transfers"].append(r)
        one, red, bond = out["transfers"]
        if one["link_bytes_per_byte"] and red["link_bytes_per_byte"]:
            red["cost_vs_one_path"] = round(red["link_bytes_per_byte"] / one["link_bytes_per_byte"], 3)
            red["verdict"] = verdict(red["cost_vs_one_path"] <= 2 * 1.05)
        if one["link_bytes_per_byte"] and bond["link_bytes_per_byte"]:
            # Link bytes beyond one path's per payload byte: retransmitted and reinjected bytes,
            # plus the second path's own pings and acknowledgements (an upper bound).
            bond["repair_share"] = round(bond["link_bytes_per_byte"] / one["link_bytes_per_byte"] - 1, 4)
            bond["verdict"] = verdict(bond["repair_share"] <= 0.03)  # the summary's verdict is the one shown
        return out
    return b.scenario("G6", links, body)


# The CPU scenario's shaped networks at a router's rates, where mp-strandway captures through its
# TUN: (variant, uplinks). wireguard-go has one endpoint and runs over eth0 in both.
CPU_TUN_LINKS = (("tun/one link", [("eth0", link(10, 50))]),
                 ("tun/two links", [("eth0", link(10, 50)), ("wlan0", link(30, 50))]))


def cpu(b, seconds):
    """Client CPU against wireguard-go's in the same run: cores per Gbit/s of the relay in paced
    uploads on unshaped links, and per gigabyte of each side's whole process tree (mp-strandway
    capturing through its TUN and mpgateway; the two wireguard-go processes) in downloads and
    uploads on shaped links."""
    links = [("eth0", []), ("wlan0", [])]

    def body(t):
        out = {"transfers": []}
        wg = b.wireguard_setup(t)
        for rate in (200, 500) + ((None,) if b.args.cpu_unpaced else ()):
            variant = f"{rate}mbit" if rate else "unpaced"
            if b.ours:
                out["transfers"].append(b.bulk(t, "ours", "up", seconds, rate_mbit=rate, variant=variant))
            if wg:
                out["transfers"].append(b.bulk(t, "wireguard", "up", seconds, rate_mbit=rate, variant=variant,
                                               cpu_pid=wg["device"].pid))
        return out
    out = b.scenario("CPU", links, body)
    for variant, tun_links in CPU_TUN_LINKS:
        out["transfers"] += cpu_tun(b, tun_links, variant, seconds)
    cpu_figures(out["transfers"], seconds)
    return out


def cpu_tun(b, links, variant, seconds):
    """Downloads and uploads through wireguard-go and then through mp-strandway's TUN on one
    network, the CPU of both sides' process trees over each."""
    t = b.topology(links)
    trs = []
    try:
        gw = b.ours_setup(t, "bonding", relay=False)
        wg = b.wireguard_setup(t)
        if wg:
            for d in ("down", "up"):
                trs.append(b.bulk(t, "wireguard", d, seconds, variant=variant, cpu_pid=wg["device"].pid,
                                  gw_pid=wg["gateway"].pid))
            trs.append(idle(variant, "wireguard", seconds, wg["device"].pid, wg["gateway"].pid))
        if gw:
            # The rule that steers the target into the TUN also takes it from wireguard-go's route.
            daemon = b.start_strandway(t)
            b.warm_up(t, f"{TARGET}:{PORT}", "mp-strandway")
            for d in ("down", "up"):
                trs.append(b.bulk(t, "ours", d, seconds, variant=variant, target=f"{TARGET}:{PORT}",
                                  cpu_pid=daemon.pid, gw_pid=gw.pid))
            trs.append(idle(variant, "ours", seconds, daemon.pid, gw.pid))
    finally:
        t.down()
    return trs


def idle(variant, system, seconds, pid, gw_pid, settle_s=2):
    """What an idle tunnel costs: the share of one core the client's and the gateway's process
    trees spend over `seconds` with no traffic (after `settle_s` for the last transfer's ends)."""
    time.sleep(settle_s)
    c0, g0 = tree_cpu_seconds(pid), tree_cpu_seconds(gw_pid)
    time.sleep(seconds)
    c1, g1 = tree_cpu_seconds(pid), tree_cpu_seconds(gw_pid)
    return {"system": system, "variant": variant, "direction": "idle", "seconds": seconds,
            "idle_core_pct": round(100 * (c1 - c0) / seconds, 2), "gw_idle_core_pct": round(100 * (g1 - g0) / seconds, 2)}


def cpu_figures(transfers, seconds):
    """Cores per Gbit/s, CPU seconds per gigabyte of each side, and ours against wireguard-go's
    of the same variant and direction (per gigabyte where both sides were measured); idle records
    carry their own figures."""
    transfers = [tr for tr in transfers if "goodput_mbit" in tr]
    for tr in transfers:
        gbit = tr["goodput_mbit"] / 1000
        tr["cores_per_gbit"] = round(tr["cpu_seconds"] / seconds / gbit, 3) if gbit and tr["cpu_seconds"] else None
        if "gw_cpu_seconds" in tr:
            gb = tr["bytes"] / 1e9
            tr["cpu_s_per_gb"] = round(tr["cpu_seconds"] / gb, 2) if gb and tr["cpu_seconds"] is not None else None
            tr["gw_cpu_s_per_gb"] = round(tr["gw_cpu_seconds"] / gb, 2) if gb else None
    for tr in transfers:
        ref = next((x for x in transfers if x["system"] == "wireguard" and x["variant"] == tr["variant"]
                    and x["direction"] == tr["direction"]), None)
        if tr["system"] != "ours" or not ref:
            continue
        key = "cpu_s_per_gb" if "cpu_s_per_gb" in tr else "cores_per_gbit"
        if ref.get(key) and tr.get(key):
            tr["ratio_wireguard"] = round(tr[key] / ref[key], 3)
            tr["verdict"] = verdict(tr["ratio_wireguard"] <= 0.5)
        if ref.get("gw_cpu_s_per_gb") and tr.get("gw_cpu_s_per_gb"):
            tr["gw_ratio_wireguard"] = round(tr["gw_cpu_s_per_gb"] / ref["gw_cpu_s_per_gb"], 3)


def zero_bins(bins, skip=10):
    """100 ms bins at zero after the first second (connection set-up), the last (partial) bin
    not counted."""
    return sum(1 for v in bins[skip:-1] if v == 0)


# The kernel counters a SOLO row records in the device's namespace (where the load client, the
# daemon's local sockets and its TUN live): how the device's own TCP lost and recovered segments.
SOLO_KERNEL_COUNTERS = ("TcpRetransSegs", "TcpExtTCPTimeouts", "TcpExtTCPLossProbes", "TcpExtTCPFastRetrans",
                        "TcpExtTCPLostRetransmit", "TcpExtTCPSpuriousRtxHostQueues", "TcpExtTCPDSACKRecv",
                        "TcpExtTCPBacklogDrop", "TcpExtTCPRcvQDrop", "TcpExtTCPOFOQueue", "TcpExtTCPOFODrop",
                        "TcpExtTCPSackRecovery", "TcpExtTCPSpuriousRTOs", "TcpExtTCPToZeroWindowAdv",
                        "TcpExtTCPFromZeroWindowAdv", "UdpRcvbufErrors", "UdpInErrors")


def kernel_counters(t, which):
    """/proc/net/snmp and /proc/net/netstat of one namespace as {"TcpRetransSegs": n, ...}."""
    out = {}
    for f in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = t.run(which, ["cat", f]).splitlines()
        for head, vals in zip(lines[::2], lines[1::2]):
            prefix, names = head.split(":", 1)
            for k, v in zip(names.split(), vals.split(":", 1)[1].split()):
                out[prefix + k] = int(v)
    return out


def link_stats(t, which, ifname):
    """rx/tx packets and drops of one interface."""
    try:
        rec = json.loads(t.run(which, ["ip", "-s", "-j", "link", "show", ifname]))[0]["stats64"]
    except (RuntimeError, IndexError, KeyError, ValueError):
        return {}
    out = {f"{d}_{k}": rec[d][k] for d in ("rx", "tx") for k in ("packets", "dropped")}
    # What the interface's queueing disciplines dropped (a queue's own drops are not the link's).
    try:
        qd = json.loads(t.run(which, ["tc", "-s", "-j", "qdisc", "show", "dev", ifname]))
        out["qdisc_drops"] = sum(q.get("drops", 0) for q in qd)
        out["qdisc_requeues"] = sum(q.get("requeues", 0) for q in qd)
        out["qdisc"] = ",".join(q.get("kind", "?") for q in qd)
    except (RuntimeError, ValueError):
        pass
    return out


def solo_counters(t, tun=None):
    """What SOLO records around a row: the device's and the gateway's kernel counters, the links'
    down-direction drops and, with `tun`, the TUN's packet and drop counts."""
    snap = {}
    for which in ("device", "gateway"):
        k = kernel_counters(t, which)
        snap["kernel" if which == "device" else "gateway_kernel"] = {n: k.get(n, 0) for n in SOLO_KERNEL_COUNTERS}
    snap["links"] = {n: {key: v for key, v in t.counters(n).get("down", {}).items()}
                     for n, _ in t.uplinks}
    if tun:
        snap["tun"] = link_stats(t, "device", tun)
    return snap


def counter_delta(before, after):
    """after - before over nested dicts of numbers."""
    return {k: counter_delta(before.get(k, {}), v) if isinstance(v, dict)
            else v - before.get(k, 0) if isinstance(v, (int, float)) else v for k, v in after.items()}


def solo(b, seconds):
    """A download on the 60 ms uplink alone (the 20 ms one blackholed before it starts) beside
    plain TCP on that uplink: how often delivery stops for a whole 100 ms bin. Through the relay,
    then (with mp-strandway in --bindir) the device's own TCP flow through the daemon's TUN."""
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]

    def measured(t, system, variant, tun=None, **kw):
        """One SOLO download with its zero bins, when it started and the counters it moved."""
        before = solo_counters(t, tun)
        started = datetime.datetime.now().isoformat(sep=" ")
        r = b.bulk(t, system, "down", seconds, variant=variant, **kw)
        r["zero_bins"] = zero_bins(r["bins_mbit"])
        r["started"] = started
        r["counters"] = counter_delta(before, solo_counters(t, tun))
        if system == "ours":
            # The gateway's path table after the row: its paths' losses and retransmissions.
            r["gateway_paths"] = gateway_table(t, "dumpPathStats")
        log(f"  {variant}: zero bins {r['zero_bins']}, counters {r['counters']}")
        return r

    def body(t):
        out = {"S_mbit": 50.0, "transfers": []}
        out["transfers"].append(measured(t, "single-wlan0", "wlan0"))
        if b.ours:
            t.ctl("eth0", "blackhole", "on")
            # The blackholed path fails on its own silence before the transfer starts.
            time.sleep(3)
            out["transfers"].append(measured(t, "ours", "wlan0 alone"))
            t.ctl("eth0", "blackhole", "off")
            if (b.bindir / "mp-strandway").exists():
                # Last: the rule that steers the target into the TUN stays until the topology goes.
                b.start_strandway(t)
                b.warm_up(t, f"{TARGET}:{PORT}", "mp-strandway")
                t.ctl("eth0", "blackhole", "on")
                time.sleep(3)
                out["transfers"].append(measured(t, "ours", "tun/wlan0 alone", tun="mp_tun0", target=f"{TARGET}:{PORT}"))
                t.ctl("eth0", "blackhole", "off")
        return out
    return b.scenario("SOLO", links, body)


def dgfail(b, seconds):
    """A 30 Mbit/s UDP stream over a datagram flow, up and down, while the uplink it runs on (eth0,
    the lower RTT) is blackholed mid-stream: the time until the offered rate arrives again and
    how late datagrams arrive."""
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    at = seconds / 2
    rate = 30.0

    def body(t):
        out = {"S_mbit": 100.0, "blackhole_at_s": at, "transfers": []}
        if not b.ours:
            return out
        for mode in ("bonding", "fastswitching"):
            b.start_relay(t, mode, extra=("-udp-over", "datagram"))
            for d in ("up", "down"):
                r = b.udp_stream(t, d, rate, seconds, [(at, lambda: t.ctl("eth0", "blackhole", "on"))],
                                 variant=f"{mode}/datagram")
                t.ctl("eth0", "blackhole", "off")
                time.sleep(2)
                r.update(dgram_failover(r, at, rate))
                out["transfers"].append(r)
        return out
    return b.scenario("DGFAIL", links, body)


def dgram_failover(r, at_s, rate):
    """From a UDP stream's record: seconds from the cut until 90% of the offered rate arrives for
    half a second, the largest one-way delay of any datagram, and the latest arrival after the cut
    of a datagram sent before it."""
    send_bins = r.get("send_bins", [])
    before = [sb for i, sb in enumerate(send_bins) if (i + 1) * 0.1 <= at_s and sb[0]]
    return {"recovery_s": recovery(r.get("bins_mbit", []), at_s, 0.9 * rate),
            "max_delay_ms": max((sb[1] for sb in send_bins if sb[0]), default=None),
            "late_after_cut_s": round(max(sb[2] for sb in before) - at_s, 3) if before else None}


# The UDP loss scenario's offered rates: shares of the links' sum.
UDP_LOAD_SHARES = (0.6, 0.8, 0.95)


def udploss(b, seconds):
    """UDP streams over datagram flows, up and down, at 60%, 80% and 95% of the links' sum: the
    stream's loss beside the links' own drops."""
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    S = 100.0

    def body(t):
        out = {"S_mbit": S, "transfers": []}
        if not b.ours:
            return out
        b.start_relay(t, "bonding", extra=("-udp-over", "datagram"))
        for d in ("up", "down"):
            for share in UDP_LOAD_SHARES:
                r = b.udp_stream(t, d, round(share * S, 1), seconds, variant=f"{round(share * 100)}%")
                out["transfers"].append(r)
                time.sleep(1)
        return out
    return b.scenario("UDPLOSS", links, body)


SCENARIOS = {"G1": g1, "G2": g2, "G3": g3, "G4": g4, "G5": g5, "G6": g6, "CPU": cpu, "SOLO": solo, "DGFAIL": dgfail,
             "UDPLOSS": udploss}


def med(trs, key):
    vals = [t[key] for t in trs if t.get(key) is not None]
    # + 0.0 turns a rounded -0.0 into 0.0.
    return round(statistics.median(vals), 3) + 0.0 if vals else None


def med_time(trs, key):
    """The median of a time that a run may never reach (None): such a run counts as the longest,
    and a median that falls on one is None."""
    vals = sorted((t[key] if t.get(key) is not None else float("inf")) for t in trs if key in t)
    if not vals:
        return None
    m = statistics.median(vals)
    return None if m == float("inf") else round(m, 3)


def summarize(results):
    """One row per scenario, system, variant, direction and loss: medians over the runs, the
    ratios to S and to MPTCP in the same scenario, and the verdict of the scenario's goal."""
    rows = []
    by = {}
    for r in results:
        by.setdefault(r["scenario"], []).append(r)
    for name, runs in by.items():
        S = next((r["S_mbit"] for r in runs if r.get("S_mbit")), None)
        keyed = {}
        for r in runs:
            for tr in r["transfers"]:
                key = (tr["system"], tr.get("variant", ""), tr.get("direction", ""), tr.get("loss_pct", ""))
                keyed.setdefault(key, []).append(tr)
        for (system, variant, direction, loss), trs in sorted(keyed.items(), key=lambda kv: str(kv[0])):
            row = dict(scenario=name, system=system, variant=variant, direction=direction, runs=len(trs))
            if "idle_core_pct" in trs[0]:
                row.update(idle_core_pct=med(trs, "idle_core_pct"), gw_idle_core_pct=med(trs, "gw_idle_core_pct"))
            elif "goodput_mbit" in trs[0]:
                g = med(trs, "goodput_mbit")
                row.update(goodput_mbit=g, ratio_S=round(g / S, 3) if S and g is not None else None,
                           intact=all(t["intact"] for t in trs))
                M = med(keyed.get(("mptcp", "", direction, ""), []), "goodput_mbit")
                if system == "ours" and M:
                    row["ratio_M"] = round(g / M, 3)
                for k in ("recovery_s", "min_bin_after_mbit", "cores_per_gbit", "ratio_wireguard",
                          "cpu_s_per_gb", "gw_cpu_s_per_gb", "gw_ratio_wireguard", "gw_cpu_seconds",
                          "cost_vs_one_path", "repair_share", "cpu_seconds", "zero_bins", "max_delay_ms",
                          "late_after_cut_s", "udp_loss_pct", "link_drop_pct"):
                    if any(k in t for t in trs):
                        row[k] = med_time(trs, k) if k == "recovery_s" else med(trs, k)
            else:
                row.update(loss_pct=loss, p99_us=med(trs, "p99_us"), p99_ratio=med(trs, "p99_ratio"))
                if any("p999_us" in t for t in trs):
                    row["p999_us"] = med(trs, "p999_us")
            failed = sum(1 for t in trs if t.get("error"))
            if failed:
                row["failed"] = failed
            row["verdict"] = goal(name, row, keyed, S)
            rows.append(row)
        failed_runs = [r for r in runs if r.get("error")]
        if failed_runs:
            rows.append(dict(scenario=name, system="-", variant="run failed", direction="", runs=len(failed_runs),
                             failed=len(failed_runs), verdict="miss"))
    return rows


def goal(name, row, keyed, S):
    """The verdict of a scenario's goal for our system's row ("" where no goal applies)."""
    if row["system"] != "ours":
        return ""
    g = row.get("goodput_mbit")

    def at_most(key, limit):
        return verdict(row.get(key) is not None and row[key] <= limit)

    def at_least(key, limit):
        return verdict(row.get(key) is not None and row[key] >= limit)
    if name == "G1":
        return verdict(g is not None and g >= 0.88 * S and row.get("ratio_M") is not None and row["ratio_M"] >= 1.0)
    if name == "G2":
        single = med(keyed.get(("single", "", "down", ""), []), "goodput_mbit") or 0
        return verdict(g is not None and g >= 0.88 * S and g >= single)
    if name == "G3":
        return verdict(g is not None and g >= 0.85 * S)
    if name == "G4":
        if row["variant"].startswith("redundant"):
            return at_least("min_bin_after_mbit", 25.0)
        return at_most("recovery_s", 0.5)
    if name == "G5":
        return "" if not row.get("loss_pct") else at_most("p99_ratio", 1.5)
    if name == "G6":
        if row["variant"].startswith("redundant"):
            return at_most("cost_vs_one_path", 2 * 1.05)
        if row["variant"] == "bonding/two paths":
            return at_most("repair_share", 0.03)
        return ""
    if name == "CPU":
        return at_most("ratio_wireguard", 0.5) if row.get("ratio_wireguard") is not None else ""
    if name == "SOLO":
        plain = med(keyed.get(("single-wlan0", "wlan0", "down", ""), []), "zero_bins")
        return verdict(plain is not None and row.get("zero_bins") is not None and row["zero_bins"] <= plain + 2)
    if name == "DGFAIL":
        return verdict(row.get("recovery_s") is not None and row["recovery_s"] <= 0.5 and
                       row.get("max_delay_ms") is not None and row["max_delay_ms"] <= 500)
    if name == "UDPLOSS":
        if row["variant"] != "80%":
            return ""
        return verdict(row.get("udp_loss_pct") is not None and row.get("link_drop_pct") is not None and
                       row["udp_loss_pct"] - row["link_drop_pct"] <= 1.0)
    return ""


def print_table(rows, ours):
    cols = [("scenario", 8), ("system", 9), ("variant", 34), ("direction", 4), ("loss_pct", 4), ("goodput_mbit", 8),
            ("ratio_S", 6),
            ("ratio_M", 6), ("recovery_s", 7), ("min_bin_after_mbit", 7), ("p99_us", 9), ("p99_ratio", 6),
            ("cores_per_gbit", 7), ("ratio_wireguard", 6), ("cpu_s_per_gb", 6), ("gw_cpu_s_per_gb", 7),
            ("gw_ratio_wireguard", 7), ("cost_vs_one_path", 6), ("repair_share", 7),
            ("zero_bins", 5), ("max_delay_ms", 7), ("late_after_cut_s", 6), ("udp_loss_pct", 6),
            ("link_drop_pct", 6), ("idle_core_pct", 6), ("gw_idle_core_pct", 8), ("verdict", 7), ("failed", 6)]
    heads = {"direction": "dir", "loss_pct": "loss", "goodput_mbit": "Mbit/s", "ratio_S": "x S", "ratio_M": "x M",
             "recovery_s": "recov s", "min_bin_after_mbit": "minbin", "p99_ratio": "p99 x",
             "cores_per_gbit": "c/Gbit", "ratio_wireguard": "x wg", "cpu_s_per_gb": "s/GB",
             "gw_cpu_s_per_gb": "gw s/GB", "gw_ratio_wireguard": "gw x wg", "cost_vs_one_path": "x one",
             "repair_share": "repair", "zero_bins": "zero", "max_delay_ms": "maxd ms", "late_after_cut_s": "late s",
             "udp_loss_pct": "lost%", "link_drop_pct": "link%", "idle_core_pct": "idle%",
             "gw_idle_core_pct": "gw idle%"}
    print(" ".join(f"{heads.get(c, c):>{w}}" for c, w in cols))
    for r in rows:
        print(" ".join(f"{'' if r.get(c) is None else str(r.get(c)):>{w}}" for c, w in cols))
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
                  f"set title '{result['scenario']} {tr['system']} {tr.get('variant', '')} {tr.get('direction', '')}: "
                  "per-path throughput'",
                  "set xlabel 's'", "set ylabel 'Mbit/s'", "set key outside"]
        for key in ("blackhole_at_s", "blackhole_end_s"):
            if key in result:
                script.append(f"set arrow from {result[key]},graph 0 to {result[key]},graph 1 nohead dt 2")
        script.append("plot " + ", ".join(f"'{data}' using 1:{i + 2} with lines title '{n}'" for i, n in enumerate(names)))
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def demo(b, out, seconds=20, cut_at=5, cut_for=5):
    """Two shaped links, the gateway and mp-strandway (or, without it in --bindir, the client
    relay); a bonding download prints per-path and total throughput every second while wlan0 is
    blackholed for `cut_for` seconds."""
    links = [("eth0", link(10, 50)), ("wlan0", link(30, 50))]
    t = b.topology(links)
    try:
        daemon = (b.bindir / "mp-strandway").exists()
        if not b.ours_setup(t, "bonding", relay=not daemon):
            raise RuntimeError("the demo needs mpgateway and mpbench-relay in --bindir")
        if daemon:
            b.start_strandway(t)
            print("mp-strandway captures the download through its TUN", flush=True)
        target = f"{TARGET}:{PORT}" if daemon else f"127.0.0.1:{RELAY_PORT}"
        names = [n for n, _ in links]
        ctr = b.counters(t, seconds + 1)
        client = t.start("device", [b.load, "bulk", "-connect", target, "-dir", "down",
                                    "-seconds", str(seconds)], stdout=subprocess.PIPE)
        t0 = time.monotonic()
        timers = [threading.Timer(cut_at, lambda: (t.ctl("wlan0", "blackhole", "on"),
                                                   print(f"--- wlan0 blackholed for {cut_for} s", flush=True))),
                  threading.Timer(cut_at + cut_for, lambda: (t.ctl("wlan0", "blackhole", "off"),
                                                             print("--- wlan0 restored", flush=True)))]
        for tm in timers:
            tm.start()
        series = {n: [] for n in names}
        times = []
        prev = None
        print("   s  " + "  ".join(f"{n:>8}" for n in names) + "     total  (Mbit/s received)", flush=True)
        second = {n: 0 for n in names}
        for line in ctr.stdout:
            if not line.startswith("{"):
                continue
            row = json.loads(line)
            if prev is not None:
                for n in names:
                    v = (row[n][0] - prev[n][0]) * 8 / 0.1 / 1e6
                    series[n].append(round(v, 3))
                    second[n] += v / 10
                times.append(round(row["t"], 3))
                if len(times) % 10 == 0:
                    total = sum(second.values())
                    print(f"{len(times) // 10:4d}  " + "  ".join(f"{second[n]:8.1f}" for n in names) +
                          f"  {total:8.1f}", flush=True)
                    second = {n: 0 for n in names}
            prev = row
        res, _ = client.communicate(timeout=60)
        for tm in timers:
            tm.cancel()
        recv = json.loads(res.strip().splitlines()[-1])["receiver"] or {}
        print(f"download: {recv.get('bytes', 0)} bytes, intact: {bool(recv.get('intact'))}, "
              f"{time.monotonic() - t0:.1f} s", flush=True)
        series["total"] = [round(sum(v), 3) for v in zip(*(series[n] for n in names))]
        result = {"scenario": "demo", "blackhole_at_s": cut_at, "blackhole_end_s": cut_at + cut_for,
                  "transfers": [{"system": "ours", "direction": "down", "per_path_mbit": series, "times": times}]}
        png = pathlib.Path(out) / "demo.png"
        plot(result, png)
        print(f"plot: {png}")
        return 0 if recv.get("intact") else 1
    finally:
        t.down()


def setup():
    pkgs = ["gnuplot-nox", "iproute2", "ethtool", "wireguard-go", "wireguard-tools"]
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
    ap.add_argument("--relay-arg", dest="relay_args", action="append", default=[],
                    help="one more argument for mpbench-relay (repeat it), e.g. --relay-arg=-cc --relay-arg=cubic")
    ap.add_argument("--cpu-unpaced", action="store_true",
                    help="the CPU scenario also runs one unpaced upload of each system")
    ap.add_argument("--smoke", action="store_true", help="a few seconds, one run, G1 and G4 only")
    ap.add_argument("--g4-mode", dest="g4_modes", action="append", choices=sorted({m for m, _ in G4_MODES}),
                    help="run only this speed mode of ours in G4 (repeat it for more; default: all of them)")
    ap.add_argument("--setup", action="store_true", help="install the bench's packages and exit")
    ap.add_argument("--demo", action="store_true",
                    help="bonding download on two shaped links, one blackholed for 5 s; throughput every second")
    ap.add_argument("--demo-seconds", type=int, default=20,
                    help="the demo's download time; the blackhole covers its second quarter (default 20)")
    ap.add_argument("--table", nargs="+", metavar="JSON",
                    help="print one table from the result files of earlier invocations (run side by side)")
    args = ap.parse_args()
    if args.setup:
        setup()
        return 0
    if args.table:
        return table(args.table)
    if os.geteuid() != 0:
        log("mpbench: needs root (network namespaces)")
        return 2
    args._made = []
    b = Bench(args)
    # The gateway's and relay's logs of this invocation (the path failures and switches behind a
    # result); the transfers name their relay's file.
    b.logdir = pathlib.Path(args.out) / f"logs-{datetime.datetime.now().strftime('%Y%m%d-%H%M%S')}-{os.getpid()}"
    if args.demo:
        pathlib.Path(args.out).mkdir(parents=True, exist_ok=True)
        try:
            n = max(args.demo_seconds, 4)
            return demo(b, args.out, seconds=n, cut_at=n // 4, cut_for=max(n // 4, 1))
        finally:
            b.cleanup()
    names = args.scenario or (["G1", "G4"] if args.smoke else sorted(SCENARIOS))
    seconds = 3 if args.smoke else args.seconds
    runs = 1 if args.smoke else args.runs
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    def on_signal(signum, _):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    started = datetime.datetime.now(datetime.timezone.utc).isoformat()
    try:
        results = run_scenarios(b, names, seconds, runs)
    finally:
        b.cleanup()
    rows = summarize(results)
    doc = {"started": started, "ended": datetime.datetime.now(datetime.timezone.utc).isoformat(),
           "seconds": seconds, "runs": runs, "ours_measured": b.ours, "kernel": os.uname().release,
           "versions": versions(b.bindir), "summary": rows, "results": results}
    # Invocations side by side may share --out and end in the same second: the scenarios and the
    # process id keep their files apart.
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S") + f"-{'-'.join(names)}-{os.getpid()}"
    (out / f"mpbench-{stamp}.json").write_text(json.dumps(doc, indent=1))
    for r in results:
        if r["run"] == 0 and r["transfers"] and "per_path_mbit" in r["transfers"][-1]:
            plot(r, out / f"{r['scenario']}-{stamp}.png")
    print_table(rows, b.ours)
    if args.smoke:
        return smoke_check(doc, out, stamp, names, [p for t in b.topologies for p in t.procs])
    return 0


def table(files):
    """One table over the results of several invocations' files."""
    results, ours = [], False
    for f in files:
        try:
            doc = json.loads(pathlib.Path(f).read_text())
            results += doc["results"]
            ours = ours or doc.get("ours_measured", False)
        except (OSError, ValueError, KeyError, TypeError) as e:
            log(f"mpbench: {f}: not a result file ({e})")
            return 2
    order = list(SCENARIOS)
    results.sort(key=lambda r: (order.index(r["scenario"]) if r.get("scenario") in order else len(order),
                                r.get("run", 0)))
    print_table(summarize(results), ours)
    return 0


def smoke_check(doc, out, stamp, names, procs=()):
    """The smoke run's own verdict: data intact, every field there, plots made, nothing left."""
    faults = []
    for r in doc["results"]:
        if r.get("error"):
            faults.append(f"{r['scenario']} run {r['run'] + 1}: {r['error']}")
        for tr in r["transfers"]:
            for key in ("system", "variant", "direction", "bytes", "intact", "sha256", "goodput_mbit", "bins_mbit",
                        "per_path_mbit", "times", "cpu_seconds", "link_bytes"):
                if key not in tr:
                    faults.append(f"{r['scenario']}: field {key} missing")
            if tr.get("system") == "ours" and not (tr.get("relay_log") and pathlib.Path(tr["relay_log"]).is_file()
                                                   and pathlib.Path(tr["relay_log"]).stat().st_size):
                faults.append(f"{r['scenario']} {tr.get('variant')}: the relay's log is not kept")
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
    for key in ("started", "ended", "seconds", "runs", "ours_measured", "kernel", "versions", "summary", "results"):
        if key not in doc:
            faults.append(f"field {key} missing")
    if not doc.get("versions", {}).get("kernel"):
        faults.append("versions: no kernel")
    for r in doc["results"]:
        if not r.get("links") or not all(ln.get("seed") for net in r["links"] for ln in net):
            faults.append(f"{r['scenario']}: links or their seeds missing")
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
