// The pool's view of real multipath sessions: a stream of a session usable from any executor
// (`StrandStream`), a session as the pool uses it (`RodudoSession`), the dialer that makes them
// (`RodudoDialer`), and the pooled connection the relay wraps (`PooledConnection`).
//
// A session and its streams live on the session's strand. Flows run on the executors of the
// capture stacks, so every operation of a StrandStream runs on the session's strand and resumes
// the caller on its own executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/multipath/session_pool.h"
#include "mpcore/transport/connection.h"
#include "rodudo/config.h"
#include "rodudo/internal/crypto/cert_manager.h"
#include "rodudo/session.h"

namespace mpcore::multipath {

// Sender of one monitoring line: (topic, endpoint, line); the client passes empty topic and
// endpoint so the sender uses its defaults.
using SendMessageFunc =
    std::function<common::Result<void>(const std::string&, const std::string&, const std::string&)>;

// Monitoring lines being sent at once, at most this many (more are dropped).
inline constexpr int kMaxTelvaneSends = 4;

// Calls `send` with an empty topic, an empty endpoint and `line` on a thread of its own and
// returns at once (the sender may block on the network); a line that finds kMaxTelvaneSends
// sends in flight is dropped. The sender's result is ignored.
void SendTelvaneLine(const SendMessageFunc& send, std::string line);

// The process-wide sender of the sessions' path report lines; empty: the lines are dropped.
void SetReportSender(SendMessageFunc send);

// The monitoring hook every dialled session gets: each path report line goes to the stored
// report sender through SendTelvaneLine. Never blocks the session.
class ReportTelvaneHandler final : public rodudo::ReportTelvaneHandler {
 public:
  void ReportTelvane(const std::string& line) override;
};

// How long Close waits for the peer's end of a stream while draining its read side.
inline constexpr common::Duration kStreamDrainTimeout = std::chrono::seconds(5);

// A stream of a rodudo session, usable from any executor. Keeps its session alive.
class StrandStream final : public transport::Connection {
 public:
  StrandStream(rodudo::SessionPtr session, rodudo::StreamPtr stream);
  // Closes the stream when it was not closed.
  ~StrandStream() override;

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  // Ends the send side, then drains the read side in the background (at most
  // kStreamDrainTimeout) so the peer's last bytes do not hold flow control, and marks it read.
  void Close() override;
  common::Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint d) override;
  void SetWriteDeadline(common::TimePoint d) override;
  common::conn::Endpoint LocalAddr() const override { return local_; }
  common::conn::Endpoint RemoteAddr() const override { return remote_; }
  uint64_t AssociatedCID() const override { return cid_; }
  uint32_t ConnID() const override { return id_; }
  // The stream's bytes per path since the previous call (with the session's per-path
  // statistics on; else none). Any executor.
  transport::PathStats GetPathStats() const override;

 private:
  template <typename F>
  void OnStrand(F f);

  rodudo::SessionPtr session_;
  rodudo::StreamPtr stream_;
  asio::any_io_executor strand_;
  common::conn::Endpoint local_, remote_;
  uint64_t cid_;
  uint32_t id_;
  bool closed_ = false;
};

// A datagram flow of a rodudo session, usable from any executor: every operation runs on the
// session's strand. Keeps its session alive. A message the session's queue has no room for is
// lost as any UDP datagram may be: the write reports it sent (the flow counts the drop).
class StrandFlow final : public common::conn::MessageConn {
 public:
  StrandFlow(rodudo::SessionPtr session, rodudo::DatagramFlowPtr flow);
  // Closes the flow when it was not closed.
  ~StrandFlow() override;

  asio::awaitable<common::Result<size_t>> ReadMessage(std::span<uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> WriteMessage(std::span<const uint8_t> msg) override;
  void Close() override;
  void SetReadDeadline(common::TimePoint d) override;
  void SetWriteDeadline(common::TimePoint d) override;
  uint32_t FlowID() const { return id_; }
  // As StrandStream::GetPathStats, for the flow's messages.
  transport::PathStats GetPathStats() const;

 private:
  template <typename F>
  void OnStrand(F f);

  rodudo::SessionPtr session_;
  rodudo::DatagramFlowPtr flow_;
  asio::any_io_executor strand_;
  uint32_t id_;
  bool closed_ = false;
};

// A pooled stream or datagram flow as the relay's transport::Connection: Read and Write of a
// stream, or whole messages of a datagram flow.
class PooledConnection final : public transport::Connection {
 public:
  explicit PooledConnection(PooledConn conn, common::conn::Endpoint remote = {});
  ~PooledConnection() override;

  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  common::Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint d) override;
  void SetWriteDeadline(common::TimePoint d) override;
  common::conn::Endpoint LocalAddr() const override;
  common::conn::Endpoint RemoteAddr() const override;
  uint64_t AssociatedCID() const override { return conn_.cid; }
  uint32_t ConnID() const override;
  transport::PathStats GetPathStats() const override;

 private:
  PooledConn conn_;
  common::conn::Endpoint remote_;
  bool closed_ = false;
};

// A rodudo session as the pool uses it.
class RodudoSession final : public PooledSession {
 public:
  explicit RodudoSession(rodudo::SessionPtr session) : session_(std::move(session)) {}
  ~RodudoSession() override;

  uint64_t ConnectionID() const override { return session_->ConnectionID(); }
  bool Active() const override;
  // Fails with "session is closed" (and its close reason) once the session ended.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> OpenStream() override;
  // A new datagram flow of the session (a StrandFlow); fails with "session is closed" (and its
  // close reason) once the session ended.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::MessageConn>>> OpenDatagram() override;
  void Close(const std::string& reason) override;
  // The session's tables, read on its strand; empty once it has ended.
  asio::awaitable<std::string> ExportPathInfos() override;
  asio::awaitable<std::string> ExportStreamInfos() override;
  // The session's enabled paths, read on its strand; 0 once it has ended.
  asio::awaitable<int> EnabledPathCount() override;
  // Time since the session last opened a packet of the gateway, read on its strand.
  asio::awaitable<common::Duration> SilentFor() override;
  void SetLocalAddrs(std::vector<asio::ip::address> ips) override { session_->SetLocalAddrs(std::move(ips)); }

  const rodudo::SessionPtr& session() const { return session_; }

 private:
  rodudo::SessionPtr session_;
};

// TLS of the gateway: the chain is always verified, against `CaFile` (PEM) when set, else the
// system roots; the leaf must carry `ServerName` when it is set. Nothing turns the check off.
struct GatewayTls {
  std::string CaFile;
  std::string ServerName;
  // Trusted roots as DER, used before CaFile (tests hand in their CA this way).
  std::vector<std::vector<uint8_t>> RootCerts;
};

// "ip:port" or "[ip]:port" of a gateway; "bad gateway address <text>" otherwise.
common::Result<common::conn::Endpoint> ParseGatewayAddress(const std::string& text);

// The TLS configuration a session dial uses for `tls`.
rodudo::crypto::TLSConfig MakeTlsConfig(const GatewayTls& tls);

// The session configuration of a speed mode: `base` with the mode's settings applied.
rodudo::Config ModeConfig(const rodudo::Config& base, const SessionModeSettings& mode);

// The first IPv4 address of each aggregated interface of `config` that can be bound (interfaces
// without one are left out, logged); none with path creation off.
std::vector<asio::ip::address> LocalPathAddresses(const rodudo::Config& config);

// Dials new sessions with rodudo::Dial from a UDP socket of the gateway address's family (bound
// to `BindAddress` when set). With path creation on, the session then makes a
// path from the first IPv4 address of each aggregated interface to every gateway address
// (interfaces without a usable address are left out, logged). Addresses are tried in order; the first session that completes its
// handshake is returned, else the last error ("no gateway address" for an empty list, "bad
// gateway address <text>" for text that is no address:port, "dial <address>: gateway
// certificate or proof check failed: ..." for a gateway the TLS settings do not trust).
class RodudoDialer final : public SessionDialer {
 public:
  RodudoDialer(asio::any_io_executor ex, rodudo::Config base, GatewayTls tls, std::string bind_address = {})
      : ex_(std::move(ex)), base_(std::move(base)), tls_(std::move(tls)), bind_(std::move(bind_address)) {}

  asio::awaitable<common::Result<std::shared_ptr<PooledSession>>> DialMultiAddrs(
      const std::vector<std::string>& servers, const SessionModeSettings& settings) override;

  const rodudo::Config& base() const { return base_; }

 private:
  asio::any_io_executor ex_;
  rodudo::Config base_;
  GatewayTls tls_;
  std::string bind_;
  // Installed on every session before it is handed out.
  std::shared_ptr<rodudo::ReportTelvaneHandler> report_hook_ = std::make_shared<ReportTelvaneHandler>();
};

}  // namespace mpcore::multipath
