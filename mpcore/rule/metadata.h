// The vocabulary of flow classification: the five-tuple of a captured flow and the numberings
// of speed modes, rule actions and rule tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "common/json_text.h"

namespace mpcore::rule {

// Speed modes of flows and sessions; any other number counts as Global.
enum class SpeedMode : int32_t { kGlobal = 0, kDirect = 1, kBonding = 2, kFastSwitching = 3, kRedundant = 4 };

// A rule's action, numbered as the speed modes.
enum class NativeRuleAction : int32_t { kGlobal = 0, kDirect = 1, kBonding = 2, kFastSwitching = 3, kRedundant = 4 };

// The rule table a rule or flow belongs to; kAny only for deletion and queries.
enum class NativeRuleType : int32_t { kCustom = 0, kSystem = 1, kAny = -1 };

// IP protocol numbers; 0 when not given.
enum class IPProto : uint8_t { kNone = 0, kTcp = 6, kUdp = 17 };

// Kind of Metadata::DstIP (the `DstType` numbering): 3 a name; 0 (left so by the TUN capture stacks), 1 (IPv4) and 4 (IPv6)
// an address. 1, 3 and 4 are the SOCKS address types.
enum class DstKind : uint8_t { kUnset = 0, kIPv4 = 1, kName = 3, kIPv6 = 4 };

// One captured flow.
struct Metadata {
  NativeRuleType Type = NativeRuleType::kCustom;  // 0: matched in CUSTOM, any other: SYSTEM
  DstKind DstType = DstKind::kUnset;
  std::vector<uint8_t> SrcIP;  // 4 or 16 address bytes, or empty
  std::vector<uint8_t> DstIP;  // address bytes, or the name's bytes when DstType is kName
  uint16_t SrcPort = 0;        // 0 when not known
  uint16_t DstPort = 0;
  IPProto Protocol = IPProto::kNone;

  // "host:port" of the destination: the name for DstType kName, else the address's usual text
  // (IPv6 in brackets); "<nil>" for a missing address.
  std::string DestinationAddress() const;
  std::string SourceAddress() const;
  // The destination as an endpoint when Protocol is TCP (UDP) and DstIP holds 4 or 16 address
  // bytes; none otherwise (names included).
  std::optional<common::conn::Endpoint> TCPAddr() const;
  std::optional<common::conn::Endpoint> UDPAddr() const;
  // The record with its field names, for log lines:
  // {Type:0 DstType:1 SrcIP:10.0.0.2 DstIP:192.0.2.1 SrcPort:40000 DstPort:443 Protocol:6}
  std::string String() const;
};

// The JSON form of a flow: {"type", "dstType", "sourceIP", "destinationIP", "sourcePort",
// "destinationPort", "protocol"}. Addresses are written as their usual text ("192.0.2.1",
// "2001:db8::1"; an IPv4-mapped address as dotted IPv4), a name (dstType 3) as its text, and a
// missing address as null; the numbers as numbers.
common::OrderedJson ToJson(const Metadata& m);
// Reads the JSON form back. Missing keys and null leave the field at its zero value; a value of
// the wrong type, a number out of its field's range or an address text that is no address fails
// with an error naming the key.
[[nodiscard]] common::Result<Metadata> MetadataFromJson(const common::Json& j);

// 1 "Direct", 2 "Bonding", 3 "FastSwitching", 4 "Redundant", any other number "Global".
std::string_view String(SpeedMode mode);
// 0 "Global", 1 "Direct", 2 "Bonding", 3 "FastSwitching", 4 "Redundant", any other number "Unspec".
std::string_view String(NativeRuleAction action);
// Actions 1 to 4 keep their number; every other value is Global.
SpeedMode ToSpeedMode(NativeRuleAction action);

}  // namespace mpcore::rule
