/*
 * Moves packets between a packet device and the stack with one thread per direction. Inbound
 * packets go from the device through Take into a batch and on to the dispatcher; outbound packets
 * wait in queue_ until the outbound loop swaps the whole queue out and writes it. mu_ guards the
 * queue, the dispatcher and the state flags, and is released during device I/O and delivery. Close
 * stops only the outbound side; the dispatch loop needs a failing read to end.
 */
#include "tunstack/core/device/iobased/endpoint.h"

#include <algorithm>
#include <cstring>

namespace tunstack::core::device::iobased {

::common::Result<std::unique_ptr<Endpoint>> Endpoint::New(ReadWriter& rw, uint32_t mtu, size_t offset) {
  if (mtu == 0) return ::common::Fail("MTU size is zero");
  return std::unique_ptr<Endpoint>(new Endpoint(rw, mtu, offset));
}

Endpoint::~Endpoint() {
  Close();
  Wait();
}

void Endpoint::Attach(NetworkDispatcher* dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = dispatcher;
  if (started_) return;
  started_ = true;
  dispatch_ = std::thread([this] { DispatchLoop(); });
  outbound_ = std::thread([this] { OutboundLoop(); });
}

bool Endpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

::common::Result<void> Endpoint::WritePacket(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return ::common::Fail("endpoint closed", ::common::ErrorKind::kClosed);
  if (queue_.size() >= kOutboundQueuePackets) return ::common::Fail("outbound queue full");
  // The outbound loop waits only on an empty queue.
  if (queue_.empty()) cv_.notify_all();
  // Pushing after the notify loses no wake-up: mu_ is held until return, so the woken loop sees
  // the packet.
  queue_.push_back({std::move(packet), 0});
  return {};
}

::common::Result<void> Endpoint::WriteSegmented(std::vector<uint8_t> packet, uint16_t segment_size) {
  std::lock_guard lock(mu_);
  if (closed_) return ::common::Fail("endpoint closed", ::common::ErrorKind::kClosed);
  if (queue_.size() >= kOutboundQueuePackets) return ::common::Fail("outbound queue full");
  if (queue_.empty()) cv_.notify_all();
  queue_.push_back({std::move(packet), segment_size});
  return {};
}

size_t Endpoint::WritePackets(std::span<std::vector<uint8_t>> packets) {
  std::lock_guard lock(mu_);
  if (closed_ || packets.empty()) return 0;
  // The inner min keeps the subtraction from wrapping below zero. With 1000 packets queued and 50
  // offered, n is 24 and the last 26 are left unmoved.
  const size_t n = std::min(packets.size(), kOutboundQueuePackets - std::min(queue_.size(), kOutboundQueuePackets));
  if (n > 0 && queue_.empty()) cv_.notify_all();
  for (size_t i = 0; i < n; ++i) queue_.push_back({std::move(packets[i]), 0});
  return n;
}

void Endpoint::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
  sent_cv_.notify_all();
}

void Endpoint::Wait() {
  // Lets several callers wait: a later one finds the threads already joined. mu_ would not do
  // here, because both loops need it to finish.
  std::lock_guard join(join_mu_);
  if (dispatch_.joinable()) dispatch_.join();
  if (outbound_.joinable()) outbound_.join();
}

void Endpoint::Take(std::span<const uint8_t> buf, size_t n, size_t limit, std::vector<InboundPacket>& batch) const {
  // A length above `limit` marks a cut packet, and a reader may report 0 for one it discarded.
  if (n == 0 || n > limit) return;
  uint16_t protocol;
  // The IP version is the top half of the first byte: 0x45 gives 4. Other versions are dropped.
  switch (buf[offset_] >> 4) {
    case 4:
      protocol = kIPv4Protocol;
      break;
    case 6:
      protocol = kIPv6Protocol;
      break;
    default:
      return;
  }
  const auto* p = buf.data() + offset_;
  batch.push_back(InboundPacket{protocol, std::vector<uint8_t>(p, p + n)});
}

void Endpoint::DispatchLoop() {
  const size_t limit = std::max<size_t>(mtu_, rw_.MaxPacketBytes());
  // One read buffer for the loop; each delivered packet is copied out at its own size.
  std::vector<uint8_t> buf(offset_ + limit);
  std::vector<InboundPacket> batch;
  batch.reserve(kReadBatchPackets);
  for (bool failed = false; !failed;) {
    auto r = rw_.Read(std::span(buf).subspan(offset_));
    if (!r) break;
    Take(buf, *r, limit, batch);
    for (size_t reads = 1; reads < kReadBatchPackets; ++reads) {
      auto more = rw_.TryRead(std::span(buf).subspan(offset_));
      if (!more) {
        // Packets already collected are still delivered below before the loop ends.
        failed = true;
        break;
      }
      if (!*more) break;
      Take(buf, **more, limit, batch);
    }
    if (batch.empty()) continue;
    NetworkDispatcher* d;
    {
      std::lock_guard lock(mu_);
      d = dispatcher_;
    }
    // Called without mu_, so the dispatcher can queue replies from this thread without deadlock.
    // Attach(nullptr) does not wait for a delivery in progress.
    if (d != nullptr) d->DeliverNetworkPackets(batch);
    batch.clear();
  }
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
  sent_cv_.notify_all();
}

void Endpoint::OutboundLoop() {
  std::deque<Outbound> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return cancelled_ || closed_ || !queue_.empty(); });
      if (cancelled_ || closed_) return;
      batch.swap(queue_);
      // Set under the same lock as the swap, so WaitSent cannot mistake a batch in hand for an
      // empty queue.
      writing_ = true;
    }
    for (auto& [packet, segment_size] : batch) {
      if (offset_ > 0) packet.insert(packet.begin(), offset_, 0);
      // A failed write drops this packet only.
      if (segment_size > 0) {
        (void)rw_.WriteSegmented(packet, segment_size);
      } else {
        (void)rw_.Write(packet);
      }
    }
    batch.clear();
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    sent_cv_.notify_all();
  }
}

bool Endpoint::WaitSent(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // An endpoint that is closed, cancelled or not started also counts as done, so true does not
  // prove that the packets reached the device.
  return sent_cv_.wait_for(lock, limit,
                           [this] { return !started_ || closed_ || cancelled_ || (queue_.empty() && !writing_); });
}

}  // namespace tunstack::core::device::iobased
