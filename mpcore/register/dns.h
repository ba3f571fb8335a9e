// The registration's own DNS client: the A query it sends, the walk over the answer, and the
// name-server list of the resolver configuration. No I/O here; reg_net.h sends and reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mpcore::reg {

// Longest host name a query carries (the DNS limit of a name on the wire).
inline constexpr size_t kMaxDnsName = 253;
// Bytes of a reply that are looked at; the rest of a longer datagram is ignored.
inline constexpr size_t kMaxDnsReply = 512;

// One A/IN query for `host` with ID `id` and only RD set: a 12-byte header (QDCOUNT 1), then the
// host's labels and QTYPE 1, QCLASS 1. Fails on an empty host, a label that is empty or longer
// than 63 bytes, a name longer than kMaxDnsName, or a byte outside printable ASCII.
[[nodiscard]] common::Result<std::vector<uint8_t>> BuildDnsQuery(std::string_view host, uint16_t id);

// True when `reply` carries ID `id`, QR set and exactly our question for `host` (name compared
// without regard to letter case, QTYPE 1, QCLASS 1). A reply that does not is someone else's.
bool DnsReplyMatches(std::span<const uint8_t> reply, std::string_view host, uint16_t id);

// The IPv4 addresses (dotted text, in answer order) of a reply to BuildDnsQuery(host, id).
// The reply must carry ID `id`, QR set and exactly our question (name compared without regard to
// letter case, QTYPE 1, QCLASS 1); otherwise it fails with "dns reply does not match the query".
// A non-zero RCODE fails with "dns server answered rcode N". Answer records are walked with their
// owner names parsed (labels or a compression pointer, bounded); A/IN records of 4 data bytes
// give addresses, the others are stepped over; at most ANCOUNT records are read and the walk ends
// at the first record cut short. Only the first kMaxDnsReply bytes are read. An empty result is
// no error here: the caller decides.
[[nodiscard]] common::Result<std::vector<std::string>> ParseDnsAnswer(std::span<const uint8_t> reply,
                                                                      std::string_view host, uint16_t id);

// The name servers of a resolver configuration text: every line beginning with "nameserver"
// whose second white-space field exists gives that field, in file order.
std::vector<std::string> ParseResolvConf(std::string_view text);

}  // namespace mpcore::reg
