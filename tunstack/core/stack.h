// Building a user-space stack: the option list (defaults first, then the caller's) is applied to
// the settings of the lwIP core behind the address shim, and the stack is created on the link
// with the transport handler. The core cannot honour every setting an option may make: those it
// refuses fail the creation with the option's error; those it accepts but cannot carry out are
// named, with the figure the core really uses, in a warning line the first time this process
// meets each.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunstack/core/adapter/adapter.h"
#include "tunstack/core/device/device.h"
#include "tunstack/core/lwip/stack.h"
#include "tunstack/core/option/option.h"

namespace tunstack::core {

struct StackConfig {
  device::LinkEndpoint* link = nullptr;            // the device the stack exchanges packets with
  adapter::TransportHandler* handler = nullptr;    // gets every connection; outlives the stack
  std::vector<option::Option> options;             // applied after the defaults, in order
};

// The window every connection announces (the most the negotiated window scale carries).
inline constexpr int kAnnouncedWindowBytes = 131072;

// The lwIP core's settings as the options leave them.
class CoreSettings final : public option::StackSettings {
 public:
  explicit CoreSettings(lwip::StackConfig base = {}) : core_(base) {}

  ::common::Result<void> SetDefaultTTL4(uint8_t ttl) override;
  ::common::Result<void> SetDefaultTTL6(uint8_t ttl) override;
  ::common::Result<void> SetForwarding4(bool on) override;
  ::common::Result<void> SetForwarding6(bool on) override;
  void SetICMPBurst(int burst) override;
  void SetICMPLimit(double per_second) override;
  ::common::Result<void> SetTCPSendBufferRange(option::BufferRange r) override;
  ::common::Result<void> SetTCPReceiveBufferRange(option::BufferRange r) override;
  ::common::Result<void> SetTCPCongestionControl(const std::string& name) override;
  ::common::Result<void> SetTCPDelay(bool on) override;
  ::common::Result<void> SetTCPModerateReceiveBuffer(bool on) override;
  ::common::Result<void> SetTCPSACK(bool on) override;
  ::common::Result<void> SetTCPRecovery(int32_t flags) override;

  // What the core runs with: TTL, ICMP burst and rate, Nagle, the bytes a connection holds for
  // its reader (the receive range's default).
  const lwip::StackConfig& Core() const { return core_; }
  option::BufferRange SendBufferRange() const { return send_; }
  option::BufferRange ReceiveBufferRange() const { return receive_; }
  const std::string& CongestionControl() const { return congestion_; }
  // The settings accepted without effect, one text each with the figure the core uses.
  std::vector<std::string> WithoutEffect() const;

 private:
  lwip::StackConfig core_;
  uint8_t ttl6_ = 0;
  bool forwarding4_ = true, forwarding6_ = true;
  option::BufferRange send_, receive_;
  std::string congestion_;
  bool moderate_ = false, sack_ = false;
  int32_t recovery_ = 0;
};

// Applies WithDefault and then `config.options` to a CoreSettings over `base` (its addresses and
// limits) and creates the stack; the first option that fails ends it with that option's error.
// Logs the settings without effect once per process. Only one stack may live at a time.
[[nodiscard]] ::common::Result<std::unique_ptr<lwip::Stack>> CreateStack(asio::any_io_executor executor,
                                                                         StackConfig config,
                                                                         lwip::StackConfig base = {},
                                                                         tunnel::TunnelOptions tunnel = {});

// Logs each text the first time this process sees it at warning level; returns those logged now.
std::vector<std::string> LogWithoutEffectOnce(const std::vector<std::string>& texts);

}  // namespace tunstack::core
