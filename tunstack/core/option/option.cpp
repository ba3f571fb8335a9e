/*
 * Turns plain values into deferred changes: the With functions only build a closure, and settings
 * are touched when that closure runs on a StackSettings. Values are not checked here; a refusal
 * comes from the setter and passes through Wrap, which puts the option's text in front. Nothing is
 * rolled back on failure, so whatever was set before the error stays set.
 */
#include "tunstack/core/option/option.h"

#include <fmt/format.h>

#include <vector>

namespace tunstack::core::option {

namespace {

constexpr int kMinBuffer = 4096;
constexpr int kMaxBuffer = 4194304;
constexpr int kDefaultBuffer = 1048576;

// The stack's error wrapped in the option's text.
::common::Result<void> Wrap(::common::Result<void> r, const char* what) {
  if (r) return {};
  return ::common::Fail(fmt::format("{}: {}", what, r.error().message()));
}

}  // namespace

Option WithDefaultTTL(uint8_t ttl) {
  return [ttl](StackSettings& s) -> ::common::Result<void> {
    // An IPv4 error returns before IPv6 is tried; if only the IPv6 call fails, the IPv4 TTL has
    // already changed.
    if (auto r = Wrap(s.SetDefaultTTL4(ttl), "set ipv4 default TTL"); !r) return r;
    return Wrap(s.SetDefaultTTL6(ttl), "set ipv6 default TTL");
  };
}

Option WithForwarding(bool on) {
  return [on](StackSettings& s) -> ::common::Result<void> {
    if (auto r = Wrap(s.SetForwarding4(on), "set ipv4 forwarding"); !r) return r;
    return Wrap(s.SetForwarding6(on), "set ipv6 forwarding");
  };
}

Option WithICMPBurst(int burst) {
  // The return type is spelled out because the lambda could not deduce one from `return {}`.
  return [burst](StackSettings& s) -> ::common::Result<void> {
    s.SetICMPBurst(burst);
    return {};
  };
}

Option WithICMPLimit(double per_second) {
  return [per_second](StackSettings& s) -> ::common::Result<void> {
    s.SetICMPLimit(per_second);
    return {};
  };
}

Option WithTCPSendBufferSizeRange(int min, int def, int max) {
  return [r = BufferRange{min, def, max}](StackSettings& s) {
    return Wrap(s.SetTCPSendBufferRange(r), "set TCP send buffer size range");
  };
}

Option WithTCPReceiveBufferSizeRange(int min, int def, int max) {
  return [r = BufferRange{min, def, max}](StackSettings& s) {
    return Wrap(s.SetTCPReceiveBufferRange(r), "set TCP receive buffer size range");
  };
}

// Only the default moves; the ends stay fixed. A size outside them gives a range out of order,
// such as 4096/1000/4194304, which CoreSettings refuses.
Option WithTCPSendBufferSize(int size) { return WithTCPSendBufferSizeRange(kMinBuffer, size, kMaxBuffer); }
Option WithTCPReceiveBufferSize(int size) { return WithTCPReceiveBufferSizeRange(kMinBuffer, size, kMaxBuffer); }

Option WithTCPCongestionControl(std::string name) {
  // The closure owns the name, so it can run long after the caller's string is gone, and more than
  // once.
  return [name = std::move(name)](StackSettings& s) {
    return Wrap(s.SetTCPCongestionControl(name), "set TCP congestion control algorithm");
  };
}

Option WithTCPDelay(bool on) {
  return [on](StackSettings& s) { return Wrap(s.SetTCPDelay(on), "set TCP delay"); };
}

Option WithTCPModerateReceiveBuffer(bool on) {
  return [on](StackSettings& s) { return Wrap(s.SetTCPModerateReceiveBuffer(on), "set TCP moderate receive buffer"); };
}

Option WithTCPSACKEnabled(bool on) {
  return [on](StackSettings& s) { return Wrap(s.SetTCPSACK(on), "set TCP SACK"); };
}

Option WithTCPRecovery(int32_t flags) {
  return [flags](StackSettings& s) { return Wrap(s.SetTCPRecovery(flags), "set TCP Recovery"); };
}

Option WithDefault() {
  return [](StackSettings& s) -> ::common::Result<void> {
    const std::vector<Option> defaults = {
        WithDefaultTTL(64),
        WithForwarding(true),
        WithICMPBurst(50),
        WithICMPLimit(1000),
        WithTCPSendBufferSizeRange(kMinBuffer, kDefaultBuffer, kMaxBuffer),
        WithTCPReceiveBufferSizeRange(kMinBuffer, kDefaultBuffer, kMaxBuffer),
        WithTCPCongestionControl("reno"),
        WithTCPDelay(false),
        WithTCPModerateReceiveBuffer(false),
        WithTCPSACKEnabled(true),
        WithTCPRecovery(1),
    };
    // The list order decides which error is reported when several settings would be refused.
    for (const auto& o : defaults) {
      if (auto r = o(s); !r) return r;
    }
    return {};
  };
}

}  // namespace tunstack::core::option
