// The wrappers of every flow that the dispatch hands back, direct or relayed: they remember the
// flow's speed mode and whether it went direct, and end a Global flow once the matching direct
// switch no longer fits the way it was sent, so that its next connection follows the switch.
#pragma once

#include <memory>

#include "common/conn/conn.h"
#include "mpcore/rule/metadata.h"

namespace mpcore::multipath {

// The live switches of the client, read on every check (they change at run time).
class FlowSwitches {
 public:
  virtual ~FlowSwitches() = default;
  virtual bool TcpDirect() const = 0;
  virtual bool UdpDirect() const = 0;
  virtual bool Mpm() const = 0;
};

// A stream flow. Before each Read and Write: when the TCP direct switch differs from `direct`,
// Mpm is off and the speed mode is Global, the inner connection's deadline is set to now, so the
// operation (and every later one) fails with a timeout.
class Conn final : public common::conn::StreamConn {
 public:
  Conn(rule::SpeedMode mode, bool direct, std::shared_ptr<const FlowSwitches> switches,
       std::unique_ptr<common::conn::StreamConn> inner);

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  void Close() override { inner_->Close(); }
  common::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(common::TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { inner_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }

  rule::SpeedMode speed_mode() const { return mode_; }
  bool direct() const { return direct_; }
  common::conn::StreamConn& inner() { return *inner_; }

 private:
  void Check();

  rule::SpeedMode mode_;
  bool direct_;
  std::shared_ptr<const FlowSwitches> switches_;
  std::unique_ptr<common::conn::StreamConn> inner_;
};

// A packet flow; the same check on the UDP direct switch before each WriteTo (logged) and
// ReadFrom (not logged). A flow whose way the switch did not choose (`follows_switch` false: a
// DNS flow sent direct by DNSDirect while the switch is off) is never ended by it; otherwise its
// first datagram would already fail.
class PacketConn final : public common::conn::PacketConn {
 public:
  PacketConn(rule::SpeedMode mode, bool direct, std::shared_ptr<const FlowSwitches> switches,
             std::unique_ptr<common::conn::PacketConn> inner, bool follows_switch = true);

  asio::awaitable<common::Result<common::conn::PacketRead>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> packet, common::conn::Endpoint to) override;
  void Close() override { inner_->Close(); }
  void SetReadDeadline(common::TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::TimePoint d) override { inner_->SetWriteDeadline(d); }
  common::conn::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }

  rule::SpeedMode speed_mode() const { return mode_; }
  bool direct() const { return direct_; }
  common::conn::PacketConn& inner() { return *inner_; }

 private:
  bool Mismatch() const;

  rule::SpeedMode mode_;
  bool direct_;
  bool follows_switch_;
  std::shared_ptr<const FlowSwitches> switches_;
  std::unique_ptr<common::conn::PacketConn> inner_;
};

}  // namespace mpcore::multipath
