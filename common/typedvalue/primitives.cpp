/*
 * Writes and reads the primitive forms on which the typed-value messages are built. Nearly
 * everything goes through the unsigned integer: signed integers, booleans and floats are mapped
 * onto it, and strings and bytes use it as their length prefix. A failed read may leave the cursor
 * after a prefix it has already consumed, so callers should give up on the input rather than
 * retry.
 */
#include "common/typedvalue/primitives.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace common::typedvalue {

Error Truncated() { return Error("typedvalue: unexpected end of data", ErrorKind::kEndOfInput); }

// Rounds the bit length up to whole bytes and adds the length byte: 255 has 8 bits and takes 2
// bytes, 256 has 9 bits and takes 3.
size_t UintSize(uint64_t v) {
  if (v < 0x80) return 1;
  return 1 + static_cast<size_t>((64 - std::countl_zero(v) + 7) / 8);
}

void Writer::PutUint(uint64_t v) {
  if (v < 0x80) {
    out_.push_back(static_cast<uint8_t>(v));
    return;
  }
  const size_t n = UintSize(v) - 1;
  // The length is stored negated, which sets the top bit and so tells it from a one-byte value.
  // 300 becomes FE 01 2C.
  out_.push_back(static_cast<uint8_t>(-static_cast<int8_t>(n)));
  for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::PutInt(int64_t v) {
  uint64_t u;
  if (v < 0) {
    // The complement of a negative v is -v-1 without overflow, even for the smallest int64_t. For
    // v = -3 it is 2, which gives 5.
    u = (~static_cast<uint64_t>(v) << 1) | 1;
  } else {
    u = static_cast<uint64_t>(v) << 1;
  }
  PutUint(u);
}

void Writer::PutFloat(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Simple values end in zero bytes; reversed, these become leading zeros that PutUint drops. 1.0
  // takes three bytes, FE F0 3F.
  PutUint(std::byteswap(bits));
}

void Writer::PutBytes(std::span<const uint8_t> b) {
  PutUint(b.size());
  PutRaw(b);
}

void Writer::PutString(std::string_view s) {
  PutUint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

Result<uint64_t> Reader::Uint() {
  if (Empty()) return Fail(Truncated());
  const uint8_t first = data_[pos_];
  if (first < 0x80) {
    ++pos_;
    return first;
  }
  const size_t n = static_cast<size_t>(-static_cast<int8_t>(first));
  // First bytes 0x80 to 0xF7 would mean lengths of 128 down to 9 and are refused. Longer forms
  // than needed are accepted: FF 05 reads as 5.
  if (n > 8) return Fail(fmt::format("typedvalue: invalid integer length byte {:#04x}", first));
  if (Len() < 1 + n) return Fail(Truncated());
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 1 + n;
  return v;
}

Result<int64_t> Reader::Int() {
  auto u = Uint();
  if (!u) return Fail(u.error());
  if (*u & 1) return static_cast<int64_t>(~(*u >> 1));
  return static_cast<int64_t>(*u >> 1);
}

Result<bool> Reader::Bool() {
  auto u = Uint();
  if (!u) return Fail(u.error());
  if (*u > 1) return Fail(fmt::format("typedvalue: invalid boolean {}", *u));
  return *u == 1;
}

Result<double> Reader::Float() {
  auto u = Uint();
  if (!u) return Fail(u.error());
  const uint64_t bits = std::byteswap(*u);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

Result<std::span<const uint8_t>> Reader::Raw(size_t n) {
  if (n > Len()) return Fail(Truncated());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<size_t> Reader::Count(size_t limit, std::string_view what) {
  auto u = Uint();
  if (!u) return Fail(u.error());
  if (*u > limit) return Fail(fmt::format("typedvalue: {} {} exceeds the limit {}", what, *u, limit));
  // Relies on each counted item taking at least one byte of input.
  if (*u > Len()) return Fail(fmt::format("typedvalue: {} {} exceeds the {} bytes left", what, *u, Len()));
  return static_cast<size_t>(*u);
}

Result<std::span<const uint8_t>> Reader::Bytes() {
  auto n = Uint();
  if (!n) return Fail(n.error());
  // Compared at 64 bits before the cast, so a huge length cannot be cut down to a small one where
  // size_t is narrower.
  if (*n > Len()) return Fail(Truncated());
  return Raw(static_cast<size_t>(*n));
}

Result<std::string_view> Reader::String() {
  auto b = Bytes();
  if (!b) return Fail(b.error());
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

}  // namespace common::typedvalue
