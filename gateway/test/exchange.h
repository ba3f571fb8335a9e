// Both directions of a relayed stream at once: what a test sends and what comes back.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"

namespace gateway::testing {

// Sends `data` in 64 KiB writes and ends the write side while reading until the end of stream;
// reading gives up after `limit`. The first error of either side is the result.
inline asio::awaitable<common::Result<std::vector<uint8_t>>> Exchange(common::conn::StreamConn& c,
                                                                      std::span<const uint8_t> data,
                                                                      common::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<uint8_t> got;
  std::optional<common::Error> err;
  auto writer = [&]() -> asio::awaitable<void> {
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min<size_t>(64 << 10, data.size() - off);
      auto w = co_await c.Write(data.subspan(off, n));
      if (!w.ok()) {
        err = *w.error;
        co_return;
      }
      off += n;
    }
    (void)c.CloseWrite();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = co_await c.Read(buf);
      if (!r) {
        if (!r.error().Is(common::ErrorKind::kEndOfInput)) err = r.error();
        co_return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
  };
  c.SetReadDeadline(common::MonoTime::now() + limit);
  co_await (writer() && reader());
  if (err) co_return std::unexpected(*err);
  co_return got;
}

}  // namespace gateway::testing
