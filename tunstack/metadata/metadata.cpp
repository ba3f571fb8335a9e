/*
 * Renders a flow's addresses as text and JSON and gives its destination as an endpoint. Both text
 * forms show an IPv4-mapped IPv6 address as plain IPv4, while TCPAddr and UDPAddr pass dst_ip on
 * unchanged.
 */
#include "tunstack/metadata/metadata.h"

#include <fmt/format.h>

namespace tunstack::metadata {

std::string NetworkText(Network n) {
  switch (n) {
    case Network::kTCP:
      return "tcp";
    case Network::kUDP:
      return "udp";
  }
  return fmt::format("network({})", static_cast<unsigned>(n));
}

std::string JoinHostPort(const std::optional<asio::ip::address>& ip, uint16_t port) {
  // A missing address still keeps its port, as in ":53".
  if (!ip) return fmt::format(":{}", port);
  asio::ip::address a = *ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  // Only IPv6 text contains a colon; brackets keep the port apart, as in "[::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {
std::string AddressText(const std::optional<asio::ip::address>& ip) {
  if (!ip) return "";
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).to_string();
  }
  return ip->to_string();
}
}  // namespace

nlohmann::ordered_json ToJson(const Metadata& m) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
  // output.
  nlohmann::ordered_json j;
  j["network"] = NetworkText(m.network);
  j["sourceIP"] = AddressText(m.src_ip);
  j["dialerIP"] = AddressText(m.mid_ip);
  j["destinationIP"] = AddressText(m.dst_ip);
  j["sourcePort"] = m.src_port;
  j["dialerPort"] = m.mid_port;
  j["destinationPort"] = m.dst_port;
  return j;
}

std::string Metadata::DestinationAddress() const { return JoinHostPort(dst_ip, dst_port); }
std::string Metadata::SourceAddress() const { return JoinHostPort(src_ip, src_port); }

std::optional<::common::conn::Endpoint> Metadata::TCPAddr() const {
  // The network must match as well, so at most one of TCPAddr and UDPAddr returns a value.
  if (network != Network::kTCP || !dst_ip) return std::nullopt;
  return ::common::conn::Endpoint(*dst_ip, dst_port);
}

std::optional<::common::conn::Endpoint> Metadata::UDPAddr() const {
  if (network != Network::kUDP || !dst_ip) return std::nullopt;
  return ::common::conn::Endpoint(*dst_ip, dst_port);
}

}  // namespace tunstack::metadata
