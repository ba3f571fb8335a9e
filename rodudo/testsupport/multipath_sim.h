// Multipath link simulator with the real scheduler in the loop. Deterministic for a seed.
//
// One sender session drives several SimPaths. Each path has its own congestion controller (from
// congestion::NewController, the one factory), its own RTT statistics and a small loss recovery
// (the sent-packet handler's loss detection by time and by number, and a retransmission timeout,
// as in bulk_flow.h). The session's sending pass works as the real one does: it takes lost
// packets off the paths and puts their data into one session-wide retransmission queue, asks
// rodudo::Scheduler (through the SchedulerPath / SchedulerSession views) for a path or a
// redundant list, and packs a packet for each chosen path: retransmissions first, then new
// stream data. Under the redundant policy the
// stream's writes go through rodudo::RedundantWrite, so every ready path frames each write from
// its own position and the write completes by that class's rules.
//
// The paths' sending checks: SendingAllowed has the send queue (1000 packets in front of a
// 1 Gbit/s interface), the pacing test and, on a path that is not redundant, the window;
// RedSendingAllowed, as the session's, the health state, the outstanding-packet allowance and
// the send queue. SendingStreamPacketAllowed answers as SendingAllowed (the session's has no
// pacing test). A path can be blackholed mid-run; it is then declared potentially failed and its
// in-flight data requeued.
//
// Idle paths are kept probed by pings (a small packet when a path sent nothing for
// `ping_interval`), so their RTT figures stay current. Like the session, every sending pass asks
// the scheduler, with or without data waiting, and a selection that sends nothing while no
// datagram waits reports an application-limited period to every path. Per-path delays can be
// changed mid-run. A datagram workload goes through the scheduler's datagram selection ahead of
// the stream, as the session's datagram flows do: datagrams are not sent again when lost, wait at
// most `max_age` for a path, and count on arrival in any order.
// The receiver reassembles the one stream in order, acknowledges every path (every second
// packet, or 25 ms after the first unacknowledged one) and records when each object completes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rodudo/config.h"
#include "rodudo/testsupport/bulk_flow.h"

namespace rodudo::testsupport {

struct MpWorkload {
  enum class Kind {
    kBulk,        // the stream always has data (writes of `write_bytes` back to back)
    kObjects,     // objects of `object_bytes`, each written once the previous one was delivered
    kAppLimited,  // data produced at `app_rate`
    kDatagrams,   // datagrams of one packet each produced at `app_rate`, never sent again
  };
  Kind kind = Kind::kBulk;
  protocol::ByteCount object_bytes = 512 * 1024;
  Duration think_time{0};  // between an object's delivery and the next write
  Bandwidth app_rate;
  protocol::ByteCount write_bytes = 64 * 1024;  // bulk writes (redundant streams block on each)
  Duration max_age = std::chrono::milliseconds(230);  // datagrams waiting longer are dropped
};

// At `at` after the start, path `path` (index into MpScenario::paths) gets the round trip `rtt`.
struct DelayChange {
  Duration at{0};
  size_t path = 0;
  Duration rtt{0};
};

// From `at` after the start, path `path` delivers nothing in either direction (a blackhole). The
// path is declared potentially failed once it has had data out and no acknowledgement for the
// failure delay (460 ms, checked every 50 ms): it leaves use and its in-flight data is requeued
// on the session for the other paths, as the session's reinjection does.
struct Blackhole {
  Duration at{0};
  size_t path = 0;
};

struct MpScenario {
  std::string name;
  std::vector<PathConfig> paths;
  SchPolicy policy = SchPolicy::kLowerRTTFirst;
  ControllerKind controller = ControllerKind::kBbr;
  Duration duration = std::chrono::seconds(10);
  uint64_t seed = 1;
  MpWorkload workload;
  std::vector<DelayChange> delay_changes;
  std::vector<Blackhole> blackholes;
  Duration ping_interval = std::chrono::milliseconds(100);
  // Path IDs are first_path_id, first_path_id + 1, ...; a single path run uses 0 (the initial
  // path), since the policies never pick path 0 while two paths are enabled.
  protocol::PathID first_path_id = 1;
  // On (the default, as the session's sending pass): a selection that sends nothing while no
  // datagram waits tells every path's controller it is application-limited. Off: no such report.
  bool report_app_limited = true;
  // Environment the scheduler sees (SCH_POLICY, ECF_BETA); the process's is never read.
  std::map<std::string, std::string> env;
};

struct MpPathResult {
  std::string name;
  Bandwidth rate;
  uint64_t packets_sent = 0;
  uint64_t pings_sent = 0;
  uint64_t declared_lost = 0;
  uint64_t buffer_drops = 0;
  protocol::ByteCount wire_bytes = 0;     // every packet as it left, headers included
  protocol::ByteCount payload_bytes = 0;  // stream bytes carried (copies and retransmissions too)
  protocol::ByteCount retransmitted_bytes = 0;  // of payload_bytes, taken from the retransmission queue
  protocol::ByteCount unique_bytes = 0;   // stream bytes this path delivered first
  double share = 0;                       // unique_bytes / all unique bytes
  Duration final_srtt{0};
  int64_t allowance = 0;                  // allowTrackedSentPackets at the end
  Duration failed_at{0};                  // after the start; 0 when the path never failed
  std::vector<Bandwidth> bandwidth_bins;  // the controller's bandwidth estimate at the end of each 100 ms
};

struct MpResult {
  std::vector<MpPathResult> paths;
  Bandwidth goodput;                     // in-order delivered stream bytes over the duration
  // The same counted in whole packets (stream bytes x packet size / payload size), as the
  // single-flow link simulator counts its goodput: comparable with the link rates.
  Bandwidth wire_goodput;
  protocol::ByteCount delivered_bytes = 0;
  protocol::ByteCount payload_bytes = 0;  // sum over paths
  protocol::ByteCount wire_bytes = 0;
  std::vector<Duration> object_times;    // write start to complete in-order delivery
  uint64_t switches = 0;
  std::vector<Duration> switch_times;    // after the start
  uint64_t stop_offers = 0;
  Duration longest_stall{0};             // longest time without in-order progress while data waited
  std::vector<ByteCount> delivered_bins;  // in-order stream bytes delivered in each 100 ms from the start
  // Datagram workload: bytes arrived in each 100 ms from the start, the largest delay from a
  // datagram's creation to its arrival, and the datagrams dropped for age before leaving.
  std::vector<ByteCount> datagram_bins;
  Duration max_datagram_delay{0};
  uint64_t datagram_age_drops = 0;
  uint64_t early_done = 0, all_done = 0, block_done = 0;  // redundant write completions
  uint64_t events = 0;

  // payload_bytes / delivered_bytes (0 when nothing was delivered).
  double Overhead() const { return delivered_bytes == 0 ? 0 : double(payload_bytes) / double(delivered_bytes); }
  Duration MedianObjectTime() const;
};

MpResult RunMultipath(const MpScenario& scenario);

// The two reference link pairs, one-BDP buffers: (A) 50 Mbit/s at 20 ms + 10 Mbit/s at 60 ms;
// (B) 50 Mbit/s at 20 ms + 50 Mbit/s at 60 ms.
std::vector<PathConfig> MultipathLinksA(uint64_t seed = 1);
std::vector<PathConfig> MultipathLinksB(uint64_t seed = 1);

}  // namespace rodudo::testsupport
