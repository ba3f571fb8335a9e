#include "rodudo/buffer_pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rodudo
