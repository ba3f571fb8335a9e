#include "rodudo/send_queue.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace rodudo {
namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

void SendQueue::Send(PacketBuffer buffer) {
  if (ended_) {
    Free(buffer);
    return;
  }
  switch (queue_.TryOffer(buffer)) {
    case common::async::OfferResult::kOk:
      return;
    case common::async::OfferResult::kFull:
      block_count_.fetch_add(1, std::memory_order_relaxed);
      Free(buffer);
      return;
    case common::async::OfferResult::kClosed:
      Free(buffer);
      return;
  }
}

asio::awaitable<void> SendQueue::Run() {
  running_ = true;
  std::vector<PacketBuffer>& batch = batch_;
  batch.reserve(1 + kMaxExtraPerBatch);
  for (;;) {
    auto first = queue_.TryTake();
    if (!first) {
      if (queue_.Closed()) break;  // closing and drained
      auto [ec] = co_await queue_.AsyncWaitReady(kAsTuple);
      if (ec) break;
      continue;
    }
    if (Disabled()) {
      ++discarded_datagrams_;
      Free(*first);
      owner_.OnAvailable();
      continue;
    }
    batch.clear();
    batch.push_back(std::move(*first));
    // Everything that waits joins, up to the batch limit: one system call carries the whole run
    // the session queued in its pass.
    for (size_t extra = 0; extra < kMaxExtraPerBatch; ++extra) {
      auto next = queue_.TryTake();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    // One batched send; after a partial send wait for writability and send the rest.
    const Endpoint to = conn_.RemoteAddr();  // once per batch
    msgs_.clear();
    for (const auto& b : batch) msgs_.push_back(OutMessage{b.Data, to});
    ++batches_;
    size_t done = 0;
    while (done < msgs_.size()) {
      SendOutcome out = conn_.WriteBatch(std::span(msgs_).subspan(done));
      uint64_t bytes = 0;
      for (size_t i = done; i < done + out.sent; ++i) bytes += msgs_[i].data.size() + kHeaderBytes;
      if (bytes) owner_.AddTxBytes(bytes);
      done += out.sent;
      if (out.error) {
        // Only a hard error ends the batch; what the kernel did not take counts as failed.
        failed_datagrams_ += msgs_.size() - done;
        owner_.OnWriteError(*out.error);
        break;
      }
      if (!out.would_block) break;
      auto [ec] = co_await conn_.Socket().async_wait(asio::socket_base::wait_write, kAsTuple);
      if (ec) {
        failed_datagrams_ += msgs_.size() - done;
        owner_.OnWriteError(common::Error("wait for writable socket: " + ec.message()));
        break;
      }
    }
    for (auto& b : batch) Free(b);
    batch.clear();
    owner_.OnAvailable();
  }
  ended_ = true;
  running_ = false;
  stopped_.Close();
}

asio::awaitable<void> SendQueue::Close() {
  queue_.Close();
  if (!running_ && !ended_) {
    ended_ = true;
    while (auto b = queue_.TryTake()) Free(*b);
    stopped_.Close();
    co_return;
  }
  co_await stopped_.Receive();
}

}  // namespace rodudo
