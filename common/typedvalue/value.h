// A value of the typed-value encoding, shaped by its Type.
//
//   bool        -> bool          int, uint -> int64_t, uint64_t      float -> double
//   string      -> std::string   bytes     -> Bytes
//   opaque      -> Bytes (its own encoding; empty means the zero value, which records leave out)
//   record      -> List with one entry per field of the type, in field order
//   slice/array -> List of elements
//   map         -> Entries of key and element
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/typedvalue/type.h"

namespace common::typedvalue {

class Value {
 public:
  using Bytes = std::vector<uint8_t>;
  using List = std::vector<Value>;
  using Entries = std::vector<std::pair<Value, Value>>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Entries>;

  Value() = default;
  Value(bool v) : v_(v) {}                       // NOLINT(google-explicit-constructor)
  Value(int64_t v) : v_(v) {}                    // NOLINT
  Value(uint64_t v) : v_(v) {}                   // NOLINT
  Value(double v) : v_(v) {}                     // NOLINT
  Value(std::string v) : v_(std::move(v)) {}     // NOLINT
  Value(const char* v) : v_(std::string(v)) {}   // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}           // NOLINT
  Value(List v) : v_(std::move(v)) {}            // NOLINT
  Value(Entries v) : v_(std::move(v)) {}         // NOLINT

  // The zero value of a type (records: every field zero; collections: empty).
  static Value Zero(const Type& type);

  template <typename T>
  bool Holds() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T& As() const { return std::get<T>(v_); }
  template <typename T>
  T& As() { return std::get<T>(v_); }
  // Pointer to the content when it holds T, else null.
  template <typename T>
  const T* If() const { return std::get_if<T>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace common::typedvalue
