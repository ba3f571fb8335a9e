/*
 * Attaches a flow identity to a connection by wrapping it in an object that forwards the stream or
 * packet operations. The factories move the connection and its identity into the wrapper, which
 * owns both until it is destroyed. The forwarding calls use the inner pointer without a check, so
 * a factory must be given a connection that exists. Deadlines and close state stay with the inner
 * connection; the wrappers keep none.
 */
#include "tunstack/core/adapter/adapter.h"

namespace tunstack::core::adapter {

namespace {

using ::common::Result;
using ::common::TimePoint;
using ::common::conn::Endpoint;

class tcpConn final : public TCPConn {
 public:
  tcpConn(std::unique_ptr<::common::conn::StreamConn> c, ConnID id) : c_(std::move(c)), id_(std::move(id)) {}
  // The reference points into this wrapper, so copy the ID if it must outlive the connection.
  const ConnID& ID() const override { return id_; }
  // Returns the inner awaitable directly, without a coroutine of its own; `b` must stay valid
  // until that read completes.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<::common::conn::WriteResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  void Abort() override { c_->Abort(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(TimePoint d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(TimePoint d) override { c_->SetWriteDeadline(d); }
  Endpoint LocalAddr() const override { return c_->LocalAddr(); }
  Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<::common::conn::StreamConn> c_;
  ConnID id_;
};

class udpConn final : public UDPConn {
 public:
  udpConn(std::unique_ptr<::common::conn::PacketConn> c, ConnID id) : c_(std::move(c)), id_(std::move(id)) {}
  const ConnID& ID() const override { return id_; }
  asio::awaitable<Result<::common::conn::PacketRead>> ReadFrom(std::span<uint8_t> b) override {
    return c_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, Endpoint to) override {
    return c_->WriteTo(p, std::move(to));
  }
  void Close() override { c_->Close(); }
  void SetReadDeadline(TimePoint d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(TimePoint d) override { c_->SetWriteDeadline(d); }
  Endpoint LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::unique_ptr<::common::conn::PacketConn> c_;
  ConnID id_;
};

}  // namespace

std::unique_ptr<TCPConn> NewTCPConn(std::unique_ptr<::common::conn::StreamConn> conn, ConnID id) {
  return std::make_unique<tcpConn>(std::move(conn), std::move(id));
}

std::unique_ptr<UDPConn> NewUDPConn(std::unique_ptr<::common::conn::PacketConn> conn, ConnID id) {
  return std::make_unique<udpConn>(std::move(conn), std::move(id));
}

}  // namespace tunstack::core::adapter
