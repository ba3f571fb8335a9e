// Types of the typed-value encoding as a writer or reader describes them in code.
//
// A Type is immutable and shared (TypeRef). Scalars map to the predefined wire ids; records,
// slices, arrays, maps and opaque self-encoding types are the program's own types and get ids
// from 64 upward from a TypeRegistry. Declare each own type once (for example as a function-local
// static) and reuse the same TypeRef: the registry keys ids by the object's identity.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::typedvalue {

// Predefined type ids of the encoding.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;  // every signed width, durations included
inline constexpr int64_t kUintId = 3;  // every unsigned width
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
inline constexpr int64_t kFirstUserId = 64;

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kRecord,
  kSlice,
  kArray,
  kMap,
  kOpaque,
};

// How an opaque type encodes itself: the three opaque alternatives of a definition.
enum class OpaqueForm : uint8_t { kSelfEncoding, kBinary, kText };

class Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypeRef type;
};

class Type {
 public:
  // Scalars. `bits` is the width a reader accepts (8, 16, 32, 64; 32 or 64 for floats): a wider
  // value on the wire is a decoding error. On the wire every width is the same.
  static TypeRef Bool();
  static TypeRef Int(int bits = 64);
  static TypeRef Uint(int bits = 64);
  static TypeRef Float(int bits = 64);
  static TypeRef Bytes();
  static TypeRef String();
  // Own types. Field names must be unique within a record.
  static TypeRef Record(std::string name, std::vector<Field> fields);
  static TypeRef Slice(std::string name, TypeRef elem);
  static TypeRef Array(std::string name, TypeRef elem, uint64_t length);
  static TypeRef Map(std::string name, TypeRef key, TypeRef elem);
  // A type whose values are byte strings it produces itself (such as the time instant).
  static TypeRef Opaque(std::string name, OpaqueForm form = OpaqueForm::kSelfEncoding);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const TypeRef& elem() const { return elem_; }
  const TypeRef& key() const { return key_; }
  uint64_t length() const { return length_; }
  int bits() const { return bits_; }
  OpaqueForm opaqueForm() const { return form_; }
  // The predefined wire id of a scalar kind, or 0 for an own type.
  int64_t PredefinedId() const;
  // Index of the field with this name, or -1.
  int FieldIndex(std::string_view name) const;

 private:
  Type(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
  std::vector<Field> fields_;
  TypeRef elem_;
  TypeRef key_;
  uint64_t length_ = 0;
  int bits_ = 64;
  OpaqueForm form_ = OpaqueForm::kSelfEncoding;
};

// Gives own types their ids, from 64 upward, in the order in which they are first asked for: a
// type first, then the types it uses in field order, depth first. Ids are kept for the registry's
// life. Safe for concurrent use.
class TypeRegistry {
 public:
  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The process-wide registry that encoders use by default.
  static TypeRegistry& Process();

  // The id of `type` (predefined or own), assigning ids to it and its component types when first
  // seen. Fails only when the id space is exhausted.
  [[nodiscard]] Result<int64_t> IdOf(const TypeRef& type);

 private:
  Result<int64_t> AssignLocked(const TypeRef& type);

  std::mutex mu_;
  std::map<const Type*, int64_t> ids_;
  std::vector<TypeRef> keep_;  // holds every registered type alive so its address stays unique
  int64_t next_ = kFirstUserId;
};

}  // namespace common::typedvalue
