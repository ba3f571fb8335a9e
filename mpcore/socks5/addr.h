// The SOCKS5 address format and the UDP request header, shared by the server, the client and
// the acceleration client's SOCKS5 adapter.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/socks5/handler.h"

namespace mpcore::socks5 {

using common::Result;
using common::conn::Endpoint;

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;
inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodUserPass = 2;
// The longest address: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 259;

// Reply codes (RFC 1928) used as errors: the message is "SOCKS error: " and the code in
// decimal; code() holds the code.
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyNetworkUnreachable = 3;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyConnectionRefused = 5;
inline constexpr uint8_t kReplyCommandNotSupported = 7;
inline constexpr uint8_t kReplyAddressNotSupported = 8;
common::Error SocksError(uint8_t code);

// "host:port" split at the last colon (brackets allowed around an IPv6 host): an IPv4 host (or
// IPv4-mapped IPv6) gives type 1, another IP type 4, any other host a type-3 name of at most
// 255 bytes. None for a longer name or a port that is not a decimal 0..65535.
std::optional<Addr> ParseAddr(std::string_view host_port);
// The address at the start of `b`; none when the type is unknown or `b` is too short for it.
std::optional<Addr> SplitAddr(std::span<const uint8_t> b);
// Type 1 for an IPv4 (or IPv4-mapped) address, type 4 with 16 bytes otherwise.
Addr AddrFromStdAddrPort(const asio::ip::address& ip, uint16_t port);
inline Addr ParseAddrToSocksAddr(const Endpoint& e) { return AddrFromStdAddrPort(e.address, e.port); }
// Reads one address from `conn`. `buf` must hold kMaxAddrLen bytes (otherwise "short buffer"
// at once); an unknown type fails with SocksError(8); read errors come back as they are.
asio::awaitable<Result<Addr>> ReadAddr(common::conn::StreamConn& conn, std::span<uint8_t> buf);

// Accessors of a well-formed address (as ParseAddr, SplitAddr and ReadAddr give them).
uint8_t AddrType(const Addr& a);
// 4 or 16 address bytes, the name's bytes for type 3, empty otherwise.
std::span<const uint8_t> AddrIP(const Addr& a);
uint16_t AddrPort(const Addr& a);
// host:port, IPv6 hosts in brackets, names as they are.
std::string AddrString(const Addr& a);
// The UDP address of a type 1 or 4 address; none for names and empty addresses.
std::optional<Endpoint> AddrUDPAddr(const Addr& a);

// The UDP request header: RSV (2 zero bytes), FRAG, an address, then the data.
struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> data;  // points into the decoded datagram
};
// Errors: "insufficient length of packet" (under 5 bytes), "reserved fields should be zero",
// "discarding fragmented payload" (FRAG not 0), "failed to read UDP header" (unknown type or
// an address longer than the datagram).
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> datagram);
// "address is invalid" for an empty address.
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> data);

// A byte vector of the given values. (g++ 12 miscompiles braced byte lists inside coroutines;
// building them in a plain function avoids that.)
template <typename... T>
std::vector<uint8_t> Bytes(T... v) {
  std::vector<uint8_t> out;
  out.reserve(sizeof...(v));
  (out.push_back(static_cast<uint8_t>(v)), ...);
  return out;
}

// Reads exactly buf.size() bytes.
asio::awaitable<Result<void>> ReadFull(common::conn::StreamConn& conn, std::span<uint8_t> buf);

}  // namespace mpcore::socks5
