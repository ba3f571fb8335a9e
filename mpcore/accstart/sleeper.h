// The waits between start retries, behind a seam so tests run them on virtual time.
#pragma once

#include <cstddef>  // first: the allocator settings of the asio headers depend on it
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
