#!/usr/bin/env python3
"""Where the relay's CPU goes: one transfer through mpbench-relay and mpgateway on two unshaped
links, `perf record` (DWARF call graphs) on both processes, and each process's samples split
by their call chains into the session, the relay (copy loops and their TCP sockets) and the
event loop (strands, scheduler, allocator).

    sudo tools/mpbench/profile.py --bindir build/release/bin --dir up --rate 300
    sudo tools/mpbench/profile.py --bindir build/release/bin --dir down --keep /tmp/prof
    sudo tools/mpbench/profile.py --bindir build/release/bin --tun "tun/one link" --dir down

With --tun the client is `mp-strandway -acc` capturing through its TUN on one of the CPU
scenario's shaped networks (its whole process tree is recorded), and its samples are split
into the session, the capture side (the TUN, the kernel-socket stack and the local sockets the
flows are relayed to) and the event loop.

Needs root and perf (Debian package linux-perf). The perf files are removed at the end unless
--keep names a directory for them (then `perf report -i DIR/relay.perf` shows the details).
"""
import argparse
import collections
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import mpbench  # noqa: E402

RELAY = re.compile(r"SocketToFlow|FlowToSocket|StrandStream|OutboundConn|InboundConn|CopyOne|CopyBothWays|"
                   r"PooledConnection|RelayServer|StreamConnection|\(anonymous namespace\)::Relay::|tcp_sendmsg|"
                   r"tcp_recvmsg")
# The capture side's own work: the TUN, the flow table and the tunnels to the local sockets (the
# frames at the bottom of every thread's stack, its start and event loop, do not count).
CAPTURE = re.compile(r"tunstack::|mpcore::tun::|mpcore::tunnel::|mpcore::proxy::|mpcore::rawtcpip::|"
                     r"mpcore::multipath::(StrandStream|Conn|PooledConnection)|tun_|tcp_sendmsg|tcp_recvmsg|"
                     r"tcp_v4_rcv|ip_rcv|sock_write_iter|sock_read_iter")
SESSION = re.compile(r"rodudo::|udp_sendmsg|udp_recvmsg|__sys_sendmmsg|getsockname|EVP_|gcm")


def classify(frames, tun=False):
    """The share a sample counts to, from its call chain (leaf first)."""
    if tun:
        if any(SESSION.search(f) for f in frames):
            return "session"
        if any(CAPTURE.search(f) for f in frames):
            return "capture"
        return "event loop"
    if any(RELAY.search(f) for f in frames):
        return "relay"
    if any(SESSION.search(f) for f in frames):
        return "session"
    return "event loop"


def split(perf_file, tun=False):
    out = subprocess.run(["perf", "script", "-i", str(perf_file)], capture_output=True, text=True, check=True).stdout
    counts = collections.Counter()
    frames = []
    for line in out.splitlines() + [""]:
        if line.startswith("\t"):
            frames.append(line.strip())
            continue
        if frames:
            counts[classify(frames, tun)] += 1
        frames = []
    total = sum(counts.values()) or 1
    keys = ("session", "capture", "event loop") if tun else ("session", "relay", "event loop")
    return {k: round(100 * counts[k] / total, 1) for k in keys}


def thread_shares(perf_file):
    """The share of samples of each thread ("pid/tid"), largest first."""
    out = subprocess.run(["perf", "script", "-i", str(perf_file), "-F", "pid,tid"], capture_output=True, text=True,
                         check=True).stdout
    counts = collections.Counter(line.split()[0] for line in out.splitlines() if line.strip())
    total = sum(counts.values()) or 1
    return {k: round(100 * v / total, 1) for k, v in counts.most_common()}


def tree_pids(pid):
    """A process and its descendants now running."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        for task in pathlib.Path(f"/proc/{p}/task").glob("*"):
            try:
                todo += [int(x) for x in (task / "children").read_text().split()]
            except OSError:
                pass
    return out


def record(work, name, pids, seconds):
    return subprocess.Popen(["perf", "record", "-F", "499", "--call-graph=dwarf,16384", "-o",
                             str(work / f"{name}.perf"), "-p", ",".join(str(p) for p in pids), "--", "sleep",
                             str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def profile_tun(b, a, work):
    """One transfer of the device's own TCP flow through mp-strandway's TUN on a shaped network."""
    links = dict(mpbench.CPU_TUN_LINKS)[a.tun]
    t = b.topology(links)
    try:
        gw = b.ours_setup(t, "bonding", relay=False)
        daemon = b.start_strandway(t)
        b.warm_up(t, f"{mpbench.TARGET}:{mpbench.PORT}", "mp-strandway")
        perfs = [record(work, "client", tree_pids(daemon.pid), a.seconds - 2),
                 record(work, "gateway", [gw.pid], a.seconds - 2)]
        r = b.bulk(t, "ours", a.dir, a.seconds, target=f"{mpbench.TARGET}:{mpbench.PORT}", cpu_pid=daemon.pid,
                   gw_pid=gw.pid)
        for p in perfs:
            p.wait()
    finally:
        t.down()
        b.cleanup()
    gb = r["bytes"] / 1e9
    return {"variant": a.tun, "direction": a.dir, "goodput_mbit": r["goodput_mbit"], "intact": r["intact"],
            "cpu_s_per_gb": round(r["cpu_seconds"] / gb, 2) if gb else None,
            "gw_cpu_s_per_gb": round(r["gw_cpu_seconds"] / gb, 2) if gb else None,
            "client_split_pct": split(work / "client.perf", tun=True),
            "client_threads_pct": thread_shares(work / "client.perf"),
            "gateway_split_pct": split(work / "gateway.perf")}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bindir", default=str(mpbench.ROOT / "build" / "release" / "bin"))
    ap.add_argument("--dir", choices=("up", "down"), default="up")
    ap.add_argument("--rate", type=int, default=300, help="Mbit/s of a paced upload (0: unpaced)")
    ap.add_argument("--seconds", type=int, default=12)
    ap.add_argument("--mode", default="bonding", choices=("bonding", "fastswitching", "redundant"))
    ap.add_argument("--keep", help="a directory to keep the perf files in")
    ap.add_argument("--tun", choices=[v for v, _ in mpbench.CPU_TUN_LINKS],
                    help="profile mp-strandway capturing through its TUN on this shaped network")
    a = ap.parse_args()
    if not shutil.which("perf"):
        print("profile: perf is missing (Debian package linux-perf)", file=sys.stderr)
        return 2
    b = mpbench.Bench(argparse.Namespace(bindir=a.bindir, smoke=False, _made=[], relay_args=[]))
    work = pathlib.Path(a.keep or tempfile.mkdtemp(prefix="mpbench-prof-"))
    work.mkdir(parents=True, exist_ok=True)
    if a.tun:
        print(json.dumps(profile_tun(b, a, work)))
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        return 0
    t = b.topology([("eth0", []), ("wlan0", [])])
    try:
        b.ours_setup(t, a.mode)
        gw = next(p for p in t.procs if any(str(x).endswith("mpgateway") for x in p.args))
        perfs = [record(work, name, [pid], a.seconds - 2) for name, pid in (("relay", b.relay_pid), ("gateway", gw.pid))]
        g0 = mpbench.cpu_seconds(gw.pid)
        r = b.bulk(t, "ours", a.dir, a.seconds, rate_mbit=a.rate if a.dir == "up" and a.rate else None)
        g1 = mpbench.cpu_seconds(gw.pid)
        for p in perfs:
            p.wait()
    finally:
        t.down()
        b.cleanup()
    gbit = r["goodput_mbit"] / 1000
    doc = {"direction": a.dir, "goodput_mbit": r["goodput_mbit"], "intact": r["intact"],
           "relay_cores_per_gbit": round(r["cpu_seconds"] / a.seconds / gbit, 3) if gbit else None,
           "gateway_cores_per_gbit": round((g1 - g0) / a.seconds / gbit, 3) if gbit else None,
           "relay_split_pct": split(work / "relay.perf"), "gateway_split_pct": split(work / "gateway.perf")}
    print(json.dumps(doc))
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
