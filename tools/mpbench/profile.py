#!/usr/bin/env python3
"""Where the relay's CPU goes: one transfer through mpbench-relay and mpgateway on two unshaped
links, `perf record` (DWARF call graphs) on both processes, and each process's samples split
by their call chains into the session, the relay (copy loops and their TCP sockets) and the
event loop (strands, scheduler, allocator).

    sudo tools/mpbench/profile.py --bindir build/release/bin --dir up --rate 300
    sudo tools/mpbench/profile.py --bindir build/release/bin --dir down --keep /tmp/prof

With --tun the transfer is the device's own TCP flow captured by `mp-strandway -acc` through its
TUN (kernel-socket stack) on the CPU scenario's shaped one-link network ("tun/one link"), and
perf records the daemon's tunnel child in place of the relay. With --idle nothing is sent: the
session stays idle for --seconds and the CPU of the daemon's and the gateway's process trees is
given as a share of one core, with their system calls per second (`perf stat` on the
`syscalls:sys_enter_*` tracepoints of the usual calls), the wake-ups an idle session costs.

With --ab OTHER the same shaped download (or --dir up) runs alternately through the build in
--bindir and the one in OTHER, --rounds times each, both networks up at once, and the client's
and the gateway's process trees' CPU seconds per gigabyte are given for every transfer: two
builds compared under the same load, without perf and without wireguard-go.

Needs root and perf (Debian package linux-perf; --ab needs neither perf nor anything else). The perf files are removed at the end unless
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
import threading
import time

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
    ap.add_argument("--tun", action="store_true", help="through mp-strandway's TUN on one shaped link")
    ap.add_argument("--event", help="what perf records with --tun in place of cycles, e.g. syscalls:sys_enter_epoll_ctl")
    ap.add_argument("--idle", action="store_true", help="an idle session through the TUN: CPU and system calls")
    ap.add_argument("--ab", metavar="OTHER_BINDIR", help="alternate the --tun transfer between two builds")
    ap.add_argument("--rounds", type=int, default=3, help="transfers of each build with --ab")
    a = ap.parse_args()
    if a.ab:
        return ab(a)
    if not shutil.which("perf"):
        print("profile: perf is missing (Debian package linux-perf)", file=sys.stderr)
        return 2
    b = mpbench.Bench(argparse.Namespace(bindir=a.bindir, smoke=False, _made=[], relay_args=[]))
    if a.tun or a.idle:
        return tun(b, a)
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


def tunnel_child(daemon_pid):
    """The daemon's tunnel child (the process whose command line is `... tunstack N`)."""
    for task in pathlib.Path(f"/proc/{daemon_pid}/task").iterdir():
        for pid in (task / "children").read_text().split():
            if b"tunstack" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                return int(pid)
    raise RuntimeError("mp-strandway has no tunnel child")


# The system calls counted: those of event loops, sockets, devices, timers and the allocator (every
# tracepoint of every thread would take more descriptors than a process may open).
SYSCALLS = ("epoll_wait", "epoll_ctl", "read", "write", "readv", "writev", "recvmmsg", "sendmmsg", "recvmsg",
            "sendmsg", "recvfrom", "sendto", "futex", "timerfd_settime", "clock_nanosleep", "nanosleep", "poll",
            "ppoll", "ioctl", "getsockname", "setsockopt", "close", "mmap", "munmap", "madvise", "brk")


def syscall_rates(pid, seconds):
    """System calls per second of a process (all its threads) over `seconds`, by name, and its
    context switches ("context-switches")."""
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(["context-switches"] + [f"syscalls:sys_enter_{c}" for c in SYSCALLS]), "-p", str(pid), "--",
                          "sleep", str(seconds)], capture_output=True, text=True).stderr
    rates = {}
    for line in out.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].strip().isdigit() and int(f[0]) > 0:
            rates[f[2].split(":")[-1].removeprefix("sys_enter_")] = round(int(f[0]) / seconds, 1)
    return dict(sorted(rates.items(), key=lambda kv: -kv[1]))


def tun(b, a):
    """The download or upload (or idle time) of the device's own flow through mp-strandway's TUN."""
    work = pathlib.Path(a.keep or tempfile.mkdtemp(prefix="mpbench-prof-"))
    work.mkdir(parents=True, exist_ok=True)
    links = dict(mpbench.CPU_TUN_LINKS)["tun/one link"]
    t = b.topology(links)
    try:
        gw = b.ours_setup(t, "bonding", relay=False)
        daemon = b.start_strandway(t)
        b.warm_up(t, f"{mpbench.TARGET}:{mpbench.PORT}", "mp-strandway")
        child = tunnel_child(daemon.pid)
        if a.idle:
            time.sleep(2)
            d0, g0 = mpbench.tree_cpu_seconds(daemon.pid), mpbench.tree_cpu_seconds(gw.pid)
            rates = {}
            threads = [threading.Thread(target=lambda k=k, p=p: rates.__setitem__(k, syscall_rates(p, a.seconds)))
                       for k, p in (("child", child), ("gateway", gw.pid))]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            d1, g1 = mpbench.tree_cpu_seconds(daemon.pid), mpbench.tree_cpu_seconds(gw.pid)
            doc = {"idle_s": a.seconds, "client_core_pct": round(100 * (d1 - d0) / a.seconds, 2),
                   "gateway_core_pct": round(100 * (g1 - g0) / a.seconds, 2),
                   "child_syscalls_per_s": rates.get("child"), "gateway_syscalls_per_s": rates.get("gateway")}
            print(json.dumps(doc))
            return 0
        what = ["-e", a.event] if a.event else ["-F", "499"]
        perfs = [subprocess.Popen(["perf", "record", *what, "--call-graph=dwarf,16384", "-o",
                                   str(work / f"{name}.perf"), "-p", str(pid), "--", "sleep", str(a.seconds - 2)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for name, pid in (("child", child), ("gateway", gw.pid))]
        rates = {}
        counting = threading.Thread(target=lambda: rates.update(syscall_rates(child, a.seconds - 4)))
        counting.start()
        r = b.bulk(t, "ours", a.dir, a.seconds, target=f"{mpbench.TARGET}:{mpbench.PORT}", cpu_pid=daemon.pid,
                   gw_pid=gw.pid)
        for p in perfs:
            p.wait()
        counting.join()
    finally:
        t.down()
        b.cleanup()
    gb = r["bytes"] / 1e9
    doc = {"direction": a.dir, "goodput_mbit": r["goodput_mbit"], "intact": r["intact"],
           "client_s_per_gb": round(r["cpu_seconds"] / gb, 2) if gb else None,
           "gateway_s_per_gb": round(r["gw_cpu_seconds"] / gb, 2) if gb else None,
           "child_split_pct": split(work / "child.perf"), "gateway_split_pct": split(work / "gateway.perf"),
           "child_calls_per_mb": {k: round(v * a.seconds / (r["bytes"] / 1e6), 1)
                                  for k, v in list(rates.items())[:12]} if r["bytes"] else None}
    print(json.dumps(doc))
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def ab(a):
    """The shaped one-link transfer through mp-strandway's TUN, alternating between two builds."""
    made = []  # one list for both benches: their networks get different names
    setups = []
    try:
        for bindir in (a.bindir, a.ab):
            b = mpbench.Bench(argparse.Namespace(bindir=bindir, smoke=False, _made=made, relay_args=[]))
            t = b.topology(dict(mpbench.CPU_TUN_LINKS)["tun/one link"])
            setups.append((bindir, b, t))
            gw = b.ours_setup(t, "bonding", relay=False)
            daemon = b.start_strandway(t)
            b.warm_up(t, f"{mpbench.TARGET}:{mpbench.PORT}", "mp-strandway")
            setups[-1] += (gw, daemon)
        runs = {bindir: [] for bindir, *_ in setups}
        for r in range(a.rounds):
            for bindir, b, t, gw, daemon in (setups if r % 2 == 0 else setups[::-1]):
                x = b.bulk(t, "ours", a.dir, a.seconds, target=f"{mpbench.TARGET}:{mpbench.PORT}", cpu_pid=daemon.pid,
                           gw_pid=gw.pid)
                gb = x["bytes"] / 1e9
                runs[bindir].append({"client_s_per_gb": round(x["cpu_seconds"] / gb, 2) if gb else None,
                                     "gateway_s_per_gb": round(x["gw_cpu_seconds"] / gb, 2) if gb else None,
                                     "goodput_mbit": x["goodput_mbit"], "intact": x["intact"]})
    finally:
        for _, b, t, *_ in setups:
            t.down()
            b.cleanup()
    print(json.dumps({"direction": a.dir, "runs": runs}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
