// The TUN device of the kernel-socket capture stack: one bare IP packet per read or write.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace mpcore::tun {

// A layer-3 packet device. Read waits for one packet; Write sends one whole packet. Close makes
// a pending Read fail. Use it from its executor (one strand).
class Tun {
 public:
  virtual ~Tun() = default;
  virtual asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> packet) = 0;
  virtual void Close() = 0;
  // Bytes of device metadata in front of every packet that Read returns and Write takes
  // (a virtio-net header with offloads); 0 for bare packets.
  virtual size_t HeaderBytes() const { return 0; }
  // For draining while the stack closes, from a thread where no Read or Write is pending: waits
  // up to `wait` for one packet and reads it (0: none came); writes one packet without waiting
  // for the event loop. A device without them fails both.
  virtual common::Result<size_t> ReadWithin(std::span<uint8_t> /*buf*/, std::chrono::milliseconds /*wait*/) {
    return common::Fail("device cannot be drained");
  }
  virtual common::Result<void> WriteNow(std::span<const uint8_t> /*packet*/) {
    return common::Fail("device cannot be drained");
  }
};

// The virtio-net header of a TUN device with offloads.
inline constexpr size_t kVnetHeaderBytes = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;  // flags: the transport checksum is to be completed

// Opens the TUN device `name` ("/dev/net/tun", or "/dev/tun" where that exists) with
// IFF_TUN | IFF_NO_PI, creating the interface when it does not exist, and makes the descriptor
// non-blocking. With `offload`, also IFF_VNET_HDR and checksum and TCP segmentation offloads:
// packets then carry a virtio-net header and TCP may come in segments of up to 64 KiB. Returns
// the descriptor; on failure nothing stays open and the error carries the system error number
// in code().
[[nodiscard]] common::Result<int> OpenTunFd(const std::string& name, bool offload = false);

// A kernel TUN descriptor; owns it and closes it in Close (or when destroyed).
class NativeTun final : public Tun {
 public:
  // Takes over `fd`, a TUN descriptor already set up and non-blocking (as OpenTunFd leaves it);
  // nothing else is called on it. `header_bytes`: kVnetHeaderBytes for a descriptor opened with
  // offloads, else 0.
  NativeTun(asio::any_io_executor ex, int fd, size_t header_bytes = 0);
  ~NativeTun() override;
  // OpenTunFd and wrap. With `offload`, a device that refuses the offloads is opened without.
  [[nodiscard]] static common::Result<std::unique_ptr<NativeTun>> Open(asio::any_io_executor ex,
                                                                       const std::string& name, bool offload = false);
  size_t HeaderBytes() const override { return header_bytes_; }

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> packet) override;
  void Close() override;
  common::Result<size_t> ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds wait) override;
  common::Result<void> WriteNow(std::span<const uint8_t> packet) override;

 private:
  asio::posix::stream_descriptor fd_;
  size_t header_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace mpcore::tun
