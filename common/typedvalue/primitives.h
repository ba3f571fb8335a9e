// Primitive forms of the typed-value encoding.
//
//   unsigned integer  below 128: one byte. Otherwise one byte holding the negated length n
//                     (0xFF for 1 .. 0xF8 for 8) and the n-byte big-endian value, shortest form.
//   signed integer    i >= 0 as the unsigned 2i; i < 0 as the unsigned 2(-i-1)+1.
//   boolean           the unsigned 1 or 0.
//   float             the IEEE 754 double's bits with the byte order reversed, as an unsigned.
//   string, bytes     the length as an unsigned, then the bytes.
//
// Writer appends to a growable buffer and cannot fail. Reader is a bounded cursor over received
// bytes: every read checks the bytes left first and fails with a clear error, never reads past
// its end and never allocates more than it has in hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::typedvalue {

using Buffer = std::vector<uint8_t>;

// Appends primitive forms to a buffer it does not own.
class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out) {}

  void PutUint(uint64_t v);
  void PutInt(int64_t v);
  void PutBool(bool v) { PutUint(v ? 1 : 0); }
  void PutFloat(double v);
  void PutBytes(std::span<const uint8_t> b);
  void PutString(std::string_view s);
  void PutRaw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  Buffer& buffer() { return out_; }

 private:
  Buffer& out_;
};

// Encoded size of an unsigned integer (1 to 9 bytes).
size_t UintSize(uint64_t v);

// A cursor over received bytes; it never owns them. Failures carry the decoder's texts:
// running out of input is an end-of-input error ("unexpected end of data").
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Len() const { return data_.size() - pos_; }  // bytes left
  size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }

  [[nodiscard]] Result<uint64_t> Uint();
  [[nodiscard]] Result<int64_t> Int();
  // Accepts only 0 and 1.
  [[nodiscard]] Result<bool> Bool();
  [[nodiscard]] Result<double> Float();
  // A length-prefixed byte string as a view into the input; the length must fit in the bytes left.
  [[nodiscard]] Result<std::span<const uint8_t>> Bytes();
  [[nodiscard]] Result<std::string_view> String();
  // n raw bytes as a view.
  [[nodiscard]] Result<std::span<const uint8_t>> Raw(size_t n);
  // A count (of elements, fields, bytes) that must not exceed `limit` nor the bytes left, so that
  // nothing larger than the input is ever allocated because of it.
  [[nodiscard]] Result<size_t> Count(size_t limit, std::string_view what);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Errors shared by the decoder parts.
Error Truncated();

}  // namespace common::typedvalue
