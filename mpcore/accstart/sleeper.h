// The waits between start retries, behind a seam so tests run them on virtual time.
#pragma once

// clang-format off
// A standard header first: the asio headers choose their allocator by what it defines.
#include <cstddef>
// clang-format on

#include <asio/awaitable.hpp>

#include "common/async/cancel.h"
#include "common/clock.h"

namespace mpcore::accstart {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d` on the caller's executor; false when `cancel` came first.
  virtual asio::awaitable<bool> Sleep(common::Duration d, const common::async::CancelToken& cancel) = 0;
};

// Waits on a steady timer.
class SteadySleeper final : public Sleeper {
 public:
  asio::awaitable<bool> Sleep(common::Duration d, const common::async::CancelToken& cancel) override;
};

}  // namespace mpcore::accstart
