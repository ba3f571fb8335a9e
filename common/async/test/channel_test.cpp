#include "common/async/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/async/test/run.h"

namespace common::async {
namespace {

TEST(BoundedChannelTest, OfferReportsFullAndClosedWithoutTakingTheItem) {
  BoundedChannel<std::string> ch(2);
  EXPECT_EQ(ch.TryOffer(std::string("a")), OfferResult::kOk);
  EXPECT_EQ(ch.TryOffer(std::string("b")), OfferResult::kOk);
  std::string c = "c";
  EXPECT_EQ(ch.TryOffer(c), OfferResult::kFull);
  EXPECT_EQ(c, "c");  // still the caller's
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(*ch.TryTake(), "a");
  ch.Close();
  EXPECT_EQ(ch.TryOffer(c), OfferResult::kClosed);
  EXPECT_EQ(c, "c");
  EXPECT_FALSE(ch.Drained());  // "b" is still there to take
  EXPECT_EQ(*ch.TryTake(), "b");
  EXPECT_TRUE(ch.Drained());
  EXPECT_FALSE(ch.TryTake().has_value());
}

TEST(BoundedChannelTest, ZeroCapacityHoldsOne) {
  BoundedChannel<int> ch(0);
  EXPECT_EQ(ch.TryOffer(1), OfferResult::kOk);
  EXPECT_EQ(ch.TryOffer(2), OfferResult::kFull);
}

TEST(BoundedChannelTest, ReceiveWaitsForAnOfferAndEndsAtCloseAfterTheLastItem) {
  asio::io_context io;
  BoundedChannel<int> ch(4);
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await ch.Receive()) got.push_back(*v);
    ended = true;
  }, asio::detached);
  io.poll();
  EXPECT_EQ(ch.Waiters(), 1u);
  ASSERT_EQ(ch.TryOffer(1), OfferResult::kOk);
  ASSERT_EQ(ch.TryOffer(2), OfferResult::kOk);
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  ASSERT_EQ(ch.TryOffer(3), OfferResult::kOk);
  ch.Close();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ch.Waiters(), 0u);
}

TEST(BoundedChannelTest, OffersFromOtherThreadsAllArrive) {
  asio::io_context io;
  BoundedChannel<int> ch(64);
  constexpr int kThreads = 4, kEach = 2000;
  long sum = 0;
  int count = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (count < kThreads * kEach) {
      auto v = co_await ch.Receive();
      if (!v) break;
      sum += *v;
      ++count;
    }
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ch] {
      for (int i = 1; i <= kEach;) {
        if (ch.TryOffer(i) == OfferResult::kOk) ++i;
        else std::this_thread::yield();
      }
    });
  }
  std::thread runner([&] { io.run(); });
  for (auto& t : threads) t.join();
  runner.join();
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_EQ(sum, long(kThreads) * kEach * (kEach + 1) / 2);
}

// A consumer thread whose io_context ends right after the close wakes it: the closing thread
// must not hold the last reference to the consumer's parked waiter (its timer belongs to the
// io_context that is gone by then).
TEST(BoundedChannelTest, CloseFromAnotherThreadWhileTheConsumerEndsItsContext) {
  for (int round = 0; round < 200; ++round) {
    BoundedChannel<int> ch(4);
    std::atomic<bool> parked{false};
    std::thread consumer([&] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            parked = true;
            while (co_await ch.Receive()) {
            }
          },
          asio::detached);
      io.run();
    });
    while (!parked.load() || ch.Waiters() == 0) std::this_thread::yield();
    ch.Close();
    consumer.join();
  }
}

}  // namespace
}  // namespace common::async

namespace common::async {
namespace {

TEST(BoundedChannelTest, OfferAllIsAllOrNothing) {
  BoundedChannel<int> ch(4);
  std::vector<int> three = {1, 2, 3};
  EXPECT_EQ(ch.TryOfferAll(std::span(three)), OfferResult::kOk);
  std::vector<int> two = {4, 5};
  EXPECT_EQ(ch.TryOfferAll(std::span(two)), OfferResult::kFull);
  EXPECT_EQ(ch.Size(), 3u);
  std::vector<int> one = {4};
  EXPECT_EQ(ch.TryOfferAll(std::span(one)), OfferResult::kOk);
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(*ch.TryTake(), want);
}

// A reader that holds the only reference to its channel and is still parked when its context goes
// is destroyed with the context: its frame, the channel and all they hold are freed. A parked
// waiter that the context does not know of would keep them alive for ever (a leak at exit).
TEST(BoundedChannelTest, AReaderStillParkedWhenItsContextGoesIsDestroyedWithIt) {
  struct Owner {
    explicit Owner(std::shared_ptr<bool> f) : flag(std::move(f)) {}
    ~Owner() { *flag = true; }
    BoundedChannel<int> ch{1};
    std::shared_ptr<bool> flag;
  };
  auto destroyed = std::make_shared<bool>(false);
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(destroyed);
    asio::co_spawn(io, [owner]() -> asio::awaitable<void> { (void)co_await owner->ch.Receive(); }, asio::detached);
    io.poll();
    EXPECT_EQ(owner->ch.Waiters(), 1u);
    owner.reset();  // the parked reader holds the last reference
    io.poll();
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed) << "the parked reader outlived its context";
}

}  // namespace
}  // namespace common::async
