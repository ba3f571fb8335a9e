#include "mpcore/multipath/relay.h"

// g++ 12 reports the frames of these coroutines as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/log.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/relay_conn.h"

namespace mpcore::multipath {

// The arguments taken by reference must live until the coroutine reaches the header write; after
// that it uses only relay, which it owns.
asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> RelayTCP(
    std::unique_ptr<transport::Connection> pooled, const common::conn::Endpoint& to, const RelayOptions& options,
    const rule::Metadata& md) {
  const uint64_t cid = pooled->AssociatedCID();
  const uint32_t id = pooled->ConnID();
  LOG_INFO("[TCP-ACC] {} <-> {}/{} by CID {:x} FlowID {}", md.SourceAddress(), md.DestinationAddress(), to.ToString(),
           cid, id);
  common::conn::Endpoint target = to;
  if (options.EnableObfuscated) {
    auto v4 = to.address;
    std::vector<uint8_t> bytes;
    if (v4.is_v4()) {
      auto b = v4.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      auto b = v4.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    auto enc = proxy::EncryptHook(bytes, options.EncryptSign);
    if (!enc) {
      pooled->Close();
      co_return common::Fail(enc.error());
    }
    // The result is an IPv4 address whatever the family of the destination; only the port carries
    // over, so an IPv6 destination on port 443 becomes an IPv4 target on port 443.
    target = common::conn::Endpoint(asio::ip::address_v4(*enc), to.port);
    LOG_DEBUG("[TCP-ACC] Obfuscated IP {} <-> {} by CID {:x} FlowID {}", to.address.to_string(), target.ToString(), cid,
              id);
  }
  auto relay = std::make_unique<proxy::OutboundConn>(std::move(pooled), proxy::Target{proxy::Network::kTcp, target},
                                                     proxy::ConnType::kStream);
  auto w = co_await relay->WriteHeader();
  if (!w) {
    // pooled was moved into relay above, so closing has to go through relay from here on.
    relay->Close();
    co_return common::Fail(w.error());
  }
  co_return std::unique_ptr<common::conn::StreamConn>(std::move(relay));
}

common::Result<std::unique_ptr<common::conn::PacketConn>> RelayUDP(std::unique_ptr<transport::Connection> pooled,
                                                                   const common::conn::Endpoint& to, bool datagram,
                                                                   const RelayOptions& options,
                                                                   const rule::Metadata& md) {
  LOG_INFO("[UDP-ACC] {} <-> {} by CID {:x} FlowID {}", md.SourceAddress(), md.DestinationAddress(),
           pooled->AssociatedCID(), pooled->ConnID());
  if (options.EnableObfuscated) {
    // A v4-mapped IPv6 address counts as IPv4 here; any other IPv6 destination is refused before
    // pooled is handed over.
    if (!to.address.is_v4() && !(to.address.is_v6() && to.address.to_v6().is_v4_mapped())) {
      pooled->Close();
      return common::Fail("invalid ipv4 address");
    }
    auto d = proxy::DialEncryptPacket(to, std::move(pooled), datagram, options.EncryptSign);
    // pooled has already been moved from, so unlike the branch above there is nothing left here to
    // close.
    if (!d) return common::Fail(d.error());
    LOG_DEBUG("[UDP-ACC] Obfuscated IP {} <-> {}", to.ToString(), d->obfuscated.ToString());
    return std::unique_ptr<common::conn::PacketConn>(std::move(d->conn));
  }
  const auto type = datagram ? proxy::ConnType::kDatagram : proxy::ConnType::kStream;
  auto relay = std::make_unique<proxy::OutboundConn>(std::move(pooled), proxy::Target{proxy::Network::kUdp, to}, type);
  return std::unique_ptr<common::conn::PacketConn>(std::make_unique<proxy::PacketConn>(type, std::move(relay), to));
}

}  // namespace mpcore::multipath
