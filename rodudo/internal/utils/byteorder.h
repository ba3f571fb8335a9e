// Byte readers, byte orders and the unsigned 16-bit float of the wire format.
//
// Parsers read from a ByteReader positioned at an item's first byte and leave it right after
// the item. Writers append to a growable byte buffer. Reads that run out of input return the
// end-of-input error (common::ErrorKind::kEndOfInput).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::utils {

using Buffer = std::vector<uint8_t>;

// A cursor over received bytes. It never owns them.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Len() const { return data_.size() - pos_; }  // bytes left
  size_t Pos() const { return pos_; }
  size_t Size() const { return data_.size(); }
  std::span<const uint8_t> Remaining() const { return data_.subspan(pos_); }
  std::span<const uint8_t> Data() const { return data_; }

  common::Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return std::unexpected(common::Error::EndOfInput());
    return data_[pos_++];
  }
  // Next byte without consuming it.
  common::Result<uint8_t> PeekByte() const {
    if (pos_ >= data_.size()) return std::unexpected(common::Error::EndOfInput());
    return data_[pos_];
  }
  // Takes n bytes as a view into the input; fails without moving when fewer are left.
  common::Result<std::span<const uint8_t>> ReadBytes(size_t n) {
    if (n > Len()) return std::unexpected(common::Error::EndOfInput());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  common::Result<void> Skip(size_t n) {
    if (n > Len()) return std::unexpected(common::Error::EndOfInput());
    pos_ += n;
    return {};
  }
  // Moves back by n bytes (n must not exceed Pos()).
  void Unread(size_t n) { pos_ -= n; }
  void Seek(size_t pos) { pos_ = pos <= data_.size() ? pos : data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// UFloat16: 5 exponent bits and 11 mantissa bits with a hidden bit; 0 to 4095 x 2^30.
uint16_t EncodeUfloat16(uint64_t value);
uint64_t DecodeUfloat16(uint16_t encoded);

// The byte order of multi-byte fields. BigEndian and LittleEndian are the two instances.
class ByteOrder {
 public:
  constexpr explicit ByteOrder(bool big) : big_(big) {}
  constexpr bool IsBigEndian() const { return big_; }

  common::Result<uint64_t> ReadUfloat16(ByteReader& r) const;
  common::Result<uint16_t> ReadUint16(ByteReader& r) const;
  common::Result<uint32_t> ReadUint32(ByteReader& r) const;
  common::Result<uint64_t> ReadUint64(ByteReader& r) const;
  // n from 0 to 8; 0 reads nothing and gives 0.
  common::Result<uint64_t> ReadUintN(ByteReader& r, uint8_t n) const;

  void WriteUfloat16(Buffer& b, uint64_t v) const { WriteUint16(b, EncodeUfloat16(v)); }
  void WriteUint16(Buffer& b, uint16_t v) const { WriteN(b, v, 2); }
  void WriteUint24(Buffer& b, uint32_t v) const;
  void WriteUint32(Buffer& b, uint32_t v) const { WriteN(b, v, 4); }
  void WriteUint40(Buffer& b, uint64_t v) const;
  void WriteUint48(Buffer& b, uint64_t v) const;
  void WriteUint56(Buffer& b, uint64_t v) const;
  void WriteUint64(Buffer& b, uint64_t v) const { WriteN(b, v, 8); }
  // Appends the low n bytes of v (n from 1 to 8); the caller makes sure v fits.
  void WriteUintN(Buffer& b, uint64_t v, uint8_t n) const { WriteN(b, v, n); }

  bool operator==(const ByteOrder&) const = default;

 private:
  void WriteN(Buffer& b, uint64_t v, int n) const {
    if (big_) {
      for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    } else {
      for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
  }
  bool big_;
};

inline constexpr ByteOrder BigEndian{true};
inline constexpr ByteOrder LittleEndian{false};

// BigEndian for versions 39 and above, LittleEndian below.
inline constexpr const ByteOrder& GetByteOrder(protocol::VersionNumber v) {
  return v >= protocol::Version39 ? BigEndian : LittleEndian;
}

}  // namespace rodudo::utils
