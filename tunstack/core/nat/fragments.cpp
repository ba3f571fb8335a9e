/*
 * Sorts packets on their way in: whole ones pass with a default outcome, while fragments are
 * refused, dropped, held or joined. Add checks the IPv4 fields it relies on, then hands the
 * payload to cache_, which keeps partial datagrams between calls. Once the cache reports a
 * datagram complete, Add builds a single packet from it and repairs the IP header. Each fragment
 * outcome raises a counter in stats_, and Stats adds the losses counted by the cache.
 */
#include "tunstack/core/nat/fragments.h"

#include <algorithm>

#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::core::nat {

namespace raw = mpcore::rawtcpip;

namespace {
constexpr uint8_t kIPv6FragmentHeader = 44;
constexpr auto kSweepEvery = std::chrono::seconds(1);
}  // namespace

bool IsFragment(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  const int version = packet[0] >> 4;
  // The mask 0x3F takes the more-fragments bit and the upper offset bits but leaves out
  // don't-fragment (0x40), so bytes 40 00 mean a whole packet and 20 00 a first fragment.
  if (version == 4) return packet.size() >= 20 && ((packet[6] & 0x3F) != 0 || packet[7] != 0);
  if (version == 6) return packet.size() >= 40 && packet[6] == kIPv6FragmentHeader;
  return false;
}

FragmentOutcome Reassembler::Add(std::span<const uint8_t> packet, ::common::TimePoint now) {
  if (!IsFragment(packet)) return {};
  if ((packet[0] >> 4) == 6) {
    ++stats_.refused6;
    return {FragmentVerdict::kRefused, {}};
  }
  if (now - last_sweep_ >= kSweepEvery) {
    cache_.Cleanup(now);
    last_sweep_ = now;
  }
  const size_t hl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  const size_t total = static_cast<size_t>(packet[2] << 8 | packet[3]);
  if (hl < 20 || total < hl || total > packet.size()) {
    ++stats_.dropped;
    return {FragmentVerdict::kDropped, {}};
  }
  if (packet[9] != raw::kProtoUDP) {
    ++stats_.refused4;
    return {FragmentVerdict::kRefused, {}};
  }
  mpcore::tun::FragmentKey key;
  std::copy_n(packet.begin() + 12, 4, key.src.begin());
  std::copy_n(packet.begin() + 16, 4, key.dst.begin());
  key.protocol = packet[9];
  key.id = static_cast<uint16_t>(packet[4] << 8 | packet[5]);
  // The offset field counts units of eight bytes: bytes 20 B9 give 0xB9 = 185, so this payload
  // starts at byte 1480, and the 0x20 bit says more follows.
  const uint32_t offset = static_cast<uint32_t>((packet[6] & 0x1F) << 8 | packet[7]) * 8;
  const bool more = (packet[6] & 0x20) != 0;
  auto r = cache_.AddFragment(key, offset, more, packet.subspan(hl, total - hl), now);
  switch (r.status) {
    case mpcore::tun::FragmentStatus::kPending:
      ++stats_.held;
      return {FragmentVerdict::kHeld, {}};
    case mpcore::tun::FragmentStatus::kDropped:
      ++stats_.dropped;
      return {FragmentVerdict::kDropped, {}};
    case mpcore::tun::FragmentStatus::kComplete:
      break;
  }
  // One IPv4 packet carries at most 65,535 bytes, its header included.
  if (hl + r.datagram.size() > 0xFFFF) {
    ++stats_.dropped;
    return {FragmentVerdict::kDropped, {}};
  }
  FragmentOutcome out{FragmentVerdict::kReassembled, {}};
  out.packet.reserve(hl + r.datagram.size());
  out.packet.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(hl));
  out.packet.insert(out.packet.end(), r.datagram.begin(), r.datagram.end());
  raw::IPv4Packet whole(out.packet);
  whole.SetTotalLength(static_cast<uint16_t>(out.packet.size()));
  out.packet[6] &= 0x40;  // keep only don't-fragment
  out.packet[7] = 0;
  // Comes last because the checksum covers the length and fragment bytes changed above.
  whole.ResetChecksum();
  ++stats_.reassembled;
  return out;
}

FragmentStats Reassembler::Stats() const {
  FragmentStats s = stats_;
  const auto& c = cache_.counters();
  s.lists_lost = c.evicted + c.expired;
  return s;
}

}  // namespace tunstack::core::nat
