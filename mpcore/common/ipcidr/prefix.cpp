/*
 * Parses IPv4 and IPv6 text into bytes, tests an address against one prefix, and builds range
 * tables for testing it against many. ParsePrefix clears the host bits, so the address it returns
 * is also the lowest one in the network. Matcher::New turns each entry into an inclusive low-high
 * range and merges the ranges per family; Match then does a binary search that depends on that
 * merge. Prefix::Contains and Match treat IPv4-mapped addresses differently: the first unwraps
 * them for IPv4 prefixes, the second looks them up among the 16-byte ranges.
 */
#include "mpcore/common/ipcidr/prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace mpcore::ipcidr {

using common::Fail;
using common::Result;

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, so the text is copied; the 64-byte cap leaves room for
  // the NUL in buf.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::strlen(buf) != text.size()) return std::nullopt;  // an embedded NUL
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool IsV4Mapped(std::span<const uint8_t> a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.size() == 16 && std::memcmp(a.data(), kPrefix, 12) == 0;
}

std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> a) {
  if (a.size() == 4) return std::array<uint8_t, 4>{a[0], a[1], a[2], a[3]};
  if (IsV4Mapped(a)) return std::array<uint8_t, 4>{a[12], a[13], a[14], a[15]};
  return std::nullopt;
}

std::string IPString(std::span<const uint8_t> a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.size() == 4 && inet_ntop(AF_INET, a.data(), buf, sizeof buf)) return buf;
  if (a.size() == 16) {
    // A mapped address prints as its IPv4 text. The recursion ends after one step because To4
    // yields four bytes.
    if (auto v4 = To4(a)) return IPString(*v4);
    if (inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return buf;
  }
  return "?";
}

namespace {

bool PrefixMatches(std::span<const uint8_t> net, std::span<const uint8_t> addr, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(net.data(), addr.data(), static_cast<size_t>(whole)) != 0) return false;
  // Also keeps a full-length prefix from reading one byte past the end, at index 4 or 16.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
  return (net[static_cast<size_t>(whole)] & mask) == (addr[static_cast<size_t>(whole)] & mask);
}

void ClearHostBits(IP& ip, int bits) {
  for (int i = 0; i < ip.len; ++i) {
    // keep counts the network bits in byte i. For a /23, bytes 0 and 1 keep 8, byte 2 keeps 7
    // (0xFF00 >> 7 is 0x1FE, cut to 0xFE) and byte 3 keeps 0, which clears it.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    ip.bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
}

}  // namespace

bool Prefix::Contains(std::span<const uint8_t> a) const {
  if (addr.len == 4 || (IsV4Mapped(addr.span()) && bits >= 96)) {
    const auto v4 = To4(a);
    if (!v4) return false;
    if (addr.len == 4) return PrefixMatches(addr.span(), *v4, bits);
    return PrefixMatches(addr.span().subspan(12), *v4, bits - 96);
  }
  if (a.size() != 16 || IsV4Mapped(a)) return false;
  return PrefixMatches(addr.span(), a, bits);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(fmt::format("invalid prefix \"{}\": no '/'", text));
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return Fail(fmt::format("invalid prefix \"{}\": bad address", text));
  const std::string_view len = text.substr(slash + 1);
  // Three digits at most keep the value below 1000, so the loop below cannot overflow before the
  // range check.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(fmt::format("invalid prefix \"{}\": bad length", text));
  }
  int bits = 0;
  for (char c : len) bits = bits * 10 + (c - '0');
  if (bits > ip->len * 8) return Fail(fmt::format("invalid prefix \"{}\": length out of range", text));
  ClearHostBits(*ip, bits);
  return Prefix{*ip, bits};
}

namespace {

template <typename R>
void Merge(std::vector<R>& v) {
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) { return a.lo < b.lo; });
  std::vector<R> out;
  for (const R& r : v) {
    if (!out.empty() && r.lo <= out.back().hi) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  v.swap(out);
}

// upper_bound gives the first range starting above x, so the one before it is the sole candidate.
// An empty list yields begin() and false.
template <typename R, typename T>
bool Find(const std::vector<R>& v, T x) {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](T val, const R& r) { return val < r.lo; });
  return it != v.begin() && x <= std::prev(it)->hi;
}

}  // namespace

Result<Matcher> Matcher::New(std::span<const std::string> entries) {
  Matcher m;
  for (const auto& e : entries) {
    std::optional<Prefix> p;
    if (auto parsed = ParsePrefix(e)) {
      p = *parsed;
    } else if (auto ip = ParseIP(e)) {
      // A single address becomes a full-length prefix, so both ends of its range are equal.
      p = Prefix{*ip, ip->len * 8};
    } else {
      return Fail(parsed.error());
    }
    if (p->addr.len == 4) {
      uint32_t lo = 0;
      for (int i = 0; i < 4; ++i) lo = lo << 8 | p->addr.bytes[static_cast<size_t>(i)];
      const uint32_t host = p->bits == 0 ? ~uint32_t{0} : (p->bits == 32 ? 0 : (~uint32_t{0} >> p->bits));
      m.v4_.push_back({lo, lo | host});
    } else {
      std::array<uint8_t, 16> hi = p->addr.bytes;
      for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(p->bits - i * 8, 0, 8);
        // Sets the host bits to reach the highest address: 2001:db8::/32 keeps bytes 0 to 3 and
        // gets 0xFF in the rest.
        hi[static_cast<size_t>(i)] |= static_cast<uint8_t>(0xFF >> keep);
      }
      m.v6_.push_back({p->addr.bytes, hi});
    }
  }
  Merge(m.v4_);
  Merge(m.v6_);
  return m;
}

bool Matcher::Match(std::span<const uint8_t> a) const {
  if (a.size() == 4) {
    uint32_t x = 0;
    for (uint8_t b : a) x = x << 8 | b;
    return Find(v4_, x);
  }
  if (a.size() == 16) {
    std::array<uint8_t, 16> x;
    std::copy(a.begin(), a.end(), x.begin());
    return Find(v6_, x);
  }
  return false;
}

}  // namespace mpcore::ipcidr
