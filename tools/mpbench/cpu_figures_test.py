#!/usr/bin/env python3
"""The CPU scenario's figures: a process tree's CPU counts the work of its children (running,
nested or already reaped) once, and ours is compared with wireguard-go's of the same network
and direction."""
import os
import pathlib
import signal
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import mpbench  # noqa: E402

BURN_S = 0.6
# A child that spends BURN_S of CPU, says so, and stays.
BURN = ("import sys, time\n"
        f"while time.process_time() < {BURN_S}: pass\n"
        "print('burnt', flush=True)\n"
        "time.sleep(30)\n")
# The tree's root: on "go" it makes its children as its mode says, prints "done" once they have
# burnt, and stays.
ROOT = ("import subprocess, sys, time\n"
        "mode, burn = sys.argv[1], sys.argv[2]\n"
        "py = sys.executable\n"
        "print('ready', flush=True)\n"
        "sys.stdin.readline()\n"
        "if mode == 'live':\n"
        "    c = subprocess.Popen([py, '-c', burn], stdout=subprocess.PIPE, text=True)\n"
        "    c.stdout.readline()\n"
        "elif mode == 'nested':\n"
        "    inner = 'import subprocess, sys; c = subprocess.Popen([sys.executable, \"-c\", sys.argv[1]], ' \\\n"
        "            'stdout=subprocess.PIPE, text=True); print(c.stdout.readline(), end=\"\", flush=True); ' \\\n"
        "            'c.wait()'\n"
        "    c = subprocess.Popen([py, '-c', inner, burn], stdout=subprocess.PIPE, text=True)\n"
        "    c.stdout.readline()\n"
        "else:\n"
        "    subprocess.run([py, '-c', burn.replace('time.sleep(30)', 'pass')], stdout=subprocess.DEVNULL)\n"
        "print('done', flush=True)\n"
        "time.sleep(30)\n")


def tree_cases(faults):
    for mode in ("live", "nested", "reaped"):
        p = subprocess.Popen([sys.executable, "-c", ROOT, mode, BURN], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            p.stdout.readline()
            before = mpbench.tree_cpu_seconds(p.pid)
            p.stdin.write("go\n")
            p.stdin.flush()
            p.stdout.readline()
            spent = mpbench.tree_cpu_seconds(p.pid) - before
            # The burn plus the children's start-up; counted twice it would be above 1.2 s.
            if not BURN_S - 0.1 <= spent <= 1.0:
                faults.append(f"tree CPU, {mode} child: {spent:.2f} s (want about {BURN_S} s)")
        finally:
            os.killpg(p.pid, signal.SIGKILL)  # the root and its children: their own group
            p.wait()


def pairing_cases(faults):
    def tr(system, variant, direction, cpu, goodput, gw=None, nbytes=None):
        r = {"system": system, "variant": variant, "direction": direction, "cpu_seconds": cpu,
             "goodput_mbit": goodput, "bytes": nbytes or int(goodput * 1e6 / 8 * 10)}
        if gw is not None:
            r["gw_cpu_seconds"] = gw
        return r
    # 10 s transfers; the TUN rows' figures are per gigabyte of each side, the relay rows' per
    # Gbit/s of the client.
    transfers = [
        tr("wireguard", "tun/one link", "up", 4.0, 40.0, gw=2.0, nbytes=50_000_000),
        tr("wireguard", "tun/one link", "down", 8.0, 40.0, gw=4.0, nbytes=50_000_000),
        tr("ours", "tun/one link", "down", 2.0, 40.0, gw=3.0, nbytes=50_000_000),
        tr("ours", "tun/one link", "up", 3.0, 40.0, gw=1.0, nbytes=50_000_000),
        tr("wireguard", "tun/two links", "down", 8.0, 40.0, gw=4.0, nbytes=50_000_000),
        tr("ours", "tun/two links", "down", 2.0, 80.0, gw=2.0, nbytes=100_000_000),
        tr("wireguard", "200mbit", "up", 3.0, 200.0),
        tr("ours", "200mbit", "up", 1.2, 200.0),
    ]
    # An idle tunnel's record has no transfer: the figures leave it as it is and the table gives
    # its own row.
    idle = {"system": "ours", "variant": "tun/one link", "direction": "idle", "idle_core_pct": 0.4,
            "gw_idle_core_pct": 0.3}
    mpbench.cpu_figures(transfers + [dict(idle)], 10)
    rows = mpbench.summarize([{"scenario": "CPU", "run": 0, "transfers": [dict(idle)]}])
    if [(r["direction"], r.get("idle_core_pct"), r.get("gw_idle_core_pct"), r["verdict"]) for r in rows] != \
            [("idle", 0.4, 0.3, "")]:
        faults.append(f"idle row: {rows}")
    cases = [  # (row, key, want)
        (2, "cpu_s_per_gb", 40.0), (2, "gw_cpu_s_per_gb", 60.0), (2, "ratio_wireguard", 0.25),
        (2, "gw_ratio_wireguard", 0.75), (2, "verdict", "pass"),
        (3, "ratio_wireguard", 0.75), (3, "gw_ratio_wireguard", 0.5), (3, "verdict", "miss"),
        (5, "cpu_s_per_gb", 20.0), (5, "ratio_wireguard", 0.125),
        (7, "cores_per_gbit", 0.6), (7, "ratio_wireguard", 0.4), (7, "cpu_s_per_gb", None),
        (6, "ratio_wireguard", None),
    ]
    for i, key, want in cases:
        got = transfers[i].get(key)
        if got != want:
            t = transfers[i]
            faults.append(f"{t['system']} {t['variant']} {t['direction']}: {key} {got} (want {want})")


def main():
    faults = []
    tree_cases(faults)
    pairing_cases(faults)
    for f in faults:
        print("FAIL", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
