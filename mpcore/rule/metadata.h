// The vocabulary of flow classification: the five-tuple of a captured flow and the numberings
// of speed modes, rule actions and rule tables.
#pragma once

#include <cstdint>
#include <vector>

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
};

}  // namespace mpcore::rule
