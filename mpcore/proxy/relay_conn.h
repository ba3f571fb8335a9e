// The two ends of a relayed stream or datagram flow.
//
// OutboundConn is the device's end: it wraps a pooled Connection, writes the relay header when it
// must and counts bytes. InboundConn is the gateway's end: it reads and checks the relay header,
// records the command and target, then passes bytes through, counting them.
//
// Both are byte connections (common::conn::StreamConn) owned by one executor; at most one task
// reads and one writes at a time. The byte counters may be read from any thread. Close closes the
// pooled connection and may be called again.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/proxy/codec.h"
#include "mpcore/transport/connection.h"

namespace mpcore::proxy {

// Reads exactly `buf.size()` bytes. End of stream before the first byte is the plain
// end-of-stream error ("EOF"); after it, "unexpected EOF" (same kind).
asio::awaitable<common::Result<void>> ReadFull(common::conn::StreamConn& conn, std::span<uint8_t> buf);

// What OutboundConn and InboundConn share: a byte connection over a pooled Connection that
// counts the bytes passing through. The UDP framing reads and writes the pooled connection
// directly once the header is handled (one coroutine frame less per datagram) and counts through
// AddSent and AddRecv.
class RelayConn : public common::conn::StreamConn {
 public:
  // True while the header must still be written (device) or read (gateway) by Write or Read.
  virtual bool HeaderPending() const = 0;
  virtual transport::Connection& pooled() = 0;
  virtual void AddSent(uint64_t n) = 0;
  virtual void AddRecv(uint64_t n) = 0;
};

class OutboundConn final : public RelayConn {
 public:
  // `target`: the flow's destination (already obfuscated when obfuscation is on); its network
  // picks command 3 (UDP) or 1 (TCP); `control` makes it a gateway control stream (command 5).
  OutboundConn(std::unique_ptr<transport::Connection> conn, Target target, ConnType type, bool control = false);
  ~OutboundConn() override;

  // Writes the relay header in one write. On failure nothing is counted and the header stays
  // unsent, so the next Write tries again. Callers outside the type call it only for a TCP flow,
  // before the flow's first byte.
  asio::awaitable<common::Result<void>> WriteHeader();

  // On a stream the first Write sends the header first; a header failure returns 0 bytes and
  // "write header failed: <inner>". Bytes written are counted also when the write fails.
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  void Close() override;
  common::Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint t) override;
  void SetWriteDeadline(common::TimePoint t) override;
  common::conn::Endpoint LocalAddr() const override;
  common::conn::Endpoint RemoteAddr() const override;

  bool HeaderPending() const override { return !header_sent_ && type_ != ConnType::kDatagram; }
  transport::Connection& pooled() override { return *conn_; }
  void AddSent(uint64_t n) override { sent_.fetch_add(n, std::memory_order_relaxed); }
  void AddRecv(uint64_t n) override { recv_.fetch_add(n, std::memory_order_relaxed); }

  const Target& target() const { return target_; }
  ConnType conn_type() const { return type_; }
  bool header_sent() const { return header_sent_; }
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Recv() const { return recv_.load(std::memory_order_relaxed); }
  transport::Connection& conn() { return *conn_; }

 private:
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> recv_{0};
  Target target_;
  bool header_sent_ = false;
  bool control_;
  ConnType type_;
  std::unique_ptr<transport::Connection> conn_;
};

struct InboundOptions {
  uint64_t sessionID = 0;
  ConnType connType = ConnType::kStream;
  // Applied to the header's address before the blocked-address test (a de-obfuscating gateway).
  AddressDecoder decoder;
  bool ppv2 = false;                                // send a PROXY header to the target
  bool toa = false;                                 // dial with the client-address option
  std::optional<common::conn::Endpoint> realAddr;   // the device's real address
};

class InboundConn final : public RelayConn {
 public:
  InboundConn(std::unique_ptr<transport::Connection> conn, InboundOptions options);
  ~InboundConn() override;

  // Reads and checks the relay header (see codec.h); every field is read in full. Errors:
  // "read version failed: ", "unsupported version: N", "read command failed: ", "read address
  // type failed: ", "unsupport address type", "read ipv4 failed: ", "read ipv6 failed: ",
  // "blocked ip: [..]" (not for control streams), "read port failed: ", "read opt failed: ", "read tlv type failed: ",
  // "read tlv length failed: ", "read tlv value failed: ", "read CRLF failed: " (also when the
  // end mark is not CR LF). The header's bytes are not counted.
  asio::awaitable<common::Result<void>> ParseHeader();
  // Accepts any option and changes nothing.
  common::Result<void> HandleOpt(int type, std::span<const uint8_t> value);

  // On a stream, parses the header first; its failure returns "parse header failed: <inner>".
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  common::Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint t) override;
  void SetWriteDeadline(common::TimePoint t) override;
  common::conn::Endpoint LocalAddr() const override;
  common::conn::Endpoint RemoteAddr() const override;

  bool HeaderPending() const override { return !header_parsed_ && options_.connType != ConnType::kDatagram; }
  transport::Connection& pooled() override { return *conn_; }
  void AddSent(uint64_t n) override { sent_.fetch_add(n, std::memory_order_relaxed); }
  void AddRecv(uint64_t n) override { recv_.fetch_add(n, std::memory_order_relaxed); }

  uint64_t GetTotalRxBytes() const { return recv_.load(std::memory_order_relaxed); }
  uint64_t GetTotalTxBytes() const { return sent_.load(std::memory_order_relaxed); }
  transport::PathStats GetPathStats() const { return conn_->GetPathStats(); }

  bool header_parsed() const { return header_parsed_; }
  uint8_t command() const { return command_; }
  const Target& target() const { return target_; }
  const InboundOptions& options() const { return options_; }
  ConnType conn_type() const { return options_.connType; }
  uint32_t conn_id() const { return conn_id_; }
  transport::Connection& conn() { return *conn_; }

 private:
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> recv_{0};
  Target target_;
  uint8_t command_ = 0;
  bool header_parsed_ = false;
  uint32_t conn_id_ = 0;
  InboundOptions options_;
  std::unique_ptr<transport::Connection> conn_;
};

}  // namespace mpcore::proxy
