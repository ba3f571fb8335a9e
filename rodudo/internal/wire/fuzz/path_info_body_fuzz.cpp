// Feeds arbitrary bytes to the PATH_INFO body reader. A body that decodes must encode and decode
// to the same record; the reader never moves past its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rodudo/internal/wire/path_info_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rodudo::utils::ByteReader r(std::span<const uint8_t>(data, size));
  auto body = rodudo::wire::ReadPathInfoBody(r);
  if (body) {
    if (r.Pos() == 0 || r.Pos() > size) __builtin_trap();
    auto again = rodudo::wire::EncodePathInfoBody(*body);
    if (!again) __builtin_trap();
    auto back = rodudo::wire::DecodePathInfoBody(*again);
    if (!back || !(*back == *body)) __builtin_trap();
  } else if (r.Pos() != 0) {
    __builtin_trap();
  }
  return 0;
}
