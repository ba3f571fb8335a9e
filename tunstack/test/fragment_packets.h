// Test support: an IPv4 packet cut into fragments, as a host on a link of a smaller MTU sends it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mpcore/common/rawtcpip/packet.h"

namespace tunstack::testing {

// `packet` (IPv4, 20-byte header) cut into fragments carrying `chunk` bytes (a multiple of 8) of
// its payload each, with valid header checksums, in datagram order.
inline std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& packet, size_t chunk) {
  constexpr size_t kHeader = 20;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off + kHeader < packet.size(); off += chunk) {
    const size_t n = std::min(chunk, packet.size() - kHeader - off);
    std::vector<uint8_t> f(packet.begin(), packet.begin() + kHeader);
    f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(kHeader + off),
             packet.begin() + static_cast<std::ptrdiff_t>(kHeader + off + n));
    mpcore::rawtcpip::IPv4Packet ip(f);
    ip.SetTotalLength(static_cast<uint16_t>(f.size()));
    const bool more = kHeader + off + n < packet.size();
    const uint16_t word = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
    f[6] = static_cast<uint8_t>(word >> 8);
    f[7] = static_cast<uint8_t>(word);
    ip.ResetChecksum();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tunstack::testing
