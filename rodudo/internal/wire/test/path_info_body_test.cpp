/*
 * Tests the record carried in a PATH_INFO frame, as bytes and through the frame itself.
 * EncodePathInfoBody writes a definition message and then a value message. ReadPathInfoBody takes
 * one body from a reader and leaves the rest, while DecodePathInfoBody accepts nothing after the
 * body. Type ids come from a registry: with one of its own a test can expect fixed bytes, and
 * without one the ids are shared by the process.
 */
#include "rodudo/internal/wire/path_info_body.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/bytes.h"
#include "common/typedvalue/primitives.h"
#include "rodudo/internal/wire/path_frames.h"

namespace rodudo::wire {
namespace {

namespace tv = common::typedvalue;
using Bytes = std::vector<uint8_t>;

using common::testing::Cat;
using common::testing::Row;
using common::testing::Text;
// PutBytes puts the length in front of the content, which is what makes it a message.
Bytes Msg(const Bytes& content) {
  Bytes out;
  tv::Writer(out).PutBytes(content);
  return out;
}

// The definition message of the body record with id 64.
const Bytes kDefinition = Cat({
    Row({0x48}),                                                  // 72 bytes of content
    Row({0x7F, 0x03}),                                            // definition of 64: a record
    Row({0x01, 0x01, 0x0D}), Text("PathInfoFrame"), Row({0x01, 0xFF, 0x80, 0x00}),
    Row({0x01, 0x04}),                                            // four fields
    Row({0x01, 0x06}), Text("PathID"), Row({0x01, 0x06, 0x00}),   // unsigned
    Row({0x01, 0x08}), Text("Priority"), Row({0x01, 0x06, 0x00}), // unsigned
    Row({0x01, 0x09}), Text("LocalAddr"), Row({0x01, 0x0C, 0x00}),  // string
    Row({0x01, 0x03}), Text("NIC"), Row({0x01, 0x0C, 0x00}),      // string
    Row({0x00, 0x00}),
});

// A field is written as its distance from the last field written, then its value, and zero or
// empty fields are left out. With only the two texts set, the first distance is therefore 3,
// straight to LocalAddr. Numbers above 127 get a byte count in front, so 200 is FF C8. With
// nothing set, only the id and the closing 0 remain.
TEST(PathInfoBodyTest, BodiesByteForByte) {
  struct Case {
    const char* name;
    PathInfoBody body;
    Bytes value;  // the value message
  } cases[] = {
      {"all fields", {.PathID = 1, .Priority = 2, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"},
       Cat({Row({0x1D, 0xFF, 0x80, 0x01, 0x01, 0x01, 0x02, 0x01, 0x0E}), Text("192.0.2.1:4433"), Row({0x01, 0x04}),
            Text("eth0"), Row({0x00})})},
      {"path 0 with priority 0 carries only the texts", {.LocalAddr = "[2001:db8::1]:443", .NIC = "wlan0"},
       Cat({Row({0x1D, 0xFF, 0x80, 0x03, 0x11}), Text("[2001:db8::1]:443"), Row({0x01, 0x05}), Text("wlan0"),
            Row({0x00})})},
      {"large numbers", {.PathID = 200, .Priority = 255},
       Row({0x09, 0xFF, 0x80, 0x01, 0xFF, 0xC8, 0x01, 0xFF, 0xFF, 0x00})},
      {"all zero", {}, Row({0x03, 0xFF, 0x80, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case makes the type get id 64 each time, so kDefinition fits
    // whatever was encoded before.
    tv::TypeRegistry registry;
    auto bytes = EncodePathInfoBody(c.body, registry);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, Cat({kDefinition, c.value}));
    auto back = DecodePathInfoBody(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.body);
  }
}

TEST(PathInfoBodyTest, ReaderStopsAfterTheBody) {
  const PathInfoBody body{.PathID = 3, .Priority = 1, .LocalAddr = "10.0.0.2:5000", .NIC = "wwan0"};
  Bytes packet = EncodePathInfoBody(body).value();  // process-wide ids
  // The size is taken before the two extra bytes are added, since it marks where the reader has to
  // stop.
  const size_t bodySize = packet.size();
  packet.push_back(0x07);  // a following frame's type byte
  packet.push_back(0x00);
  utils::ByteReader r(packet);
  auto got = ReadPathInfoBody(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(r.Pos(), bodySize);
  // A body on its own may not carry anything after it.
  EXPECT_FALSE(DecodePathInfoBody(packet));
}

TEST(PathInfoBodyTest, ReadsOtherWritersBodies) {
  // Builds a definition as another writer might send it, with its own id, field names and field
  // order. The negative id marks the message as a definition. Field type 3 is unsigned and 6 a
  // string, as in kDefinition.
  auto def = [](int64_t id, std::vector<std::pair<std::string, int>> fields) {
    Bytes c;
    tv::Writer w(c);
    w.PutInt(-id);
    w.PutRaw(Row({0x03, 0x01, 0x01}));
    w.PutString("PathInfoFrame");
    w.PutUint(1);
    w.PutInt(id);
    w.PutRaw(Row({0x00, 0x01}));
    w.PutUint(fields.size());
    for (const auto& [n, t] : fields) {
      w.PutUint(1);
      w.PutString(n);
      w.PutUint(1);
      w.PutInt(t);
      w.PutUint(0);
    }
    w.PutRaw(Row({0x00, 0x00}));
    return Msg(c);
  };
  // The closing 0 ends the field list, so fields must hold only distances and values.
  auto value = [](int64_t id, const Bytes& fields) {
    Bytes c;
    tv::Writer w(c);
    w.PutInt(id);
    w.PutRaw(fields);
    w.PutUint(0);
    return Msg(c);
  };
  // Fields are matched by name and not by position: the first case sends NIC before PathID and a
  // Weight that is read past. A case without want expects an error that contains the given text.
  struct Case {
    const char* name;
    Bytes body;
    std::optional<PathInfoBody> want;
    const char* error;
  } cases[] = {
      {"another id and field order, an extra field",
       Cat({def(93, {{"NIC", 6}, {"Weight", 2}, {"PathID", 3}}),
            value(93, Cat({Row({0x01, 0x04}), Text("eth1"), Row({0x01, 0x7F, 0x01, 0x05})}))}),
       PathInfoBody{.PathID = 5, .NIC = "eth1"}, nullptr},
      {"PathID above 255", Cat({def(64, {{"PathID", 3}}), value(64, Row({0x01, 0xFE, 0x01, 0x00}))}), std::nullopt,
       "out of range"},
      {"PathID as a string", Cat({def(64, {{"PathID", 6}}), value(64, Cat({Row({0x01, 0x01}), Text("1")}))}),
       std::nullopt, "field \"PathID\""},
      {"no known field", Cat({def(64, {{"Other", 3}}), value(64, Row({0x01, 0x01}))}), std::nullopt,
       "no field of type 64"},
      {"value without its definition", value(64, Row({})), std::nullopt, "unknown type id 64"},
      {"definition only", def(64, {{"PathID", 3}}), std::nullopt, "unexpected end of data"},
      {"truncated value", Cat({def(64, {{"NIC", 6}}), Row({0x08, 0xFF, 0x80, 0x01, 0x09})}), std::nullopt,
       "unexpected end of data"},
      {"overlong message length", Row({0xFC, 0x7F, 0xFF, 0xFF, 0xFF}), std::nullopt, "exceeds the limit"},
      {"empty", {}, std::nullopt, "unexpected end of data"},
  };
  // ReadPathInfoBody either takes the whole body or leaves the reader where it was. After an error
  // the position is still 0, even when the definition was read without trouble.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ByteReader r(c.body);
    auto got = ReadPathInfoBody(r);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(r.Len(), 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_EQ(r.Pos(), 0u);
    }
  }
}

TEST(PathInfoBodyTest, TravelsInAPathInfoFrame) {
  const PathInfoBody body{.PathID = 2, .Priority = 1, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"};
  const PathInfoFrame frame{.PathID = 2, .Priority = 1, .LocalAddr = "192.0.2.1:4433", .NIC = "eth0"};
  utils::Buffer packet;
  ASSERT_TRUE(frame.Write(packet, protocol::Version39));
  // The type byte, then exactly the body.
  ASSERT_EQ(packet.front(), 0x13);
  // Comparing with a second encoding instead of fixed bytes keeps the test free of the id that the
  // type has in this process.
  EXPECT_EQ(Bytes(packet.begin() + 1, packet.end()), EncodePathInfoBody(body).value());
  packet.push_back(0x07);
  utils::ByteReader r(packet);
  auto parsed = ParsePathInfoFrame(r, protocol::Version39);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(*parsed, frame);
}

}  // namespace
}  // namespace rodudo::wire
