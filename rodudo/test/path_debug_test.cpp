/*
 * Checks the debug output code: reading its settings from the environment, deciding when output is
 * due, and formatting paths, streams and datagram flows as text. The tests fill plain input
 * structs, call the print functions and compare the result with exact lines or look for fragments.
 * Inputs for paths, the session and streams point to snapshots holding the values at the previous
 * output; printing updates them, so the order of calls within a test decides which differences
 * appear. Times are fixed through a pair of a monotonic and a wall-clock instant, and the fixture
 * sets the zone to UTC.
 */
#include "rodudo/path_debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;

// Paired with kWallNs in DebugTime, so this monotonic instant prints as 22:13:20.123456 and others
// are shifted by their distance from it. The last three digits of the nanoseconds are cut off, not
// rounded.
const TimePoint kMono = TimePoint(1h);
// 2023-11-14 22:13:20.123456789 UTC.
const int64_t kWallNs = 1700000000123456789;

// The expected lines contain wall-clock times, so the zone must not depend on the machine that
// runs the tests.
class PathDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; the reentrant time conversions are not required
    // to read it again by themselves.
    tzset();
  }
};

// A period that cannot be used gives no value rather than an error. The lower limit is inclusive:
// 0.001 s is accepted as 1 ms, 0.0009 s is not. The whole text has to be a number, so "1s" is
// refused, and an empty DBG_KEEP counts as not set.
TEST_F(PathDebugTest, Environment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<Duration> want_period;
    bool want_keep, want_path;
  };
  const Case cases[] = {
      {"0.5 s", {{"DBG_STATS", "0.5"}}, 500ms, false, false},
      {"2 s with keep", {{"DBG_STATS", "2"}, {"DBG_KEEP", "1"}}, 2s, true, false},
      {"unset", {}, std::nullopt, false, false},
      {"empty", {{"DBG_STATS", ""}}, std::nullopt, false, false},
      {"zero", {{"DBG_STATS", "0"}}, std::nullopt, false, false},
      {"not a number", {{"DBG_STATS", "fast"}}, std::nullopt, false, false},
      {"trailing text", {{"DBG_STATS", "1s"}}, std::nullopt, false, false},
      {"negative", {{"DBG_STATS", "-1"}}, std::nullopt, false, false},
      {"under 1 ms", {{"DBG_STATS", "0.0009"}}, std::nullopt, false, false},
      {"exactly 1 ms", {{"DBG_STATS", "0.001"}}, 1ms, false, false},
      {"not finite", {{"DBG_STATS", "inf"}}, std::nullopt, false, false},
      {"path summary, empty keep",
       {{"DBG_STATS", "1.25"}, {"DBG_PATH", "x"}, {"DBG_KEEP", ""}},
       1250ms,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is passed in, so the cases need not touch the real process environment; like
    // getenv, it returns null for a name that is not set.
    const DebugEnv env = ReadDebugEnv([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.period, c.want_period);
    EXPECT_EQ(env.keep, c.want_keep);
    EXPECT_EQ(env.path_summary, c.want_path);
  }
}

// Polling every 10 ms from 0 to 2 s inclusive finds output due at 0.5, 1, 1.5 and 2 s, which makes
// 4. The start itself is not due, or the count would be 5.
TEST_F(PathDebugTest, ScheduleOfHalfASecond) {
  DebugSchedule s(kMono, *ParseDebugInterval("0.5"));
  int outputs = 0;
  for (TimePoint now = kMono; now <= kMono + 2s; now += 10ms) outputs += s.Due(now) ? 1 : 0;
  EXPECT_EQ(outputs, 4);
}

// The inputs hold pointers to the snapshots in the same object, so a Scene has to stay where it
// was built: a copy would still point to the snapshots of the original. All snapshots start out
// empty, which makes the first differences equal to the totals.
struct Scene {
  PathDebugSnapshot snap0, snap3;
  SessionDebugSnapshot session_snap;
  std::vector<PathDebugInput> paths;
  SessionDebugInput session;

  Scene() {
    // Path 0 is given no traffic, so it gets a line only when the caller asks to keep idle paths.
    PathDebugInput p0;
    p0.id = 0;
    p0.nic = "";
    p0.priority = 0;
    p0.state = 100;
    p0.conn = "0.0.0.0:4000-192.0.2.1:443";
    p0.snapshot = &snap0;
    // Most values differ from one another, so that a number printed in the wrong place shows up in
    // the expected text.
    PathDebugInput p3;
    p3.id = 3;
    p3.nic = "eth0";
    p3.priority = 64;
    p3.check_latest_rtt = true;
    p3.state = 100;
    p3.conn = "10.0.0.1:5000-192.0.2.1:443";
    p3.send_err = 2;
    p3.allow_tracked_packets = 20000;
    p3.loss_rate = 0.03;
    p3.congestion_info = "bbr(bw:1Mbps)";
    p3.sent = {.Packets = 100,
               .Traffics = 140000,
               .DatagramPackets = 4,
               .Retransmissions = 2,
               .Losses = 3,
               .RtoCount = 1,
               .BytesInFlight = 2800,
               .CongestionLimits = 7,
               .CongestionWindows = 32000,
               .RetransQueueLen = 1,
               .HistoryPackets = 2,
               .ReinjectPackets = 0};
    p3.rcvd_packets = 50;
    p3.rcv.LatestRTT = 35ms;
    p3.rcv.SmoothedRTT = 35900us;
    p3.rcv.LatestRecordRTT = 60s;
    p3.rcv.DebugStats.LargestObserved = 77;
    p3.rtt_ranges = {1, 2, 0, 0, 0, 0, 0, 0};
    p3.ping_req = 12;
    p3.ping_ok = 10;
    p3.ping_cont_ok = 10;
    p3.ping_resp = 3;
    p3.ping_min_rtt = 20ms;
    p3.timer_deadline = kMono + 1500ms;
    p3.fired = 5;
    p3.last_active = kMono - 250ms;
    p3.disallowed = 1;
    p3.blocked = 2;
    p3.snapshot = &snap3;
    paths = {p0, p3};
    session.conn_id = 0xabc;
    session.scheduler = "RR";
    session.last_path_id = 3;
    session.nr_switches = 9;
    session.novalid_path = 4;
    session.enabled_ids = {0, 3};
    session.sorted_ids = {3};
    session.run_loops = 1000;
    session.path_groups = "{LocalAddr:10.0.0.1 PathGroup:{isSelected:true SelectedPath:3 PathIDs:[3]}}";
    session.create_time = kMono - 10s;
    session.snapshot = &session_snap;
  }
};

// Path 3 has new packets and gets a line; path 0 has none and is left out because keep is false.
// The session line follows in either case.
TEST_F(PathDebugTest, GoldenPathAndSessionLines) {
  Scene s;
  const DebugTime t(kMono, kWallNs);
  const std::string text = PrintPathStats(false, t, s.paths, s.session);
  // Counters print as the difference since the last output, some with the total beside it: 9(9)
  // for the switches. Fired[5 0] shows the current count and the one before. The deadline 1.5 s
  // ahead becomes 22:13:21.623456, the activity 250 ms ago 22:13:19.873456, and a time that was
  // not set is all zeros.
  EXPECT_EQ(
      text,
      "[22:13:20.123456] CID abc PathID 3 ifName:eth0 prio:64 checkLatestRTT:true redundant:false state:100 "
      "conn 10.0.0.1:5000-192.0.2.1:443 sendErr 2; pacing:true allowTrackPkts:20000 sent 140000/100 datagram "
      "4 "
      "retrans 2 lost 3 (0.0300); bbr(bw:1Mbps), inflight 2800 cwnd 32000 congested 7, retansqueue 1 "
      "historys "
      "2 reinject 0, rto 1 tlp 0; Rcv:{Packets:50 LatestRTT:35ms SmoothedRTT:35.9ms MeanDeviation:0s "
      "Jitter:0s "
      "LatestSRTT:0s LatestMdev:0s LatestJitter:0s SampleCount:0 LatestRecordRTT:1m0s CongestionMinRTT:0s "
      "DebugStats:{PacketHistory:0 OutstandingCnt:0 LowerLimit:0 LargestObserved:77}}; Ping:(req 12 ok 10 "
      "contOk 10 resp 3 minRTT 20ms); timer(Deadline:22:13:21.623456 Read:false Drain:0 Fired[5 0] Ack:0 "
      "Wuf:0 "
      "Alarm:0); lastActive 22:13:19.873456 lastAck 00:00:00.000000 lossTime[00:00:00.000000 "
      "00:00:00.000000] "
      "alarm 00:00:00.000000 lastSendTime 00:00:00.000000;\n"
      "\n[22:13:20.123456] CID abc Scheduler:RR lastPathID:3 nrSwitches:9(9) PeerBlocked:false; Paths:[0 3] "
      "EnabledPaths:[0 3] SortedPaths:[3] RunLoops:1000 Timer(Deadline:00:00:00.000000 Read:false Pacing:0 "
      "Drain:0 Fired:0); NoPathAvailable 4 PacingLimit 0; DatagramQLen 0 TriggerSend(0 0) Receive(total:0 "
      "drop:0 rcv:0); PathGroups:map[{LocalAddr:10.0.0.1 PathGroup:{isSelected:true SelectedPath:3 "
      "PathIDs:[3]}}]; CreateTime:2023-11-14 22:13:10.123456\n");
}

// Three outputs share one set of snapshots: the first sets the baselines, the second sees no
// change, and the third must show just what was added in between.
TEST_F(PathDebugTest, KeepAndDeltasAfterAnExport) {
  Scene s;
  const DebugTime t(kMono, kWallNs);
  // The export lists every path (keep) and resets the baselines.
  const std::string exported = PrintPathStats(true, t, s.paths, s.session);
  EXPECT_NE(exported.find("PathID 0 "), std::string::npos);
  EXPECT_NE(exported.find("PathID 3 "), std::string::npos);
  // Nothing new since: without keep, no path line, but the session line with zero deltas.
  const std::string idle = PrintPathStats(false, t, s.paths, s.session);
  // Searches for the start of a path line, because the session line also contains the text
  // "PathID" in other places.
  EXPECT_EQ(idle.find("CID abc PathID"), std::string::npos);
  EXPECT_NE(idle.find("nrSwitches:0(9)"), std::string::npos);
  EXPECT_NE(idle.find("NoPathAvailable 0 "), std::string::npos);
  // Ten more packets: the next line counts them only.
  s.paths[1].sent.Packets += 10;
  s.paths[1].sent.Traffics += 14000;
  // Against the 9 stored by the earlier outputs this gives a difference of 3 and prints as 3(12).
  s.session.nr_switches = 12;
  s.paths[1].fired = 8;  // the timer's firings now, beside those at the previous output
  const std::string next = PrintPathStats(false, t, s.paths, s.session);
  EXPECT_NE(next.find("sent 14000/10 datagram 0 retrans 0 lost 0"), std::string::npos) << next;
  EXPECT_NE(next.find(" Fired[8 5] "), std::string::npos) << next;
  EXPECT_NE(next.find("nrSwitches:3(12)"), std::string::npos);
  EXPECT_EQ(next.find("PathID 0 "), std::string::npos);
}

TEST_F(PathDebugTest, SummaryLeavesOutPathZero) {
  Scene s;
  s.paths[0].sent.Packets = 40;  // path 0 has traffic, yet never gets a segment
  const std::string line = LogPathStats(s.paths, s.session);
  EXPECT_EQ(
      line,
      "| CID abc Scheduler:RR lastPathID:3 nrSwitches:9(9) NoPathAvailable:4 PacingLimit:0 RX(total:0 drop:0 "
      "rcv:0); | PathID 3 ifname:eth0 state:100 rtt:35ms srtt:[35.9ms 0s] mdev:[0s 0s] jitter:[0s 0s] "
      "ranges:[1 2 0 0 0 0 0 0]; RX:50p/s total(50); TX:100p/s dg:4 loss:3 retran:2 total(4/100 loss:3) "
      "disallowd:1 blocked:2; ");
  EXPECT_EQ(s.snap0.sent.Packets, 0u);  // path 0's snapshot is untouched
  // The snapshot has moved to the 100 packets just printed, so the call below finds no difference
  // for path 3.
  EXPECT_EQ(s.snap3.sent.Packets, 100u);
  // No new traffic: no segment, the snapshot stays, so the next delta covers the whole time.
  const std::string quiet = LogPathStats(s.paths, s.session);
  EXPECT_EQ(quiet.find("| PathID"), std::string::npos);
}

// A stream gets a line if its offsets differ from its snapshot, or if keep is set. Stream 7 has
// all its offsets at zero, like its new snapshot, so the first call counts two streams but prints
// one line.
TEST_F(PathDebugTest, StreamLinesOnlyWhenOffsetsMove) {
  const DebugTime t(kMono, kWallNs);
  StreamDebugSnapshot snap5, snap7;
  StreamDebugInput s5{.stream_id = 5,
                      .redundant = true,
                      .red_paths = {{3, true}, {1, false}},
                      .write_req_cnt = 2,
                      .write_notify_cnt = 1,
                      .write_req_bytes = 3000,
                      .write_offset = 3000,
                      .total_write_bytes = 3000,
                      .send_window = 100,
                      .conn_window = 200,
                      .send_window_offset = 300,
                      .conn_send_window_offset = 400,
                      .bytes_sent = 3000,
                      .read_offset = 10,
                      .queued_frames = 1,
                      .gaps = 2,
                      .create_time = kMono - 1s,
                      .snapshot = &snap5};
  StreamDebugInput s7{.stream_id = 7, .snapshot = &snap7};
  // The vector holds copies of the inputs, but their snapshot pointers still lead to snap5 and
  // snap7, so what one call stores is seen by the next.
  std::vector<StreamDebugInput> streams = {s5, s7};
  const StreamLines first = PrintStreams(false, t, 0xabc, streams);
  EXPECT_EQ(first.streams, 2u);
  EXPECT_EQ(first.lines, 1u);
  // The redundant paths are given as 3, 1 and printed in ascending ID order, so the text does not
  // depend on the order in which they were put in.
  EXPECT_EQ(
      first.text,
      "[22:13:20.123456] CID abc StreamID 5: Red:true; Paths:map[1:false 3:true]; write req(2 1) bytes(3000 "
      "3000/3000) swnd 100 connwnd 200 swndOff 300 connwndOff 400 sent 3000 retrans 0 done(0 0 0 0,0) noSwnd "
      "0; "
      "rwndOff 0 rwndInc 0 highRecv(0 0) read(0 10 0,0 0) frameQueue(1,2); createTime:2023-11-14 "
      "22:13:19.123456\n");
  EXPECT_EQ(PrintStreams(false, t, 0xabc, streams).lines, 0u);  // nothing moved since
  EXPECT_EQ(PrintStreams(true, t, 0xabc, streams).lines, 2u);   // keep lists every stream
}

TEST_F(PathDebugTest, DatagramFlowLinesAndSummary) {
  const DebugTime t(kMono, kWallNs);
  // The delays 12.5 and 2 are exact in binary floating point, so the expected digits have no
  // rounding error. The map is printed in ascending path order, and its activity times, unlike the
  // other stamps, keep all nine digits and the zone.
  const DatagramMapDebugInput map{.highest_delay_path = 3,
                                  .highest_delay = 12.5f,
                                  .smoothed_delay = {{3, 12.5f}, {1, 2}},
                                  .last_active = {{3, kMono}}};
  const std::vector<DatagramFlowDebugInput> flows = {{.flow_id = 9,
                                                      .write_req_cnt = 4,
                                                      .write_req_bytes = 4000,
                                                      .rcv_total = 3,
                                                      .read_bytes = 2500,
                                                      .message_len = 1,
                                                      .create_time = kMono}};
  EXPECT_EQ(PrintDatagramFlows(t, 0xabc, map, flows),
            "[22:13:20.123456] CID abc DatagramFlow hdelayPathID: 3 hdelay: 12.500000 delay: map[1:2 3:12.5] "
            "atime: "
            "map[3:2023-11-14 22:13:20.123456789 +0000 UTC]\n"
            "[22:13:20.123456] CID abc DatagramFlowID 9: Red:false; Send(req 4 bytes 4000 drop 0) Rcv(total "
            "3 dup 0 "
            "reasmOks 0 drop 0 bytes 2500 qlen(0 1 0)); createTime:2023-11-14 22:13:20.123456\n");
  // The counts appear in the line in the order in which they are passed: 4 streams, 1 with data, 2
  // and 3 active, 1 datagram flow.
  EXPECT_EQ(StatsSummaryLine(t, 0xabc, 4, 1, 2, 3, 1),
            "[22:13:20.123456] CID abc TotalStreams:4 HasDataStreams:1 ActiveStreams(2 3); "
            "TotalDatagramFlows 1;\n");
}

// The bandwidth is given in bits per second and printed in units of a million with two decimals:
// 12345678 becomes 12.35Mbps. The function takes no time, so the line has no stamp, and the RTT
// fields left unset print as 0s.
TEST_F(PathDebugTest, CandidatePathsLine) {
  const std::vector<CandidatePathInput> paths = {{.id = 5,
                                                  .nic = "wlan0",
                                                  .srtt = 30ms,
                                                  .latest_rtt = 31ms,
                                                  .inflight = 1400,
                                                  .cwnd = 14000,
                                                  .bandwidth_bps = 12345678}};
  EXPECT_EQ(
      CandidatePathsLine(0xabc, "RR", 3, 7, paths),
      "CID abc Scheduler:RR(LastPathID 3 nrSwitches 7) Candidate Paths: PathID 5 ifName:wlan0 SRTT:30ms "
      "LatestSRTT:0s LatestRTT:31ms LatestRecordRTT:0s CongestionMinRTT:0s MinRTT:0s Mdev:0s LatestMdev:0s "
      "LatestJitter:0s inflight:1400 cwnd:14000 bw:12.35Mbps; ");
}

}  // namespace
}  // namespace rodudo
