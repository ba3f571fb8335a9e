// Reader side of the typed-value encoding.
//
// A Decoder keeps the definitions it has read (its state lasts as long as the stream). It takes
// type ids from the definitions themselves, in whatever order they come, and matches record
// fields by name against the type the caller asks for: fields the caller's type lacks are
// skipped, fields the stream lacks keep their zero values, a field whose wire type does not fit
// is an error. Every length, count, depth and size is checked against the Limits before anything
// is allocated or looped over; whatever the decoder does not understand is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/typedvalue/primitives.h"
#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace common::typedvalue {

struct Limits {
  size_t maxMessageBytes = 1 << 20;   // content of one message
  size_t maxStreamBytes = 64 << 20;   // all messages over the decoder's life
  int maxDepth = 32;                  // nesting of records, slices, arrays and maps
  size_t maxTypes = 256;              // definitions over the decoder's life
  size_t maxCount = 1 << 16;          // elements of one collection, fields of one definition
  size_t maxValues = 1 << 20;         // values built for one decoded value
  size_t maxNameBytes = 1024;         // a type or field name
};

// A definition as read from the stream.
struct WireType {
  enum class Alt : uint8_t { kArray, kSlice, kRecord, kMap, kSelfEncoding, kBinary, kText };
  struct WireField {
    std::string name;
    int64_t id = 0;
  };
  Alt alt = Alt::kRecord;
  std::string name;
  int64_t elem = 0;    // slices, arrays, maps
  int64_t key = 0;     // maps
  uint64_t length = 0; // arrays
  std::vector<WireField> fields;  // records
};

struct Decoded {
  Value value;           // shaped as the caller's type
  int64_t typeId = 0;    // the stream's id of the value's type
  size_t consumed = 0;   // bytes of the input read: definitions and the value message
};

class Decoder {
 public:
  explicit Decoder(Limits limits = {}) : limits_(limits) {}

  // Reads messages from the front of `stream`: definitions until one value message, which it
  // decodes as `local`. Bytes after that message are not read. Fails on a malformed or truncated
  // stream, an unknown type id, a type that does not fit `local`, or a limit; after a failure the
  // decoder's state is undefined for the rest of that stream.
  [[nodiscard]] Result<Decoded> Decode(std::span<const uint8_t> stream, const TypeRef& local);
  // As Decode, but checks and discards the value whatever its type. Returns the bytes consumed.
  [[nodiscard]] Result<size_t> Skip(std::span<const uint8_t> stream);

  // For stream framing: the size (length prefix included) of the complete message at the front
  // of `buffered`, nullopt when more bytes are needed, an error when its length exceeds the limit.
  [[nodiscard]] static Result<std::optional<size_t>> NextMessageSize(std::span<const uint8_t> buffered,
                                                                    const Limits& limits = {});

  // The definition read for `id`, or null.
  const WireType* Definition(int64_t id) const;

 private:
  Result<Decoded> Run(std::span<const uint8_t> stream, const Type* local);
  Result<void> Define(int64_t id, Reader& r);
  Result<WireType> ReadDefinition(Reader& r);
  Result<void> Check(int64_t wid, const Type& local, int depth);
  Result<void> CheckOpen(int64_t wid, const Type& local, int depth);
  Result<Value> Read(int64_t wid, const Type& local, Reader& r, int depth);
  Result<Value> ReadRecord(const WireType& wt, const Type& local, Reader& r, int depth);
  Result<void> SkipValue(int64_t wid, Reader& r, int depth);
  Result<void> SkipRecord(const WireType& wt, Reader& r, int depth);
  Result<const WireType*> Find(int64_t id) const;
  Result<void> Spend(size_t values);

  Limits limits_;
  std::map<int64_t, WireType> types_;
  std::set<std::pair<int64_t, const Type*>> checked_;
  size_t streamBytes_ = 0;
  size_t valuesBuilt_ = 0;
};

}  // namespace common::typedvalue
