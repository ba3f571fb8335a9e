// The one place that builds a path's congestion controller, by name or kind. The sent-packet
// handler and the link simulator (rodudo/testsupport) both use it, so windows and gains exist once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "rodudo/congestion/olia_sender.h"
#include "rodudo/congestion/rtt_stats.h"
#include "rodudo/congestion/send_algorithm.h"

namespace rodudo::congestion {

enum class ControllerKind { kCubic, kReno, kBbr, kBbrNormal, kBbr2, kBbr2Normal, kOlia };

// "cubic", "reno", "bbr", "bbr-normal", "bbr2", "bbr2-normal", "olia".
std::string_view ControllerName(ControllerKind kind);
// Every kind, in the order above.
const std::vector<ControllerKind>& AllControllerKinds();
// The kind a path's controller name selects: "cubic", "bbr-normal", "bbr2" and "bbr2-normal"
// choose theirs; any other name (including "", "none", "reno" and "olia") selects BBR. OLIA is
// chosen by handing its sender over, not by name.
ControllerKind ControllerKindForPath(std::string_view name);

struct ControllerSettings {
  RTTStats* rtt_stats = nullptr;           // the path's; required
  common::RandomSource* random = nullptr;  // drives the BBR cycles; required for the BBR family
  double outer_gain = 0;                   // the path's outer gain; 0 means 1.25 (BBRv2 always uses 1.0)
  std::shared_ptr<OliaSenders> olia_senders;  // OLIA only: the session's map; the sender is entered
  protocol::PathID path_id = 0;               // OLIA only: its key in the map
};

// Windows and gains as the path setup chooses them: Cubic/Reno/OLIA 128 packets initial, 20000
// maximum; BBR 186880 bytes initial, 29200000 maximum, window gain 2.0, minimum 5840 with a
// BDP-sized PROBE_RTT ("bbr") or 2920 with PROBE_RTT at that minimum ("bbr-normal"); BBRv2
// minimum 5840 ("bbr2") or 2920 ("bbr2-normal"). Settings and the objects they point to must outlive the controller.
std::shared_ptr<SendAlgorithm> NewController(ControllerKind kind, const ControllerSettings& settings);

}  // namespace rodudo::congestion
