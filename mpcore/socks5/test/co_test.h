// Coroutine helpers for the SOCKS5 tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>

#include "mpcore/socks5/addr.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Fails the test and leaves the coroutine (gtest's ASSERT_* cannot return from a coroutine).
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace mpcore::socks5::testing {

// Runs `body` on a one-thread context until it ends; other tasks are then abandoned.
inline void RunAsync(const std::function<asio::awaitable<void>(asio::io_context&)>& body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
    ctx.stop();
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(done);
}

template <typename... T>
std::vector<uint8_t> B(T... v) {
  return Bytes(v...);
}

}  // namespace mpcore::socks5::testing
