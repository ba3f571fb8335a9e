// The byte formats of the relay inside a session.
//
// Relay header, written once at the start of a stream (multi-byte numbers big-endian):
//   version (1, always 0) | command (1) | address type (1: 1 IPv4, 4 IPv6) | address (4 or 16) |
//   port (2) | option count (1) | options (type 1, length 1, value) | CR LF
// The writer sends no options, so a header is 12 bytes for IPv4 and 24 for IPv6. IPv4 is always
// written with type 1, also when held in its IPv4-mapped form.
//
// Relay UDP frame, one datagram with the address of the other end:
//   address type (1) | address (4 or 16) | port (2) | length (2, at most 65514) | CR LF | payload
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/conn/conn.h"
#include "common/error.h"
#include "mpcore/common/ipcidr/prefix.h"

namespace mpcore::proxy {

enum class Command : uint8_t { kTCP = 1, kUDP = 3, kControl = 5 };
// The relay connection below a framing: a stream, or a datagram flow (one frame per message).
enum class ConnType : int { kStream = 0, kDatagram = 1 };
enum class Network : uint8_t { kTcp, kUdp };

inline constexpr uint8_t kAddrTypeIPv4 = 1;
inline constexpr uint8_t kAddrTypeIPv6 = 4;
inline constexpr uint8_t kHeaderVersion = 0;
inline constexpr size_t kMaxHeaderBytes = 24;
inline constexpr size_t kMaxFrameHeadBytes = 23;

// A flow's destination with its network.
struct Target {
  Network network = Network::kTcp;
  common::conn::Endpoint endpoint;
  // "192.0.2.1:443", "[2001:db8::1]:53".
  std::string ToString() const { return endpoint.ToString(); }
  bool operator==(const Target&) const = default;
};

// The address bytes of an endpoint: 4 for IPv4 and IPv4-mapped addresses, else 16.
ipcidr::IP AddressBytes(const asio::ip::address& a);
// An address of 4 or 16 bytes as read.
asio::ip::address ToAddress(const ipcidr::IP& ip);

struct HeaderBytes {
  std::array<uint8_t, kMaxHeaderBytes> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};
HeaderBytes EncodeHeader(Command command, const common::conn::Endpoint& dst);

// Appends one frame. Fails, leaving `out` as it was, with "payload length too large" above 65514
// bytes.
common::Result<void> AppendFrame(std::vector<uint8_t>& out, const ipcidr::IP& addr, uint16_t port,
                                 std::span<const uint8_t> payload);

// Turns the address of a header or frame as read into the real one (the gateway's
// de-obfuscation); its error ends the read unchanged. Runs before the blocked-address test.
using AddressDecoder = std::function<common::Result<void>(ipcidr::IP&)>;

// The head of a frame: address, port and payload length; `size` bytes long.
struct FrameHead {
  ipcidr::IP addr;
  uint16_t port = 0;
  uint16_t length = 0;
  size_t size = 0;
};
enum class HeadStatus : uint8_t { kDone, kNeedMore, kError };
struct HeadResult {
  HeadStatus status = HeadStatus::kNeedMore;
  FrameHead head;
  std::optional<common::Error> error;
};
// Parses a frame head from the start of `data`. Without `end`, a head cut short is kNeedMore;
// with it (why no more bytes come: end of stream, deadline, ...), it is an error naming the
// step: the plain `end` when not even the address type is there, else "read ipv4 failed: ",
// "read ipv6 failed: ", "read port failed: ", "read length failed: " or "read crlf failed: "
// followed by "EOF" (no byte of that field), "unexpected EOF" (part of it) or `end`'s text.
// Checks, as soon as their field is there: "unsupport address type", "blocked ip: [..]" (after
// `decode`), "payload length too large", and, with `check_crlf`, an end mark that is not CR LF.
HeadResult ParseFrameHead(std::span<const uint8_t> data, const common::Error* end, const AddressDecoder* decode,
                          bool check_crlf = true, bool check_blocked = true);

}  // namespace mpcore::proxy
