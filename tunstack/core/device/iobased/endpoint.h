// A packet endpoint over a device that reads and writes one whole packet per call.
//
// On the first Attach two threads start: the dispatch loop reads packets from the device and
// hands IPv4 and IPv6 packets to the dispatcher; the outbound loop writes queued packets to the
// device. The dispatch loop ends when a device read fails and then stops the outbound loop; so
// whoever owns the device makes its reads fail (closes it) before Wait and before destroying
// the endpoint.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
};

inline constexpr size_t kOutboundQueuePackets = 1024;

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
  void Wait() override;
  // Closes the outbound queue: queued packets are dropped, later writes fail.
  void Close();

 private:
  Endpoint(ReadWriter& rw, uint32_t mtu, size_t offset) : rw_(rw), mtu_(mtu), offset_(offset) {}
  void DispatchLoop();
  void OutboundLoop();

  ReadWriter& rw_;
  const uint32_t mtu_;
  const size_t offset_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  NetworkDispatcher* dispatcher_ = nullptr;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  bool cancelled_ = false;
  bool started_ = false;
  std::thread dispatch_;
  std::thread outbound_;
  std::mutex join_mu_;
};

}  // namespace tunstack::core::device::iobased
