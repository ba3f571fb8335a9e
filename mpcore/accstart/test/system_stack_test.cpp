/*
 * Checks the per-child tunnel address arithmetic, the refusal of stack names the system starter
 * does not take, and the error from a failing ip command. The coroutine tests go through RunCo,
 * which drives one awaitable to its end on a private io_context.
 */
#include "mpcore/accstart/system_stack.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mpcore/testing/direct_handler.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::accstart {
namespace {

template <typename T>
T RunCo(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  // run() returns once the coroutine and its completion handler are done, so out is filled before
  // it is read.
  io.run();
  return std::move(*out);
}

TEST(SystemStackTest, EachChildHasAPrefixOfItsOwn) {
  struct Case {
    int index;
    const char* want;
  } cases[] = {{0, "198.18.0.1/30"}, {1, "198.18.0.5/30"}, {2, "198.18.0.9/30"}, {3, "198.18.0.13/30"},
               {64, "198.18.1.1/30"}};
  // Each index moves on by one /30, four addresses: index 64 gives 64 * 4 = 256, which carries
  // into the third octet as 198.18.1.1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(AllocIPAddr4Tun(c.index), c.want);
  }
}

TEST(SystemStackTest, OnlyTheSystemStackStartsHere) {
  for (const char* stack : {"System", "gvisor", ""}) {
    SCOPED_TRACE(stack);
    SystemTunstackStarter starter;
    ::mpcore::testing::DirectHandler handler;
    TunstackSettings settings;
    settings.Stack = stack;
    // Nothing runs this io_context, so the refusal must come without work on the executor passed
    // in.
    asio::io_context io;
    auto r = RunCo(starter.Start(io.get_executor(), handler, settings, "mp_tun_x", 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unsupported stack ") + stack);
  }
}

TEST(SystemStackTest, FailedIpCommandIsReported) {
  auto r = RunCo(RunIPCmd({"no-such-object"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exit status"), std::string::npos) << r.error().message();
  EXPECT_TRUE(RunCo(RunIPCmd({"-V"})));
}

}  // namespace
}  // namespace mpcore::accstart
