/*
 * Checks how SOCKS5 address bytes become the metadata of a flow, and that malformed bytes are
 * refused before the instance is asked. Each table row gets its own fake instance, handler and
 * event loop. The fake fails every flow with a fixed text, so the error tells how far a row came:
 * that text means the address was accepted, any other that the handler refused it.
 */
#include "mpcore/multipath/adapters.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

namespace mpcore::multipath {
namespace {

using common::conn::Endpoint;

// The instance: records what it was asked and fails every flow.
class FakeInstance final : public tun::Handler {
 public:
  // One entry per call that got through; it stays empty when the handler refuses the address
  // itself.
  std::vector<rule::Metadata> asked;
  std::vector<bool> cancelled;
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken& cancel, const rule::Metadata& md) override {
    asked.push_back(md);
    cancelled.push_back(cancel.Cancelled());
    co_return common::Fail("instance not started");
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken& cancel, const rule::Metadata& md) override {
    asked.push_back(md);
    cancelled.push_back(cancel.Cancelled());
    co_return common::Fail("instance not started");
  }
};

TEST(Socks5HandlerTest, DestinationsBecomeMetadata) {
  const Endpoint client(asio::ip::make_address("10.0.0.2"), 40000);
  struct Case {
    std::string name;
    std::vector<uint8_t> addr;
    bool udp;
    std::string error;  // empty: handed to the instance
    rule::DstKind kind = rule::DstKind::kUnset;
    std::vector<uint8_t> dst = {};
    uint16_t port = 0;
  };
  // The bytes are a type, the address and a big-endian port: 0x01, 0xbb is 1 * 256 + 187 = 443.
  // Type 1 takes 4 address bytes, type 4 takes 16, and type 3 a length byte and that many
  // characters. The whole input must fit exactly: an IPv4 form has 7 bytes, so the rows with 6 and
  // 8 fail.
  const std::vector<Case> cases = {
      {"IPv4 CONNECT", {1, 192, 0, 2, 1, 0x01, 0xbb}, false, "instance not started", rule::DstKind::kIPv4,
       {192, 0, 2, 1}, 443},
      {"host name CONNECT", {3, 3, 'a', '.', 'b', 0, 80}, false, "instance not started", rule::DstKind::kName,
       {'a', '.', 'b'}, 80},
      {"IPv6 UDP", {4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, true, "instance not started",
       rule::DstKind::kIPv6, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53},
      {"empty", {}, false, "malformed SOCKS5 address"},
      {"unknown type", {2, 1, 2, 3, 4, 0, 80}, false, "malformed SOCKS5 address"},
      {"short IPv4", {1, 1, 2, 3, 0, 80}, true, "malformed SOCKS5 address"},
      {"trailing bytes", {1, 1, 2, 3, 4, 0, 80, 9}, false, "malformed SOCKS5 address"},
      {"empty name", {3, 0, 0, 80}, false, "malformed SOCKS5 address"},
      {"name longer than given", {3, 9, 'a', 0, 80}, false, "malformed SOCKS5 address"},
      {"no length byte", {3}, false, "malformed SOCKS5 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance instance;
    Socks5Handler handler(instance, common::async::CancelToken());
    asio::io_context ctx;
    std::string error;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      const socks5::Addr addr{c.addr};
      if (c.udp) {
        auto r = co_await handler.DialUDP(client, addr);
        if (!r) error = r.error().message();
      } else {
        auto r = co_await handler.Dial(client, addr);
        if (!r) error = r.error().message();
      }
    }, asio::detached);
    // Returns once the coroutine has ended, so the locals it captured by reference outlive it and
    // `error` is final.
    ctx.run();
    EXPECT_EQ(error, c.error);
    if (c.error != "instance not started") {
      EXPECT_TRUE(instance.asked.empty());
      continue;
    }
    // Fatal on a mismatch, because the next line reads the first entry.
    ASSERT_EQ(instance.asked.size(), 1u);
    const auto& md = instance.asked[0];
    EXPECT_EQ(md.Type, rule::NativeRuleType::kCustom);
    EXPECT_EQ(md.DstType, c.kind);
    // For a host name this field holds the characters of the name, not an address.
    EXPECT_EQ(md.DstIP, c.dst);
    EXPECT_EQ(md.DstPort, c.port);
    EXPECT_EQ(md.SrcIP, (std::vector<uint8_t>{10, 0, 0, 2}));
    EXPECT_EQ(md.SrcPort, 40000);
    EXPECT_EQ(md.Protocol, c.udp ? rule::IPProto::kUdp : rule::IPProto::kTcp);
  }
}

}  // namespace
}  // namespace mpcore::multipath
