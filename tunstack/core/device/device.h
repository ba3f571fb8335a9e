// The link between the user-space stack and a packet device.
//
// The stack attaches a NetworkDispatcher to a LinkEndpoint; the endpoint hands it every inbound
// IP packet and takes the stack's outbound packets with WritePacket.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tunstack::core::device {

inline constexpr uint16_t kIPv4Protocol = 0x0800;
inline constexpr uint16_t kIPv6Protocol = 0x86DD;

// An inbound packet with its network protocol (kIPv4Protocol or kIPv6Protocol).
struct InboundPacket {
  uint16_t protocol = 0;
  std::vector<uint8_t> packet;
};

class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // One inbound packet (`protocol` kIPv4Protocol or kIPv6Protocol). Called on the endpoint's
  // dispatch thread; must not block for long.
  virtual void DeliverNetworkPacket(uint16_t protocol, std::vector<uint8_t> packet) = 0;
  // The packets the device had ready at once, in arrival order (the dispatcher may take them
  // over). A dispatcher that handles a batch in one go overrides it; by default each packet is
  // delivered alone.
  virtual void DeliverNetworkPackets(std::span<InboundPacket> batch) {
    for (auto& p : batch) DeliverNetworkPacket(p.protocol, std::move(p.packet));
  }
};

class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual uint32_t MTU() const = 0;
  // Sets the dispatcher (nullptr detaches); the first call starts the endpoint's loops.
  virtual void Attach(NetworkDispatcher* dispatcher) = 0;
  virtual bool IsAttached() const = 0;
  // Queues one outbound packet; fails when the queue is full or closed (the packet is dropped).
  [[nodiscard]] virtual ::common::Result<void> WritePacket(std::vector<uint8_t> packet) = 0;
  // Queues `packets` in order (taking them over) with one hand-over; returns how many were
  // queued: those beyond a full or closed queue are dropped.
  [[nodiscard]] virtual size_t WritePackets(std::span<std::vector<uint8_t>> packets) {
    size_t queued = 0;
    for (auto& p : packets) {
      if (WritePacket(std::move(p))) ++queued;
    }
    return queued;
  }
  // The largest TCP packet the link segments itself (0: none). Such a packet, written with
  // WriteSegmented, leaves as segments of at most `segment_size` payload bytes each.
  virtual size_t SegmentationLimit() const { return 0; }
  // Queues one TCP packet to be segmented (see SegmentationLimit); a link that does not segment
  // queues it as it is.
  [[nodiscard]] virtual ::common::Result<void> WriteSegmented(std::vector<uint8_t> packet, uint16_t segment_size) {
    (void)segment_size;
    return WritePacket(std::move(packet));
  }
  // Blocks until the endpoint's loops have ended (at once when they never started).
  virtual void Wait() = 0;
  // Waits up to `limit` until every packet queued so far has been written (at once for a link
  // that writes as it queues); false when the limit passed first.
  virtual bool WaitSent(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

// A packet device presented as the stack's link.
class Device : public LinkEndpoint {
 public:
  // Closes the device; the loops end. Returns the device's close error.
  [[nodiscard]] virtual ::common::Result<void> Close() = 0;
  virtual std::string Name() const = 0;
  virtual std::string Type() const = 0;
};

}  // namespace tunstack::core::device
