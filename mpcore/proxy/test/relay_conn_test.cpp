/*
 * Checks how the two ends of a relayed connection agree on a small header in front of the data.
 * The device side (OutboundConn) sends the header before its first payload, and the gateway side
 * (InboundConn) parses it before handing out payload; datagram flows skip it. Some tests join both
 * ends with an in-memory pipe, while others put one end on a Recorder that holds the raw writes
 * and feeds canned reads. The parser table depends on the process-wide block-private switch, so it
 * sets the switch for each case and turns it on again at the end.
 */
#include "mpcore/proxy/relay_conn.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/async/test/run.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

namespace mpcore::proxy {
namespace {

using common::async::testing::RunCo;
using testing::Bytes;
using testing::Ep;
using testing::PipeConnection;
using testing::Recorder;
using testing::RecordingConnection;

struct Pair {
  std::unique_ptr<PipeConnection> device;
  std::unique_ptr<PipeConnection> gateway;
};
Pair Pipes(asio::io_context& io) {
  auto [a, b] = common::conn::StreamPipe(io.get_executor(), 1 << 20, Ep("10.9.0.1", 1000), Ep("203.0.113.1", 443));
  return {std::make_unique<PipeConnection>(std::move(a)), std::make_unique<PipeConnection>(std::move(b))};
}

TEST(RelayConnTest, TcpBytesCrossIntactAndAreCounted) {
  asio::io_context io;
  auto [dev, gw] = Pipes(io);
  OutboundConn out(std::move(dev), Target{Network::kTcp, Ep("192.0.2.10", 443)}, ConnType::kStream);
  InboundConn in(std::move(gw), InboundOptions{.sessionID = 77});
  Bytes data(100'000);
  // The pattern repeats after 256 bytes, since 7 is odd, and the read size of 3000 is not a
  // multiple of 256, so a lost or swapped chunk changes the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto got = RunCo(io, [&]() -> asio::awaitable<Bytes> {
    EXPECT_TRUE((co_await out.WriteHeader()).has_value());
    EXPECT_TRUE(out.header_sent());
    auto w = co_await out.Write(data);
    EXPECT_TRUE(w.ok());
    // Ends only the device-to-gateway direction; the loop below needs that end to stop, and the
    // reply further down still uses the other direction.
    EXPECT_TRUE(out.CloseWrite().has_value());
    Bytes all;
    Bytes buf(3000);
    for (;;) {
      auto r = co_await in.Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(common::ErrorKind::kEndOfInput));
        break;
      }
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    auto back = co_await in.Write(std::span<const uint8_t>(data).first(10));
    EXPECT_TRUE(back.ok());
    auto r = co_await out.Read(buf);
    EXPECT_EQ(r.value_or(0), 10u);
    co_return all;
  }());
  EXPECT_EQ(got, data);
  EXPECT_TRUE(in.header_parsed());
  EXPECT_EQ(in.command(), 1);
  EXPECT_EQ(in.target(), (Target{Network::kTcp, Ep("192.0.2.10", 443)}));
  // The 12 header bytes are version, command, address type, 4 address bytes, 2 port bytes, option
  // count and CR LF: 1+1+1+4+2+1+2. The sender counts them, the receiver does not.
  EXPECT_EQ(out.Sent(), 12u + data.size());
  EXPECT_EQ(in.GetTotalRxBytes(), data.size());  // the header is not counted
  EXPECT_EQ(in.GetTotalTxBytes(), 10u);
  EXPECT_EQ(out.Recv(), 10u);
  EXPECT_EQ(in.GetPathStats().at(1).TotalRxBytes, 7u);
  EXPECT_EQ(in.conn_id(), 4u);
  EXPECT_EQ(out.RemoteAddr(), Ep("203.0.113.1", 443));
}

TEST(RelayConnTest, ControlStreamHeaderGoesOutWithTheFirstWrite) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  OutboundConn out(std::make_unique<RecordingConnection>(rec), Target{Network::kTcp, Ep("0.0.0.0", 0)},
                   ConnType::kStream, /*control=*/true);
  RunCo(io, [&]() -> asio::awaitable<int> {
    // Two writes must leave three records, because the header goes out once, as a write of its
    // own, ahead of the first payload.
    const Bytes a = {1, 2}, b = {3};
    (void)co_await out.Write(a);
    (void)co_await out.Write(b);
    co_return 0;
  }());
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[0], (Bytes{0x00, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0A}));
  EXPECT_EQ(rec->writes[1], (Bytes{1, 2}));
  EXPECT_EQ(out.Sent(), 15u);
}

TEST(RelayConnTest, AFailedHeaderStaysUnsentAndIsTriedAgain) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  rec->fail_writes = true;
  OutboundConn out(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, Ep("2001:db8::1", 53)},
                   ConnType::kStream);
  // The temporary Bytes lives until the end of the full expression, so it outlasts the coroutine,
  // which RunCo finishes before it returns.
  auto first = RunCo(io, out.Write(Bytes{9}));
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.bytes, 0u);
  EXPECT_EQ(first.error->message(), "write header failed: broken pipe");
  EXPECT_FALSE(out.header_sent());
  EXPECT_EQ(out.Sent(), 0u);
  rec->fail_writes = false;
  auto second = RunCo(io, out.Write(Bytes{9}));
  EXPECT_TRUE(second.ok());
  // The failed attempt left no record, so the two entries are the retried header and its payload.
  ASSERT_EQ(rec->writes.size(), 2u);
  // An IPv6 address takes 16 bytes instead of 4, so the header grows from 12 to 24.
  EXPECT_EQ(rec->writes[0].size(), 24u);
  EXPECT_EQ(rec->writes[0][1], 3);  // UDP
  EXPECT_EQ(rec->writes[0][2], 4);  // IPv6
}

TEST(RelayConnTest, DatagramFlowsCarryNoHeader) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  rec->reads.push_back(Bytes{5, 6, 7});
  OutboundConn out(std::make_unique<RecordingConnection>(rec), Target{Network::kUdp, Ep("192.0.2.1", 53)},
                   ConnType::kDatagram);
  RunCo(io, out.Write(Bytes{1}));
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0], Bytes{1});
  auto rec2 = std::make_shared<Recorder>();
  rec2->reads.push_back(Bytes{5, 6, 7});
  InboundConn in(std::make_unique<RecordingConnection>(rec2), InboundOptions{.connType = ConnType::kDatagram});
  Bytes buf(10);
  auto r = RunCo(io, in.Read(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3u);
  EXPECT_FALSE(in.header_parsed());
}

TEST(ParseHeaderTest, Headers) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool block;
    std::string error;  // empty: parses
    Target target;
    uint8_t command;
  };
  const Bytes v4 = {0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x01, 0xBB};
  auto with = [&](Bytes tail) { return testing::Concat({v4, tail}); };
  // After the port comes an option count, then each option as type, length and value: 02, 01 03
  // abc, 02 00 holds two options. A field that gets no bytes at all fails with EOF, and one cut
  // short, such as 2 of 4 address bytes, with unexpected EOF. Failing cases leave target and
  // command out, as the loop does not compare them.
  const Case cases[] = {
      {"plain", with({0x00, 0x0D, 0x0A}), true, "", {Network::kTcp, Ep("192.0.2.10", 443)}, 1},
      {"two options ignored", with({0x02, 0x01, 0x03, 'a', 'b', 'c', 0x02, 0x00, 0x0D, 0x0A}), true, "",
       {Network::kTcp, Ep("192.0.2.10", 443)}, 1},
      {"UDP over IPv6",
       {0x00, 0x03, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x35, 0x00, 0x0D, 0x0A},
       true, "", {Network::kUdp, Ep("2001:db8::1", 53)}, 3},
      {"control", {0x00, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0A}, true, "", {Network::kTcp, Ep("0.0.0.0", 0)}, 5},
      {"version 1", {0x01, 0x01}, true, "unsupported version: 1"},
      {"address type 3", {0x00, 0x01, 0x03}, true, "unsupport address type"},
      {"blocked", {0x00, 0x01, 0x01, 10, 0, 0, 1, 0, 80, 0, 0x0D, 0x0A}, true, "blocked ip: [10 0 0 1]"},
      {"not blocked with the switch off", {0x00, 0x01, 0x01, 10, 0, 0, 1, 0, 80, 0, 0x0D, 0x0A}, false, "",
       {Network::kTcp, Ep("10.0.0.1", 80)}, 1},
      {"loopback blocked", {0x00, 0x01, 0x01, 127, 0, 0, 1, 0, 80, 0, 0x0D, 0x0A}, true, "blocked ip: [127 0 0 1]"},
      {"end mark not CR LF", with({0x00, 0x0A, 0x0D}), true, "read CRLF failed: end mark is [10 13], not CR LF"},
      {"end after the port", v4, true, "read opt failed: EOF"},
      {"empty stream", {}, true, "read version failed: EOF"},
      {"end inside the address", {0x00, 0x01, 0x01, 1, 2}, true, "read ipv4 failed: unexpected EOF"},
      {"end inside an option value", with({0x01, 0x01, 0x05, 'a'}), true, "read tlv value failed: unexpected EOF"},
      {"end before the option length", with({0x01, 0x01}), true, "read tlv length failed: EOF"},
      {"end inside the end mark", with({0x00, 0x0D}), true, "read CRLF failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBlockPrivate(c.block);
    asio::io_context io;
    auto rec = std::make_shared<Recorder>();
    rec->reads.push_back(c.bytes);
    InboundConn in(std::make_unique<RecordingConnection>(rec), InboundOptions{});
    auto r = RunCo(io, in.ParseHeader());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(in.header_parsed());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(in.target(), c.target);
    EXPECT_EQ(in.command(), c.command);
  }
  // The switch outlives this test, and the next one expects a loopback address to be blocked.
  SetBlockPrivate(true);
}

TEST(ParseHeaderTest, ReadWrapsItsErrorAndTheDecoderRunsFirst) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>();
  rec->reads.push_back(Bytes{0x02});
  InboundConn bad(std::make_unique<RecordingConnection>(rec), InboundOptions{});
  Bytes buf(10);
  auto r = RunCo(io, bad.Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse header failed: unsupported version: 2");

  // A gateway that decodes obfuscated addresses tests the decoded one.
  auto rec2 = std::make_shared<Recorder>();
  rec2->reads.push_back(Bytes{0x00, 0x01, 0x01, 8, 8, 8, 8, 0, 80, 0, 0x0D, 0x0A});
  InboundConn in(std::make_unique<RecordingConnection>(rec2),
                 InboundOptions{.decoder = [](ipcidr::IP& ip) -> common::Result<void> {
                   ip.bytes = {127, 0, 0, 1};
                   ip.len = 4;
                   return {};
                 }});
  auto h = RunCo(io, in.ParseHeader());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "blocked ip: [127 0 0 1]");
  EXPECT_TRUE(in.HandleOpt(1, Bytes{1}).has_value());
}

// A write deadline in the past fails writes but leaves a waiting read alone.
TEST(RelayConnTest, WriteDeadlineDoesNotWakeARead) {
  asio::io_context io;
  auto [dev, gw] = Pipes(io);
  OutboundConn out(std::move(dev), Target{Network::kTcp, Ep("192.0.2.10", 443)}, ConnType::kStream);
  InboundConn in(std::move(gw), InboundOptions{});
  std::optional<common::Result<size_t>> read;
  Bytes buf(16);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { read = co_await out.Read(buf); }, asio::detached);
  testing::Settle(io);
  ASSERT_FALSE(read.has_value());
  out.SetWriteDeadline(common::MonoTime::now() - std::chrono::seconds(1));
  testing::Settle(io);
  EXPECT_FALSE(read.has_value());
  // This first write also has to send the header, and it must fail with a time-out rather than
  // wait.
  auto w = testing::Step(io, out.Write(Bytes{1}));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->error && common::conn::IsTimeout(*w->error));
  EXPECT_FALSE(read.has_value());
  (void)testing::Step(io, in.Write(Bytes{4, 2}));
  // The gateway can answer although no header has reached it, and its 2 bytes complete the read
  // that was pending all along.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value_or(0), 2u);
  in.Close();
  in.Close();  // a second Close does nothing more
}

}  // namespace
}  // namespace mpcore::proxy
