// Feeds arbitrary datagrams to the DNS answer walk as replies to a query for reg.example with ID
// 0x1234. Every address it gives must be dotted IPv4 text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mpcore/register/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> reply(data, size);
  const bool matches = mpcore::reg::DnsReplyMatches(reply, "reg.example", 0x1234);
  auto ips = mpcore::reg::ParseDnsAnswer(reply, "reg.example", 0x1234);
  if (ips && !matches) __builtin_trap();
  if (ips) {
    if (ips->size() > mpcore::reg::kMaxDnsReply / 16) __builtin_trap();
    for (const auto& ip : *ips)
      if (ip.size() < 7 || ip.size() > 15) __builtin_trap();
  }
  return 0;
}
