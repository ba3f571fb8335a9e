// Writer side of the typed-value encoding.
//
// A stream is a sequence of messages, each its content length as an unsigned integer followed by
// the content. A content starts with a signed type id: negative for a type definition (the id
// being defined, negated), positive for a value of that type. An Encoder sends the definition of
// every own type once, before the first value that needs it; a fresh Encoder per datagram or frame
// therefore writes every definition again.
//
// Record values are the fields that are not zero, each as the field-number delta from the field
// written before it (starting at -1) and the value, ended by 00. Zero numbers, false, empty texts,
// byte strings, slices and maps and empty opaque values are left out; nested records and arrays
// are always written.
#pragma once

#include <cstdint>
#include <set>

#include "common/error.h"
#include "common/typedvalue/primitives.h"
#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace common::typedvalue {

class Encoder {
 public:
  // Ids come from `registry`, by default the process-wide one. The registry must outlive the
  // encoder. An Encoder is for one task at a time.
  explicit Encoder(TypeRegistry& registry = TypeRegistry::Process()) : registry_(registry) {}

  // Appends to `out` the definitions this encoder has not yet sent for `type` and the types it
  // uses, then one value message. Fails when `value` does not have the shape of `type` (a
  // programming error) or nests deeper than 32 levels; `out` may then hold a partial stream and
  // must be dropped, and the encoder counts none of that call's definitions as sent.
  [[nodiscard]] Result<void> Encode(const TypeRef& type, const Value& value, Buffer& out);

 private:
  Result<void> SendDefinitions(const TypeRef& type, Buffer& out);
  Result<void> WriteDefinition(const TypeRef& type, int64_t id, Writer& w);
  Result<void> WriteValue(const Type& type, const Value& value, Writer& w, int depth);
  Result<void> WriteRecord(const Type& type, const Value& value, Writer& w, int depth);

  TypeRegistry& registry_;
  std::set<int64_t> sent_;
};

// Writes `content` as one message (length prefix and content) to `out`.
void AppendMessage(const Buffer& content, Buffer& out);

// True when a record field of this type and value is left out of a record value.
bool IsZeroForRecord(const Type& type, const Value& value);

}  // namespace common::typedvalue
