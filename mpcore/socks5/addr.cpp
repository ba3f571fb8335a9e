/*
 * Builds, parses and reads SOCKS5 addresses held in wire form: a type byte, the address or a
 * length-prefixed name, then a two-byte port. Text and IP endpoints are turned into these bytes by
 * the first functions, while SplitAddr and ReadAddr take them from a datagram or a stream. The
 * accessors work straight from the bytes and keep no state of their own. The UDP functions put a
 * three-byte prefix before such an address and use its length to find where the payload starts.
 */
#include "mpcore/socks5/addr.h"

#include <charconv>
#include <cstring>

namespace mpcore::socks5 {

common::Error SocksError(uint8_t code) {
  return common::Error("SOCKS error: " + std::to_string(code), common::ErrorKind::kGeneric, code);
}

Addr AddrFromStdAddrPort(const asio::ip::address& ip, uint16_t port) {
  Addr a;
  // The is_v4 test must come first, because to_v6 throws on an IPv4 address.
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    const auto b = ip.is_v4() ? ip.to_v4().to_bytes()
                              : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    a.bytes.push_back(kAtypIPv4);
    a.bytes.insert(a.bytes.end(), b.begin(), b.end());
  } else {
    const auto b = ip.to_v6().to_bytes();
    a.bytes.push_back(kAtypIPv6);
    a.bytes.insert(a.bytes.end(), b.begin(), b.end());
  }
  // The port goes high byte first: 1080 is 0x0438, so it becomes 4 and then 56.
  a.bytes.push_back(static_cast<uint8_t>(port >> 8));
  a.bytes.push_back(static_cast<uint8_t>(port));
  return a;
}

std::optional<Addr> ParseAddr(std::string_view s) {
  // Taking the last colon lets an IPv6 host without brackets split too, with the text after that
  // colon read as the port.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  const std::string_view port_text = s.substr(colon + 1);
  unsigned port = 0;
  auto [p, e] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end pointer is checked to reject "80x". The
  // port is parsed into a wider type so that 65536 is seen as too large instead of wrapping to 0.
  if (port_text.empty() || e != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return AddrFromStdAddrPort(ip, static_cast<uint16_t>(port));
  // The length must fit the single length byte written below. No lookup happens here; "ab:80"
  // becomes 3, 2, 'a', 'b', 0, 80, and an empty host gives a name of length 0.
  if (host.size() > 255) return std::nullopt;
  Addr a;
  a.bytes.push_back(kAtypDomainName);
  a.bytes.push_back(static_cast<uint8_t>(host.size()));
  a.bytes.insert(a.bytes.end(), host.begin(), host.end());
  a.bytes.push_back(static_cast<uint8_t>(port >> 8));
  a.bytes.push_back(static_cast<uint8_t>(port));
  return a;
}

namespace {
// The length of the address at the start of `b` from its type (and length byte); 0 when unknown
// or when `b` is too short to tell.
size_t AddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case kAtypIPv4: return 1 + 4 + 2;
    case kAtypIPv6: return 1 + 16 + 2;
    // A name of 10 bytes gives 1 + 1 + 10 + 2 = 14.
    case kAtypDomainName: return b.size() < 2 ? 0 : 1 + 1 + size_t{b[1]} + 2;
    default: return 0;
  }
}
}  // namespace

std::optional<Addr> SplitAddr(std::span<const uint8_t> b) {
  const size_t n = AddrLen(b);
  // Bytes after the address are allowed and left out of the copy, which is how DecodeUDPPacket
  // learns where the payload begins.
  if (n == 0 || b.size() < n) return std::nullopt;
  return Addr{std::vector<uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n))};
}

asio::awaitable<Result<void>> ReadFull(common::conn::StreamConn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  // One Read may deliver only part of the data, so each pass continues at offset got. An empty buf
  // succeeds without touching the connection.
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) co_return common::Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Addr>> ReadAddr(common::conn::StreamConn& conn, std::span<uint8_t> buf) {
  // Checked before anything is consumed, so that no length byte can lead a later subspan past the
  // end of buf.
  if (buf.size() < kMaxAddrLen) co_return common::Fail("short buffer");
  if (auto r = co_await ReadFull(conn, buf.first(1)); !r) co_return common::Fail(r.error());
  size_t n = 0;
  switch (buf[0]) {
    case kAtypIPv4: n = 1 + 6; break;
    case kAtypIPv6: n = 1 + 18; break;
    case kAtypDomainName: {
      if (auto r = co_await ReadFull(conn, buf.subspan(1, 1)); !r) co_return common::Fail(r.error());
      n = 2 + size_t{buf[1]} + 2;
      // For a 10-byte name n is 14, of which two bytes are already in, so 12 remain. Reading
      // exactly that many leaves whatever follows the address on the stream.
      if (auto r = co_await ReadFull(conn, buf.subspan(2, n - 2)); !r) co_return common::Fail(r.error());
      co_return Addr{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
    }
    default: co_return common::Fail(SocksError(kReplyAddressNotSupported));
  }
  if (auto r = co_await ReadFull(conn, buf.subspan(1, n - 1)); !r) co_return common::Fail(r.error());
  co_return Addr{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
}

uint8_t AddrType(const Addr& a) { return a.bytes.empty() ? 0 : a.bytes[0]; }

// The span points into a.bytes, so it is valid only while that Addr lives unchanged. Truncated
// addresses give an empty span.
std::span<const uint8_t> AddrIP(const Addr& a) {
  const auto& b = a.bytes;
  switch (AddrType(a)) {
    case kAtypIPv4: return b.size() >= 7 ? std::span<const uint8_t>(b).subspan(1, 4) : std::span<const uint8_t>{};
    case kAtypIPv6: return b.size() >= 19 ? std::span<const uint8_t>(b).subspan(1, 16) : std::span<const uint8_t>{};
    case kAtypDomainName:
      // The first size test makes b[1] readable before the second one uses it.
      return b.size() >= 4 && b.size() >= size_t{b[1]} + 4 ? std::span<const uint8_t>(b).subspan(2, b[1])
                                                          : std::span<const uint8_t>{};
    default: return {};
  }
}

uint16_t AddrPort(const Addr& a) {
  const auto& b = a.bytes;
  if (b.size() < 3) return 0;
  // The port is taken from the last two bytes whatever the type, so bytes must end exactly with
  // the address.
  return static_cast<uint16_t>((b[b.size() - 2] << 8) | b[b.size() - 1]);
}

std::optional<Endpoint> AddrUDPAddr(const Addr& a) {
  const auto ip = AddrIP(a);
  if (AddrType(a) == kAtypIPv4 && ip.size() == 4) {
    asio::ip::address_v4::bytes_type v;
    std::memcpy(v.data(), ip.data(), 4);
    return Endpoint(asio::ip::address_v4(v), AddrPort(a));
  }
  if (AddrType(a) == kAtypIPv6 && ip.size() == 16) {
    asio::ip::address_v6::bytes_type v;
    std::memcpy(v.data(), ip.data(), 16);
    return Endpoint(asio::ip::address_v6(v), AddrPort(a));
  }
  return std::nullopt;
}

std::string AddrString(const Addr& a) {
  if (AddrType(a) == kAtypDomainName) {
    const auto ip = AddrIP(a);
    return std::string(ip.begin(), ip.end()) + ":" + std::to_string(AddrPort(a));
  }
  if (auto e = AddrUDPAddr(a)) return e->ToString();
  return "";
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> d) {
  // Five bytes cover the prefix and the start of an address; SplitAddr checks the full length.
  if (d.size() < 5) return common::Fail("insufficient length of packet");
  if (d[0] != 0 || d[1] != 0) return common::Fail("reserved fields should be zero");
  if (d[2] != 0) return common::Fail("discarding fragmented payload");
  auto a = SplitAddr(d.subspan(3));
  if (!a) return common::Fail("failed to read UDP header");
  // The length is taken before the move below empties the address. With IPv4 it is 7, so the data
  // starts at offset 10.
  const size_t n = a->bytes.size();
  return UDPPacket{std::move(*a), d.subspan(3 + n)};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> data) {
  if (addr.bytes.empty()) return common::Fail("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.bytes.size() + data.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.bytes.begin(), addr.bytes.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace mpcore::socks5
