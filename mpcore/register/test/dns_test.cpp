/*
 * Checks the DNS query builder, the reply parser and the resolv.conf reader on fixed bytes and
 * text, with no socket. The replies are put together from a header with its question and from
 * ready-made records, so a case differs from a good reply in just the part it is about. Two
 * outcomes are kept apart: a reply that doesn't belong to the query or carries an error code is an
 * error, while a damaged record section still gives the addresses read before the damage.
 */
#include "mpcore/register/dns.h"

#include <gtest/gtest.h>

#include "common/testing/bytes.h"

namespace mpcore::reg {
namespace {

using common::testing::Bytes;
using common::testing::Cat;
using common::testing::Hex;

// The header is the ID, the flag for recursion and a count of one question. The name follows as
// labels with a length byte in front, ended by a zero, then type 1 (A) and class 1 (IN).
TEST(DnsQuery, BytesOfTheQuery) {
  auto q = BuildDnsQuery("reg.example", 0xAAAA);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, Hex("AAAA 0100 0001 0000 0000 0000"
                    "03 726567 07 6578616d706c65 00 0001 0001"));
}

TEST(DnsQuery, RefusesNamesThatCannotBeWritten) {
  // DNS allows 63 bytes in a label, so 64 is the first length to be refused.
  const std::string long_label(64, 'a');
  for (const std::string& host : std::vector<std::string>{"", "a..b", ".a", "a.", long_label + ".x", "sp ace.x", std::string(254, 'a')}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(BuildDnsQuery(host, 1));
  }
}

// The reply header for ID 0x1234 with QR and RD set, RCODE `rcode`, one question and `an` answers,
// followed by the question for reg.example.
Bytes Header(int an, int rcode = 0, int id = 0x1234) {
  // The ID goes out high byte first. The RCODE shares its byte with the 0x80 flag, so rcode 3
  // gives 0x83. `an` is just the claimed count; the caller adds the records and may add fewer.
  return Cat({Bytes{uint8_t(id >> 8), uint8_t(id), 0x81, uint8_t(0x80 | rcode), 0, 1, 0, uint8_t(an), 0, 0, 0, 0},
              Hex("03 726567 07 6578616d706c65 00 0001 0001")});
}
// C00C points back to offset 12, where the question's name starts right after the header. With
// type, class, TTL, length and four address bytes a record is 16 bytes.
Bytes A(int a, int b, int c, int d) { return Cat({Hex("C00C 0001 0001 0000003C 0004"), Bytes{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}}); }
Bytes Cname20() { return Cat({Hex("C00C 0005 0001 0000003C 0014"), Bytes(20, 3)}); }

TEST(DnsAnswer, WalksTheRecords) {
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<std::string> want;
    const char* error = nullptr;
  };
  const Bytes full = Cat({Header(2), A(192, 0, 2, 1), A(192, 0, 2, 2)});
  // The claimed count is an upper limit, not a promise: Header(5) with one record gives that one
  // address. Cutting two bytes off `full` leaves the second address half there, so just the first
  // is returned.
  const Case cases[] = {
      {.name = "two addresses in order", .reply = full, .want = {"192.0.2.1", "192.0.2.2"}},
      {.name = "type 5 with 20 bytes ahead of an address",
       .reply = Cat({Header(2), Cname20(), A(198, 51, 100, 7)}), .want = {"198.51.100.7"}},
      {.name = "type 5 alone gives nothing", .reply = Cat({Header(1), Cname20()}), .want = {}},
      {.name = "more records claimed than sent", .reply = Cat({Header(5), A(192, 0, 2, 1)}), .want = {"192.0.2.1"}},
      {.name = "a record cut short ends the walk",
       .reply = Bytes(full.begin(), full.end() - 2), .want = {"192.0.2.1"}},
      {.name = "owner name written as labels",
       .reply = Cat({Header(1), Hex("03 726567 07 6578616d706c65 00 0001 0001 0000003C 0004 0A000001")}),
       .want = {"10.0.0.1"}},
      {.name = "A with 16 data bytes is stepped over",
       .reply = Cat({Header(2), Hex("C00C 0001 0001 0000003C 0010"), Bytes(16, 1), A(192, 0, 2, 9)}),
       .want = {"192.0.2.9"}},
      {.name = "owner label running past the end", .reply = Cat({Header(1), Hex("3F 6161")}), .want = {}},
      {.name = "rcode 3", .reply = Header(0, 3), .error = "dns server answered rcode 3"},
      {.name = "other ID", .reply = Cat({Header(1, 0, 0x4321), A(1, 2, 3, 4)}),
       .error = "dns reply does not match the query"},
      {.name = "not a reply (QR clear)",
       .reply = Cat({Hex("1234 0100 0001 0001 0000 0000 03 726567 07 6578616d706c65 00 0001 0001"), A(1, 2, 3, 4)}),
       .error = "dns reply does not match the query"},
      {.name = "another question",
       .reply = Cat({Hex("1234 8180 0001 0001 0000 0000 03 726567 07 6578616d706c66 00 0001 0001"), A(1, 2, 3, 4)}),
       .error = "dns reply does not match the query"},
      {.name = "short header", .reply = Hex("1234 8180"), .error = "dns reply does not match the query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query name is in another case than the name in the replies, so matching the question
    // must ignore case.
    auto got = ParseDnsAnswer(c.reply, "REG.example", 0x1234);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DnsAnswer, ReadsOnlyTheFirst512Bytes) {
  // The whole reply would be 29 + 40 * 16 = 669 bytes. Record 30 ends at 509 and record 31 would
  // end at 525, past the limit.
  Bytes reply = Header(40);
  for (int i = 0; i < 40; ++i) reply = Cat({reply, A(10, 0, 0, i)});
  auto got = ParseDnsAnswer(reply, "reg.example", 0x1234);
  ASSERT_TRUE(got);
  // 29 header and question bytes, then 16 bytes a record: 30 records fit in 512.
  EXPECT_EQ(got->size(), 30u);
}

TEST(ResolvConf, NameServers) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  // The address is the first word after the key, parted by a space or a tab; what follows it is
  // dropped.
  const Case cases[] = {
      {"two servers in order", "nameserver 10.0.0.1\nnameserver\t10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
      {"no address and commented lines add nothing", "nameserver\n# nameserver 10.0.0.9\n;nameserver 1.1.1.1\n", {}},
      {"other keys are ignored", "search example\noptions ndots:2\nnameserver 10.0.0.3 extra\n", {"10.0.0.3"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseResolvConf(c.text), c.want);
  }
}

}  // namespace
}  // namespace mpcore::reg
