/*
 * Maps controller names to kinds and builds the congestion controller for a kind. A caller turns a
 * path's name into a kind with ControllerKindForPath, then hands that kind and the path's settings
 * to NewController, which picks the sender class and its window limits. The functions keep no
 * state between calls apart from a constant list of kinds; the one outside object changed here is
 * the OLIA map in the settings.
 */
#include "rodudo/congestion/controller_factory.h"

#include <cassert>

#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::congestion {

namespace {
constexpr PacketCount kWindowInitialPackets = 128;
constexpr PacketCount kWindowMaxPackets = 20000;
// Bytes, whereas the two limits above count packets. At 1460 bytes a packet they agree: 128 * 1460
// = 186880 and 20000 * 1460 = 29200000.
constexpr ByteCount kBbrInitialWindow = 186'880;
constexpr ByteCount kBbrMaxWindow = 29'200'000;
constexpr ByteCount kBbrMinWindow = 5'840;
constexpr ByteCount kBbrNormalMinWindow = 2'920;
}  // namespace

std::string_view ControllerName(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::kCubic:
      return "cubic";
    case ControllerKind::kReno:
      return "reno";
    case ControllerKind::kBbr:
      return "bbr";
    case ControllerKind::kBbrNormal:
      return "bbr-normal";
    case ControllerKind::kBbr2:
      return "bbr2";
    case ControllerKind::kBbr2Normal:
      return "bbr2-normal";
    case ControllerKind::kOlia:
      return "olia";
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "?";
}

const std::vector<ControllerKind>& AllControllerKinds() {
  // Built once, on the first call, so the returned reference stays valid for later callers. A new
  // enumerator must be added here by hand.
  static const std::vector<ControllerKind> kinds = {ControllerKind::kCubic,  ControllerKind::kReno,
                                                    ControllerKind::kBbr,    ControllerKind::kBbrNormal,
                                                    ControllerKind::kBbr2,   ControllerKind::kBbr2Normal,
                                                    ControllerKind::kOlia};
  return kinds;
}

// Not the inverse of ControllerName: kReno gives "reno", which comes back as kBbr. Matching is
// exact and case-sensitive.
ControllerKind ControllerKindForPath(std::string_view name) {
  if (name == "cubic") return ControllerKind::kCubic;
  if (name == "bbr-normal") return ControllerKind::kBbrNormal;
  if (name == "bbr2") return ControllerKind::kBbr2;
  if (name == "bbr2-normal") return ControllerKind::kBbr2Normal;
  return ControllerKind::kBbr;
}

std::shared_ptr<SendAlgorithm> NewController(ControllerKind kind, const ControllerSettings& s) {
  assert(s.rtt_stats != nullptr);
  RTTStats& rtt = *s.rtt_stats;
  switch (kind) {
    case ControllerKind::kCubic:
    case ControllerKind::kReno:
      return std::make_shared<CubicSender>(rtt, kind == ControllerKind::kReno, kWindowInitialPackets,
                                           kWindowMaxPackets, s.outer_gain);
    case ControllerKind::kOlia: {
      auto olia = NewOliaSender(s.olia_senders, rtt, kWindowInitialPackets, kWindowMaxPackets, s.outer_gain);
      // An entry already stored under this path_id is replaced; with no map the sender is returned
      // unregistered.
      if (s.olia_senders) (*s.olia_senders)[s.path_id] = olia;
      return olia;
    }
    case ControllerKind::kBbr:
    case ControllerKind::kBbrNormal: {
      assert(s.random != nullptr);
      const bool normal = kind == ControllerKind::kBbrNormal;
      // window_gain is not set, so BbrConfig's default applies to both kinds.
      return NewBBRSender(rtt,
                          BbrConfig{.initial_window = kBbrInitialWindow,
                                    .max_window = kBbrMaxWindow,
                                    .min_window = normal ? kBbrNormalMinWindow : kBbrMinWindow,
                                    .outer_gain = s.outer_gain,
                                    .probe_rtt_based_on_bdp = !normal},
                          *s.random);
    }
    case ControllerKind::kBbr2:
    case ControllerKind::kBbr2Normal:
      assert(s.random != nullptr);
      // BBRv2 ignores the outer gain.
      return NewBBR2Sender(rtt,
                           Bbr2Config{.initial_window = kBbrInitialWindow,
                                      .max_window = kBbrMaxWindow,
                                      .min_window = kind == ControllerKind::kBbr2Normal ? kBbrNormalMinWindow
                                                                                        : kBbrMinWindow,
                                      .outer_gain = 1.0},
                           *s.random);
  }
  // With NDEBUG defined the assert vanishes and an unknown kind yields a null pointer.
  assert(false && "unknown controller kind");
  return nullptr;
}

}  // namespace rodudo::congestion
