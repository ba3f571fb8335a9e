#!/usr/bin/env python3
"""The soak's own checks: its flows catch corrupted, truncated and reset transfers; its schedule
is seeded and complete; its verdict sorts failures by the kills they cross; its growth figure
tells a leak from a sawtooth. Runs on loopback only, no root needed."""
import argparse
import pathlib
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import soak  # noqa: E402
import soak_load  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultyProxy:
    """A loopback TCP and UDP relay to the checking server that can damage what passes from
    the server to the client: "pass", "flip" (one byte changed at `at`), "truncate" (a clean
    end of stream after `at` bytes) or "reset" (a reset after `at` bytes)."""

    def __init__(self, upstream, mode, at=100_000):
        self.upstream, self.mode, self.at = upstream, mode, at
        self.port = free_port()
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", self.port))
        self.ls.listen(16)
        self.us = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.us.bind(("127.0.0.1", self.port))
        threading.Thread(target=self.accept, daemon=True).start()
        threading.Thread(target=self.udp, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            u = socket.create_connection(self.upstream)
            threading.Thread(target=self.pipe, args=(c, u, False), daemon=True).start()
            threading.Thread(target=self.pipe, args=(u, c, True), daemon=True).start()

    def pipe(self, src, dst, damage):
        seen = 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                if damage and self.mode != "pass" and seen <= self.at < seen + len(data):
                    cut = self.at - seen
                    if self.mode == "flip":
                        data = data[:cut] + bytes([data[cut] ^ 0x5A]) + data[cut + 1:]
                    elif self.mode == "truncate":
                        dst.sendall(data[:cut])
                        dst.shutdown(socket.SHUT_WR)
                        return
                    elif self.mode == "reset":
                        dst.sendall(data[:cut])
                        dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                        dst.shutdown(socket.SHUT_RD)  # wakes the other direction's reader first
                        threading.Event().wait(0.05)
                        dst.close()
                        return
                seen += len(data)
                dst.sendall(data)
        except OSError:
            pass

    def udp(self):
        peers = {}
        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        up.connect(self.upstream)

        def back():
            while True:
                data = up.recv(65535)
                if self.mode == "flip" and len(data) > 20:
                    data = data[:20] + bytes([data[20] ^ 1]) + data[21:]
                for p in list(peers):
                    self.us.sendto(data, p)
        threading.Thread(target=back, daemon=True).start()
        while True:
            data, peer = self.us.recvfrom(65535)
            peers[peer] = True
            up.send(data)

    def close(self):
        self.ls.close()


class Server:
    port = None
    rates = soak_load.Rates()  # what arrived at the server

    @classmethod
    def start(cls):
        if cls.port is None:
            cls.port = free_port()
            threading.Thread(target=soak_load.serve, args=(f"127.0.0.1:{cls.port}", cls.rates),
                             daemon=True).start()
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                    break
                except OSError:
                    threading.Event().wait(0.05)
        return ("127.0.0.1", cls.port)


def agent_for(port):
    a = argparse.Namespace(target=f"127.0.0.1:{port}", socks=None, seed=7, scale=0.01, vias="tun")
    return soak_load.Agent(a)


def make_soak(d):
    args = argparse.Namespace(bindir=str(d), out=str(d / "out"), uplinks=2, seed=1, duration=300.0,
                              quick=True, datagram=False)
    return soak.Soak(args)


class FlowChecks(unittest.TestCase):
    def test_stream_is_the_same_whatever_the_read_sizes(self):
        seed = b"s" * 16
        whole = soak_load.Stream(seed).take(3 * soak_load.BLOCK + 17)
        st = soak_load.Stream(seed)
        parts = b"".join(st.take(n) for n in (1, 65535, 2, 70000, 60000, 0, 1000, 11))
        self.assertEqual(len(parts), 1 + 65535 + 2 + 70000 + 60000 + 1000 + 11)
        self.assertEqual(parts, whole[:len(parts)])
        self.assertNotEqual(whole, soak_load.Stream(b"t" * 16).take(len(whole)))

    def test_damaged_transfers_are_caught(self):
        upstream = Server.start()
        seed = b"k" * 16
        # mode, flow, expected: None = passes; else (corrupt?, text in the error)
        cases = [
            ("pass", "down", None), ("pass", "up", None), ("pass", "echo", None),
            ("flip", "down", (True, "corrupted")),
            ("flip", "echo", (True, "differs")),
            ("truncate", "down", (False, "truncated")),
            ("reset", "down", (False, "")),
            ("truncate", "up", (False, "cut off")),  # the receiver's answer
        ]
        for mode, flow, want in cases:
            with self.subTest(mode=mode, flow=flow):
                proxy = FaultyProxy(upstream, mode, at={"echo": 300, "up": 20}.get(flow, 200_000))
                a = agent_for(proxy.port)
                try:
                    if flow == "down":
                        fn = lambda: a.tcp_down("tun", 1_000_000, seed)  # noqa: E731
                    elif flow == "up":
                        fn = lambda: a.tcp_up("tun", 1_000_000, seed)  # noqa: E731
                    else:
                        fn = lambda: a.tcp_echo("tun", 40, seed)  # noqa: E731
                    if want is None:
                        self.assertGreater(fn()["bytes"], 0)
                    else:
                        with self.assertRaises((soak_load.FlowFailed, OSError, EOFError)) as cm:
                            fn()
                        e = cm.exception
                        self.assertEqual(getattr(e, "corrupt", False), want[0], str(e))
                        self.assertIn(want[1], str(e))
                finally:
                    proxy.close()

    def test_bytes_are_counted_where_they_arrive(self):
        # An upload counted as it is handed to the socket shows bytes that never crossed; each
        # byte is counted once, by its receiver: the agent for what comes back, the server for
        # what goes out.
        upstream = Server.start()
        seed = b"r" * 16
        a = agent_for(upstream[1])
        udp = 5 * (soak_load.UDP_HEADER.size + 100)
        cases = [  # flow, bytes at the agent (a late UDP echo may be missed), bytes at the server
            (lambda: a.tcp_up("tun", 3_000_000, seed), range(0, 1), 3_000_000),
            (lambda: a.tcp_down("tun", 2_000_000, seed), range(2_000_000, 2_000_001), 0),
            (lambda: a.udp_flow("tun", 5, 0.0, 100, rr=True), range(1, udp + 1), udp),
        ]
        for fn, at_agent, at_server in cases:
            with self.subTest(at_server=at_server):
                a.rates.take_before(1 << 62)
                Server.rates.take_before(1 << 62)
                fn()
                threading.Event().wait(0.1)  # the server's last reads
                self.assertIn(sum(v for _, v in a.rates.take_before(1 << 62)), at_agent)
                self.assertEqual(sum(v for _, v in Server.rates.take_before(1 << 62)), at_server)
        r = a.tcp_echo("tun", 20, seed)
        self.assertEqual(sum(v for _, v in a.rates.take_before(1 << 62)), r["bytes"] // 2)

    def test_udp_echoes_are_checked(self):
        upstream = Server.start()
        for mode, corrupt in (("pass", False), ("flip", True)):
            with self.subTest(mode=mode):
                proxy = FaultyProxy(upstream, mode)
                a = agent_for(proxy.port)
                for rr in (True, False):
                    if corrupt:
                        with self.assertRaises(soak_load.FlowFailed) as cm:
                            a.udp_flow("tun", 10, 0.01, 200, rr=rr)
                        self.assertTrue(cm.exception.corrupt)
                    else:
                        r = a.udp_flow("tun", 10, 0.01, 200, rr=rr)
                        self.assertEqual(r["sent"], 10)
                        self.assertGreater(r["echoed"], 0)
                proxy.close()


class ScheduleAndVerdict(unittest.TestCase):
    def test_schedule_is_seeded_and_complete(self):
        names = ["eth0", "wlan0", "lte0"]
        for quick, duration in ((True, 300.0), (False, 7200.0)):
            with self.subTest(quick=quick):
                a = soak.make_schedule(5, duration, names, quick)
                self.assertEqual(a, soak.make_schedule(5, duration, names, quick))
                self.assertNotEqual(a, soak.make_schedule(6, duration, names, quick))
                self.assertEqual({f["kind"] for f in a}, set(soak.ALL_FAULTS))
                end = 0.0
                for f in a:
                    self.assertGreaterEqual(f["at"], end)  # one fault at a time
                    end = f["at"] + f["duration"]
                    if f["kind"] == "blackhole":
                        self.assertTrue(1 <= f["duration"] <= 30)
                    if quick:
                        self.assertLessEqual(f["duration"], 8.0)
                    if f["kind"] in soak.LINK_FAULTS:
                        self.assertIn(f["uplink"], names)
                self.assertLess(end, duration)
                # Every process lives through the window its trend is judged over.
                kills = [f for f in a if f["kind"] in soak.KILL_FAULTS]
                self.assertTrue(kills)
                for f in kills:
                    self.assertLessEqual(f["at"] + f["duration"] + soak.KILL_SETTLE_S,
                                         duration - soak.judged_window(duration))

    def test_failures_are_sorted_by_the_kills_they_cross(self):
        with tempfile.TemporaryDirectory() as d:
            s = make_soak(pathlib.Path(d))
            s.faults = [{"kind": "gateway_kill", "start": 100.0, "end": 103.0},
                        {"kind": "blackhole", "start": 200.0, "end": 210.0}]
            s.failures = [
                {"kind": "bulk_down", "via": "tun", "start": 90.0, "end": 100.5, "error": "ConnectionResetError"},
                {"kind": "short", "via": "socks", "start": 107.0, "end": 107.5, "error": "socks5: reply code 5"},
                {"kind": "bulk_down", "via": "tun", "start": 95.0, "end": 101.0,
                 "error": "clean end of stream after 5 of 9 bytes (truncated)"},
                {"kind": "bulk_up", "via": "tun", "start": 195.0, "end": 215.0, "error": "stalled"},
                {"kind": "bulk_down", "via": "tun", "start": 99.0, "end": 101.0, "error": "corrupted",
                 "corrupt": True},
                {"kind": "short", "via": "tun", "start": 120.0, "end": 121.0, "error": "EOFError"},
                {"kind": "short", "via": "tun", "start": 216.0, "end": 217.0, "error": "reset"},
            ]
            across, unexpected, unclear = s.classify()
            self.assertEqual([f["start"] for f in across], [90.0, 107.0, 95.0])
            self.assertEqual([f["start"] for f in unexpected], [195.0, 99.0, 120.0, 216.0])
            self.assertEqual(unexpected[0]["faults_overlapping"], ["blackhole"])
            self.assertEqual(unexpected[3]["faults_overlapping"], ["blackhole"])  # in its aftermath
            self.assertEqual(s.by_fault(unexpected), {"blackhole": 2, "gateway_kill": 1, "no fault": 1})
            self.assertEqual([f["start"] for f in unclear], [95.0])
            s.events.close()

    def test_recovery_is_measured_from_the_fault_end(self):
        # 10 Mbit/s in 100 ms bins from t = 100 s to 140 s; the fault is on from 120 s to 125 s.
        cases = [  # bins at zero, expected recovery_s
            (range(1200, 1250), 0.0),   # back the moment the fault ends
            (range(1200, 1262), 1.2),   # back 1.2 s after its end
            (range(1245, 1250), 0.0),   # a dip inside the fault only
            (range(1200, 1400), None),  # never back within the data
        ]
        for zero, want in cases:
            with self.subTest(zero=zero):
                bins = {k: 125000 for k in range(1000, 1400)}
                for k in zero:
                    bins[k] = 0
                r = soak.Soak.recovery({"start": 120.0, "end": 125.0}, bins)
                self.assertEqual(r["baseline_mbit"], 10.0)
                self.assertEqual(r["recovery_s"], want)

    def test_failover_is_measured_from_the_fault_start_against_the_surviving_share(self):
        # 10 Mbit/s before; the fault (120 s to 125 s) takes an uplink carrying 60% of the rate,
        # so failover is done once two bins reach half of the other uplinks' 40% (2 Mbit/s).
        cases = [  # bytes per 100 ms bin inside the fault, expected failover_s
            ({k: 0 if k < 1203 else 25000 for k in range(1200, 1250)}, 0.3),      # 2 Mbit/s after 0.3 s
            ({k: 12500 if k < 1210 else 25000 for k in range(1200, 1250)}, 1.0),  # 1 Mbit/s is not enough
            ({k: 0 for k in range(1200, 1250)}, 5.0),                              # only when the fault ends
            ({}, 0.0),                                                             # no dip at all
        ]
        for during, want in cases:
            with self.subTest(want=want):
                bins = {k: 125000 for k in range(1000, 1400)} | during
                r = soak.Soak.recovery({"start": 120.0, "end": 125.0}, bins, 0.4)
                self.assertEqual(r["failover_s"], want)
        self.assertNotIn("failover_s", soak.Soak.recovery({"start": 120.0, "end": 125.0},
                                                         {k: 125000 for k in range(1000, 1400)}))

    def test_failover_keeps_its_bins_around_the_start(self):
        bins = {k: 125000 for k in range(1000, 1400)} | {k: 0 for k in range(1200, 1204)}
        r = soak.Soak.recovery({"start": 120.0, "end": 125.0}, bins, 0.4)
        series = r["mbit_100ms_from_minus_1s"]
        self.assertEqual(len(series), 50)
        self.assertEqual(series[:10], [10.0] * 10)
        self.assertEqual(series[10:15], [0.0, 0.0, 0.0, 0.0, 10.0])
        self.assertEqual(r["failover_need_mbit"], 2.0)
        self.assertEqual(r["no_fault_worst_s"], 0.0)
        # 0.7 s without bytes 5 s before the fault: read from the bin before it, the same
        # measure would give 0.8 s with no fault at all; a dip before the baseline is not seen.
        dipped = bins | {k: 0 for k in range(1150, 1157)} | {k: 0 for k in range(1080, 1099)}
        r = soak.Soak.recovery({"start": 120.0, "end": 125.0}, dipped, 0.4)
        self.assertEqual((r["no_fault_worst_s"], r["failover_s"]), (0.8, 0.4))


def log_line(t, text):
    """A program log line stamped like the daemon's and the gateway's (local time)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(t))) + f".{round(t % 1 * 1e6):06d} {text}"


T0 = 1_800_000_000.0
NAMES = ["eth0", "wlan0", "lte0"]
CLIENT_RTO = ("[warning] session_paths.cpp:305 ***WARNING***: CID 5eb4 PathID 1 ifName:eth0 CheckLatestRTT:false "
              "Redundant:false (10.20.1.1:35969-10.20.1.2:4433) RTO potentiallyFailed; history 550 tlp 2 rto 0 "
              "lossRate:0.0000(0/3) pingContOk 773; SRTT 103.037ms LatestSRTT 103.037ms MdevRTT 88µs; elapse 1s")
GATEWAY_PEER = ("[warning] session_paths.cpp:305 ***WARNING***: CID 5eb4 PathID 7 ifName: CheckLatestRTT:false "
                "Redundant:false (0.0.0.0:4433-10.20.2.1:34535) Received potentiallyFailed; history 71 tlp 0; "
                "SRTT 1.2s LatestSRTT 1s")


class OperatorTables(unittest.TestCase):
    def test_paths_streams_and_queues_are_read_from_both_tables(self):
        paths = (
            "[05:31:32.854731] CID 5e6a PathID 0 ifName: prio:0 checkLatestRTT:false redundant:false state:100 "
            "conn 0.0.0.0:58155-10.20.1.2:4433 sendErr 0; pacing:true\n"
            "[05:31:32.854731] CID 5e6a PathID 1 ifName:eth0 prio:0 checkLatestRTT:false redundant:false state:100 "
            "conn 10.20.1.1:1-10.20.1.2:4433 sendErr 0;\n"
            "[05:31:32.854731] CID 5e6a PathID 3 ifName:wlan0 prio:0 checkLatestRTT:false redundant:false state:60 "
            "conn 10.20.2.1:1-10.20.1.2:4433 sendErr 0;\n"
            "\n[05:31:32.854731] CID 5e6a Scheduler:LowerRTTFirst lastPathID:0 nrSwitches:0(0) PeerBlocked:false; "
            "Paths:[0 1 3] EnabledPaths:[0 1] SortedPaths:[1] RunLoops:0 Timer(Deadline:00:00:00.000000 Read:false "
            "Pacing:0 Drain:0 Fired:0); NoPathAvailable 0 PacingLimit 0; DatagramQLen 12 TriggerSend(0 0)\n")
        streams = (
            "[05:31:32.854796] CID 5e6a StreamID 3: Red:false; Paths:map[]; write req(3 3)\n\n"
            "[05:31:32.854796] CID 5e6a TotalStreams:2 HasDataStreams:2 ActiveStreams(2 1); TotalDatagramFlows 4;\n"
            "[05:31:32.854796] CID 77 TotalStreams:5 HasDataStreams:0 ActiveStreams(0 0); TotalDatagramFlows 0;\n"
            "cid 5e6a streams open 7 accepted 90\n")
        self.assertEqual(soak.table_figures(paths, streams),
                         {"paths": 3, "paths_ok": 1, "datagram_queue": 12, "streams": 7, "stream_queue": 1, "datagram_flows": 4,
                          "relay_open": 7})
        # Two sessions' datagram totals add up.
        totals = ("[05:31:32.854796] CID 5e6a DatagramTotals: Send(sent 90 dropWrite 1 dropAge 4 maxAge 230ms) "
                  "Paths(lost 2 requeued 3) Rcv(delivered 80 drop 0)\n"
                  "[05:31:32.854796] CID 77 DatagramTotals: Send(sent 10 dropWrite 0 dropAge 6 maxAge 230ms) "
                  "Paths(lost 1 requeued 0) Rcv(delivered 5 drop 2)\n")
        figures = soak.table_figures("", totals)
        self.assertEqual({k: v for k, v in figures.items() if k.startswith("datagrams_")},
                         {"datagrams_sent": 100, "datagrams_dropped_on_write": 1, "datagrams_dropped_for_age": 10,
                          "datagrams_lost_on_paths": 3, "datagrams_requeued": 3, "datagrams_delivered": 85,
                          "datagrams_dropped_on_receive": 2})
        self.assertEqual(soak.table_figures("", ""),
                         {"paths": 0, "paths_ok": 0, "datagram_queue": 0, "streams": 0, "stream_queue": 0, "datagram_flows": 0})


class PathDownEvents(unittest.TestCase):
    def test_log_lines_name_the_uplink_and_how_it_left_use(self):
        cases = [  # side, text, expected (uplink, how, details) or None
            ("client", CLIENT_RTO, ("eth0", "RTO", {"inflight_packets": 550, "srtt_ms": 103.0})),
            ("gateway", GATEWAY_PEER, ("wlan0", "Received", {"inflight_packets": 71, "srtt_ms": 1200.0})),
            ("client", "[warning] session_conn.cpp:326 [MpCore] no paths from lte0: iface is link down",
             ("lte0", "link event", {"reason": "iface is link down"})),
            ("client", "[warning] path_manager.cpp:151 CID 6937 close path 3 connLocalAddr 10.20.2.1:38888",
             ("wlan0", "address closed", {})),
            # recovery, another uplink's address, an uplink the run does not have, other programs' lines
            ("client", CLIENT_RTO.replace("potentiallyFailed", "potentiallyOK"), None),
            ("gateway", GATEWAY_PEER.replace("10.20.2.1", "10.20.9.1"), None),
            ("client", "[warning] session_conn.cpp:326 [MpCore] no paths from wwan0: iface no addrs", None),
            ("gateway", "[warning] path_manager.cpp:151 CID 6937 close path 3 connLocalAddr 10.20.2.1:38888", None),
            ("client", "[info] relay.cpp:18 [TCP-ACC] <nil>:0 <-> 203.0.113.2:5301", None),
        ]
        for side, text, want in cases:
            with self.subTest(text=text[:60]):
                ev = soak.path_down_event(log_line(T0 + 0.25, text), side, NAMES)
                if want is None:
                    self.assertIsNone(ev)
                else:
                    self.assertAlmostEqual(ev[0], T0 + 0.25, places=3)
                    self.assertEqual((ev[2], ev[3], ev[4]), want)
        self.assertIsNone(soak.path_down_event("garbage " + CLIENT_RTO, "client", NAMES))
        self.assertIsNone(soak.path_down_event("2026-13-45 99:00:00.1 " + CLIENT_RTO, "client", NAMES))

    def test_each_side_first_path_down_after_the_fault_start(self):
        with tempfile.TemporaryDirectory() as d:
            client, gateway = pathlib.Path(d) / "daemon.log", pathlib.Path(d) / "gateway.log"
            client.write_text(log_line(T0 - 5, CLIENT_RTO) + "\n"  # before the fault: another one
                              + log_line(T0 + 0.6, CLIENT_RTO.replace("RTO", "Received")) + "\n"
                              + log_line(T0 + 0.7, CLIENT_RTO) + "\n"
                              + log_line(T0 + 0.8, CLIENT_RTO.replace("ifName:eth0", "ifName:lte0")))
            gateway.write_text(log_line(T0 + 20, GATEWAY_PEER.replace("10.20.2.1", "10.20.1.1")) + "\n")
            pl = soak.PathEventLog({"client": client, "gateway": gateway}, NAMES)
            pl.scan()
            fault = {"kind": "blackhole", "uplink": "eth0", "start": T0, "end": T0 + 30}
            got = pl.detection(fault)
            self.assertEqual(list(got), ["client"])  # the gateway's line is past the window
            self.assertEqual(got["client"]["how"], "Received")
            self.assertEqual(got["client"]["after_s"], 0.6)
            # The line without its end yet is read once it is complete, and only once.
            with client.open("a") as f:
                gone = "[warning] session_conn.cpp:326 [MpCore] no paths from eth0: x"
                f.write("\n" + log_line(T0 + 40.5, gone) + "\n")
            pl.scan()
            pl.scan()
            self.assertEqual([e[1:4] for e in sorted(pl.events) if e[0] > T0 + 0.75],
                             [("client", "lte0", "RTO"), ("gateway", "eth0", "Received"),
                              ("client", "eth0", "link event")])
            self.assertEqual(pl.detection({"uplink": "eth0", "start": T0 + 40.0})["client"]["after_s"], 0.5)

    def test_report_names_each_slow_failover_with_both_sides(self):
        with tempfile.TemporaryDirectory() as d:
            s = make_soak(pathlib.Path(d))
            (s.logs / "daemon.log").write_text(log_line(T0 + 0.9, CLIENT_RTO) + "\n")
            s.faults = [{"kind": "blackhole", "uplink": "eth0", "start": T0, "end": T0 + 5,
                         "start_utc": soak.utc(T0)},
                        {"kind": "blackhole", "uplink": "wlan0", "start": T0 + 20, "end": T0 + 25,
                         "start_utc": soak.utc(T0 + 20)}]
            b0 = int(T0 * 10)
            s.bins = {k: 125000 for k in range(b0 - 100, b0 + 400)} | {k: 0 for k in range(b0, b0 + 12)}
            doc = s.report()
            slow = doc["verdict"]["slow_failovers"]
            self.assertEqual(len(slow), 1)
            self.assertIn("blackhole eth0", slow[0])
            self.assertIn("failover 1.2 s", slow[0])
            self.assertIn("client RTO after 0.9 s, srtt_ms 103.0, inflight_packets 550", slow[0])
            self.assertIn("gateway no path down", slow[0])
            self.assertEqual(doc["verdict"]["link_faults_failed_over_within_0_5s"], "1 of 2")
            s.events.close()


class Growth(unittest.TestCase):
    def test_role_growth_skips_warm_up_and_compares_short_lives_by_their_peaks(self):
        def samples(value, life):
            return [{"t": float(t), "procs": {"gw": {"pid": t // life, "v": value(t % life)}}}
                    for t in range(0, 7200, 10)]
        warm_then_flat = samples(lambda a: 100 + min(a, 300) / 10, 3600)  # grows 30% while warming up
        leak = samples(lambda a: 100 + a / 60, 3600)
        short_flat = samples(lambda a: 100 + min(a, 200) / 10, 400)       # killed every 400 s
        short_leak = [{"t": s["t"], "procs": {"gw": dict(s["procs"]["gw"], v=s["procs"]["gw"]["v"] + s["t"] / 100)}}
                      for s in short_flat]
        self.assertLess(abs(soak.role_growth(warm_then_flat, "gw", "v", 3600.0)), 0.05)
        self.assertGreater(soak.role_growth(leak, "gw", "v", 3600.0), 0.05)
        self.assertLess(abs(soak.role_growth(short_flat, "gw", "v", 3600.0)), 0.05)
        self.assertGreater(soak.role_growth(short_leak, "gw", "v", 3600.0), 0.05)
        # Killed every 780 s: a few minutes past warm-up, each process's count rises by chance
        # (descriptors follow the open flows); those minutes are no trend of the hour.
        end_bump = samples(lambda a: 24 + min(a, 300) / 20 + max(0, a - 660) / 30, 780)
        self.assertLess(soak.role_growth(end_bump, "gw", "v", 3600.0), 0.05)

    def test_growth_tells_a_leak_from_a_sawtooth(self):
        flat = [(t, 100 + (t % 60)) for t in range(0, 3600, 10)]
        leak = [(t, 100 + t / 360) for t in range(0, 3600, 10)]
        self.assertLess(abs(soak.slope_growth(flat)), 0.05)
        self.assertGreater(soak.slope_growth(leak), 0.05)
        self.assertIsNone(soak.slope_growth(flat[:3]))
        # A daemon whose footprint settles after its start, restarted after 40 minutes: the later
        # process starts above where the first one ended, which is no growth of either.
        settle = [(t, 17 - 9 * t / 2400 if t < 2400 else 17 - 2 * (t - 2400) / 1200) for t in range(0, 3600, 10)]
        self.assertLess(soak.slope_growth(settle, [t >= 2400 for t in range(0, 3600, 10)]), 0.0)
        restart_pids = [t // 1200 for t in range(0, 3600, 10)]
        # The same restarts with a leak inside each process are still caught.
        leaky = [(t, 100 + (t % 1200) / 60) for t in range(0, 3600, 10)]
        self.assertGreater(soak.slope_growth(leaky, restart_pids), 0.05)


if __name__ == "__main__":
    unittest.main()
