/*
 * Serves the gateway end of relayed flows: HandleConn settles what a connection carries, then
 * HandleTCP or HandleUDP opens the way to the target, records the flow and moves data until both
 * directions have ended. A target is checked by the guard before anything is sent to it, and a
 * flow whose target can't be opened is still recorded, as unreachable. Connections are held by
 * shared pointers because flow records read their counters and may outlive the handler. The
 * options are fixed after construction and read by all flows.
 */
#include "mpcore/proxy/relay_server.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/log.h"
#include "mpcore/common/bytespool/bytespool.h"
#include "mpcore/common/sniff/sniff.h"
#include "mpcore/plugin/toa/proxy_v2.h"
#include "mpcore/plugin/toa/toa.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/tunnel/socket_conn.h"

namespace mpcore::proxy {

namespace {

// The byte counts of a relayed stream for its record.
class InboundStat final : public device::StatSource {
 public:
  // Holding the connection keeps its counters readable for as long as the record exists, even
  // after the flow is closed.
  explicit InboundStat(std::shared_ptr<InboundConn> in) : in_(std::move(in)) {}
  transport::PathStats GetPathStats() const override { return in_->GetPathStats(); }
  uint64_t GetTotalRxBytes() const override { return in_->GetTotalRxBytes(); }
  uint64_t GetTotalTxBytes() const override { return in_->GetTotalTxBytes(); }

 private:
  std::shared_ptr<InboundConn> in_;
};

// The byte counts of a relayed UDP flow: those of the relay connection inside the framing.
class PacketStat final : public device::StatSource {
 public:
  explicit PacketStat(std::shared_ptr<PacketConn> pc) : pc_(std::move(pc)) {}
  transport::PathStats GetPathStats() const override { return In().GetPathStats(); }
  uint64_t GetTotalRxBytes() const override { return In().GetTotalRxBytes(); }
  uint64_t GetTotalTxBytes() const override { return In().GetTotalTxBytes(); }

 private:
  // The cast is unchecked: it holds because HandleUDP builds its PacketConn over an InboundConn. A
  // PacketStat over any other relay end would be undefined behaviour.
  const InboundConn& In() const { return static_cast<const InboundConn&>(pc_->relay()); }
  std::shared_ptr<PacketConn> pc_;
};

constexpr size_t kMaxUdpPayload = 65514;

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A buffer of the relay's byte pool, given back when the flow ends however it ends.
struct PooledBuffer {
  bytespool::Buffer buf = bytespool::Alloc(kMaxUdpPayload);
  ~PooledBuffer() { bytespool::Free(std::move(buf)); }
  // Cut to the constant, so readers get the same size even if the pool hands out a larger buffer.
  std::span<uint8_t> span() { return std::span(buf).first(kMaxUdpPayload); }
};

}  // namespace

// The existing entry is looked for before the size is tested, so a full list still accepts a new
// name for a known address: with 65536 entries, replacing one returns true and adding another
// returns false. One exclusive lock spans test and insert, so concurrent callers can't push the
// list past its bound.
bool IPBlacklist::Set(std::string addr, std::string name) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(addr);
  if (it != entries_.end()) {
    it->second = std::move(name);
    return true;
  }
  if (entries_.size() >= kMaxEntries) return false;
  entries_.emplace(std::move(addr), std::move(name));
  return true;
}

void IPBlacklist::Remove(std::string_view addr) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(addr); it != entries_.end()) entries_.erase(it);
}

// Returns a copy, because the entry may be replaced or removed as soon as the shared lock is
// released.
std::optional<std::string> IPBlacklist::Lookup(std::string_view addr) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t IPBlacklist::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

RelayServer::RelayServer(RelayServerOptions options) : options_(std::move(options)) {
  // The handlers call `unixNow` without testing it, so it must be set here.
  if (!options_.unixNow) options_.unixNow = SystemUnixNow;
  if (!options_.sign.empty() && !options_.decoder) {
    // The sign is captured by copy, so the decoder does not depend on this object's lifetime. It
    // overwrites the address in place and sets its length to 4; on an error the address is left as
    // it was. A decoder given by the caller takes precedence.
    options_.decoder = [sign = options_.sign](ipcidr::IP& ip) -> common::Result<void> {
      auto clear = EncryptIPv4(ip.span(), sign);
      if (!clear) return common::Fail(clear.error());
      std::copy(clear->begin(), clear->end(), ip.bytes.begin());
      ip.len = 4;
      return {};
    };
  }
}

void RelayServer::Record(uint64_t sessionId, std::shared_ptr<device::ConnTrack> t) {
  if (options_.tables) options_.tables->UpdateConnTrackTable(sessionId, std::move(t));
}

asio::awaitable<void> RelayServer::HandleConn(std::unique_ptr<transport::Connection> conn, uint64_t sessionId,
                                              ConnType connType, DeviceSettings settings) {
  InboundOptions o;
  o.sessionID = sessionId;
  o.connType = connType;
  o.decoder = options_.decoder;
  o.ppv2 = settings.ppv2;
  o.toa = settings.toa;
  o.realAddr = settings.realAddr;
  auto owned = std::make_unique<InboundConn>(std::move(conn), std::move(o));
  // A datagram flow has no header to wait for, so the header timeout is not applied; HandleUDP
  // sets its own idle deadline.
  if (connType == ConnType::kDatagram) {
    co_await HandleUDP(std::move(owned), sessionId);
    co_return;
  }

  // One absolute deadline covers the whole header, so a peer sending a byte now and then gains no
  // extra time: with the default, all fields must arrive within 10 seconds.
  owned->SetReadDeadline(common::MonoTime::now() + options_.headerTimeout);
  auto parsed = co_await owned->ParseHeader();
  if (!parsed) {
    LOG_ERROR("parse header error: {}", parsed.error().Text());
    owned->Close();
    co_return;
  }
  // The header's deadline must not carry over to the payload, or a long TCP flow would be cut when
  // it passes.
  owned->SetReadDeadline(common::TimePoint{});
  // Tested while the connection still has a single owner, since HandleUDP takes it over whole and
  // closes it itself.
  if (static_cast<Command>(owned->command()) == Command::kUDP) {
    co_await HandleUDP(std::move(owned), sessionId);
    co_return;
  }
  std::shared_ptr<InboundConn> in(std::move(owned));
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
  // HandleTCP has closed the stream already after a relayed flow, but not after a failed dial;
  // closing again is allowed, so one call here covers every command.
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
  // Starts as success; each branch below either sets `remote` or turns this into an error, so past
  // the error check `remote` is never null.
  common::Result<void> dialed;
  // The guard comes before every way of dialling, so a refused target causes no connection
  // attempt.
  if (auto g = options_.guard.Check(target.address); !g) {
    dialed = std::unexpected(g.error());
  } else if (settings.toa) {
    // Without a bound real address the device is the stream's remote end, as for PROXY v2.
    const common::conn::Endpoint client = settings.realAddr.value_or(in->RemoteAddr());
    // This path connects by itself and does not ask for the session's outbound, so the address
    // list below plays no part in it.
    auto s = co_await plugin::toa::DialTCPWithTOA(client, target);
    if (s) {
      remote = std::make_unique<tunnel::TcpConn>(std::move(*s));
    } else {
      dialed = std::unexpected(s.error());
    }
  } else {
    std::shared_ptr<Proxies> proxies = options_.getProxies ? options_.getProxies(sessionId) : nullptr;
    if (proxies && options_.t2Blacklist && options_.direct && DNSSniffEnabled() && proxies->GetProxyType() == 2) {
      const std::string text = target.ToString();
      if (auto name = options_.t2Blacklist->Lookup(std::string_view(text).substr(0, text.find(':')))) {
        LOG_INFO("[T2-Rule] Match Dynamic IP Blacklist {}[{}]", *name, text);
        proxies = options_.direct;
      }
    }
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
    // Equal times give the failed flow a duration of zero. It has no byte source, as nothing was
    // relayed.
    f.closeTime = f.createTime;
    Record(sessionId, std::make_shared<device::ConnTrack>(std::move(f), nullptr));
    co_return;
  }
  // The local address is known only once the connection exists, so the record is made after the
  // dial.
  f.src = remote->LocalAddr();
  auto track = std::make_shared<device::ConnTrack>(std::move(f), std::make_shared<InboundStat>(in));
  Record(sessionId, track);

  bool ok = true;
  // The PROXY header must be the first bytes the target receives, so it is written before the copy
  // starts. If that fails nothing is copied, but the flow still goes through the common closing
  // below, which also ends its record.
  if (settings.ppv2) {
    const auto header = plugin::toa::ProxyV2Header(settings.realAddr.value_or(in->RemoteAddr()), target);
    if (auto w = co_await remote->Write(header); !w.ok()) {
      LOG_DEBUG("[TCP] write proxy protocol header to remoteConn error: {}", w.error->Text());
      ok = false;
    }
  }
  if (ok) {
    // The first chunk is sniffed beside the copy, so it never waits for the sniffing.
    const auto ex = co_await asio::this_coro::executor;
    // Everything is captured by value because the posted task may run after this coroutine has
    // finished. The chunk is copied too, since its span is only a view of memory owned by the
    // caller.
    auto sniffFirst = [ex, track, report = options_.report, sessionId,
                       src = in->RemoteAddr(), target](std::span<const uint8_t> chunk) {
      asio::post(ex, [track, report, sessionId, src, target, bytes = std::vector<uint8_t>(chunk.begin(), chunk.end())] {
        auto h = sniff::SniffTCP(bytes);
        const std::string host = h ? h->host : std::string();
        // When nothing is recognised the domain is set to an empty string, and the flow is
        // reported all the same.
        track->SetDomain(host);
        if (h) {
          LOG_DEBUG("[TCP] sniff tcp header: &{{version:{} host:{}}}", h->version, h->host);
        } else {
          LOG_DEBUG("[TCP] sniff tcp header: {}", h.error().Text());
        }
        if (report) report(sessionId, "tcp", src, target, host);
      });
    };
    auto r = co_await CopyBothWays(*in, *remote, options_.idleAfterHalfClose, std::move(sniffFirst));
    if (r.error) LOG_DEBUG("[TCP] relay ended: {}", r.error->Text());
  }
  track->Close(options_.unixNow());
  remote->Close();
  in->Close();
}

asio::awaitable<void> RelayServer::HandleUDP(std::unique_ptr<InboundConn> owned, uint64_t sessionId) {
  // Both values are read before `owned` is moved into the packet connection.
  const ConnType type = owned->conn_type();
  const uint32_t connId = owned->conn_id();
  std::shared_ptr<PacketConn> pc;
  // With a sign the encrypting variant handles the frame addresses; otherwise the plain one gets
  // the decoder, which may be empty.
  if (!options_.sign.empty()) {
    pc = std::make_shared<PacketEncryptConn>(type, std::move(owned), options_.sign);
  } else {
    PacketConnOptions po;
    po.decoder = options_.decoder;
    pc = std::make_shared<PacketConn>(type, std::move(owned), std::nullopt, std::move(po));
  }
  const auto idle = options_.udpIdle;
  PooledBuffer pooledIn;
  const std::span<uint8_t> buf = pooledIn.span();

  // The first datagram names the flow's destination and the socket's family.
  pc->SetReadDeadline(common::MonoTime::now() + idle);
  // The payload stays in `buf` until `deviceToTarget` forwards it, so nothing else may be read
  // into `buf` before then.
  auto first = co_await pc->ReadFrom(buf);
  if (!first) {
    LOG_DEBUG("[UDP] read from inboundPacketConn error: {}", first.error().Text());
    pc->Close();
    co_return;
  }
  device::ConnTrack::Fields f;
  f.connType = static_cast<int>(type);
  f.connId = connId;
  f.proto = "udp";
  f.dst = first->from;
  f.createTime = options_.unixNow();
  std::shared_ptr<Proxies> proxies = options_.getProxies ? options_.getProxies(sessionId) : nullptr;
  // Stays in place when the session has no outbound, so both kinds of failure share the handling
  // below.
  common::Result<std::unique_ptr<common::conn::PacketConn>> sock = common::Fail("no outbound");
  // One socket serves the whole flow. Its family comes from the first destination, though later
  // datagrams may name other addresses.
  if (proxies) sock = co_await proxies->ListenUDP(first->from.address);
  if (!sock) {
    LOG_WARN("[UDP] create target connection error: {}", sock.error().Text());
    f.status = device::TrackStatus::kUnreachable;
    f.closeTime = f.createTime;
    Record(sessionId, std::make_shared<device::ConnTrack>(std::move(f), nullptr));
    pc->Close();
    co_return;
  }
  std::shared_ptr<common::conn::PacketConn> remote(std::move(*sock));
  f.src = remote->LocalAddr();
  auto track = std::make_shared<device::ConnTrack>(std::move(f), std::make_shared<PacketStat>(pc));
  Record(sessionId, track);
  if (options_.report) options_.report(sessionId, "udp", pc->relay().RemoteAddr(), first->from, "");

  // Sends one datagram towards its target unless the guard refuses it (the datagram is dropped).
  auto forward = [this, remote, idle](std::span<const uint8_t> payload,
                                      common::conn::Endpoint to) -> asio::awaitable<bool> {
    // Each datagram carries its own destination, so passing the guard once says nothing about the
    // next one. Returning true here drops the datagram but keeps the flow; false, after a failed
    // write, ends this direction.
    if (auto g = options_.guard.Check(to.address); !g) {
      LOG_WARN("[UDP] datagram dropped: {}", g.error().Text());
      co_return true;
    }
    auto w = co_await remote->WriteTo(payload, to);
    if (!w) {
      LOG_DEBUG("[UDP] write to remotePacketConn error: {}", w.error().Text());
      co_return false;
    }
    // Traffic from the device also extends the wait for the target. With an idle time of 60
    // seconds, a datagram sent at second 50 moves the remote deadline to second 110, so a target
    // that is slow to answer isn't cut off while the device is still sending.
    remote->SetReadDeadline(common::MonoTime::now() + idle);
    co_return true;
  };
  // The first datagram's size and address are copied, the rest is captured by reference. That
  // holds because this closure and the locals it uses live in HandleUDP's frame, which waits for
  // the loop to finish.
  auto deviceToTarget = [&, first = *first]() -> asio::awaitable<void> {
    if (!co_await forward(buf.first(first.bytes), first.from)) co_return;
    for (;;) {
      pc->SetReadDeadline(common::MonoTime::now() + idle);
      auto r = co_await pc->ReadFrom(buf);
      if (!r) {
        LOG_DEBUG("[UDP] read from inboundPacketConn error: {}", r.error().Text());
        co_return;
      }
      if (!co_await forward(buf.first(r->bytes), r->from)) co_return;
    }
  };
  auto targetToDevice = [&]() -> asio::awaitable<void> {
    // This direction needs a buffer of its own: the two loops interleave at each await, and a
    // shared one would be overwritten while a write still uses it.
    PooledBuffer pooledBack;
    const std::span<uint8_t> back = pooledBack.span();
    for (;;) {
      remote->SetReadDeadline(common::MonoTime::now() + idle);
      auto r = co_await remote->ReadFrom(back);
      if (!r) {
        LOG_DEBUG("[UDP] read from remotePacketConn error: {}", r.error().Text());
        co_return;
      }
      // The sender's address goes along with the payload, so the device can tell which target
      // answered.
      auto w = co_await pc->WriteTo(back.first(r->bytes), r->from);
      if (!w) {
        LOG_DEBUG("[UDP] write to inboundPacketConn error: {}", w.error().Text());
        co_return;
      }
      // The counterpart of the extension in `forward`: answers from the target keep a device that
      // only listens from timing out.
      pc->SetReadDeadline(common::MonoTime::now() + idle);
    }
  };
  {
    using namespace asio::experimental::awaitable_operators;
    // `&&` waits for both loops. A loop that returns normally does not cancel the other, so after
    // an error on one side the other runs on until it fails too or its idle deadline passes; only
    // an exception cancels it.
    co_await (deviceToTarget() && targetToDevice());
  }
  // Both loops have ended by now, so no read or write of this flow is pending when its ends are
  // closed.
  track->Close(options_.unixNow());
  remote->Close();
  pc->Close();
}

}  // namespace mpcore::proxy
