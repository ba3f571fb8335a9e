/*
 * Checks the wire format of tagged handshake messages in both directions, and the bounds that
 * protect the parser. A message is a tag, an entry count with padding, an index of tags and end
 * offsets, and then the values. ParseHandshakeMessage reads one message from a ByteReader and
 * fails when bytes run out, while HandshakeMessageReader is fed pieces and yields messages as they
 * become complete. The malformed inputs are assembled by hand, since Serialize would not produce
 * them.
 */
#include "rodudo/internal/handshake/handshake_message.h"

#include <gtest/gtest.h>

#include "common/testing/bytes.h"

#include "rodudo/qerr/errorcodes.h"

namespace rodudo::handshake {
namespace {

// Least significant byte first, as on the wire: 4001 is 0xFA1 and becomes A1 0F 00 00.
Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
using common::testing::Cat;

common::Result<HandshakeMessage> Parse(const Bytes& b) {
  utils::ByteReader r(b);
  return ParseHandshakeMessage(r);
}

TEST(HandshakeMessageTest, WorkedExamples) {
  EXPECT_EQ((HandshakeMessage{TagCHLO, {}}.Serialize()), (Bytes{0x43, 0x48, 0x4C, 0x4F, 0, 0, 0, 0}));
  // Entries are written in numeric tag order, so STK (0x004B5453) comes before SNO (0x004F4E53)
  // although it is listed second. The index holds running end offsets, not lengths: STK ends at 1
  // and SNO at 1 + 2 = 3.
  const HandshakeMessage rej{TagREJ, {{TagSNO, {1, 2}}, {TagSTK, {3}}}};
  const Bytes expected = {0x52, 0x45, 0x4A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x53, 0x54, 0x4B, 0x00, 0x01, 0, 0, 0,
                          0x53, 0x4E, 0x4F, 0x00, 0x03, 0,    0,    0,    0x03, 0x01, 0x02};
  EXPECT_EQ(rej.Serialize(), expected);
  auto back = Parse(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rej);
}

TEST(HandshakeMessageTest, TagOrder) {
  // The first letter is the lowest byte, so the last byte weighs most when tags are sorted. That
  // puts CRT, which ends in 0xFF, behind the tags ending in zero.
  EXPECT_EQ(TagPAD, 0x00444150u);
  EXPECT_EQ(TagCRT, 0xFF545243u);
  EXPECT_EQ(TagSNI, 0x00494E53u);
  const HandshakeMessage m{TagCHLO, {{TagJTD, {1}}, {TagPAD, {0, 0}}, {TagFHL2, {}}, {TagVER, {9}}, {TagCRT, {7}}}};
  const Bytes b = m.Serialize();
  std::vector<Tag> order;
  // Reads the tags straight from the bytes, without the parser: the header takes 8 bytes and each
  // index entry 8 more, so entry i starts at 8 + 8 * i.
  for (size_t i = 0; i < m.data.size(); ++i) order.push_back(Tag(b[8 + 8 * i]) | Tag(b[9 + 8 * i]) << 8 | Tag(b[10 + 8 * i]) << 16 | Tag(b[11 + 8 * i]) << 24);
  EXPECT_EQ(order, (std::vector<Tag>{TagPAD, TagJTD, TagVER, TagFHL2, TagCRT}));
}

TEST(HandshakeMessageTest, ParseErrors) {
  const Bytes head = {'C', 'H', 'L', 'O'};
  Bytes max_entries = Cat({head, Le32(128)});
  // Distinct tags with end offset 0 give 128 empty values, the largest count accepted.
  for (uint32_t i = 0; i < 128; ++i) max_entries = Cat({max_entries, Le32(i), Le32(0)});
  auto ok = Parse(max_entries);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data.size(), 128u);

  const Bytes v4000 = Cat({head, Le32(1), Le32(TagPAD), Le32(4000), Bytes(4000)});
  auto big = Parse(v4000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->data[TagPAD].size(), 4000u);

  // A null error or a zero code means that this part is not checked. Nonzero padding needs no rule
  // of its own: 1, 0, 1, 0 read as one 32-bit count is 65537, far over the limit. With shrinking
  // offsets the second value would run from 10 back to 5.
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
    uint32_t code;
  } cases[] = {
      {"129 entries", Cat({head, Le32(129)}), nullptr, qerr::CryptoTooManyEntries},
      {"nonzero padding", Cat({head, Bytes{1, 0, 1, 0}}), nullptr, qerr::CryptoTooManyEntries},
      {"value of 4001", Cat({head, Le32(1), Le32(TagPAD), Le32(4001)}), nullptr, qerr::CryptoInvalidValueLength},
      {"shrinking offsets", Cat({head, Le32(2), Le32(TagSNO), Le32(10), Le32(TagSTK), Le32(5), Bytes(10)}), nullptr,
       qerr::CryptoInvalidValueLength},
      {"three bytes", Bytes{'C', 'H', 'L'}, "unexpected EOF", 0},
      {"empty", {}, "EOF", 0},
      {"short index", Cat({head, Le32(2), Le32(TagSNO)}), "unexpected EOF", 0},
      {"short value", Cat({head, Le32(1), Le32(TagSNO), Le32(5), Bytes(4)}), "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    if (c.code) {
      EXPECT_EQ(r.error().code(), c.code);
    }
    if (c.code == qerr::CryptoInvalidValueLength) {
      EXPECT_EQ(qerr::ToQuicError(r.error()).Message(), "value too long");
    }
  }
  // Having no byte at all is a clean end of input, with its own kind, so a caller can tell it from
  // a message that was cut short.
  EXPECT_EQ(Parse({}).error().kind(), common::ErrorKind::kEndOfInput);
}

TEST(HandshakeMessageTest, DuplicateTagKeepsLastAndStreamReadsOneMessage) {
  const Bytes dup = Cat({Bytes{'S', 'H', 'L', 'O'}, Le32(2), Le32(TagSNO), Le32(1), Le32(TagSNO), Le32(3), Bytes{1, 2, 3}});
  auto m = Parse(dup);
  ASSERT_TRUE(m.has_value());
  // The end offsets 1 and 3 split the values into {1} and {2, 3}. The first value is dropped, but
  // its length still counts for where the second begins.
  EXPECT_EQ(m->data[TagSNO], (Bytes{2, 3}));
  const Bytes two = Cat({HandshakeMessage{TagCHLO, {}}.Serialize(), HandshakeMessage{TagREJ, {}}.Serialize()});
  // One reader serves all three calls: each parse must stop exactly at the end of its message for
  // the next one to start right.
  utils::ByteReader r(two);
  EXPECT_EQ(ParseHandshakeMessage(r)->tag, TagCHLO);
  EXPECT_EQ(ParseHandshakeMessage(r)->tag, TagREJ);
  EXPECT_EQ(ParseHandshakeMessage(r).error().message(), "EOF");
}

TEST(HandshakeMessageTest, DebugText) {
  const HandshakeMessage m{TagCHLO, {{TagSNI, {'a', '"', 0x01}}, {TagPAD, Bytes(5)}, {TagVER, {'Q', '0', '3', '9'}}}};
  // PAD has the lowest tag of the three yet is printed last, and just as a length. Quotes and
  // control bytes in the other values are escaped.
  EXPECT_EQ(m.String(), "CHLO:\n\tSNI : \"a\\\"\\x01\"\n\tVER : \"Q039\"\n\tPAD : (5 bytes)\n");
  EXPECT_EQ(TagToString(TagREJ), "REJ ");
}

// The reader gives each message once it is complete, whatever the cuts; it refuses a header or
// an index beyond the bounds before the values arrive.
TEST(HandshakeMessageReaderTest, CutsAnywhereAndRefusesEarly) {
  const HandshakeMessage a{TagCHLO, {{TagSNI, {'g'}}, {TagPAD, Bytes(300)}}};
  const HandshakeMessage b{TagREJ, {}};
  const Bytes stream = Cat({a.Serialize(), b.Serialize()});
  // The stream has 333 bytes: 8 + 16 + 301 for the first message and 8 for the second. Pieces run
  // from 1 to 297 bytes, so the first message is cut every time.
  for (size_t piece = 1; piece <= stream.size(); piece += 37) {
    SCOPED_TRACE(piece);
    HandshakeMessageReader reader;
    std::vector<HandshakeMessageReader::Message> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
      reader.Feed(std::span(stream).subspan(off, std::min(piece, stream.size() - off)));
      // One piece can complete several messages, so Next is called until it returns an empty
      // success, which means that more bytes are needed.
      for (;;) {
        auto next = reader.Next();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, a);
    // The raw bytes come back exactly as they were fed, even when they arrived in pieces.
    EXPECT_EQ(got[0].raw, a.Serialize());
    EXPECT_EQ(got[1].message, b);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
  struct Case {
    const char* name;
    Bytes prefix;  // no values follow
    uint32_t code;
  } cases[] = {
      {"too many entries", Cat({Bytes{'R', 'E', 'J', 0}, Le32(129)}), qerr::CryptoTooManyEntries},
      {"value too long", Cat({Bytes{'R', 'E', 'J', 0}, Le32(1), Le32(TagSTK), Le32(4001)}),
       qerr::CryptoInvalidValueLength},
      {"smaller end offset", Cat({Bytes{'R', 'E', 'J', 0}, Le32(2), Le32(TagSTK), Le32(5), Le32(TagSNO), Le32(4)}),
       qerr::CryptoInvalidValueLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeMessageReader reader;
    reader.Feed(c.prefix);
    auto next = reader.Next();
    // A reader that waited for the values would give an empty success here.
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().code(), c.code);
  }
}

}  // namespace
}  // namespace rodudo::handshake
