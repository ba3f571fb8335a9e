/*
 * Checks the sniffers against messages assembled byte by byte. Small builders write the wire
 * formats: Header, Name and Answer combine into DNS replies, and ServerName feeds ClientHello for
 * TLS records. Most tests walk a table in which an empty error text means success, and many
 * failing cases are a valid message with one byte changed or removed, so a single check is
 * exercised. Offsets in the DNS cases rely on the 12-byte header, which puts the question name at
 * offset 12.
 */
#include "mpcore/common/sniff/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpcore::sniff {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the high byte first, the order Be16 reads: 3 becomes 0x00 0x03.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Each label gets its length byte and a zero byte ends the name, so {"a", "b"} takes five bytes.
Bytes Name(std::initializer_list<std::string_view> labels) {
  Bytes b;
  for (auto l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// A reply header: flags byte 2 and 3, one question, `answers` answers.
Bytes Header(uint8_t flags2, uint8_t flags3, uint16_t questions, uint16_t answers) {
  // The first two bytes are a message id that the parser does not look at. With the four counts
  // the header comes to 12 bytes.
  Bytes b = {0x12, 0x34, flags2, flags3};
  Put16(b, questions);
  Put16(b, answers);
  Put16(b, 0);
  Put16(b, 0);
  return b;
}

// owner is raw wire bytes, not text, so a test can pass a full name, a pointer, or labels ending
// in a pointer. The data length is taken from data and therefore matches it.
void Answer(Bytes& b, const Bytes& owner, uint16_t type, const Bytes& data) {
  b.insert(b.end(), owner.begin(), owner.end());
  Put16(b, type);
  Put16(b, 1);
  b.insert(b.end(), {0, 0, 0, 60});
  Put16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

// www.example.com with a CNAME to cdn.example.net and two A answers.
Bytes CnameReply() {
  // The question name fills offsets 12 to 28 and its type and class end at 33, where the first
  // answer starts. The CNAME answer takes 2 + 10 + 17 bytes and each A answer 2 + 10 + 4, so the
  // reply is 94 bytes long.
  Bytes m = Header(0x81, 0x80, 1, 3);
  Bytes q = Name({"www", "example", "com"});
  m.insert(m.end(), q.begin(), q.end());
  Put16(m, 1);
  Put16(m, 1);
  // A pointer to offset 12, the question name, used as the owner of all three answers.
  const Bytes ptr = {0xC0, 12};
  Answer(m, ptr, 5, Name({"cdn", "example", "net"}));
  Answer(m, ptr, 1, {192, 0, 2, 1});
  Answer(m, ptr, 1, {192, 0, 2, 2});
  return m;
}

TEST(SniffDNSReplyTest, Replies) {
  struct Case {
    const char* name;
    Bytes msg;
    std::string error;  // prefix of the error text; empty: success
    std::string domain;
    std::vector<Bytes> ips;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "CNAME then two A answers", .msg = CnameReply(), .domain = "www.example.com",
                   .ips = {{192, 0, 2, 1}, {192, 0, 2, 2}}});
  {
    Bytes m = CnameReply();
    // Clears the top bit of the flags byte, which marks a reply.
    m[2] = 0x01;
    cases.push_back({.name = "a query", .msg = m, .error = "not a DNS reply"});
  }
  {
    Bytes m = CnameReply();
    // The low four bits become 3, a response code other than 0.
    m[3] = 0x83;
    cases.push_back({.name = "NXDOMAIN", .msg = m, .error = "no answer"});
  }
  {
    Bytes m = CnameReply();
    // Byte 5 is the low half of the question count.
    m[5] = 2;
    cases.push_back({.name = "two questions", .msg = m, .error = "question count is not 1"});
  }
  // Every byte has the reply bit set, yet the length check comes first and decides the result.
  cases.push_back({.name = "11 bytes", .msg = Bytes(11, 0x80), .error = "not enough data to sniff"});
  {
    // The message ends right after the question name. With an answer count of 0 the loop does not
    // run, so nothing beyond the name is read.
    Bytes m = Header(0x81, 0x80, 1, 0);
    Bytes q = Name({"a", "b"});
    m.insert(m.end(), q.begin(), q.end());
    cases.push_back({.name = "no answers", .msg = m, .domain = "a.b"});
  }
  {
    Bytes m = CnameReply();
    // The last answer still announces four data bytes, but its data starts at offset 90 of a
    // message now 93 bytes long.
    m.pop_back();
    cases.push_back({.name = "last answer cut short", .msg = m, .error = "SniffDNSReply panic: "});
  }
  {
    // "www" + pointer to "example.com" written earlier is impossible at offset 12, so the question
    // is written as labels ending in a pointer to an answer-like name placed... before it: put the
    // suffix into the header's unused bytes is not possible either; instead test an answer owner
    // name made of a label and a pointer to the question.
    Bytes m = Header(0x81, 0x80, 1, 1);
    Bytes q = Name({"example", "com"});
    m.insert(m.end(), q.begin(), q.end());
    Put16(m, 1);
    Put16(m, 1);
    // The owner starts at offset 29, so its pointer to 12 goes backwards. Parsing must resume
    // right after the two pointer bytes, at 35, for the AAAA data to be found.
    Bytes owner = {3, 'w', 'w', 'w', 0xC0, 12};
    Answer(m, owner, 28, Bytes(16, 0x20));
    cases.push_back({.name = "owner name of label and pointer is skipped as a name", .msg = m,
                     .domain = "example.com", .ips = {Bytes(16, 0x20)}});
  }
  {
    Bytes m = Header(0x81, 0x80, 1, 2);
    Bytes q = Name({"a", "b"});
    m.insert(m.end(), q.begin(), q.end());
    Put16(m, 1);
    Put16(m, 1);
    // Both lengths are consistent with the message, so the answers are stepped over without an
    // error and the address list stays empty.
    Answer(m, {0xC0, 12}, 1, {1, 2, 3});           // A with 3 bytes: skipped
    Answer(m, {0xC0, 12}, 28, {1, 2, 3, 4});       // AAAA with 4 bytes: skipped
    cases.push_back({.name = "A and AAAA of the wrong length are skipped", .msg = m, .domain = "a.b"});
  }
  {
    Bytes m = Header(0x81, 0x80, 1, 0);
    m.insert(m.end(), {0xC0, 12});  // the question points at itself
    cases.push_back({.name = "pointer loop", .msg = m, .error = "SniffDNSReply panic: "});
  }
  {
    Bytes m = Header(0x81, 0x80, 1, 1);
    Bytes q = Name({"a", "b"});
    m.insert(m.end(), q.begin(), q.end());
    Put16(m, 1);
    Put16(m, 1);
    // Equals 21: 12 header bytes, 5 for the name and 4 for type and class. The first pointer leads
    // to 23, which is not before 21, so parsing stops there and never reaches the second one.
    const size_t at = m.size();
    // An owner name whose pointer leads forward to a pointer leading back to the first.
    m.insert(m.end(), {0xC0, static_cast<uint8_t>(at + 2), 0xC0, static_cast<uint8_t>(at)});
    cases.push_back({.name = "forward pointer", .msg = m, .error = "SniffDNSReply panic: "});
  }
  {
    Bytes m = Header(0x81, 0x80, 1, 0);
    // Each label adds 61 to a count that starts at 1: four labels give 245, and the fifth reaches
    // 306 and fails.
    for (int i = 0; i < 5; ++i) {
      m.push_back(60);
      m.insert(m.end(), 60, 'x');
    }
    m.push_back(0);
    cases.push_back({.name = "name over 255 bytes", .msg = m, .error = "SniffDNSReply panic: "});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffDNSReply(c.msg);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, because the text after the panic prefix varies with
      // offsets and counts.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, c.domain);
    EXPECT_EQ(r->ips, c.ips);
  }
}

TEST(SniffDNSReplyTest, AddressesAreCopies) {
  Bytes m = CnameReply();
  auto r = SniffDNSReply(m);
  ASSERT_TRUE(r.has_value());
  // Overwrites the message after parsing; an address that still referred to its bytes would now
  // read as zeros.
  std::fill(m.begin(), m.end(), 0);
  EXPECT_EQ(r->ips[0], (Bytes{192, 0, 2, 1}));
}

TEST(ParseDomainNameTest, LabelsFollowedByAPointerJoinWithADot) {
  // Offset 0: "example.com"; offset 13: "www" + pointer to 0.
  Bytes m = Name({"example", "com"});
  // The "Www" label takes offsets 13 to 16 and the pointer 17 and 18, so next is 19. The extra
  // 0xFF makes the message 20 bytes long, which tells next apart from the message size. The
  // capital W shows that case is kept.
  m.insert(m.end(), {3, 'W', 'w', 'w', 0xC0, 0x00, 0xFF});
  auto r = ParseDomainName(m, 13);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->name, "Www.example.com");
  EXPECT_EQ(r->next, 19u);
}

TEST(SniffHTTPTest, MethodsAndHosts) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
    std::string host;
  };
  // Lines end in "\r\n" in some cases and in a bare "\n" in others, since the parser accepts both.
  // "POST" passes the method check but has no line after it, so it fails for lack of a host.
  const Case cases[] = {
      {.name = "GE", .data = "GE", .error = "not enough data to sniff"},
      {.name = "POST alone has no host", .data = "POST", .error = "not enough data to sniff"},
      {.name = "pos is shorter than post", .data = "pos", .error = "not enough data to sniff"},
      {.name = "xyz", .data = "xyz", .error = "not an HTTP method"},
      {.name = "host with port, lowered", .data = "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", .host = "example.com"},
      {.name = "no host line", .data = "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", .error = "not enough data to sniff"},
      {.name = "blank before the colon", .data = "GET / HTTP/1.1\r\nHost : a.example\r\n\r\n", .error = "not enough data to sniff"},
      {.name = "later host wins", .data = "get / HTTP/1.1\nhost: a\nHOST: b\n", .host = "b"},
      {.name = "stops at the empty line", .data = "GET / HTTP/1.1\nX: y\n\nHost: late\n", .error = "not enough data to sniff"},
      {.name = "bracketed IPv6 with port", .data = "GET / HTTP/1.1\nHost: [2001:DB8::1]:443\n", .host = "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffHTTP(Str(c.data));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->Protocol(), "http1");
  }
  // Confirms that the "POST" error in the table comes from the missing host and not from the
  // method check.
  EXPECT_TRUE(BeginWithHTTPMethod(Str("POST")).has_value());
}

// A TLS record holding a ClientHello with the given extensions.
Bytes ClientHello(const Bytes& extensions, size_t session_id = 32) {
  // Message type, a three-byte length left at zero, and the version. With the 32 random bytes they
  // put the session id length at offset 38, where ReadClientHello looks for it.
  Bytes hs = {1, 0, 0, 0, 3, 3};
  hs.insert(hs.end(), 32, 0xAA);  // random
  hs.push_back(static_cast<uint8_t>(session_id));
  hs.insert(hs.end(), session_id, 0xBB);
  // Four bytes of cipher suites, which is two suites; the single compression method comes after
  // them.
  Put16(hs, 4);
  hs.insert(hs.end(), {0x13, 0x01, 0x13, 0x02});
  hs.push_back(1);
  hs.push_back(0);
  Put16(hs, static_cast<uint16_t>(extensions.size()));
  hs.insert(hs.end(), extensions.begin(), extensions.end());
  Bytes rec = {22, 3, 1};
  Put16(rec, static_cast<uint16_t>(hs.size()));
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// The three lengths nest: for "a.example" the name has 9 bytes, the list 12 with the entry's type
// and length, and the extension 14 with the list's own length.
Bytes ServerName(std::string_view name) {
  Bytes e;
  Put16(e, 0);
  Put16(e, static_cast<uint16_t>(name.size() + 5));
  Put16(e, static_cast<uint16_t>(name.size() + 3));
  e.push_back(0);
  Put16(e, static_cast<uint16_t>(name.size()));
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

TEST(SniffTLSTest, ServerNames) {
  Bytes other = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};  // ec_point_formats
  // The server name is placed second, so the parser has to step over another extension to find it.
  Bytes with_sni = other;
  Bytes sni = ServerName("a.example");
  with_sni.insert(with_sni.end(), sni.begin(), sni.end());
  Bytes dotted = ServerName("a.example.");
  Bytes cut = ClientHello(with_sni);
  // The record still announces 105 bytes while only 104 follow its header.
  cut.pop_back();
  Bytes bad_ext_len = ClientHello(with_sni);
  bad_ext_len.push_back(0);
  // Byte 4 is the low half of the record length and goes from 105 to 106. The record is complete
  // again, so the failure comes from the extensions: 24 bytes announced, 25 present.
  bad_ext_len[4]++;  // the record grows by the byte, the extensions length does not
  struct Case {
    const char* name;
    Bytes data;
    std::string error;
    std::string host;
  };
  // The 33-byte session id case is laid out consistently, so only the limit of 32 rejects it. The
  // {23, 3, 3, 0, 0} case has the five bytes a record header needs and fails on its first byte.
  const Case cases[] = {
      {.name = "server name", .data = ClientHello(with_sni), .host = "a.example"},
      {.name = "name ending in a dot", .data = ClientHello(dotted), .error = "not client hello"},
      {.name = "no server name extension", .data = ClientHello(other), .error = "not TLS header"},
      {.name = "record longer than the data", .data = cut, .error = "not enough data to sniff"},
      {.name = "extensions length off", .data = bad_ext_len, .error = "not client hello"},
      {.name = "not a handshake", .data = {23, 3, 3, 0, 0}, .error = "not TLS header"},
      {.name = "four bytes", .data = {22, 3, 1, 0}, .error = "not enough data to sniff"},
      {.name = "session id over 32", .data = ClientHello(with_sni, 33), .error = "not enough data to sniff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffTLS(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->version, 22);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->Protocol(), "https");
  }
}

TEST(SniffTCPTest, HttpThenTlsElseUnknown) {
  auto http = SniffTCP(Str("GET / HTTP/1.1\r\nHost: h.example\r\n\r\n"));
  ASSERT_TRUE(http.has_value());
  // Compares version and host together through the defaulted operator.
  EXPECT_EQ(*http, (SniffHeader{1, "h.example"}));
  auto tls = SniffTCP(ClientHello(ServerName("t.example")));
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(*tls, (SniffHeader{22, "t.example"}));
  // The first byte begins no method and is not 22, so both sniffers refuse the data and their own
  // errors give way to the common one.
  auto bin = SniffTCP(Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  ASSERT_FALSE(bin.has_value());
  EXPECT_EQ(bin.error(), ErrUnknownContent());
  EXPECT_EQ(SniffHeader{}.Protocol(), "unknown");
}

}  // namespace
}  // namespace mpcore::sniff
