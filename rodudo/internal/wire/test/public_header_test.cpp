/*
 * Covers writing, measuring and parsing the public header that starts a packet. Most tests build a
 * header, compare the bytes from Write with fixed ones or their size with GetLength, and parse
 * them back. The sender's perspective matters throughout, because the same flag bits mean
 * different things from a client and from a server. The version matters too, since it sets the
 * byte order of the packet number.
 */
#include "rodudo/internal/wire/public_header.h"

#include <gtest/gtest.h>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo::wire {
namespace {

using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using Bytes = std::vector<uint8_t>;

// The version flag is set, so with the server's perspective this header stands for a version
// negotiation packet. Tests that want an ordinary server packet clear the flag first.
PublicHeader ClientHeader() {
  PublicHeader h;
  h.ConnectionID = 0x0102030405060708ULL;
  h.PathID = 3;
  h.VersionFlag = true;
  h.VersionNumber = protocol::VersionQuorvel;
  h.PacketNumber = 0x1234;
  h.PacketNumberLen = 2;
  return h;
}

// The first byte 0x19 joins 0x01 for the version, 0x08 for the full connection ID and 0x10 for a
// 2-byte packet number. The connection ID goes out lowest byte first, the packet number highest
// byte first. The length is 1 + 8 + 4 + 1 + 2 = 16, and without the version and with a 1-byte
// packet number 1 + 8 + 1 + 1 = 11.
TEST(PublicHeaderTest, ClientHeaderWorkedExample) {
  const PublicHeader h = ClientHeader();
  utils::Buffer b;
  ASSERT_TRUE(h.Write(b, protocol::VersionQuorvel, PerspectiveClient).has_value());
  EXPECT_EQ(b, (Bytes{0x19, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xBC, 0x02, 0x00, 0x00, 0x03, 0x12, 0x34}));
  EXPECT_EQ(*h.GetLength(PerspectiveClient), 16u);

  utils::ByteReader r(b);
  // An unknown version is enough here, because the packet names its own.
  auto p = ParsePublicHeader(r, PerspectiveClient, protocol::VersionUnknown);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(p->ConnectionID, h.ConnectionID);
  EXPECT_EQ(p->VersionNumber, protocol::VersionQuorvel);
  EXPECT_EQ(p->PathID, 3);
  EXPECT_EQ(p->PacketNumber, 0x1234u);
  EXPECT_EQ(p->PacketNumberLen, 2);
  EXPECT_TRUE(p->MultipathFlag);

  PublicHeader short_h = h;
  short_h.VersionFlag = false;
  short_h.PacketNumberLen = 1;
  short_h.PacketNumber = 0x34;
  utils::Buffer s;
  ASSERT_TRUE(short_h.Write(s, protocol::VersionQuorvel, PerspectiveClient).has_value());
  EXPECT_EQ(s, (Bytes{0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x03, 0x34}));
  EXPECT_EQ(*short_h.GetLength(PerspectiveClient), 11u);
}

TEST(PublicHeaderTest, PacketNumberByteOrderFollowsVersion) {
  struct Case {
    protocol::VersionNumber v;
    protocol::PacketNumberLen len;
    Bytes pn;
  } cases[] = {{protocol::Version39, 4, {0x00, 0x00, 0x12, 0x34}},
               {protocol::Version38, 4, {0x34, 0x12, 0x00, 0x00}},
               {protocol::Version37, 6, {0x34, 0x12, 0, 0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    PublicHeader h = ClientHeader();
    // Without the flag the packet doesn't name its version, so the parser has to be given the one
    // used for writing. With another version it could read the number in the wrong byte order.
    h.VersionFlag = false;
    h.PacketNumberLen = c.len;
    utils::Buffer b;
    ASSERT_TRUE(h.Write(b, c.v, PerspectiveServer).has_value());
    // The packet number is the last field of the header, so its bytes are the tail of the buffer.
    EXPECT_EQ(Bytes(b.end() - c.len, b.end()), c.pn);
    utils::ByteReader r(b);
    auto p = ParsePublicHeader(r, PerspectiveServer, c.v);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->PacketNumber, 0x1234u);
  }
}

TEST(PublicHeaderTest, ServerNonceAndVersionNegotiation) {
  PublicHeader h;
  h.ConnectionID = 42;
  h.PathID = 1;
  h.PacketNumberLen = 1;
  h.PacketNumber = 7;
  h.DiversificationNonce = Bytes(32, 0xAB);
  utils::Buffer b;
  ASSERT_TRUE(h.Write(b, protocol::Version39, PerspectiveServer).has_value());
  // 0x0C is 0x08 for the full connection ID plus 0x04 for the nonce; a 1-byte packet number adds
  // no bit.
  EXPECT_EQ(b[0], 0x0C);
  EXPECT_EQ(*h.GetLength(PerspectiveServer), b.size());
  utils::ByteReader r(b);
  auto p = ParsePublicHeader(r, PerspectiveServer, protocol::Version39);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->DiversificationNonce, h.DiversificationNonce);
  EXPECT_EQ(p->PacketNumber, 7u);

  // Flag 0x04 with the version flag from a server: no nonce, a version list follows.
  Bytes vn = {0x0D, 1, 0, 0, 0, 0, 0, 0, 0, 'Q', '0', '3', '9', 'Q', '0', '3', '8'};
  utils::ByteReader vr(vn);
  auto v = ParsePublicHeader(vr, PerspectiveServer, protocol::Version39);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->DiversificationNonce.empty());
  EXPECT_EQ(v->SupportedVersions, (std::vector<protocol::VersionNumber>{protocol::Version39, protocol::Version38}));
  // A negotiation packet has neither a path ID nor a packet number, so both fields keep 0.
  EXPECT_EQ(v->PathID, 0);
  EXPECT_EQ(v->PacketNumberLen, 0);
  // Tags take four bytes each, so a list of 7 bytes can't be split and the whole packet is
  // refused.
  vn.pop_back();  // 7 bytes of tags
  utils::ByteReader bad(vn);
  auto e = ParsePublicHeader(bad, PerspectiveServer, protocol::Version39);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), uint32_t(qerr::InvalidVersionNegotiationPacket));
  EXPECT_TRUE(e.error().Is(common::ErrorKind::kQuicCode));  // the bare code, no message
}

// A contradiction between the flags and a nonce of the wrong size are found before anything is
// written. The packet number length is only checked when its turn comes, so 1 + 8 + 4 + 1 = 14
// bytes are already in the buffer. That count relies on the two failed calls before it having left
// b empty.
TEST(PublicHeaderTest, WriteErrors) {
  PublicHeader both = ClientHeader();
  both.ResetFlag = true;
  utils::Buffer b;
  EXPECT_EQ(both.Write(b, protocol::Version39, PerspectiveClient).error().message(),
            "PublicHeader: Reset Flag and Version Flag should not be set at the same time");
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(both.GetLength(PerspectiveClient).has_value());

  PublicHeader nonce = ClientHeader();
  nonce.DiversificationNonce = Bytes(31);
  EXPECT_EQ(nonce.Write(b, protocol::Version39, PerspectiveServer).error().message(), "invalid diversification nonce length");
  EXPECT_TRUE(b.empty());

  PublicHeader nolen = ClientHeader();
  nolen.PacketNumberLen = 3;
  EXPECT_EQ(nolen.Write(b, protocol::Version39, PerspectiveClient).error().message(), "PublicHeader: PacketNumberLen not set");
  EXPECT_EQ(b.size(), 14u);  // the parts before the packet number stay
  EXPECT_EQ(nolen.GetLength(PerspectiveClient).error().message(), "StopWaitingFrame: PacketNumberLen not set");
  // From a server the version flag means negotiation, and GetLength has no answer for such a
  // packet.
  EXPECT_EQ(ClientHeader().GetLength(PerspectiveServer).error().message(),
            "PublicHeader: GetLength cannot be called for VersionNegotiation packets");
}

// A null error or detail and a code of 0 mean that this part is not compared. The "EOF" cases end
// inside one field after another: the connection ID, the nonce, the version, the path ID and the
// packet number. Without a version the parser gives up, as it can't know the byte order.
TEST(PublicHeaderTest, ParseErrors) {
  struct Case {
    const char* name;
    Bytes packet;
    protocol::Perspective sender;
    protocol::VersionNumber version;
    const char* error;
    uint32_t code;
    const char* detail = nullptr;  // the QuicError's message
  } cases[] = {
      {"empty", {}, PerspectiveClient, protocol::Version39, "EOF", 0},
      {"unknown version", {0x08, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, PerspectiveServer, protocol::VersionUnknown,
       "PublicHeader: Received a packet without version number, that we don't know the version for", 0},
      {"truncated id from client", {0x00, 0, 1}, PerspectiveClient, protocol::Version39, nullptr,
       qerr::InvalidPacketHeader, "receiving packets with truncated ConnectionID is not supported"},
      {"zero connection id", {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, PerspectiveServer, protocol::Version39, nullptr,
       qerr::InvalidPacketHeader, "connection ID cannot be 0"},
      {"short connection id", {0x08, 1, 2, 3}, PerspectiveServer, protocol::Version39, "EOF", 0},
      {"short nonce", {0x0C, 1, 0, 0, 0, 0, 0, 0, 0, 5, 5}, PerspectiveServer, protocol::Version39, "EOF", 0},
      {"short version", {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 'Q', '0'}, PerspectiveClient, protocol::Version39, "EOF", 0},
      {"no path id", {0x08, 1, 0, 0, 0, 0, 0, 0, 0}, PerspectiveServer, protocol::Version39, "EOF", 0},
      {"short packet number", {0x28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, PerspectiveServer, protocol::Version39, "EOF",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ByteReader r(c.packet);
    auto p = ParsePublicHeader(r, c.sender, c.version);
    ASSERT_FALSE(p.has_value());
    if (c.error) {
      EXPECT_EQ(p.error().message(), c.error);
    }
    if (c.code) {
      EXPECT_EQ(p.error().code(), c.code);
    }
    if (c.detail) {
      // Such an error carries a code, and its text is read through the conversion to a QuicError.
      EXPECT_EQ(qerr::ToQuicError(p.error()).Message(), c.detail);
    }
  }
  // A truncated connection ID from a server is fine.
  Bytes ok = {0x00, 2, 9};
  utils::ByteReader r(ok);
  auto p = ParsePublicHeader(r, PerspectiveServer, protocol::Version39);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->TruncateConnectionID);
  EXPECT_EQ(p->PacketNumber, 9u);
}

}  // namespace
}  // namespace rodudo::wire
