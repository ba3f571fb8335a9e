/*
 * Rewrites TCP packets in place between real client and destination endpoints and the single
 * address pair the core sees, using a NAT port to tell flows apart. Inbound packets are looked up
 * by flow in by_flow_, and a new SYN adds an entry there and in by_port_; outbound packets and the
 * core's accept and release calls come in by port. The two maps gain and lose entries together,
 * and pending_ equals the number of entries not yet accepted. Each rewrite follows one order:
 * parse, sum the old words, overwrite them, then correct the checksums.
 */
#include "tunstack/core/nat/tcp_nat.h"

#include <cstring>

#include "mpcore/common/rawtcpip/checksum.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {

namespace raw = mpcore::rawtcpip;

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

using Addr16 = std::array<uint8_t, 16>;

// A well-formed, unfragmented IPv4 or IPv6 (no extension headers) TCP packet.
struct Views {
  std::span<uint8_t> p;
  bool v6;
  std::span<uint8_t> seg;
  uint8_t flags;

  size_t AddrLen() const { return v6 ? 16 : 4; }
  uint8_t* Src() const { return p.data() + (v6 ? 8 : 12); }
  uint8_t* Dst() const { return p.data() + (v6 ? 24 : 16); }
  // IPv4 addresses are padded with zeros to 16 bytes, the same form Widen produces, so the results
  // compare directly with widened configuration addresses and with stored keys.
  Addr16 Get(const uint8_t* a) const {
    Addr16 r{};
    std::memcpy(r.data(), a, AddrLen());
    return r;
  }
  void Set(uint8_t* at, const Addr16& a) const { std::memcpy(at, a.data(), AddrLen()); }
  raw::TCPPacket Tcp() const { return raw::TCPPacket(seg); }
  // The sum of the words a rewrite changes: both addresses and both ports.
  uint32_t RewrittenSum() const {
    return raw::Sum({Src(), AddrLen()}) + raw::Sum({Dst(), AddrLen()}) + raw::Sum(seg.first(4));
  }
  // After a rewrite, given RewrittenSum from before it: moves the TCP checksum by the change of
  // those words alone (RFC 1624), so the cost does not grow with the segment and a segment that
  // arrived corrupt stays detectably corrupt; recomputes the IPv4 header's checksum.
  void Finish(uint32_t before) const {
    const uint16_t old = static_cast<uint16_t>(seg[16] << 8 | seg[17]);
    // One's complement update: new = ~(~old + ~before + after). With old 0x1234, before 0x5000 and
    // after 0x6000, the sum is 0xEDCB + 0xAFFF + 0x6000 = 0x1FDCA, which folds to 0xFDCB and
    // inverts to 0x0234.
    const uint32_t sum = static_cast<uint16_t>(~old) + static_cast<uint16_t>(~Fold(before)) + Fold(RewrittenSum());
    const auto c = static_cast<uint16_t>(~Fold(sum));
    seg[16] = static_cast<uint8_t>(c >> 8);
    seg[17] = static_cast<uint8_t>(c);
    // IPv6 has no header checksum to redo.
    if (!v6) raw::IPv4Packet(p).ResetChecksum();
  }
  static uint16_t Fold(uint32_t s) {
    // The first fold can itself carry, so a second is needed: 0x1FFFF becomes 0x10000, then 1.
    s = (s & 0xFFFF) + (s >> 16);
    s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
  }
};

// Checks lengths before any view or index depends on them, down to the TCP data offset. The
// returned spans alias the caller's buffer, which is what makes the rewrites happen in place.
std::optional<Views> Parse(std::span<uint8_t> p) {
  if (p.empty()) return std::nullopt;
  std::span<uint8_t> seg;
  bool v6 = false;
  if ((p[0] >> 4) == 4) {
    if (p.size() < raw::IPv4Packet::kMinHeaderLen) return std::nullopt;
    raw::IPv4Packet ip(p);
    size_t hl = ip.HeaderLen();
    if (hl < raw::IPv4Packet::kMinHeaderLen || ip.TotalLen() < hl || ip.TotalLen() > p.size()) {
      return std::nullopt;
    }
    if (ip.Protocol() != kProtoTCP || ip.IsFragment()) return std::nullopt;
    seg = ip.Payload();
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < raw::IPv6Packet::kHeaderLen) return std::nullopt;
    raw::IPv6Packet ip(p);
    if (ip.NextHeader() != kProtoTCP || ip.PayloadLength() > p.size() - raw::IPv6Packet::kHeaderLen) {
      return std::nullopt;
    }
    seg = ip.Payload();
    v6 = true;
  } else {
    return std::nullopt;
  }
  if (seg.size() < raw::TCPPacket::kMinHeaderLen) return std::nullopt;
  size_t off = static_cast<size_t>(seg[12] >> 4) * 4;
  if (off < raw::TCPPacket::kMinHeaderLen || off > seg.size()) return std::nullopt;
  return Views{p, v6, seg, seg[13]};
}

Addr16 Widen(std::span<const uint8_t> a) {
  Addr16 r{};
  std::memcpy(r.data(), a.data(), std::min<size_t>(a.size(), 16));
  return r;
}

common::conn::Endpoint Ep(uint8_t version, const Addr16& ip, uint16_t port) {
  if (version == 4) return common::conn::Endpoint(asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}), port);
  return common::conn::Endpoint(asio::ip::address_v6(ip), port);
}

}  // namespace

// Mixes field by field instead of hashing the struct's raw bytes, because padding between the
// fields has no defined value and could give equal keys different hashes. A field added to Key
// should be mixed in here too.
size_t TcpNat::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
  mix(k.version);
  for (auto b : k.client_ip) mix(b);
  for (auto b : k.dest_ip) mix(b);
  mix(k.client_port);
  mix(k.dest_port);
  return static_cast<size_t>(h);
}

// Tries each port of the range at most once, starting after the last one handed out, so a port
// just released is not normally reused at once. Returns nothing when the range is reversed or all
// its ports are taken.
std::optional<uint16_t> TcpNat::AllocatePort() {
  // Held in 32 bits because a range of 0 to 65535 has 65536 ports. For a reversed range the value
  // wraps, but the next line returns before it is used.
  uint32_t span = static_cast<uint32_t>(config_.last_port) - config_.first_port + 1;
  if (config_.last_port < config_.first_port) return std::nullopt;
  for (uint32_t i = 0; i < span; ++i) {
    // next_port_ starts at 0, so with the default range the first call moves it to 10000.
    if (next_port_ < config_.first_port || next_port_ > config_.last_port) {
      next_port_ = config_.first_port;
    }
    uint16_t p = next_port_;
    next_port_ = static_cast<uint16_t>(p == config_.last_port ? config_.first_port : p + 1);
    if (!by_port_.contains(p)) return p;
  }
  return std::nullopt;
}

Verdict TcpNat::RewriteInbound(std::span<uint8_t> packet) {
  auto v = Parse(packet);
  if (!v) return Verdict::kDrop;
  auto tcp = v->Tcp();
  const uint8_t version = v->v6 ? 6 : 4;
  // Taken before the rewrite, which overwrites these same address and port fields.
  Key key{version, v->Get(v->Src()), tcp.SourcePort(), v->Get(v->Dst()), tcp.DestinationPort()};
  uint16_t port;
  if (auto it = by_flow_.find(key); it != by_flow_.end()) {
    port = it->second;
  } else {
    // Only a SYN without ACK may open a flow. A repeated SYN is found in by_flow_ above, so it
    // keeps its port and is not counted as pending twice.
    bool syn = (v->flags & kSyn) != 0 && (v->flags & kAck) == 0;
    if (!syn || pending_ >= config_.max_pending) return Verdict::kRefuse;
    auto p = AllocatePort();
    if (!p) return Verdict::kRefuse;
    port = *p;
    by_flow_.emplace(key, port);
    by_port_.emplace(port, std::pair<Key, Entry>{
                               key, Entry{FlowId{Ep(version, key.client_ip, key.client_port),
                                                 Ep(version, key.dest_ip, key.dest_port)},
                                          false}});
    ++pending_;
  }
  const uint32_t before = v->RewrittenSum();
  v->Set(v->Src(), v->v6 ? config_.fake_peer_ip6 : Widen(config_.fake_peer_ip));
  v->Set(v->Dst(), v->v6 ? config_.interface_ip6 : Widen(config_.interface_ip));
  tcp.SetSourcePort(port);
  tcp.SetDestinationPort(config_.listener_port);
  v->Finish(before);
  return Verdict::kForward;
}

Verdict TcpNat::RewriteOutbound(std::span<uint8_t> packet) {
  auto v = Parse(packet);
  if (!v) return Verdict::kDrop;
  auto tcp = v->Tcp();
  const Addr16 iface = v->v6 ? config_.interface_ip6 : Widen(config_.interface_ip);
  const Addr16 peer = v->v6 ? config_.fake_peer_ip6 : Widen(config_.fake_peer_ip);
  if (v->Get(v->Src()) != iface || v->Get(v->Dst()) != peer || tcp.SourcePort() != config_.listener_port) {
    return Verdict::kDrop;
  }
  auto it = by_port_.find(tcp.DestinationPort());
  if (it == by_port_.end()) return Verdict::kDrop;
  const Key& k = it->second.first;
  // IPv4 and IPv6 flows share one port range, so a matching port alone does not prove that the
  // stored addresses fit this packet's header.
  if (k.version != (v->v6 ? 6 : 4)) return Verdict::kDrop;
  const uint32_t before = v->RewrittenSum();
  v->Set(v->Src(), k.dest_ip);
  v->Set(v->Dst(), k.client_ip);
  tcp.SetSourcePort(k.dest_port);
  tcp.SetDestinationPort(k.client_port);
  v->Finish(before);
  return Verdict::kForward;
}

std::optional<FlowId> TcpNat::Accept(uint16_t nat_port) {
  auto it = by_port_.find(nat_port);
  if (it == by_port_.end()) return std::nullopt;
  Entry& e = it->second.second;
  // The flag keeps a second call for the same port from lowering pending_ again; the flow is still
  // returned.
  if (!e.accepted) {
    e.accepted = true;
    --pending_;
  }
  return e.id;
}

void TcpNat::Release(uint16_t nat_port) {
  auto it = by_port_.find(nat_port);
  if (it == by_port_.end()) return;
  if (!it->second.second.accepted) --pending_;
  // by_flow_ goes first because its key is read through the by_port_ entry, which the next line
  // destroys.
  by_flow_.erase(it->second.first);
  by_port_.erase(it);
}

}  // namespace tunstack::core::nat
