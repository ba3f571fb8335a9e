// Link simulator: runs one bulk transfer with a chosen congestion controller over one or several
// simulated paths and reports how well it used them. Deterministic for a seed.
//
// Building blocks, for tests that need their own endpoints:
//   EventLoop (event_loop.h)  simulated clock and timed callbacks
//   SimPath   (sim_path.h)    bottleneck rate, propagation delay, drop-tail buffer, random loss;
//                             moves opaque datagrams, see the packet/ACK interface there
//   BulkSender, AckReceiver (bulk_flow.h)  a controller-driven sender and its acknowledging peer
//   congestion::NewController                the controllers as the path setup creates them
#pragma once

#include <string>
#include <vector>

#include "rodudo/testsupport/bulk_flow.h"

namespace rodudo::testsupport {

struct Scenario {
  std::string name;
  std::vector<PathConfig> paths;
  ControllerKind controller = ControllerKind::kCubic;
  Duration duration = std::chrono::seconds(30);
  double outer_gain = 0;  // the paths' outer gain (0 means 1.25)
  protocol::ByteCount packet_size = protocol::MaxPacketSize;
  uint64_t seed = 1;
};

struct PathResult {
  std::string name;
  Bandwidth rate;
  Bandwidth goodput;           // chunks delivered first over this path
  double utilisation = 0;      // fraction of the time the bottleneck was transmitting
  Duration mean_queue_delay{0};
  Duration p95_queue_delay{0};
  uint64_t buffer_drops = 0;
  uint64_t random_losses = 0;
  uint64_t declared_lost = 0;  // as the sender's loss recovery saw it
  uint64_t retransmission_timeouts = 0;
  protocol::ByteCount min_cwnd = 0;
  uint64_t min_pacing_bytes_per_second = 0;  // once the controller had a rate; 0 if it never had
  bool had_pacing_rate = false;
  Duration longest_zero_pacing{0};  // longest stretch with a zero pacing rate once it had one
  Duration max_send_gap{0};
  protocol::ByteCount final_cwnd = 0;
  std::string final_state;  // the controller's state line at the end
};

struct ScenarioResult {
  std::vector<PathResult> paths;
  Bandwidth goodput;  // unique data delivered over all paths
  uint64_t events = 0;
};

ScenarioResult RunScenario(const Scenario& scenario);

// The standard links: (a) 20 Mbit/s, 40 ms RTT, one BDP of buffer; (b) 50 Mbit/s, 100 ms RTT,
// 1 % random loss; (c) 5 Mbit/s, 300 ms RTT, 0.2 % random loss; and two disjoint paths of 10 and
// 30 Mbit/s (40 ms RTT, one BDP of buffer each). Buffers are one BDP unless said otherwise.
PathConfig StandardLinkA(uint64_t seed = 1);
PathConfig StandardLinkB(uint64_t seed = 1);
PathConfig StandardLinkC(uint64_t seed = 1);
std::vector<PathConfig> StandardTwoPaths(uint64_t seed = 1);

}  // namespace rodudo::testsupport
