/*
 * Checks public reset packets in both directions. The first test compares the written packet byte
 * for byte, then reads it back with two parsers that share one reader: the header parser consumes
 * the flags and connection ID, and the reset parser goes on from the tag. The second test skips
 * the header and gives the reset parser small hand-built messages, comparing the error text of
 * each failure.
 */
#include "rodudo/internal/wire/public_reset.h"

#include <gtest/gtest.h>

#include "rodudo/internal/wire/public_header.h"

namespace rodudo::wire {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PublicResetTest, FortyNineBytes) {
  const Bytes b = WritePublicReset(0x0102030405060708ULL, 0x1122334455667788ULL, 0xA1A2A3A4A5A6A7A8ULL);
  const Bytes expected = {
      0x0A, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // flags, connection ID
      'P', 'R', 'S', 'T', 0x02, 0x00, 0x00, 0x00,           // tag, 2 entries, padding
      'R', 'N', 'O', 'N', 0x08, 0x00, 0x00, 0x00,           // RNON ends at 8
      'R', 'S', 'E', 'Q', 0x10, 0x00, 0x00, 0x00,           // RSEQ ends at 16
      0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1,       // nonce proof
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};      // rejected packet number
  EXPECT_EQ(b, expected);

  utils::ByteReader r(b);
  auto h = ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionUnknown);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->ResetFlag);
  EXPECT_EQ(h->ConnectionID, 0x0102030405060708ULL);
  auto pr = ParsePublicReset(r);
  ASSERT_TRUE(pr.has_value());
  EXPECT_EQ(pr->RejectedPacketNumber, 0x1122334455667788ULL);
  EXPECT_EQ(pr->Nonce, 0xA1A2A3A4A5A6A7A8ULL);
}

// Builds a tag, an entry table and the values. Each table entry holds the running end of its
// value, not its length: values of 9 and 8 bytes give the ends 9 and 17. The count gets one byte
// and an end two, so inputs must stay small, and a tag needs at least four characters.
Bytes Msg(const char* tag, std::vector<std::pair<const char*, Bytes>> entries) {
  Bytes b(tag, tag + 4);
  b.push_back(uint8_t(entries.size()));
  b.insert(b.end(), {0, 0, 0});
  uint32_t off = 0;
  for (auto& [t, v] : entries) {
    b.insert(b.end(), t, t + 4);
    off += uint32_t(v.size());
    b.insert(b.end(), {uint8_t(off), uint8_t(off >> 8), 0, 0});
  }
  // Values follow the whole table in entry order, which is what makes the running ends match.
  for (auto& [t, v] : entries) b.insert(b.end(), v.begin(), v.end());
  return b;
}

TEST(PublicResetTest, ParseErrors) {
  struct Case {
    const char* name;
    Bytes msg;
    const char* error;
  } cases[] = {
      {"wrong tag", Msg("CHLO", {}), "wrong public reset tag"},
      {"no RSEQ", Msg("PRST", {{"RNON", Bytes(8)}}), "RSEQ missing"},
      {"short RSEQ before missing RNON", Msg("PRST", {{"RSEQ", Bytes(4)}}), "invalid RSEQ tag"},
      {"no RNON", Msg("PRST", {{"RSEQ", Bytes(8)}}), "RNON missing"},
      {"long RNON", Msg("PRST", {{"RNON", Bytes(9)}, {"RSEQ", Bytes(8)}}), "invalid RNON tag"},
      {"truncated", Bytes{'P', 'R', 'S'}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ByteReader r(c.msg);
    auto pr = ParsePublicReset(r);
    ASSERT_FALSE(pr.has_value());
    EXPECT_EQ(pr.error().message(), c.error);
  }
}

}  // namespace
}  // namespace rodudo::wire
