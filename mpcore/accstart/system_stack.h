// The kernel-socket path of the capture stack set-up: opens the child's TUN device, gives it its
// address, MTU, queue length and default route with "ip", and starts the kernel-socket stack.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "mpcore/accstart/tunstack.h"
#include "mpcore/tun/system.h"

namespace mpcore::accstart {

// Settings of the kernel-socket stack beyond the child's configuration (timers and bounds).
struct SystemStackSettings {
  common::Duration TCPTimeout{};  // TCP NAT idle time and sweep period; 0: the UDP timeout
  tun::FragmentLimits Fragments;
  common::Duration FragmentSweep = std::chrono::seconds(1);
  size_t MaxUDPSources = 4096;
  tunnel::PipeOptions Pipe;
  // Checksum and TCP segmentation offloads on the TUN device (a virtio-net header per packet):
  // TCP then crosses the device in segments of up to 64 KiB. A device that refuses them is used
  // without.
  bool TunOffload = true;
};

// The TUN address of child `index`: "198.18.0.(4 * index + 1)/30", each child in a /30 of its
// own (the first child keeps 198.18.0.1/30).
std::string AllocIPAddr4Tun(int index);

// Runs "ip" with `args` from an argument vector in the caller's network namespace, without
// blocking the executor, and waits for it. A failure (cannot run, non-zero exit) is logged as
// "[MpCore] run ip %v failed: %v" and returned.
asio::awaitable<common::Result<void>> RunIPCmd(std::vector<std::string> args);

class SystemTunstackStarter final : public TunstackStarter {
 public:
  explicit SystemTunstackStarter(SystemStackSettings settings = {}) : settings_(std::move(settings)) {}

  // Opens the device `name`, runs (in this order) ip link set dev NAME up; ip link set dev NAME
  // mtu MTU; ip link set dev NAME qlen QLEN; ip route add table TABLE default dev NAME;
  // ip addr add ADDRESS dev NAME (their failures are only logged), and starts the stack.
  // `settings.Stack` must be "system" ("unsupported stack %v" otherwise). Run it on a thread of
  // the network namespace the device belongs in. On failure nothing stays open.
  asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> Start(asio::any_io_executor executor,
                                                                   tun::Handler& handler,
                                                                   const TunstackSettings& settings,
                                                                   const std::string& name, int index) override;

 private:
  SystemStackSettings settings_;
};

}  // namespace mpcore::accstart
