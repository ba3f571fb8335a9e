#include "rodudo/internal/wire/stream_frame.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/test/frame_test_util.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {
namespace {

using testing::Concat;
using testing::Hex;
using testing::kBig;
using testing::kLittle;
using testing::ToHex;

StreamFrame Stream(protocol::StreamID id, protocol::ByteCount offset, std::vector<uint8_t> data, bool fin,
                   bool len) {
  StreamFrame f;
  f.StreamID = id;
  f.Offset = offset;
  f.Data = std::move(data);
  f.FinBit = fin;
  f.DataLenPresent = len;
  return f;
}

TEST(StreamFrameTest, WritesAndParsesExactBytes) {
  const std::vector<uint8_t> abc = {0x61, 0x62, 0x63};
  struct Case {
    const char* name;
    StreamFrame frame;
    protocol::VersionNumber version;
    const char* hex;
    protocol::ByteCount min_length;
  } const cases[] = {
      {"stream 5, offset 0, length", Stream(5, 0, abc, false, true), kBig, "A0 05 00 03 61 62 63", 4},
      {"stream 5, offset 0, length, little", Stream(5, 0, abc, false, true), kLittle, "A0 05 03 00 61 62 63", 4},
      {"3-byte offset", Stream(5, 0x10000, abc, false, true), kBig, "A8 05 01 00 00 00 03 61 62 63", 7},
      {"3-byte offset, little", Stream(5, 0x10000, abc, false, true), kLittle, "A8 05 00 00 01 03 00 61 62 63", 7},
      {"FIN only", Stream(5, 0, {}, true, false), kBig, "C0 05", 2},
      {"2-byte offset, no length", Stream(1, 0x12, abc, false, false), kBig, "84 01 00 12 61 62 63", 4},
      {"3-byte stream ID", Stream(0x123456, 0, abc, true, true), kBig, "E2 12 34 56 00 03 61 62 63", 6},
      {"4-byte ID, 8-byte offset, little", Stream(0x12345678, 0x0102030405060708ULL, abc, false, false), kLittle,
       "9F 78 56 34 12 08 07 06 05 04 03 02 01 61 62 63", 13},
      {"7-byte offset", Stream(0x1234, 0x01000000000000ULL, abc, false, true), kBig,
       "B9 12 34 01 00 00 00 00 00 00 00 03 61 62 63", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Hex(c.hex);
    utils::Buffer b;
    ASSERT_TRUE(c.frame.Write(b, c.version).has_value());
    EXPECT_EQ(ToHex(b), ToHex(want));
    EXPECT_EQ(c.frame.MinLength(c.version).value(), c.min_length);
    EXPECT_EQ(c.frame.MinLength(c.version).value() + c.frame.DataLen(), want.size());

    utils::ByteReader r(want);
    auto parsed = ParseStreamFrame(r, c.version);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.frame);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(StreamFrameTest, LengthFieldBoundsTheData) {
  // With the length field the next frame follows; without it the data runs to the packet's end.
  const auto packet = Hex("A0 05 00 02 61 62 07 00 01 00 07");
  utils::ByteReader r(packet);
  auto first = ParseStreamFrame(r, kBig);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data, (std::vector<uint8_t>{0x61, 0x62}));
  EXPECT_EQ(r.Len(), 5u);

  std::vector<uint8_t> big(1400, 0xAB);
  const auto rest = Concat(Hex("80 05"), big);
  utils::ByteReader r2(rest);
  auto whole = ParseStreamFrame(r2, kBig);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Data, big);
  EXPECT_EQ(r2.Len(), 0u);
}

TEST(StreamFrameTest, RejectsBadFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    common::ErrorKind kind;
    uint32_t code;
    std::string detail;
  } const cases[] = {
      {"length 1351", Concat(Hex("A0 05 05 47"), std::vector<uint8_t>(1351)), common::ErrorKind::kQuicError,
       qerr::InvalidStreamData, "data len 1351 too large"},
      {"offset overflow", Hex("BC 01 FF FF FF FF FF FF FF FE 00 03 01 02 03"), common::ErrorKind::kQuicError,
       qerr::InvalidStreamData, "data overflows maximum offset"},
      {"empty without FIN", Hex("80 05"), common::ErrorKind::kQuicCode, qerr::EmptyStreamFrameNoFin, ""},
      {"empty with length 0, no FIN", Hex("A0 05 00 00"), common::ErrorKind::kQuicCode, qerr::EmptyStreamFrameNoFin,
       ""},
      {"length beyond packet", Hex("A0 05 00 05 01 02"), common::ErrorKind::kEndOfInput, 0, ""},
      {"offset overflow, data cut short", Hex("BC 01 FF FF FF FF FF FF FF FE 00 03 01 02"),
       common::ErrorKind::kEndOfInput, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto v : {kBig, kLittle}) {
      if (v == kLittle && c.kind == common::ErrorKind::kQuicError) continue;  // multi-byte fields differ
      utils::ByteReader r(c.bytes);
      auto parsed = ParseStreamFrame(r, v);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), c.kind) << parsed.error().message();
      EXPECT_EQ(parsed.error().code(), c.code);
      EXPECT_EQ(parsed.error().detail(), c.detail);
    }
  }
  // The boundary itself is accepted.
  const auto ok = Concat(Hex("A0 05 05 46"), std::vector<uint8_t>(1350));
  utils::ByteReader r(ok);
  EXPECT_TRUE(ParseStreamFrame(r, kBig).has_value());
  // An offset that reaches exactly the top is accepted.
  const auto top = Hex("BC 01 FF FF FF FF FF FF FF FC 00 03 01 02 03");
  utils::ByteReader rt(top);
  EXPECT_TRUE(ParseStreamFrame(rt, kBig).has_value());
}

TEST(StreamFrameTest, EveryTruncationIsEndOfInput) {
  const auto full = Hex("BF 12 34 56 78 01 02 03 04 05 06 07 08 00 03 61 62 63");
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    utils::ByteReader r(cut);
    auto parsed = ParseStreamFrame(r, kBig);
    ASSERT_FALSE(parsed.has_value()) << n;
    EXPECT_TRUE(parsed.error().Is(common::ErrorKind::kEndOfInput)) << n;
  }
}

TEST(StreamFrameTest, RefusesToWriteEmptyFrameWithoutFin) {
  utils::Buffer b;
  auto res = Stream(5, 10, {}, false, true).Write(b, kBig);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), kErrEmptyStreamFrame);
  // Data the 2-byte length cannot describe is refused too.
  res = Stream(5, 10, std::vector<uint8_t>(0x10000), false, true).Write(b, kBig);
  EXPECT_FALSE(res.has_value());
}

TEST(StreamFramePoolTest, BuffersAreReused) {
  StreamFramePool pool;
  StreamFrame f = pool.Get();
  EXPECT_TRUE(f.fromPool);
  EXPECT_TRUE(f.Data.empty());
  EXPECT_EQ(f.Data.capacity(), protocol::MaxReceivePacketSize);
  f.Data.assign(100, 0x55);
  const uint8_t* storage = f.Data.data();
  EXPECT_EQ(pool.Size(), 0u);
  pool.PutBack(f);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_FALSE(f.fromPool);
  EXPECT_TRUE(f.Data.empty());

  StreamFrame again = pool.Get();
  EXPECT_EQ(again.Data.data(), storage);
  EXPECT_TRUE(again.Data.empty());
  EXPECT_EQ(pool.Size(), 0u);

  // Parsing into a pooled record copies into its buffer without a new one.
  const auto bytes = Hex("A0 05 00 03 61 62 63");
  utils::ByteReader r(bytes);
  ASSERT_TRUE(ParseStreamFrame(r, kBig, again).has_value());
  EXPECT_EQ(again.Data.data(), storage);
  pool.PutBack(again);

  // Records that never came from the pool are left alone.
  StreamFrame plain = Stream(1, 0, {1}, false, false);
  pool.PutBack(plain);
  EXPECT_EQ(plain.Data.size(), 1u);
  EXPECT_EQ(pool.Size(), 1u);

  // Pools of different owners share nothing.
  StreamFramePool other;
  EXPECT_NE(other.Get().Data.data(), storage);
}

TEST(StreamFramePoolTest, KeepsAtMostTheLimit) {
  StreamFramePool pool;
  std::vector<StreamFrame> frames;
  for (size_t i = 0; i < StreamFramePool::kMaxKept + 5; ++i) frames.push_back(pool.Get());
  for (auto& f : frames) pool.PutBack(f);
  EXPECT_EQ(pool.Size(), StreamFramePool::kMaxKept);
  EXPECT_EQ(pool.Returned(), StreamFramePool::kMaxKept + 5);  // the rest were freed
}

// What a burst left idle goes back on the owner's trims, half at a time, after one full period.
TEST(StreamFramePoolTest, TrimGivesBackIdleBuffers) {
  StreamFramePool pool;
  std::vector<StreamFrame> frames;
  for (size_t i = 0; i < StreamFramePool::kMaxKept; ++i) frames.push_back(pool.Get());
  for (auto& f : frames) pool.PutBack(f);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    pool.Trim();
    sizes.push_back(pool.Size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 128, 64, 32}));
  // What is left is still lent whole.
  StreamFrame f = pool.Get();
  EXPECT_EQ(f.Data.capacity(), protocol::MaxReceivePacketSize);
  f.Data.assign(1300, 1);
  pool.PutBack(f);
}

// A buffer belongs to one record: a copy (a frame kept for retransmission and also queued again,
// a copy sent on another path) has its own unmarked buffer, so giving back one of them never hands
// the pool a buffer the other still uses. A move carries the mark with the buffer.
TEST(StreamFramePoolTest, OnlyTheOwnerOfAPooledBufferGivesItBack) {
  StreamFramePool pool;
  StreamFrame owner = pool.Get();
  owner.Data.assign(1300, 0x5a);
  const uint8_t* storage = owner.Data.data();

  StreamFrame copy = owner;
  EXPECT_FALSE(copy.fromPool);
  EXPECT_NE(copy.Data.data(), storage);
  Frame in_list{owner};  // copied into a frame list
  EXPECT_FALSE(std::get<StreamFrame>(in_list).fromPool);
  StreamFrame assigned = pool.Get();
  assigned = owner;  // copy assignment leaves a buffer the pool no longer counts on
  EXPECT_FALSE(assigned.fromPool);

  pool.PutBack(copy);
  pool.PutBack(std::get<StreamFrame>(in_list));
  pool.PutBack(assigned);
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_EQ(owner.Data, std::vector<uint8_t>(1300, 0x5a));

  StreamFrame moved = std::move(owner);
  EXPECT_TRUE(moved.fromPool);
  EXPECT_FALSE(owner.fromPool);  // NOLINT: the moved-from record is unmarked and gives nothing back
  pool.PutBack(owner);
  EXPECT_EQ(pool.Size(), 0u);
  Frame carried{std::move(moved)};
  pool.PutBack(std::get<StreamFrame>(carried));
  ASSERT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Get().Data.data(), storage);
  EXPECT_EQ(pool.Returned(), 1u);
  EXPECT_EQ(pool.Reused(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
// While the pool holds a buffer, reading it through a pointer kept from before is reported.
TEST(StreamFramePoolDeathTest, AStalePointerIntoAGivenBackBufferIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StreamFramePool pool;
        StreamFrame f = pool.Get();
        f.Data.assign(100, 1);
        const volatile uint8_t* stale = f.Data.data();
        pool.PutBack(f);
        (void)stale[10];
      },
      "use-after-poison");
}
#endif

TEST(StreamFramePoolDeathTest, WrongCapacityAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StreamFramePool pool;
        StreamFrame f = pool.Get();
        f.Data = std::vector<uint8_t>(10);
        pool.PutBack(f);
      },
      "wire.PutStreamFrame called with packet of wrong size!");
}

}  // namespace
}  // namespace rodudo::wire
