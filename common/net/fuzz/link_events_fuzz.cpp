// Fuzzes the split of netlink datagrams into link and address messages: any input is split
// without reading past it, and every message found is of a handled type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/net/link_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::net::LinkParseCounts counts;
  const auto msgs = common::net::ParseLinkMessages(std::span(data, size), counts);
  for (const auto& m : msgs) {
    if (m.type != common::net::kNewLink && m.type != common::net::kNewAddr && m.type != common::net::kDelAddr) {
      std::abort();
    }
  }
  if (msgs.size() > size / 16 + 1) std::abort();
  return 0;
}
