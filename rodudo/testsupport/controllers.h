// The congestion controllers as the path setup creates them, by name, for the link simulator.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "rodudo/congestion/olia_sender.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::testsupport {

enum class ControllerKind { kCubic, kReno, kBbr, kBbrNormal, kBbr2, kBbr2Normal, kOlia };

// "cubic", "reno", "bbr", "bbr-normal", "bbr2", "bbr2-normal", "olia".
std::string_view ControllerName(ControllerKind kind);
const std::vector<ControllerKind>& AllControllerKinds();

struct ControllerHandle {
  std::shared_ptr<congestion::SendAlgorithm> algorithm;
  // The pacer's rate in bytes per second (0 while the controller has no rate).
  std::function<uint64_t()> pacing_bytes_per_second;
};

struct ControllerContext {
  const common::Clock* clock = nullptr;
  std::shared_ptr<congestion::RTTStats> rtt_stats;
  std::function<protocol::ByteCount()> bytes_in_flight;
  common::RandomSource* random = nullptr;
  std::shared_ptr<congestion::OliaSenders> olia_senders;  // OLIA only: the session's map
  protocol::PathID path_id = 0;
  double outer_gain = 0;  // the path's outer gain; 0 means 1.25 (BBRv2 always uses 1.0)
};

// Windows and gains as the sent-packet handler and the path setup choose them: Cubic/Reno/OLIA
// 128 packets initial, 20000 maximum; BBR 186880 bytes initial, 29200000 maximum, minimum 5840
// with window gain 2.5 and a BDP-sized PROBE_RTT ("bbr") or 2920 with 2.0 ("bbr-normal"); BBRv2
// minimum 5840 ("bbr2") or 2920 ("bbr2-normal"). An OLIA sender is entered in the map.
ControllerHandle MakeController(ControllerKind kind, const ControllerContext& context);

}  // namespace rodudo::testsupport
