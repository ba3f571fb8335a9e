// Fuzzes the reading of rtnetlink rule and route messages: any bytes give a record or an error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/route/iprule/iprule.h"
#include "pkg/route/iprule/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Aligned copy: netlink messages are read in place.
  std::vector<uint32_t> buf((size + 3) / 4 + 1);
  if (size > 0) std::memcpy(buf.data(), data, size);
  (void)pkg::route::iprule::ParseRuleMessage(buf.data(), size);
  (void)pkg::route::iprule::ParseRouteMessage(buf.data(), size);
  return 0;
}
