/*
 * Implements the 16-bit float and the out-of-line reads and writes of ByteOrder. The fixed-size
 * reads go through ReadUintN, which assembles the value byte by byte and passes on the reader's
 * error. The writes for odd sizes check the range first and end the process when the value is too
 * large, then append through WriteN.
 */
#include "rodudo/internal/utils/byteorder.h"

#include <cstdio>
#include <cstdlib>

namespace rodudo::utils {

namespace {
constexpr uint64_t kUfloat16MaxValue = 0x3FFC0000000ULL;  // 4095 << 30
constexpr int kMantissaBits = 11;
constexpr uint64_t kHiddenBit = 1ULL << kMantissaBits;  // 2048

[[noreturn]] void DoesNotFit(uint64_t v, int bits) {
  std::fprintf(stderr, "%#llx doesn't fit into %d bits\n", static_cast<unsigned long long>(v), bits);
  std::abort();
}
}  // namespace

uint16_t EncodeUfloat16(uint64_t v) {
  // Values below 4096 are their own encoding. From 2048 on, the hidden bit lands in the exponent
  // field and reads as exponent 1.
  if (v < (1ULL << (kMantissaBits + 1))) return static_cast<uint16_t>(v);
  if (v >= kUfloat16MaxValue) return 0xFFFF;
  uint64_t s = 0;
  // Finds the shift by halving steps until v lies in 2048 to 4095; bits shifted out are lost, so
  // the result rounds down. For 10000 only step 2 applies: v is 2500, s is 2, and the result is
  // 2500 + 2 * 2048 = 6596.
  for (uint64_t step : {16, 8, 4, 2, 1}) {
    if (v >= (1ULL << (kMantissaBits + step))) {
      v >>= step;
      s += step;
    }
  }
  return static_cast<uint16_t>(v + s * kHiddenBit);
}

uint64_t DecodeUfloat16(uint16_t u) {
  if (u < (1U << (kMantissaBits + 1))) return u;
  // Undoes the sum above: 6596 >> 11 is 3, so e is 2, and (6596 - 4096) << 2 gives 10000.
  const uint64_t e = (u >> kMantissaBits) - 1;
  return (uint64_t(u) - e * kHiddenBit) << e;
}

common::Result<uint64_t> ByteOrder::ReadUintN(ByteReader& r, uint8_t n) const {
  uint64_t v = 0;
  for (uint8_t i = 0; i < n; ++i) {
    auto b = r.ReadByte();
    // Bytes read before the failure stay consumed; the reader is not moved back.
    if (!b) return std::unexpected(b.error());
    if (big_) {
      v = (v << 8) | *b;
    } else {
      v |= uint64_t(*b) << (8 * i);
    }
  }
  return v;
}

common::Result<uint64_t> ByteOrder::ReadUfloat16(ByteReader& r) const {
  auto v = ReadUint16(r);
  if (!v) return std::unexpected(v.error());
  return DecodeUfloat16(*v);
}
common::Result<uint16_t> ByteOrder::ReadUint16(ByteReader& r) const {
  auto v = ReadUintN(r, 2);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}
common::Result<uint32_t> ByteOrder::ReadUint32(ByteReader& r) const {
  auto v = ReadUintN(r, 4);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}
common::Result<uint64_t> ByteOrder::ReadUint64(ByteReader& r) const { return ReadUintN(r, 8); }

void ByteOrder::WriteUint24(Buffer& b, uint32_t v) const {
  // WriteN would silently drop the upper bits: 0x1000000 would go out as three zero bytes.
  if (v >= (1U << 24)) DoesNotFit(v, 24);
  WriteN(b, v, 3);
}
void ByteOrder::WriteUint40(Buffer& b, uint64_t v) const {
  if (v >= (1ULL << 40)) DoesNotFit(v, 40);
  WriteN(b, v, 5);
}
void ByteOrder::WriteUint48(Buffer& b, uint64_t v) const {
  if (v >= (1ULL << 48)) DoesNotFit(v, 48);
  WriteN(b, v, 6);
}
void ByteOrder::WriteUint56(Buffer& b, uint64_t v) const {
  if (v >= (1ULL << 56)) DoesNotFit(v, 56);
  WriteN(b, v, 7);
}

}  // namespace rodudo::utils
