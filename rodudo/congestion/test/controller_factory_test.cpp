/*
 * Pins how a path name selects a controller kind and what NewController then builds for it. The
 * first test goes from names to kinds and back; the second builds one controller per table row and
 * checks its starting window and concrete type. The rows share one random source and one OLIA map,
 * but each gets fresh RTT statistics.
 */
#include "rodudo/congestion/controller_factory.h"

#include <gtest/gtest.h>

#include "rodudo/congestion/bbr2_sender.h"
#include "rodudo/congestion/bbr_sender.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::congestion {
namespace {

// Matching is exact and case-sensitive: "BBR2", the empty name and unknown names fall back to
// kBbr, and so do "reno" and "olia", although kinds for them exist.
TEST(ControllerFactoryTest, KindForPathName) {
  struct Case {
    const char* name;
    ControllerKind want;
  } const cases[] = {
      {"cubic", ControllerKind::kCubic},      {"bbr-normal", ControllerKind::kBbrNormal},
      {"bbr2", ControllerKind::kBbr2},        {"bbr2-normal", ControllerKind::kBbr2Normal},
      {"bbr", ControllerKind::kBbr},          {"", ControllerKind::kBbr},
      {"none", ControllerKind::kBbr},         {"reno", ControllerKind::kBbr},
      {"olia", ControllerKind::kBbr},         {"BBR2", ControllerKind::kBbr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ControllerKindForPath(c.name), c.want);
  }
  // The kinds left out cannot prove a round trip: path names do not select Reno or OLIA, and kBbr
  // is also the answer for an unknown name.
  for (ControllerKind kind : AllControllerKinds()) {
    if (kind == ControllerKind::kReno || kind == ControllerKind::kOlia || kind == ControllerKind::kBbr) continue;
    EXPECT_EQ(ControllerKindForPath(ControllerName(kind)), kind) << ControllerName(kind);
  }
}

// One table of windows for the handler and the simulator: what each kind starts with.
TEST(ControllerFactoryTest, WindowsAndGainsPerKind) {
  common::SeededRandom random(1);
  auto olia = std::make_shared<OliaSenders>();
  struct Case {
    ControllerKind kind;
    // A gain of 0 asks for the kind's default. For Cubic, OLIA and kBbr that is 1280/1024, so
    // 186880 bytes become 233600; BBR2 starts at 186880 even when given 2.0.
    double outer_gain;
    ByteCount initial_window;
  } const cases[] = {
      {ControllerKind::kCubic, 0, 128 * 1460 * 1280 / 1024},  {ControllerKind::kReno, 1.0, 128 * 1460},
      {ControllerKind::kBbr, 0, 186'880 * 1280 / 1024},       {ControllerKind::kBbrNormal, 1.0, 186'880},
      {ControllerKind::kBbr2, 2.0, 186'880},                  {ControllerKind::kBbr2Normal, 0, 186'880},
      {ControllerKind::kOlia, 0, 128 * 1460 * 1280 / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ControllerName(c.kind));
    RTTStats rtt;
    auto s = NewController(c.kind, {.rtt_stats = &rtt, .random = &random, .outer_gain = c.outer_gain,
                                    .olia_senders = olia, .path_id = 3});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetCongestionWindow(), c.initial_window);
    switch (c.kind) {
      case ControllerKind::kCubic:
      case ControllerKind::kReno:
        EXPECT_NE(dynamic_cast<CubicSender*>(s.get()), nullptr);
        break;
      case ControllerKind::kBbr:
      case ControllerKind::kBbrNormal: {
        auto* bbr = dynamic_cast<BbrSender*>(s.get());
        ASSERT_NE(bbr, nullptr);
        EXPECT_EQ(bbr->MinCongestionWindow(), c.kind == ControllerKind::kBbr ? 5840u : 2920u);
        break;
      }
      case ControllerKind::kBbr2:
      case ControllerKind::kBbr2Normal:
        ASSERT_NE(dynamic_cast<Bbr2Sender*>(s.get()), nullptr);
        EXPECT_EQ(dynamic_cast<Bbr2Sender*>(s.get())->OuterGain(), 1024u);  // always 1.0
        break;
      case ControllerKind::kOlia:
        // Comparing pointers shows that the map entry under path_id 3 is the returned object
        // itself, which map and caller share.
        EXPECT_EQ(olia->at(3), s);  // entered in the session's map
        break;
    }
  }
}

}  // namespace
}  // namespace rodudo::congestion
