// The virtio network header that a TUN device opened with IFF_VNET_HDR puts in front of each
// packet. With checksum and segmentation offloads the kernel hands over TCP packets of up to
// 64 KiB (several packets of the MTU in one, with one TCP header) whose transport checksum it
// has left partial; FinishPacket completes it so the packet is an ordinary IP packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tunstack::core::device::tun {

inline constexpr size_t kVirtioHeaderBytes = 10;
// flags: the transport checksum at csum_start + csum_offset holds only the pseudo-header sum.
inline constexpr uint8_t kVirtioNeedsChecksum = 1;

// The header's fields (host byte order, as the device writes them).
struct VirtioHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t header_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

VirtioHeader ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderBytes> bytes);

// Completes `packet`'s partial checksum when the header asks for it. False when the header's
// checksum position does not lie inside the packet (the packet is then unusable).
[[nodiscard]] bool FinishPacket(const VirtioHeader& header, std::span<uint8_t> packet);

}  // namespace tunstack::core::device::tun
