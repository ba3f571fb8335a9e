/*
 * Feeds round-trip samples of the physical interfaces to the checker and tests when it asks for an
 * acceleration mode to be switched on. Samples from the master interface fill a quic window and a
 * primary window; CheckIfEnableAcc judges one of them against the mode's thresholds, and
 * EnableAccPass does so for a list of modes and notifies the sink. A verdict also needs enough
 * time since the mode last changed, 10 s for the quic window and 60 s for the primary one, so the
 * tests pass the current time as an offset from kStart.
 */
#include "mpcore/speedtest/physical_checker.h"

#include <gtest/gtest.h>

#include <functional>

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RecordingNotify final : public AccNotifySink {
 public:
  std::vector<EnableAccEvent> got;
  void NotifyEnableAcc(const EnableAccEvent& e) override { got.push_back(e); }
  void NotifyDisableAcc(const DisableAccEvent&) override {}
};

// Serves as the moment of the mode's last change; the offsets added to it are the time passed
// since then.
const TimePoint kStart = TimePoint(seconds(1000));

class DirectChecker : public ::testing::Test {
 protected:
  // A value of exactly 2 s stands for a lost probe, so a received sample of that length cannot be
  // expressed here.
  void Master(std::initializer_list<Duration> rtts) {
    for (auto r : rtts) {
      const bool lost = r == seconds(2);
      ASSERT_TRUE(c_.HandleSample({"Direct", "eth0", r, lost}, "eth0", checker::WallTime{}));
    }
  }
  // Must stay above c_, which is constructed from it.
  config::MetricConfigStore store_;  // built-in values: QuicDetectTime 10 s, PrimaryDetectTime 60 s
  PhysicalChecker c_{store_};
  RecordingNotify notify_;
};

TEST_F(DirectChecker, QuicWindowAsksEveryDisabledModeOnce) {
  Master({milliseconds(150), milliseconds(150)});
  const std::vector<AccModeState> modes = {{"Bonding", false, kStart},
                                           {"Redundant", false, kStart},
                                           {"FastSwitching", true, kStart},
                                           {"Direct", false, kStart}};
  // Exactly 10 s after the change is already enough. FastSwitching is skipped because it is on,
  // and Direct is not asked for, which leaves Bonding and Redundant. Both get the same 150 ms
  // average, although judging the first mode empties the window.
  auto got = c_.EnableAccPass(1, modes, "{}", kStart + seconds(10), &notify_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(notify_.got, got);
  for (const auto& e : got) {
    EXPECT_EQ(e.Code, 1);
    EXPECT_EQ(e.Reason, "RTT 150ms over 100ms in quic window");
    EXPECT_FALSE(e.Mandatory);
    EXPECT_EQ(e.MetricEvents, "{}");
  }
  EXPECT_EQ(got[0].AccMode, 1);
  EXPECT_EQ(got[1].AccMode, 2);
}

TEST_F(DirectChecker, TooSoonAfterAChangeLeavesTheWindow) {
  Master({milliseconds(150)});
  // At 5 s the check ends before it uses the window, so the sample is kept for the check at 10 s,
  // which judges it and empties the window.
  EXPECT_EQ(c_.CheckIfEnableAcc(1, kStart, "Bonding", kStart + seconds(5)), EnableVerdict{});
  EXPECT_EQ(c_.master().QuicWndCheck.size(), 1u);
  EXPECT_TRUE(c_.CheckIfEnableAcc(1, kStart, "Bonding", kStart + seconds(10)).fires);
  EXPECT_TRUE(c_.master().QuicWndCheck.empty());
  // The stored result is judged again while no new sample comes.
  EXPECT_TRUE(c_.CheckIfEnableAcc(1, kStart, "Bonding", kStart + seconds(20)).fires);
}

TEST_F(DirectChecker, PrimaryWindowTestsInOrder) {
  // Samples 35, 65, lost, 35, 65 ms: average 50 ms, loss rate 0.2, jitter 30 ms.
  struct Case {
    const char* name;
    std::function<void(config::MetricUserConfig&)> tune;
    EnableVerdict want;
  };
  // The lost probe counts in the loss rate, 1/5 = 0.2, but not in the average, (35 + 65 + 35 + 65)
  // / 4 = 50 ms. The average is tested first, then loss, then jitter, and the first test over its
  // threshold gives the code and reason. Lowering the average threshold to 40 ms therefore hides
  // the loss that wins with the built-in values.
  const Case cases[] = {
      {"loss decides before jitter", [](auto&) {}, {true, 2, "Loss 0.2 over 0.1 in primary window"}},
      {"loss test off: jitter", [](auto& u) { u.EnableAcc.DisableLossDetect = true; },
       {true, 3, "Jitter 30ms over 20ms in primary window"}},
      {"every test off", [](auto& u) {
         u.EnableAcc.DisableLossDetect = u.EnableAcc.DisableJitterDetect = u.EnableAcc.DisableAvgRTTDetect = true;
       }, {}},
      {"average over its threshold", [](auto& u) { u.EnableAcc.AvgRTT = milliseconds(40); },
       {true, 1, "RTT 50ms over 40ms in primary window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and checker for each case keep samples and settings from carrying over.
    config::MetricConfigStore store;
    config::MetricUserConfig u = store.GetUserConfig("Bonding");
    c.tune(u);
    ASSERT_TRUE(store.SetMetricCfg(config::kModeBonding, u, false));
    PhysicalChecker checker(store);
    for (Duration r : std::initializer_list<Duration>{milliseconds(35), milliseconds(65), seconds(2), milliseconds(35), milliseconds(65)})
      checker.HandleSample({"Direct", "eth0", r, r == seconds(2)}, "eth0", checker::WallTime{});
    EXPECT_EQ(checker.CheckIfEnableAcc(2, kStart, "Bonding", kStart + seconds(60)), c.want);
  }
}

TEST_F(DirectChecker, EveryProbeLostOnlyTheLossTestFires) {
  Master({seconds(2), seconds(2)});
  // No round trip was received, so there is no average to test. Were the 2 s placeholders
  // averaged, the RTT test would fire first with code 1. The quic window gives no verdict even at
  // a loss rate of 1.
  EXPECT_EQ(c_.CheckIfEnableAcc(2, kStart, "Bonding", kStart + seconds(60)),
            (EnableVerdict{true, 2, "Loss 1 over 0.1 in primary window"}));
  EXPECT_EQ(c_.CheckIfEnableAcc(1, kStart, "Bonding", kStart + seconds(60)), EnableVerdict{});
}

TEST_F(DirectChecker, OtherInterfacesAndModes) {
  // A sample of the Bonding mode is refused. Direct samples are accepted from any of these
  // interfaces, but they enter the master windows only when their interface is the named master,
  // so wlan0, and eth0 under an empty master name, show up in the summary alone.
  EXPECT_FALSE(c_.HandleSample({"Bonding", "Bonding", milliseconds(10), false}, "eth0", checker::WallTime{}));
  EXPECT_TRUE(c_.HandleSample({"Direct", "wlan0", milliseconds(10), false}, "eth0", checker::WallTime{}));
  EXPECT_TRUE(c_.HandleSample({"Direct", "eth0", milliseconds(10), false}, "", checker::WallTime{}));
  EXPECT_TRUE(c_.master().QuicWndCheck.empty());
  auto summary = c_.GetMetricSummary();
  EXPECT_EQ(summary["wlan0"].Rx, 1u);
  EXPECT_EQ(summary["eth0"].Rx, 1u);
  EXPECT_EQ(summary["master"].Tx, 0u);
  Master({milliseconds(500)});
  c_.ResetCheckWindow();
  EXPECT_TRUE(c_.master().PrimaryWndCheck.empty());
  // Window number 3 is neither quic nor primary and gives no verdict, however long ago the change
  // was.
  EXPECT_EQ(c_.CheckIfEnableAcc(3, kStart, "Bonding", kStart + seconds(600)), EnableVerdict{});
}

}  // namespace
}  // namespace mpcore::speedtest
