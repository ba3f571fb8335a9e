// Feeds arbitrary first chunks to SniffTCP: a found header is HTTP (version 1, non-empty host) or
// TLS (version 22); anything else is an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mpcore/common/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = mpcore::sniff::SniffTCP(std::span<const uint8_t>(data, size));
  if (r && r->version != 22 && !(r->version == 1 && !r->host.empty())) __builtin_trap();
  return 0;
}
