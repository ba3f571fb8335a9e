/*
 * Turns length-prefixed messages into one value shaped by the type the caller passes. Run drives
 * it: a message with a negative type id adds a definition through Define, and the first one with a
 * positive id is the value and ends the loop. Given a type, Check first compares it with the wire
 * type, then Read and ReadRecord build the value; without one, SkipValue and SkipRecord walk the
 * bytes and build nothing. types_, checked_ and streamBytes_ carry over between calls, so one
 * decoder must see a stream's messages in order, while valuesBuilt_ restarts at each value.
 */
#include "common/typedvalue/decoder.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace common::typedvalue {

namespace {

Error Bad(std::string text) { return Error("typedvalue: " + std::move(text)); }

// Reads a record of the encoding's own definitions: calls `field(number)` for each field present,
// which must read the field's value. Field numbers above `maxField` are an error.
template <typename F>
Result<void> ReadFields(Reader& r, int64_t maxField, F&& field) {
  // Numbering starts at -1 so that a first delta of 1 means field 0. Deltas 1, 1, 0 give fields 0
  // and 1 and then the end; 2, 0 gives field 1 alone. As a delta of 0 ends the record, field
  // numbers strictly rise and no field comes twice.
  int64_t num = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) return {};
    // num never passes maxField, so the difference is not negative and the cast keeps its value.
    // Comparing before adding also means that a huge delta cannot overflow num.
    if (*delta > static_cast<uint64_t>(maxField - num)) {
      return Fail(Bad(fmt::format("field delta {} leads past the last field of a definition", *delta)));
    }
    num += static_cast<int64_t>(*delta);
    // The callback has to consume exactly the field's value, because the next delta is read from
    // wherever it leaves the reader.
    if (auto res = field(num); !res) return res;
  }
}

const char* KindText(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "signed integer";
    case Kind::kUint: return "unsigned integer";
    case Kind::kFloat: return "float";
    case Kind::kBytes: return "byte string";
    case Kind::kString: return "string";
    case Kind::kRecord: return "record";
    case Kind::kSlice: return "slice";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kOpaque: return "opaque";
  }
  return "?";
}

// Takes in the whole range from kBoolId to kComplexId, so it relies on those ids being contiguous.
bool IsPredefinedScalar(int64_t id) { return id >= kBoolId && id <= kComplexId; }

}  // namespace

// The pointer leads into types_. Entries of a std::map stay in place when others are inserted, so
// it remains valid while later definitions arrive.
const WireType* Decoder::Definition(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

// For places that need a definition to go on. Define refuses ids below kFirstUserId, so a
// predefined id fails here as unknown.
Result<const WireType*> Decoder::Find(int64_t id) const {
  if (const WireType* wt = Definition(id)) return wt;
  return Fail(Bad(fmt::format("unknown type id {}", id)));
}

Result<void> Decoder::Spend(size_t values) {
  // Compares with what is left instead of adding first, so a large count cannot wrap around. With
  // a limit of 10 and 8 already built, 3 more fail because only 2 are left. Callers spend before
  // they reserve memory.
  if (values > limits_.maxValues - valuesBuilt_) {
    return Fail(Bad(fmt::format("value holds more than {} values", limits_.maxValues)));
  }
  valuesBuilt_ += values;
  return {};
}

Result<std::optional<size_t>> Decoder::NextMessageSize(std::span<const uint8_t> buffered, const Limits& limits) {
  if (buffered.empty()) return std::optional<size_t>();
  Reader r(buffered);
  auto len = r.Uint();
  if (!len) {
    // The length prefix itself may be cut off, which only means that more bytes are needed. Any
    // other error in it is final.
    if (len.error().Is(ErrorKind::kEndOfInput)) return std::optional<size_t>();
    return Fail(len.error());
  }
  // Tested before completeness, so an oversized message is refused as soon as its prefix is there,
  // without waiting for its content.
  if (*len > limits.maxMessageBytes) {
    return Fail(Bad(fmt::format("message of {} bytes exceeds the limit {}", *len, limits.maxMessageBytes)));
  }
  if (*len > r.Len()) return std::optional<size_t>();
  // Pos() is the size of the prefix at this point: a prefix of 1 byte announcing 5 bytes gives 6.
  // A length of 0 passes here, but Run rejects it.
  return std::optional<size_t>(r.Pos() + static_cast<size_t>(*len));
}

Result<Decoded> Decoder::Decode(std::span<const uint8_t> stream, const TypeRef& local) {
  // A null type has to stop here, since Run takes a null pointer as the order to skip the value.
  if (!local) return Fail(Bad("decode without a type"));
  return Run(stream, local.get());
}

// Definitions in front of the skipped value are still stored, so later values of the stream can
// refer to them.
Result<size_t> Decoder::Skip(std::span<const uint8_t> stream) {
  auto d = Run(stream, nullptr);
  if (!d) return Fail(d.error());
  return d->consumed;
}

Result<Decoded> Decoder::Run(std::span<const uint8_t> stream, const Type* local) {
  Reader in(stream);
  for (;;) {
    // Reached at the start and after each definition. A stream that ends without a value message
    // therefore counts as truncated.
    if (in.Empty()) return Fail(Truncated());
    auto len = in.Uint();
    if (!len) return Fail(len.error());
    if (*len == 0) return Fail(Bad("empty message"));
    if (*len > limits_.maxMessageBytes) {
      return Fail(Bad(fmt::format("message of {} bytes exceeds the limit {}", *len, limits_.maxMessageBytes)));
    }
    if (*len > in.Len()) return Fail(Truncated());
    // streamBytes_ never exceeds the limit, so the subtraction cannot wrap. The total covers
    // message contents without their prefixes, over all calls on this decoder.
    if (*len > limits_.maxStreamBytes - streamBytes_) {
      return Fail(Bad(fmt::format("stream exceeds the limit of {} bytes", limits_.maxStreamBytes)));
    }
    streamBytes_ += static_cast<size_t>(*len);
    auto content = in.Raw(static_cast<size_t>(*len));
    if (!content) return Fail(content.error());
    // A reader of its own confines parsing to this message, so a malformed value cannot run on
    // into the next one.
    Reader msg(*content);

    auto id = msg.Int();
    if (!id) return Fail(id.error());
    if (*id < 0) {
      // The smallest int64_t has no positive counterpart, so negating it below would overflow.
      if (*id == std::numeric_limits<int64_t>::min()) return Fail(Bad("invalid type id"));
      if (auto r = Define(-*id, msg); !r) return Fail(r.error());
      if (!msg.Empty()) return Fail(Bad("extra data after a definition"));
      continue;
    }
    if (*id == 0) return Fail(Bad("invalid type id 0"));

    // The value message.
    Decoded out;
    out.typeId = *id;
    // The value budget belongs to a single value message, unlike the byte budget, which is never
    // reset.
    valuesBuilt_ = 0;
    const WireType* wt = Definition(*id);
    // These two tests also apply when skipping. A user id needs a definition read earlier, and a
    // lower id has to be one of the predefined scalars.
    if (*id >= kFirstUserId && wt == nullptr) return Fail(Bad(fmt::format("unknown type id {}", *id)));
    if (*id < kFirstUserId && !IsPredefinedScalar(*id)) {
      return Fail(Bad(fmt::format("unsupported type id {}", *id)));
    }
    const bool isRecord = wt != nullptr && wt->alt == WireType::Alt::kRecord;
    if (local != nullptr) {
      // Comes before any of the value is read, so that Read can follow the local type and rely on
      // the wire type having the same shape.
      if (auto r = Check(*id, *local, 0); !r) {
        // Check erases just the pairs that failed. A nested pair may have passed on the assumption
        // that an enclosing pair fits, which has now proved false, so all results are dropped.
        checked_.clear();
        return Fail(r.error());
      }
    }
    // A record starts straight away with its field deltas. Any other value is preceded by a delta
    // of 0, which the other branch reads and checks.
    if (isRecord) {
      if (local != nullptr) {
        auto v = ReadRecord(*wt, *local, msg, 0);
        if (!v) return Fail(v.error());
        out.value = std::move(*v);
      } else if (auto r = SkipRecord(*wt, msg, 0); !r) {
        return Fail(r.error());
      }
    } else {
      auto delta = msg.Uint();
      if (!delta) return Fail(delta.error());
      if (*delta != 0) return Fail(Bad("non-zero delta before a single value"));
      if (local != nullptr) {
        auto v = Read(*id, *local, msg, 0);
        if (!v) return Fail(v.error());
        out.value = std::move(*v);
      } else if (auto r = SkipValue(*id, msg, 0); !r) {
        return Fail(r.error());
      }
    }
    // A value that ends before its message does means that definition and data disagree, so it is
    // an error and not padding.
    if (!msg.Empty()) return Fail(Bad("extra data after a value"));
    out.consumed = in.Pos();
    return out;
  }
}

// Stores a definition only once it has been read whole. The ids it mentions need not be known yet:
// they are looked up when a value uses them, which lets types refer to each other or to
// themselves.
Result<void> Decoder::Define(int64_t id, Reader& r) {
  if (id < kFirstUserId) return Fail(Bad(fmt::format("type id {} cannot be defined", id)));
  // Replacing a definition would make the results in checked_ wrong, as they are kept by type id.
  if (types_.contains(id)) return Fail(Bad(fmt::format("type id {} defined twice", id)));
  if (types_.size() >= limits_.maxTypes) {
    return Fail(Bad(fmt::format("more than {} type definitions", limits_.maxTypes)));
  }
  auto wt = ReadDefinition(r);
  if (!wt) return Fail(wt.error().Wrap(fmt::format("definition of type {}", id)));
  types_.emplace(id, std::move(*wt));
  return {};
}

// A definition is a record with fields 0 to 6, one for each alternative, of which exactly one must
// be present. That field is again a record holding a common part and the details, hence the nested
// ReadFields calls, which each consume their own closing 0.
Result<WireType> Decoder::ReadDefinition(Reader& r) {
  WireType wt;
  bool seen = false;

  auto typeIdField = [&](int64_t& into) -> Result<void> {
    auto v = r.Int();
    if (!v) return Fail(v.error());
    // With 0 refused here, an id that is still 0 after reading means that the field was absent.
    // The tests for missing element, key and field types depend on this.
    if (*v <= 0) return Fail(Bad(fmt::format("invalid type id {} in a definition", *v)));
    into = *v;
    return {};
  };
  auto readName = [&](std::string& into) -> Result<void> {
    auto s = r.String();
    if (!s) return Fail(s.error());
    if (s->size() > limits_.maxNameBytes) return Fail(Bad("name too long"));
    into.assign(*s);
    return {};
  };
  auto readCommon = [&]() -> Result<void> {
    return ReadFields(r, 1, [&](int64_t f) -> Result<void> {
      if (f == 0) return readName(wt.name);
      int64_t ignored = 0;  // the id inside the definition repeats the message's
      return typeIdField(ignored);
    });
  };

  auto top = ReadFields(r, 6, [&](int64_t alt) -> Result<void> {
    if (seen) return Fail(Bad("definition with more than one alternative"));
    seen = true;
    // The field number becomes the enumerator directly, so the order of WireType::Alt is part of
    // the format. The bound of 6 above keeps the cast within the enum.
    wt.alt = static_cast<WireType::Alt>(alt);
    switch (wt.alt) {
      case WireType::Alt::kArray:
        return ReadFields(r, 2, [&](int64_t f) -> Result<void> {
          if (f == 0) return readCommon();
          if (f == 1) return typeIdField(wt.elem);
          // Field 2 is the length. If it is absent, wt.length stays 0, which is how an array
          // without elements is described.
          auto len = r.Int();
          if (!len) return Fail(len.error());
          if (*len < 0) return Fail(Bad("negative array length"));
          wt.length = static_cast<uint64_t>(*len);
          return {};
        });
      case WireType::Alt::kSlice:
        return ReadFields(r, 1, [&](int64_t f) -> Result<void> {
          if (f == 0) return readCommon();
          return typeIdField(wt.elem);
        });
      case WireType::Alt::kRecord:
        return ReadFields(r, 1, [&](int64_t f) -> Result<void> {
          if (f == 0) return readCommon();
          // The count is held to maxCount before reserve allocates for it.
          auto n = r.Count(limits_.maxCount, "field count");
          if (!n) return Fail(n.error());
          wt.fields.reserve(*n);
          for (size_t i = 0; i < *n; ++i) {
            WireType::WireField wf;
            auto fr = ReadFields(r, 1, [&](int64_t ff) -> Result<void> {
              if (ff == 0) return readName(wf.name);
              return typeIdField(wf.id);
            });
            if (!fr) return fr;
            // A field may lack a name but not a type, because its value could then be neither read
            // nor skipped.
            if (wf.id == 0) return Fail(Bad(fmt::format("field \"{}\" without a type", wf.name)));
            wt.fields.push_back(std::move(wf));
          }
          return {};
        });
      case WireType::Alt::kMap:
        return ReadFields(r, 2, [&](int64_t f) -> Result<void> {
          if (f == 0) return readCommon();
          if (f == 1) return typeIdField(wt.key);
          return typeIdField(wt.elem);
        });
      case WireType::Alt::kSelfEncoding:
      case WireType::Alt::kBinary:
      case WireType::Alt::kText:
        return ReadFields(r, 0, [&](int64_t) -> Result<void> { return readCommon(); });
    }
    return Fail(Bad("unknown definition alternative"));
  });
  if (!top) return Fail(top.error());
  // The first delta was already 0, so no alternative was chosen and wt still holds its defaults.
  if (!seen) return Fail(Bad("empty definition"));
  // Any field may be left out of a record, so required parts can only be tested once the whole
  // definition is read.
  if ((wt.alt == WireType::Alt::kArray || wt.alt == WireType::Alt::kSlice || wt.alt == WireType::Alt::kMap) &&
      wt.elem == 0) {
    return Fail(Bad("collection definition without an element type"));
  }
  if (wt.alt == WireType::Alt::kMap && wt.key == 0) return Fail(Bad("map definition without a key type"));
  return wt;
}

// Decides whether wire type wid can be read as `local`, remembering each pair in checked_. A
// record holding a slice of itself comes back to the same pair, finds it there and stops, well
// before the depth limit. Later values of the same type skip the comparison too.
Result<void> Decoder::Check(int64_t wid, const Type& local, int depth) {
  if (depth > limits_.maxDepth) return Fail(Bad("types nested too deeply"));
  const auto key = std::make_pair(wid, &local);
  if (checked_.contains(key)) return {};
  checked_.insert(key);  // assumed to fit while checking, so recursive types terminate
  auto r = CheckOpen(wid, local, depth);
  if (!r) checked_.erase(key);
  return r;
}

// Compares one level and calls Check for the parts. It looks at types alone; whether a number fits
// the width of the local type is tested in Read, value by value.
Result<void> Decoder::CheckOpen(int64_t wid, const Type& local, int depth) {
  auto mismatch = [&]() {
    const WireType* wt = Definition(wid);
    std::string wire = wt != nullptr ? fmt::format("type {} (\"{}\")", wid, wt->name) : fmt::format("type {}", wid);
    return Fail(Bad(fmt::format("{} does not fit {} \"{}\"", wire, KindText(local.kind()), local.name())));
  };
  // A local type with a predefined id accepts that id and no other, so a signed integer does not
  // fit an unsigned one. An id without a definition gets its own message instead of a mismatch.
  if (const int64_t pre = local.PredefinedId(); pre != 0) {
    if (wid == pre) return {};
    if (wid >= kFirstUserId && Definition(wid) == nullptr) return Fail(Bad(fmt::format("unknown type id {}", wid)));
    return mismatch();
  }
  if (wid < kFirstUserId) return mismatch();
  auto found = Find(wid);
  if (!found) return Fail(found.error());
  const WireType& wt = **found;
  switch (local.kind()) {
    case Kind::kOpaque: {
      const auto want = local.opaqueForm() == OpaqueForm::kBinary ? WireType::Alt::kBinary
                        : local.opaqueForm() == OpaqueForm::kText ? WireType::Alt::kText
                                                                  : WireType::Alt::kSelfEncoding;
      if (wt.alt != want) return mismatch();
      return {};
    }
    case Kind::kRecord: {
      if (wt.alt != WireType::Alt::kRecord) return mismatch();
      size_t matched = 0;
      for (const auto& wf : wt.fields) {
        const int idx = local.FieldIndex(wf.name);
        // The type of an unmatched field is not examined. If its id is undefined, that shows only
        // when a value carries the field and SkipValue looks it up.
        if (idx < 0) continue;
        ++matched;
        if (auto r = Check(wf.id, *local.fields()[static_cast<size_t>(idx)].type, depth + 1); !r) {
          return Fail(r.error().Wrap(fmt::format("field \"{}\"", wf.name)));
        }
      }
      // Wire fields a and b against a local record with only c share nothing and are refused,
      // while a and c would fit. A record without fields on either side is accepted.
      if (matched == 0 && !wt.fields.empty() && !local.fields().empty()) {
        return Fail(Bad(fmt::format("no field of type {} (\"{}\") matches record \"{}\"", wid, wt.name, local.name())));
      }
      return {};
    }
    case Kind::kSlice:
      if (wt.alt != WireType::Alt::kSlice) return mismatch();
      return Check(wt.elem, *local.elem(), depth + 1);
    case Kind::kArray:
      // The length is part of an array type, so 3 elements do not fit a local length of 4, even if
      // the element types agree.
      if (wt.alt != WireType::Alt::kArray || wt.length != local.length()) return mismatch();
      return Check(wt.elem, *local.elem(), depth + 1);
    case Kind::kMap:
      if (wt.alt != WireType::Alt::kMap) return mismatch();
      if (auto r = Check(wt.key, *local.key(), depth + 1); !r) return r;
      return Check(wt.elem, *local.elem(), depth + 1);
    default: return mismatch();
  }
}

// Builds the value by the local type's kind and uses wid to find the wire types of the parts.
// Check must have accepted the pair, as the kinds are not compared again here.
Result<Value> Decoder::Read(int64_t wid, const Type& local, Reader& r, int depth) {
  if (depth > limits_.maxDepth) return Fail(Bad("value nested too deeply"));
  switch (local.kind()) {
    case Kind::kBool: {
      auto v = r.Bool();
      if (!v) return Fail(v.error());
      return Value(*v);
    }
    case Kind::kInt: {
      auto v = r.Int();
      if (!v) return Fail(v.error());
      // For 8 bits hi is 127 and the lower bound -128. At 64 bits each int64_t fits, and the test
      // is left out.
      if (local.bits() < 64) {
        const int64_t hi = (int64_t{1} << (local.bits() - 1)) - 1;
        if (*v > hi || *v < -hi - 1) return Fail(Bad(fmt::format("value {} out of range for {}", *v, local.name())));
      }
      return Value(*v);
    }
    case Kind::kUint: {
      auto v = r.Uint();
      if (!v) return Fail(v.error());
      // For 8 bits, 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and fails. The width test comes
      // first because shifting a 64-bit number by 64 is undefined.
      if (local.bits() < 64 && *v >> local.bits() != 0) {
        return Fail(Bad(fmt::format("value {} out of range for {}", *v, local.name())));
      }
      return Value(*v);
    }
    case Kind::kFloat: {
      auto v = r.Float();
      if (!v) return Fail(v.error());
      // Infinities and NaN have float counterparts and pass. A finite number beyond the float
      // range is refused, since converting it would be undefined.
      if (local.bits() == 32 && std::isfinite(*v) && std::fabs(*v) > std::numeric_limits<float>::max()) {
        return Fail(Bad(fmt::format("value {} out of range for float32", *v)));
      }
      // Rounds to float precision, so the result is a number that a 32-bit float can hold although
      // it is stored as a double.
      if (local.bits() == 32) return Value(static_cast<double>(static_cast<float>(*v)));
      return Value(*v);
    }
    case Kind::kString: {
      auto v = r.String();
      if (!v) return Fail(v.error());
      return Value(std::string(*v));
    }
    // An opaque value is handed over as its raw bytes; nothing here interprets them.
    case Kind::kBytes:
    case Kind::kOpaque: {
      auto v = r.Bytes();
      if (!v) return Fail(v.error());
      return Value(Value::Bytes(v->begin(), v->end()));
    }
    case Kind::kRecord: {
      auto wt = Find(wid);
      if (!wt) return Fail(wt.error());
      return ReadRecord(**wt, local, r, depth);
    }
    case Kind::kSlice:
    case Kind::kArray: {
      auto wt = Find(wid);
      if (!wt) return Fail(wt.error());
      auto n = r.Count(limits_.maxCount, "element count");
      if (!n) return Fail(n.error());
      if (local.kind() == Kind::kArray && *n != local.length()) {
        return Fail(Bad(fmt::format("array of {} elements for a length of {}", *n, local.length())));
      }
      if (auto s = Spend(*n); !s) return Fail(s.error());
      Value::List elems;
      elems.reserve(*n);
      for (size_t i = 0; i < *n; ++i) {
        auto e = Read((*wt)->elem, *local.elem(), r, depth + 1);
        if (!e) return Fail(e.error());
        elems.push_back(std::move(*e));
      }
      return Value(std::move(elems));
    }
    case Kind::kMap: {
      auto wt = Find(wid);
      if (!wt) return Fail(wt.error());
      auto n = r.Count(limits_.maxCount, "entry count");
      if (!n) return Fail(n.error());
      // Each entry costs two values, its key and its element, so 3 entries spend 6.
      if (auto s = Spend(2 * *n); !s) return Fail(s.error());
      Value::Entries entries;
      entries.reserve(*n);
      for (size_t i = 0; i < *n; ++i) {
        auto k = Read((*wt)->key, *local.key(), r, depth + 1);
        if (!k) return Fail(k.error());
        auto v = Read((*wt)->elem, *local.elem(), r, depth + 1);
        if (!v) return Fail(v.error());
        // Entries stay in stream order, and equal keys each keep their own entry.
        entries.emplace_back(std::move(*k), std::move(*v));
      }
      return Value(std::move(entries));
    }
  }
  return Fail(Bad("unknown kind"));
}

Result<Value> Decoder::ReadRecord(const WireType& wt, const Type& local, Reader& r, int depth) {
  if (depth > limits_.maxDepth) return Fail(Bad("value nested too deeply"));
  if (wt.alt != WireType::Alt::kRecord) return Fail(Bad(fmt::format("type \"{}\" is not a record", wt.name)));
  // Charges the record itself and one slot for each local field, present in the stream or not: a
  // record of 3 fields costs 4.
  if (auto s = Spend(local.fields().size() + 1); !s) return Fail(s.error());
  Value::List fields;
  fields.reserve(local.fields().size());
  // The list follows the order of the local fields and starts out all zero, so a field that the
  // stream leaves out needs no further handling.
  for (const auto& f : local.fields()) fields.push_back(Value::Zero(*f.type));

  int64_t num = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) break;
    // The first test bounds delta by the field count, which keeps the cast and the sum in the
    // second from overflowing. With 3 wire fields and num at 1, a delta of 1 reaches field 2,
    // while 2 would give 3 and fails.
    if (*delta > wt.fields.size() || num + static_cast<int64_t>(*delta) >= static_cast<int64_t>(wt.fields.size())) {
      return Fail(Bad(fmt::format("field delta {} leads past the last field of \"{}\"", *delta, wt.name)));
    }
    num += static_cast<int64_t>(*delta);
    const auto& wf = wt.fields[static_cast<size_t>(num)];
    const int idx = local.FieldIndex(wf.name);
    if (idx < 0) {
      // The bytes of an unwanted field carry no overall length, so its value has to be walked by
      // its wire type to find the next delta.
      if (auto s = SkipValue(wf.id, r, depth + 1); !s) return Fail(s.error());
      continue;
    }
    auto v = Read(wf.id, *local.fields()[static_cast<size_t>(idx)].type, r, depth + 1);
    if (!v) return Fail(v.error().Wrap(fmt::format("field \"{}\"", wf.name)));
    // idx is the local position, which may differ from num. If two wire fields have the same name,
    // the later one replaces the earlier.
    fields[static_cast<size_t>(idx)] = std::move(*v);
  }
  return Value(std::move(fields));
}

// Walks over one value by its wire type alone. It builds nothing and so spends nothing, but depth,
// counts and definitions are checked as in reading.
Result<void> Decoder::SkipValue(int64_t wid, Reader& r, int depth) {
  if (depth > limits_.maxDepth) return Fail(Bad("value nested too deeply"));
  switch (wid) {
    case kBoolId:
    case kIntId:
    case kUintId:
    // One unsigned number is read for each of these ids, so whether it is a valid bool or fits
    // some width is not looked at.
    case kFloatId: {
      auto v = r.Uint();
      if (!v) return Fail(v.error());
      return {};
    }
    // Stored as two numbers in a row, both of which have to be passed over.
    case kComplexId: {
      for (int i = 0; i < 2; ++i) {
        auto v = r.Uint();
        if (!v) return Fail(v.error());
      }
      return {};
    }
    case kBytesId:
    case kStringId: {
      auto v = r.Bytes();
      if (!v) return Fail(v.error());
      return {};
    }
    case kInterfaceId: return Fail(Bad("interface values are not supported"));
    default: break;
  }
  // What is left must be a user type, so its definition decides how many bytes belong to the
  // value.
  auto found = Find(wid);
  if (!found) return Fail(found.error());
  const WireType& wt = **found;
  switch (wt.alt) {
    case WireType::Alt::kRecord: return SkipRecord(wt, r, depth);
    case WireType::Alt::kSelfEncoding:
    case WireType::Alt::kBinary:
    case WireType::Alt::kText: {
      auto v = r.Bytes();
      if (!v) return Fail(v.error());
      return {};
    }
    case WireType::Alt::kSlice:
    case WireType::Alt::kArray: {
      auto n = r.Count(limits_.maxCount, "element count");
      if (!n) return Fail(n.error());
      // The count is in the stream although the definition fixes it, so the two have to agree.
      if (wt.alt == WireType::Alt::kArray && *n != wt.length) {
        return Fail(Bad(fmt::format("array of {} elements for a length of {}", *n, wt.length)));
      }
      for (size_t i = 0; i < *n; ++i) {
        if (auto s = SkipValue(wt.elem, r, depth + 1); !s) return s;
      }
      return {};
    }
    case WireType::Alt::kMap: {
      auto n = r.Count(limits_.maxCount, "entry count");
      if (!n) return Fail(n.error());
      for (size_t i = 0; i < *n; ++i) {
        if (auto s = SkipValue(wt.key, r, depth + 1); !s) return s;
        if (auto s = SkipValue(wt.elem, r, depth + 1); !s) return s;
      }
      return {};
    }
  }
  return Fail(Bad("unknown definition alternative"));
}

// Follows the same deltas and bounds as ReadRecord, but needs no names, as each field is skipped
// by its wire id.
Result<void> Decoder::SkipRecord(const WireType& wt, Reader& r, int depth) {
  if (depth > limits_.maxDepth) return Fail(Bad("value nested too deeply"));
  int64_t num = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) return {};
    if (*delta > wt.fields.size() || num + static_cast<int64_t>(*delta) >= static_cast<int64_t>(wt.fields.size())) {
      return Fail(Bad(fmt::format("field delta {} leads past the last field of \"{}\"", *delta, wt.name)));
    }
    num += static_cast<int64_t>(*delta);
    if (auto s = SkipValue(wt.fields[static_cast<size_t>(num)].id, r, depth + 1); !s) return s;
  }
}

}  // namespace common::typedvalue
