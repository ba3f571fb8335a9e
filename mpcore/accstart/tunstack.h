// The seam between a tunnel child's acceleration start and the capture stack set-up: the start
// attempt hands over its acceleration client and the stack settings of its configuration, and
// keeps the returned stack so that a stop closes the stack and its TUN device.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "mpcore/tun/handler.h"

namespace mpcore::accstart {

// The stack settings of a tunnel child's configuration.
struct TunstackSettings {
  std::string Stack = "system";        // "system" or the user-space stack's name
  int TunMTU = 1300;
  int TunQLEN = 4096;
  uint32_t TunDefaultRouteTable = 200;  // the child of index i uses this + i
  common::Duration StackUDPTimeout{};   // UDP flow idle time of the capture stack
  bool TCPModerateReceiveBuffer = false;
  std::string TCPSendBufferSize;        // size texts ("4k", "1.5m"); empty: the stack's default
  std::string TCPReceiveBufferSize;
};

// A running capture stack with its TUN device. Close stops the stack, ends its flows and closes
// the device, so a later start can open the same device name; it may be called more than once.
class Tunstack {
 public:
  virtual ~Tunstack() = default;
  virtual void Close() = 0;
};

// Opens the TUN device `name` of child `index`, configures it and starts the stack that
// `settings.Stack` names, handing every captured flow to `handler`, which must outlive the stack.
// The stack's tasks run on `executor`. On failure nothing stays open.
class TunstackStarter {
 public:
  virtual ~TunstackStarter() = default;
  virtual asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> Start(
      asio::any_io_executor executor, tun::Handler& handler, const TunstackSettings& settings,
      const std::string& name, int index) = 0;
};

}  // namespace mpcore::accstart
