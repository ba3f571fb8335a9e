// Feeds arbitrary bytes to the typed-value decoder: as a known record, as any value, and as a
// stream of several values with one decoder. Any crash, hang or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/typedvalue/decoder.h"
#include "common/typedvalue/encoder.h"
#include "common/typedvalue/instant.h"

using namespace common::typedvalue;

namespace {
TypeRef Local() {
  static const TypeRef inner = Type::Record("Inner", {{"A", Type::Int(32)}, {"B", Type::String()}});
  static const TypeRef t = Type::Record(
      "Probe", {{"ID", Type::Uint()},
                {"Timestamp", InstantType()},
                {"IsT2Acc", Type::Bool()},
                {"RTT", Type::Int()},
                {"Device", Type::String()},
                {"Data", Type::Bytes()},
                {"F", Type::Float(32)},
                {"In", inner},
                {"Ins", Type::Slice("[]Inner", inner)},
                {"Pair", Type::Array("[2]uint8", Type::Uint(8), 2)},
                {"M", Type::Map("map[string]int16", Type::String(), Type::Int(16))}});
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Limits limits;
  limits.maxMessageBytes = 4096;
  {
    Decoder dec(limits);
    auto r = dec.Decode(in, Local());
    if (r) {
      // What decodes must encode, and its encoding must decode and encode to the same bytes.
      TypeRegistry reg;
      Encoder enc(reg);
      Buffer once;
      if (!enc.Encode(Local(), r->value, once)) __builtin_trap();
      Decoder again(limits);
      auto back = again.Decode(once, Local());
      if (!back) __builtin_trap();
      Encoder enc2(reg);
      Buffer twice;
      if (!enc2.Encode(Local(), back->value, twice) || twice != once) __builtin_trap();
    }
  }
  {
    Decoder dec(limits);
    std::span<const uint8_t> rest = in;
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
      auto n = dec.Skip(rest);
      if (!n) break;
      if (*n == 0 || *n > rest.size()) __builtin_trap();
      rest = rest.subspan(*n);
    }
  }
  (void)Decoder::NextMessageSize(in, limits);
  return 0;
}
