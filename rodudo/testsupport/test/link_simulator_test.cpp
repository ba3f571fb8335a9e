#include "rodudo/testsupport/link_simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rodudo::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace congestion::literals;

std::string Describe(const Scenario& s, const PathResult& p) {
  return std::string(ControllerName(s.controller)) + " on " + p.name + " seed " + std::to_string(s.seed) + ": " +
         p.final_state;
}

// Every controller fills link (a) within 10 simulated seconds, and neither its window nor its
// pacing rate ever reaches zero.
TEST(LinkSimulatorTest, EveryControllerFillsLinkA) {
  for (ControllerKind kind : AllControllerKinds()) {
    const Scenario s{.paths = {StandardLinkA()}, .controller = kind, .duration = 10s, .seed = 3};
    const ScenarioResult r = RunScenario(s);
    ASSERT_EQ(r.paths.size(), 1u);
    const PathResult& p = r.paths[0];
    SCOPED_TRACE(Describe(s, p));
    EXPECT_GT(p.utilisation, 0.80);
    EXPECT_GT(r.goodput.BitsPerSecond(), 16'000'000u);
    EXPECT_GT(p.min_cwnd, 0u);
    EXPECT_TRUE(p.had_pacing_rate);
    EXPECT_GT(p.min_pacing_bytes_per_second, 0u);
    EXPECT_EQ(p.retransmission_timeouts, 0u);
    EXPECT_LT(p.max_send_gap, 1s);
  }
}

// On the lossy links no controller stalls or loses its window (5 s each). A BBR controller zeroes
// its pacing rate on a retransmission timeout until the next acknowledgement (a zero rate paces
// nothing); that must stay a short stretch.
TEST(LinkSimulatorTest, NoControllerStallsOnLossyLinks) {
  for (ControllerKind kind : AllControllerKinds()) {
    for (const PathConfig& link : {StandardLinkB(), StandardLinkC()}) {
      const Scenario s{.paths = {link}, .controller = kind, .duration = 5s, .seed = 4};
      const ScenarioResult r = RunScenario(s);
      const PathResult& p = r.paths[0];
      SCOPED_TRACE(Describe(s, p));
      EXPECT_GT(p.min_cwnd, 0u);
      EXPECT_TRUE(p.had_pacing_rate);
      EXPECT_LT(p.longest_zero_pacing, 1s);
      EXPECT_GT(p.final_cwnd, 0u);
      EXPECT_GT(p.goodput.BitsPerSecond(), 0u);
      EXPECT_LT(p.max_send_gap, 2s);
    }
  }
}

// 1 % random loss starts recovery every few ACKs; BBR must still find the bandwidth plateau and
// leave STARTUP instead of pacing at the startup gain for good.
TEST(LinkSimulatorTest, BbrLeavesStartupUnderRandomLoss) {
  for (ControllerKind kind : {ControllerKind::kBbr, ControllerKind::kBbrNormal}) {
    const Scenario s{.paths = {StandardLinkB()}, .controller = kind, .duration = 5s, .seed = 2};
    const ScenarioResult r = RunScenario(s);
    const PathResult& p = r.paths[0];
    SCOPED_TRACE(Describe(s, p));
    EXPECT_NE(p.final_state.find("atFullBw:true"), std::string::npos);
    EXPECT_GT(p.utilisation, 0.8);
  }
}

TEST(LinkSimulatorTest, OliaUsesBothPaths) {
  const Scenario s{.paths = StandardTwoPaths(), .controller = ControllerKind::kOlia, .duration = 10s, .seed = 5};
  const ScenarioResult r = RunScenario(s);
  ASSERT_EQ(r.paths.size(), 2u);
  for (const PathResult& p : r.paths) {
    SCOPED_TRACE(Describe(s, p));
    EXPECT_GT(p.utilisation, 0.5);
    EXPECT_GT(p.goodput.BitsPerSecond(), p.rate.BitsPerSecond() / 2);
    EXPECT_GT(p.min_cwnd, 0u);
  }
  EXPECT_GT(r.goodput.BitsPerSecond(), 32'000'000u);  // most of the 40 Mbit/s together
}

// The minimum RTT in milliseconds of a BBR state line ("minRtt:62.16ms"); -1 when it has none.
double BbrMinRttMs(const std::string& state) {
  const size_t at = state.find("minRtt:");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const double v = std::strtod(state.c_str() + at + 7, &end);
  return std::string_view(end).starts_with("ms(") ? v : -1;
}

// Behind a deep drop-tail buffer (1 MB, as the benchmark's link emulator has) BBR's window of
// 2.5 x 1.25 BDP keeps a standing queue. Each minimum-RTT expiry must not take that queue for the
// path's delay: otherwise the BDP, the window and the PROBE_RTT window grow with every expiry, the
// probe never drains the queue and the round trip climbs by hundreds of milliseconds.
TEST(LinkSimulatorTest, BbrMinRttStaysNearThePathDelayBehindADeepBuffer) {
  for (ControllerKind kind : {ControllerKind::kBbr, ControllerKind::kBbrNormal}) {
    for (const auto& [rate, name] : {std::pair{10_mbps, "10 Mbit/s"}, std::pair{50_mbps, "50 Mbit/s"}}) {
      const PathConfig link{.name = std::string(name) + " 60ms 1MB", .rate = rate, .rtt = 60ms,
                            .buffer_bytes = 1'000'000, .seed = 3};
      const Scenario s{.paths = {link}, .controller = kind, .duration = 20s, .seed = 3};
      const ScenarioResult r = RunScenario(s);
      const PathResult& p = r.paths[0];
      SCOPED_TRACE(Describe(s, p));
      // The standing queue of the window (about two BDPs) stays; it must not grow.
      EXPECT_GE(BbrMinRttMs(p.final_state), 60);
      EXPECT_LT(BbrMinRttMs(p.final_state), 70);
      EXPECT_LT(p.mean_queue_delay, 250ms);
      EXPECT_EQ(p.buffer_drops, 0u);
      EXPECT_GT(p.utilisation, 0.9);
    }
  }
}

TEST(LinkSimulatorTest, DeterministicForASeed) {
  const Scenario s{.paths = {StandardLinkB()}, .controller = ControllerKind::kBbr, .duration = 3s, .seed = 9};
  const ScenarioResult a = RunScenario(s), b = RunScenario(s);
  EXPECT_EQ(a.goodput, b.goodput);
  EXPECT_EQ(a.paths[0].buffer_drops, b.paths[0].buffer_drops);
  EXPECT_EQ(a.paths[0].random_losses, b.paths[0].random_losses);
  EXPECT_EQ(a.paths[0].final_state, b.paths[0].final_state);
  Scenario other = s;
  other.seed = 10;
  EXPECT_NE(RunScenario(other).paths[0].random_losses, a.paths[0].random_losses);
}

}  // namespace
}  // namespace rodudo::testsupport
