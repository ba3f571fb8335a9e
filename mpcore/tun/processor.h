// The read loop's packet processing of the kernel-socket capture stack, without I/O: one packet
// from the TUN device is rewritten in place and judged (write back, drop, or hand to the UDP NAT).
//
//  - TCP to a global unicast address is rewritten so the kernel ends it on the stack's listener:
//    forward segments become interface address:NAT port -> server address:listener port, and the
//    listener's segments get their real addresses back.
//  - ICMP and ICMPv6 echo requests to global unicast addresses become echo replies.
//  - UDP to global unicast addresses goes to the UDP NAT (never written back); IPv4 fragments
//    of UDP are reassembled first. IPv4 fragments of TCP and ICMP are dropped and counted.
//  - Everything else is written back unchanged; malformed packets are dropped with a trace line.
//
// Not thread-safe: used from the stack's strand, with the tables it is given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.h"
#include "mpcore/tun/addr.h"
#include "mpcore/tun/fragment_cache.h"
#include "mpcore/tun/tcp_nat.h"

namespace mpcore::tun {

// The addresses and listener ports of one stack. An unset family has `has4`/`has6` false.
struct StackAddrs {
  bool has4 = false;
  asio::ip::address_v4 inet4_server, inet4_address, broadcast;
  bool has6 = false;
  asio::ip::address_v6 inet6_server, inet6_address;
  uint16_t tcp_port = 0;
  uint16_t tcp_port6 = 0;
};

enum class Verdict : uint8_t {
  kWriteBack,  // write the packet (as rewritten, same length) back to the device
  kDrop,       // nothing to write
  kUdp,        // hand UdpDatagram to the UDP NAT; nothing to write
};

// A UDP datagram for the NAT. The spans point into the packet or into the processor's
// reassembly buffer, valid until the next Process call.
struct UdpDatagram {
  Endpoint source;
  Endpoint destination;
  std::span<const uint8_t> payload;
  bool v6 = false;
  std::span<const uint8_t> packet;  // the whole IP packet (IPv6: the reply template's source)
};

struct ProcessCounters {
  uint64_t malformed = 0;
  uint64_t unknown_version = 0;
  uint64_t tcp_no_session = 0;
  uint64_t tcp_no_port = 0;
  uint64_t tcp_fragment_dropped = 0;
  uint64_t icmp_fragment_dropped = 0;
  uint64_t udp_invalid = 0;
  uint64_t fragments_held = 0;
  uint64_t datagrams_reassembled = 0;
};

class PacketProcessor {
 public:
  PacketProcessor(const StackAddrs& addrs, TCPNat& tcp_nat, FragmentCache& fragments)
      : addrs_(addrs), tcp_nat_(tcp_nat), fragments_(fragments) {}

  // Processes the `pkt` bytes as read from the device. Packets under 20 bytes are dropped.
  // `tcp_csum_partial`: the device left the TCP checksum to be completed later (checksum
  // offload): the field then holds the folded pseudo-header sum, and a rewritten segment gets
  // the new one instead of a full checksum.
  Verdict Process(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp, bool tcp_csum_partial = false);

  const ProcessCounters& counters() const { return counters_; }
  StackAddrs& addrs() { return addrs_; }

 private:
  Verdict ProcessIPv4(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp);
  Verdict ProcessIPv6(std::span<uint8_t> pkt, common::TimePoint now, UdpDatagram* udp);
  void TcpChecksum(std::span<uint8_t> segment, uint32_t pseudo_sum) const;
  bool partial_ = false;
  Verdict Malformed(const char* what);

  StackAddrs addrs_;
  TCPNat& tcp_nat_;
  FragmentCache& fragments_;
  std::vector<uint8_t> reassembled_;
  ProcessCounters counters_;
};

}  // namespace mpcore::tun
