/*
 * Pins down the tags and names of versions, the choice between two version lists, the size steps
 * of packet numbers, the encryption level names and the drawing of connection IDs. The table tests
 * run each row through the functions and compare with literal values, so a change in the wire
 * format shows up here.
 */
#include "rodudo/internal/protocol/protocol.h"

#include <gtest/gtest.h>

namespace rodudo::protocol {
namespace {

TEST(VersionTest, TagsRoundTrip) {
  struct Case {
    VersionNumber version;
    uint32_t tag;
    const char* name;
  } const cases[] = {
      {VersionQuorvel, 0x000002BC, "Quorvel version"},  // bytes BC 02 00 00
      {39, 0x39333051, "39"},                           // bytes 51 30 33 39: Q039
      {512, 0x32313551, "512"},                         // Q512
      {101, 0x31303151, "TLS dev version (WIP)"},
      {37, 0x37333051, "37"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, since the expectations below are shared by all
    // rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionNumberToTag(c.version), c.tag);
    EXPECT_EQ(VersionTagToNumber(c.tag), c.version);
    EXPECT_EQ(VersionString(c.version), c.name);
  }
  EXPECT_EQ(VersionString(0), "whatever");
  EXPECT_EQ(VersionString(-1), "unsupported");
  EXPECT_EQ(VersionString(-2), "unknown");
  // 40 has no name of its own, so the default branch prints the number.
  EXPECT_EQ(VersionString(40), "40");
  EXPECT_TRUE(UsesTLS(101));
  EXPECT_FALSE(UsesTLS(39));
}

TEST(VersionTest, ChooseSupportedVersionPrefersOurOrder) {
  const auto& ours = SupportedVersions();
  ASSERT_EQ(ours.front(), VersionQuorvel);
  // The peer puts 39 first, yet VersionQuorvel must win because it leads our list.
  const std::vector<VersionNumber> peer1 = {39, VersionQuorvel};
  const std::vector<VersionNumber> peer2 = {40};
  EXPECT_EQ(ChooseSupportedVersion(ours, peer1), VersionQuorvel);
  EXPECT_EQ(ChooseSupportedVersion(ours, peer2), VersionUnsupported);
  EXPECT_TRUE(IsSupportedVersion(ours, 38));
  EXPECT_FALSE(IsSupportedVersion(ours, VersionTLS));
}

TEST(PacketNumberLengthTest, ShortestEncoding) {
  // Rows sit on both sides of each step: 0xFF still fits one byte, 0x100 needs two.
  struct Case {
    PacketNumber pn;
    PacketNumberLen len;
  } const cases[] = {
      {0, 1}, {0xFF, 1}, {0x100, 2}, {0xFFFF, 2}, {0x10000, 4}, {0xFFFFFFFF, 4}, {0x100000000, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPacketNumberLength(c.pn), c.len) << c.pn;
}

TEST(EncryptionLevelTest, Names) {
  // EncryptionUnspecified has no case in the switch and takes the default text.
  EXPECT_EQ(String(EncryptionUnspecified), "unknown");
  EXPECT_EQ(String(EncryptionUnencrypted), "unencrypted");
  EXPECT_EQ(String(EncryptionSecure), "encrypted (not forward-secure)");
  EXPECT_EQ(String(EncryptionForwardSecure), "forward-secure");
  EXPECT_EQ(String(EncryptionDisabled), "disable-encryption");
}

TEST(ConnectionIDTest, GeneratesDistinctIDs) {
  auto a = utils::GenerateConnectionID();
  auto b = utils::GenerateConnectionID();
  // Must stop the test on failure, because the next line dereferences both results. Two random
  // 64-bit values coincide with a chance of about 1 in 2^64.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace rodudo::protocol
