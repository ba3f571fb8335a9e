// Feeds arbitrary messages to SniffDNSReply: it must end with a value or an error, reading only
// the given bytes; every address it returns is 4 or 16 bytes long.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mpcore/common/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = mpcore::sniff::SniffDNSReply(std::span<const uint8_t>(data, size));
  if (r) {
    for (const auto& ip : r->ips) {
      if (ip.size() != 4 && ip.size() != 16) __builtin_trap();
    }
    if (r->name.size() > 255) __builtin_trap();
  }
  return 0;
}
