#include "mpcore/proxy/relay_server.h"

#include <chrono>

#include "common/log.h"
#include "mpcore/plugin/toa/proxy_v2.h"
#include "mpcore/plugin/toa/toa.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::proxy {

namespace {

// The byte counts of a relayed stream for its record.
class InboundStat final : public device::StatSource {
 public:
  explicit InboundStat(std::shared_ptr<InboundConn> in) : in_(std::move(in)) {}
  transport::PathStats GetPathStats() const override { return in_->GetPathStats(); }
  uint64_t GetTotalRxBytes() const override { return in_->GetTotalRxBytes(); }
  uint64_t GetTotalTxBytes() const override { return in_->GetTotalTxBytes(); }

 private:
  std::shared_ptr<InboundConn> in_;
};

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RelayServer::RelayServer(RelayServerOptions options) : options_(std::move(options)) {
  if (!options_.unixNow) options_.unixNow = SystemUnixNow;
}

void RelayServer::Record(uint64_t sessionId, std::shared_ptr<device::ConnTrack> t) {
  if (options_.tables) options_.tables->UpdateConnTrackTable(sessionId, std::move(t));
}

asio::awaitable<void> RelayServer::HandleConn(std::unique_ptr<transport::Connection> conn, uint64_t sessionId,
                                              DeviceSettings settings) {
  InboundOptions o;
  o.sessionID = sessionId;
  o.connType = ConnType::kStream;
  o.decoder = options_.decoder;
  o.ppv2 = settings.ppv2;
  o.toa = settings.toa;
  o.realAddr = settings.realAddr;
  auto in = std::make_shared<InboundConn>(std::move(conn), std::move(o));

  in->SetReadDeadline(common::MonoTime::now() + options_.headerTimeout);
  auto parsed = co_await in->ParseHeader();
  if (!parsed) {
    LOG_ERROR("parse header error: {}", parsed.error().Text());
    in->Close();
    co_return;
  }
  in->SetReadDeadline(common::TimePoint{});
  switch (static_cast<Command>(in->command())) {
    case Command::kTCP:
      co_await HandleTCP(in, sessionId, settings);
      break;
    case Command::kControl:
      if (options_.controlHook) {
        co_await options_.controlHook(sessionId, in);
      }
      break;
    default:
      LOG_WARN("relay command {} not served, stream closed", static_cast<int>(in->command()));
      break;
  }
  in->Close();
}

asio::awaitable<void> RelayServer::HandleTCP(std::shared_ptr<InboundConn> in, uint64_t sessionId,
                                             const DeviceSettings& settings) {
  const common::conn::Endpoint target = in->target().endpoint;
  device::ConnTrack::Fields f;
  f.connType = static_cast<int>(in->conn_type());
  f.connId = in->conn_id();
  f.proto = "tcp";
  f.dst = target;
  f.createTime = options_.unixNow();

  std::unique_ptr<common::conn::StreamConn> remote;
  common::Result<void> dialed;
  if (auto g = options_.guard.Check(target.address); !g) {
    dialed = std::unexpected(g.error());
  } else if (settings.toa) {
    auto s = co_await plugin::toa::DialTCPWithTOA(settings.realAddr.value_or(common::conn::Endpoint{}), target);
    if (s) {
      remote = std::make_unique<tunnel::TcpConn>(std::move(*s));
    } else {
      dialed = std::unexpected(s.error());
    }
  } else {
    std::shared_ptr<Proxies> proxies = options_.getProxies ? options_.getProxies(sessionId) : nullptr;
    if (!proxies) {
      dialed = common::Fail("no outbound");
    } else {
      auto c = co_await proxies->Dial(target);
      if (c) {
        remote = std::move(*c);
      } else {
        dialed = std::unexpected(c.error());
      }
    }
  }
  if (!dialed) {
    LOG_WARN("[TCP] create target connection error: {}", dialed.error().Text());
    f.status = device::TrackStatus::kUnreachable;
    f.closeTime = f.createTime;
    Record(sessionId, std::make_shared<device::ConnTrack>(std::move(f), nullptr));
    co_return;
  }
  f.src = remote->LocalAddr();
  auto track = std::make_shared<device::ConnTrack>(std::move(f), std::make_shared<InboundStat>(in));
  Record(sessionId, track);

  bool ok = true;
  if (settings.ppv2) {
    const auto header = plugin::toa::ProxyV2Header(settings.realAddr.value_or(in->RemoteAddr()), target);
    if (auto w = co_await remote->Write(header); !w.ok()) {
      LOG_DEBUG("[TCP] write proxy protocol header to remoteConn error: {}", w.error->Text());
      ok = false;
    }
  }
  if (ok) {
    auto r = co_await CopyBothWays(*in, *remote, options_.idleAfterHalfClose);
    if (r.error) LOG_DEBUG("[TCP] relay ended: {}", r.error->Text());
  }
  track->Close(options_.unixNow());
  remote->Close();
  in->Close();
}

}  // namespace mpcore::proxy
