/*
 * Tests the path of a link event from socket to parsed message. AppendLinkMessage builds datagrams
 * byte by byte; the parser gets them directly, and the reader gets one through a local socket
 * pair, so neither test needs a real link change. The last test opens the real netlink socket.
 */
#include "common/net/link_events.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/test/link_message_builder.h"

namespace common::net {
namespace {

using testing::AppendLinkMessage;

TEST(ParseLinkMessagesTest, TableOfDatagrams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::vector<LinkMessage> want;
    LinkParseCounts counts;
  };
  auto build = [](auto&& fill) {
    std::vector<uint8_t> d;
    fill(d);
    return d;
  };
  // The padding cases count on 4-byte alignment: 16 + 8 + 13 = 37 bytes take up 40, and the next
  // header is found only if the parser rounds up too. In the hand-written header the length reads
  // as 4 on a little-endian host, less than the 16-byte header itself. Three stray bytes hold no
  // header at all and raise no counter.
  const Case cases[] = {
      {.name = "link, new and deleted address",
       .datagram = build([](auto& d) {
         AppendLinkMessage(d, kNewLink, 3, 40);
         AppendLinkMessage(d, kNewAddr, 4, 13);
         AppendLinkMessage(d, kDelAddr, 5);
       }),
       .want = {{kNewLink, 3}, {kNewAddr, 4}, {kDelAddr, 5}},
       .counts = {}},
      {.name = "other types are skipped",
       .datagram = build([](auto& d) {
         AppendLinkMessage(d, 24, 1, 0, 12);  // RTM_NEWROUTE
         AppendLinkMessage(d, kNewAddr, 2);
       }),
       .want = {{kNewAddr, 2}},
       .counts = {.skipped_types = 1}},
      {.name = "a head too short is counted, the next message still read",
       .datagram = build([](auto& d) {
         // Heads of 4 and 6 bytes fall short of the 16 and 8 required, yet both lengths are valid,
         // so the parser can step over them.
         AppendLinkMessage(d, kNewLink, 7, 0, 4);
         AppendLinkMessage(d, kNewAddr, 8, 0, 6);
         AppendLinkMessage(d, kNewLink, 9);
       }),
       .want = {{kNewLink, 9}},
       .counts = {.short_heads = 2}},
      {.name = "a length beyond the datagram ends it",
       .datagram = build([](auto& d) {
         AppendLinkMessage(d, kNewLink, 1);
         AppendLinkMessage(d, kNewLink, 2);
         // The second message states 16 + 16 = 32 bytes but only 28 remain; the first is still
         // returned.
         d.resize(d.size() - 4);
       }),
       .want = {{kNewLink, 1}},
       .counts = {.malformed = 1}},
      {.name = "a length below the header ends it",
       .datagram = std::vector<uint8_t>{4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       .want = {},
       .counts = {.malformed = 1}},
      {.name = "a cut header is ignored", .datagram = std::vector<uint8_t>{1, 2, 3}, .want = {}, .counts = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkParseCounts counts;
    EXPECT_EQ(ParseLinkMessages(c.datagram, counts), c.want);
    EXPECT_EQ(counts.skipped_types, c.counts.skipped_types);
    EXPECT_EQ(counts.short_heads, c.counts.short_heads);
    EXPECT_EQ(counts.malformed, c.counts.malformed);
  }
}

// A datagram far over 2048 bytes, read whole from a socket and split into every message.
TEST(ReadLinkDatagramTest, ReadsLongDatagramsWhole) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
  std::vector<uint8_t> d;
  // Each message takes 16 + 16 + 300 = 332 bytes, 13280 in all, which is more than the reader's 8
  // KiB minimum and forces the buffer to grow.
  for (int i = 1; i <= 40; ++i) AppendLinkMessage(d, kNewLink, i, 300);
  ASSERT_GT(d.size(), 10000u);
  ASSERT_EQ(::send(sv[0], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  std::vector<uint8_t> got;
  Error err;
  ASSERT_EQ(ReadLinkDatagram(sv[1], got, &err), LinkReadStatus::kOk);
  EXPECT_EQ(got, d);
  LinkParseCounts counts;
  EXPECT_EQ(ParseLinkMessages(got, counts).size(), 40u);
  // The size peek must not leave the datagram queued: a second read finds nothing.
  EXPECT_EQ(ReadLinkDatagram(sv[1], got, &err), LinkReadStatus::kWouldBlock);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(OpenLinkEventSocketTest, OpensAndBinds) {
  auto fd = OpenLinkEventSocket();
  ASSERT_TRUE(fd) << fd.error().message();
  std::vector<uint8_t> buf;
  Error err;
  // Holds as long as no link or address changes between opening and reading.
  EXPECT_EQ(ReadLinkDatagram(*fd, buf, &err), LinkReadStatus::kWouldBlock);
  ::close(*fd);
}

}  // namespace
}  // namespace common::net
