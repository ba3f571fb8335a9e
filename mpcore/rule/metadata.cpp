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

std::string HostPort(const std::vector<uint8_t>& ip, uint16_t port) {
  std::string host = AddrText(ip);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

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
  if (DstType == DstKind::kName) return fmt::format("{}:{}", std::string(DstIP.begin(), DstIP.end()), DstPort);
  return HostPort(DstIP, DstPort);
}

std::string Metadata::SourceAddress() const { return HostPort(SrcIP, SrcPort); }

std::optional<common::conn::Endpoint> Metadata::TCPAddr() const {
  if (Protocol != IPProto::kTcp || DstType == DstKind::kName) return std::nullopt;
  return Endpoint(DstIP, DstPort);
}

std::optional<common::conn::Endpoint> Metadata::UDPAddr() const {
  if (Protocol != IPProto::kUdp || DstType == DstKind::kName) return std::nullopt;
  return Endpoint(DstIP, DstPort);
}

std::string Metadata::String() const {
  const std::string dst = DstType == DstKind::kName ? std::string(DstIP.begin(), DstIP.end()) : AddrText(DstIP);
  return fmt::format("{{Type:{} DstType:{} SrcIP:{} DstIP:{} SrcPort:{} DstPort:{} Protocol:{}}}", static_cast<int>(Type),
                     static_cast<int>(DstType), AddrText(SrcIP), dst, SrcPort, DstPort, static_cast<int>(Protocol));
}

std::string_view String(SpeedMode mode) {
  switch (mode) {
    case SpeedMode::kDirect: return "Direct";
    case SpeedMode::kBonding: return "Bonding";
    case SpeedMode::kFastSwitching: return "FastSwitching";
    case SpeedMode::kRedundant: return "Redundant";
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
  return n >= 1 && n <= 4 ? static_cast<SpeedMode>(n) : SpeedMode::kGlobal;
}

}  // namespace mpcore::rule
