// Names read out of the first bytes of relayed traffic: the queried name and addresses of a DNS
// reply, the HTTP host of a request head and the server name of a TLS ClientHello.
//
// Every function is pure: it reads only the bytes it is given (never past their end), keeps no
// state and may run in any number of tasks at once. Data it cannot read is reported as one of the
// error values below (returned unchanged, so callers may compare them) or, for DNS, an error
// whose text begins "SniffDNSReply panic: ".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mpcore::sniff {

// Package error values.
const common::Error& ErrNotHTTPMethod();            // "not an HTTP method"
const common::Error& ErrNotEnoughData();     // "not enough data to sniff"
const common::Error& ErrUnknownContent();    // "unknown content"
const common::Error& ErrNotTLSHeader();      // "not TLS header"
const common::Error& ErrNotClientHello();    // "not client hello"

struct SniffHeader {
  uint8_t version = 0;  // 1 HTTP/1 request, 2 HTTP/2, 22 TLS; 0 in an empty result
  std::string host;

  // "http1", "http2", "https" or "unknown".
  std::string_view Protocol() const;
  const std::string& Domain() const { return host; }
  bool operator==(const SniffHeader&) const = default;
};

// The queried name of a DNS reply and the data of its A and AAAA answers (copies, never views
// into the message).
struct DnsReply {
  std::string name;
  std::vector<std::vector<uint8_t>> ips;
};

// Parses a DNS reply. Fails with "not enough data to sniff" (under 12 bytes), "not a DNS reply"
// (a query), "no answer" (response code not 0), "question count is not 1", or "SniffDNSReply
// panic: ..." when the message ends before a field it announces or holds a bad name (compression
// pointer that does not point backwards, more than 64 pointer jumps, a name over 255 bytes).
// Answer owner names are skipped as names; A and AAAA answers whose data is not 4 or 16 bytes
// long are skipped.
common::Result<DnsReply> SniffDNSReply(std::span<const uint8_t> msg);

// A name at `offset` of a DNS message and the offset after it (after the first compression
// pointer when the name has one). Errors as SniffDNSReply's, without its prefix.
struct ParsedName {
  std::string name;
  size_t next = 0;
};
common::Result<ParsedName> ParseDomainName(std::span<const uint8_t> msg, size_t offset);

// Success when `data` begins with an HTTP method (any case); ErrNotEnoughData when all of `data`
// is the beginning of a method ("GE", "pos"), ErrNotHTTPMethod otherwise ("xyz").
common::Result<void> BeginWithHTTPMethod(std::span<const uint8_t> data);
// The Host of an HTTP/1 request head (lowered, without port): version 1.
common::Result<SniffHeader> SniffHTTP(std::span<const uint8_t> data);
// The server name of the ClientHello in a TLS handshake record: version 22.
common::Result<SniffHeader> SniffTLS(std::span<const uint8_t> data);
// Reads the server name of a ClientHello handshake message into `header.host`.
common::Result<void> ReadClientHello(std::span<const uint8_t> hello, SniffHeader& header);
// SniffHTTP's result, else SniffTLS's; else ErrUnknownContent.
common::Result<SniffHeader> SniffTCP(std::span<const uint8_t> data);

}  // namespace mpcore::sniff
