// The TUN device of the kernel-socket capture stack: one bare IP packet per read or write.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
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
};

// Opens the TUN device `name` ("/dev/net/tun", or "/dev/tun" where that exists) with
// IFF_TUN | IFF_NO_PI, creating the interface when it does not exist, and makes the descriptor
// non-blocking. Returns the descriptor; on failure nothing stays open and the error carries the
// system error number in code().
[[nodiscard]] common::Result<int> OpenTunFd(const std::string& name);

// A kernel TUN descriptor; owns it and closes it in Close (or when destroyed).
class NativeTun final : public Tun {
 public:
  NativeTun(asio::any_io_executor ex, int fd);
  ~NativeTun() override;
  // OpenTunFd and wrap.
  [[nodiscard]] static common::Result<std::unique_ptr<NativeTun>> Open(asio::any_io_executor ex,
                                                                       const std::string& name);

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> packet) override;
  void Close() override;

 private:
  asio::posix::stream_descriptor fd_;
  bool closed_ = false;
};

}  // namespace mpcore::tun
