/*
 * Turns a captured flow into text, endpoints and JSON, and reads the JSON back. The address bytes
 * are shared by all of these, and DstType decides whether the destination bytes are a name or an
 * address, so each conversion of the destination looks at it first. Reading checks types and
 * ranges and stops at the first error, returning no partly filled flow. The last functions map
 * speed modes and rule actions to names and to each other.
 */
#include "mpcore/rule/metadata.h"

#include <asio/ip/address.hpp>

#include "fmt/format.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace mpcore::rule {
namespace {

std::string AddrText(const std::vector<uint8_t>& ip) {
  if (ip.empty()) return "<nil>";
  return ipcidr::IPString(ip);
}

// Brackets depend on the text, not on the byte count: 2001:db8::1 with port 443 becomes
// [2001:db8::1]:443, while an address printed in dotted form stays without them.
std::string HostPort(const std::vector<uint8_t>& ip, uint16_t port) {
  std::string host = AddrText(ip);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The byte count alone picks the family, so 16 bytes always give an IPv6 endpoint, even for an
// IPv4-mapped address. Other lengths, empty included, give none.
std::optional<common::conn::Endpoint> Endpoint(const std::vector<uint8_t>& ip, uint16_t port) {
  if (ip.size() == 4) {
    return common::conn::Endpoint(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{ip[0], ip[1], ip[2], ip[3]}), port);
  }
  if (ip.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return common::conn::Endpoint(asio::ip::make_address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

std::string Metadata::DestinationAddress() const {
  // The name's bytes are copied as they are; a name containing a colon gets no brackets.
  if (DstType == DstKind::kName) return fmt::format("{}:{}", std::string(DstIP.begin(), DstIP.end()), DstPort);
  return HostPort(DstIP, DstPort);
}

std::string Metadata::SourceAddress() const { return HostPort(SrcIP, SrcPort); }

std::optional<common::conn::Endpoint> Metadata::TCPAddr() const {
  // The kind is checked as well as the length, since a name of 4 or 16 characters would otherwise
  // pass for address bytes.
  if (Protocol != IPProto::kTcp || DstType == DstKind::kName) return std::nullopt;
  return Endpoint(DstIP, DstPort);
}

std::optional<common::conn::Endpoint> Metadata::UDPAddr() const {
  if (Protocol != IPProto::kUdp || DstType == DstKind::kName) return std::nullopt;
  return Endpoint(DstIP, DstPort);
}

std::string Metadata::String() const {
  const std::string dst = DstType == DstKind::kName ? std::string(DstIP.begin(), DstIP.end()) : AddrText(DstIP);
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format("{{Type:{} DstType:{} SrcIP:{} DstIP:{} SrcPort:{} DstPort:{} Protocol:{}}}", static_cast<int>(Type),
                     static_cast<int>(DstType), AddrText(SrcIP), dst, SrcPort, DstPort, static_cast<int>(Protocol));
}

namespace {

// A missing address becomes null and not "<nil>", because ReadAddr takes null as empty but would
// reject that text.
common::OrderedJson AddrJson(const std::vector<uint8_t>& ip) {
  if (ip.empty()) return nullptr;
  return ipcidr::IPString(ip);
}

// Writes out only when the value fits; a missing key or null succeeds and leaves the caller's
// default. With the range 0 to 255, 6 is stored, while 256, -1 and 1.5 fail.
template <typename T>
common::Result<void> ReadNumber(const common::Json& j, std::string_view key, int64_t min, int64_t max, T& out) {
  const common::Json* v = common::FindKey(j, key);
  if (v == nullptr || v->is_null()) return {};
  // Unsigned values are tested first because the JSON library also counts them as integers, and
  // one above INT64_MAX would not survive a read as int64_t. This branch does not compare with
  // min, so min must not be above 0.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(max)) {
      out = static_cast<T>(n);
      return {};
    }
  } else if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n >= min && n <= max) {
      out = static_cast<T>(n);
      return {};
    }
  }
  // A number is quoted with its value, anything else only by its type.
  return common::Fail(fmt::format("metadata: \"{}\" must be an integer in [{}, {}], got {}", key, min, max,
                                  v->is_number() ? v->dump() : common::JsonTypeName(*v)));
}

common::Result<void> ReadAddr(const common::Json& j, std::string_view key, bool name, std::vector<uint8_t>& out) {
  const common::Json* v = common::FindKey(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return common::Fail(fmt::format("metadata: \"{}\" must be a string, got {}", key, common::JsonTypeName(*v)));
  }
  const auto& text = v->get_ref<const std::string&>();
  // Any string is accepted as a name, even an empty one or one that looks like an address.
  if (name) {
    out.assign(text.begin(), text.end());
    return {};
  }
  const auto ip = ipcidr::ParseIP(text);
  if (!ip) return common::Fail(fmt::format("metadata: \"{}\" is no IP address: {:?}", key, text));
  const auto span = ip->span();
  out.assign(span.begin(), span.end());
  return {};
}

}  // namespace

common::OrderedJson ToJson(const Metadata& m) {
  common::OrderedJson j = common::OrderedJson::object();
  j["type"] = static_cast<int32_t>(m.Type);
  j["dstType"] = static_cast<int>(m.DstType);
  j["sourceIP"] = AddrJson(m.SrcIP);
  if (m.DstType == DstKind::kName) {
    j["destinationIP"] = std::string(m.DstIP.begin(), m.DstIP.end());
  } else {
    j["destinationIP"] = AddrJson(m.DstIP);
  }
  j["sourcePort"] = m.SrcPort;
  j["destinationPort"] = m.DstPort;
  j["protocol"] = static_cast<int>(m.Protocol);
  return j;
}

common::Result<Metadata> MetadataFromJson(const common::Json& j) {
  if (!j.is_object()) return common::Fail(fmt::format("metadata: want an object, got {}", common::JsonTypeName(j)));
  Metadata m;
  // The enum fields are read into plain integers and cast afterwards. Only the integer's range is
  // checked, so a dstType of 7 is accepted and kept as that number.
  int32_t type = 0;
  uint8_t dst_type = 0;
  uint8_t proto = 0;
  if (auto r = ReadNumber(j, "type", INT32_MIN, INT32_MAX, type); !r) return common::Fail(r.error());
  if (auto r = ReadNumber(j, "dstType", 0, UINT8_MAX, dst_type); !r) return common::Fail(r.error());
  if (auto r = ReadNumber(j, "sourcePort", 0, UINT16_MAX, m.SrcPort); !r) return common::Fail(r.error());
  if (auto r = ReadNumber(j, "destinationPort", 0, UINT16_MAX, m.DstPort); !r) return common::Fail(r.error());
  if (auto r = ReadNumber(j, "protocol", 0, UINT8_MAX, proto); !r) return common::Fail(r.error());
  m.Type = static_cast<NativeRuleType>(type);
  m.DstType = static_cast<DstKind>(dst_type);
  m.Protocol = static_cast<IPProto>(proto);
  if (auto r = ReadAddr(j, "sourceIP", false, m.SrcIP); !r) return common::Fail(r.error());
  // dstType must have been read by now, since it decides whether this text is stored as a name or
  // parsed as an address.
  if (auto r = ReadAddr(j, "destinationIP", m.DstType == DstKind::kName, m.DstIP); !r) return common::Fail(r.error());
  return m;
}

std::string_view String(SpeedMode mode) {
  switch (mode) {
    case SpeedMode::kDirect: return "Direct";
    case SpeedMode::kBonding: return "Bonding";
    case SpeedMode::kFastSwitching: return "FastSwitching";
    case SpeedMode::kRedundant: return "Redundant";
    // Also serves kGlobal, which has no case of its own.
    default: return "Global";
  }
}

std::string_view String(NativeRuleAction action) {
  switch (action) {
    case NativeRuleAction::kGlobal: return "Global";
    case NativeRuleAction::kDirect: return "Direct";
    case NativeRuleAction::kBonding: return "Bonding";
    case NativeRuleAction::kFastSwitching: return "FastSwitching";
    case NativeRuleAction::kRedundant: return "Redundant";
    default: return "Unspec";
  }
}

SpeedMode ToSpeedMode(NativeRuleAction action) {
  const auto n = static_cast<int32_t>(action);
  // The cast relies on both enums using the same numbers: 3 is fast switching in each. Values such
  // as 5 or -1 fall back to Global.
  return n >= 1 && n <= 4 ? static_cast<SpeedMode>(n) : SpeedMode::kGlobal;
}

}  // namespace mpcore::rule
