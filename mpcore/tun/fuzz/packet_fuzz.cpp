// Fuzzes the read loop's packet processing: the input is a run of packets, each a 2-byte length
// (big-endian; its top bit marks a TCP checksum left partial by the device) and that many bytes, processed in turn by one processor with its NAT table and a
// small fragment cache, the clock moving a second per packet. Written-back packets keep their
// length, UDP datagrams point inside their packet or the reassembly, and the cache stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpcore/tun/processor.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mpcore::tun;
  StackAddrs a;
  a.has4 = true;
  a.inet4_server = asio::ip::make_address_v4("198.18.0.1");
  a.inet4_address = asio::ip::make_address_v4("198.18.0.2");
  a.broadcast = asio::ip::make_address_v4("198.18.0.3");
  a.has6 = true;
  a.inet6_server = asio::ip::make_address_v6("fd00:18::1");
  a.inet6_address = asio::ip::make_address_v6("fd00:18::2");
  a.tcp_port = 40001;
  a.tcp_port6 = 40001;
  TCPNat nat(std::chrono::seconds(30));
  FragmentLimits lim;
  lim.max_lists = 4;
  lim.max_bytes = 8192;
  FragmentCache frags(lim);
  PacketProcessor proc(a, nat, frags);
  common::TimePoint now{std::chrono::seconds(1)};
  size_t at = 0;
  while (at + 2 <= size) {
    const bool partial = (data[at] & 0x80) != 0;
    const size_t n = std::min<size_t>((size_t{data[at] & 0x7Fu} << 8) | data[at + 1], size - at - 2);
    at += 2;
    std::vector<uint8_t> pkt(data + at, data + at + n);
    at += n;
    UdpDatagram d;
    const auto v = proc.Process(pkt, now, &d, partial);
    Check(pkt.size() == n);
    if (v == Verdict::kUdp) Check(d.payload.size() <= 65535 && d.packet.size() <= n);
    Check(frags.Bytes() <= lim.max_bytes && frags.Lists() <= lim.max_lists);
    now += std::chrono::seconds(1);
    nat.CheckTimeout(now);
    frags.Cleanup(now);
  }
  return 0;
}
