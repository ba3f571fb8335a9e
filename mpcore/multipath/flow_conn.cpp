/*
 * Passes reads and writes through to an inner connection, after comparing the live direct switch
 * with the way the flow was first sent. On a mismatch the inner deadline is moved to now, so the
 * caller sees a timeout and can connect anew. The comparison happens at the start of an operation,
 * not while one is waiting.
 */
#include "mpcore/multipath/flow_conn.h"

#include "common/log.h"

namespace mpcore::multipath {

Conn::Conn(rule::SpeedMode mode, bool direct, std::shared_ptr<const FlowSwitches> switches,
           std::unique_ptr<common::conn::StreamConn> inner)
    : mode_(mode), direct_(direct), switches_(std::move(switches)), inner_(std::move(inner)) {}

void Conn::Check() {
  // Example: opened direct under Global with Mpm off, then the switch goes off: false differs from
  // true, so the flow is ended. Any one of the three conditions leaves it alone.
  if (switches_->TcpDirect() == direct_ || switches_->Mpm() || mode_ != rule::SpeedMode::kGlobal) return;
  LOG_INFO("[TCP] {} <-> {} update tcp direct to {}", inner_->LocalAddr().ToString(), inner_->RemoteAddr().ToString(),
           !direct_);
  inner_->SetDeadline(common::MonoTime::now());
}

asio::awaitable<common::Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  Check();
  co_return co_await inner_->Read(buf);
}

asio::awaitable<common::conn::WriteResult> Conn::Write(std::span<const uint8_t> buf) {
  Check();
  co_return co_await inner_->Write(buf);
}

PacketConn::PacketConn(rule::SpeedMode mode, bool direct, std::shared_ptr<const FlowSwitches> switches,
                       std::unique_ptr<common::conn::PacketConn> inner, bool follows_switch)
    : mode_(mode),
      direct_(direct),
      follows_switch_(follows_switch),
      switches_(std::move(switches)),
      inner_(std::move(inner)) {}

bool PacketConn::Mismatch() const {
  // The same test for UDP, with `follows_switch_` as an extra way out.
  return follows_switch_ && switches_->UdpDirect() != direct_ && !switches_->Mpm() && mode_ == rule::SpeedMode::kGlobal;
}

asio::awaitable<common::Result<common::conn::PacketRead>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  if (Mismatch()) inner_->SetDeadline(common::MonoTime::now());
  co_return co_await inner_->ReadFrom(buf);
}

asio::awaitable<common::Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> packet,
                                                            common::conn::Endpoint to) {
  if (Mismatch()) {
    LOG_INFO("[UDP] {} <-> {} update udp direct to {}", inner_->LocalAddr().ToString(), to.ToString(), !direct_);
    inner_->SetDeadline(common::MonoTime::now());
  }
  co_return co_await inner_->WriteTo(packet, to);
}

}  // namespace mpcore::multipath
