// Control command lines: any bytes either parse or give an error; a parsed change applies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/linkemu/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = linkemu::ParseRequest(line);
  if (req)
    if (auto* change = std::get_if<linkemu::Change>(&req->action))
      (void)linkemu::FormatSettings(linkemu::Apply({}, *change));
  return 0;
}
