#include "rodudo/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace rodudo {
namespace {

TEST(SizeClassPoolTest, AllocSizes) {
  const std::pair<size_t, size_t> cases[] = {
      {1, 2048}, {2048, 2048}, {2049, 4096}, {65536, 65536}, {65537, 65537}, {100000, 100000},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    SizeClassPool pool;
    EXPECT_EQ(pool.AllocBuffer(n).size(), want);
  }
}

TEST(SizeClassPoolTest, FreedBuffersGoToTheLargestClassNotAboveTheirCapacity) {
  SizeClassPool pool;
  pool.FreeBuffer(ByteBuffer(3000));
  EXPECT_EQ(pool.FreeCount(0), 1u);
  EXPECT_EQ(pool.AllocBuffer(2048).size(), 3000u);  // the 3000-byte buffer comes back whole
  pool.FreeBuffer(ByteBuffer(65537));
  EXPECT_EQ(pool.FreeCount(5), 1u);
  pool.FreeBuffer(ByteBuffer(1000));  // under the smallest class: kept nowhere
  for (size_t i = 0; i < SizeClassPool::kClassSizes.size(); ++i) EXPECT_EQ(pool.FreeCount(i), i == 5 ? 1u : 0u);
}

TEST(SizeClassPoolTest, FreeListsAreCapped) {
  SizeClassPool pool(3);
  for (int i = 0; i < 10; ++i) pool.FreeBuffer(ByteBuffer(4096));
  EXPECT_EQ(pool.FreeCount(1), 3u);
}

TEST(PacketBufferPoolTest, BuffersComeBackEmptyAndTheFreeListIsCapped) {
  PacketBufferPool pool(2);
  ByteBuffer a = pool.Get();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 1452u);
  a.resize(100);
  pool.Put(std::move(a));
  ByteBuffer b = pool.Get();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 1452u);
  for (int i = 0; i < 5; ++i) pool.Put(pool.Get());
  pool.Put(std::move(b));
  pool.Put(pool.Get());
  EXPECT_LE(pool.FreeCount(), 2u);
}

TEST(PacketBufferDeathTest, BookkeepingFaultsStopTheProcess) {
  PacketBufferPool pool;
  EXPECT_DEATH(pool.Put(ByteBuffer(10)), "putPacketBuffer called with packet of wrong size!");
  EXPECT_DEATH(
      {
        PacketBuffer p(pool, pool.Get());
        p.Split();
        p.Release();
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(
      {
        PacketBuffer p(pool, pool.Get());
        p.Decrement();
        p.Decrement();
      },
      "negative packetBuffer refCount");
}

#if defined(__SANITIZE_ADDRESS__)
// A holder that still touches a buffer after handing it back (a received datagram used after
// the session gave it back, say) is stopped by the address sanitizer; the buffer is whole again
// once Get hands it out.
TEST(PacketBufferDeathTest, ABufferHandedBackCannotBeTouchedUntilItIsTakenAgain) {
  PacketBufferPool pool;
  ByteBuffer b = pool.Get();
  b.assign(100, 1);
  volatile uint8_t* stale = b.data();
  pool.Put(std::move(b));
  EXPECT_DEATH(stale[10] = 2, "use-after-poison");
  EXPECT_DEATH((void)stale[1451], "use-after-poison");
  ByteBuffer again = pool.Get();
  EXPECT_EQ(again.data(), stale);
  again.assign(PacketBufferPool::kBufferSize, 7);
  EXPECT_EQ(again.back(), 7);
}
#endif

TEST(PacketBufferTest, MaybeReleaseWaitsForTheLastHolder) {
  PacketBufferPool pool;
  PacketBuffer p(pool, pool.Get());
  p.Split();
  p.Decrement();
  p.MaybeRelease();  // one holder left: nothing
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(p.Data.capacity(), 1452u);
  p.Release();
  EXPECT_EQ(pool.FreeCount(), 1u);
}

// Lends `take` buffers of the pool's free list and takes them back, then trims.
size_t PeriodThenTrim(PacketBufferPool& pool, size_t take) {
  std::vector<ByteBuffer> lent;
  for (size_t i = 0; i < take; ++i) lent.push_back(pool.Get());
  for (auto& b : lent) pool.Put(std::move(b));
  pool.Trim();
  return pool.FreeCount();
}

// A burst fills the free list; each trim gives back half of what went untaken over the whole
// period before it, so an idle list halves, a list in steady use settles on what it lends, and a
// burst that comes again keeps its buffers.
TEST(PacketBufferPoolTest, TrimGivesBackWhatABurstLeftIdle) {
  struct Case {
    const char* name;
    std::vector<size_t> takes;  // buffers lent in each period
    std::vector<size_t> free_after;
  };
  const Case cases[] = {
      {"idle after the burst", {0, 0, 0, 0}, {1000, 500, 250, 125}},
      {"ten in use every period", {10, 10, 10, 10}, {1000, 505, 257, 133}},
      {"the burst comes again", {0, 1000, 1000, 0}, {1000, 1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBufferPool pool;
    std::vector<ByteBuffer> burst;
    for (int i = 0; i < 1000; ++i) burst.push_back(pool.Get());
    for (auto& b : burst) pool.Put(std::move(b));
    std::vector<size_t> got;
    for (size_t take : c.takes) got.push_back(PeriodThenTrim(pool, take));
    EXPECT_EQ(got, c.free_after);
  }
  // In the long run an idle list empties and a busy one keeps exactly what it lends.
  PacketBufferPool idle, busy;
  for (PacketBufferPool* p : {&idle, &busy}) {
    std::vector<ByteBuffer> burst;
    for (int i = 0; i < 1000; ++i) burst.push_back(p->Get());
    for (auto& b : burst) p->Put(std::move(b));
  }
  for (int i = 0; i < 30; ++i) {
    PeriodThenTrim(idle, 0);
    EXPECT_GE(PeriodThenTrim(busy, 10), 10u);
  }
  EXPECT_EQ(idle.FreeCount(), 0u);
  EXPECT_EQ(busy.FreeCount(), 10u);
}

TEST(SizeClassPoolTest, TrimWorksOnEachClassApart) {
  SizeClassPool pool;
  for (int i = 0; i < 8; ++i) pool.FreeBuffer(ByteBuffer(4096));
  for (int i = 0; i < 2; ++i) pool.FreeBuffer(ByteBuffer(2048));
  std::vector<size_t> idle, busy;
  for (int period = 0; period < 4; ++period) {
    ByteBuffer a = pool.AllocBuffer(2048), b = pool.AllocBuffer(2048);
    pool.FreeBuffer(std::move(a));
    pool.FreeBuffer(std::move(b));
    pool.Trim();
    idle.push_back(pool.FreeCount(1));
    busy.push_back(pool.FreeCount(0));
  }
  EXPECT_EQ(idle, (std::vector<size_t>{8, 4, 2, 1}));
  EXPECT_EQ(busy, (std::vector<size_t>{2, 2, 2, 2}));
}

}  // namespace
}  // namespace rodudo
