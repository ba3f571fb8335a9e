/*
 * Checks the encoder and the decoder against each other and against streams put together byte by
 * byte with the helpers at the top, so that a mistake made alike on both sides can show. An
 * Encoder sends the definition of a type ahead of its first value, with ids from a TypeRegistry; a
 * Decoder stores the definitions it meets and matches record fields by name. A definition
 * therefore has to be read before the values that use it, and one Decoder has to follow one stream
 * from its start. Independent streams reuse ids such as 64, so each of them gets a fresh Decoder.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/typedvalue/decoder.h"
#include "common/typedvalue/encoder.h"
#include "common/typedvalue/instant.h"

namespace common::typedvalue {
namespace {

using Bytes = Value::Bytes;
using List = Value::List;

// Returns a new buffer and copies the parts first, so `c = Cat({c, ...})` is a valid way to
// append.
Buffer Cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Takes ints so that literals such as 0xFC and 'z' can stand side by side without casts; only the
// low eight bits are kept.
Buffer B(std::initializer_list<int> bytes) {
  Buffer b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}
// Writes the length as a single byte, which holds only for strings shorter than 128 bytes; larger
// numbers need a marker byte in front, as in FF C8 for 200.
Buffer Str(std::string_view s) {
  Buffer b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Goes through the Writer instead of repeating its arithmetic. The sign is kept in the low bit, so
// 5 becomes 0x0A and type id 3 becomes 0x06.
Buffer SInt(int64_t v) {
  Buffer b;
  Writer(b).PutInt(v);
  return b;
}
// One message: length and content.
Buffer Msg(const Buffer& content) {
  Buffer out;
  AppendMessage(content, out);
  return out;
}
// A record definition message for `id` with fields {name, type id}.
Buffer RecordDef(int64_t id, std::string_view name, std::vector<std::pair<std::string, int64_t>> fields) {
  // The negative id marks a definition. Delta 3 picks the record alternative, the next 1 enters
  // the part with name and id, and the last 1 leads to the name; the 0x00 after the id ends that
  // part.
  Buffer c = Cat({SInt(-id), B({0x03, 0x01, 0x01}), Str(name), B({0x01}), SInt(id), B({0x00})});
  // An empty field list is left out like any other zero field, so a record without fields has no
  // count byte at all.
  if (!fields.empty()) {
    c.push_back(0x01);
    c.push_back(static_cast<uint8_t>(fields.size()));
    // Each field is a small record of name and type id with its own end byte. The type id may
    // belong to a definition that comes later in the stream.
    for (const auto& [n, t] : fields) c = Cat({c, B({0x01}), Str(n), B({0x01}), SInt(t), B({0x00})});
  }
  // Two end bytes: one closes the record alternative, the other the definition.
  return Msg(Cat({c, B({0x00, 0x00})}));
}
Buffer OpaqueDef(int64_t id, std::string_view name) {
  // Delta 5 picks the opaque alternative. It holds nothing but the name and id part, so three end
  // bytes follow in a row: for that part, the alternative and the definition.
  return Msg(Cat({SInt(-id), B({0x05, 0x01, 0x01}), Str(name), B({0x01}), SInt(id), B({0x00, 0x00, 0x00})}));
}
Buffer SliceDef(int64_t id, int64_t elem) {
  // Delta 2 picks the slice alternative. After the end byte of the name and id part, delta 1 leads
  // to the element type.
  return Msg(Cat({SInt(-id), B({0x02, 0x01, 0x01}), Str("list"), B({0x01}), SInt(id), B({0x00, 0x01}), SInt(elem),
                  B({0x00, 0x00})}));
}

// The types of a probe-like record and a record using every kind.
TypeRef Probe() {
  // Built once, so every call returns the same type object. The handwritten streams below are
  // matched to these field names, not to their positions.
  static const TypeRef t = Type::Record("Probe", {{"ID", Type::Uint()},
                                                  {"When", InstantType()},
                                                  {"Flag", Type::Bool()},
                                                  {"Delay", Type::Int()},
                                                  {"Name", Type::String()},
                                                  {"Data", Type::Bytes()}});
  return t;
}
TypeRef Inner() {
  static const TypeRef t = Type::Record("Inner", {{"A", Type::Int(32)}, {"B", Type::String()}});
  return t;
}
TypeRef Everything() {
  // The order of the fields fixes the ids that RegistryNumbersTypesInFirstUseOrder expects, so a
  // field of a new type added here shifts them.
  static const TypeRef t = Type::Record(
      "Everything", {{"Bool", Type::Bool()},
                     {"I8", Type::Int(8)},
                     {"U16", Type::Uint(16)},
                     {"F", Type::Float()},
                     {"F32", Type::Float(32)},
                     {"S", Type::String()},
                     {"Raw", Type::Bytes()},
                     {"When", InstantType()},
                     {"In", Inner()},
                     {"Ins", Type::Slice("[]Inner", Inner())},
                     {"IPs", Type::Slice("[]IP", Type::Bytes())},
                     {"Pair", Type::Array("[2]int", Type::Int(), 2)},
                     {"Names", Type::Map("map[string]uint", Type::String(), Type::Uint())}});
  return t;
}

Value ProbeValue(uint64_t id, std::string name) {
  Instant when = Instant::FromUnixNanos(1735689600LL * 1'000'000'000, 0);
  // Flag and Delay stay zero and are left out of the stream, so the delta before Name is 3,
  // counted from When.
  return Value(List{Value(id), when.ToValue().value(), Value(false), Value(int64_t{0}), Value(std::move(name)),
                    Value(Bytes{'x'})});
}

Value EverythingValue() {
  // Picks edge values: the largest 16-bit unsigned number, fractions that a 32-bit float holds
  // exactly, and a time before the Unix epoch. The zeros inside the lists, the array and the map
  // have to come back in their places, unlike zero fields of a record.
  return Value(List{
      Value(true), Value(int64_t{-100}), Value(uint64_t{65535}), Value(3.25), Value(0.5), Value("text"),
      Value(Bytes{0, 1, 2}), Instant::FromUnixNanos(-1, 3600).ToValue().value(),
      Value(List{Value(int64_t{-7}), Value("in")}),
      Value(List{Value(List{Value(int64_t{1}), Value("")}), Value(List{Value(int64_t{0}), Value("b")})}),
      Value(List{Value(Bytes{192, 0, 2, 1}), Value(Bytes(16, 0xAB))}),
      Value(List{Value(int64_t{0}), Value(int64_t{-1})}),
      Value(Value::Entries{{Value("a"), Value(uint64_t{1})}, {Value("b"), Value(uint64_t{0})}}),
  });
}

TEST(CodecTest, RecordDefinitionAndValueBytes) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Inner(), Value(List{Value(int64_t{5}), Value("")}), out));
  // The first own type gets id 64; 2 and 6 are the ids of int and string. In the value, 0x01 leads
  // to A and 0x0A is 5; B is empty and left out, so the end byte follows at once.
  Buffer want = Cat({RecordDef(64, "Inner", {{"A", 2}, {"B", 6}}), Msg(Cat({SInt(64), B({0x01, 0x0A, 0x00})}))});
  EXPECT_EQ(out, want);
  // Definitions go once per encoder.
  Buffer again;
  ASSERT_TRUE(enc.Encode(Inner(), Value(List{Value(int64_t{0}), Value("z")}), again));
  // A is zero this time, so the delta jumps by 2 straight to B, followed by the length 1 and the
  // letter.
  EXPECT_EQ(again, Msg(Cat({SInt(64), B({0x02, 0x01, 'z', 0x00})})));
}

TEST(CodecTest, ZeroFieldsAreLeftOut) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Probe(), Value::Zero(*Probe()), out));
  // Definitions of Probe (64) and Time (65), then the value: id 64 and the end byte.
  Buffer value = Msg(Cat({SInt(64), B({0x00})}));
  // Has to stop the test when the output is too short, since the iterator in the next check would
  // otherwise lie before the start of the buffer.
  ASSERT_GE(out.size(), value.size());
  EXPECT_EQ(Buffer(out.end() - static_cast<long>(value.size()), out.end()), value);
  Decoder dec;
  auto back = dec.Decode(out, Probe());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->value, Value::Zero(*Probe()));
}

TEST(CodecTest, SingleValuesAreWrittenBehindAZeroDelta) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Type::Uint(), Value(uint64_t{0}), out));
  // The bytes are type id 3, the zero delta and the value 0. A single value has no field that
  // could be left out, so even a zero is written.
  EXPECT_EQ(out, Msg(B({0x06, 0x00, 0x00})));
  Decoder dec;
  auto back = dec.Decode(out, Type::Uint());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->value, Value(uint64_t{0}));
}

TEST(CodecTest, RecordsWithoutFields) {
  // Requests without arguments are records with no fields: a definition without a field list
  // and a value that is only the end byte.
  static const TypeRef empty = Type::Record("HeartbeatArgs", {});
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(empty, Value(List{}), out));
  EXPECT_EQ(out, Cat({RecordDef(64, "HeartbeatArgs", {}), Msg(Cat({SInt(64), B({0x00})}))}));
  Decoder dec;
  auto back = dec.Decode(out, empty);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->value, Value(List{}));
  // A reader that wants a record with fields takes an empty record as all zero.
  Decoder other;
  // Neither the record name nor a field matches, yet this succeeds because the sent record has no
  // fields at all. A record with fields of which none is wanted fails instead, as the "no field
  // matches" case in BadStreamsGetClearErrors shows.
  auto zero = other.Decode(out, Inner());
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->value, Value::Zero(*Inner()));
}

TEST(CodecTest, RoundTripsEveryKind) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Everything(), EverythingValue(), out));
  Decoder dec;
  auto back = dec.Decode(out, Everything());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->value, EverythingValue());
  // The count covers the definition messages as well as the value, so a caller can advance by it
  // directly.
  EXPECT_EQ(back->consumed, out.size());
  EXPECT_EQ(back->typeId, 64);

  // The same stream is skipped whole by a reader that does not want it.
  Decoder skipper;
  // Needs its own decoder: `dec` already holds these definitions and would report them as defined
  // twice.
  auto skipped = skipper.Skip(out);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(*skipped, out.size());
}

TEST(CodecTest, OneDecoderFollowsAStreamOfValues) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer stream;
  ASSERT_TRUE(enc.Encode(Probe(), ProbeValue(1, "a"), stream));
  ASSERT_TRUE(enc.Encode(Inner(), Value(List{Value(int64_t{2}), Value("i")}), stream));
  ASSERT_TRUE(enc.Encode(Probe(), ProbeValue(2, "b"), stream));

  Decoder dec;
  // The span only views `stream`, so everything is encoded before this point; a later append could
  // move the bytes.
  std::span<const uint8_t> rest(stream);
  auto first = dec.Decode(rest, Probe());
  ASSERT_TRUE(first) << first.error().message();
  rest = rest.subspan(first->consumed);
  auto second = dec.Decode(rest, Inner());
  ASSERT_TRUE(second) << second.error().message();
  rest = rest.subspan(second->consumed);
  // The third value comes without a definition and can be read only because the decoder kept those
  // from the first call.
  auto third = dec.Decode(rest, Probe());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->value, ProbeValue(2, "b"));
  EXPECT_EQ(third->consumed, rest.size());
}

TEST(CodecTest, RegistryNumbersTypesInFirstUseOrder) {
  TypeRegistry reg;
  // Basic types have fixed ids and use up no number, so the next own type still gets 64.
  EXPECT_EQ(reg.IdOf(Type::String()).value(), kStringId);
  EXPECT_EQ(reg.IdOf(Everything()).value(), 64);
  EXPECT_EQ(reg.IdOf(InstantType()).value(), 65);  // first own type used by Everything's fields
  EXPECT_EQ(reg.IdOf(Inner()).value(), 66);
  // []Inner 67, []IP 68, [2]int 69, the map 70; Probe comes next.
  EXPECT_EQ(reg.IdOf(Probe()).value(), 71);
}

TEST(CodecTest, RegistryIsSafeForConcurrentUse) {
  TypeRegistry reg;
  std::vector<TypeRef> types;
  for (int i = 0; i < 32; ++i) types.push_back(Type::Record("T" + std::to_string(i), {}));
  // Sized before the threads start, and each thread appends only to its own entry, so the results
  // need no lock and the registry is the only thing shared.
  std::vector<std::vector<int64_t>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& ty : types) seen[static_cast<size_t>(t)].push_back(reg.IdOf(ty).value());
    });
  }
  for (auto& th : threads) th.join();
  // All threads have to see the same id for a type, whichever of them registered it first.
  for (size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
  std::set<int64_t> unique(seen[0].begin(), seen[0].end());
  EXPECT_EQ(unique.size(), types.size());
  EXPECT_EQ(*unique.begin(), 64);
  // With 32 distinct ids between 64 and 95 there are no gaps, so a race that used up a number
  // without assigning it would show here.
  EXPECT_EQ(*unique.rbegin(), 64 + 31);
}

// Streams written by hand as another writer might send them.
TEST(CodecTest, ReaderTakesIdsAndOrderFromTheStream) {
  // At offset 0 the time takes 15 bytes, hence the 0x0F in front of it in the first stream.
  const Buffer when = Instant::FromUnixNanos(5'000'000'000, 0).MarshalBinary().value();
  // Deltas count in the sender's field list, not in the reader's: in the first stream Name is
  // reached by a delta of 1 after When, although it is the fifth field of Probe. In the second,
  // List holds two records, one just an end byte and the other with X = 1. Skipping has to walk
  // through each nested record to its own end byte, or Flag and ID behind them would be misread.
  struct Case {
    const char* name;
    Buffer stream;
    Value want;
  } cases[] = {
      {"other ids, time type defined first",
       Cat({OpaqueDef(71, "Time"), RecordDef(70, "Probe", {{"ID", 3}, {"When", 71}, {"Name", 6}}),
            Msg(Cat({SInt(70), B({0x01, 0x05, 0x01}), B({0x0F}), when, B({0x01}), Str("n"), B({0x00})}))}),
       Value(List{Value(uint64_t{5}), Value(Bytes(when)), Value(false), Value(int64_t{0}), Value("n"), Value(Bytes{})})},
      {"fields in another order, unknown fields of every kind skipped",
       Cat({RecordDef(90, "Other", {{"X", 3}}), SliceDef(91, 90), OpaqueDef(92, "Blob"),
            RecordDef(64, "Wide",
                      {{"Name", 6}, {"F", 4}, {"C", 7}, {"Sub", 90}, {"List", 91}, {"Blob", 92}, {"Flag", 1},
                       {"ID", 3}}),
            Msg(Cat({SInt(64), B({0x01}), Str("nm"), B({0x01, 0xFE, 0x31, 0x40}), B({0x01, 0x02, 0x04}),
                     B({0x01, 0x01, 0x07, 0x00}), B({0x01, 0x02, 0x00, 0x01, 0x01, 0x00}), B({0x01, 0x01, 0xEE}),
                     B({0x01, 0x01}), B({0x01, 0x09}), B({0x00})}))}),
       Value(List{Value(uint64_t{9}), Value(Bytes{}), Value(true), Value(int64_t{0}), Value("nm"), Value(Bytes{})})},
      {"record without some fields",
       Cat({RecordDef(64, "Small", {{"Name", 6}}), Msg(Cat({SInt(64), B({0x01}), Str("only"), B({0x00})}))}),
       Value(List{Value(uint64_t{0}), Value(Bytes{}), Value(false), Value(int64_t{0}), Value("only"), Value(Bytes{})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec;
    auto back = dec.Decode(c.stream, Probe());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->value, c.want);
    EXPECT_EQ(back->consumed, c.stream.size());
  }
}

TEST(CodecTest, BytesAfterTheValueAreNotRead) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Inner(), Value(List{Value(int64_t{1}), Value("x")}), out));
  const size_t size = out.size();
  // If the decoder read on, the first extra zero would be taken as the length of an empty message
  // and fail.
  out.resize(size + 100, 0);
  Decoder dec;
  auto back = dec.Decode(out, Inner());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->consumed, size);
}

TEST(CodecTest, EveryTruncationFailsCleanly) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  ASSERT_TRUE(enc.Encode(Everything(), EverythingValue(), out));
  // Starts at zero, so empty input is covered, and stops one byte short of the whole stream, the
  // first length that would succeed.
  for (size_t n = 0; n < out.size(); ++n) {
    SCOPED_TRACE(n);
    Buffer cut(out.begin(), out.begin() + static_cast<long>(n));
    Decoder dec;
    auto back = dec.Decode(cut, Everything());
    ASSERT_FALSE(back);
    // The kind matters as well as the failure: it lets a caller tell input that has merely stopped
    // early from input that is malformed.
    EXPECT_TRUE(back.error().Is(ErrorKind::kEndOfInput)) << back.error().message();
  }
}

TEST(CodecTest, BadStreamsGetClearErrors) {
  const Buffer probeDef = RecordDef(64, "Probe", {{"ID", 3}, {"Name", 6}});
  // A record that holds a list of itself, for nesting.
  const Buffer nestDef = Cat({RecordDef(64, "Nest", {{"Kids", 65}}), SliceDef(65, 64)});
  Buffer deep;
  // Each pair leads to Kids and opens a list of one record, so every turn goes one record deeper.
  for (int i = 0; i < 40; ++i) deep = Cat({deep, B({0x01, 0x01})});
  for (int i = 0; i < 40; ++i) deep = Cat({deep, B({0x00})});
  Limits small;
  // The definition of Probe with its two fields is longer than 16 bytes, so the stream fails at
  // its first message.
  small.maxMessageBytes = 16;
  Limits fewTypes;
  fewTypes.maxTypes = 1;

  // `error` is a part of the expected message. A null `local` sends the stream through Skip
  // instead of Decode. Sizes are refused on their face: FC 7F FF FF FF announces 2,147,483,647
  // bytes, and FC 7F 00 00 00 announces 2,130,706,432 elements. In "value out of range", FB
  // introduces five bytes worth 2^33; without the sign bit that is 2^32, too large for the 32-bit
  // field A. In the case with two alternatives, delta 3 and then delta 2 select numbers 3 and 5.
  struct Case {
    const char* name;
    Buffer stream;
    TypeRef local;
    const char* error;
    Limits limits = {};
  } cases[] = {
      {"empty message", B({0x00}), Probe(), "empty message"},
      {"overlong message length", B({0xFC, 0x7F, 0xFF, 0xFF, 0xFF, 0x01}), Probe(), "exceeds the limit"},
      {"message longer than the input", B({0x10, 0x01, 0x02}), Probe(), "unexpected end of data"},
      {"message over a small limit", Cat({probeDef}), Probe(), "exceeds the limit 16", small},
      {"type id 0", Msg(B({0x00, 0x00})), Probe(), "invalid type id 0"},
      {"value of an unknown type", Msg(Cat({SInt(64), B({0x00})})), Probe(), "unknown type id 64"},
      {"value before its definition", Cat({Msg(Cat({SInt(64), B({0x00})})), probeDef}), Probe(),
       "unknown type id 64"},
      {"value of a reserved id", Msg(Cat({SInt(16), B({0x00})})), Probe(), "unsupported type id 16"},
      {"definition of a reserved id", Msg(Cat({SInt(-3), B({0x05, 0x01, 0x00, 0x00, 0x00})})), Probe(),
       "cannot be defined"},
      {"definition twice", Cat({probeDef, probeDef}), Probe(), "defined twice"},
      {"too many definitions", Cat({probeDef, OpaqueDef(65, "T")}), Probe(), "more than 1 type definitions",
       fewTypes},
      {"definition with two alternatives",
       Msg(Cat({SInt(-64), B({0x03, 0x01, 0x01, 0x01, 0x61, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00})})), Probe(),
       "more than one alternative"},
      {"definition with an unknown alternative", Msg(Cat({SInt(-64), B({0x08, 0x00, 0x00})})), Probe(),
       "leads past the last field"},
      {"empty definition", Msg(Cat({SInt(-64), B({0x00})})), Probe(), "empty definition"},
      {"huge field count", Msg(Cat({SInt(-64), B({0x03, 0x02, 0xFC, 0x10, 0x00, 0x00, 0x00, 0x00})})), Probe(),
       "field count"},
      {"slice without element", Msg(Cat({SInt(-64), B({0x02, 0x01, 0x00, 0x00, 0x00})})), Probe(),
       "without an element type"},
      {"extra data after a definition", Msg(Cat({SInt(-64), B({0x05, 0x01, 0x00, 0x00, 0x00, 0x07})})), Probe(),
       "extra data after a definition"},
      {"field of the wrong type", Cat({RecordDef(64, "Probe", {{"ID", 6}}), Msg(Cat({SInt(64), B({0x00})}))}),
       Probe(), "field \"ID\": typedvalue: type 6 does not fit unsigned integer"},
      {"opaque field given as bytes", Cat({RecordDef(64, "Probe", {{"When", 5}}), Msg(Cat({SInt(64), B({0x00})}))}),
       Probe(), "does not fit opaque"},
      {"no field matches", Cat({RecordDef(64, "Else", {{"Other", 3}}), Msg(Cat({SInt(64), B({0x00})}))}), Probe(),
       "no field of type 64"},
      {"value that is not a record", Msg(Cat({SInt(6), B({0x00, 0x01, 'a'})})), Probe(), "does not fit record"},
      {"delta past the last field", Cat({probeDef, Msg(Cat({SInt(64), B({0x03, 0x01, 0x00})}))}), Probe(),
       "leads past the last field"},
      {"unknown field type in the value", Cat({RecordDef(64, "Probe", {{"ID", 3}, {"X", 99}}),
                                              Msg(Cat({SInt(64), B({0x02, 0x01, 0x00})}))}),
       Probe(), "unknown type id 99"},
      {"interface field", Cat({RecordDef(64, "Probe", {{"ID", 3}, {"X", 8}}), Msg(Cat({SInt(64), B({0x02, 0x00, 0x00})}))}),
       Probe(), "interface values are not supported"},
      {"extra data after the value", Cat({probeDef, Msg(Cat({SInt(64), B({0x00, 0x00})}))}), Probe(),
       "extra data after a value"},
      {"value out of range", Cat({RecordDef(64, "Inner", {{"A", 2}}), Msg(Cat({SInt(64), B({0x01, 0xFB, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00})}))}),
       Inner(), "out of range"},
      {"huge element count", Cat({nestDef, Msg(Cat({SInt(64), B({0x01, 0xFC, 0x7F, 0, 0, 0, 0x00})}))}), nullptr,
       "element count"},
      {"deep nesting", Cat({nestDef, Msg(Cat({SInt(64), deep}))}), nullptr, "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec(c.limits);
    Error err;
    if (c.local) {
      auto r = dec.Decode(c.stream, c.local);
      ASSERT_FALSE(r);
      // Decode and Skip return different result types, so the error is copied out for the common
      // check below.
      err = r.error();
    } else {
      auto r = dec.Skip(c.stream);
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

TEST(CodecTest, DeepNestingIsRefusedWhenDecodedToo) {
  static const TypeRef nest = [] {
    // A local record type that holds a list of records of the same wire shape, nested 3 deep.
    TypeRef leaf = Type::Record("Nest", {});
    TypeRef t = leaf;
    // A type is built from finished types and cannot name itself, so the recursion is unrolled:
    // each turn wraps the previous type in a list.
    for (int i = 0; i < 3; ++i) t = Type::Record("Nest", {{"Kids", Type::Slice("[]Nest", t)}});
    return t;
  }();
  const Buffer nestDef = Cat({RecordDef(64, "Nest", {{"Kids", 65}}), SliceDef(65, 64)});
  Limits limits;
  limits.maxDepth = 4;
  Decoder dec(limits);
  Buffer deep;
  for (int i = 0; i < 6; ++i) deep = Cat({deep, B({0x01, 0x01})});
  // Six lists of one record each make seven records with the outer one, so seven end bytes close
  // them. The stream is complete, which leaves the depth as the only reason to refuse it.
  for (int i = 0; i < 7; ++i) deep = Cat({deep, B({0x00})});
  auto r = dec.Decode(Cat({nestDef, Msg(Cat({SInt(64), deep}))}), nest);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too deeply"), std::string::npos) << r.error().message();
}

TEST(CodecTest, NextMessageSizeFramesAStream) {
  // The content is not a valid value; framing looks only at the length in front.
  const Buffer m = Msg(Buffer(200, 7));  // FF C8 then 200 bytes
  struct Case {
    const char* name;
    Buffer buffered;
    std::optional<size_t> want;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"half a length", B({0xFF}), std::nullopt},
      {"length only", B({0xFF, 0xC8}), std::nullopt},
      {"whole message", m, 202},
      {"message and more", Cat({m, B({0x01})}), 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An incomplete message gives nullopt rather than an error, even when its length is already
    // known. The size includes the length bytes: 2 + 200 = 202.
    auto r = Decoder::NextMessageSize(c.buffered);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  Limits small;
  small.maxMessageBytes = 100;
  // 200 bytes of content exceed the limit of 100, so this is an error and not a request for more
  // input.
  EXPECT_FALSE(Decoder::NextMessageSize(m, small));
}

TEST(CodecTest, EncoderRefusesValuesOfTheWrongShape) {
  TypeRegistry reg;
  Encoder enc(reg);
  Buffer out;
  // The three calls cover a missing field, a string where A wants an integer, and an array with
  // one element instead of two.
  EXPECT_FALSE(enc.Encode(Inner(), Value(List{Value(int64_t{1})}), out));
  EXPECT_FALSE(enc.Encode(Inner(), Value(List{Value("x"), Value("y")}), out));
  EXPECT_FALSE(enc.Encode(Type::Array("[2]int", Type::Int(), 2), Value(List{Value(int64_t{1})}), out));
  // The failed calls sent nothing as far as the encoder is concerned: the next stream still
  // starts with the definition.
  Buffer good;
  ASSERT_TRUE(enc.Encode(Inner(), Value(List{Value(int64_t{1}), Value("y")}), good));
  Decoder dec;
  // The new decoder knows no types, so this succeeds only if `good` carries the definition of
  // Inner. Had a failed call marked it as sent, the value would have an unknown type id.
  auto back = dec.Decode(good, Inner());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->value, Value(List{Value(int64_t{1}), Value("y")}));
}

}  // namespace
}  // namespace common::typedvalue
