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

// The IP and TCP views of a well-formed, unfragmented IPv4 TCP packet.
struct Views {
  raw::IPv4Packet ip;
  raw::TCPPacket tcp;
  uint8_t flags;
};

std::optional<Views> Parse(std::span<uint8_t> p) {
  if (p.size() < raw::IPv4Packet::kMinHeaderLen || (p[0] >> 4) != 4) return std::nullopt;
  raw::IPv4Packet ip(p);
  size_t hl = ip.HeaderLen();
  if (hl < raw::IPv4Packet::kMinHeaderLen || ip.TotalLen() < hl || ip.TotalLen() > p.size()) {
    return std::nullopt;
  }
  if (ip.Protocol() != kProtoTCP || ip.IsFragment()) return std::nullopt;
  auto seg = ip.Payload();
  if (seg.size() < raw::TCPPacket::kMinHeaderLen) return std::nullopt;
  size_t off = static_cast<size_t>(seg[12] >> 4) * 4;
  if (off < raw::TCPPacket::kMinHeaderLen || off > seg.size()) return std::nullopt;
  return Views{ip, raw::TCPPacket(seg), seg[13]};
}

std::array<uint8_t, 4> Ip4(std::span<const uint8_t, 4> s) { return {s[0], s[1], s[2], s[3]}; }

common::conn::Endpoint Ep(const std::array<uint8_t, 4>& ip, uint16_t port) {
  return common::conn::Endpoint(asio::ip::address_v4(ip), port);
}

void Finish(Views& v) {
  v.ip.ResetChecksum();
  v.tcp.ResetChecksum(v.ip.PseudoSum());
}

}  // namespace

size_t TcpNat::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
  for (auto b : k.client_ip) mix(b);
  for (auto b : k.dest_ip) mix(b);
  mix(k.client_port);
  mix(k.dest_port);
  return static_cast<size_t>(h);
}

std::optional<uint16_t> TcpNat::AllocatePort() {
  uint32_t span = static_cast<uint32_t>(config_.last_port) - config_.first_port + 1;
  if (config_.last_port < config_.first_port) return std::nullopt;
  for (uint32_t i = 0; i < span; ++i) {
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
  Key key{Ip4(v->ip.SourceIP()), v->tcp.SourcePort(), Ip4(v->ip.DestinationIP()), v->tcp.DestinationPort()};
  uint16_t port;
  if (auto it = by_flow_.find(key); it != by_flow_.end()) {
    port = it->second;
  } else {
    bool syn = (v->flags & kSyn) != 0 && (v->flags & kAck) == 0;
    if (!syn || pending_ >= config_.max_pending) return Verdict::kRefuse;
    auto p = AllocatePort();
    if (!p) return Verdict::kRefuse;
    port = *p;
    by_flow_.emplace(key, port);
    by_port_.emplace(
        port,
        std::pair<Key, Entry>{
            key, Entry{FlowId{Ep(key.client_ip, key.client_port), Ep(key.dest_ip, key.dest_port)}, false}});
    ++pending_;
  }
  v->ip.SetSourceIP(config_.fake_peer_ip);
  v->ip.SetDestinationIP(config_.interface_ip);
  v->tcp.SetSourcePort(port);
  v->tcp.SetDestinationPort(config_.listener_port);
  Finish(*v);
  return Verdict::kForward;
}

Verdict TcpNat::RewriteOutbound(std::span<uint8_t> packet) {
  auto v = Parse(packet);
  if (!v) return Verdict::kDrop;
  if (Ip4(v->ip.SourceIP()) != config_.interface_ip || Ip4(v->ip.DestinationIP()) != config_.fake_peer_ip ||
      v->tcp.SourcePort() != config_.listener_port) {
    return Verdict::kDrop;
  }
  auto it = by_port_.find(v->tcp.DestinationPort());
  if (it == by_port_.end()) return Verdict::kDrop;
  const Key& k = it->second.first;
  v->ip.SetSourceIP(k.dest_ip);
  v->ip.SetDestinationIP(k.client_ip);
  v->tcp.SetSourcePort(k.dest_port);
  v->tcp.SetDestinationPort(k.client_port);
  Finish(*v);
  return Verdict::kForward;
}

std::optional<FlowId> TcpNat::Accept(uint16_t nat_port) {
  auto it = by_port_.find(nat_port);
  if (it == by_port_.end()) return std::nullopt;
  Entry& e = it->second.second;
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
  by_flow_.erase(it->second.first);
  by_port_.erase(it);
}

}  // namespace tunstack::core::nat
