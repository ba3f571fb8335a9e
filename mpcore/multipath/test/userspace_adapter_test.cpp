// The user-space stack's dialer: its flow records become the client's flow metadata.
#include "mpcore/multipath/userspace_adapter.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/async/test/run.h"

namespace mpcore::multipath {
namespace {

using tunstack::metadata::Metadata;
using tunstack::metadata::Network;

// The 16 network-order bytes of an IPv6 text, in the form UserspaceMetadata gives for an unmapped
// IPv6 address; a text that doesn't parse throws.
std::vector<uint8_t> V6(const char* s) {
  auto b = asio::ip::make_address_v6(s).to_bytes();
  return {b.begin(), b.end()};
}

// Records each call's kind, metadata and token state; fails every call.
class RecordingHandler final : public tun::Handler {
 public:
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& md) override {
    // Recorded before the failure is returned, so a refused call still leaves its entry; the
    // token's state is sampled now, at the time of the call.
    calls.push_back({"tcp", md, cancel.Cancelled()});
    co_return common::Fail("instance not started");
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& md) override {
    calls.push_back({"udp", md, cancel.Cancelled()});
    co_return common::Fail("instance not started");
  }
  // One handler call as it arrived; `kind` tells Dial ("tcp") from DialUDP ("udp") independently
  // of md.Protocol.
  struct Call {
    std::string kind;
    rule::Metadata md;
    bool cancelled;
  };
  std::vector<Call> calls;
};

TEST(UserspaceDialerTest, FlowRecordsBecomeMetadataAndReachTheClient) {
  // Wrapped in an optional because the record's addresses may be absent, which the rows write as
  // std::nullopt.
  auto a = [](const char* s) { return std::optional(asio::ip::make_address(s)); };
  struct Case {
    const char* name;
    Metadata in;
    std::vector<uint8_t> src, dst;
    rule::IPProto proto;
  };
  const Case cases[] = {
      {"IPv4 TCP", {Network::kTCP, a("10.0.0.2"), a("10.0.0.1"), a("192.0.2.1"), 40000, 1, 443}, {10, 0, 0, 2},
       {192, 0, 2, 1}, rule::IPProto::kTcp},
      {"network 1 is UDP", {Network::kUDP, a("10.0.0.2"), std::nullopt, a("192.0.2.1"), 5353, 0, 53}, {10, 0, 0, 2},
       {192, 0, 2, 1}, rule::IPProto::kUdp},
      {"mapped IPv4 becomes 4 bytes",
       {Network::kTCP, a("::ffff:10.0.0.2"), std::nullopt, a("::ffff:192.0.2.1"), 1, 0, 80}, {10, 0, 0, 2},
       {192, 0, 2, 1}, rule::IPProto::kTcp},
      {"IPv6", {Network::kTCP, a("2001:db8::2"), std::nullopt, a("2001:db8::1"), 1, 0, 80}, V6("2001:db8::2"),
       V6("2001:db8::1"), rule::IPProto::kTcp},
      {"no destination: empty bytes, the client refuses it",
       {Network::kTCP, a("10.0.0.2"), std::nullopt, std::nullopt, 1, 0, 80}, {10, 0, 0, 2}, {},
       rule::IPProto::kTcp},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const auto md = UserspaceMetadata(c.in);
    EXPECT_EQ(md.Type, rule::NativeRuleType::kCustom);
    EXPECT_EQ(md.DstType, rule::DstKind::kUnset);
    EXPECT_EQ(md.SrcIP, c.src);
    EXPECT_EQ(md.DstIP, c.dst);
    EXPECT_EQ(md.SrcPort, c.in.src_port);
    EXPECT_EQ(md.DstPort, c.in.dst_port);
    EXPECT_EQ(md.Protocol, c.proto);
  }
}

TEST(UserspaceDialerTest, DialContextPassesTheTokenAndDialUDPUsesABackgroundOne) {
  asio::io_context io;
  RecordingHandler h;
  UserspaceDialer d(h);
  EXPECT_EQ(d.Addr(), "");
  EXPECT_EQ(d.Proto(), tunstack::proxy::proto::Proto::kDirect);
  Metadata tcp{Network::kTCP, asio::ip::make_address("10.0.0.2"), std::nullopt,
               asio::ip::make_address("192.0.2.1"), 1, 0, 443};
  // Only the network differs from the TCP record, so a different Protocol in the second call can
  // come from nothing else.
  Metadata udp = tcp;
  udp.network = Network::kUDP;
  // Cancelled before the dial, so that the handler seeing a cancelled token proves DialContext
  // passed on the caller's token and not a fresh one.
  common::async::CancelToken cancelled;
  cancelled.Cancel();
  auto r = common::async::testing::RunCo(io, d.DialContext(cancelled, tcp));
  ASSERT_FALSE(r.has_value());
  // The handler's own message must come through the dialer unchanged.
  EXPECT_EQ(r.error().message(), "instance not started");
  auto u = common::async::testing::RunCo(io, d.DialUDP(udp));
  ASSERT_FALSE(u.has_value());
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[0].kind, "tcp");
  EXPECT_TRUE(h.calls[0].cancelled);
  EXPECT_EQ(h.calls[1].kind, "udp");
  // DialUDP takes no token, so the cancelled one above must have no effect on it.
  EXPECT_FALSE(h.calls[1].cancelled);
  EXPECT_EQ(h.calls[1].md.Protocol, rule::IPProto::kUdp);
}

}  // namespace
}  // namespace mpcore::multipath
