/*
 * Drives a checker with hand-made samples and ticks, then compares the disable requests and report
 * lines collected by a recording sink. The fixture writes the mode's tuning into a config store
 * before it builds the checker on it. Mode samples and interface samples enter through the same
 * call: runs of bad samples are judged as they arrive, averages and slave loss when a window tick
 * is called. Nothing waits on a clock, so the order of samples, resets and ticks decides each
 * outcome.
 */
#include "mpcore/speedtest/acc_mode_checker.h"

#include <gtest/gtest.h>

#include <functional>

namespace mpcore::speedtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Recorder final : public AccNotifySink, public ReportSink {
 public:
  std::vector<DisableAccEvent> disables;
  std::vector<std::string> lines;
  // When true, Offer refuses lines as a full queue would, while NotifyDisableAcc goes on
  // recording.
  bool full = false;
  void NotifyEnableAcc(const EnableAccEvent&) override {}
  void NotifyDisableAcc(const DisableAccEvent& e) override { disables.push_back(e); }
  bool Offer(const std::string& line) override {
    if (full) return false;
    lines.push_back(line);
    return true;
  }
};

// This is 2023-11-14T22:13:20Z, the time the RTT data test expects in its JSON.
const checker::WallTime kWall = checker::WallTime(seconds(1'700'000'000));

// A checker of `mode` whose store has the enhanced flag and tuning given.
struct Fixture {
  // The tuned settings must be in the store before the checker is built on it; the optional lets
  // construction wait until then.
  explicit Fixture(const std::string& mode, bool enhanced = false,
                   const std::function<void(config::MetricUserConfig&)>& tune = {}) {
    config::MetricUserConfig u = store.GetUserConfig(mode);
    if (tune) tune(u);
    EXPECT_TRUE(store.SetMetricCfg(config::ModeNumber(mode), u, enhanced));
    checker.emplace(mode, store, &rec, &rec);
  }
  // A mode sample carries the mode's name in both leading fields. The "eth0" argument names the
  // master, so Phy("eth0") feeds the master and other names feed slaves.
  void Acc(Duration rtt, bool lost = false) { checker->HandleSample({checker->Mode, checker->Mode, rtt, lost}, "eth0", kWall); }
  void Phy(const std::string& name, Duration rtt, bool lost = false) {
    checker->HandleSample({"Direct", name, rtt, lost}, "eth0", kWall);
  }
  config::MetricConfigStore store;
  Recorder rec;
  std::optional<AccModeChecker> checker;
};

TEST(AccModeChecker, ContinuousLoss) {
  Fixture f("Bonding");
  for (int i = 0; i < 4; ++i) f.Phy("eth0", milliseconds(20));
  // Three losses stay below the limit and the fourth sends the request; a fifth sends another with
  // the new count in its text. The 30 ms reply then ends the run, so the loss after it counts as
  // one.
  for (int i = 0; i < 3; ++i) f.Acc(seconds(2), true);
  EXPECT_TRUE(f.rec.disables.empty());
  f.Acc(seconds(2), true);
  ASSERT_EQ(f.rec.disables.size(), 1u);
  EXPECT_EQ(f.rec.disables[0], (DisableAccEvent{1, true, -6, "Continuous Packet Loss 4"}));
  EXPECT_EQ(f.rec.lines[0], R"(Reason:Continuous Packet Loss 4 RTT Data:{"Bonding":null,"master":null})");
  f.Acc(seconds(2), true);
  EXPECT_EQ(f.rec.disables.back().Reason, "Continuous Packet Loss 5");
  f.Acc(milliseconds(30));
  f.Acc(seconds(2), true);
  EXPECT_EQ(f.rec.disables.size(), 2u);
  // A full report queue still lets the request through.
  f.rec.full = true;
  // One loss already counts since the good reply, so these are the second to fourth, and just the
  // last sends a request: 2 becomes 3.
  for (int i = 0; i < 3; ++i) f.Acc(seconds(2), true);
  EXPECT_EQ(f.rec.disables.size(), 3u);
}

TEST(AccModeChecker, ContinuousAbnormalRtt) {
  struct Case {
    const char* name;
    const char* mode;
    int master_streak;
    bool fires;
  };
  const Case cases[] = {
      {"bonding without enhanced checks never", "Bonding", 0, false},
      {"redundant, master streak 2", "Redundant", 2, true},
      {"redundant, master streak 3", "Redundant", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.mode);
    // The master's slow streak has to stand before the first mode sample. Two slow master samples
    // still let the request out; three hold it back through all six slow mode samples.
    for (int i = 0; i < c.master_streak; ++i) f.Phy("eth0", milliseconds(500));
    for (int i = 0; i < 6; ++i) f.Acc(milliseconds(500));
    EXPECT_EQ(!f.rec.disables.empty(), c.fires);
    if (c.fires) {
      EXPECT_EQ(f.rec.disables[0], (DisableAccEvent{2, true, -7, "Continuous Abnormal RTT 4"}));
    }
  }
}

TEST(AccModeChecker, WindowTestsFollowTheirGates) {
  struct Case {
    const char* name;
    const char* mode;
    bool enhanced;
    std::function<void(config::MetricUserConfig&)> tune;
    // A master of zero means that no master sample is fed. The relative limit is strict: 100ms *
    // 1.1 is 110ms, which does not fire, while one nanosecond more does.
    Duration acc, master;
    std::vector<DisableAccEvent> want;
  };
  const Case cases[] = {
      {"bonding without enhanced checks: none", "Bonding", false, {}, milliseconds(300), milliseconds(40), {}},
      {"fast switching without enhanced checks: relative", "FastSwitching", false, {}, milliseconds(300),
       milliseconds(40), {{3, true, -8, "Acc RTT 300ms over Master 40ms * 1.1 in 1m0s"}}},
      {"redundant relative text", "Redundant", false, {}, milliseconds(300), milliseconds(40),
       {{2, true, -8, "Acc RTT 300ms over Master RTT 40ms * 1.1 in 1m0s"}}},
      {"absolute first when enhanced", "Bonding", true,
       [](auto& u) { u.DisableAcc.EnablePrimaryAvgRTTDetect = u.DisableAcc.EnablePrimaryDetect = true; },
       milliseconds(120), milliseconds(40), {{1, true, -9, "Acc RTT 120ms over 110ms in 1m0s, Master RTT 40ms"}}},
      {"master without samples: nothing", "FastSwitching", false, {}, milliseconds(900), Duration(0), {}},
      {"exactly at the tolerance", "FastSwitching", false, {}, milliseconds(110), milliseconds(100), {}},
      {"just above the tolerance", "FastSwitching", false, {}, milliseconds(110) + nanoseconds(1), milliseconds(100),
       {{3, true, -8, "Acc RTT 110.000001ms over Master 100ms * 1.1 in 1m0s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.mode, c.enhanced, c.tune);
    f.Acc(c.acc);
    if (c.master > Duration(0)) f.Phy("eth0", c.master);
    f.checker->OnPrimaryTick("eth0", true);
    // Comparing the whole vector also catches a second request from the same tick: 120ms is over
    // the absolute 110ms and over 40ms * 1.1 = 44ms, yet just the absolute reason is expected.
    EXPECT_EQ(f.rec.disables, c.want);
  }
}

TEST(AccModeChecker, AllSlavesLost) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> feed;
    bool fires;
  };
  const Case cases[] = {
      {"no slave", [](Fixture&) {}, false},
      {"one slave with an empty window, one lost",
       [](Fixture& f) {
         f.Phy("usb0", milliseconds(10));
         f.checker->OnPrimaryTick("eth0", true);  // empties usb0's window
         f.Phy("wlan0", seconds(2), true);
       },
       false},
      {"every slave lost",
       [](Fixture& f) {
         f.Phy("wlan0", seconds(2), true);
         f.Phy("usb0", seconds(2), true);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("FastSwitching");
    c.feed(f);
    // One case runs a tick while feeding; whatever that tick sent is dropped so that the tick
    // below is judged alone.
    f.rec.disables.clear();
    f.checker->OnPrimaryTick("eth0", true);
    const bool fired = !f.rec.disables.empty() && f.rec.disables[0].Reason == "All Slave Phy link Lossrate overThreshold";
    EXPECT_EQ(fired, c.fires);
    if (fired) {
      EXPECT_FALSE(f.rec.disables[0].Mandatory);
    }
  }
}

TEST(AccModeChecker, ResetSkipsOneTickOfEachWindow) {
  Fixture f("FastSwitching");
  f.Acc(milliseconds(300));
  f.Phy("eth0", milliseconds(40));
  f.checker->OnReset();
  f.Acc(milliseconds(300));
  f.Phy("eth0", milliseconds(40));
  f.checker->OnPrimaryTick("eth0", true);
  EXPECT_TRUE(f.rec.disables.empty());
  // No sample was added after the skipped tick, so this request shows that the skip left samples
  // in the window.
  f.checker->OnPrimaryTick("eth0", true);
  EXPECT_EQ(f.rec.disables.size(), 1u);
  // A mode that is off, or no master, evaluates nothing.
  f.checker->OnPrimaryTick("eth0", false);
  f.checker->OnPrimaryTick("", true);
  EXPECT_EQ(f.rec.disables.size(), 1u);
}

// The built-in Redundant tuning has secondary rates of 0 (only a configured entry gets 1.0 and
// 0.8), so any spread above zero over any master average fires.
TEST(AccModeChecker, SecondaryWindow) {
  Fixture f("Redundant");
  for (auto r : {10, 200, 20, 300}) f.Acc(milliseconds(r));
  for (int i = 0; i < 4; ++i) f.Phy("eth0", milliseconds(50 + i));
  f.checker->OnSecondaryTick("eth0", true);
  ASSERT_EQ(f.rec.disables.size(), 1u);
  // The mode averages (10 + 200 + 20 + 300) / 4 = 132.5ms and the master (50 + 51 + 52 + 53) / 4 =
  // 51.5ms; a rate of 0 makes the limit 0ms.
  EXPECT_EQ(f.rec.disables[0], (DisableAccEvent{2, false, 2, "Acc RTT 132.5ms over Master 51.5ms * 0 in 5m0s"}));
  EXPECT_EQ(f.rec.lines.back(), "Acc RTT 132.5ms over Master 51.5ms * 0 in 5m0s");
}

TEST(AccModeChecker, RttDataAndClearStats) {
  Fixture f("FastSwitching");
  f.checker->HandleSample({"FastSwitching", "FastSwitching", milliseconds(300)}, "eth0",
                          checker::WallTime(seconds(1'700'000'000) + nanoseconds(120)));
  f.Phy("eth0", milliseconds(40));
  f.checker->OnPrimaryTick("eth0", true);
  // The samples that the tick judged can still be read after it. RTT is in nanoseconds, and the
  // time's fraction drops trailing zeros: 120ns prints as .00000012, a whole second without a
  // fraction.
  EXPECT_EQ(f.checker->ReportCheckWindowRTT(),
            R"({"FastSwitching":[{"Time":"2023-11-14T22:13:20.00000012Z","RTT":300000000}],)"
            R"("master":[{"Time":"2023-11-14T22:13:20Z","RTT":40000000}]})");
  EXPECT_EQ(f.checker->GetMetricSummary()["FastSwitching"].Tx, 1u);
  f.checker->ClearStats();
  auto s = f.checker->GetMetricSummary();
  EXPECT_EQ(s["FastSwitching"].Tx, 0u);
  EXPECT_EQ(s["master"].Tx, 0u);
  EXPECT_FALSE(f.checker->HandleSample({"Bonding", "Bonding", milliseconds(1)}, "eth0", kWall));
}

}  // namespace
}  // namespace mpcore::speedtest
