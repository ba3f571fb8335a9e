// The send queue of one path: a bounded queue of packed packets and a writer that takes them
// off in batches (everything waiting, up to 64) and writes each batch with one batched send to
// the path's current remote address.
//
// The queue lives on the session strand (D4): `Send`, `WouldBlock` and `Disable` are called by
// the session, `Run` is a coroutine on the same strand, `Close` by the path when it ends. Nothing
// blocks the strand: a full socket makes the writer wait for writability and send the rest.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/async/channel.h"
#include "common/error.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/udp_conn.h"

namespace rodudo {

// What the queue reports to its path and session.
class SendQueueOwner {
 public:
  virtual ~SendQueueOwner() = default;
  // A hard write error ended a batch (the session's maybeSignalPathFailedOnWriteError).
  virtual void OnWriteError(const common::Error& error) = 0;
  // Bytes of datagrams the kernel took, each with 28 bytes of IPv4 and UDP headers.
  virtual void AddTxBytes(uint64_t bytes) = 0;
  // Room was made in the queue (after every batch or released buffer).
  virtual void OnAvailable() {}
};

class SendQueue {
 public:
  static constexpr size_t kCapacity = 1000;
  // Further buffers a batch may take after its first one: a batch fills one batched send.
  static constexpr size_t kMaxExtraPerBatch = kMaxBatch - 1;
  static constexpr uint64_t kHeaderBytes = 28;

  // `conn` and `owner` must outlive the queue.
  SendQueue(UdpConn& conn, SendQueueOwner& owner) : conn_(conn), owner_(owner) {}

  // Queues `buffer` without waiting. When the queue is full it is released and counted in
  // BlockStats; after the writer has ended it is released uncounted. The queue owns the buffer
  // from here on and returns its bytes to their pool when done.
  void Send(PacketBuffer buffer);
  void Send(std::unique_ptr<PacketBuffer> buffer) {
    if (buffer) Send(std::move(*buffer));
  }
  // True when exactly kCapacity buffers wait.
  bool WouldBlock() const { return queue_.Size() >= kCapacity; }
  // From now on taken buffers are released unwritten (and not counted as sent).
  void Disable() { disabled_.store(true, std::memory_order_relaxed); }
  bool Disabled() const { return disabled_.load(std::memory_order_relaxed); }

  // The writer; ends after Close once the queue is drained. Start it once, on the session strand.
  asio::awaitable<void> Run();
  // Stops taking buffers and returns when the writer has written (or, disabled, released) every
  // queued one and ended. Without a running writer, releases what waits and returns.
  asio::awaitable<void> Close();

  // Failed writes of the socket wrapper.
  uint64_t SendErrStats() const { return conn_.SendErrStats(); }
  // Buffers refused because the queue was full.
  uint64_t BlockStats() const { return block_count_.load(std::memory_order_relaxed); }
  // Datagrams that a hard error kept from the kernel, and datagrams released by a disabled queue.
  uint64_t FailedDatagrams() const { return failed_datagrams_; }
  uint64_t DiscardedDatagrams() const { return discarded_datagrams_; }
  // Batched send calls made (each may need more than one system call after "would block").
  uint64_t Batches() const { return batches_; }
  size_t Queued() const { return queue_.Size(); }

 private:
  static void Free(PacketBuffer& b) { b.Release(); }

  UdpConn& conn_;
  SendQueueOwner& owner_;
  common::async::BoundedChannel<PacketBuffer> queue_{kCapacity};
  common::async::BoundedChannel<int> stopped_{1};  // closed when the writer ends
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> block_count_{0};
  bool running_ = false;
  bool ended_ = false;
  uint64_t failed_datagrams_ = 0;
  uint64_t discarded_datagrams_ = 0;
  uint64_t batches_ = 0;
  std::vector<OutMessage> msgs_;  // the batch being written
  std::vector<PacketBuffer> batch_;
};

}  // namespace rodudo
