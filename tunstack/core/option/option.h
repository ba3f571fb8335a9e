// The options a user-space stack is built with. An Option is applied to the stack's settings and
// returns nothing or an error; options run strictly in list order, and a later option that
// touches the same setting overrides an earlier one. Each error wraps the stack's own error text
// in the option's text, e.g. "set TCP congestion control algorithm: " and the stack's reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace tunstack::core::option {

// A TCP buffer size range in bytes.
struct BufferRange {
  int min = 0;
  int def = 0;
  int max = 0;
  bool operator==(const BufferRange&) const = default;
};

// The settings of one stack that options change. A setter returns the stack's own error when
// the stack refuses the value.
class StackSettings {
 public:
  virtual ~StackSettings() = default;
  virtual ::common::Result<void> SetDefaultTTL4(uint8_t ttl) = 0;
  virtual ::common::Result<void> SetDefaultTTL6(uint8_t ttl) = 0;
  virtual ::common::Result<void> SetForwarding4(bool on) = 0;
  virtual ::common::Result<void> SetForwarding6(bool on) = 0;
  virtual void SetICMPBurst(int burst) = 0;
  virtual void SetICMPLimit(double per_second) = 0;
  virtual ::common::Result<void> SetTCPSendBufferRange(BufferRange r) = 0;
  virtual ::common::Result<void> SetTCPReceiveBufferRange(BufferRange r) = 0;
  virtual ::common::Result<void> SetTCPCongestionControl(const std::string& name) = 0;
  virtual ::common::Result<void> SetTCPDelay(bool on) = 0;
  virtual ::common::Result<void> SetTCPModerateReceiveBuffer(bool on) = 0;
  virtual ::common::Result<void> SetTCPSACK(bool on) = 0;
  virtual ::common::Result<void> SetTCPRecovery(int32_t flags) = 0;
};

using Option = std::function<::common::Result<void>(StackSettings&)>;

// The IPv4 default TTL, then the IPv6 hop limit: "set ipv4 default TTL: %s", "set ipv6 default TTL: %s".
Option WithDefaultTTL(uint8_t ttl);
// IPv4, then IPv6 forwarding: "set ipv4 forwarding: %s", "set ipv6 forwarding: %s".
Option WithForwarding(bool on);
// The ICMP rate limiter's burst and rate; never fail.
Option WithICMPBurst(int burst);
Option WithICMPLimit(double per_second);
// "set TCP send buffer size range: %s", "set TCP receive buffer size range: %s".
Option WithTCPSendBufferSizeRange(int min, int def, int max);
Option WithTCPReceiveBufferSizeRange(int min, int def, int max);
// The range 4096, `size`, 4194304.
Option WithTCPSendBufferSize(int size);
Option WithTCPReceiveBufferSize(int size);
// "set TCP congestion control algorithm: %s".
Option WithTCPCongestionControl(std::string name);
// Nagle's algorithm: "set TCP delay: %s".
Option WithTCPDelay(bool on);
// "set TCP moderate receive buffer: %s".
Option WithTCPModerateReceiveBuffer(bool on);
// "set TCP SACK: %s".
Option WithTCPSACKEnabled(bool on);
// Loss-recovery flags (1 RACK, 2 static reordering window, 4 no duplicate-ACK threshold):
// "set TCP Recovery: %s".
Option WithTCPRecovery(int32_t flags);

// TTL 64, forwarding on, ICMP burst 50 and 1000/s, both buffer ranges 4096/1048576/4194304,
// "reno", delay off, moderate receive buffer off, SACK on, recovery 1; stops at the first error.
Option WithDefault();

}  // namespace tunstack::core::option
