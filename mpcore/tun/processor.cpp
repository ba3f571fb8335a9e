/*
 * Turns one IP packet into a verdict, editing addresses, ports and checksums in the caller's
 * buffer and leaving its length alone. Process picks the address family; the family's handler
 * checks the lengths and then branches on echo, TCP and UDP. TCP direction is read from the
 * source: a segment from the stack's own listener is looked up backwards in the NAT table, other
 * segments are given a NAT port. UDP is parsed but not changed, and reassembled data is kept in a
 * member so that the result can point into it. The listener ports must be set through addrs()
 * before TCP passes through here.
 */
#include "mpcore/tun/processor.h"

#include "common/log.h"
#include "mpcore/common/rawtcpip/packet.h"

namespace mpcore::tun {

namespace rt = mpcore::rawtcpip;

// Returns kDrop so that a length check can end in one statement. Packets under 20 bytes and bad
// UDP headers do not come through here and so are not part of `malformed`.
Verdict PacketProcessor::Malformed(const char* what) {
  ++counters_.malformed;
  LOG_TRACE("{}", what);
  return Verdict::kDrop;
}

// Call this after the new addresses are set: the caller takes `pseudo_sum` from them, and the old
// sum would no longer match the packet.
void PacketProcessor::TcpChecksum(std::span<uint8_t> segment, uint32_t pseudo_sum) const {
  rt::TCPPacket tcp(segment);
  if (!partial_) {
    tcp.ResetChecksum(pseudo_sum);
    return;
  }
  // The folded pseudo-header sum, not complemented: whoever completes the checksum adds the
  // segment's bytes to it.
  uint32_t s = (pseudo_sum & 0xFFFF) + (pseudo_sum >> 16);
  // The second fold takes in the carry of the first: 0x1FFFF gives 0xFFFF + 1 = 0x10000, and then
  // 0 + 1 = 1.
  s = (s & 0xFFFF) + (s >> 16);
  tcp.SetChecksum({static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
}

Verdict PacketProcessor::Process(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp,
                                 bool tcp_csum_partial) {
  // Set anew for each packet, because TcpChecksum reads it further down and must not see the
  // previous packet's value.
  partial_ = tcp_csum_partial;
  // This makes the version byte and the fixed IPv4 header readable; ProcessIPv6 has to check for
  // its longer header itself.
  if (pkt.size() < rt::IPv4Packet::kMinHeaderLen) return Verdict::kDrop;
  const int version = pkt[0] >> 4;
  if (version == 4) return ProcessIPv4(pkt, now, udp);
  if (version == 6) return ProcessIPv6(pkt, now, udp);
  ++counters_.unknown_version;
  LOG_TRACE("ip: unknown version: {}", version);
  return Verdict::kDrop;
}

Verdict PacketProcessor::ProcessIPv4(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp) {
  rt::IPv4Packet ip(pkt);
  const auto dst_bytes = ip.DestinationIP();
  const auto dst_addr = asio::ip::address_v4(std::to_array<uint8_t>({dst_bytes[0], dst_bytes[1], dst_bytes[2], dst_bytes[3]}));
  // The prefix's broadcast address needs its own comparison, since its bits alone look like
  // ordinary unicast. The test may precede the length checks because the destination lies within
  // the first 20 bytes.
  if ((addrs_.has4 && dst_addr == addrs_.broadcast) || !IsGlobalUnicast(dst_bytes)) return Verdict::kWriteBack;
  const size_t hl = ip.HeaderLen();
  // Keeps 20 <= header length <= total length <= bytes read. A first byte of 0x44 means 4 * 4 = 16
  // header bytes and is refused; bytes after the total length are allowed.
  if (hl < rt::IPv4Packet::kMinHeaderLen || hl > ip.TotalLen() || ip.TotalLen() > pkt.size())
    return Malformed("ipv4: invalid header");
  const auto src_bytes = ip.SourceIP();
  const uint8_t proto = ip.Protocol();

  if (proto == rt::kProtoTCP || proto == rt::kProtoICMP) {
    if (ip.IsFragment()) {
      // A fragment carries only part of a segment or message; rewriting it would corrupt it.
      if (proto == rt::kProtoTCP) ++counters_.tcp_fragment_dropped;
      else ++counters_.icmp_fragment_dropped;
      LOG_TRACE("ipv4: fragment of protocol {} dropped", proto);
      return Verdict::kDrop;
    }
  }

  if (proto == rt::kProtoICMP) {
    auto msg = ip.Payload();
    if (msg.size() < 4) return Malformed("ipv4: icmp: invalid packet");
    rt::ICMPPacket icmp(msg);
    if (icmp.Type() != rt::ICMPPacket::kEchoRequest || icmp.Code() != 0) return Verdict::kWriteBack;
    icmp.SetType(rt::ICMPPacket::kEchoReply);
    // Both addresses are copied before either is overwritten, so the swap holds even if the
    // accessors return views into the packet.
    std::array<uint8_t, 4> s, d;
    std::copy(src_bytes.begin(), src_bytes.end(), s.begin());
    std::copy(dst_bytes.begin(), dst_bytes.end(), d.begin());
    ip.SetSourceIP(d);
    ip.SetDestinationIP(s);
    icmp.ResetChecksum();
    ip.ResetChecksum();
    return Verdict::kWriteBack;
  }

  if (proto == rt::kProtoTCP) {
    auto seg = ip.Payload();
    if (seg.size() < rt::TCPPacket::kMinHeaderLen) return Malformed("ipv4: tcp: invalid packet");
    if (!addrs_.has4) return Verdict::kWriteBack;
    rt::TCPPacket tcp(seg);
    const Endpoint src(AddressFromBytes(src_bytes), tcp.SourcePort());
    const auto server = addrs_.inet4_server.to_bytes();
    // A segment from the listener is an answer, and its destination port is the NAT port. With
    // client port 5000 mapped to NAT port 10000, the answer to 10000 gets 5000 back as its
    // destination.
    if (src.address == asio::ip::address(addrs_.inet4_server) && src.port == addrs_.tcp_port) {
      const TCPSession* s = tcp_nat_.LookupBack(tcp.DestinationPort(), now);
      if (s == nullptr) {
        ++counters_.tcp_no_session;
        LOG_TRACE("ipv4: tcp: session not found: {}", tcp.DestinationPort());
        return Verdict::kDrop;
      }
      // Both families share one NAT table, so the port may belong to an IPv6 session, and to_v4()
      // throws on an IPv6 address.
      if (!s->Source.address.is_v4() || !s->Destination.address.is_v4()) {
        ++counters_.tcp_no_session;
        LOG_TRACE("ipv4: tcp: session not found: {}", tcp.DestinationPort());
        return Verdict::kDrop;
      }
      ip.SetSourceIP(s->Destination.address.to_v4().to_bytes());
      tcp.SetSourcePort(s->Destination.port);
      ip.SetDestinationIP(s->Source.address.to_v4().to_bytes());
      tcp.SetDestinationPort(s->Source.port);
    } else {
      const Endpoint dst(dst_addr, tcp.DestinationPort());
      // Without a free port nothing has been changed yet, and the segment is dropped; the client's
      // TCP will send it again.
      auto port = tcp_nat_.Lookup(src, dst, now);
      if (!port) {
        ++counters_.tcp_no_port;
        LOG_TRACE("ipv4: tcp: no free NAT port");
        return Verdict::kDrop;
      }
      // The listener sees this address and the NAT port as its peer, so its answers come back
      // through this function with the port needed for the reverse lookup.
      ip.SetSourceIP(addrs_.inet4_address.to_bytes());
      tcp.SetSourcePort(*port);
      ip.SetDestinationIP(server);
      tcp.SetDestinationPort(addrs_.tcp_port);
    }
    TcpChecksum(seg, ip.PseudoSum());
    ip.ResetChecksum();
    return Verdict::kWriteBack;
  }

  if (proto != rt::kProtoUDP) return Verdict::kWriteBack;

  std::span<uint8_t> datagram = ip.Payload();
  if (ip.IsFragment()) {
    // Source, destination, protocol and identification together name one datagram, so pieces of
    // different datagrams are not joined.
    FragmentKey key;
    std::copy(src_bytes.begin(), src_bytes.end(), key.src.begin());
    std::copy(dst_bytes.begin(), dst_bytes.end(), key.dst.begin());
    key.protocol = proto;
    key.id = ip.Identification();
    auto r = fragments_.AddFragment(key, ip.FragmentOffset(), ip.MoreFragments(), datagram, now);
    if (r.status == FragmentStatus::kDropped) {
      LOG_TRACE("ipv4: udp: fragment dropped");
      return Verdict::kDrop;
    }
    // The datagram is still incomplete. kDrop here only means that there is nothing to write back.
    if (r.status == FragmentStatus::kPending) {
      ++counters_.fragments_held;
      return Verdict::kDrop;
    }
    ++counters_.datagrams_reassembled;
    // Moved into the member because `udp->payload` will point into it after this function has
    // returned.
    reassembled_ = std::move(r.datagram);
    datagram = reassembled_;
  }
  rt::UDPPacket u(datagram);
  if (!u.Valid() || u.Length() < rt::UDPPacket::kHeaderLen) {
    ++counters_.udp_invalid;
    LOG_TRACE("ipv4: udp: invalid packet");
    return Verdict::kDrop;
  }
  if (udp != nullptr) {
    udp->source = Endpoint(AddressFromBytes(src_bytes), u.SourcePort());
    udp->destination = Endpoint(dst_addr, u.DestinationPort());
    udp->payload = u.Payload();
    udp->v6 = false;
    // For a reassembled datagram this is the fragment that completed it, while the payload lies in
    // `reassembled_`.
    udp->packet = pkt.first(ip.TotalLen());
  }
  return Verdict::kUdp;
}

Verdict PacketProcessor::ProcessIPv6(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp) {
  if (pkt.size() < rt::IPv6Packet::kHeaderLen) return Malformed("ipv6: invalid header");
  rt::IPv6Packet ip(pkt);
  // The IPv6 length field leaves out the header, unlike the IPv4 total length: a value of 1460
  // needs 1500 bytes.
  if (rt::IPv6Packet::kHeaderLen + ip.PayloadLength() > pkt.size()) return Malformed("ipv6: invalid header");
  const auto dst_bytes = ip.DestinationIP();
  if (!IsGlobalUnicast(dst_bytes)) return Verdict::kWriteBack;
  const auto src_bytes = ip.SourceIP();
  // Only the fixed header is consulted, so a packet with an extension header first counts as
  // another protocol and is written back.
  const uint8_t next = ip.NextHeader();

  if (next == rt::kProtoICMPv6) {
    auto msg = ip.Payload();
    if (msg.size() < 4) return Malformed("ipv6: icmp: invalid packet");
    rt::ICMPv6Packet icmp(msg);
    if (icmp.Type() != rt::ICMPv6Packet::kEchoRequest || icmp.Code() != 0) return Verdict::kWriteBack;
    icmp.SetType(rt::ICMPv6Packet::kEchoReply);
    std::array<uint8_t, 16> s, d;
    std::copy(src_bytes.begin(), src_bytes.end(), s.begin());
    std::copy(dst_bytes.begin(), dst_bytes.end(), d.begin());
    ip.SetSourceIP(d);
    ip.SetDestinationIP(s);
    // Unlike ICMP, ICMPv6 includes the addresses in its checksum, so this follows the swap. IPv6
    // has no header checksum to renew.
    icmp.ResetChecksum(ip.PseudoSum());
    return Verdict::kWriteBack;
  }

  if (next == rt::kProtoTCP) {
    auto seg = ip.Payload();
    if (seg.size() < rt::TCPPacket::kMinHeaderLen) return Malformed("ipv6: tcp: invalid packet");
    if (!addrs_.has6) return Verdict::kWriteBack;
    rt::TCPPacket tcp(seg);
    const Endpoint src(AddressFromBytes(src_bytes), tcp.SourcePort());
    if (src.address == asio::ip::address(addrs_.inet6_server) && src.port == addrs_.tcp_port6) {
      const TCPSession* s = tcp_nat_.LookupBack(tcp.DestinationPort(), now);
      // The family check protects the to_v6() calls below, as the entry may be an IPv4 session.
      if (s == nullptr || !s->Source.address.is_v6() || !s->Destination.address.is_v6()) {
        ++counters_.tcp_no_session;
        LOG_TRACE("ipv6: tcp: session not found: {}", tcp.DestinationPort());
        return Verdict::kDrop;
      }
      ip.SetSourceIP(s->Destination.address.to_v6().to_bytes());
      tcp.SetSourcePort(s->Destination.port);
      ip.SetDestinationIP(s->Source.address.to_v6().to_bytes());
      tcp.SetDestinationPort(s->Source.port);
    } else {
      const Endpoint dst(AddressFromBytes(dst_bytes), tcp.DestinationPort());
      auto port = tcp_nat_.Lookup(src, dst, now);
      if (!port) {
        ++counters_.tcp_no_port;
        LOG_TRACE("ipv6: tcp: no free NAT port");
        return Verdict::kDrop;
      }
      ip.SetSourceIP(addrs_.inet6_address.to_bytes());
      tcp.SetSourcePort(*port);
      ip.SetDestinationIP(addrs_.inet6_server.to_bytes());
      tcp.SetDestinationPort(addrs_.tcp_port6);
    }
    TcpChecksum(seg, ip.PseudoSum());
    return Verdict::kWriteBack;
  }

  if (next != rt::kProtoUDP) return Verdict::kWriteBack;
  rt::UDPPacket u(ip.Payload());
  if (!u.Valid() || u.Length() < rt::UDPPacket::kHeaderLen) {
    ++counters_.udp_invalid;
    LOG_TRACE("ipv6: udp: invalid packet");
    return Verdict::kDrop;
  }
  if (udp != nullptr) {
    udp->source = Endpoint(AddressFromBytes(src_bytes), u.SourcePort());
    udp->destination = Endpoint(AddressFromBytes(dst_bytes), u.DestinationPort());
    udp->payload = u.Payload();
    udp->v6 = true;
    udp->packet = pkt.first(rt::IPv6Packet::kHeaderLen + ip.PayloadLength());
  }
  return Verdict::kUdp;
}

}  // namespace mpcore::tun
