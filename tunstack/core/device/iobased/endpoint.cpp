#include "tunstack/core/device/iobased/endpoint.h"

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
  queue_.push_back(std::move(packet));
  cv_.notify_all();
  return {};
}

void Endpoint::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

void Endpoint::Wait() {
  std::lock_guard join(join_mu_);
  if (dispatch_.joinable()) dispatch_.join();
  if (outbound_.joinable()) outbound_.join();
}

void Endpoint::DispatchLoop() {
  for (;;) {
    std::vector<uint8_t> buf(offset_ + mtu_);
    auto r = rw_.Read(std::span(buf).subspan(offset_));
    if (!r) break;
    size_t n = *r;
    if (n == 0 || n > mtu_) continue;
    NetworkDispatcher* d;
    {
      std::lock_guard lock(mu_);
      d = dispatcher_;
    }
    if (d == nullptr) continue;
    uint16_t protocol;
    switch (buf[offset_] >> 4) {
      case 4:
        protocol = kIPv4Protocol;
        break;
      case 6:
        protocol = kIPv6Protocol;
        break;
      default:
        continue;
    }
    buf.resize(offset_ + n);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(offset_));
    d->DeliverNetworkPacket(protocol, std::move(buf));
  }
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

void Endpoint::OutboundLoop() {
  for (;;) {
    std::vector<uint8_t> packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return cancelled_ || closed_ || !queue_.empty(); });
      if (cancelled_ || closed_) return;
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    if (offset_ > 0) packet.insert(packet.begin(), offset_, 0);
    (void)rw_.Write(packet);  // a failed write drops this packet only
  }
}

}  // namespace tunstack::core::device::iobased
