// IP addresses and prefixes as bytes, and the prefix matcher of the second-tier lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mpcore::ipcidr {

// An address as 4 or 16 bytes.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
  bool operator==(const IP&) const = default;
};

// Reads dotted-quad IPv4 or textual IPv6 (no zone); none otherwise.
std::optional<IP> ParseIP(std::string_view text);
// An IPv4-mapped 16-byte address (::ffff:a.b.c.d).
bool IsV4Mapped(std::span<const uint8_t> addr);
// The 4-byte form of a 4-byte or IPv4-mapped address; none for any other.
std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> addr);
// "192.0.2.1", "2001:db8::1", "[10 0 0 1]"-free usual text; other lengths give "?".
std::string IPString(std::span<const uint8_t> addr);

// A network: its address with the host bits cleared and the prefix length.
struct Prefix {
  IP addr;
  int bits = 0;
  bool operator==(const Prefix&) const = default;

  // True when `addr` (4 or 16 bytes) lies in the network. A 4-byte prefix holds 4-byte addresses
  // and IPv4-mapped 16-byte ones; a 16-byte prefix holds only 16-byte addresses that are not
  // IPv4-mapped, unless it is itself an IPv4-mapped prefix of at least 96 bits.
  bool Contains(std::span<const uint8_t> addr) const;
};

// Reads "address/length" (length 0-32 for IPv4, 0-128 for IPv6, decimal); the host bits are
// cleared. Fails with `invalid prefix "<text>"` and a reason.
common::Result<Prefix> ParsePrefix(std::string_view text);

// Addresses in a list of prefixes and single addresses. Built once, then only read.
class Matcher {
 public:
  // Each entry is read as a prefix, else as a single address; an entry that is neither fails the
  // build with the prefix reader's error.
  static common::Result<Matcher> New(std::span<const std::string> entries);

  // 4 bytes are tested as IPv4, 16 as IPv6 (an IPv4-mapped address matches only IPv6 entries);
  // any other length matches nothing.
  bool Match(std::span<const uint8_t> addr) const;

 private:
  struct Range4 {
    uint32_t lo, hi;
  };
  struct Range6 {  // big-endian bytes compare as the numbers they are
    std::array<uint8_t, 16> lo, hi;
  };
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

}  // namespace mpcore::ipcidr
