/*
 * Checks a single flow controller on its own, acting for a stream or, with id 0, for the
 * connection. Bytes read and the clock drive the receive side, where MaybeUpdateWindow decides
 * whether to offer more and whether to enlarge the increment. The send side and the highest
 * received offset are checked as plain counters with limits. The fixture's parameters and RTT
 * values are set before a controller is made.
 */
#include "rodudo/internal/flowcontrol/flow_controller.h"

#include <gtest/gtest.h>

namespace rodudo::flowcontrol {
namespace {

using namespace std::chrono_literals;

struct ControllerFixture {
  common::ManualClock clock;
  std::shared_ptr<StaticWindowParameters> params = std::make_shared<StaticWindowParameters>();
  common::Duration srtt = 0ms;
  std::shared_ptr<std::map<PathID, common::Duration>> remote =
      std::make_shared<std::map<PathID, common::Duration>>();

  // The RTT callback keeps a pointer to this fixture, so the fixture must outlive the controller
  // it returns.
  FlowController Make(StreamID id) {
    return FlowController(id, true, params, RttSources{[this] { return srtt; }, remote});
  }
};

TEST(FlowControllerTest, WindowMovesOnceLessThanThreeQuartersRemain) {
  ControllerFixture f;
  FlowController fc = f.Make(5);
  EXPECT_EQ(fc.ReceiveWindow(), 32768u);
  EXPECT_EQ(fc.ReceiveWindowIncrement(), 32768u);
  fc.AddBytesRead(8192, f.clock.Now());
  auto r = fc.MaybeUpdateWindow(f.clock.Now());
  EXPECT_FALSE(r.updated);  // 24576 remaining is not below 24576
  EXPECT_EQ(r.increment, 32768u);
  EXPECT_EQ(r.offset, 32768u);
  // One more byte leaves 24575, just under three quarters of 32768.
  fc.AddBytesRead(1, f.clock.Now());
  r = fc.MaybeUpdateWindow(f.clock.Now());
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(r.increment, 0u);  // no RTT known: no auto-tuning
  // The new offset is bytes read plus a whole increment, not the old offset plus an increment.
  EXPECT_EQ(r.offset, 8193u + 32768u);
  EXPECT_EQ(fc.ReceiveWindow(), 8193u + 32768u);
}

TEST(FlowControllerTest, ConnectionUsesConnectionWindows) {
  ControllerFixture f;
  FlowController fc = f.Make(0);
  // Id 0 selects the connection parameters; the stream default is 32768.
  EXPECT_EQ(fc.ReceiveWindow(), 49152u);
  EXPECT_EQ(fc.MaxReceiveWindowIncrement(), 24u << 20);
  EXPECT_EQ(fc.SendWindowOffset(), 16384u);
}

// The increment doubles when an update comes less than two RTTs after the previous one, using the
// larger of the own and peer RTTs. With 10 ms own and 100 ms peer RTT the limit is 200 ms, so 150
// ms doubles; the own RTT alone would give 20 ms and no doubling.
TEST(FlowControllerTest, AutoTuning) {
  struct Case {
    const char* name;
    common::Duration srtt;
    std::map<PathID, common::Duration> remote;
    common::Duration since_last_update;
    bool doubles;
  } const cases[] = {
      {.name = "faster than two RTTs", .srtt = 40ms, .since_last_update = 50ms, .doubles = true},
      {.name = "exactly two RTTs", .srtt = 40ms, .since_last_update = 80ms, .doubles = false},
      {.name = "peer path RTT dominates",
       .srtt = 10ms,
       .remote = {{1, 100ms}, {2, 30ms}},
       .since_last_update = 150ms,
       .doubles = true},
      {.name = "peer RTT below own", .srtt = 100ms, .remote = {{1, 10ms}}, .since_last_update = 150ms,
       .doubles = true},
      {.name = "no own RTT ignores peer RTTs",
       .srtt = 0ms,
       .remote = {{1, 100ms}},
       .since_last_update = 1ms,
       .doubles = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture f;
    f.srtt = c.srtt;
    *f.remote = c.remote;
    FlowController fc = f.Make(3);
    fc.AddBytesRead(1, f.clock.Now());  // the first read counts as a window update
    f.clock.Advance(c.since_last_update);
    // 10001 bytes read leave 22767, below the 24576 threshold, so the window moves in each case
    // and only the doubling varies.
    fc.AddBytesRead(10000, f.clock.Now());
    const auto r = fc.MaybeUpdateWindow(f.clock.Now());
    ASSERT_TRUE(r.updated);
    const ByteCount want = c.doubles ? 65536u : 32768u;
    EXPECT_EQ(fc.ReceiveWindowIncrement(), want);
    // The result carries an increment only when auto-tuning raised it; otherwise it is 0 although
    // the window moved.
    EXPECT_EQ(r.increment, c.doubles ? 65536u : 0u);
    EXPECT_EQ(r.offset, 10001u + want);
  }
}

TEST(FlowControllerTest, IncrementCappedAtMaximum) {
  ControllerFixture f;
  f.params->max_receive_stream_window_bytes = 40000;
  f.srtt = 40ms;
  FlowController fc = f.Make(3);
  ByteCount read = 0;
  fc.AddBytesRead(1, f.clock.Now());
  read = 1;
  // Rounds are 10 ms apart, inside the 80 ms limit. The first doubling would give 65536 and is cut
  // to 40000, and later rounds stay there.
  for (int i = 0; i < 4; ++i) {
    f.clock.Advance(10ms);
    const ByteCount n = fc.ReceiveWindow() - read;  // read everything offered
    fc.AddBytesRead(n, f.clock.Now());
    read += n;
    EXPECT_TRUE(fc.MaybeUpdateWindow(f.clock.Now()).updated);
    EXPECT_EQ(fc.ReceiveWindowIncrement(), 40000u);
  }
}

TEST(FlowControllerTest, EnsureMinimumIncrementSkipsNextAutoTuning) {
  ControllerFixture f;
  f.srtt = 40ms;
  FlowController fc = f.Make(3);
  fc.AddBytesRead(1, f.clock.Now());
  fc.EnsureMinimumWindowIncrement(1000);  // not above: nothing
  EXPECT_EQ(fc.ReceiveWindowIncrement(), 32768u);
  fc.EnsureMinimumWindowIncrement(50000);
  EXPECT_EQ(fc.ReceiveWindowIncrement(), 50000u);
  f.clock.Advance(10ms);
  // This update falls within two RTTs and would normally double the increment. The explicit raise
  // to 50000 suppresses that once.
  fc.AddBytesRead(40000, f.clock.Now());
  const auto r = fc.MaybeUpdateWindow(f.clock.Now());
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(fc.ReceiveWindowIncrement(), 50000u);
  // Even the largest request is held to the stream maximum of 16 MiB.
  fc.EnsureMinimumWindowIncrement(UINT64_MAX);
  EXPECT_EQ(fc.ReceiveWindowIncrement(), 16u << 20);
}

TEST(FlowControllerTest, SendWindow) {
  ControllerFixture f;
  FlowController fc = f.Make(3);
  EXPECT_EQ(fc.SendWindowOffset(), 16384u);
  EXPECT_TRUE(fc.UpdateSendWindow(10000));  // below the negotiated window, still taken
  EXPECT_EQ(fc.SendWindowOffset(), 10000u);
  EXPECT_FALSE(fc.UpdateSendWindow(9000));
  EXPECT_EQ(fc.SendWindowOffset(), 10000u);
  // The return value is the growth, which is 0 for the lower offset that follows.
  EXPECT_EQ(fc.UpdateBytesSent(4000), 4000u);
  EXPECT_EQ(fc.UpdateBytesSent(3000), 0u);
  EXPECT_EQ(fc.SendWindowSize(), 6000u);
  // 4000 + 7000 = 11000 bytes sent against a window of 10000.
  fc.AddBytesSent(7000);
  EXPECT_EQ(fc.SendWindowSize(), 0u);  // over the window: 0, never a wrapped value
}

TEST(FlowControllerTest, HighestReceived) {
  ControllerFixture f;
  FlowController fc = f.Make(3);
  EXPECT_EQ(fc.UpdateHighestReceived(100).value(), 100u);
  // Repeating the highest offset is zero growth, not an error; only a smaller one fails.
  EXPECT_EQ(fc.UpdateHighestReceived(100).value(), 0u);
  auto r = fc.UpdateHighestReceived(50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Received a smaller byte offset");
  // The condition must still be recognizable after a caller adds context to the error.
  EXPECT_TRUE(IsFlowControlCondition(r.error().Wrap("stream 3"), FlowControlCondition::kSmallerOffset));
  EXPECT_EQ(fc.HighestReceived(), 100u);
  EXPECT_FALSE(fc.CheckFlowControlViolation());
  // Brings the offset to 32769, one byte over the window.
  fc.IncrementHighestReceived(32768 - 100 + 1);
  EXPECT_TRUE(fc.CheckFlowControlViolation());
}

}  // namespace
}  // namespace rodudo::flowcontrol
