// A packet endpoint over a device that reads and writes one whole packet per call.
//
// On the first Attach two threads start: the dispatch loop reads packets from the device and
// hands IPv4 and IPv6 packets to the dispatcher; the outbound loop writes queued packets to the
// device. Both work in batches so that a busy flow costs one hand-over per batch, not per
// packet: after a blocking read the dispatch loop takes whatever else the device has ready (up
// to kReadBatchPackets) and delivers it in one call; the outbound loop is woken only when the
// queue turns non-empty and then writes everything queued. The dispatch loop ends when a device read fails and then stops the outbound loop; so
// whoever owns the device makes its reads fail (closes it) before Wait and before destroying
// the endpoint.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "tunstack/core/device/device.h"

namespace tunstack::core::device::iobased {

class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  // Reads one packet into `buf`; its length, or an error that ends the dispatch loop. A length
  // above the buffer's means the packet was cut.
  virtual ::common::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes one packet.
  virtual ::common::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // Reads one packet only when one is ready: its length, nullopt when none is, or an error that
  // ends the dispatch loop. By default none is ever ready (every read waits in Read).
  virtual ::common::Result<std::optional<size_t>> TryRead(std::span<uint8_t>) { return std::optional<size_t>{}; }
  // Writes one TCP packet that the device segments into packets of `segment_size` payload bytes
  // (only asked of a device whose SegmentationLimit is above 0).
  virtual ::common::Result<size_t> WriteSegmented(std::span<uint8_t> packet, uint16_t segment_size) {
    (void)segment_size;
    return Write(packet);
  }
  // The largest TCP packet the device segments itself; 0: none.
  virtual size_t SegmentationLimit() const { return 0; }
  // The largest packet a read returns; 0 means the MTU. A device with segmentation offload
  // returns packets of up to 64 KiB, each standing for several packets of the MTU.
  virtual size_t MaxPacketBytes() const { return 0; }
};

inline constexpr size_t kOutboundQueuePackets = 1024;
// Packets the dispatch loop reads before it hands them over.
inline constexpr size_t kReadBatchPackets = 64;

class Endpoint final : public LinkEndpoint {
 public:
  // `rw` must outlive the endpoint. Fails with "MTU size is zero" when `mtu` is 0.
  [[nodiscard]] static ::common::Result<std::unique_ptr<Endpoint>> New(ReadWriter& rw, uint32_t mtu,
                                                                       size_t offset);
  ~Endpoint() override;

  uint32_t MTU() const override { return mtu_; }
  void Attach(NetworkDispatcher* dispatcher) override;
  bool IsAttached() const override;
  ::common::Result<void> WritePacket(std::vector<uint8_t> packet) override;
  size_t WritePackets(std::span<std::vector<uint8_t>> packets) override;
  size_t SegmentationLimit() const override { return rw_.SegmentationLimit(); }
  ::common::Result<void> WriteSegmented(std::vector<uint8_t> packet, uint16_t segment_size) override;
  void Wait() override;
  bool WaitSent(std::chrono::milliseconds limit) override;
  // Closes the outbound queue: queued packets are dropped, later writes fail.
  void Close();

 private:
  Endpoint(ReadWriter& rw, uint32_t mtu, size_t offset) : rw_(rw), mtu_(mtu), offset_(offset) {}
  void DispatchLoop();
  void OutboundLoop();
  // Adds the `n` bytes read into `buf` to `batch` when they are a packet to deliver.
  void Take(std::span<const uint8_t> buf, size_t n, size_t limit, std::vector<InboundPacket>& batch) const;

  ReadWriter& rw_;
  const uint32_t mtu_;
  const size_t offset_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable sent_cv_;  // the outbound loop finished a batch
  bool writing_ = false;             // the outbound loop holds a batch
  NetworkDispatcher* dispatcher_ = nullptr;
  struct Outbound {
    std::vector<uint8_t> packet;
    uint16_t segment_size = 0;  // above 0: the device segments the packet
  };
  std::deque<Outbound> queue_;
  bool closed_ = false;
  bool cancelled_ = false;
  bool started_ = false;
  std::thread dispatch_;
  std::thread outbound_;
  std::mutex join_mu_;
};

}  // namespace tunstack::core::device::iobased
