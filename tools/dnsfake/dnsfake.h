// A DNS server for tests: answers A queries over UDP from a table of names, on its own thread,
// optionally inside a network namespace, until destroyed. Misbehaviours per name: an RCODE,
// a CNAME record ahead of the addresses, an answer count larger than the records sent, and a
// reply with another ID before the real one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools::dnsfake {

struct Answer {
  std::vector<std::string> ipv4;  // dotted texts, answered in this order
  int rcode = 0;
  bool cname_first = false;   // a type-5 record of 20 data bytes ahead of the addresses
  int extra_count = 0;        // ANCOUNT claims this many records more than are sent
  bool wrong_id_first = false;  // send a reply with the ID changed before the real one
};

struct Options {
  std::string netns;
  std::string bind_ip = "127.0.0.1";
  uint16_t port = 0;  // 0: chosen by the system
  std::map<std::string, Answer> names;  // lower-case names; others get RCODE 3
};

class DnsServer {
 public:
  virtual ~DnsServer() = default;
  virtual uint16_t port() const = 0;
  // Queries received so far, as their names.
  virtual std::vector<std::string> Queries() const = 0;
};

[[nodiscard]] common::Result<std::unique_ptr<DnsServer>> StartDnsServer(const Options& options);

// The reply the server gives to `query` (exposed for tests of the server itself); empty when the
// query cannot be read.
std::vector<uint8_t> BuildReply(const std::vector<uint8_t>& query, const std::map<std::string, Answer>& names,
                                bool wrong_id);

}  // namespace tools::dnsfake
