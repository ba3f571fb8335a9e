#include "common/async/heap_trim.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

namespace common::async {
namespace {

// The trimmer runs on its period, and once stopped (from another thread, as an owner's
// destructor does) it leaves the loop with nothing to wait for.
TEST(HeapTrimmerTest, TrimsOnItsPeriodUntilStopped) {
  asio::io_context io;
  std::atomic<int> calls{0};
  HeapTrimmer trimmer(io.get_executor(), std::chrono::milliseconds(5), [&] { ++calls; });
  std::thread loop([&] { io.run(); });
  while (calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  trimmer.Stop();
  loop.join();  // returns only when no work is left
  const int after = calls;
  io.restart();
  io.run();
  EXPECT_EQ(calls, after);
}

// Stopped before its loop ever ran: it never trims and leaves no work behind.
TEST(HeapTrimmerTest, StoppedBeforeTheLoopRuns) {
  asio::io_context io;
  int calls = 0;
  {
    HeapTrimmer trimmer(io.get_executor(), std::chrono::milliseconds(1), [&] { ++calls; });
  }
  io.run();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace common::async
