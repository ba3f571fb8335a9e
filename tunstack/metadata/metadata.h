// The description of one relayed flow: who sent it, where it goes and, once dialled, the local
// end of the far-end connection.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/conn/conn.h"

namespace tunstack::metadata {

enum class Network : uint8_t { kTCP = 0, kUDP = 1 };

// "tcp", "udp", otherwise "network(N)".
std::string NetworkText(Network n);

// A network address over a Metadata: its network name and its text.
struct Addr {
  std::string network;  // NetworkText
  std::string address;  // DestinationAddress
};

struct Metadata {
  Network network = Network::kTCP;
  std::optional<asio::ip::address> src_ip;  // the client's address
  std::optional<asio::ip::address> mid_ip;  // local address of the far-end connection
  std::optional<asio::ip::address> dst_ip;  // the address the client sent to
  uint16_t src_port = 0;
  uint16_t mid_port = 0;
  uint16_t dst_port = 0;

  // "192.0.2.1:53", "[2001:db8::1]:443". IPv4 held in IPv4-mapped IPv6 form is written dotted.
  // A missing address leaves the host empty (":53").
  std::string DestinationAddress() const;
  std::string SourceAddress() const;
  // The destination as an endpoint when the network matches and the address is present.
  std::optional<::common::conn::Endpoint> TCPAddr() const;
  std::optional<::common::conn::Endpoint> UDPAddr() const;
  Addr AsAddr() const { return Addr{NetworkText(network), DestinationAddress()}; }
};

// The JSON form, keys in field order: "network" (its text), "sourceIP", "dialerIP",
// "destinationIP" (address text, empty when missing; IPv4-mapped IPv6 written dotted),
// "sourcePort", "dialerPort", "destinationPort".
nlohmann::ordered_json ToJson(const Metadata& m);

// "host:port" with IPv6 in brackets; mapped IPv4 written dotted; no address gives an empty host.
std::string JoinHostPort(const std::optional<asio::ip::address>& ip, uint16_t port);

}  // namespace tunstack::metadata
