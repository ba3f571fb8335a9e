#!/usr/bin/env python3
"""Where the relay's CPU goes: one transfer through mpbench-relay and mpgateway on two unshaped
links, `perf record` (DWARF call graphs) on both processes, and each process's samples split
by their call chains into the session, the relay (copy loops and their TCP sockets) and the
event loop (strands, scheduler, allocator).

    sudo tools/mpbench/profile.py --bindir build/release/bin --dir up --rate 300
    sudo tools/mpbench/profile.py --bindir build/release/bin --dir down --keep /tmp/prof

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
SESSION = re.compile(r"rodudo::|udp_sendmsg|udp_recvmsg|__sys_sendmmsg|getsockname|EVP_|gcm")


def classify(frames):
    """The share a sample counts to, from its call chain (leaf first)."""
    if any(RELAY.search(f) for f in frames):
        return "relay"
    if any(SESSION.search(f) for f in frames):
        return "session"
    return "event loop"


def split(perf_file):
    out = subprocess.run(["perf", "script", "-i", str(perf_file)], capture_output=True, text=True, check=True).stdout
    counts = collections.Counter()
    frames = []
    for line in out.splitlines() + [""]:
        if line.startswith("\t"):
            frames.append(line.strip())
            continue
        if frames:
            counts[classify(frames)] += 1
        frames = []
    total = sum(counts.values()) or 1
    return {k: round(100 * counts[k] / total, 1) for k in ("session", "relay", "event loop")}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bindir", default=str(mpbench.ROOT / "build" / "release" / "bin"))
    ap.add_argument("--dir", choices=("up", "down"), default="up")
    ap.add_argument("--rate", type=int, default=300, help="Mbit/s of a paced upload (0: unpaced)")
    ap.add_argument("--seconds", type=int, default=12)
    ap.add_argument("--mode", default="bonding", choices=("bonding", "fastswitching", "redundant"))
    ap.add_argument("--keep", help="a directory to keep the perf files in")
    a = ap.parse_args()
    if not shutil.which("perf"):
        print("profile: perf is missing (Debian package linux-perf)", file=sys.stderr)
        return 2
    b = mpbench.Bench(argparse.Namespace(bindir=a.bindir, smoke=False, _made=[], relay_args=[]))
    work = pathlib.Path(a.keep or tempfile.mkdtemp(prefix="mpbench-prof-"))
    work.mkdir(parents=True, exist_ok=True)
    t = b.topology([("eth0", []), ("wlan0", [])])
    try:
        b.ours_setup(t, a.mode)
        gw = next(p for p in t.procs if any(str(x).endswith("mpgateway") for x in p.args))
        perfs = [subprocess.Popen(["perf", "record", "-F", "499", "--call-graph=dwarf,16384", "-o",
                                   str(work / f"{name}.perf"), "-p", str(pid), "--", "sleep", str(a.seconds - 2)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for name, pid in (("relay", b.relay_pid), ("gateway", gw.pid))]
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
