/*
 * Converts addresses between raw header bytes and asio values, and builds the prefix arithmetic
 * and flow keys on those bytes. AddressBytes and AddressFromBytes are the base: Contains and
 * NextAddress take an address apart into network-order bytes, so one loop serves both families.
 * The functions share no state and may be called in any order. Unusable input gives an error from
 * Parse, false from the tests, or the unspecified IPv6 address from AddressFromBytes.
 */
#include "mpcore/tun/addr.h"

#include <charconv>
#include <cstring>

namespace mpcore::tun {

asio::ip::address AddressFromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) {
    asio::ip::address_v4::bytes_type a;
    std::memcpy(a.data(), b.data(), 4);
    return asio::ip::address_v4(a);
  }
  // Zeroed first, so a span that is neither 4 nor 16 bytes long yields :: instead of stale memory.
  asio::ip::address_v6::bytes_type a{};
  if (b.size() == 16) std::memcpy(a.data(), b.data(), 16);
  return asio::ip::address_v6(a);
}

std::vector<uint8_t> AddressBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

namespace {
bool IsGlobalV4(const uint8_t* b) {
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (v == 0 || v == 0xFFFFFFFF) return false;
  if (b[0] == 127) return false;                   // loopback
  if ((b[0] & 0xF0) == 0xE0) return false;         // multicast
  if (b[0] == 169 && b[1] == 254) return false;    // link-local
  return true;
}
}  // namespace

bool IsGlobalUnicast(std::span<const uint8_t> b) {
  if (b.size() == 4) return IsGlobalV4(b.data());
  if (b.size() != 16) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return IsGlobalV4(b.data() + 12);
  bool zero_but_last = true;
  for (size_t i = 0; i < 15; ++i) zero_but_last = zero_but_last && b[i] == 0;
  if (zero_but_last && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xFF) return false;                                 // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;        // link-local
  return true;
}

common::Result<Prefix> Prefix::Parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return common::Fail("invalid prefix " + std::string(text));
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  int bits = -1;
  auto len = text.substr(slash + 1);
  auto [p, e] = std::from_chars(len.data(), len.data() + len.size(), bits);
  const int max = addr.is_v4() ? 32 : 128;
  // Requiring the number to end where the text ends refuses "/24x". An empty length leaves bits at
  // -1 and sets e. The bound `max` means something only when ec is clear.
  if (ec || e != std::errc() || p != len.data() + len.size() || bits < 0 || bits > max)
    return common::Fail("invalid prefix " + std::string(text));
  return Prefix{addr, bits};
}

bool Prefix::Contains(const asio::ip::address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  const auto x = AddressBytes(address);
  const auto y = AddressBytes(a);
  int left = bits;
  for (size_t i = 0; i < x.size() && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::ToString() const { return address.to_string() + "/" + std::to_string(bits); }

asio::ip::address_v4 BroadcastAddr(const Prefix& p) {
  const uint32_t v = p.address.to_v4().to_uint();
  const uint32_t host = p.bits >= 32 ? 0 : (0xFFFFFFFFu >> p.bits);
  return asio::ip::address_v4(v | host);
}

asio::ip::address NextAddress(const asio::ip::address& a) {
  auto b = AddressBytes(a);
  for (size_t i = b.size(); i-- > 0;) {
    if (++b[i] != 0) break;
  }
  return AddressFromBytes(b);
}

FlowKey FlowKey::From(const Endpoint& src, const Endpoint& dst) {
  auto v6 = [](const asio::ip::address& a) {
    return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  };
  FlowKey k;
  k.src_ip = v6(src.address);
  k.dst_ip = v6(dst.address);
  k.src_port = src.port;
  k.dst_port = dst.port;
  return k;
}

// Mixes exactly the fields that equality compares, so equal keys hash alike; a field added to
// FlowKey belongs here too.
size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (auto b : k.src_ip) mix(b);
  for (auto b : k.dst_ip) mix(b);
  mix(static_cast<uint8_t>(k.src_port >> 8));
  mix(static_cast<uint8_t>(k.src_port));
  mix(static_cast<uint8_t>(k.dst_port >> 8));
  mix(static_cast<uint8_t>(k.dst_port));
  return static_cast<size_t>(h);
}

}  // namespace mpcore::tun
