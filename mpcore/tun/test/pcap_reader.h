// Reads the packet fixtures: pcap files (little-endian, microsecond) of bare IP packets.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mpcore::tun::testing {

// Loads the whole file, then walks the records behind the 24-byte global header; bytes 8 to 11 of
// each 16-byte record header give the captured length. A missing file, another magic or a link
// type other than 101 (raw IP) yields an empty list, and a truncated last record is left out.
inline std::vector<std::vector<uint8_t>> ReadPcap(const std::string& name) {
  std::ifstream in(std::string(MPS_TUN_FIXTURES) + "/" + name, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&b](size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
  };
  std::vector<std::vector<uint8_t>> out;
  if (b.size() < 24 || u32(0) != 0xA1B2C3D4 || u32(20) != 101) return out;
  size_t at = 24;
  while (at + 16 <= b.size()) {
    const size_t len = u32(at + 8);
    at += 16;
    if (at + len > b.size()) break;
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

}  // namespace mpcore::tun::testing
