// The hand-over text a tunnel child reads from its standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpcore/cmd/client_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = mpcore::cmd::DecodeClientConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) {
    auto text = mpcore::cmd::EncodeClientConfig(*c);
    if (text) {
      auto again = mpcore::cmd::DecodeClientConfig(*text);
      if (!again || !(*again == *c)) __builtin_trap();
    }
  }
  return 0;
}
