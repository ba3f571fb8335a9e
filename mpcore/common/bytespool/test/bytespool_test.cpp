/*
 * Checks the pool through its public calls: which class a request or a freed buffer lands in, how
 * many buffers a class keeps, and that concurrent use and Lease return what they borrow. Nearly
 * every check reads a buffer's size or FreeCount. Tests use local pools rather than Default(), so
 * counts start at zero and no test sees another's buffers.
 */
#include "mpcore/common/bytespool/bytespool.h"

#include <gtest/gtest.h>

#include <thread>

namespace mpcore::bytespool {
namespace {

TEST(BytesPoolTest, AllocPicksTheSmallestClassThatFits) {
  struct Case {
    const char* name;
    int64_t request;
    size_t size;
  };
  const Case cases[] = {
      {.name = "negative", .request = -5, .size = 512},
      {.name = "zero", .request = 0, .size = 512},
      {.name = "512", .request = 512, .size = 512},
      {.name = "513", .request = 513, .size = 1024},
      {.name = "4097", .request = 4097, .size = 8192},
      {.name = "65536", .request = 65536, .size = 65536},
      {.name = "65537 is made to measure", .request = 65537, .size = 65537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    Buffer b = pool.Alloc(c.request);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(b.size(), b.capacity());
  }
}

TEST(BytesPoolTest, FreeFilesABufferUnderTheLargestClassNotAboveItsCapacity) {
  struct Case {
    const char* name;
    size_t capacity;
    int free_class;     // -1: dropped
    int64_t realloc;    // a later request that gets the buffer back
  };
  const Case cases[] = {
      {.name = "100 bytes are dropped", .capacity = 100, .free_class = -1, .realloc = 0},
      {.name = "1000 bytes land in 512", .capacity = 1000, .free_class = 0, .realloc = 300},
      {.name = "65537 bytes land in 65536", .capacity = 65537, .free_class = 7, .realloc = 40000},
      {.name = "1 MiB lands in 65536", .capacity = 1 << 20, .free_class = 7, .realloc = 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    Buffer b(c.capacity);
    pool.Free(std::move(b));
    // The index is cast to int so that a free_class of -1 equals no class, which makes a dropped
    // buffer expect zero everywhere.
    for (size_t i = 0; i < kClassCount; ++i) EXPECT_EQ(pool.FreeCount(i), static_cast<int>(i) == c.free_class ? 1u : 0u);
    if (c.free_class >= 0) {
      // Each realloc size rounds up to free_class: 300 takes class 0 and 40000 takes class 7, so
      // the request must find the buffer just filed.
      Buffer again = pool.Alloc(c.realloc);
      EXPECT_EQ(again.size(), c.capacity);  // handed out at its full capacity
      EXPECT_EQ(pool.FreeCount(static_cast<size_t>(c.free_class)), 0u);
    }
  }
}

TEST(BytesPoolTest, AShrunkBufferComesBackAtFullCapacity) {
  Pool pool;
  Buffer b = pool.Alloc(2000);
  b.resize(10);
  pool.Free(std::move(b));
  // 2000 and 1500 both round up to 2048. Shrinking to 10 leaves the capacity at 2048, and Free
  // goes by capacity, so the buffer returns to the same class.
  EXPECT_EQ(pool.Alloc(1500).size(), 2048u);
}

TEST(BytesPoolTest, FreeListsAreCapped) {
  Pool pool;
  const size_t limit = Pool::FreeLimit(7);
  EXPECT_EQ(limit, 64u);
  // The last ten buffers meet a full class and are dropped, so the count stays at 64.
  for (size_t i = 0; i < limit + 10; ++i) pool.Free(Buffer(65536));
  EXPECT_EQ(pool.FreeCount(7), limit);
  EXPECT_EQ(Pool::FreeLimit(0), (4u << 20) / 512);
}

TEST(BytesPoolTest, ConcurrentAllocAndFreeKeepEveryBufferWhole) {
  Pool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        Buffer b = pool.Alloc(512 << (i % 8));
        b[0] = static_cast<uint8_t>(t);
        b.back() = static_cast<uint8_t>(t);
        pool.Free(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread holds one buffer at a time, and a new one is made only when the class has none
  // free, so at most four of a class ever exist.
  for (size_t i = 0; i < kClassCount; ++i) EXPECT_LE(pool.FreeCount(i), 4u);
}

TEST(BytesPoolTest, LeaseGivesTheBufferBack) {
  Pool pool;
  { Lease l(20480, pool); EXPECT_EQ(l.size(), 32768u); }
  // 20480 lies between 16384 and 32768, so the lease drew from class 6 (512 << 6); the inner scope
  // has ended, so its destructor has run.
  EXPECT_EQ(pool.FreeCount(6), 1u);
}

}  // namespace
}  // namespace mpcore::bytespool
