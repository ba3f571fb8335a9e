/*
 * Builds the shared type descriptions and gives them wire ids. Scalar factories return one static
 * object per width, while the factories for own types create a new object on each call. The
 * registry maps object addresses to ids, so a type's identity and not its name decides its id.
 * IdOf takes the lock and AssignLocked walks the components.
 */
#include "common/typedvalue/type.h"

#include <limits>

namespace common::typedvalue {

TypeRef Type::Bool() {
  static const TypeRef t(new Type(Kind::kBool, "bool"));
  return t;
}

// Widths other than 8, 16 and 32 give the 64-bit type. The width is set through the plain pointer
// because a TypeRef points to a const Type.
TypeRef Type::Int(int bits) {
  static const TypeRef t8 = [] { auto* t = new Type(Kind::kInt, "int8"); t->bits_ = 8; return TypeRef(t); }();
  static const TypeRef t16 = [] { auto* t = new Type(Kind::kInt, "int16"); t->bits_ = 16; return TypeRef(t); }();
  static const TypeRef t32 = [] { auto* t = new Type(Kind::kInt, "int32"); t->bits_ = 32; return TypeRef(t); }();
  static const TypeRef t64(new Type(Kind::kInt, "int64"));
  switch (bits) {
    case 8: return t8;
    case 16: return t16;
    case 32: return t32;
    default: return t64;
  }
}

TypeRef Type::Uint(int bits) {
  static const TypeRef t8 = [] { auto* t = new Type(Kind::kUint, "uint8"); t->bits_ = 8; return TypeRef(t); }();
  static const TypeRef t16 = [] { auto* t = new Type(Kind::kUint, "uint16"); t->bits_ = 16; return TypeRef(t); }();
  static const TypeRef t32 = [] { auto* t = new Type(Kind::kUint, "uint32"); t->bits_ = 32; return TypeRef(t); }();
  static const TypeRef t64(new Type(Kind::kUint, "uint64"));
  switch (bits) {
    case 8: return t8;
    case 16: return t16;
    case 32: return t32;
    default: return t64;
  }
}

TypeRef Type::Float(int bits) {
  static const TypeRef t32 = [] { auto* t = new Type(Kind::kFloat, "float32"); t->bits_ = 32; return TypeRef(t); }();
  static const TypeRef t64(new Type(Kind::kFloat, "float64"));
  return bits == 32 ? t32 : t64;
}

TypeRef Type::Bytes() {
  static const TypeRef t(new Type(Kind::kBytes, "[]byte"));
  return t;
}

TypeRef Type::String() {
  static const TypeRef t(new Type(Kind::kString, "string"));
  return t;
}

// Two calls with equal arguments give two distinct types, each with its own id in a registry;
// callers should keep and reuse the result.
TypeRef Type::Record(std::string name, std::vector<Field> fields) {
  auto* t = new Type(Kind::kRecord, std::move(name));
  t->fields_ = std::move(fields);
  return TypeRef(t);
}

TypeRef Type::Slice(std::string name, TypeRef elem) {
  auto* t = new Type(Kind::kSlice, std::move(name));
  t->elem_ = std::move(elem);
  return TypeRef(t);
}

TypeRef Type::Array(std::string name, TypeRef elem, uint64_t length) {
  auto* t = new Type(Kind::kArray, std::move(name));
  t->elem_ = std::move(elem);
  t->length_ = length;
  return TypeRef(t);
}

TypeRef Type::Map(std::string name, TypeRef key, TypeRef elem) {
  auto* t = new Type(Kind::kMap, std::move(name));
  t->key_ = std::move(key);
  t->elem_ = std::move(elem);
  return TypeRef(t);
}

TypeRef Type::Opaque(std::string name, OpaqueForm form) {
  auto* t = new Type(Kind::kOpaque, std::move(name));
  t->form_ = form;
  return TypeRef(t);
}

// Zero can mean "not predefined" because the predefined ids start at 1. All widths of a kind share
// one id.
int64_t Type::PredefinedId() const {
  switch (kind_) {
    case Kind::kBool: return kBoolId;
    case Kind::kInt: return kIntId;
    case Kind::kUint: return kUintId;
    case Kind::kFloat: return kFloatId;
    case Kind::kBytes: return kBytesId;
    case Kind::kString: return kStringId;
    default: return 0;
  }
}

int Type::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

TypeRegistry& TypeRegistry::Process() {
  static TypeRegistry registry;
  return registry;
}

Result<int64_t> TypeRegistry::IdOf(const TypeRef& type) {
  // Scalars are answered without the lock, as this reads only the immutable type.
  if (int64_t id = type->PredefinedId(); id != 0) return id;
  std::lock_guard lock(mu_);
  return AssignLocked(type);
}

// The caller must hold mu_. The recursion stays in this method because std::mutex may not be
// locked twice by one thread.
Result<int64_t> TypeRegistry::AssignLocked(const TypeRef& type) {
  if (int64_t id = type->PredefinedId(); id != 0) return id;
  if (auto it = ids_.find(type.get()); it != ids_.end()) return it->second;
  if (next_ >= std::numeric_limits<int32_t>::max()) return Fail("typedvalue: type id space exhausted");
  const int64_t id = next_++;
  // Recorded before the components are visited, so the parent gets the lower id: in a fresh
  // registry, a record with an int and a slice of strings gets 64, the slice 65, and the scalars
  // use up none.
  ids_.emplace(type.get(), id);
  // Without this reference a freed type's address could be reused by a new type, which would then
  // inherit the old id.
  keep_.push_back(type);
  switch (type->kind()) {
    case Kind::kRecord:
      for (const auto& f : type->fields()) {
        if (auto r = AssignLocked(f.type); !r) return r;
      }
      break;
    case Kind::kSlice:
    case Kind::kArray:
      if (auto r = AssignLocked(type->elem()); !r) return r;
      break;
    case Kind::kMap:
      if (auto r = AssignLocked(type->key()); !r) return r;
      if (auto r = AssignLocked(type->elem()); !r) return r;
      break;
    default:
      break;
  }
  return id;
}

}  // namespace common::typedvalue
