/*
 * Carries relay flows over rodudo sessions: it dials gateways, opens streams and datagram flows on
 * the resulting session, and wraps them for callers that run on other executors. The dialer yields
 * a RodudoSession, which makes StrandStream and StrandFlow objects; PooledConnection presents
 * either kind as one connection. Reads, writes and opens are awaited on the session's strand,
 * while closes and deadlines are dispatched there and not waited for. The wrappers share ownership
 * of the session, so queued work can outlive them. Monitoring lines take a separate route through
 * one process-wide sender.
 */
#include "mpcore/multipath/session_conn.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/net/bind_interface.h"
#include "common/net/net_system.h"
#include "common/text.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session_dial.h"

namespace mpcore::multipath {

namespace {

// Reads the stream until it fails (end of stream, the deadline or the session's end).
asio::awaitable<void> Drain(rodudo::SessionPtr session, rodudo::StreamPtr stream) {
  // Set once before the loop as a point in time, so it bounds the whole drain: a peer that keeps
  // sending does not push it back. The data itself is discarded, each read overwriting the last.
  stream->SetReadDeadline(common::MonoTime::now() + kStreamDrainTimeout);
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (!r) {
      LOG_DEBUG("clean stream finished: {}", r.error().message());
      break;
    }
  }
  stream->SetReadFinished();
  (void)session;
}

// A stream's or datagram flow's per-path totals as the relay reads them.
transport::PathStats ToPathStats(const std::map<uint32_t, rodudo::Stat>& stats) {
  transport::PathStats out;
  for (const auto& [path, s] : stats) {
    // Path ids must fit in 8 bits, since the 32-bit key is cut down: id 257 would land on entry 1.
    out[static_cast<uint8_t>(path)] = {.TotalRxBytes = s.TotalRxBytes,
                                       .TotalTxBytes = s.TotalTxBytes,
                                       .CollectTime = s.CollectTime,
                                       .LastTotalRxBytes = s.LastTotalRxBytes,
                                       .LastTotalTxBytes = s.LastTotalTxBytes,
                                       .LastCollectTime = s.LastCollectTime};
  }
  return out;
}

// `read` of the session, run on its strand (sessions are read only there).
template <typename T>
asio::awaitable<T> ReadOnStrand(rodudo::SessionPtr s, T (*read)(rodudo::Session&)) {
  // The lambda captures nothing and gets its values as parameters, because parameters are copied
  // into the coroutine frame while captures would stay in the lambda object. The same pattern is
  // used for the other strand coroutines below.
  auto op = [](rodudo::SessionPtr s, T (*read)(rodudo::Session&)) -> asio::awaitable<T> { co_return read(*s); };
  co_return co_await asio::co_spawn(s->Executor(), op(s, read), asio::use_awaitable);
}

}  // namespace

// The later initialisers read session_ and stream_, not the moved-from parameters, so those two
// members must be declared first in the class. The session is queried directly here, so
// construction belongs on the strand, as in OpenStream; the copies kept can then be read from
// elsewhere.
StrandStream::StrandStream(rodudo::SessionPtr session, rodudo::StreamPtr stream)
    : session_(std::move(session)),
      stream_(std::move(stream)),
      strand_(session_->Executor()),
      local_(session_->LocalAddr()),
      remote_(session_->RemoteAddr()),
      cid_(session_->ConnectionID()),
      id_(static_cast<uint32_t>(stream_->StreamID())) {}

// An owner that drops the stream without closing it still gets the full close. The dispatched work
// holds its own references and never touches this object, so it may run after the destructor.
StrandStream::~StrandStream() {
  if (!closed_) Close();
}

// Runs f at once when the caller is already on the strand, otherwise queues it and returns. The
// session and stream are captured by shared pointer, not through this, so f must not rely on the
// wrapper still existing.
template <typename F>
void StrandStream::OnStrand(F f) {
  asio::dispatch(strand_, [s = session_, st = stream_, f = std::move(f)]() mutable { f(*s, st); });
}

// The coroutine on the strand owns a reference to the stream, but buf is only a view: the caller
// must keep its memory alive until the await completes.
asio::awaitable<common::Result<size_t>> StrandStream::Read(std::span<uint8_t> buf) {
  auto st = stream_;
  auto op = [](rodudo::StreamPtr st, std::span<uint8_t> b) -> asio::awaitable<common::Result<size_t>> {
    co_return co_await st->Read(b);
  };
  auto r = co_await asio::co_spawn(strand_, op(std::move(st), buf), asio::use_awaitable);
  co_return r;
}

// As with Read, the bytes behind buf are not copied here and must stay unchanged until the await
// completes.
asio::awaitable<common::conn::WriteResult> StrandStream::Write(std::span<const uint8_t> buf) {
  auto st = stream_;
  auto op = [](rodudo::StreamPtr st, std::span<const uint8_t> b) -> asio::awaitable<common::conn::WriteResult> {
    co_return co_await st->Write(b);
  };
  auto r = co_await asio::co_spawn(strand_, op(std::move(st), buf), asio::use_awaitable);
  co_return r;
}

// Ends the write side first, then leaves a detached coroutine reading what the peer still sends
// until the stream ends or the drain deadline passes. The caller does not wait for either step,
// and a second call does nothing.
void StrandStream::Close() {
  if (closed_) return;
  closed_ = true;
  OnStrand([](rodudo::Session& s, rodudo::StreamPtr st) {
    (void)st->CloseWrite();
    asio::co_spawn(s.Executor(), Drain(s.shared_from_this(), st), asio::detached);
  });
}

// Success here means only that the request was handed to the strand; the stream's own result is
// dropped, because the call does not wait for it.
common::Result<void> StrandStream::CloseWrite() {
  OnStrand([](rodudo::Session&, rodudo::StreamPtr st) { (void)st->CloseWrite(); });
  return {};
}

// When called off the strand, the deadline may not be in force yet on return.
void StrandStream::SetReadDeadline(common::TimePoint d) {
  OnStrand([d](rodudo::Session&, rodudo::StreamPtr st) { st->SetReadDeadline(d); });
}

void StrandStream::SetWriteDeadline(common::TimePoint d) {
  OnStrand([d](rodudo::Session&, rodudo::StreamPtr st) { st->SetWriteDeadline(d); });
}

// The stream's statistics may be read off the strand; session_ keeps the session alive.
transport::PathStats StrandStream::GetPathStats() const { return ToPathStats(stream_->GetPathStats()); }

// ---- StrandFlow ----

StrandFlow::StrandFlow(rodudo::SessionPtr session, rodudo::DatagramFlowPtr flow)
    : session_(std::move(session)), flow_(std::move(flow)), strand_(session_->Executor()), id_(flow_->FlowID()) {}

StrandFlow::~StrandFlow() {
  if (!closed_) Close();
}

// f receives only the flow; the session is captured just to keep it alive until f has run.
template <typename F>
void StrandFlow::OnStrand(F f) {
  asio::dispatch(strand_, [s = session_, fl = flow_, f = std::move(f)]() mutable { f(fl); });
}

// Both the session and the flow are passed by value so that they outlive the wrapper while the
// read is pending; buf remains the caller's to keep alive.
asio::awaitable<common::Result<size_t>> StrandFlow::ReadMessage(std::span<uint8_t> buf) {
  auto op = [](rodudo::SessionPtr, rodudo::DatagramFlowPtr fl,
               std::span<uint8_t> b) -> asio::awaitable<common::Result<size_t>> {
    co_return co_await fl->ReadMessage(b);
  };
  auto r = co_await asio::co_spawn(strand_, op(session_, flow_, buf), asio::use_awaitable);
  co_return r;
}

asio::awaitable<common::Result<size_t>> StrandFlow::WriteMessage(std::span<const uint8_t> msg) {
  auto op = [](rodudo::SessionPtr, rodudo::DatagramFlowPtr fl,
               std::span<const uint8_t> m) -> asio::awaitable<common::Result<size_t>> {
    auto w = fl->Write(m);
    // A dropped datagram is reported as sent, since datagrams may be lost anyway and a drop should
    // not look like a broken flow: a dropped 1200-byte message returns 1200. The drop is
    // recognised by its message text, so that text must stay distinct from other write errors.
    if (!w && w.error().message() == rodudo::DatagramDropped().message()) co_return m.size();
    co_return w;
  };
  auto r = co_await asio::co_spawn(strand_, op(session_, flow_, msg), asio::use_awaitable);
  co_return r;
}

// There is no drain as for a stream: the flow is simply closed on the strand, and later calls do
// nothing.
void StrandFlow::Close() {
  if (closed_) return;
  closed_ = true;
  OnStrand([](rodudo::DatagramFlowPtr fl) { fl->Close(); });
}

void StrandFlow::SetReadDeadline(common::TimePoint d) {
  OnStrand([d](rodudo::DatagramFlowPtr fl) { fl->SetReadDeadline(d); });
}

void StrandFlow::SetWriteDeadline(common::TimePoint d) {
  OnStrand([d](rodudo::DatagramFlowPtr fl) { fl->SetWriteDeadline(d); });
}

transport::PathStats StrandFlow::GetPathStats() const { return ToPathStats(flow_->GetPathStats()); }

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConn conn, common::conn::Endpoint remote)
    : conn_(std::move(conn)), remote_(std::move(remote)) {}

PooledConnection::~PooledConnection() {
  if (!closed_) Close();
}

asio::awaitable<common::Result<size_t>> PooledConnection::Read(std::span<uint8_t> buf) {
  // The stream is tried first here and in the other methods, so a datagram flow is used only when
  // no stream is set. With neither, reads and writes fail.
  if (conn_.stream) co_return co_await conn_.stream->Read(buf);
  if (conn_.datagram) co_return co_await conn_.datagram->ReadMessage(buf);
  co_return common::Fail("unknown conn type");
}

asio::awaitable<common::conn::WriteResult> PooledConnection::Write(std::span<const uint8_t> buf) {
  if (conn_.stream) co_return co_await conn_.stream->Write(buf);
  if (conn_.datagram) {
    auto r = co_await conn_.datagram->WriteMessage(buf);
    // Translates the flow's either-or result into a count plus optional error, so a failed message
    // counts as 0 bytes written.
    if (!r) co_return common::conn::WriteResult{0, r.error()};
    co_return common::conn::WriteResult{*r, std::nullopt};
  }
  co_return common::conn::WriteResult{0, common::Error("unknown conn type")};
}

// Sets closed_ so the destructor does not close again. A repeated call is still passed on;
// StrandStream and StrandFlow ignore it by their own flags.
void PooledConnection::Close() {
  closed_ = true;
  if (conn_.stream) conn_.stream->Close();
  if (conn_.datagram) conn_.datagram->Close();
}

// A datagram flow has no write side to end separately, so this succeeds without touching it.
common::Result<void> PooledConnection::CloseWrite() {
  if (conn_.stream) return conn_.stream->CloseWrite();
  return {};
}

void PooledConnection::SetReadDeadline(common::TimePoint d) {
  if (conn_.stream) conn_.stream->SetReadDeadline(d);
  if (conn_.datagram) conn_.datagram->SetReadDeadline(d);
}

void PooledConnection::SetWriteDeadline(common::TimePoint d) {
  if (conn_.stream) conn_.stream->SetWriteDeadline(d);
  if (conn_.datagram) conn_.datagram->SetWriteDeadline(d);
}

common::conn::Endpoint PooledConnection::LocalAddr() const {
  return conn_.stream ? conn_.stream->LocalAddr() : common::conn::Endpoint{};
}

common::conn::Endpoint PooledConnection::RemoteAddr() const {
  // Port 0 marks a remote that was not given; only then is the stream's own peer address used, and
  // a datagram flow yields an empty endpoint.
  if (remote_.port != 0) return remote_;
  return conn_.stream ? conn_.stream->RemoteAddr() : common::conn::Endpoint{};
}

uint32_t PooledConnection::ConnID() const {
  // Casting a null pointer gives null, so a missing stream falls through to the datagram check.
  // The result is 0 when neither cast succeeds, so 0 does not identify a flow.
  if (auto* t = dynamic_cast<const transport::Connection*>(conn_.stream.get())) return t->ConnID();
  if (auto* f = dynamic_cast<const StrandFlow*>(conn_.datagram.get())) return f->FlowID();
  return 0;
}

transport::PathStats PooledConnection::GetPathStats() const {
  if (auto* t = dynamic_cast<const transport::Connection*>(conn_.stream.get())) return t->GetPathStats();
  if (auto* f = dynamic_cast<const StrandFlow*>(conn_.datagram.get())) return f->GetPathStats();
  return {};
}

// ---- RodudoSession ----

RodudoSession::~RodudoSession() = default;

bool RodudoSession::Active() const { return !session_->Ended(); }

asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RodudoSession::OpenStream() {
  auto s = session_;
  auto op = [](rodudo::SessionPtr s) -> asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> {
    // Checked on the strand, where the session's state is read, so that an ended session is
    // reported with its close reason, or "closed" when it recorded none.
    if (s->Ended()) {
      std::string reason = s->CloseError() ? s->CloseError()->Error() : std::string("closed");
      co_return common::Fail("session is closed: " + reason);
    }
    auto st = co_await s->OpenStreamSync();
    if (!st) co_return common::Fail(st.error());
    co_return std::make_unique<StrandStream>(s, std::move(*st));
  };
  auto r = co_await asio::co_spawn(s->Executor(), op(s), asio::use_awaitable);
  co_return r;
}

asio::awaitable<common::Result<std::unique_ptr<common::conn::MessageConn>>> RodudoSession::OpenDatagram() {
  auto s = session_;
  auto op = [](rodudo::SessionPtr s) -> asio::awaitable<common::Result<std::unique_ptr<common::conn::MessageConn>>> {
    if (s->Ended()) {
      std::string reason = s->CloseError() ? s->CloseError()->Error() : std::string("closed");
      co_return common::Fail("session is closed: " + reason);
    }
    // Opening a flow does not suspend, so no other work on the strand can come between the check
    // above and this call.
    auto f = s->OpenDatagramFlow();
    if (!f) co_return common::Fail(f.error());
    co_return std::make_unique<StrandFlow>(s, std::move(*f));
  };
  auto r = co_await asio::co_spawn(s->Executor(), op(s), asio::use_awaitable);
  co_return r;
}

void RodudoSession::Close(const std::string& reason) {
  auto s = session_;
  // The session and the reason are copied into the coroutine, so both this object and the caller's
  // string may be gone before the close finishes. The caller gets no word of completion.
  asio::co_spawn(
      s->Executor(),
      [](rodudo::SessionPtr s, std::string reason) -> asio::awaitable<void> {
        co_await s->Close(common::Error(reason));
      }(s, reason),
      asio::detached);
}

// Returns the inner awaitable directly; it holds its own copy of the session pointer. An ended
// session counts 0 paths, and three paths with one disabled count 2.
asio::awaitable<int> RodudoSession::EnabledPathCount() {
  return ReadOnStrand<int>(session_, [](rodudo::Session& s) {
    int n = 0;
    if (s.Ended()) return n;
    for (const auto& p : s.PathSummaries()) n += p.enabled ? 1 : 0;
    return n;
  });
}

asio::awaitable<common::Duration> RodudoSession::SilentFor() {
  // Both times come from the session, so they share one clock: last data at 12 s and now at 15 s
  // gives 3 s.
  return ReadOnStrand<common::Duration>(session_, [](rodudo::Session& s) { return s.Now() - s.LastReceived(); });
}

asio::awaitable<std::string> RodudoSession::ExportPathInfos() {
  return ReadOnStrand<std::string>(session_,
                                   [](rodudo::Session& s) { return s.Ended() ? std::string() : s.ExportPathInfos(); });
}

asio::awaitable<std::string> RodudoSession::ExportStreamInfos() {
  return ReadOnStrand<std::string>(
      session_, [](rodudo::Session& s) { return s.Ended() ? std::string() : s.ExportStreamInfos(); });
}

// ---- monitoring ----

namespace {
std::mutex g_report_mu;
SendMessageFunc g_report_sender;  // guarded by g_report_mu
}  // namespace

// Never blocks on the send: each line gets its own detached thread, and a line over the limit is
// dropped rather than queued. An empty sender discards the line.
void SendTelvaneLine(const SendMessageFunc& send, std::string line) {
  if (!send) return;
  static std::atomic<int> in_flight{0};
  // fetch_add returns the count before this call, so the slot is claimed and tested in one step.
  // With a limit of 4, the fifth concurrent caller sees 4, gives its slot back and drops the line.
  if (in_flight.fetch_add(1) >= kMaxTelvaneSends) {
    in_flight.fetch_sub(1);
    LOG_DEBUG("monitoring line dropped: {} sends in flight", kMaxTelvaneSends);
    return;
  }
  // The thread owns copies of the sender and the line, as the caller may return first. The slot is
  // released only after the send returns, so slow sends use up the limit.
  std::thread([send, line = std::move(line)] {
    (void)send("", "", line);
    in_flight.fetch_sub(1);
  }).detach();
}

// Takes effect for lines reported afterwards; sends already started keep their copy of the old
// sender. Passing an empty function turns reporting off.
void SetReportSender(SendMessageFunc send) {
  std::lock_guard lock(g_report_mu);
  g_report_sender = std::move(send);
}

void ReportTelvaneHandler::ReportTelvane(const std::string& line) {
  SendMessageFunc send;
  {
    // The sender is copied under the lock and used after its release, so starting a send never
    // holds up SetReportSender or other reports.
    std::lock_guard lock(g_report_mu);
    send = g_report_sender;
  }
  SendTelvaneLine(send, line);
}

// ---- dialing ----

rodudo::crypto::TLSConfig MakeTlsConfig(const GatewayTls& tls) {
  rodudo::crypto::TLSConfig c;
  // Certificate verification stays on whatever the gateway settings hold; they only choose the
  // roots and the expected name.
  c.insecure_skip_verify = false;
  c.root_certs = tls.RootCerts;
  c.root_ca_file = tls.CaFile;
  c.server_name = tls.ServerName;
  return c;
}

// Works on a copy, so base can be shared between dials with different modes. Whatever is not
// overridden here, such as the aggregated interfaces and the multipath handshake switch, comes
// from base.
rodudo::Config ModeConfig(const rodudo::Config& base, const SessionModeSettings& mode) {
  rodudo::Config c = base;
  c.CreatePaths = mode.CreatePaths;
  c.CheckLatestRTT = mode.CheckLatestRTT;
  // A plain cast without a range check, so the setting must already hold the number of a SchPolicy
  // value.
  c.SchMode = static_cast<rodudo::SchPolicy>(mode.SchMode);
  c.EnableEnhancedDatagram = mode.EnableEnhancedDatagram;
  return c;
}

common::Result<common::conn::Endpoint> ParseGatewayAddress(const std::string& text) {
  auto hp = common::SplitHostPort(text);
  if (!hp) return common::Fail("bad gateway address " + text);
  asio::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole port text must be consumed and lie in 1 to 65535: "443" passes, while "443x" stops
  // early, "70000" is too large, and an empty port does not parse. The host must be a literal
  // address, since no name lookup is done.
  if (ec || perr != std::errc() || p != hp->port.data() + hp->port.size() || port == 0 || port > 65535) {
    return common::Fail("bad gateway address " + text);
  }
  return common::conn::Endpoint(addr, static_cast<uint16_t>(port));
}

std::vector<asio::ip::address> LocalPathAddresses(const rodudo::Config& config) {
  std::vector<asio::ip::address> out;
  if (!config.CreatePaths) return out;
  const auto& net = common::net::SystemNet();
  for (const auto& [name, attrs] : config.AggregatedIfaces) {
    auto iface = net.InterfaceByName(name);
    // Folds a failed interface lookup and a failed bind check into one result, so both are handled
    // by the same warning below.
    auto addr = iface ? common::net::CheckBindInterface(*iface, net)
                      : common::Result<common::net::Ipv4Bytes>(std::unexpected(iface.error()));
    if (!addr) {
      LOG_WARN("[MpCore] no paths from {}: {}", name, addr.error().message());
      // One unusable interface costs only its own paths; the remaining interfaces are still
      // listed.
      continue;
    }
    out.emplace_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{(*addr)[0], (*addr)[1], (*addr)[2], (*addr)[3]}));
  }
  return out;
}


namespace {
// A dialled session with the monitoring hook in place (the hook is read on the session's strand).
asio::awaitable<common::Result<std::shared_ptr<PooledSession>>> WithReportHook(
    rodudo::SessionPtr session, std::shared_ptr<rodudo::ReportTelvaneHandler> hook) {
  // Awaited before the session is handed out, so no caller sees the session without its hook.
  co_await asio::co_spawn(
      session->Executor(),
      [](rodudo::SessionPtr session, std::shared_ptr<rodudo::ReportTelvaneHandler> hook) -> asio::awaitable<void> {
        session->SetReportHook(std::move(hook));
        co_return;
      }(session, std::move(hook)),
      asio::use_awaitable);
  co_return std::make_shared<RodudoSession>(std::move(session));
}
}  // namespace

// With the multipath handshake on, the whole server list goes into one dial. Otherwise servers are
// tried in order, and the first session that comes up is returned; a server that fails only moves
// the loop on. config lives in the coroutine frame, so the pointers passed to the dials stay valid
// across the awaits.
asio::awaitable<common::Result<std::shared_ptr<PooledSession>>> RodudoDialer::DialMultiAddrs(
    const std::vector<std::string>& servers, const SessionModeSettings& settings) {
  if (servers.empty()) co_return common::Fail("no gateway address");
  const rodudo::Config config = ModeConfig(base_, settings);
  if (config.EnableMultipathHandshake) {
    // One dial over each aggregated interface at once; the first completed handshake wins.
    auto s = co_await rodudo::DialMultiAddrs(ex_, servers, MakeTlsConfig(tls_), &config);
    // The dial covered the whole list, but the error text names only its first server.
    if (!s) co_return common::Fail(s.error().Wrap("dial " + servers.front()));
    co_return co_await WithReportHook(std::move(*s), report_hook_);
  }
  rodudo::MultipathOptions multipath;
  // Sessions to an IPv4 gateway take their paths from a socket manager on the aggregated
  // interfaces, which follows their addresses itself; others get the addresses listed now, and
  // later ones from the instance's address watch.
  const bool socket_manager = config.CreatePaths && !config.AggregatedIfaces.empty();
  if (!socket_manager) multipath.local_ips = LocalPathAddresses(config);
  for (const auto& text : servers) {
    // Unparsable entries are skipped silently here; the loop below meets them again and records
    // their error.
    if (auto e = ParseGatewayAddress(text)) multipath.gateways.push_back(*e);
  }
  common::Error last("no gateway address");
  for (const auto& text : servers) {
    auto remote = ParseGatewayAddress(text);
    if (!remote) {
      // Each failure replaces the previous one, so if no server works the caller sees the error of
      // the last one tried.
      last = remote.error();
      continue;
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(ex_);
    asio::error_code ec;
    // The socket has to match the gateway's address family, and so does the wildcard address it is
    // bound to by default.
    socket->open(remote->address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) {
      asio::ip::address local = remote->address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                         : asio::ip::address(asio::ip::address_v6::any());
      // A bind_ that does not parse sets ec, which skips the bind and fails this attempt. Port 0
      // lets the system pick a free local port.
      if (!bind_.empty()) local = asio::ip::make_address(bind_, ec);
      if (!ec) socket->bind({local, 0}, ec);
    }
    if (ec) {
      last = common::Error("dial " + text + ": " + ec.message());
      continue;
    }
    // Without a configured name, the gateway's literal address serves as the host.
    const std::string host = tls_.ServerName.empty() ? remote->address.to_string() : tls_.ServerName;
    rodudo::MultipathOptions mp = multipath;
    // Trims this attempt's own copy to gateways of the dialled family: for an IPv4 server, a list
    // of two IPv4 and one IPv6 gateways keeps two. The full list in multipath stays intact for the
    // next server.
    std::erase_if(mp.gateways, [&](const common::conn::Endpoint& g) { return g.address.is_v4() != remote->address.is_v4(); });
    if (socket_manager) {
      if (remote->address.is_v4()) {
        mp.socket_manager = true;
      } else {
        mp.local_ips = LocalPathAddresses(config);
      }
    }
    auto s = co_await rodudo::DialMultipath(ex_, socket, *remote, host, MakeTlsConfig(tls_), &config, std::move(mp));
    if (!s) {
      // The server's proof covers its certificate chain: name the check the gateway failed.
      last = s.error().code() == static_cast<uint32_t>(rodudo::qerr::ProofInvalid)
                 ? s.error().Wrap("gateway certificate or proof check failed").Wrap("dial " + text)
                 : s.error().Wrap("dial " + text);
      continue;
    }
    co_return co_await WithReportHook(std::move(*s), report_hook_);
  }
  co_return common::Fail(last);
}

}  // namespace mpcore::multipath
