// Feeds arbitrary bytes to the TCP address shim in both directions, then a SYN-opened flow's
// reply path with the same bytes, and asks for the reset that would refuse them; reads them as a
// packet of the shim (UDP payload, echo reply); compares them with themselves and their halves
// as acknowledgements; reads their first bytes as a virtio header and completes the rest's
// checksum; prepares them for segmentation by the device; hands them, whole and as two halves
// that each become a fragment of one datagram, to the fragment reassembler.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunstack/core/device/tun/virtio.h"
#include "tunstack/core/nat/ack.h"
#include "tunstack/core/nat/datagram.h"
#include "tunstack/core/nat/fragments.h"
#include "tunstack/core/nat/reset.h"
#include "tunstack/core/nat/tcp_nat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunstack::core::nat;
  TcpNat nat(NatConfig{.interface_ip = {198, 18, 0, 1},
                       .fake_peer_ip = {198, 18, 0, 2},
                       .interface_ip6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                       .fake_peer_ip6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                       .listener_port = 7000,
                       .first_port = 10000,
                       .last_port = 10003,
                       .max_pending = 2});
  std::vector<uint8_t> in(data, data + size);
  (void)nat.RewriteInbound(in);
  std::vector<uint8_t> again(data, data + size);
  (void)nat.RewriteInbound(again);
  std::vector<uint8_t> out(data, data + size);
  (void)nat.RewriteOutbound(out);
  (void)nat.Accept(10000);
  nat.Release(10000);
  (void)nat.RewriteOutbound(in);
  if (auto rst = MakeReset(std::vector<uint8_t>(data, data + size))) {
    if (rst->size() != 40 && rst->size() != 60) __builtin_trap();
  }
  if (auto info = ReadPacket(std::span(data, size))) {
    if (info->transport_offset + info->transport_len > size) __builtin_trap();
    if (info->protocol == 17) {
      auto payload = UdpPayload(std::span(data, size), *info);
      if (payload.data() + payload.size() > data + size) __builtin_trap();
    }
  }
  if (auto reply = MakeEchoReply(std::span(data, size), 64)) {
    if (!ReadPacket(*reply)) __builtin_trap();
  }
  const std::span<const uint8_t> all(data, size);
  if (Supersedes(all, all)) __builtin_trap();  // a packet never supersedes itself
  (void)Supersedes(all.first(size / 2), all.subspan(size / 2));
  namespace tun = tunstack::core::device::tun;
  if (size >= tun::kVirtioHeaderBytes) {
    const auto header = tun::ParseVirtioHeader(all.first<tun::kVirtioHeaderBytes>());
    std::vector<uint8_t> rest(data + tun::kVirtioHeaderBytes, data + size);
    (void)tun::FinishPacket(header, rest);
  }
  // Asked to be cut into segments and completed again, a TCP packet comes back as it was.
  std::vector<uint8_t> cut(data, data + size);
  if (auto h = tun::PrepareSegmentation(cut, 1460)) {
    if (!tun::FinishPacket(tun::ParseVirtioHeader(*h), cut)) __builtin_trap();
  }
  {
    // A joined datagram is one IPv4 packet whose total length is its size.
    auto check = [](const FragmentOutcome& o) {
      if (o.verdict != FragmentVerdict::kReassembled) return;
      if (o.packet.size() < 20 || o.packet.size() > 0xFFFF) __builtin_trap();
      if (static_cast<size_t>(o.packet[2] << 8 | o.packet[3]) != o.packet.size()) __builtin_trap();
      if (IsFragment(o.packet)) __builtin_trap();
    };
    Reassembler frag(mpcore::tun::FragmentLimits{.max_lists = 2, .max_bytes = 4096});
    const auto now = ::common::MonoTime::now();
    check(frag.Add(all, now));
    // The second half behind the first's IPv4 header, as the fragment that follows it.
    if (size >= 40 && (data[0] >> 4) == 4) {
      const size_t hl = static_cast<size_t>(data[0] & 0x0F) * 4;
      const size_t half = (size / 2) & ~size_t{7};
      if (hl >= 20 && hl < half) {
        std::vector<uint8_t> first(data, data + half), second(data, data + hl);
        second.insert(second.end(), data + half, data + size);
        first[2] = static_cast<uint8_t>(half >> 8);
        first[3] = static_cast<uint8_t>(half);
        first[6] = static_cast<uint8_t>(first[6] | 0x20);
        first[7] = 0;
        first[6] &= 0xE0;
        const size_t off = (half - hl) / 8;
        second[2] = static_cast<uint8_t>(second.size() >> 8);
        second[3] = static_cast<uint8_t>(second.size());
        second[6] = static_cast<uint8_t>(off >> 8 & 0x1F);
        second[7] = static_cast<uint8_t>(off);
        check(frag.Add(second, now));
        check(frag.Add(first, now));
        check(frag.Add(first, now + std::chrono::seconds(200)));
      }
    }
  }
  return 0;
}
