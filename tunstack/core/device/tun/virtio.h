// The virtio network header that a TUN device opened with IFF_VNET_HDR puts in front of each
// packet. With checksum and segmentation offloads the kernel hands over TCP packets of up to
// 64 KiB (several packets of the MTU in one, with one TCP header) whose transport checksum it
// has left partial; FinishPacket completes it so the packet is an ordinary IP packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tunstack::core::device::tun {

inline constexpr size_t kVirtioHeaderBytes = 10;
// flags: the transport checksum at csum_start + csum_offset holds only the pseudo-header sum.
inline constexpr uint8_t kVirtioNeedsChecksum = 1;
// gso_type values.
inline constexpr uint8_t kVirtioGsoNone = 0;
inline constexpr uint8_t kVirtioGsoTcp4 = 1;
inline constexpr uint8_t kVirtioGsoTcp6 = 4;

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

// For a complete IPv4 or IPv6 (no extension headers) TCP packet to be written to the device as
// segments of `segment_size` payload bytes: the header asking for it, with `packet`'s checksum
// turned into the partial one the kernel completes per segment. None (and `packet` untouched)
// for anything else, which is then written as it is.
std::optional<std::array<uint8_t, kVirtioHeaderBytes>> PrepareSegmentation(std::span<uint8_t> packet,
                                                                           uint16_t segment_size);

}  // namespace tunstack::core::device::tun
