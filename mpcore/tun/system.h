// The kernel-socket capture stack: packets steered into a TUN device are rewritten so the
// kernel's own TCP ends every captured connection on a local listener, whose accepted
// connections are dialled onward through the Handler and joined by the flow pipe; UDP is relayed
// per client source through the Handler's packet connections; echo requests are answered.
//
// Every task of the stack runs on one strand of the executor it is given. The Handler and the
// device must outlive the stack's tasks: Close ends them (listeners, flows, UDP entries, sweeps),
// and the device's owner closes the device, which ends the read loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "mpcore/tun/addr.h"
#include "mpcore/tun/device.h"
#include "mpcore/tun/fragment_cache.h"
#include "mpcore/tun/handler.h"
#include "mpcore/tun/processor.h"
#include "mpcore/tunnel/pipe.h"

namespace mpcore::tun {

struct StackOptions {
  std::shared_ptr<mpcore::tun::Tun> Tun;               // the opened device (required)
  int MTU = 0;                              // read buffer bytes; 0: 1500 (64 KiB with offloads)
  common::Duration UDPTimeout{};            // idle end of a UDP entry; 0: 30 s
  std::vector<Prefix> Inet4Prefixes;        // the first gives the stack's IPv4 addresses
  std::vector<Prefix> Inet6Prefixes;        // the first gives the stack's IPv6 addresses
  mpcore::tun::Handler* Handler = nullptr;          // receives every flow (required)

  common::Duration TCPTimeout{};            // TCP NAT idle time and sweep period; 0: UDPTimeout
  FragmentLimits Fragments;                 // bounds and age of the fragment cache
  common::Duration FragmentSweep = std::chrono::seconds(1);
  size_t MaxUDPSources = 4096;              // UDP client sources relayed at once
  tunnel::PipeOptions Pipe;
  // Whether an address belongs to this host (flows to the stack's own prefix go to loopback only
  // for such clients). Default: whether a socket can be bound to it.
  std::function<bool(const asio::ip::address&)> IsLocalAddress;
};

struct StackCounters {
  ProcessCounters packets;
  uint64_t udp_sources_dropped = 0;  // datagrams of new sources over MaxUDPSources
  uint64_t udp_write_errors = 0;
  uint64_t own_prefix_refused = 0;   // flows to the stack's prefix from other hosts
  uint64_t flows = 0;
};

class System {
 public:
  // Derives the addresses; nothing opens yet. Errors: "need one more IPv4 address in first
  // prefix for system stack", "need one more IPv6 address in first prefix for system stack",
  // "missing interface address", or a missing device or handler.
  static common::Result<std::unique_ptr<System>> New(asio::any_io_executor executor, StackOptions options);
  ~System();

  // Opens the listeners on the server addresses (port 0) and starts the read loop, the accept
  // loops and the sweeps. Returns the listen error (nothing started then). Call once, from any
  // thread before the stack's tasks run.
  common::Result<void> Start();
  // Closes the listeners and ends every flow, UDP entry and sweep; the read loop ends when the
  // device is closed. Idempotent; any thread.
  void Close();
  // Closes as Close does, but at once, and ends every captured TCP connection still open with a
  // reset towards its client: the local sockets are closed with a reset and, for up to `bound`,
  // what the kernel then sends (those resets, and the answers to the clients' last segments) is
  // forwarded through the device here, until the device has been quiet for a while after every
  // reset went out. Call from the stack's strand, or from a thread where none of the stack's
  // tasks run; the device must support ReadWithin/WriteNow and be closed afterwards.
  void CloseWithResets(common::Duration bound);

  const StackAddrs& Addrs() const;
  // A snapshot; call from the stack's strand (tests run it on a one-thread context).
  StackCounters Counters() const;
  TCPNat& TcpNat();

  struct State;

 private:
  explicit System(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace mpcore::tun
