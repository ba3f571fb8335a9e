// g++ 12 reports the frame allocator of asio coroutines as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mpcore/proxy/relay_server.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/async/test/run.h"
#include "common/conn/pipe.h"
#include "mpcore/common/bytespool/bytespool.h"
#include "mpcore/plugin/toa/proxy_v2.h"
#include "mpcore/proxy/address.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/settings.h"
#include "mpcore/proxy/test/test_connections.h"

namespace mpcore::proxy {
namespace {

using namespace std::chrono_literals;
using common::conn::StreamConn;
using testing::Ep;
using testing::PipeConnection;
using Bytes = std::vector<uint8_t>;

// An outbound whose targets are in-memory pipes; the test holds the target ends.
class PipeProxies final : public Proxies {
 public:
  explicit PipeProxies(asio::io_context& io) : io_(io) {}
  // The attempt is recorded before the refusal, so the dialed list also counts dials that failed.
  asio::awaitable<common::Result<std::unique_ptr<StreamConn>>> Dial(common::conn::Endpoint target) override {
    dialed.push_back(target);
    if (refuse) co_return common::Fail("connection refused");
    // The gateway gets end a, whose remote address is the dialled target; the test keeps end b and
    // plays the target with it.
    auto [a, b] = common::conn::StreamPipe(io_.get_executor(), 4096, Ep("203.0.113.1", 50000), target);
    targets.push_back(std::move(b));
    // A structured binding is not moved implicitly on return, hence the explicit move of the
    // unique_ptr.
    co_return std::move(a);
  }
  // Packets the gateway sends arrive at the test's end; the test's replies come from `udpPeer`.
  asio::awaitable<common::Result<std::unique_ptr<common::conn::PacketConn>>> ListenUDP(asio::ip::address) override {
    if (refuse) co_return common::Fail("no socket");
    auto [a, b] = common::conn::PacketPipe(io_.get_executor(), Ep("203.0.113.1", 40001), udpPeer);
    udpTargets.push_back(std::move(b));
    co_return std::move(a);
  }
  int GetProxyType() const override { return type; }

  int type = 0;
  bool refuse = false;
  std::vector<common::conn::Endpoint> dialed;
  std::vector<std::unique_ptr<StreamConn>> targets;
  common::conn::Endpoint udpPeer = Ep("203.0.113.5", 53);
  // Entries are only appended, and the pointers keep each connection at a fixed address, so a
  // reference taken from back() stays valid when the vector grows.
  std::vector<std::unique_ptr<common::conn::PacketConn>> udpTargets;

 private:
  asio::io_context& io_;
};

void RunCo(asio::io_context& io, asio::awaitable<void> body) {
  common::async::testing::RunCo(io, [](asio::awaitable<void> b) -> asio::awaitable<int> {
    co_await std::move(b);
    co_return 0;
  }(std::move(body)));
}

// A read error of any kind ends the loop, so it returns the bytes received up to a half-close, a
// close or a failure.
asio::awaitable<Bytes> ReadAll(StreamConn& c) {
  Bytes out;
  Bytes buf(512);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// All flows share this session, so their records pile up in one list and tests compare its size
// before and after a flow.
constexpr uint64_t kSession = 0x77;

// Fixture that runs a real RelayServer on in-memory pipes. Open and OpenFlow start a HandleConn
// coroutine and return the device's end; the server dials through proxies_ or direct_, which hand
// the target ends to the test. Nothing runs until a test drives io_ through RunCo, so state read
// between runs does not change underneath it. The hooks set in Build note control sessions and
// reports in members of the fixture.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest()
      : proxies_(std::make_shared<PipeProxies>(io_)),
        direct_(std::make_shared<PipeProxies>(io_)),
        blacklist_(std::make_shared<IPBlacklist>()) {
    SetBlockPrivate(true);
    Build(60s);
  }
  // Replaces the server, so it has to run before a flow opens: the flow coroutines keep running
  // inside the server object they started on.
  void Build(common::Duration udpIdle, std::vector<uint8_t> sign = {}) {
    RelayServerOptions o;
    o.udpIdle = udpIdle;
    o.sign = std::move(sign);
    // Short, because the silent-stream test waits this time out for real.
    o.headerTimeout = 50ms;
    o.getProxies = [this](uint64_t) { return proxies_; };
    // Taking the stream by shared_ptr keeps it alive until this coroutine ends; the control test
    // then expects the device's read to fail.
    o.controlHook = [this](uint64_t id, std::shared_ptr<StreamConn> c) -> asio::awaitable<void> {
      controlSessions_.push_back(id);
      Bytes buf(16);
      auto n = co_await c->Read(buf);  // the control stream's first bytes reach the hook
      if (n) controlBytes_.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    };
    o.tables = &tables_;
    // Each reading differs from the last (1000, 1001, ...), so equal create and close times in a
    // record mean that one reading served for both.
    o.unixNow = [this] { return now_++; };
    o.report = [this](uint64_t id, std::string_view network, const common::conn::Endpoint& src,
                      const common::conn::Endpoint& dst, std::string_view domain) {
      // The views are copied into strings, because a string_view does not own its text and the
      // report is read after the call.
      reports_.push_back(Report{id, std::string(network), src, dst, std::string(domain)});
    };
    o.t2Blacklist = blacklist_;
    o.direct = direct_;
    server_ = std::make_unique<RelayServer>(std::move(o));
  }
  // Block-private and DNS sniffing are process-wide settings that tests here change, so both are
  // put back for the next test.
  ~RelayServerTest() override {
    SetBlockPrivate(true);
    ResetDNSSniffForTest();
  }

  // One TCP flow to `target` that sends `first`, half-closes and gets "answer" back.
  void TcpExchange(const common::conn::Endpoint& target, const Bytes& first, PipeProxies& via) {
    // This count and the one of targets are taken while io_ is idle, before the new flow can run,
    // so the loops below wait for this flow and not an earlier one.
    const int endedBefore = ended_;
    auto dev = Open();
    const size_t before = via.targets.size();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      const auto h = EncodeHeader(Command::kTCP, target);
      // Header and payload go out in one write, so the gateway must still treat the bytes behind
      // the header as the flow's first data.
      const Bytes sent = testing::Concat({Bytes(h.span().begin(), h.span().end()), first});
      auto sw = co_await dev->Write(sent);
      EXPECT_TRUE(sw.ok());
      EXPECT_TRUE(dev->CloseWrite().has_value());
      // The zero timer lets the server's coroutine run on this single thread; the target end
      // appears once the server has dialled.
      while (via.targets.size() == before) {
        asio::steady_timer t(io_, 0s);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Returns only because the device half-closed and the gateway passed that on; the answer
      // then travels the direction that is still open.
      const Bytes atTarget = co_await ReadAll(*via.targets.back());
      EXPECT_EQ(atTarget, first);
      const Bytes answer = B("answer");
      auto w = co_await via.targets.back()->Write(answer);
      EXPECT_TRUE(w.ok());
      via.targets.back()->Close();
      const Bytes atDevice = co_await ReadAll(*dev);
      EXPECT_EQ(atDevice, answer);
      // The flow has ended once HandleConn returned.
      while (ended_ == endedBefore) {
        asio::steady_timer t(io_, 0s);
        co_await t.async_wait(asio::use_awaitable);
      }
    }());
  }

  struct Report {
    uint64_t session;
    std::string network;
    common::conn::Endpoint src, dst;
    std::string domain;
  };

  // Starts serving a datagram flow; returns the device's end.
  std::unique_ptr<common::conn::MessageConn> OpenFlow() {
    auto [dev, gw] = common::conn::MessagePipe(io_.get_executor());
    // The closure owns the connection until HandleConn takes it; mutable is needed to move out of
    // a capture. co_spawn keeps the closure for as long as the coroutine runs.
    asio::co_spawn(io_, [this, c = std::make_unique<testing::FlowConnection>(std::move(gw))]() mutable -> asio::awaitable<void> {
      co_await server_->HandleConn(std::move(c), kSession, ConnType::kDatagram, DeviceSettings{});
      ++ended_;
    }, asio::detached);
    return std::move(dev);
  }

  // Starts serving a new stream; returns the device's end.
  std::unique_ptr<StreamConn> Open(DeviceSettings settings = {}) {
    auto [dev, gw] = common::conn::StreamPipe(io_.get_executor(), 4096, Ep("192.0.2.7", 40000), Ep("203.0.113.1", 443));
    asio::co_spawn(io_, [this, settings, c = std::make_unique<PipeConnection>(std::move(gw))]() mutable -> asio::awaitable<void> {
      co_await server_->HandleConn(std::move(c), kSession, ConnType::kStream, settings);
      ++ended_;
    }, asio::detached);
    return std::move(dev);
  }

  // Declared first and so destroyed last, after the server and the stored pipe ends that use its
  // executor.
  asio::io_context io_;
  std::shared_ptr<PipeProxies> proxies_;
  std::shared_ptr<PipeProxies> direct_;
  std::shared_ptr<IPBlacklist> blacklist_;
  std::vector<Report> reports_;
  // The server holds a plain pointer to the tables, so they are declared before it and outlive it.
  device::Tables tables_;
  std::unique_ptr<RelayServer> server_;
  std::vector<uint64_t> controlSessions_;
  Bytes controlBytes_;
  int64_t now_ = 1000;
  // Goes up when a HandleConn call has returned, which makes it the signal that a flow is over.
  int ended_ = 0;
};

TEST_F(RelayServerTest, TcpWithProxyHeaderAndHalfClose) {
  const auto target = Ep("203.0.113.5", 80);
  // ppv2 asks the gateway to put a PROXY protocol v2 header in front of the payload, with realAddr
  // as the source.
  auto dev = Open(DeviceSettings{.ppv2 = true, .realAddr = Ep("192.0.2.7", 40000)});
  Bytes gotTarget, gotDevice;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const auto h = EncodeHeader(Command::kTCP, target);
    const Bytes first = testing::Concat({Bytes(h.span().begin(), h.span().end()), B("hello")});
    EXPECT_TRUE((co_await dev->Write(first)).ok());
    EXPECT_TRUE(dev->CloseWrite().has_value());
    while (proxies_->targets.empty()) {
      asio::steady_timer t(io_, 0s);
      co_await t.async_wait(asio::use_awaitable);
    }
    gotTarget = co_await ReadAll(*proxies_->targets[0]);  // ends with the device's half-close
    const Bytes answer = B("answer");
    EXPECT_TRUE((co_await proxies_->targets[0]->Write(answer)).ok());
    proxies_->targets[0]->Close();
    gotDevice = co_await ReadAll(*dev);
  }());
  EXPECT_EQ(gotTarget, testing::Concat({plugin::toa::ProxyV2Header(Ep("192.0.2.7", 40000), target), B("hello")}));
  EXPECT_EQ(gotDevice, B("answer"));
  EXPECT_EQ(ended_, 1);
  const auto recs = tables_.ConnTracks(kSession);
  ASSERT_EQ(recs.size(), 1u);
  const auto f = recs[0]->Snapshot();
  EXPECT_EQ(f.status, device::TrackStatus::kClosed);
  EXPECT_EQ(f.dst, target);
  EXPECT_EQ(f.proto, "tcp");
  // Only payload counts: 5 bytes of hello and 6 of answer, without the relay header or the PROXY
  // header.
  EXPECT_EQ(f.totalRxBytes, 5u);
  EXPECT_EQ(f.totalTxBytes, 6u);
}

TEST_F(RelayServerTest, RefusedTargetsLeaveFailureRecordsAndCloseTheStream) {
  struct Case {
    const char* name;
    common::conn::Endpoint target;
    bool blockPrivate;
    bool refuse;
    bool dialed;
  };
  // The first two are refused by the gateway's own check before any dial, even with block-private
  // off; the third gets as far as a dial that fails. Each of them must leave one record.
  const Case cases[] = {
      {"loopback even with block-private off", Ep("127.0.0.1", 80), false, false, false},
      {"link-local", Ep("169.254.9.9", 80), false, false, false},
      {"connect refused", Ep("203.0.113.9", 81), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBlockPrivate(c.blockPrivate);
    proxies_->refuse = c.refuse;
    proxies_->dialed.clear();
    const size_t before = tables_.ConnTracks(kSession).size();
    auto dev = Open();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      const auto h = EncodeHeader(Command::kTCP, c.target);
      EXPECT_TRUE((co_await dev->Write(h.span())).ok());
      Bytes buf(8);
      auto n = co_await dev->Read(buf);
      EXPECT_FALSE(n.has_value());  // closed by the gateway
    }());
    EXPECT_EQ(proxies_->dialed.size(), c.dialed ? 1u : 0u);
    const auto recs = tables_.ConnTracks(kSession);
    ASSERT_EQ(recs.size(), before + 1);
    const auto f = recs.back()->Snapshot();
    EXPECT_EQ(f.status, device::TrackStatus::kUnreachable);
    EXPECT_EQ(f.createTime, f.closeTime);
    EXPECT_EQ(f.dst, c.target);
  }
}

TEST_F(RelayServerTest, BlockedSilentAndControlStreams) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // A private target with block-private on: the header is refused, nothing is dialled.
    auto blocked = Open();
    const auto h = EncodeHeader(Command::kTCP, Ep("10.0.0.1", 80));
    EXPECT_TRUE((co_await blocked->Write(h.span())).ok());
    Bytes buf(8);
    EXPECT_FALSE((co_await blocked->Read(buf)).has_value());
    // A stream that never sends its header is closed after the header time-out.
    auto silent = Open();
    EXPECT_FALSE((co_await silent->Read(buf)).has_value());
    // A control stream goes to the hook with its session.
    auto ctl = Open();
    const auto ch = EncodeHeader(Command::kControl, Ep("0.0.0.0", 0));
    const Bytes msg = testing::Concat({Bytes(ch.span().begin(), ch.span().end()), B("rpc")});
    EXPECT_TRUE((co_await ctl->Write(msg)).ok());
    EXPECT_FALSE((co_await ctl->Read(buf)).has_value());
  }());
  EXPECT_TRUE(proxies_->dialed.empty());
  // A stream refused at its header, one without a header and a control stream never become tracked
  // flows.
  EXPECT_TRUE(tables_.ConnTracks(kSession).empty());
  EXPECT_EQ(controlSessions_, std::vector<uint64_t>{kSession});
  EXPECT_EQ(controlBytes_, B("rpc"));
  EXPECT_EQ(ended_, 3);
}

TEST_F(RelayServerTest, UdpFlowEndsAfterItsIdleTime) {
  // Takes the place of the 60 s server from the constructor, which would keep this flow alive far
  // longer than the test should run.
  Build(30ms);
  auto dev = std::make_unique<PacketConn>(
      ConnType::kDatagram,
      std::make_unique<OutboundConn>(std::make_unique<testing::FlowConnection>(OpenFlow()),
                                     Target{Network::kUdp, proxies_->udpPeer}, ConnType::kDatagram),
      proxies_->udpPeer);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const Bytes q = B("once");
    EXPECT_TRUE((co_await dev->WriteTo(q, proxies_->udpPeer)).has_value());
    // Neither side sends again nor closes: the gateway ends the flow by itself.
    while (ended_ == 0) {
      asio::steady_timer t(io_, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    dev->Close();
  }());
  const auto recs = tables_.ConnTracks(kSession);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Snapshot().status, device::TrackStatus::kClosed);
}

TEST_F(RelayServerTest, ObfuscatedAddressesReachTheRealTargets) {
  const std::vector<uint8_t> sign = B("a shared obfuscation sign");
  Build(60s, sign);
  const auto real = Ep("203.0.113.5", 80);
  const auto enc = EncryptIPv4(AddressBytes(real.address).span(), sign);
  ASSERT_TRUE(enc.has_value());
  const common::conn::Endpoint obfuscated(asio::ip::address_v4(*enc), 80);
  // Without a difference here, the check on the dialled address would pass even if nothing were
  // decoded.
  ASSERT_NE(obfuscated, real);
  // TCP: the header names the obfuscated address; the gateway dials the real one.
  auto dev = Open();
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const auto h = EncodeHeader(Command::kTCP, obfuscated);
    EXPECT_TRUE((co_await dev->Write(h.span())).ok());
    while (proxies_->targets.empty()) {
      asio::steady_timer t(io_, 0s);
      co_await t.async_wait(asio::use_awaitable);
    }
    dev->Close();
    proxies_->targets[0]->Close();
  }());
  ASSERT_EQ(proxies_->dialed.size(), 1u);
  EXPECT_EQ(proxies_->dialed[0], real);

  // UDP: frames to the obfuscated address reach the real one; replies decode on the device.
  auto d = DialEncryptPacket(proxies_->udpPeer, std::make_unique<testing::FlowConnection>(OpenFlow()), true, sign);
  ASSERT_TRUE(d.has_value());
  Bytes got, reply;
  common::conn::Endpoint replyFrom;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const Bytes q = B("q"), r = B("r");
    EXPECT_TRUE((co_await d->conn->WriteTo(q, proxies_->udpPeer)).has_value());
    while (proxies_->udpTargets.empty()) {
      asio::steady_timer t(io_, 0s);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto& target = *proxies_->udpTargets.back();
    Bytes buf(16);
    auto in = co_await target.ReadFrom(buf);
    EXPECT_TRUE(in.has_value());
    if (in) got.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(in->bytes));
    EXPECT_TRUE((co_await target.WriteTo(r, Ep("203.0.113.1", 40001))).has_value());
    auto back = co_await d->conn->ReadFrom(buf);
    EXPECT_TRUE(back.has_value());
    if (back) {
      reply.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(back->bytes));
      replyFrom = back->from;
    }
    d->conn->Close();
    target.Close();
  }());
  EXPECT_EQ(got, B("q"));
  EXPECT_EQ(reply, B("r"));
  EXPECT_EQ(replyFrom, proxies_->udpPeer);
}

// One UDP exchange through the gateway, with the device speaking relay frames through the
// device-side framing over a stream (command 3) or a datagram flow.
TEST_F(RelayServerTest, UdpOverStreamAndDatagramFlow) {
  for (const bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "datagram flow" : "stream");
    // Both rounds share one fixture, so the counts are compared with their values at the start of
    // the round.
    const size_t recordsBefore = tables_.ConnTracks(kSession).size();
    const size_t targetsBefore = proxies_->udpTargets.size();
    std::unique_ptr<PacketConn> dev;
    if (datagram) {
      dev = std::make_unique<PacketConn>(
          ConnType::kDatagram,
          std::make_unique<OutboundConn>(std::make_unique<testing::FlowConnection>(OpenFlow()),
                                         Target{Network::kUdp, proxies_->udpPeer}, ConnType::kDatagram),
          proxies_->udpPeer);
    } else {
      dev = std::make_unique<PacketConn>(
          ConnType::kStream,
          std::make_unique<OutboundConn>(std::make_unique<PipeConnection>(Open()), Target{Network::kUdp, proxies_->udpPeer},
                                         ConnType::kStream),
          proxies_->udpPeer);
    }
    Bytes query, reply;
    common::conn::Endpoint replyFrom, refusedSeen;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      const Bytes q = B("query"), r = B("reply"), loop = B("to myself");
      // A datagram to loopback is dropped; the flow goes on.
      EXPECT_TRUE((co_await dev->WriteTo(q, proxies_->udpPeer)).has_value());
      // The query goes first, so the record and the report name the real peer and not loopback.
      EXPECT_TRUE((co_await dev->WriteTo(loop, Ep("127.0.0.1", 53))).has_value());
      while (proxies_->udpTargets.size() == targetsBefore) {
        asio::steady_timer t(io_, 0s);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto& target = *proxies_->udpTargets.back();
      Bytes buf(100);
      auto got = co_await target.ReadFrom(buf);
      EXPECT_TRUE(got.has_value());
      if (got) query.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->bytes));
      EXPECT_TRUE((co_await target.WriteTo(r, Ep("203.0.113.1", 40001))).has_value());
      auto back = co_await dev->ReadFrom(buf);
      EXPECT_TRUE(back.has_value());
      if (back) {
        reply.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(back->bytes));
        replyFrom = back->from;
      }
      // Nothing else reached the target: the loopback datagram was dropped.
      target.SetReadDeadline(common::MonoTime::now());
      EXPECT_FALSE((co_await target.ReadFrom(buf)).has_value());
      dev->Close();
      target.Close();
    }());
    EXPECT_EQ(query, B("query"));
    EXPECT_EQ(reply, B("reply"));
    EXPECT_EQ(replyFrom, proxies_->udpPeer);
    const auto recs = tables_.ConnTracks(kSession);
    // Two datagrams with different targets still make one record, as the record belongs to the
    // flow.
    ASSERT_EQ(recs.size(), recordsBefore + 1);
    const auto f = recs.back()->Snapshot();
    EXPECT_EQ(f.proto, "udp");
    EXPECT_EQ(f.dst, proxies_->udpPeer);
    EXPECT_EQ(f.status, device::TrackStatus::kClosed);
    // Reported once, at its first datagram, without a domain.
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().network, "udp");
    EXPECT_EQ(reports_.back().dst, proxies_->udpPeer);
    EXPECT_EQ(reports_.back().domain, "");
    // Both copy buffers went back to the pool.
    EXPECT_GE(bytespool::Default().FreeCount(7), 2u);
  }
  // One report for each round; the dropped loopback datagrams add none.
  EXPECT_EQ(reports_.size(), 2u);
}

// The first chunk of a TCP flow names its domain in the record and the report; the copy buffers
// go back to the pool.
TEST_F(RelayServerTest, TcpFirstChunkIsSniffedAndReported) {
  const auto target = Ep("203.0.113.5", 80);
  struct Case {
    const char* name;
    std::string first;
    std::string domain;
  };
  // The domain comes from the Host line without its port, so b.example:8080 gives b.example; bytes
  // that are no HTTP request give an empty domain, and the flow still works.
  const Case cases[] = {
      {"http", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
      {"http with port", "POST /x HTTP/1.1\r\nHost: b.example:8080\r\nX: y\r\n\r\n", "b.example"},
      {"other bytes", "\x01\x02 not a request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = reports_.size();
    TcpExchange(target, B(c.first), *proxies_);
    const auto recs = tables_.ConnTracks(kSession);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()->Snapshot().domain, c.domain);
    ASSERT_EQ(reports_.size(), before + 1);
    const auto& r = reports_.back();
    EXPECT_EQ(r.session, kSession);
    EXPECT_EQ(r.network, "tcp");
    EXPECT_EQ(r.dst, target);
    EXPECT_EQ(r.src, Ep("192.0.2.7", 40000));
    EXPECT_EQ(r.domain, c.domain);
  }
  // The copy buffers went back to the pool (a direction that ends before the other starts hands
  // its buffer on, so one may be all there is).
  EXPECT_GE(bytespool::Default().FreeCount(6), 1u);
}

// A second-tier outbound (type 2) gives way to the direct one for listed addresses, and only
// while DNS sniffing is on.
TEST_F(RelayServerTest, SecondTierBlacklistSendsListedTargetsDirect) {
  proxies_->type = 2;
  // Entries are keyed by address text without a port, so this one also matches targets on port
  // 443.
  ASSERT_TRUE(blacklist_->Set("203.0.113.5", "video"));
  struct Case {
    const char* name;
    bool sniffing;
    int type;
    common::conn::Endpoint target;
    bool direct;
  };
  // The order matters: once a case turns sniffing on, it stays on until the fixture is destroyed,
  // so the case without it has to come first.
  const Case cases[] = {
      {"sniffing off", false, 2, Ep("203.0.113.5", 80), false},
      {"listed", true, 2, Ep("203.0.113.5", 443), true},
      {"not listed", true, 2, Ep("203.0.113.6", 443), false},
      {"not second tier", true, 1, Ep("203.0.113.5", 443), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sniffing) StartDNSSniff();
    proxies_->type = c.type;
    const size_t viaBefore = proxies_->dialed.size(), directBefore = direct_->dialed.size();
    // The exchange waits for a target to appear on the outbound it is given, so it finishes only
    // if the flow took the expected route.
    TcpExchange(c.target, B("x"), c.direct ? *direct_ : *proxies_);
    // Both counters are checked, so a flow that dialled twice or through both outbounds would
    // show.
    EXPECT_EQ(direct_->dialed.size(), directBefore + (c.direct ? 1 : 0));
    EXPECT_EQ(proxies_->dialed.size(), viaBefore + (c.direct ? 0 : 1));
  }
}

TEST(IPBlacklistTest, BoundedAndReplaceable) {
  IPBlacklist l;
  EXPECT_FALSE(l.Lookup("192.0.2.1").has_value());
  EXPECT_TRUE(l.Set("192.0.2.1", "a"));
  EXPECT_TRUE(l.Set("192.0.2.1", "b"));
  EXPECT_EQ(l.Lookup("192.0.2.1"), std::optional<std::string>("b"));
  // Size() is 1 here, so this adds kMaxEntries - 1 new keys and fills the list exactly; the keys
  // need not be addresses.
  for (size_t i = l.Size(); i < IPBlacklist::kMaxEntries; ++i) ASSERT_TRUE(l.Set("k" + std::to_string(i), "n"));
  EXPECT_FALSE(l.Set("one more", "n"));
  EXPECT_TRUE(l.Set("192.0.2.1", "c"));  // replacing still works when full
  l.Remove("192.0.2.1");
  EXPECT_FALSE(l.Lookup("192.0.2.1").has_value());
  // The refused key never went in and the replacement added no entry, so one removal leaves one
  // free place.
  EXPECT_EQ(l.Size(), IPBlacklist::kMaxEntries - 1);
}

}  // namespace
}  // namespace mpcore::proxy
