/*
 * Checks the encoding of probe messages byte for byte against hand-written tables, and the
 * decoding of replies, including damaged ones and ones laid out by other writers. A request is a
 * run of length-prefixed messages: the definition of the record, the definition of the time type,
 * then the value. A reply puts an address and a TAB in front of such a stream. The tables rely on
 * type ids 64 and 65, so the fixture gives each test a fresh registry, while the last test uses
 * the process-wide one and compares round trips instead of bytes.
 */
#include "mpcore/speedtest/metric_message.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/bytes.h"
#include "common/typedvalue/primitives.h"

namespace mpcore::speedtest {
namespace {

namespace tv = common::typedvalue;
using Bytes = std::vector<uint8_t>;

// Rows of the byte tables below: hex bytes and quoted texts.
using common::testing::Cat;
using common::testing::Row;
using common::testing::Text;

constexpr int64_t kNewYear2025Nanos = 1735689600LL * 1'000'000'000;

// RTT is not set, so it keeps its default and does not appear in the encoded value.
MetricMessage ExampleRequest(bool t2) {
  MetricMessage m;
  m.ID = 1;
  m.Timestamp = tv::Instant::FromUnixNanos(kNewYear2025Nanos, 0);  // local zone UTC
  m.IsT2Acc = t2;
  m.Device = "wan0";
  m.Data = Text(kProbePayload);
  return m;
}

// Definitions of the daemon's record (64) and the time type (65).
Bytes ExampleDefinitions() {
  // Numbers below 128 take one byte; larger ones start with a marker for the byte count, so FF 80
  // is 128. Type ids are signed and doubled: 64 is written as 128, and -64, which announces a
  // definition, as 127 or 7F. In the same way FF 82 is 65 and FF 81 is -65. A 01 in front of an
  // item is the step from the previous field, and 00 ends a record.
  return Cat({
      Row({0x58}),                                                          // message 1: 88 bytes
      Row({0x7F}),                                                          // definition of type 64
      Row({0x03}),                                                          // record alternative
      Row({0x01, 0x01, 0x0D}), Text("MetricMessage"), Row({0x01, 0xFF, 0x80, 0x00}),
      Row({0x01, 0x06}),                                                    // 6 fields
      Row({0x01, 0x02}), Text("ID"), Row({0x01, 0x06, 0x00}),
      Row({0x01, 0x09}), Text("Timestamp"), Row({0x01, 0xFF, 0x82, 0x00}),
      Row({0x01, 0x07}), Text("IsT2Acc"), Row({0x01, 0x02, 0x00}),
      Row({0x01, 0x03}), Text("RTT"), Row({0x01, 0x04, 0x00}),
      Row({0x01, 0x06}), Text("Device"), Row({0x01, 0x0C, 0x00}),
      Row({0x01, 0x04}), Text("Data"), Row({0x01, 0x0A, 0x00}),
      Row({0x00, 0x00}),
      Row({0x10}),                                                          // message 2: 16 bytes
      Row({0xFF, 0x81}),
      Row({0x05, 0x01, 0x01, 0x04}), Text("Time"), Row({0x01, 0xFF, 0x82, 0x00, 0x00, 0x00}),
  });
}

// One version byte, eight bytes of seconds, four of nanoseconds and two of zone offset, big end
// first. The seconds count from year 1: 0x0EDF067C80 is 63871286400, which is 62135596800 up to
// 1970 plus 1735689600.
const Bytes kExampleTime = Row({0x01, 0x00, 0x00, 0x00, 0x0E, 0xDF, 0x06, 0x7C, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

// Fields are numbered by their step from the last one written, so leaving one out enlarges the
// next step. Without IsT2Acc the step from Timestamp to Device is 3; with it, the steps are 1 and
// 2. That makes the value 47 bytes (2F) instead of 45 (2D).
Bytes ExampleStream(bool t2) {
  return Cat({
      ExampleDefinitions(),
      Row({t2 ? 0x2F : 0x2D}),                           // message 3
      Row({0xFF, 0x80}),                                 // value of type 64
      Row({0x01, 0x01}),                                 // ID = 1
      Row({0x01, 0x0F}), kExampleTime,                   // Timestamp
      t2 ? Row({0x01, 0x01, 0x02}) : Row({0x03}),        // IsT2Acc when true; delta to Device
      Row({0x04}), Text("wan0"),
      Row({0x01, 0x0F}), Text("PING!PING!PING!"),
      Row({0x00}),
  });
}

class MessagePackerTest : public ::testing::Test {
 protected:
  // The registry must stay declared before the packer, because members are initialised in that
  // order and the packer is built from it.
  tv::TypeRegistry registry_;  // fresh ids: the record 64, the time type 65
  MessagePacker packer_{RecordForm::kDaemon, registry_};
};

TEST_F(MessagePackerTest, WorkedExamplesByteForByte) {
  struct Case {
    const char* name;
    bool t2;
    // The definitions take 1 + 88 + 1 + 16 = 106 bytes. The value adds a length byte and 45 or 47
    // bytes, which gives 152 or 154.
    size_t size;
  } cases[] = {{"probe", false, 152}, {"second-tier probe", true, 154}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = ExampleStream(c.t2);
    ASSERT_EQ(want.size(), c.size);
    auto got = packer_.Pack(ExampleRequest(c.t2));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);

    // And back, as the reflector's reply.
    const Bytes reply = Cat({Text("203.0.113.7:40000"), Row({0x09}), want});
    PongMessage pong = packer_.Unpack(reply);
    EXPECT_EQ(pong.publicAddr, "203.0.113.7:40000");
    ASSERT_TRUE(pong.message) << pong.message.error().message();
    EXPECT_EQ(*pong.message, ExampleRequest(c.t2));
    EXPECT_EQ(pong.message->Timestamp.UnixNanos(), kNewYear2025Nanos);
  }
}

TEST_F(MessagePackerTest, EveryRequestCarriesItsDefinitions) {
  auto first = packer_.Pack(ExampleRequest(false));
  // A second call must not assume that the receiver remembers the first, so the definitions are
  // repeated and each request can be decoded alone.
  auto second = packer_.Pack(ExampleRequest(false));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST_F(MessagePackerTest, LargeIdentifiersTakeSeveralBytes) {
  MetricMessage m = ExampleRequest(false);
  m.ID = 10000;
  auto got = packer_.Pack(m);
  ASSERT_TRUE(got);
  const Bytes defs = ExampleDefinitions();
  // Message 3 grows by two bytes; the ID is FE 27 10.
  EXPECT_EQ(Bytes(got->begin() + static_cast<long>(defs.size()), got->begin() + static_cast<long>(defs.size()) + 6),
            Row({0x2F, 0xFF, 0x80, 0x01, 0xFE, 0x27}));
  EXPECT_EQ((*got)[defs.size() + 6], 0x10);
  EXPECT_EQ(packer_.Unpack(Cat({Row({0x09}), *got})).message->ID, 10000u);
}

TEST_F(MessagePackerTest, ZeroFieldsAreLeftOut) {
  MetricMessage m;
  m.ID = 3;
  auto got = packer_.Pack(m);
  ASSERT_TRUE(got);
  // The value holds just the type id, the ID and the end mark, five bytes in all. Fields that were
  // left out come back with their defaults.
  EXPECT_EQ(Bytes(got->begin() + static_cast<long>(ExampleDefinitions().size()), got->end()),
            Row({0x05, 0xFF, 0x80, 0x01, 0x03, 0x00}));
  auto back = packer_.Unpack(Cat({Row({0x09}), *got}));
  ASSERT_TRUE(back.message);
  EXPECT_EQ(*back.message, m);
  EXPECT_TRUE(back.message->Timestamp.IsZero());
}

TEST_F(MessagePackerTest, RepliesAreSplitAtTheFirstTab) {
  const Bytes stream = ExampleStream(false);
  MetricMessage id9 = ExampleRequest(false);
  id9.ID = 9;  // encodes as the byte 09 inside the stream
  id9.Device = "a\tb";
  const Bytes stream9 = packer_.Pack(id9).value();

  Bytes buffer1024 = Cat({Text("198.51.100.1:5"), Row({0x09}), stream});
  // The zeros stand for the unused rest of a receive buffer; decoding has to stop after the value
  // message and ignore them.
  buffer1024.resize(1024, 0);

  struct Case {
    const char* name;
    Bytes reply;
    std::string addr;
    std::optional<MetricMessage> want;
    // Null for the rows with a wanted message; the loop reads it just where decoding must fail.
    // Such a row still expects its address whenever a TAB was found.
    const char* error;
  } cases[] = {
      {"address, TAB, stream", Cat({Text("[2001:db8::1]:5"), Row({0x09}), stream}), "[2001:db8::1]:5",
       ExampleRequest(false), nullptr},
      {"starts with TAB", Cat({Row({0x09}), stream}), "", ExampleRequest(false), nullptr},
      {"TAB bytes inside the stream", Cat({Text("x"), Row({0x09}), stream9}), "x", id9, nullptr},
      {"whole receive buffer with trailing zeros", buffer1024, "198.51.100.1:5", ExampleRequest(false), nullptr},
      {"no TAB", Text("198.51.100.1:5"), "", std::nullopt, "invalid pong message"},
      {"empty", {}, "", std::nullopt, "invalid pong message"},
      {"stream cut short", Cat({Text("a"), Row({0x09}), Bytes(stream.begin(), stream.end() - 1)}), "a", std::nullopt,
       "unexpected end of data"},
      {"nothing after TAB", Cat({Text("a"), Row({0x09})}), "a", std::nullopt, "unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PongMessage pong = packer_.Unpack(c.reply);
    EXPECT_EQ(pong.publicAddr, c.addr);
    if (c.want) {
      ASSERT_TRUE(pong.message) << pong.message.error().message();
      EXPECT_EQ(*pong.message, *c.want);
    } else {
      ASSERT_FALSE(pong.message);
      EXPECT_NE(pong.message.error().message().find(c.error), std::string::npos) << pong.message.error().message();
    }
  }
}

TEST_F(MessagePackerTest, RepliesLongerThanTheReceiveBufferFailToDecode) {
  MetricMessage m = ExampleRequest(false);
  m.Data.assign(1100, 'p');
  Bytes reply = Cat({Text("a"), Row({0x09}), packer_.Pack(m).value()});
  ASSERT_GT(reply.size(), 1024u);
  // The cut falls inside the 1100 payload bytes, so the value's length prefix promises more than
  // is left and decoding has to fail instead of returning a shortened message.
  reply.resize(1024);  // what the reader keeps
  PongMessage pong = packer_.Unpack(reply);
  EXPECT_FALSE(pong.message);
}

TEST_F(MessagePackerTest, ReadsOtherWritersForms) {
  // Other ids, the time type first, the probe tool's five-field record, and unknown fields.
  auto def = [](int64_t id, std::string_view name, std::vector<std::pair<std::string, Bytes>> fields) {
    tv::Buffer content;
    tv::Writer w(content);
    w.PutInt(-id);
    w.PutRaw(Row({0x03, 0x01, 0x01}));
    w.PutString(name);
    w.PutUint(1);
    w.PutInt(id);
    w.PutRaw(Row({0x00, 0x01}));
    w.PutUint(fields.size());
    for (const auto& [n, tid] : fields) {
      w.PutUint(1);
      w.PutString(n);
      w.PutUint(1);
      w.PutRaw(tid);
      w.PutUint(0);
    }
    w.PutRaw(Row({0x00, 0x00}));
    tv::Buffer out;
    tv::Writer(out).PutBytes(content);
    return out;
  };
  auto time = [](int64_t id) {
    tv::Buffer content;
    tv::Writer w(content);
    w.PutInt(-id);
    w.PutRaw(Row({0x05, 0x01, 0x01}));
    w.PutString("Time");
    w.PutUint(1);
    w.PutInt(id);
    w.PutRaw(Row({0x00, 0x00, 0x00}));
    tv::Buffer out;
    tv::Writer(out).PutBytes(content);
    return out;
  };
  // Adds the end mark itself, so callers pass the fields without the closing 00.
  auto value = [](int64_t id, Bytes fields) {
    tv::Buffer content;
    tv::Writer w(content);
    w.PutInt(id);
    w.PutRaw(fields);
    w.PutUint(0);
    tv::Buffer out;
    tv::Writer(out).PutBytes(content);
    return out;
  };
  // Encodes a type id for a field list. Ids from 64 up need two bytes: 71 doubles to 142, written
  // FF 8E.
  auto sint = [](int64_t v) {
    tv::Buffer b;
    tv::Writer(b).PutInt(v);
    return b;
  };
  // Starts at the length of "wan0" and leaves the step to Device to each row, since that depends
  // on the fields between it and Timestamp: 03 with IsT2Acc and RTT, 02 with RTT alone, 01 with
  // neither.
  const Bytes tail = Cat({Row({0x04}), Text("wan0"), Row({0x01, 0x0F}), Text("PING!PING!PING!")});

  // A null error means that the stream must decode to the common message. In the row with unknown
  // fields, 01 05 is Seq and 01 02 "hi" is Note; both have to be read past to reach Timestamp. The
  // failing rows change one thing each, such as a version byte of 03 or an instant of 14 bytes.
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;
  } cases[] = {
      {"ids 70 and 71",
       Cat({def(70, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", sint(71)}, {"IsT2Acc", Row({0x02})},
                                      {"RTT", Row({0x04})}, {"Device", Row({0x0C})}, {"Data", Row({0x0A})}}),
            time(71), value(70, Cat({Row({0x01, 0x01, 0x01, 0x0F}), kExampleTime, Row({0x03}), tail}))}),
       nullptr},
      {"time type defined first",
       Cat({time(65), def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", sint(65)}, {"IsT2Acc", Row({0x02})},
                                                {"RTT", Row({0x04})}, {"Device", Row({0x0C})}, {"Data", Row({0x0A})}}),
            value(64, Cat({Row({0x01, 0x01, 0x01, 0x0F}), kExampleTime, Row({0x03}), tail}))}),
       nullptr},
      {"probe tool's record",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", sint(65)}, {"RTT", Row({0x04})},
                                      {"Device", Row({0x0C})}, {"Data", Row({0x0A})}}),
            time(65), value(64, Cat({Row({0x01, 0x01, 0x01, 0x0F}), kExampleTime, Row({0x02}), tail}))}),
       nullptr},
      {"unknown fields skipped",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Seq", Row({0x06})}, {"Note", Row({0x0C})},
                                      {"Timestamp", sint(65)}, {"Device", Row({0x0C})}, {"Data", Row({0x0A})}}),
            time(65),
            value(64, Cat({Row({0x01, 0x01, 0x01, 0x05, 0x01, 0x02}), Text("hi"), Row({0x01, 0x0F}), kExampleTime,
                           Row({0x01}), tail}))}),
       nullptr},
      {"ID as a string",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x0C})}, {"Timestamp", sint(65)}}), time(65),
            value(64, Cat({Row({0x01, 0x01}), Text("1")}))}),
       "field \"ID\""},
      {"Timestamp as bytes",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", Row({0x0A})}}),
            value(64, Cat({Row({0x01, 0x01, 0x01, 0x0F}), kExampleTime}))}),
       "does not fit opaque"},
      {"instant of another version",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", sint(65)}}), time(65),
            value(64, Cat({Row({0x01, 0x01, 0x01, 0x0F, 0x03}), Bytes(kExampleTime.begin() + 1, kExampleTime.end())}))}),
       "unsupported version 3"},
      {"instant of another length",
       Cat({def(64, "MetricMessage", {{"ID", Row({0x06})}, {"Timestamp", sint(65)}}), time(65),
            value(64, Cat({Row({0x01, 0x01, 0x01, 0x0E}), Bytes(kExampleTime.begin(), kExampleTime.end() - 1)}))}),
       "invalid length"},
      {"no matching field",
       Cat({def(64, "Other", {{"X", Row({0x06})}}), value(64, Row({0x01, 0x01}))}), "no field of type 64"},
      {"value of an undefined type", value(64, Row({})), "unknown type id 64"},
  };
  // IsT2Acc is false and RTT is unset here, so records that lack those fields still compare equal.
  MetricMessage want = ExampleRequest(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MessagePacker::DecodeStream(c.stream);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(MessagePackerTest, ProbeToolFormWritesFiveFields) {
  MessagePacker tool(RecordForm::kProbeTool, registry_);
  MetricMessage m = ExampleRequest(true);  // IsT2Acc is not part of the tool's record
  auto got = tool.Pack(m);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0], 0x4C);     // 88 bytes less the IsT2Acc field's 12
  EXPECT_EQ((*got)[24], 0x05);    // five fields
  auto back = packer_.Unpack(Cat({Row({0x09}), *got}));
  ASSERT_TRUE(back.message) << back.message.error().message();
  // The tool's bytes carry no IsT2Acc, so the reader leaves it false although the request had it
  // set.
  m.IsT2Acc = false;
  EXPECT_EQ(*back.message, m);
  // The daemon's record decodes for the tool too (its IsT2Acc is skipped by the tool's users).
  EXPECT_TRUE(tool.Unpack(Cat({Row({0x09}), ExampleStream(true)})).message);
}

TEST_F(MessagePackerTest, PackFailsForAZoneOffsetTheFormCannotHold) {
  MetricMessage m = ExampleRequest(false);
  // One minute below UTC. Pack has to report an error here instead of sending a changed timestamp.
  m.Timestamp.zoneOffsetSeconds = -60;
  EXPECT_FALSE(packer_.Pack(m));
}

TEST(MessagePackerProcessTest, ProcessWideIdsAreSafeAcrossTasks) {
  MessagePacker packer;  // the process-wide registry
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can count in its own element
  // without a lock. Elements of a vector of bool would share storage and lose that property.
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 1; i <= 50; ++i) {
        // Alternating the flag makes the threads encode both value shapes through the shared
        // packer at the same time.
        MetricMessage m = ExampleRequest(i % 2 == 0);
        m.ID = i;
        auto bytes = packer.Pack(m);
        if (!bytes) continue;
        auto back = packer.Unpack(Cat({Row({0x09}), *bytes}));
        if (back.message && *back.message == m) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace mpcore::speedtest
