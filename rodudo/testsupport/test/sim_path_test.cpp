/*
 * Checks the discrete-event loop and the simulated link built on it, with exact times and counts
 * where the outcome is fixed and with tolerances where it is random. Each run makes its own loop
 * and path, sends datagrams at one instant and then calls RunUntil, which moves simulated time
 * forward and fires the arrival callbacks. The loss tests compare which datagram numbers go
 * missing, so they also pin how the seed and the two loss models interact.
 */
#include "rodudo/testsupport/sim_path.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace rodudo::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace congestion::literals;

TEST(EventLoopTest, RunsInTimeOrderAndCancels) {
  EventLoop loop;
  const TimePoint t0 = loop.Now();
  std::vector<int> order;
  loop.Schedule(t0 + 2ms, [&] { order.push_back(2); });
  loop.Schedule(t0 + 1ms, [&] {
    order.push_back(1);
    EXPECT_EQ(loop.Now(), t0 + 1ms);
  });
  // Shares its time with 1 and 4, so cancelling it must leave both neighbours in place; the
  // expected order also shows that events due at the same time run in the order they were
  // scheduled.
  const uint64_t id = loop.Schedule(t0 + 1ms, [&] { order.push_back(3); });
  loop.Schedule(t0 + 1ms, [&] { order.push_back(4); });
  loop.Cancel(id);
  loop.RunUntil(t0 + 10ms);
  EXPECT_EQ(order, (std::vector<int>{1, 4, 2}));
  // The clock ends at the requested time, not at the last event (2 ms).
  EXPECT_EQ(loop.Now(), t0 + 10ms);
}

TEST(SimPathTest, SerializesQueuesAndDropsAtTheBuffer) {
  EventLoop loop;
  // 8 Mbit/s: 1000 bytes take 1 ms. Buffer of 2000 bytes behind the one being sent.
  SimPath path(loop, PathConfig{.rate = 8_mbps, .rtt = 20ms, .buffer_bytes = 2000});
  std::vector<std::pair<TimePoint, int>> arrivals;
  path.OnForwardArrival([&](Datagram d) { arrivals.emplace_back(loop.Now(), std::any_cast<int>(d.payload)); });
  const TimePoint t0 = loop.Now();
  EXPECT_TRUE(path.SendForward(Datagram{1000, 1}));
  EXPECT_TRUE(path.SendForward(Datagram{1000, 2}));
  EXPECT_TRUE(path.SendForward(Datagram{1000, 3}));
  EXPECT_FALSE(path.SendForward(Datagram{1000, 4}));  // 2000 bytes already wait
  // The datagram being transmitted does not count: only 2 and 3 wait, 2 x 1000 bytes.
  EXPECT_EQ(path.QueuedBytes(), 2000u);
  loop.RunUntil(t0 + 100ms);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0], std::make_pair(t0 + 11ms, 1));  // 1 ms transmission + 10 ms propagation
  EXPECT_EQ(arrivals[2], std::make_pair(t0 + 13ms, 3));
  EXPECT_EQ(path.Stats().buffer_drops, 1u);
  EXPECT_EQ(path.Stats().MeanQueueDelay(), 1ms);  // 0, 1 and 2 ms
  EXPECT_EQ(path.Stats().P95QueueDelay(), 2ms);
  EXPECT_EQ(path.BusyTimeUntil(t0 + 100ms), 3ms);
  // A time inside the busy stretch cuts it short: of the 3 ms of transmission, 2 ms lie before t0
  // + 2 ms.
  EXPECT_EQ(path.BusyTimeUntil(t0 + 2ms), 2ms);

  // The reverse direction adds half the RTT and no transmission time: 40 bytes at 8 Mbit/s would
  // add 40 us and miss the 10 ms mark.
  bool back = false;
  path.OnReverseArrival([&](Datagram) { back = true; });
  path.SendReverse(Datagram{40, {}});
  loop.RunUntil(loop.Now() + 9ms);
  EXPECT_FALSE(back);
  loop.RunUntil(loop.Now() + 1ms);
  EXPECT_TRUE(back);
}

TEST(SimPathTest, RandomLossIsSeededAndNearItsRate) {
  auto run = [](uint64_t seed) {
    EventLoop loop;
    SimPath path(loop, PathConfig{.rate = 1000_mbps, .rtt = 2ms, .buffer_bytes = 10'000'000, .loss_rate = 0.01,
                                  .seed = seed});
    // 2 MB in all fits the 10 MB buffer, so the buffer refuses nothing and loss comes from the
    // random draw alone.
    for (int i = 0; i < 20000; ++i) path.SendForward(Datagram{100, {}});
    loop.RunUntil(loop.Now() + 1s);
    return path.Stats().random_losses;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
  // 20000 x 0.01 = 200 expected losses with a standard deviation of about 14, so 60 leaves over
  // four deviations.
  EXPECT_NEAR(double(run(5)), 200.0, 60.0);
}

// Sends `count` datagrams numbered 0.. over a fast path with a large buffer; the numbers lost.
std::vector<int> LostNumbers(PathConfig config, int count) {
  EventLoop loop;
  // Overrides the caller's link settings, so only the loss settings and the seed shape the result.
  config.rate = 1000_mbps;
  config.rtt = 2ms;
  config.buffer_bytes = 100'000'000;
  SimPath path(loop, config);
  std::vector<bool> arrived(size_t(count), false);
  path.OnForwardArrival([&](Datagram d) { arrived[size_t(std::any_cast<int>(d.payload))] = true; });
  // A datagram lost at random is still accepted; false is for a full buffer.
  for (int i = 0; i < count; ++i) EXPECT_TRUE(path.SendForward(Datagram{100, i}));
  loop.RunUntil(loop.Now() + 10s);
  std::vector<int> lost;
  for (int i = 0; i < count; ++i) {
    if (!arrived[size_t(i)]) lost.push_back(i);
  }
  // Losses of both models count in random_losses.
  EXPECT_EQ(path.Stats().random_losses, lost.size());
  return lost;
}

TEST(SimPathTest, BurstLossStateMachine) {
  struct Case {
    const char* name;
    BurstLoss burst;
    std::vector<int> lost;  // of datagrams 0..5
  };
  // The state changes before the loss is drawn. In "alternates", datagram 0 enters the bad state
  // and is lost, 1 leaves it and arrives, 2 enters it again.
  const Case cases[] = {
      {"never enters bad", {.enter_bad = 0, .leave_bad = 0, .loss_in_bad = 1}, {}},
      {"bad from the first datagram", {.enter_bad = 1, .leave_bad = 0, .loss_in_bad = 1}, {0, 1, 2, 3, 4, 5}},
      {"alternates", {.enter_bad = 1, .leave_bad = 1, .loss_in_bad = 1}, {0, 2, 4}},
      {"good state loses", {.loss_in_good = 1}, {0, 1, 2, 3, 4, 5}},
      {"bad state loses nothing", {.enter_bad = 1, .leave_bad = 0, .loss_in_bad = 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LostNumbers(PathConfig{.burst_loss = c.burst}, 6), c.lost);
  }
}

TEST(SimPathTest, BurstLossIsSeededAndBursty) {
  // Bad for 5 datagrams on average, entered about once every 100: about 4.8 % lost, in runs.
  auto config = [](uint64_t seed) {
    return PathConfig{.seed = seed, .burst_loss = BurstLoss{.enter_bad = 0.01, .leave_bad = 0.2, .loss_in_bad = 1}};
  };
  constexpr int kCount = 40000;
  const std::vector<int> lost = LostNumbers(config(3), kCount);
  EXPECT_EQ(LostNumbers(config(3), kCount), lost);
  EXPECT_NE(LostNumbers(config(4), kCount), lost);
  // Share of time in the bad state: enter / (enter + leave) = 0.01 / 0.21.
  EXPECT_NEAR(double(lost.size()) / kCount, 0.01 / 0.21, 0.01);
  size_t runs = 0;
  for (size_t i = 0; i < lost.size(); ++i) {
    // A gap in the ascending numbers starts a new run; 4, 5, 9 make two.
    if (i == 0 || lost[i] != lost[i - 1] + 1) ++runs;
  }
  ASSERT_GT(runs, 0u);
  EXPECT_NEAR(double(lost.size()) / double(runs), 5.0, 1.0);
}

TEST(SimPathTest, BurstLossKeepsTheIndependentLosses) {
  // The bursty model draws from a stream of its own: the independent losses stay where they were.
  PathConfig plain{.loss_rate = 0.02, .seed = 9};
  PathConfig both = plain;
  both.burst_loss = BurstLoss{.enter_bad = 0.01, .leave_bad = 0.2, .loss_in_bad = 0.5};
  const std::vector<int> independent = LostNumbers(plain, 20000);
  const std::vector<int> all = LostNumbers(both, 20000);
  // std::includes needs sorted ranges, which LostNumbers gives by collecting in ascending order.
  EXPECT_TRUE(std::includes(all.begin(), all.end(), independent.begin(), independent.end()));
  EXPECT_GT(all.size(), independent.size());
}

TEST(SimPathTest, DefaultBufferIsOneBdp) {
  EventLoop loop;
  SimPath path(loop, PathConfig{.rate = 20_mbps, .rtt = 40ms});
  // With no buffer size given, Config() reports the derived one: 20 Mbit/s x 40 ms = 800,000 bits
  // = 100,000 bytes.
  EXPECT_EQ(path.Config().buffer_bytes, 100'000u);
  EXPECT_EQ(path.BdpBytes(), 100'000u);
}

}  // namespace
}  // namespace rodudo::testsupport
