#!/usr/bin/env python3
"""A transfer or an exchange that never ends, or ends without a result, is recorded as failed
and the run goes on (its other results kept); the summary counts the failures."""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import mpbench  # noqa: E402

COUNTERS = ("import json, time\n"
            "for i in range(3):\n"
            "    print(json.dumps({'t': i * 0.1, 'eth0': [i * 1000, i * 10], 'wlan0': [0, 0]}), flush=True)\n")


class FakeTopology:
    """Runs the load tool's place-holders on this host instead of in namespaces."""

    def __init__(self, client_argv):
        self.uplinks = [("eth0", []), ("wlan0", [])]
        self.client_argv = client_argv
        self.procs = []

    def start(self, which, argv, **kw):
        real = [sys.executable, "-c", COUNTERS] if "counters" in argv else self.client_argv
        p = subprocess.Popen(real, text=True, **kw)
        self.procs.append(p)
        return p

    def run(self, which, argv, timeout=None):
        out = subprocess.run(self.client_argv, capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"{argv[0]} in {which} failed: {out.stderr.strip()}")
        return out.stdout


def main():
    mpbench.BULK_GRACE_S = 1
    b = mpbench.Bench.__new__(mpbench.Bench)
    b.args = argparse.Namespace(smoke=False, relay_args=[])
    b.load = "mpbench-load"
    b.relay_pid = None
    b.topologies = []
    faults = []
    cases = [
        ("hangs", ["sleep", "30"], "no end within 1.2 s"),
        ("ends without a result", ["true"], "ended with status 0 and no result"),
    ]
    for name, argv, want in cases:
        t = FakeTopology(argv)
        r = b.bulk(t, "mptcp", "down", 0.2)
        if want not in r.get("error", "") or r["intact"] or r["bytes"] != 0 or r["goodput_mbit"] != 0.0:
            faults.append(f"bulk that {name}: {r}")
        if r["per_path_mbit"].get("eth0") != [0.08, 0.08]:
            faults.append(f"bulk that {name}: link series lost: {r['per_path_mbit']}")
        for p in t.procs:
            if p.poll() is None:
                faults.append(f"bulk that {name}: process {p.args} left running")
                p.kill()
    r = b.rr(FakeTopology(["false"]), "mptcp", 1)
    if "failed" not in r.get("error", "") or r.get("p99_us") is not None:
        faults.append(f"failed exchanges: {r}")

    # The summary keeps the good transfers and counts the failed one.
    good = {"system": "ours", "variant": "", "direction": "down", "goodput_mbit": 90.0, "intact": True}
    bad = dict(good, goodput_mbit=0.0, intact=False, error="no end within 61 s")
    rows = mpbench.summarize([{"scenario": "G1", "run": i, "S_mbit": 100.0, "transfers": [tr]}
                              for i, tr in enumerate([good, good, bad])])
    if rows[0].get("failed") != 1 or rows[0]["intact"] or rows[0]["goodput_mbit"] != 90.0:
        faults.append(f"summary: {rows[0]}")
    # A run that raises (a tool that is not ready, a namespace that cannot be made) is recorded
    # as failed, the scenario's other runs are kept and counted apart.
    calls = []

    def flaky(_b, _seconds):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("mpgateway ended before it was ready")
        return {"S_mbit": 100.0, "transfers": [dict(good)]}
    mpbench.SCENARIOS["flaky"] = flaky
    results = mpbench.run_scenarios(b, ["flaky"], 0.2, 3)
    if len(results) != 3 or "before it was ready" not in results[1].get("error", "") or results[1]["transfers"]:
        faults.append(f"failed run: {results}")
    rows = mpbench.summarize(results)
    ours = [r for r in rows if r["system"] == "ours"]
    failed = [r for r in rows if r.get("variant") == "run failed"]
    if len(ours) != 1 or ours[0]["runs"] != 2 or ours[0]["ratio_S"] != 0.9:
        faults.append(f"failed run: good runs' row {ours}")
    if len(failed) != 1 or failed[0]["failed"] != 1 or failed[0]["verdict"] != "miss":
        faults.append(f"failed run: not counted {failed}")

    # A transfer that never gets back to the recovery level (None) counts as the slowest: the
    # median of the three is not taken over the two that did.
    for times, want in (([0.3, None, 0.5], 0.5), ([0.3, None, None], None), ([0.4, 0.2, 0.3], 0.3)):
        trs = [dict(good, variant="bonding/460ms/blackhole", recovery_s=x) for x in times]
        row = mpbench.summarize([{"scenario": "G4", "run": i, "S_mbit": 100.0, "transfers": [tr]}
                                 for i, tr in enumerate(trs)])[0]
        if row.get("recovery_s") != want or row["verdict"] != ("pass" if want is not None else "miss"):
            faults.append(f"recovery median of {times}: {row}")
    # Recovery after a cut at 7.5 s (level 25 Mbit/s): bins of data already under way right
    # after the cut, before the transfer stalls, are not a recovery.
    before, tail = [85.0] * 75, [3.0]
    for name, after, want in (
            ("stale data, stall, steady", [42, 6, 28, 0, 0, 0, 0] + [47] * 20, 0.7),
            ("steady at once", [47] * 20, 0.0),
            ("short bursts only", [30, 0, 30, 30, 0, 30, 30, 30, 0] * 2, None),
            ("never", [0] * 20, None),
            ("back for the last bins", [0] * 17 + [47] * 3, 1.7)):
        got = mpbench.recovery(before + after + tail, 7.5, 25.0)
        if got != want:
            faults.append(f"recovery, {name}: {got} (want {want})")

    # --table: one table over the files of invocations run side by side; a file that is not a
    # result is refused.
    with tempfile.TemporaryDirectory() as d:
        files = []
        for name, g in (("G3", 88.0), ("G1", 92.0)):
            f = pathlib.Path(d) / f"{name}.json"
            f.write_text(json.dumps({"ours_measured": True, "results": [
                {"scenario": name, "run": 0, "S_mbit": 100.0, "transfers": [dict(good, goodput_mbit=g)]}]}))
            files.append(str(f))
        (pathlib.Path(d) / "bad.json").write_text("{")
        script = str(pathlib.Path(mpbench.__file__))
        out = subprocess.run([sys.executable, script, "--table", *files], capture_output=True, text=True)
        lines = [ln.split() for ln in out.stdout.splitlines()[1:]]
        # G1 has no MPTCP figure here, so its goal is missed; G3's 0.88 S passes.
        want = [["G1", "ours", "miss"], ["G3", "ours", "pass"]]
        if out.returncode != 0 or [ln[:2] + [ln[-1]] for ln in lines] != want:
            faults.append(f"table: {out.returncode} {out.stdout} {out.stderr}")
        out = subprocess.run([sys.executable, script, "--table", files[0], str(pathlib.Path(d) / "bad.json")],
                             capture_output=True, text=True)
        if out.returncode != 2 or "not a result file" not in out.stderr:
            faults.append(f"table of a bad file: {out.returncode} {out.stderr}")
    for f in faults:
        print("FAIL", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
