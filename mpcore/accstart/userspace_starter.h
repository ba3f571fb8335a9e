// The user-space path of the capture stack set-up: opens the child's TUN device as a packet
// device, gives it its address, MTU, queue length and default route with "ip", points the flow
// tunnel's default dialer at the child's Handler and starts the lwIP core behind the address
// shim (tunstack/core/lwip).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mpcore/accstart/tunstack.h"
#include "tunstack/core/lwip/stack.h"
#include "tunstack/proxy/proxy.h"

namespace mpcore::accstart {

// The stack's default dialer over a child's Handler.
using UserspaceDialerFactory = std::function<std::shared_ptr<tunstack::proxy::Dialer>(tun::Handler&)>;

class UserspaceTunstackStarter final : public TunstackStarter {
 public:
  // `config`: the core's addresses, in-flight limit, keep-alive times, TTL and Nagle.
  // `makeDialer`: the flows' dialer over the handler a start is given; empty: one that hands
  // each flow to the handler's Dial or DialUDP.
  explicit UserspaceTunstackStarter(tunstack::core::lwip::StackConfig config = {},
                                    UserspaceDialerFactory makeDialer = {})
      : config_(config), makeDialer_(std::move(makeDialer)) {}

  // `settings.Stack` must be "userspace" ("unsupported stack %v" otherwise); a size text that
  // does not read fails the start before the device opens. Settings the core cannot honour are
  // logged once as without effect. Run it on a thread of the device's network namespace.
  // On failure nothing stays open.
  asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> Start(asio::any_io_executor executor,
                                                                   tun::Handler& handler,
                                                                   const TunstackSettings& settings,
                                                                   const std::string& name, int index) override;

 private:
  tunstack::core::lwip::StackConfig config_;
  UserspaceDialerFactory makeDialer_;
};

// The counters of this process's user-space stack as "{PacketsIn:N ...}" (every counter with its
// name): those of the running stack, or after a stop the last ones it had. None while no start
// has opened a user-space stack. Any thread.
std::optional<std::string> UserspaceStackStatsText();

}  // namespace mpcore::accstart
