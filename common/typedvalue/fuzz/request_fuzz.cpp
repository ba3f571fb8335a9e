// Feeds arbitrary bytes to the request reader of the call server: headers, then the argument
// value decoded as a known record or skipped, as the server reads them. Any crash, hang or
// sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/typedvalue/rpc.h"

using namespace common::typedvalue;

namespace {
const TypeRef& Args() {
  static const TypeRef t = Type::Record(
      "AuthArgs", {{"Token", Type::String()}, {"PPv2", Type::Bool()}, {"Seq", Type::Uint()},
                   {"IPs", Type::Slice("[][]uint8", Type::Bytes())}});
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ValueReader reader;
  const auto in = std::span(data, size);
  // Two feeds, so a value split across reads is exercised too.
  const size_t half = size / 2;
  if (!reader.Append(in.first(half))) return 0;
  bool fed = false;
  for (int i = 0; i < 64; ++i) {
    auto h = reader.Next(RequestHeaderType());
    if (!h) return 0;
    if (!*h) {
      if (fed || !reader.Append(in.subspan(half))) return 0;
      fed = true;
      continue;
    }
    const RequestHeader rh = ToRequestHeader(**h);
    for (;;) {
      bool done = false;
      if (rh.method == "Control.Auth") {
        auto v = reader.Next(Args());
        if (!v) return 0;
        done = v->has_value();
      } else {
        auto s = reader.SkipNext();
        if (!s) return 0;
        done = *s;
      }
      if (done) break;
      if (fed || !reader.Append(in.subspan(half))) return 0;
      fed = true;
    }
  }
  return 0;
}
