/*
 * Collects option values, refuses the invalid ones and creates the stack from the rest. A setter
 * stores its value in core_, which the stack is created with, or in side fields that serve the
 * getters and WithoutEffect; the receive range goes to both. CreateStack applies the options in
 * order, reports what the core will not honour, and only then creates the stack.
 */
#include "tunstack/core/stack.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "tunstack/log/log.h"

namespace tunstack::core {

::common::Result<void> CoreSettings::SetDefaultTTL4(uint8_t ttl) {
  if (ttl == 0) return ::common::Fail("invalid TTL 0");
  core_.ttl = ttl;
  return {};
}

::common::Result<void> CoreSettings::SetDefaultTTL6(uint8_t ttl) {
  // Refusing 0 also keeps it free to mean "never set" in ttl6_, which is how WithoutEffect reads
  // it.
  if (ttl == 0) return ::common::Fail("invalid hop limit 0");
  ttl6_ = ttl;
  return {};
}

::common::Result<void> CoreSettings::SetForwarding4(bool on) {
  forwarding4_ = on;
  return {};
}

::common::Result<void> CoreSettings::SetForwarding6(bool on) {
  forwarding6_ = on;
  return {};
}

void CoreSettings::SetICMPBurst(int burst) { core_.icmp_burst = burst; }
void CoreSettings::SetICMPLimit(double per_second) { core_.icmp_limit = per_second; }

namespace {
::common::Result<void> CheckRange(option::BufferRange r) {
  // Requires 0 < min <= def <= max. Equal values pass, so 4096/4096/4096 is accepted, while
  // 4096/1000/4194304 fails on min > def.
  if (r.min <= 0 || r.min > r.def || r.def > r.max) {
    return ::common::Fail(fmt::format("invalid buffer size range: min {}, default {}, max {}", r.min, r.def, r.max));
  }
  return {};
}
}  // namespace

::common::Result<void> CoreSettings::SetTCPSendBufferRange(option::BufferRange r) {
  if (auto c = CheckRange(r); !c) return c;
  send_ = r;
  return {};
}

::common::Result<void> CoreSettings::SetTCPReceiveBufferRange(option::BufferRange r) {
  if (auto c = CheckRange(r); !c) return c;
  receive_ = r;
  // Only the default reaches the core. CheckRange has already ruled out a negative value, which
  // the cast would turn into a huge size.
  core_.receive_buffer_bytes = static_cast<size_t>(r.def);
  return {};
}

::common::Result<void> CoreSettings::SetTCPCongestionControl(const std::string& name) {
  if (name != "reno") return ::common::Fail(fmt::format("unknown congestion control algorithm \"{}\" (only \"reno\")", name));
  congestion_ = name;
  return {};
}

::common::Result<void> CoreSettings::SetTCPDelay(bool on) {
  // The option speaks of delay and the core of its absence, so WithTCPDelay(false) sets no_delay
  // to true.
  core_.no_delay = !on;
  return {};
}

::common::Result<void> CoreSettings::SetTCPModerateReceiveBuffer(bool on) {
  moderate_ = on;
  return {};
}

::common::Result<void> CoreSettings::SetTCPSACK(bool on) {
  sack_ = on;
  return {};
}

::common::Result<void> CoreSettings::SetTCPRecovery(int32_t flags) {
  // The flags are the bits 1, 2 and 4, so 7 is the highest combination.
  if (flags < 0 || flags > 7) return ::common::Fail(fmt::format("invalid recovery flags {}", flags));
  recovery_ = flags;
  return {};
}

// A zero hop limit or range default means no option set it and yields no text. After WithDefault
// alone, the hop limit matches the TTL (64 and 64) and is not listed, but the receive default
// 1048576 differs from 131072 and is, as are SACK and recovery flags 1.
std::vector<std::string> CoreSettings::WithoutEffect() const {
  std::vector<std::string> out;
  if (!forwarding4_ || !forwarding6_) out.push_back("IP forwarding off (every flow is still terminated)");
  if (ttl6_ != 0 && ttl6_ != core_.ttl) {
    out.push_back(fmt::format("IPv6 hop limit {} (the IPv4 TTL {} is used)", ttl6_, core_.ttl));
  }
  if (send_.def != 0 && send_.def != lwip::SendQueueBytes()) {
    out.push_back(fmt::format("TCP send buffer of {} bytes (a connection queues up to {} bytes)", send_.def,
                              lwip::SendQueueBytes()));
  }
  if (receive_.def != 0 && receive_.def != kAnnouncedWindowBytes) {
    out.push_back(fmt::format("TCP receive buffer of {} bytes as the window (the announced window is {} bytes; "
                              "the connection holds {} bytes for its reader)",
                              receive_.def, kAnnouncedWindowBytes, receive_.def));
  }
  if (moderate_) {
    out.push_back(fmt::format("TCP receive buffer auto-tuning (the announced window stays {} bytes)",
                              kAnnouncedWindowBytes));
  }
  if (sack_) out.push_back("TCP SACK (the core recovers losses with NewReno only)");
  if (recovery_ != 0) {
    out.push_back(fmt::format("TCP recovery flags {} (RACK; the core recovers losses with NewReno only)", recovery_));
  }
  return out;
}

std::vector<std::string> LogWithoutEffectOnce(const std::vector<std::string>& texts) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::vector<std::string> logged;
  // Held over both the lookup and the logging, so two threads creating stacks cannot both log the
  // same text.
  std::lock_guard lock(mu);
  for (const auto& t : texts) {
    // The whole text is the key, figures included: the same setting with another value is logged
    // again, while a duplicate within `texts` is skipped.
    if (!seen.insert(t).second) continue;
    log::Warnf("[STACK] setting without effect: {}", t);
    logged.push_back(t);
  }
  return logged;
}

::common::Result<std::unique_ptr<lwip::Stack>> CreateStack(asio::any_io_executor executor, StackConfig config,
                                                           lwip::StackConfig base, tunnel::TunnelOptions tunnel) {
  // Checked first because the link is dereferenced below.
  if (config.link == nullptr) return ::common::Fail("create NIC: no link endpoint");
  CoreSettings settings(base);
  std::vector<option::Option> all;
  all.reserve(config.options.size() + 1);
  all.push_back(option::WithDefault());
  // Placed after the defaults so that the caller wins: WithTCPDelay(true) here undoes the default
  // false.
  for (auto& o : config.options) all.push_back(std::move(o));
  for (const auto& o : all) {
    if (auto r = o(settings); !r) return ::common::Fail(r.error());
  }
  // Asked only after the last option has run, since a later one can clear an entry, as
  // WithTCPSACKEnabled(false) does for SACK.
  LogWithoutEffectOnce(settings.WithoutEffect());
  auto stack = lwip::Stack::New(std::move(executor), *config.link, tunnel, settings.Core(), config.handler);
  if (!stack) return ::common::Fail(fmt::format("create NIC: {}", stack.error().message()));
  return stack;
}

}  // namespace tunstack::core
