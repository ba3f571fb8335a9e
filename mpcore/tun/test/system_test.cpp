// The stack over an in-memory device: echo replies, UDP entries through the Handler's packet
// connections and the replies they write back.
#include "mpcore/tun/system.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "common/async/channel.h"
#include "common/conn/pipe.h"
#include "common/testing/log_capture.h"
#include "mpcore/common/rawtcpip/packet.h"
#include "mpcore/tun/test/pcap_reader.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::tun {
namespace {

using namespace std::chrono_literals;
namespace rt = mpcore::rawtcpip;

// The ASSERT macros of gtest leave by a plain return, which a coroutine may not contain. This one
// records the failure and leaves by co_return, so it ends only the coroutine it stands in.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// Packets the test injects are read by the stack; packets the stack writes are collected.
class FakeTun final : public Tun {
 public:
  // 1024 slots are far more than a test here queues (51 packets at most), so TryOffer can be used
  // without waiting for the stack to read.
  FakeTun() : in(1024), out(1024) {}
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Suspends until a test injects a packet or Close closes the channel. The missing packet then
    // becomes a kClosed error, which is how the stack's read loop comes to its end.
    auto p = co_await in.Receive();
    if (!p) co_return common::Fail("file already closed", common::ErrorKind::kClosed);
    // A packet longer than the buffer is cut to the buffer's size.
    const size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    co_return n;
  }
  asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> pkt) override {
    // The span belongs to the caller, so the bytes are copied before they are queued for the test.
    std::vector<uint8_t> v(pkt.begin(), pkt.end());
    out.TryOffer(v);
    co_return pkt.size();
  }
  // Only the inbound side is closed, as that is the one the read loop waits on.
  void Close() override { in.Close(); }
  common::async::BoundedChannel<std::vector<uint8_t>> in, out;
};

// UDP dials get one end of an in-memory packet pipe; the test plays the far side.
class PipeHandler final : public Handler {
 public:
  explicit PipeHandler(asio::any_io_executor ex, Endpoint remote) : ex_(ex), remote_(remote) {}
  asio::awaitable<common::Result<std::unique_ptr<common::conn::StreamConn>>> Dial(
      const common::async::CancelToken&, const rule::Metadata&) override {
    // The tests in this file send echo requests and UDP, so a TCP dial has nothing to connect to.
    co_return common::Fail("no tcp here");
  }
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> DialUDP(
      const common::async::CancelToken&, const rule::Metadata& m) override {
    dials.push_back(m);
    // The local end goes to the stack. The far end stays in remotes, where a test reads what was
    // relayed and writes answers that appear to come from remote_. dials and remotes grow
    // together, so equal indexes belong to the same dial.
    auto [local, far] = common::conn::PacketPipe(ex_, Endpoint(), remote_);
    remotes.push_back(std::move(far));
    co_return std::move(local);
  }
  std::vector<rule::Metadata> dials;
  std::vector<std::unique_ptr<common::conn::PacketConn>> remotes;

 private:
  asio::any_io_executor ex_;
  Endpoint remote_;
};

// Headers take 20 + 8 = 28 bytes, so n = 4 gives a packet of 32. 0x45 is version 4 with a header
// of five words, and 17 is UDP. The UDP checksum stays zero, which in IPv4 means that none was
// computed. The header checksum must be set last, because it covers the lengths and addresses
// written before it.
std::vector<uint8_t> UdpPacket4(const char* src, uint16_t sport, const char* dst, uint16_t dport, size_t n) {
  std::vector<uint8_t> p(28 + n, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  rt::IPv4Packet ip(p);
  ip.SetSourceIP(asio::ip::make_address_v4(src).to_bytes());
  ip.SetDestinationIP(asio::ip::make_address_v4(dst).to_bytes());
  rt::UDPPacket u(std::span<uint8_t>(p).subspan(20));
  u.SetSourcePort(sport);
  u.SetDestinationPort(dport);
  u.SetLength(static_cast<uint16_t>(8 + n));
  ip.ResetChecksum();
  return p;
}

// The length field counts only what follows the 40-byte header: n = 10 gives 18 there and a packet
// of 58 bytes. IPv6 has no header checksum but requires the one of UDP, which comes last because
// it covers the addresses, ports and length.
std::vector<uint8_t> UdpPacket6(const char* src, uint16_t sport, const char* dst, uint16_t dport, size_t n) {
  std::vector<uint8_t> p(48 + n, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((8 + n) >> 8);
  p[5] = static_cast<uint8_t>(8 + n);
  p[6] = 17;
  p[7] = 64;
  rt::IPv6Packet ip(p);
  ip.SetSourceIP(asio::ip::make_address_v6(src).to_bytes());
  ip.SetDestinationIP(asio::ip::make_address_v6(dst).to_bytes());
  rt::UDPPacket u(std::span<uint8_t>(p).subspan(40));
  u.SetSourcePort(sport);
  u.SetDestinationPort(dport);
  u.SetLength(static_cast<uint16_t>(8 + n));
  u.ResetChecksum(ip.PseudoSum());
  return p;
}

// Builds and starts a complete stack whose device and handler the test controls. The stack holds
// only a raw pointer to handler, so stack is declared after it and is destroyed first.
struct StackFixture {
  StackFixture(asio::io_context& ctx, Endpoint remote, size_t max_sources = 4096)
      : tun(std::make_shared<FakeTun>()), handler(ctx.get_executor(), remote) {
    StackOptions o;
    o.Tun = tun;
    o.Handler = &handler;
    // A loopback prefix, so the listener can bind without a device address.
    o.Inet4Prefixes = {*Prefix::Parse("127.0.0.1/30")};
    o.MaxUDPSources = max_sources;
    o.UDPTimeout = 5s;
    auto s = System::New(ctx.get_executor(), std::move(o));
    EXPECT_TRUE(s);
    stack = std::move(*s);
    EXPECT_TRUE(stack->Start());
  }
  ~StackFixture() {
    // Both calls are needed: closing the stack ends its listeners and UDP entries, but the read
    // loop ends only with the device.
    stack->Close();
    tun->Close();
  }
  std::shared_ptr<FakeTun> tun;
  PipeHandler handler;
  std::unique_ptr<System> stack;
};

// Runs a coroutine as the body of a test on a one-thread context, so the body and the stack's
// tasks take turns and share state without locks. The stack may still have timers and reads
// pending when the body finishes, and ctx.stop() makes run() return in spite of them. If the work
// runs out while the body is still suspended, run() returns with done false and the test fails.
void RunAsync(const std::function<asio::awaitable<void>(asio::io_context&)>& body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await body(ctx);
    done = true;
    ctx.stop();
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(done);
}

TEST(SystemTest, NewDerivesAddressesAndRefusesBadPrefixes) {
  asio::io_context ctx;
  auto tun = std::make_shared<FakeTun>();
  PipeHandler h(ctx.get_executor(), {});
  struct Case {
    const char* name;
    std::vector<const char*> v4, v6;
    std::string error;
  } cases[] = {
      {"/30", {"198.18.0.1/30"}, {}, ""},
      {"/32", {"198.18.0.1/32"}, {}, "need one more IPv4 address in first prefix for system stack"},
      {"/128", {}, {"fd00::1/128"}, "need one more IPv6 address in first prefix for system stack"},
      {"none", {}, {}, "missing interface address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackOptions o;
    o.Tun = tun;
    o.Handler = &h;
    for (auto p : c.v4) o.Inet4Prefixes.push_back(*Prefix::Parse(p));
    for (auto p : c.v6) o.Inet6Prefixes.push_back(*Prefix::Parse(p));
    auto s = System::New(ctx.get_executor(), o);
    if (c.error.empty()) {
      ASSERT_TRUE(s);
      // The prefix's own address becomes the server, the next one the stack's address, and .3, the
      // last of the /30, the broadcast address. A /32 or /128 has no next address, hence the
      // errors above.
      EXPECT_EQ((*s)->Addrs().inet4_server.to_string(), "198.18.0.1");
      EXPECT_EQ((*s)->Addrs().inet4_address.to_string(), "198.18.0.2");
      EXPECT_EQ((*s)->Addrs().broadcast.to_string(), "198.18.0.3");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(SystemTest, EchoRequestAnsweredThroughDevice) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    StackFixture f(ctx, {});
    auto pk = testing::ReadPcap("echo.pcap");
    f.tun->in.TryOffer(pk[0]);
    // Waiting here hands the thread to the stack, whose read loop then takes the queued request
    // and writes the reply.
    auto out = co_await f.tun->out.Receive();
    CO_ASSERT(out);
    EXPECT_EQ(*out, pk[1]);
  });
}

TEST(SystemTest, UdpRepliesOfIpv4AndIpv6Clients) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    // The far side answers from [2001:db8::53]:53 although the client wrote to [2001:db8::7]:53:
    // the reply carries the address it came from.
    StackFixture f(ctx, Endpoint(asio::ip::make_address("2001:db8::53"), 53));
    f.tun->in.TryOffer(UdpPacket6("fd00::5", 5353, "2001:db8::7", 53, 10));
    auto want6 = testing::ReadPcap("udp_reply6.pcap")[0];
    asio::steady_timer t(ctx);
    // The dial happens in a task of the stack, so the test has to poll for it. Each timer wait
    // gives up the single thread; a loop that never suspended would keep the stack from running.
    while (f.handler.remotes.empty()) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::vector<uint8_t> buf(2048);
    auto got = co_await f.handler.remotes[0]->ReadFrom(buf);
    CO_ASSERT(got);
    EXPECT_EQ(got->bytes, 10u);
    std::vector<uint8_t> data(100);
    // The bytes 0 to 99 are the payload expected by the fixture, which the reply must match byte
    // for byte.
    for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
    (void)co_await f.handler.remotes[0]->WriteTo(data, {});
    auto out = co_await f.tun->out.Receive();
    CO_ASSERT(out);
    // 40 bytes of IPv6 header, 8 of UDP and 100 of payload.
    EXPECT_EQ(out->size(), 148u);
    EXPECT_EQ(*out, want6);

    const auto& m = f.handler.dials[0];
    EXPECT_EQ(m.Protocol, rule::IPProto::kUdp);
    EXPECT_EQ(m.SrcPort, 5353);
    EXPECT_EQ(m.DstPort, 53);
    // Sixteen bytes show that the destination was passed on as an IPv6 address.
    EXPECT_EQ(m.DstIP.size(), 16u);
  });
}

TEST(SystemTest, UdpSourcesAreBounded) {
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    StackFixture f(ctx, Endpoint(asio::ip::make_address("192.0.2.53"), 53), /*max_sources=*/1);
    f.tun->in.TryOffer(UdpPacket4("10.0.0.5", 1000, "192.0.2.53", 53, 4));
    f.tun->in.TryOffer(UdpPacket4("10.0.0.5", 1000, "192.0.2.54", 53, 4));  // same source: same entry
    f.tun->in.TryOffer(UdpPacket4("10.0.0.6", 1000, "192.0.2.53", 53, 4));  // one source too many
    asio::steady_timer t(ctx);
    // The third packet is queued last, so its drop shows that the stack has gone through all
    // three.
    while (f.stack->Counters().udp_sources_dropped == 0) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(f.handler.dials.size(), 1u);
    std::vector<uint8_t> buf(2048);
    // Both datagrams come out of the one connection although they were sent to different hosts,
    // because entries are kept per client source.
    for (int i = 0; i < 2; ++i) {
      auto got = co_await f.handler.remotes[0]->ReadFrom(buf);
      CO_ASSERT(got);
    }
    std::vector<uint8_t> data(100, 7);
    (void)co_await f.handler.remotes[0]->WriteTo(data, {});
    auto out = co_await f.tun->out.Receive();
    CO_ASSERT(out);
    // 20 bytes of IPv4 header, 8 of UDP and 100 of payload.
    EXPECT_EQ(out->size(), 128u);
    rt::IPv4Packet ip(*out);
    EXPECT_EQ(ip.TotalLen(), 128);
    EXPECT_EQ(ip.TimeToLive(), 64);
    EXPECT_EQ(rt::Checksum(0, std::span<const uint8_t>(*out).first(20)), (std::array<uint8_t, 2>{0, 0}));
  });
}

// A burst of datagrams from new sources beyond the bound: each is dropped and counted, but the
// log gets one warning for the burst, not one per datagram.
TEST(SystemTest, DropsAtTheUdpSourceBoundWarnOncePerSecond) {
  common::testing::LogCapture log("system-bound");
  ASSERT_TRUE(log.ok());
  RunAsync([](asio::io_context& ctx) -> asio::awaitable<void> {
    StackFixture f(ctx, Endpoint(asio::ip::make_address("192.0.2.53"), 53), /*max_sources=*/1);
    f.tun->in.TryOffer(UdpPacket4("10.0.0.5", 1000, "192.0.2.53", 53, 4));
    for (int i = 0; i < 50; ++i) {
      const std::string src = "10.0.1." + std::to_string(i + 1);
      f.tun->in.TryOffer(UdpPacket4(src.c_str(), 1000, "192.0.2.53", 53, 4));
    }
    asio::steady_timer t(ctx);
    // Waits for the whole burst to be counted, so that the log is examined only after every drop.
    while (f.stack->Counters().udp_sources_dropped < 50) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(f.handler.dials.size(), 1u);
  });
  const std::string text = log.Text();
  size_t warnings = 0;
  // Searching on from at + 1 steps past the match just found; from at itself, find would return
  // the same place forever.
  for (size_t at = text.find("UDP sources relayed already"); at != std::string::npos;
       at = text.find("UDP sources relayed already", at + 1))
    ++warnings;
  // The burst takes well under a second; a loaded machine may stretch it over one boundary.
  EXPECT_GE(warnings, 1u) << text;
  EXPECT_LE(warnings, 2u) << text;
  // The first warning has no silenced ones before it, so its count must be 0.
  EXPECT_NE(text.find("(0 more since the last warning)"), std::string::npos) << text;
}

}  // namespace
}  // namespace mpcore::tun
