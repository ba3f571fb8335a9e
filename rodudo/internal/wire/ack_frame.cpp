/*
 * Turns an AckFrame into bytes and back, leaving the range blocks to the detail functions.
 * MinLength and Write both take the block count from NumWritableNackRanges and the block width
 * from BlockLengthSize, so the announced size and the bytes written agree. When parsing,
 * ParseAckFrame checks the first block length against the largest number and rewinds;
 * ParseAckBlocks relies on that check and rebuilds the ranges downwards from the largest number.
 * ValidateAckRanges then enforces the form the other functions expect: highest range first,
 * missing numbers between neighbours, and an empty list when nothing is missing.
 */
#include "rodudo/internal/wire/ack_frame.h"

#include <algorithm>
#include <chrono>

namespace rodudo::wire {

using protocol::ByteCount;
using protocol::PacketNumber;
using protocol::VersionNumber;

namespace {

constexpr uint8_t kAckTypeBase = 0x40;
constexpr uint8_t kAckHasRanges = 0x20;
constexpr uint8_t kAckHasPathID = 0x10;
// A gap is stored in one byte, so a longer one is spread over several blocks.
constexpr uint64_t kMaxGapPerBlock = 255;
// 255 blocks including the first one.
constexpr size_t kMaxAckBlocks = 255;

std::unexpected<common::Error> Fail(std::string_view text) { return common::Fail(std::string(text)); }

std::unexpected<common::Error> InvalidAckRanges() { return std::unexpected(InvalidAckRangesError()); }

// Rounds up: a gap of 255 takes 509 / 255 = 1 block, a gap of 256 takes 510 / 255 = 2, and a gap
// of 600 takes 3.
uint64_t BlocksForGap(uint64_t gap) { return (gap + kMaxGapPerBlock - 1) / kMaxGapPerBlock; }

// Whether the frame carries ranges on the wire: ranges that leave only the first block writable
// are sent in the form without ranges (a block count of 0 would be rejected by the receiver).
bool RangesOnWire(const std::vector<AckRange>& ranges, size_t writable) {
  return !ranges.empty() && writable > 1;
}

}  // namespace

common::Error InvalidAckRangesError() {
  return common::Error(std::string(kErrInvalidAckRanges), common::ErrorKind::kGeneric, kInvalidAckRangesCondition);
}

bool IsInvalidAckRangesError(const common::Error& err) {
  // The kind is compared too, so an error of another kind that carries the same number is not
  // taken for a range error.
  return err.kind() == common::ErrorKind::kGeneric && err.code() == kInvalidAckRangesCondition;
}

namespace detail {

uint8_t LengthForValue(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 6;
}

// One width serves all blocks of a frame, so the longest range decides: with ranges of 2 and 300
// numbers, both lengths are written in 2 bytes. Ranges that will not fit in the frame still count
// here.
uint8_t BlockLengthSize(const AckRangesView& v) {
  if (v.ranges == nullptr || v.ranges->empty()) return LengthForValue(v.largest - v.lowest + 1);
  uint64_t longest = 0;
  for (const AckRange& r : *v.ranges) longest = std::max(longest, r.Last - r.First + 1);
  return LengthForValue(longest);
}

size_t NumWritableNackRanges(const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return 0;
  uint64_t n = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Needs ranges sorted from the highest down without overlap, or the unsigned subtraction
    // wraps.
    const uint64_t gap = ranges[i - 1].First - ranges[i].Last - 1;
    const uint64_t needed = BlocksForGap(gap);
    // A range is taken with all its gap blocks or not at all, and the first one that does not fit
    // ends the walk. n stays at 254 or less, so the count byte, which leaves out the first block,
    // can hold it. A second range behind a gap above 254 x 255 = 64770 does not fit, which leaves
    // a result of 1.
    if (n + needed >= kMaxAckBlocks) break;
    n += needed;
  }
  return size_t(n + 1);
}

common::Result<void> WriteAckBlocks(utils::Buffer& b, const utils::ByteOrder& order, const AckRangesView& v,
                                    uint8_t block_len, size_t writable, std::string_view bug_text) {
  const std::vector<AckRange>& ranges = *v.ranges;
  if (ranges.empty()) {
    if (v.lowest > v.largest) return Fail(kErrLowestAckedMismatch);
    order.WriteUintN(b, v.largest - v.lowest + 1, block_len);
    return {};
  }
  // Both checks run before a byte is appended. The lowest number is compared with the last range
  // even when that range will not fit in the frame.
  if (v.largest != ranges.front().Last) return Fail(kErrLargestAckedMismatch);
  if (v.lowest != ranges.back().First) return Fail(kErrLowestAckedMismatch);
  order.WriteUintN(b, v.largest - ranges.front().First + 1, block_len);
  if (writable <= 1) return {};

  // The further blocks take (writable - 1) x (1 + block_len) bytes: size the buffer once and fill it
  // through a pointer (byte-wise appends cost several times more here).
  const size_t start = b.size();
  b.resize(start + (writable - 1) * (1 + size_t(block_len)));
  // Taken after the resize, which may move the storage.
  uint8_t* p = b.data() + start;
  uint8_t* const end = b.data() + b.size();
  const bool big = order.IsBigEndian();
  auto put_block = [&](uint8_t gap_byte, uint64_t length) {
    *p++ = gap_byte;
    for (int k = 0; k < block_len; ++k) {
      // With two bytes, 0x0102 goes out as 01 02 in big-endian order and as 02 01 otherwise.
      const int shift = big ? 8 * (block_len - 1 - k) : 8 * k;
      *p++ = uint8_t(length >> shift);
    }
  };
  size_t written = 1;
  for (size_t i = 1; i < ranges.size() && p < end; ++i) {
    const AckRange& r = ranges[i];
    const uint64_t length = r.Last - r.First + 1;
    const uint64_t gap = ranges[i - 1].First - r.Last - 1;
    const uint64_t needed = BlocksForGap(gap);
    if (needed == 1) {
      put_block(uint8_t(gap), length);
      ++written;
    } else {
      for (uint64_t j = 0; j < needed && p < end; ++j) {
        if (j + 1 < needed) {
          put_block(uint8_t(kMaxGapPerBlock), 0);
        } else {
          // The last block carries the rest of the gap and the real length. A gap of 600 is
          // written as 255, 255 and 599 % 255 + 1 = 90. Subtracting 1 first matters for multiples
          // of 255: a gap of 510 ends in 255, where 510 % 255 would give 0.
          put_block(uint8_t((gap - 1) % kMaxGapPerBlock + 1), length);
        }
        ++written;
      }
    }
    if (written >= writable) break;
  }
  // Cuts off room that was not filled. The p < end guards keep written from passing writable, so a
  // mismatch means fewer blocks than the count byte announced.
  b.resize(size_t(p - b.data()));
  if (written != writable) return Fail(bug_text);
  return {};
}

bool ValidateAckRanges(PacketNumber largest, const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return true;
  // A single range has nothing missing and must be expressed as an empty list.
  if (ranges.size() == 1) return false;
  if (ranges.front().Last != largest) return false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const AckRange& r = ranges[i];
    if (r.First > r.Last) return false;
    if (i == 0) continue;
    const AckRange& prev = ranges[i - 1];
    if (r.First >= prev.First) return false;
    // At least one number must be missing between neighbours: 5..8 below 10..12 passes because 9 <
    // 10, while 5..9 does not. UINT64_MAX is caught first, as adding 1 would wrap to 0.
    if (r.Last == UINT64_MAX || r.Last + 1 >= prev.First) return false;
  }
  return true;
}

common::Result<void> ParseAckBlocks(utils::ByteReader& r, const utils::ByteOrder& order, bool has_ranges,
                                    uint8_t num_blocks, uint8_t block_len, PacketNumber largest,
                                    std::vector<AckRange>& ranges, PacketNumber& lowest) {
  ranges.clear();
  auto first_len = order.ReadUintN(r, block_len);
  if (!first_len) return std::unexpected(first_len.error());
  // The callers checked the first block against `largest` already.
  const uint64_t first = *first_len;
  if (!has_ranges) {
    // With largest 0 and length 0 the formula would give 1, which is above the largest number, so
    // 0 is set directly.
    lowest = largest > 0 ? largest - first + 1 : 0;
    return {};
  }
  // Every block is a gap byte and a length: refuse a count the packet cannot hold before
  // reserving room for it.
  if (r.Len() < size_t(num_blocks) * (1 + block_len)) return std::unexpected(common::Error::EndOfInput());
  ranges.reserve(size_t(num_blocks) + 1);
  ranges.push_back(AckRange{.First = largest - first + 1, .Last = largest});

  // long_gap means the previous block had length 0, so the next one moves the last range down
  // instead of opening another. complete means the last range has received a length.
  bool long_gap = false;
  bool complete = false;
  // A block of length 0 only carries a gap: the range it opens is kept only when a later block
  // gives it a length, and a final block of length 0 is dropped. So reaching below packet 0 is an
  // error only for a range that is kept; a pending one that went there is remembered instead.
  bool pending_below_zero = false;
  for (uint8_t i = 0; i < num_blocks; ++i) {
    auto gap_byte = r.ReadByte();
    if (!gap_byte) return std::unexpected(gap_byte.error());
    auto len = order.ReadUintN(r, block_len);
    if (!len) return std::unexpected(len.error());
    const uint64_t g = *gap_byte;
    const uint64_t l = *len;
    AckRange& last = ranges.back();
    if (long_gap) {
      // Numbers below zero cannot be acknowledged: a kept block that reaches there is malformed.
      if (pending_below_zero || last.First < g + l || last.Last < g) {
        if (l > 0) return InvalidAckRanges();
        pending_below_zero = true;
      } else {
        // Example: after the range 1000..1000, the blocks (255, 0), (255, 0), (90, 5) give
        // First/Last 745/744, then 490/489, then 395/399. That leaves the 600 numbers 400..999
        // missing.
        last.First -= g + l;
        last.Last -= g;
      }
    } else {
      if (last.First < g + 1) {
        if (l > 0) return InvalidAckRanges();
        pending_below_zero = true;
        ranges.push_back(AckRange{});  // a placeholder, dropped below unless a length follows
      } else {
        // The g missing numbers lie directly below the previous range, hence the extra 1; blocks
        // that continue a long gap do not subtract it again.
        const PacketNumber new_last = last.First - g - 1;
        // A new_last of 4 allows length 5, which reaches packet 0, but not 6. Testing l first
        // keeps l - 1 from wrapping.
        if (l > 0 && new_last < l - 1) return InvalidAckRanges();
        ranges.push_back(AckRange{.First = new_last - l + 1, .Last = new_last});
      }
      complete = false;
    }
    if (l > 0) complete = true;
    long_gap = l == 0;
  }
  // With has_ranges set, num_blocks must be at least 1, which ParseAckFrame ensures: with 0 this
  // would remove the first range and leave nothing for back().
  if (!complete) ranges.pop_back();
  lowest = ranges.back().First;
  // Catches what the loop lets through, such as a gap byte of 0 that leaves two ranges touching,
  // or a list reduced to its first range.
  if (!ValidateAckRanges(largest, ranges)) return InvalidAckRanges();
  return {};
}

bool AcksPacket(PacketNumber largest, PacketNumber lowest, const std::vector<AckRange>& ranges,
                PacketNumber p) {
  if (p < lowest || p > largest) return false;
  // No number is missing, so the bounds alone decide.
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(),
                     [p](const AckRange& r) { return p >= r.First && p <= r.Last; });
}

}  // namespace detail

bool AckFrame::AcksPacket(PacketNumber p) const {
  return detail::AcksPacket(LargestAcked, LowestAcked, AckRanges, p);
}

common::Result<ByteCount> AckFrame::MinLength(VersionNumber) const {
  const size_t writable = detail::NumWritableNackRanges(AckRanges);
  const bool ranges = RangesOnWire(AckRanges, writable);
  const uint8_t block_len = detail::BlockLengthSize({LargestAcked, LowestAcked, &AckRanges});
  // Has to mirror Write field by field; the 2 is the delay. LargestAcked 1000 with LowestAcked 1
  // on path 0 gives 1 + 2 + 2 + 2 + 1 = 8 bytes.
  ByteCount length = 1 + (PathID != 0 ? 1 : 0) + detail::LengthForValue(LargestAcked) + 2;
  if (ranges) length += 1;
  length += block_len;
  if (ranges) length += (1 + ByteCount(block_len)) * (writable - 1);
  length += 1;  // number of timestamps
  return length;
}

common::Result<void> AckFrame::Write(utils::Buffer& b, VersionNumber version) const {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  const size_t writable = detail::NumWritableNackRanges(AckRanges);
  const bool ranges = RangesOnWire(AckRanges, writable);
  const uint8_t largest_len = detail::LengthForValue(LargestAcked);
  const uint8_t block_len = detail::BlockLengthSize({LargestAcked, LowestAcked, &AckRanges});

  uint8_t type = kAckTypeBase;
  if (ranges) type |= kAckHasRanges;
  if (PathID != 0) type |= kAckHasPathID;
  // Example: ranges present, a path ID, LargestAcked 100000 (4 bytes, code 2) and 1-byte blocks
  // give 0x70 | 0x08 = 0x78.
  type |= uint8_t(detail::CodeFromLen(largest_len) << 2);
  type |= detail::CodeFromLen(block_len);
  b.push_back(type);
  if (PathID != 0) b.push_back(PathID);
  order.WriteUintN(b, LargestAcked, largest_len);

  // A negative delay would become a huge unsigned number, so it is sent as 0.
  const int64_t delay_us =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(DelayTime).count());
  order.WriteUfloat16(b, uint64_t(delay_us));

  if (ranges) b.push_back(uint8_t(writable - 1));
  auto blocks = detail::WriteAckBlocks(b, order, {LargestAcked, LowestAcked, &AckRanges}, block_len,
                                       ranges ? writable : 1, kErrInconsistentRangesWritten);
  if (!blocks) return blocks;
  b.push_back(0);  // no timestamps
  return {};
}

common::Result<void> AckFrame::Write(utils::Buffer& b, VersionNumber version, common::TimePoint now) {
  // Overwrites an earlier DelayTime even when no arrival time is set.
  DelayTime = common::Duration::zero();
  if (!common::IsZero(PacketReceivedTime) && now > PacketReceivedTime) DelayTime = now - PacketReceivedTime;
  return Write(b, version);
}

common::Result<void> ParseAckFrame(utils::ByteReader& r, VersionNumber version, AckFrame& out) {
  const utils::ByteOrder& order = utils::GetByteOrder(version);
  // A reused record may still hold an older frame, so it is reset before the first read can fail.
  out.PathID = 0;
  out.LargestAcked = 0;
  out.LowestAcked = 0;
  out.AckRanges.clear();
  out.PacketReceivedTime = {};
  out.DelayTime = {};

  auto type = r.ReadByte();
  if (!type) return std::unexpected(type.error());
  const bool has_ranges = (*type & kAckHasRanges) != 0;
  const uint8_t largest_len = detail::LenFromCode((*type >> 2) & 0x03);
  const uint8_t block_len = detail::LenFromCode(*type & 0x03);

  if (*type & kAckHasPathID) {
    auto path = r.ReadByte();
    if (!path) return std::unexpected(path.error());
    out.PathID = *path;
  }
  auto largest = order.ReadUintN(r, largest_len);
  if (!largest) return std::unexpected(largest.error());
  out.LargestAcked = *largest;
  auto delay = order.ReadUfloat16(r);
  if (!delay) return std::unexpected(delay.error());
  out.DelayTime = std::chrono::microseconds(int64_t(*delay));

  uint8_t num_blocks = 0;
  if (has_ranges) {
    auto n = r.ReadByte();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return InvalidAckRanges();
    num_blocks = *n;
  }

  // Checked before the blocks are read: peek at the first block length.
  {
    const size_t pos = r.Pos();
    auto first = order.ReadUintN(r, block_len);
    if (!first) return std::unexpected(first.error());
    if (out.LargestAcked > 0 && *first == 0) return Fail(kErrInvalidFirstAckRange);
    // With largest 10, length 10 covers 1..10; 11 would include packet 0 and 12 would wrap below
    // it in ParseAckBlocks.
    if (*first > out.LargestAcked) return InvalidAckRanges();
    // ParseAckBlocks reads the first block length again, so the position has to go back.
    r.Seek(pos);
  }
  auto blocks = detail::ParseAckBlocks(r, order, has_ranges, num_blocks, block_len, out.LargestAcked,
                                       out.AckRanges, out.LowestAcked);
  if (!blocks) return blocks;

  auto timestamps = r.ReadByte();
  if (!timestamps) return std::unexpected(timestamps.error());
  if (*timestamps > 0) {
    // Timestamps are skipped without being stored: the first takes 5 bytes and further ones 3, so
    // a count of 3 skips 5 + 3 x 2 = 11.
    auto skipped = r.Skip(5 + 3 * (size_t(*timestamps) - 1));
    if (!skipped) return skipped;
  }
  return {};
}

common::Result<AckFrame> ParseAckFrame(utils::ByteReader& r, VersionNumber version) {
  AckFrame f;
  auto res = ParseAckFrame(r, version, f);
  if (!res) return std::unexpected(res.error());
  return f;
}

}  // namespace rodudo::wire
