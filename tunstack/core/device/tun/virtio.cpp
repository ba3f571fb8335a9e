#include "tunstack/core/device/tun/virtio.h"

#include <cstring>

#include "mpcore/common/rawtcpip/checksum.h"

namespace tunstack::core::device::tun {

VirtioHeader ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderBytes> b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.header_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

bool FinishPacket(const VirtioHeader& h, std::span<uint8_t> packet) {
  if ((h.flags & kVirtioNeedsChecksum) == 0) return true;
  const size_t start = h.csum_start;
  const size_t field = start + h.csum_offset;
  if (field + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum, so the sum from csum_start on covers everything.
  auto sum = mpcore::rawtcpip::Checksum(0, packet.subspan(start));
  // A zero result is sent as 0xffff (the same value in one's complement), which UDP requires.
  if (sum[0] == 0 && sum[1] == 0) sum = {0xff, 0xff};
  std::memcpy(&packet[field], sum.data(), 2);
  return true;
}

}  // namespace tunstack::core::device::tun
