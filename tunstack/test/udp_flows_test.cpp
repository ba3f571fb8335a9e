/*
 * Tests the table that sorts incoming datagrams into flows, one for each pair of client and
 * destination, and hands every new flow to a callback as a packet connection. The fixture plays
 * both sides: Send delivers datagrams from a chosen client port, opened connections collect in
 * conns in order, and reply packets collect in out. Limits, queued bytes, closing and replies are
 * judged by the delivery results and the counters. Deliver and Close are called directly; the
 * io_context runs only for reads and writes.
 */
#include "tunstack/core/nat/udp_flows.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tunstack/core/nat/datagram.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tunstack::core::nat {
namespace {

using ::common::conn::Endpoint;
using ::common::conn::PacketConn;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

struct Fixture {
  explicit Fixture(UdpFlowsConfig config) {
    // Both callbacks capture this, so a Fixture must stay at the address where it was built.
    flows = UdpFlows::New(
        io.get_executor(), config,
        [this](std::vector<uint8_t> p) {
          out.push_back(std::move(p));
          return true;
        },
        [this](std::unique_ptr<PacketConn> c, Endpoint, Endpoint) { conns.push_back(std::move(c)); });
  }
  UdpFlows::Delivery Send(uint16_t port, size_t bytes) {
    std::vector<uint8_t> d(bytes, 'd');
    return flows->Deliver(Ep("10.0.0.5", port), Ep("192.0.2.1", 53), d);
  }
  // Reads one datagram of connection `i`: its size, or the error text.
  std::string Read(size_t i, size_t buf_size = 65535) {
    std::string r;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(buf_size);
      // A deadline of now still lets a queued datagram be read, while an empty queue gives
      // "deadline exceeded" instead of waiting without end.
      conns[i]->SetReadDeadline(::common::MonoTime::now());
      auto x = co_await conns[i]->ReadFrom(buf);
      r = x ? std::to_string(x->bytes) + " from " + x->from.ToString() : x.error().message();
    }, asio::detached);
    // Finishes the coroutine before returning, which keeps its references to r, i and buf_size
    // valid. run() leaves the context stopped when it runs out of work, so without restart() the
    // next Read would do nothing.
    io.run();
    io.restart();
    return r;
  }
  // Declared first and so destroyed last, after the connections and flows that use its executor.
  asio::io_context io;
  std::shared_ptr<UdpFlows> flows;
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::unique_ptr<PacketConn>> conns;
};

using D = UdpFlows::Delivery;

TEST(UdpFlowsTest, LimitsOfFlowsAndQueues) {
  struct Case {
    const char* name;
    UdpFlowsConfig config;
    std::vector<std::pair<uint16_t, size_t>> sends;  // client port, bytes
    std::vector<D> want;
  };
  // The datagram that opens a flow counts towards its queue, so a queue of 2 drops the third. In
  // the last case 60 + 40 fills the 100 bytes exactly; one byte more is dropped both for a new
  // pair and for an open one. The flow limit refuses new pairs only.
  const Case cases[] = {
      {"a pair's datagrams share one flow", {}, {{1, 10}, {1, 10}, {2, 10}}, {D::kOpened, D::kQueued, D::kOpened}},
      {"flows beyond the limit", {.max_flows = 1}, {{1, 10}, {2, 10}, {1, 10}}, {D::kOpened, D::kRefused, D::kQueued}},
      {"a full flow queue", {.queue_datagrams = 2}, {{1, 1}, {1, 1}, {1, 1}, {2, 1}},
       {D::kOpened, D::kQueued, D::kDropped, D::kOpened}},
      {"bytes of all flows", {.max_queued_bytes = 100}, {{1, 60}, {2, 40}, {3, 1}, {1, 1}},
       {D::kOpened, D::kOpened, D::kDropped, D::kDropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.config);
    std::vector<D> got;
    for (auto [port, bytes] : c.sends) got.push_back(f.Send(port, bytes));
    EXPECT_EQ(got, c.want);
  }
}

TEST(UdpFlowsTest, ReadsCloseAndQueuedBytes) {
  Fixture f({});
  ASSERT_EQ(f.Send(1, 3000), D::kOpened);
  ASSERT_EQ(f.Send(1, 70), D::kQueued);
  EXPECT_EQ(f.flows->QueuedBytes(), 3070u);
  EXPECT_EQ(f.Read(0, 100), "short buffer") << "a datagram larger than the buffer stays queued";
  EXPECT_EQ(f.Read(0), "3000 from 10.0.0.5:1");
  EXPECT_EQ(f.flows->QueuedBytes(), 70u);
  EXPECT_EQ(f.Read(0), "70 from 10.0.0.5:1");
  EXPECT_EQ(f.Read(0), "deadline exceeded");

  // Closing a connection frees its pair and its queued bytes; the pair's next datagram opens a
  // new flow.
  ASSERT_EQ(f.Send(1, 50), D::kQueued);
  f.conns[0]->Close();
  EXPECT_EQ(f.flows->QueuedBytes(), 0u);
  EXPECT_EQ(f.flows->Flows(), 0u);
  // This flow's connection becomes conns[1]; the closed one keeps its place at conns[0].
  EXPECT_EQ(f.Send(1, 5), D::kOpened);

  // Closing the flows ends every connection and drops later datagrams.
  f.flows->Close();
  // The 5 bytes of the last Send were still queued, yet the read reports the closing and not the
  // data.
  EXPECT_EQ(f.Read(1), "use of closed connection");
  EXPECT_EQ(f.Send(1, 5), D::kDropped);
  EXPECT_EQ(f.flows->QueuedBytes(), 0u);
}

TEST(UdpFlowsTest, RepliesGoFromTheDestinationToTheClient) {
  Fixture f({.ttl = 33});
  ASSERT_EQ(f.Send(7, 1), D::kOpened);
  std::vector<std::string> results;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> ok(100, 'r');
    auto a = co_await f.conns[0]->WriteTo(ok, Ep("198.51.100.1", 9));
    results.push_back(a ? std::to_string(*a) : a.error().message());
    // One byte more than an IPv4 UDP datagram can carry; the write has to fail without putting a
    // packet into out.
    std::vector<uint8_t> big(kMaxUdpPayload4 + 1);
    auto b = co_await f.conns[0]->WriteTo(big, {});
    results.push_back(b ? std::to_string(*b) : b.error().message());
    f.flows->Close();
    auto c = co_await f.conns[0]->WriteTo(ok, {});
    results.push_back(c ? std::to_string(*c) : c.error().message());
  }, asio::detached);
  f.io.run();
  EXPECT_EQ(results, (std::vector<std::string>{"100", "message too long", "use of closed connection"}));
  ASSERT_EQ(f.out.size(), 1u);
  auto info = ReadPacket(f.out[0]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, Ep("192.0.2.1", 53));
  EXPECT_EQ(info->destination, Ep("10.0.0.5", 7)) << "whatever address the writer names";
  // Byte 8 of an IPv4 header is the TTL, here the configured 33.
  EXPECT_EQ(f.out[0][8], 33);
  // Of the three writes only the first counts: the second was too long and the third came after
  // Close.
  EXPECT_EQ(f.flows->RepliesSent(), 1u);
}

}  // namespace
}  // namespace tunstack::core::nat
