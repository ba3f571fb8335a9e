/*
 * Checks when a flow's connection ends itself because the direct switches no longer fit the way
 * the flow was sent. Each table case opens a Conn or PacketConn over one end of an in-memory pipe
 * and writes once while the switch still equals the flow's own way. It then changes the Switches
 * object shared with the connection and looks at the next operation, where an ended flow shows up
 * as a timeout error. Stream and packet flows run through the same table, so both are held to one
 * rule.
 */
#include "mpcore/multipath/flow_conn.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <string>

#include "common/conn/pipe.h"

namespace mpcore::multipath {
namespace {

using common::conn::Endpoint;
using rule::SpeedMode;

// The test keeps a shared_ptr to the object it hands to the connection, so a plain store to a
// member changes what a live flow sees.
struct Switches final : FlowSwitches {
  std::atomic<bool> tcp{false}, udp{false}, mpm{false};
  bool TcpDirect() const override { return tcp; }
  bool UdpDirect() const override { return udp; }
  bool Mpm() const override { return mpm; }
};

// Runs `body` on a fresh io_context until no work is left. A body that stays suspended with
// nothing pending, or that throws (asio::detached drops the exception), leaves `done` false, and
// the assertion then fails the test instead of letting it pass unnoticed.
void RunAsync(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(done);
}

struct Case {
  std::string name;
  SpeedMode mode;
  bool direct;   // how the flow went
  bool now;      // the switch after UpdateTCPDirect / UpdateUDPDirect
  bool mpm;
  bool ends;     // the next operation fails with a timeout
};

// The flow ends when its mode is Global, Mpm is off and the switch differs from `direct`. Rows one
// and two differ in either direction and end; the others each break one condition: equal values,
// another mode, or Mpm on.
const std::vector<Case> kCases = {
    {"Global relayed, switch turned on", SpeedMode::kGlobal, false, true, false, true},
    {"Global direct, switch turned off", SpeedMode::kGlobal, true, false, false, true},
    {"Global relayed, switch unchanged", SpeedMode::kGlobal, false, false, false, false},
    {"Bonding relayed, switch turned on", SpeedMode::kBonding, false, true, false, false},
    {"Redundant relayed, switch turned on", SpeedMode::kRedundant, false, true, false, false},
    {"Global with Mpm on", SpeedMode::kGlobal, false, true, true, false},
};

TEST(FlowConnTest, StreamEndsWhenTcpDirectNoLongerFits) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto sw = std::make_shared<Switches>();
      sw->tcp = c.direct;
      auto pair = common::conn::StreamPipe(ctx.get_executor());
      Conn conn(c.mode, c.direct, sw, std::move(pair.first));
      const uint8_t hello[] = {'h', 'i'};
      EXPECT_TRUE((co_await conn.Write(hello)).ok());  // fits: passes
      sw->tcp = c.now;
      sw->mpm = c.mpm;
      auto w = co_await conn.Write(hello);
      EXPECT_EQ(!w.ok() && common::conn::IsTimeout(*w.error), c.ends);
      uint8_t buf[8];
      if (c.ends) {
        auto r = co_await conn.Read(buf);  // and every later operation
        EXPECT_TRUE(!r && common::conn::IsTimeout(r.error()));
      }
      EXPECT_EQ(conn.speed_mode(), c.mode);
      EXPECT_EQ(conn.direct(), c.direct);
    });
  }
}

TEST(FlowConnTest, PacketFlowEndsWhenUdpDirectNoLongerFits) {
  const Endpoint a(asio::ip::make_address("10.0.0.1"), 1000), b(asio::ip::make_address("10.0.0.2"), 2000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto sw = std::make_shared<Switches>();
      sw->udp = c.direct;
      sw->tcp = !c.direct;  // the TCP switch plays no part for packet flows
      auto pair = common::conn::PacketPipe(ctx.get_executor(), a, b);
      PacketConn conn(c.mode, c.direct, sw, std::move(pair.first));
      const uint8_t ping[] = {1, 2, 3};
      EXPECT_TRUE((co_await conn.WriteTo(ping, b)).has_value());
      sw->udp = c.now;
      sw->mpm = c.mpm;
      auto w = co_await conn.WriteTo(ping, b);
      EXPECT_EQ(!w && common::conn::IsTimeout(w.error()), c.ends);
      if (c.ends) {
        uint8_t buf[8];
        auto r = co_await conn.ReadFrom(buf);
        EXPECT_TRUE(!r && common::conn::IsTimeout(r.error()));
      } else {
        // The peer end writes as `a`, the address the flow's own end was given, so the datagram
        // arrives at `conn`.
        EXPECT_TRUE((co_await pair.second->WriteTo(ping, a)).has_value());
        uint8_t buf[8];
        auto r = co_await conn.ReadFrom(buf);  // the peer's reply is still delivered
        EXPECT_TRUE(r.has_value());
      }
    });
  }
}

// A DNS flow sent direct by DNSDirect while the UDP switch is off keeps working: the switch did not
// choose its way, so the difference between the two never ends it.
TEST(FlowConnTest, ADnsDirectFlowIsNotEndedByTheUdpSwitch) {
  const Endpoint a(asio::ip::make_address("10.0.0.1"), 1000), b(asio::ip::make_address("10.0.0.2"), 53);
  RunAsync([&](asio::io_context& ctx) -> asio::awaitable<void> {
    // The UDP switch starts off while the flow is direct, so the first round already has the
    // mismatch that ends an ordinary Global flow. The rounds go through mismatch, match and
    // mismatch again.
    auto sw = std::make_shared<Switches>();
    auto pair = common::conn::PacketPipe(ctx.get_executor(), a, b);
    PacketConn conn(SpeedMode::kGlobal, true, sw, std::move(pair.first), /*follows_switch=*/false);
    const uint8_t query[] = {0x42, 0x42};
    for (bool udp : {false, true, false}) {
      SCOPED_TRACE(udp);
      sw->udp = udp;
      EXPECT_TRUE((co_await conn.WriteTo(query, b)).has_value());
      EXPECT_TRUE((co_await pair.second->WriteTo(query, a)).has_value());
      uint8_t buf[8];
      EXPECT_TRUE((co_await conn.ReadFrom(buf)).has_value());
    }
    EXPECT_TRUE(conn.direct());
  });
}

}  // namespace
}  // namespace mpcore::multipath
