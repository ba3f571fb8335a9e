// A bounded multi-producer queue whose offer never waits.
//
// Any thread may offer; a full queue is reported, never waited on. The consumer waits with
// `AsyncWaitReady`, which only signals that an item (or the close) is there and never takes
// one, so it can race a timer or a cancellation (see wait.h) without losing an item: the winner
// of the race then takes exactly one item with `TryTake`.
#pragma once

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "common/async/waiters.h"

namespace common::async {

enum class OfferResult : uint8_t {
  kOk,
  kFull,    // the queue holds its capacity; the item was not taken
  kClosed,  // the queue was closed; the item was not taken
};

template <typename T>
class BoundedChannel {
 public:
  // `capacity` 0 is treated as 1.
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Appends `value` unless the queue is full or closed; never waits. Any thread. On kFull and
  // kClosed the value is left in `value` (moved from only on kOk).
  OfferResult TryOffer(T& value) {
    {
      std::lock_guard lock(waiters_.mutex());
      if (closed_) return OfferResult::kClosed;
      if (items_.size() >= capacity_) return OfferResult::kFull;
      items_.push_back(std::move(value));
    }
    waiters_.WakeAll();
    return OfferResult::kOk;
  }
  OfferResult TryOffer(T&& value) { return TryOffer(value); }

  // Appends every item of `values` in order, or none of them when they do not all fit or the
  // queue is closed; never waits. Any thread. Items are moved from only on kOk.
  OfferResult TryOfferAll(std::span<T> values) {
    {
      std::lock_guard lock(waiters_.mutex());
      if (closed_) return OfferResult::kClosed;
      if (items_.size() + values.size() > capacity_) return OfferResult::kFull;
      for (T& v : values) items_.push_back(std::move(v));
    }
    waiters_.WakeAll();
    return OfferResult::kOk;
  }

  // Takes the oldest item; none when the queue is empty. Any thread.
  std::optional<T> TryTake() {
    std::lock_guard lock(waiters_.mutex());
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  // Refuses later offers and wakes every waiter; items already queued can still be taken.
  void Close() {
    {
      std::lock_guard lock(waiters_.mutex());
      closed_ = true;
    }
    waiters_.WakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_;
  }
  // Closed and nothing left to take.
  bool Drained() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(waiters_.mutex());
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  // Completes with no error once an item waits or the queue is closed (at once if so already),
  // without taking anything; with operation_aborted when cancelled through its cancellation slot
  // or when the channel is destroyed. A completion may be spurious when another consumer took the
  // item in between. Signature: void(asio::error_code). Start it from the consumer's executor.
  template <typename CompletionToken>
  auto AsyncWaitReady(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code)>(
        [this](auto handler, asio::any_io_executor fallback) {
          waiters_.Park(fallback, std::move(handler), [this] { return closed_ || !items_.empty(); });
        },
        token, asio::system_executor());
  }

  // Waits for and takes one item; none once the queue is closed and drained. Consumer side.
  asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      if (auto v = TryTake()) co_return v;
      if (Closed()) co_return std::nullopt;
      auto [ec] = co_await AsyncWaitReady(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // Parked consumers (for tests).
  size_t Waiters() const { return waiters_.Size(); }

 private:
  const size_t capacity_;
  mutable detail::WaiterList waiters_;
  std::deque<T> items_;  // guarded by waiters_.mutex()
  bool closed_ = false;  // guarded by waiters_.mutex()
};

}  // namespace common::async
