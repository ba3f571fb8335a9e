// The link model on virtual time: rate, queue, delay, jitter, loss, burst loss and blackhole.
#include "tools/linkemu/link_core.h"

#include <gtest/gtest.h>

#include <vector>

namespace linkemu {
namespace {

using namespace std::chrono_literals;

constexpr TimePoint kStart{std::chrono::seconds(100)};

Settings With(auto f) {
  Settings s;
  f(s);
  return s;
}

// Offers `n` frames of `bytes`, `gap` apart, and returns the release time of each accepted
// frame in offer order (nullopt for a dropped one).
std::vector<std::optional<TimePoint>> Feed(LinkCore& core, int n, uint32_t bytes, Duration gap,
                                           TimePoint start = kStart) {
  std::vector<std::optional<TimePoint>> release(static_cast<size_t>(n));
  std::vector<LinkCore::Released> out;
  TimePoint now = start;
  auto drain = [&](TimePoint until) {
    while (auto next = core.NextRelease()) {
      if (*next > until) break;
      out.clear();
      core.Release(*next, out);
      for (auto& r : out) release[r.handle] = r.send ? std::optional(*next) : std::nullopt;
    }
  };
  for (int i = 0; i < n; ++i, now += gap) {
    drain(now);
    core.Offer(now, bytes, uint32_t(i));
  }
  drain(TimePoint::max());
  return release;
}

void ExpectBalanced(const LinkCore& core) {
  const Counters& c = core.counters();
  EXPECT_EQ(c.in_frames, c.out_frames + c.Dropped() + core.held());
}

TEST(LinkCoreTest, RateSpacesFramesByTheirSerializationTime) {
  LinkCore core(1, kStart);
  core.Apply(kStart, With([](Settings& s) { s.rate_bps = 10'000'000; }));
  // 1250 bytes at 10 Mbit/s take 1 ms; the full bucket lets the first frame through at once.
  auto rel = Feed(core, 5, 1250, 0ns);
  ASSERT_TRUE(rel[0] && rel[4]);
  EXPECT_EQ(*rel[0], kStart);
  for (size_t i = 2; i < rel.size(); ++i) EXPECT_NEAR(double((*rel[i] - *rel[i - 1]).count()), 1e6, 2);
  // A sender at the rate is never delayed by more than one frame time.
  LinkCore paced(1, kStart);
  paced.Apply(kStart, With([](Settings& s) { s.rate_bps = 10'000'000; }));
  auto p = Feed(paced, 100, 1250, 1ms);
  for (size_t i = 0; i < p.size(); ++i) {
    ASSERT_TRUE(p[i]);
    EXPECT_LE(*p[i] - (kStart + i * 1ms), 1ms);
  }
  ExpectBalanced(paced);
}

TEST(LinkCoreTest, FullQueueDropsTheTailAndDrainsAtTheRate) {
  LinkCore core(1, kStart);
  core.Apply(kStart, With([](Settings& s) {
               s.rate_bps = 10'000'000;
               s.queue_bytes = 5000;
             }));
  int accepted = 0;
  for (uint32_t i = 0; i < 10; ++i) accepted += core.Offer(kStart, 1250, i);
  // One frame goes out on the bucket's tokens; four (4736 bytes waiting) fit the queue.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(core.counters().drop_queue, 5u);
  // Two frame times later there is room for two frames more, but not three.
  const TimePoint later = kStart + 2ms;
  EXPECT_TRUE(core.Offer(later, 1250, 10));
  EXPECT_TRUE(core.Offer(later, 1250, 11));
  EXPECT_FALSE(core.Offer(later, 1250, 12));
  ExpectBalanced(core);
}

TEST(LinkCoreTest, DelayAndJitterKeepOrderUnlessReorderingIsOn) {
  struct Case {
    const char* name;
    bool reorder;
  };
  for (const Case c : {Case{"in order", false}, Case{"reordering", true}}) {
    SCOPED_TRACE(c.name);
    LinkCore core(7, kStart);
    core.Apply(kStart, With([&](Settings& s) {
                 s.delay = 10ms;
                 s.jitter = 5ms;
                 s.reorder = c.reorder;
               }));
    auto rel = Feed(core, 2000, 100, 100us);
    int inversions = 0;
    for (size_t i = 0; i < rel.size(); ++i) {
      ASSERT_TRUE(rel[i]);
      const Duration d = *rel[i] - (kStart + i * 100us);
      EXPECT_GE(d, 5ms);
      EXPECT_LE(d, 15ms);
      if (i > 0 && *rel[i] < *rel[i - 1]) ++inversions;
    }
    if (c.reorder)
      EXPECT_GT(inversions, 100);
    else
      EXPECT_EQ(inversions, 0);
  }
  // Without jitter the delay is exact.
  LinkCore plain(1, kStart);
  plain.Apply(kStart, With([](Settings& s) { s.delay = 30ms; }));
  auto rel = Feed(plain, 10, 1400, 1ms);
  for (size_t i = 0; i < rel.size(); ++i) EXPECT_EQ(*rel[i], kStart + i * 1ms + 30ms);
}

TEST(LinkCoreTest, RandomLossHitsItsRateAndRepeatsForASeed) {
  auto pattern = [](uint64_t seed) {
    LinkCore core(seed, kStart);
    core.Apply(kStart, With([](Settings& s) { s.loss = 0.01; }));
    auto rel = Feed(core, 100'000, 100, 10us);
    std::vector<bool> lost;
    for (auto& r : rel) lost.push_back(!r.has_value());
    EXPECT_EQ(core.counters().drop_loss, size_t(std::count(lost.begin(), lost.end(), true)));
    ExpectBalanced(core);
    return lost;
  };
  const auto a = pattern(42), b = pattern(42), c = pattern(43);
  const double rate = double(std::count(a.begin(), a.end(), true)) / double(a.size());
  EXPECT_NEAR(rate, 0.01, 0.001) << "seed 42";
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(LinkCoreTest, BurstLossComesInRunsOfTheExpectedLength) {
  LinkCore core(3, kStart);
  // Stationary bad share p/(p+r) = 1/26 with every frame lost there; runs last 1/r = 4 frames.
  core.Apply(kStart, With([](Settings& s) { s.burst_loss = BurstLoss{0.01, 0.25, 1.0, 0.0}; }));
  auto rel = Feed(core, 200'000, 100, 10us);
  size_t lost = 0, runs = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i]) continue;
    ++lost;
    if (i == 0 || rel[i - 1]) ++runs;
  }
  EXPECT_NEAR(double(lost) / double(rel.size()), 1.0 / 26, 0.005) << "seed 3";
  EXPECT_NEAR(double(lost) / double(runs), 4.0, 0.4) << "seed 3";
  EXPECT_EQ(core.counters().drop_burst, lost);
  EXPECT_EQ(core.counters().drop_loss, 0u);
}

TEST(LinkCoreTest, BlackholeDropsNewAndHeldFramesAndOffRestores) {
  LinkCore core(1, kStart);
  core.Apply(kStart, With([](Settings& s) { s.delay = 50ms; }));
  ASSERT_TRUE(core.Offer(kStart, 100, 0));
  ASSERT_TRUE(core.Offer(kStart + 1ms, 100, 1));
  core.Apply(kStart + 2ms, With([](Settings& s) {
               s.delay = 50ms;
               s.blackhole = true;
             }));
  EXPECT_FALSE(core.Offer(kStart + 3ms, 100, 2));
  std::vector<LinkCore::Released> out;
  core.Release(kStart + 60ms, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].send);
  EXPECT_FALSE(out[1].send);
  EXPECT_EQ(core.counters().drop_blackhole, 3u);
  EXPECT_EQ(core.counters().out_frames, 0u);
  core.Apply(kStart + 70ms, With([](Settings& s) { s.delay = 50ms; }));
  ASSERT_TRUE(core.Offer(kStart + 70ms, 100, 3));
  out.clear();
  core.Release(kStart + 120ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].send);
  ExpectBalanced(core);
}

TEST(LinkCoreTest, ChangedSettingsApplyToLaterFramesWithoutReordering) {
  LinkCore core(1, kStart);
  core.Apply(kStart, With([](Settings& s) { s.delay = 60ms; }));
  ASSERT_TRUE(core.Offer(kStart, 100, 0));
  core.Apply(kStart + 1ms, With([](Settings& s) { s.delay = 10ms; }));
  ASSERT_TRUE(core.Offer(kStart + 1ms, 100, 1));
  ASSERT_TRUE(core.Offer(kStart + 100ms, 100, 2));
  std::vector<LinkCore::Released> out;
  core.Release(kStart + 60ms, out);
  // The second frame waits behind the first instead of overtaking it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].handle, 0u);
  EXPECT_EQ(out[1].handle, 1u);
  EXPECT_EQ(core.NextRelease(), kStart + 110ms);
  // Going from a limited rate with a backlog to no limit does not release early frames late.
  core.Apply(kStart + 200ms, With([](Settings& s) { s.rate_bps = 1'000'000; }));
  for (uint32_t i = 10; i < 15; ++i) ASSERT_TRUE(core.Offer(kStart + 200ms, 1250, i));
  core.Apply(kStart + 200ms, Settings{});
  ASSERT_TRUE(core.Offer(kStart + 201ms, 1250, 20));
  out.clear();
  core.Release(TimePoint::max(), out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().handle, 20u);
  ExpectBalanced(core);
}

TEST(LinkCoreTest, DropsCountedByTheCallerKeepTheBalance) {
  LinkCore core(1, kStart);
  core.CountDrop(DropCause::kOversize, 9000);
  core.CountDrop(DropCause::kOverflow, 100);
  ASSERT_TRUE(core.Offer(kStart, 100, 0));
  std::vector<LinkCore::Released> out;
  core.Release(kStart, out);
  core.CountDrop(DropCause::kSend, 100);
  const Counters& c = core.counters();
  EXPECT_EQ(c.in_frames, 3u);
  EXPECT_EQ(c.in_bytes, 9200u);
  EXPECT_EQ(c.out_frames, 0u);
  EXPECT_EQ(c.drop_send + c.drop_oversize + c.drop_overflow, 3u);
  ExpectBalanced(core);
}

}  // namespace
}  // namespace linkemu
