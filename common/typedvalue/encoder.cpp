/*
 * Writes values as length-prefixed messages that the decoder can read back. Encode gets the type's
 * id from the registry, has SendDefinitions append the definitions not sent so far, and then
 * appends the value message. sent_ persists between calls, so a definition goes out once per
 * encoder and all output must reach the same decoder in order. Zero fields are left out of
 * records: IsZeroForRecord decides which, and Value::Zero supplies what the decoder puts in their
 * place.
 */
#include "common/typedvalue/encoder.h"

#include <cstdint>

#include <fmt/format.h>

namespace common::typedvalue {

namespace {

// Deepest nesting the encoder writes; the decoder's default limit, so that what we write a
// default decoder can read back.
constexpr int kMaxEncodeDepth = 32;

Error ShapeError(const Type& type, std::string_view want) {
  return Error(fmt::format("typedvalue: value for type \"{}\" is not {}", type.name(), want));
}

// Field numbers of the definition record and its parts.
constexpr uint64_t kWireArray = 0;
// These numbers must match the order of WireType::Alt, to which the decoder casts them. They are
// written plus 1, because the first delta counts from -1.
constexpr uint64_t kWireSlice = 1;
constexpr uint64_t kWireRecord = 2;
constexpr uint64_t kWireMap = 3;
constexpr uint64_t kWireSelfEncoding = 4;
constexpr uint64_t kWireBinary = 5;
constexpr uint64_t kWireText = 6;

void WriteCommon(const std::string& name, int64_t id, Writer& w) {
  // Common part: field 0 name (left out when empty), field 1 id.
  int64_t last = -1;
  if (!name.empty()) {
    w.PutUint(1);
    w.PutString(name);
    last = 0;
  }
  // The delta depends on whether the name was written: 1 after a name, 1 - 0, and 2 without one, 1
  // - (-1). Both lead the reader to field 1.
  w.PutUint(static_cast<uint64_t>(1 - last));
  w.PutInt(id);
  w.PutUint(0);
}

}  // namespace

// The length goes in front of the content, so a message has to be complete in its own buffer
// before it can be appended.
void AppendMessage(const Buffer& content, Buffer& out) {
  Writer w(out);
  w.PutUint(content.size());
  w.PutRaw(content);
}

// Gives the value that stands for a field missing from a stream. Records and arrays recurse into
// their parts, while slices and maps are simply empty. A type may therefore contain itself through
// a slice or map, but not directly, or this would not end.
Value Value::Zero(const Type& type) {
  switch (type.kind()) {
    case Kind::kBool: return Value(false);
    case Kind::kInt: return Value(int64_t{0});
    case Kind::kUint: return Value(uint64_t{0});
    case Kind::kFloat: return Value(0.0);
    case Kind::kString: return Value(std::string());
    case Kind::kBytes:
    case Kind::kOpaque: return Value(Bytes());
    case Kind::kRecord: {
      List fields;
      fields.reserve(type.fields().size());
      for (const auto& f : type.fields()) fields.push_back(Zero(*f.type));
      return Value(std::move(fields));
    }
    case Kind::kArray: {
      List elems;
      // Arrays have a fixed length; their zero value holds that many zero elements. Bounded by
      // the type, which the program itself declares.
      for (uint64_t i = 0; i < type.length(); ++i) elems.push_back(Zero(*type.elem()));
      return Value(std::move(elems));
    }
    case Kind::kSlice: return Value(List());
    case Kind::kMap: return Value(Entries());
  }
  return Value();
}

// Tells whether a record may leave the field out. A value of the wrong shape yields false, so it
// goes on to WriteValue, which reports the mismatch instead of losing it silently.
bool IsZeroForRecord(const Type& type, const Value& value) {
  switch (type.kind()) {
    case Kind::kBool: return value.Holds<bool>() && !value.As<bool>();
    case Kind::kInt: return value.Holds<int64_t>() && value.As<int64_t>() == 0;
    case Kind::kUint: return value.Holds<uint64_t>() && value.As<uint64_t>() == 0;
    case Kind::kFloat: return value.Holds<double>() && value.As<double>() == 0.0;
    case Kind::kString: return value.Holds<std::string>() && value.As<std::string>().empty();
    case Kind::kBytes:
    case Kind::kOpaque: return value.Holds<Value::Bytes>() && value.As<Value::Bytes>().empty();
    case Kind::kSlice: return value.Holds<Value::List>() && value.As<Value::List>().empty();
    case Kind::kMap: return value.Holds<Value::Entries>() && value.As<Value::Entries>().empty();
    // Nested records and arrays are written even if all their parts are zero; an all-zero record
    // then takes just its closing 0.
    case Kind::kRecord:
    case Kind::kArray: return false;
  }
  return false;
}

Result<void> Encoder::Encode(const TypeRef& type, const Value& value, Buffer& out) {
  if (!type) return Fail("typedvalue: encode without a type");
  auto id = registry_.IdOf(type);
  if (!id) return Fail(id.error());
  // On failure nothing counts as sent, so the encoder stays usable for the next stream.
  const std::set<int64_t> sentBefore = sent_;
  auto restore = [&](Result<void> r) {
    if (!r) sent_ = sentBefore;
    return r;
  };
  // Definitions go first because the decoder refuses a value whose type id it does not know yet.
  if (auto r = SendDefinitions(type, out); !r) return restore(std::move(r));

  // The value is built apart from `out`, so one that fails halfway leaves no partial value message
  // there.
  Buffer content;
  Writer w(content);
  w.PutInt(*id);
  // A top-level record is written even when all its fields are zero; its message is then the id
  // and a closing 0.
  if (type->kind() == Kind::kRecord) {
    if (auto r = WriteRecord(*type, value, w, 0); !r) return restore(std::move(r));
  } else {
    // A value that is not a record is written whole behind a zero delta.
    w.PutUint(0);
    if (auto r = WriteValue(*type, value, w, 0); !r) return restore(std::move(r));
  }
  AppendMessage(content, out);
  return {};
}

Result<void> Encoder::SendDefinitions(const TypeRef& type, Buffer& out) {
  if (type->PredefinedId() != 0) return {};
  auto id = registry_.IdOf(type);
  if (!id) return Fail(id.error());
  if (sent_.contains(*id)) return {};
  // Marked before the recursion below, so a type that contains itself is found in sent_ the second
  // time and the recursion ends.
  sent_.insert(*id);

  Buffer content;
  Writer w(content);
  // The minus sign is what tells the decoder that this message is a definition and not a value.
  w.PutInt(-*id);
  if (auto r = WriteDefinition(type, *id, w); !r) return r;
  // The definition goes out ahead of those it refers to. The decoder allows this, since it does
  // not look up the ids inside a definition while reading it.
  AppendMessage(content, out);

  // Then the types it uses, in field order.
  switch (type->kind()) {
    case Kind::kRecord:
      for (const auto& f : type->fields()) {
        if (auto r = SendDefinitions(f.type, out); !r) return r;
      }
      break;
    case Kind::kSlice:
    case Kind::kArray: return SendDefinitions(type->elem(), out);
    case Kind::kMap:
      if (auto r = SendDefinitions(type->key(), out); !r) return r;
      return SendDefinitions(type->elem(), out);
    default: break;
  }
  return {};
}

// Writes the chosen alternative as a delta, then its parts, each behind a delta of 1, then two
// zeros: one ends the alternative, the last ends the definition. A map gives 4, 1, common part, 1,
// key id, 1, element id, 0, 0. WriteCommon closes the common part itself.
Result<void> Encoder::WriteDefinition(const TypeRef& type, int64_t id, Writer& w) {
  auto idOf = [&](const TypeRef& t) { return registry_.IdOf(t); };
  switch (type->kind()) {
    case Kind::kRecord: {
      w.PutUint(kWireRecord + 1);
      w.PutUint(1);  // common part
      WriteCommon(type->name(), id, w);
      // An empty field list is left out altogether, and the decoder then keeps its empty vector.
      if (!type->fields().empty()) {
        w.PutUint(1);  // field list
        w.PutUint(type->fields().size());
        for (const auto& f : type->fields()) {
          auto fid = idOf(f.type);
          if (!fid) return Fail(fid.error());
          int64_t last = -1;
          if (!f.name.empty()) {
            w.PutUint(1);
            w.PutString(f.name);
            last = 0;
          }
          // As in WriteCommon, the delta is 1 after a name and 2 without one. The 0 below ends
          // this field's entry, not the list, whose length was given in front.
          w.PutUint(static_cast<uint64_t>(1 - last));
          w.PutInt(*fid);
          w.PutUint(0);
        }
      }
      w.PutUint(0);
      break;
    }
    case Kind::kSlice: {
      auto eid = idOf(type->elem());
      if (!eid) return Fail(eid.error());
      w.PutUint(kWireSlice + 1);
      w.PutUint(1);
      WriteCommon(type->name(), id, w);
      w.PutUint(1);
      w.PutInt(*eid);
      w.PutUint(0);
      break;
    }
    case Kind::kArray: {
      auto eid = idOf(type->elem());
      if (!eid) return Fail(eid.error());
      // The length is written as a signed number, so anything above INT64_MAX would turn negative
      // in the cast.
      if (type->length() > static_cast<uint64_t>(INT64_MAX)) return Fail("typedvalue: array too long");
      w.PutUint(kWireArray + 1);
      w.PutUint(1);
      WriteCommon(type->name(), id, w);
      w.PutUint(1);
      w.PutInt(*eid);
      // A length of 0 is left out, which the decoder reads as 0 because that is its default.
      if (type->length() != 0) {
        w.PutUint(1);
        w.PutInt(static_cast<int64_t>(type->length()));
      }
      w.PutUint(0);
      break;
    }
    case Kind::kMap: {
      auto kid = idOf(type->key());
      if (!kid) return Fail(kid.error());
      auto eid = idOf(type->elem());
      if (!eid) return Fail(eid.error());
      w.PutUint(kWireMap + 1);
      w.PutUint(1);
      WriteCommon(type->name(), id, w);
      w.PutUint(1);
      w.PutInt(*kid);
      w.PutUint(1);
      w.PutInt(*eid);
      w.PutUint(0);
      break;
    }
    case Kind::kOpaque: {
      uint64_t alt = kWireSelfEncoding;
      if (type->opaqueForm() == OpaqueForm::kBinary) alt = kWireBinary;
      if (type->opaqueForm() == OpaqueForm::kText) alt = kWireText;
      w.PutUint(alt + 1);
      w.PutUint(1);
      WriteCommon(type->name(), id, w);
      w.PutUint(0);
      break;
    }
    default: return Fail("typedvalue: predefined types have no definition");
  }
  w.PutUint(0);  // end of the definition
  return {};
}

// Expects one list element for each field of the type, in declared order. Field numbers are
// positions in that order, the same as in the definition sent before.
Result<void> Encoder::WriteRecord(const Type& type, const Value& value, Writer& w, int depth) {
  const auto* fields = value.If<Value::List>();
  if (fields == nullptr || fields->size() != type.fields().size()) {
    return Fail(ShapeError(type, fmt::format("a record of {} fields", type.fields().size())));
  }
  int64_t last = -1;
  for (size_t i = 0; i < fields->size(); ++i) {
    const Type& ft = *type.fields()[i].type;
    const Value& fv = (*fields)[i];
    if (IsZeroForRecord(ft, fv)) continue;
    // The delta counts from the last field written, not the last one looked at. If fields 1 and 3
    // of four are non-zero, the deltas are 2, 2 and the closing 0.
    w.PutUint(static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    if (auto r = WriteValue(ft, fv, w, depth + 1); !r) return r;
  }
  w.PutUint(0);
  return {};
}

// Writes a value by its type, and the value must hold exactly the matching C++ type: an int64_t is
// not converted for an unsigned field but fails with a ShapeError.
Result<void> Encoder::WriteValue(const Type& type, const Value& value, Writer& w, int depth) {
  // Depth is counted as in the decoder, 0 for the outermost value and one more for each part, so
  // the limits of both sides mean the same.
  if (depth > kMaxEncodeDepth) return Fail("typedvalue: value nested too deeply");
  switch (type.kind()) {
    case Kind::kBool:
      if (!value.Holds<bool>()) return Fail(ShapeError(type, "a boolean"));
      w.PutBool(value.As<bool>());
      return {};
    case Kind::kInt:
      if (!value.Holds<int64_t>()) return Fail(ShapeError(type, "a signed integer"));
      w.PutInt(value.As<int64_t>());
      return {};
    case Kind::kUint:
      if (!value.Holds<uint64_t>()) return Fail(ShapeError(type, "an unsigned integer"));
      w.PutUint(value.As<uint64_t>());
      return {};
    case Kind::kFloat:
      if (!value.Holds<double>()) return Fail(ShapeError(type, "a float"));
      // Rounding to float first means the stream holds what a 32-bit float can represent, not
      // extra digits the type does not have.
      w.PutFloat(type.bits() == 32 ? static_cast<double>(static_cast<float>(value.As<double>())) : value.As<double>());
      return {};
    case Kind::kString:
      if (!value.Holds<std::string>()) return Fail(ShapeError(type, "a string"));
      w.PutString(value.As<std::string>());
      return {};
    case Kind::kBytes:
    case Kind::kOpaque:
      if (!value.Holds<Value::Bytes>()) return Fail(ShapeError(type, "a byte string"));
      w.PutBytes(value.As<Value::Bytes>());
      return {};
    case Kind::kRecord: return WriteRecord(type, value, w, depth);
    case Kind::kSlice:
    case Kind::kArray: {
      const auto* elems = value.If<Value::List>();
      if (elems == nullptr) return Fail(ShapeError(type, "a list"));
      if (type.kind() == Kind::kArray && elems->size() != type.length()) {
        return Fail(ShapeError(type, fmt::format("an array of {} elements", type.length())));
      }
      w.PutUint(elems->size());
      for (const auto& e : *elems) {
        // Elements are written even when they are zero. They carry no number, so their position is
        // all that identifies them.
        if (auto r = WriteValue(*type.elem(), e, w, depth + 1); !r) return r;
      }
      return {};
    }
    case Kind::kMap: {
      const auto* entries = value.If<Value::Entries>();
      if (entries == nullptr) return Fail(ShapeError(type, "a map"));
      w.PutUint(entries->size());
      // Entries go out in the order in which the value holds them, key before element, as the
      // decoder reads them.
      for (const auto& [k, v] : *entries) {
        if (auto r = WriteValue(*type.key(), k, w, depth + 1); !r) return r;
        if (auto r = WriteValue(*type.elem(), v, w, depth + 1); !r) return r;
      }
      return {};
    }
  }
  return Fail("typedvalue: unknown kind");
}

}  // namespace common::typedvalue
