// A client with two local addresses dials a gateway listening on two addresses, on loopback with
// the real handshake: the session makes a path per pair, enables one per local address, and a
// stream's data crosses several paths intact; paths that fail or whose address vanishes leave use
// without losing a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/log.h"
#include "common/testing/co_require.h"
#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "common/testing/time_scale.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/wire/public_header.h"
#include "rodudo/listener.h"
#include "rodudo/path_manager.h"
#include "rodudo/session.h"
#include "rodudo/session_paths.h"
#include "rodudo/test/seeded_transfer.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using common::testing::Digest;
using common::testing::Scaled;

using testing::BoundUdp;
using testing::LineWith;
using testing::NumberAfter;
using testing::ReadHashed;
using testing::WaitFor;
using testing::WordAfter;
using testing::WriteSeeded;
using Transfer = testing::TransferResult;

// A UDP forwarder in front of one gateway address: every datagram is passed on unless the
// forwarder is told to drop (both ways).
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(asio::io_context& ctx, Endpoint target, const char* ip)
      : ctx_(ctx), front_(BoundUdp(ctx, ip)), target_(target) {}
  Endpoint Addr() const { return Endpoint(front_->local_endpoint()); }
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ctx_, [self]() { return self->FrontLoop(); }, asio::detached);
  }
  void Stop() {
    asio::error_code ec;
    front_->close(ec);
    for (auto& [k, b] : backs_) b->close(ec);
  }
  bool drop = false;
  uint64_t dropped = 0;
  // Each datagram waits this long before it goes on (both ways).
  std::chrono::milliseconds delay{0};

 private:
  void Forward(const std::shared_ptr<asio::ip::udp::socket>& out, std::span<const uint8_t> data,
               asio::ip::udp::endpoint to) {
    if (delay.count() == 0) {
      asio::error_code sec;
      out->send_to(asio::buffer(data.data(), data.size()), to, 0, sec);
      return;
    }
    asio::co_spawn(
        ctx_,
        [out, to, d = delay, copy = std::vector<uint8_t>(data.begin(), data.end())]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, d);
          co_await t.async_wait(asio::use_awaitable);
          asio::error_code sec;
          out->send_to(asio::buffer(copy), to, 0, sec);
        },
        asio::detached);
  }

  asio::awaitable<void> FrontLoop() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front_->async_receive_from(asio::buffer(buf), from,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& back = backs_[Endpoint(from).ToString()];
      if (!back) {
        back = BoundUdp(ctx_, "127.0.0.1");
        auto self = shared_from_this();
        asio::co_spawn(ctx_, [self, b = back, from]() { return self->BackLoop(b, from); }, asio::detached);
      }
      if (drop) {
        ++dropped;
        continue;
      }
      Forward(back, std::span<const uint8_t>(buf.data(), n), target_.Udp());
    }
  }
  asio::awaitable<void> BackLoop(std::shared_ptr<asio::ip::udp::socket> back, asio::ip::udp::endpoint client) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from,
                                                      asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (drop) {
        ++dropped;
        continue;
      }
      Forward(front_, std::span<const uint8_t>(buf.data(), n), client);
    }
  }

  asio::io_context& ctx_;
  std::shared_ptr<asio::ip::udp::socket> front_;
  Endpoint target_;
  std::map<std::string, std::shared_ptr<asio::ip::udp::socket>> backs_;
};

class MultipathSessionTest : public testing::SessionFixture {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_, "127.0.0.1"), BoundUdp(ctx_, "127.0.0.3")}); }

  static crypto::TLSConfig Tls() { return ClientTls(); }

  // Dials gateway address `dialled` from 127.0.0.1 with the local addresses `locals`.
  asio::awaitable<common::Result<SessionPtr>> DialPaths(std::vector<Endpoint> gateways, Endpoint dialled,
                                                        std::vector<asio::ip::address> locals) {
    MultipathOptions mp;
    mp.local_ips = std::move(locals);
    mp.gateways = std::move(gateways);
    auto dial = DialMultipath(ctx_.get_executor(), BoundUdp(ctx_, "127.0.0.1"), dialled, "gateway.test", Tls(),
                              &client_config_, mp);
    co_return co_await std::move(dial);
  }

  // Dials gateways[0] with `locals` and accepts the gateway's session: both, or nothing (the
  // failure already reported).
  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> Connect(std::vector<Endpoint> gateways,
                                                                           std::vector<asio::ip::address> locals) {
    const Endpoint dialled = gateways[0];
    auto dial = DialPaths(std::move(gateways), dialled, std::move(locals));
    auto client = co_await std::move(dial);
    auto accept = AcceptPeerOf(std::move(client));
    co_return co_await std::move(accept);
  }

  using Also = std::function<bool(const SessionPtr& c, const SessionPtr& sv)>;

  // Connects as Connect does, then waits up to 20 s (scaled) for the client's two paths to be
  // enabled and healthy and for `also` (when given) to hold: a wait that runs out is reported and
  // both sessions are given all the same.
  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> ConnectAndWait(
      std::vector<Endpoint> gateways, std::vector<asio::ip::address> locals, Also also) {
    auto connect = Connect(std::move(gateways), std::move(locals));
    auto both = co_await std::move(connect);
    if (!both) co_return std::nullopt;
    const SessionPtr c = both->first, sv = both->second;
    auto up = WaitFor([&] { return TwoEnabledOk(c) && (!also || also(c, sv)); }, Scaled(std::chrono::seconds(20)));
    EXPECT_TRUE(co_await std::move(up)) << "the client's two paths did not come up";
    co_return both;
  }

  // To the gateway's first address from both local addresses.
  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> ConnectTwoLocals(Also also = nullptr) {
    auto connect = ConnectAndWait({listener_->LocalAddr(0)}, TwoLocals(), std::move(also));
    co_return co_await std::move(connect);
  }

  // A session pair from 127.0.0.1 to the gateway's first address and, through a forwarder of its
  // own (its datagrams held back `delay` each way), to its second, both paths enabled (full
  // mesh): path 1 goes straight to the gateway, path 3 through the forwarder.
  struct Forwarded {
    std::shared_ptr<Forwarder> fwd;
    SessionPtr c, sv;
  };
  asio::awaitable<std::optional<Forwarded>> ConnectThroughForwarder(Also also = nullptr,
                                                                    std::chrono::milliseconds delay = {}) {
    auto fwd = std::make_shared<Forwarder>(ctx_, listener_->LocalAddr(1), "127.0.0.4");
    fwd->delay = delay;
    fwd->Start();
    client_config_.EnableFullmeshPath = true;
    auto connect = ConnectAndWait({listener_->LocalAddr(0), fwd->Addr()}, {asio::ip::make_address("127.0.0.1")},
                                  std::move(also));
    auto both = co_await std::move(connect);
    if (!both) co_return std::nullopt;
    co_return Forwarded{std::move(fwd), both->first, both->second};
  }

  static std::vector<Session::PathSummary> Enabled(const SessionPtr& s) {
    std::vector<Session::PathSummary> out;
    for (const auto& p : s->PathSummaries()) {
      if (p.enabled && p.id != 0) out.push_back(p);
    }
    return out;
  }
  static std::vector<asio::ip::address> TwoLocals() {
    return {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  }
  // The summary of path `id` of `s`; an empty one when there is no such path.
  static Session::PathSummary PathOf(const SessionPtr& s, protocol::PathID id) {
    for (const auto& p : s->PathSummaries()) {
      if (p.id == id) return p;
    }
    return Session::PathSummary{};
  }
  static int32_t StateOf(const SessionPtr& s, protocol::PathID id) {
    for (const auto& p : s->PathSummaries()) {
      if (p.id == id) return p.state;
    }
    return -100;  // gone
  }
  static bool TwoEnabledOk(const SessionPtr& s) {
    const auto e = Enabled(s);
    return e.size() == 2 && std::all_of(e.begin(), e.end(), [](const auto& p) { return p.state == 100; });
  }

  Config client_config_ = [] {
    Config c;
    // With a version text the gateway enables a path only once the client's PATHS frame
    // reports it.
    c.ClientVersion = "multipath-test";
    return c;
  }();
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends `size` bytes from the client to the server on a new stream and checks them; `midway`
// runs beside the transfer once the server has accepted the stream.
asio::awaitable<void> SendAndCheck(SessionPtr client, SessionPtr server, uint64_t size,
                                   std::function<asio::awaitable<void>()> midway = nullptr) {
  co_await asio::post(client->Executor(), asio::use_awaitable);
  auto s = client->OpenStream();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return;
  auto sent = std::make_shared<std::optional<Transfer>>();
  asio::co_spawn(
      client->Executor(), [sent, size, st = *s]() -> asio::awaitable<void> { *sent = co_await WriteSeeded(st, size, 7); },
      asio::detached);
  auto a = co_await server->AcceptStream();
  EXPECT_TRUE(a.has_value());
  if (!a) co_return;
  auto midway_done = std::make_shared<bool>(midway == nullptr);
  if (midway) {
    asio::co_spawn(
        client->Executor(),
        [midway, midway_done]() -> asio::awaitable<void> {
          co_await midway();
          *midway_done = true;
        },
        asio::detached);
  }
  const Transfer got = co_await ReadHashed(*a);
  auto midway_wait = WaitFor([midway_done] { return *midway_done; }, std::chrono::seconds(30));
  EXPECT_TRUE(co_await std::move(midway_wait));
  auto written = WaitFor([sent] { return sent->has_value(); }, std::chrono::seconds(30));
  EXPECT_TRUE(co_await std::move(written));
  if (!*sent) co_return;
  EXPECT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_FALSE((*sent)->error.has_value()) << (*sent)->error->message();
  EXPECT_EQ(got.bytes, size);
  EXPECT_EQ(got.digest, (*sent)->digest);
}

TEST_F(MultipathSessionTest, PathsPerLocalAndGatewayAddressCarryAStream) {
  RunTest([&]() -> asio::awaitable<void> {
    const std::vector<Endpoint> gateways = {listener_->LocalAddr(0), listener_->LocalAddr(1)};
    auto connect = Connect(gateways, TwoLocals());
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;

    auto paths_up = WaitFor([&] { return TwoEnabledOk(c); }, std::chrono::seconds(20));
    EXPECT_TRUE(co_await std::move(paths_up));
    std::set<protocol::PathID> ids;
    for (const auto& p : c->PathSummaries()) ids.insert(p.id);
    EXPECT_EQ(ids, (std::set<protocol::PathID>{0, 1, 3, 5, 7}));
    // One enabled path per local address.
    const auto enabled = Enabled(c);
    EXPECT_EQ(enabled.size(), 2u);
    if (enabled.size() == 2) {
      EXPECT_NE(enabled[0].local.address, enabled[1].local.address);
    }
    // The gateway made the same paths from the client's packets and enabled the client's.
    auto server_paths = WaitFor([&] { return Enabled(sv).size() == 2; }, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(server_paths));

    auto transfer = SendAndCheck(c, sv, 32ull << 20);
    co_await std::move(transfer);
    // The data went over both enabled paths.
    for (const auto& p : Enabled(c)) EXPECT_GT(p.sent_packets, 100u) << "path " << int(p.id);
    co_await c->Close();
  });
}

// The operator's tables read the session itself: a line for every path, traffic or not, and
// the session line; a line for each stream in the map and the summary of streams and flows. The
// periodic debug output holds the same tables.
TEST_F(MultipathSessionTest, OperatorTablesListEveryPathAndStream) {
  RunTest([&]() -> asio::awaitable<void> {
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const std::string cid = fmt::format("CID {:x} ", c->ConnectionID());
    auto check = [&]() -> asio::awaitable<void> {
      co_await asio::post(c->Executor(), asio::use_awaitable);
      // Twice: a path without traffic since the previous output is listed all the same.
      for (int round = 0; round < 2; ++round) {
        const std::string paths = c->ExportPathInfos();
        for (const auto& p : c->PathSummaries()) {
          EXPECT_NE(paths.find(cid + fmt::format("PathID {} ", p.id)), std::string::npos) << "path " << int(p.id) << "\n" << paths;
        }
        EXPECT_NE(paths.find(cid + "Scheduler:"), std::string::npos) << paths;
      }
      const std::string streams = c->ExportStreamInfos();
      EXPECT_NE(streams.find(cid + "StreamID 3: "), std::string::npos) << streams;
      EXPECT_NE(streams.find(cid + "TotalStreams:"), std::string::npos) << streams;
      EXPECT_NE(streams.find(cid + "DatagramFlow hdelayPathID"), std::string::npos) << streams;
      // The periodic output holds both tables: paths, then streams, flows and the summary.
      const std::string periodic = c->DebugText(c->Now());
      const size_t session_line = periodic.find(cid + "Scheduler:");
      const size_t flows_line = periodic.find(cid + "DatagramFlow hdelayPathID");
      const size_t summary = periodic.find(cid + "TotalStreams:");
      EXPECT_NE(session_line, std::string::npos) << periodic;
      EXPECT_NE(flows_line, std::string::npos) << periodic;
      EXPECT_NE(summary, std::string::npos) << periodic;
      EXPECT_LT(session_line, flows_line);
      EXPECT_LT(flows_line, summary);
    };
    auto transfer = SendAndCheck(c, sv, 4ull << 20, check);
    co_await std::move(transfer);
    co_await c->Close();
  });
}

// The session line's counters and each path line's receive record and timer count what the
// session did: a transfer moves the loop, sending, timer, pacing and receive counters; every
// used path shows its real RTTs and the largest packet number it received, and its timer's
// deadline and firings (now, and those at the previous output).
TEST_F(MultipathSessionTest, OperatorTablesCountWhatTheSessionDid) {
  RunTest([&]() -> asio::awaitable<void> {
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const std::string cid = fmt::format("CID {:x} ", c->ConnectionID());
    co_await asio::post(c->Executor(), asio::use_awaitable);
    const std::string first = c->ExportPathInfos();
    const std::string before = LineWith(first, cid + "Scheduler:");
    const uint64_t server_sent = sv->SentPackets();
    auto transfer = SendAndCheck(c, sv, 8ull << 20);
    co_await std::move(transfer);
    co_await Sleep(std::chrono::milliseconds(200));  // a few acknowledgement steps and timer firings
    co_await asio::post(c->Executor(), asio::use_awaitable);
    const std::string tables = c->ExportPathInfos();
    const std::string after = LineWith(tables, cid + "Scheduler:");
    const int64_t to_client = static_cast<int64_t>(sv->SentPackets() - server_sent);
    CO_REQUIRE(!before.empty(), "no session line");
    CO_REQUIRE(!after.empty(), tables);
    SCOPED_TRACE(before + "\n" + after);

    struct Counter {
      const char* label;
      int nth;
      int64_t at_least;  // the growth over the transfer
    };
    const Counter counters[] = {
        {"RunLoops:", 0, 20},  // a pass handles many events
        {"Fired:", 0, 3},                    // the session timer's firings taken
        {"TriggerSend(", 0, 3},              // sending wake-ups taken (a busy loop takes several at once)
        {"TriggerSend(", 1, 100},            // sending passes
        {"Receive(total:", 0, to_client / 2},  // the gateway's packets (loopback may drop a few)
        {" rcv:", 0, to_client / 2},
    };
    for (const Counter& k : counters) {
      SCOPED_TRACE(k.label);
      const int64_t was = NumberAfter(before, k.label, k.nth), now = NumberAfter(after, k.label, k.nth);
      EXPECT_GE(was, 0);
      EXPECT_GE(now - was, std::max<int64_t>(k.at_least, 1));
    }
    EXPECT_GE(to_client, 100);
    // Received packets that found room are taken by the loop (a few may still wait).
    const int64_t queued = NumberAfter(after, "Receive(total:") - NumberAfter(after, " drop:");
    EXPECT_LE(NumberAfter(after, " rcv:"), queued);
    EXPECT_GE(NumberAfter(after, " rcv:"), queued - 64);
    // 8 MB over two paths meet the pacer: sends refused for pacing and pacing deadlines of the
    // session timer.
    EXPECT_GT(NumberAfter(after, "PacingLimit ") - NumberAfter(before, "PacingLimit "), 0);
    EXPECT_GT(NumberAfter(after, " Pacing:") - NumberAfter(before, " Pacing:"), 0);
    EXPECT_NE(WordAfter(after, "Timer(Deadline:"), "00:00:00.000000");

    for (const auto& p : Enabled(c)) {
      SCOPED_TRACE(fmt::format("path {}", p.id));
      const std::string line = LineWith(tables, cid + fmt::format("PathID {} ", p.id));
      if (line.empty()) {
        ADD_FAILURE() << "no path line in " << tables;
        continue;
      }
      EXPECT_GT(NumberAfter(line, "Rcv:{Packets:"), 0) << line;
      for (const char* rtt : {" LatestRTT:", " SmoothedRTT:", " LatestSRTT:"}) {
        const std::string v = WordAfter(line, rtt);
        EXPECT_FALSE(v.empty() || v == "0s") << rtt << " in " << line;
      }
      EXPECT_GT(NumberAfter(line, " LargestObserved:"), 10) << line;
      // The path's own timer is armed; its firings are shown beside those of the first export.
      EXPECT_NE(WordAfter(line, "timer(Deadline:"), "00:00:00.000000") << line;
      const std::string was = LineWith(first, cid + fmt::format("PathID {} ", p.id));
      EXPECT_EQ(NumberAfter(line, "Fired[", 1), NumberAfter(was, "Fired[", 0)) << was;
    }
    co_await c->Close();
  });
}

// Once the gateway's replies stop, the client's congestion window fills and every later sending
// pass finds no path for the stream data waiting: the session line counts those passes
// (NoPathAvailable, since the previous output) while its receive counters stand still.
TEST_F(MultipathSessionTest, PassesWithoutAPathAreCountedWhenTheRepliesStop) {
  RunTest([&]() -> asio::awaitable<void> {
    auto relay = std::make_shared<testing::DownlinkCut>(ctx_, listener_->LocalAddr(0));
    relay->Start();
    Config config;
    config.DisableConnectionFlowControl = true;  // each stream's window alone holds it
    auto dialed = co_await AcceptPeerOf(co_await Dial(ctx_.get_executor(), BoundUdp(ctx_), relay->Addr(),
                                                      "gateway.test", Tls(), &config));
    if (!dialed) co_return;
    auto [c, sv] = *dialed;
    const std::string cid = fmt::format("CID {:x} ", c->ConnectionID());
    co_await asio::post(c->Executor(), asio::use_awaitable);
    relay->Hold();
    const std::string cut = LineWith(c->ExportPathInfos(), cid + "Scheduler:");
    // Twelve streams of 32 KiB windows hold more than the initial congestion window.
    const std::vector<uint8_t> data(40000, 0x5a);
    for (int i = 0; i < 12; ++i) {
      auto s = c->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      asio::co_spawn(
          c->Executor(), [st = *s, &data]() -> asio::awaitable<void> { (void)co_await st->Write(data); },
          asio::detached);
    }
    co_await Sleep(std::chrono::milliseconds(1000));
    co_await asio::post(c->Executor(), asio::use_awaitable);
    const std::string stalled = LineWith(c->ExportPathInfos(), cid + "Scheduler:");
    SCOPED_TRACE(cut + "\n" + stalled);
    EXPECT_GT(NumberAfter(stalled, "NoPathAvailable "), 0);
    EXPECT_EQ(NumberAfter(stalled, "Receive(total:"), NumberAfter(cut, "Receive(total:"));
    EXPECT_GT(NumberAfter(stalled, "TriggerSend(", 1), NumberAfter(cut, "TriggerSend(", 1));
    // The next output counts from this one.
    const std::string next = LineWith(c->ExportPathInfos(), cid + "Scheduler:");
    EXPECT_LT(NumberAfter(next, "NoPathAvailable "), NumberAfter(stalled, "NoPathAvailable "));
    relay->Stop();
    co_await c->Close();
    co_await sv->Close();
  });
}

// The periodic output of DBG_STATS: its start line when the loop starts and its stop line at
// close; the full tables only at debug level, the path summary (DBG_PATH) at info level with the
// paths' real RTTs and never a segment for path 0.
struct DebugOutputCase {
  const char* name;
  bool keep;                  // DBG_KEEP
  bool summary;               // DBG_PATH
  common::log::Level level;   // of the process log
  bool tables;                // the path table and the stream summary are logged
};

class DebugOutputTest : public MultipathSessionTest, public ::testing::WithParamInterface<DebugOutputCase> {
 protected:
  void SetUp() override {
    const DebugOutputCase& k = GetParam();
    ASSERT_EQ(::setenv("DBG_STATS", "0.1", 1), 0);
    if (k.keep) {
      ASSERT_EQ(::setenv("DBG_KEEP", "1", 1), 0);
    }
    if (k.summary) {
      ASSERT_EQ(::setenv("DBG_PATH", "1", 1), 0);
    }
    MultipathSessionTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv("DBG_STATS");
    ::unsetenv("DBG_KEEP");
    ::unsetenv("DBG_PATH");
  }
};

TEST_P(DebugOutputTest, StartTablesSummaryAndStopLines) {
  const DebugOutputCase k = GetParam();
  RunTest([&]() -> asio::awaitable<void> {
    testing::LogFile log(k.level);
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const std::string cid = fmt::format("CID {:x}", c->ConnectionID());
    auto transfer = SendAndCheck(c, sv, 2ull << 20);
    co_await std::move(transfer);
    // The output after the transfer shows its traffic on both paths.
    auto shown = WaitFor(
        [&] {
          const std::string text = log.Text();
          return k.summary ? text.find("| PathID 3 ") != std::string::npos
                           : text.find(cid + " TotalStreams:") != std::string::npos;
        },
        std::chrono::seconds(k.tables || k.summary ? 10 : 1));
    EXPECT_EQ(co_await std::move(shown), k.tables || k.summary);
    co_await c->Close();
    const std::string text = log.Text();
    EXPECT_NE(text.find(fmt::format("======start debug stats for {} interval 0.1 seconds, keep debug: {} =====", cid,
                                    k.keep)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("======" + cid + " received stopDebug, stop debug stats====="), std::string::npos);
    EXPECT_EQ(text.find("] " + cid + " Scheduler:") != std::string::npos, k.tables);
    EXPECT_EQ(text.find("| " + cid + " Scheduler:") != std::string::npos, k.summary);
    if (!k.summary) co_return;
    // The client's last segment of each path (its paths know their interface, the gateway's do
    // not) holds the path's real RTTs; path 0 never has one.
    EXPECT_EQ(text.find("| PathID 0 "), std::string::npos);
    for (protocol::PathID id : {1, 3}) {
      const std::string key = fmt::format("| PathID {} ifname:", id);
      std::string seg;
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        if (text[at + key.size()] != ' ') seg = text.substr(at, text.find_first_of("|\n", at + 1) - at);
      }
      SCOPED_TRACE(seg);
      if (seg.empty()) {
        ADD_FAILURE() << "no segment of the client's path " << int(id);
        continue;
      }
      EXPECT_NE(WordAfter(seg, " rtt:"), "0s");
      EXPECT_NE(WordAfter(seg, " srtt:["), "0s");
      EXPECT_GT(NumberAfter(seg, " TX:"), 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Debug, DebugOutputTest,
    ::testing::Values(DebugOutputCase{"TablesAtDebugLevel", false, false, common::log::Level::kDebug, true},
                      DebugOutputCase{"NoTablesAtInfoLevel", true, false, common::log::Level::kInfo, false},
                      DebugOutputCase{"PathSummaryAtInfoLevel", false, true, common::log::Level::kInfo, false}),
    [](const ::testing::TestParamInfo<DebugOutputCase>& i) { return i.param.name; });

// Redundant mode: every byte of a stream goes out on each enabled path, in both directions (the
// gateway's paths made from the client's packets copy as the client's do). Each direction runs on
// a session of its own; the reproducer below turns the direction on one session.
class RedundantCopiesTest : public MultipathSessionTest {
 protected:
  static constexpr uint64_t kBytes = 4ull << 20;
  // A packet carries less than this much stream data.
  static constexpr uint64_t kPackets = kBytes / 1500;

  // Adds up the completed writes of `from`'s redundant stream lines ("... Red:true; ...
  // done(early blocked all written,failed) ...") until some are counted, for up to 2000 polls.
  static asio::awaitable<void> WatchCompletions(SessionPtr from, std::shared_ptr<uint64_t> completions) {
    for (int i = 0; i < 2000 && *completions == 0; ++i) {
      co_await asio::post(from->Executor(), asio::use_awaitable);
      std::istringstream lines(from->ExportStreamInfos());
      for (std::string line; std::getline(lines, line);) {
        const size_t done = line.find(" done(");
        if (line.find("Red:true;") == std::string::npos || done == std::string::npos) continue;
        std::istringstream counts(line.substr(done + 6));
        uint64_t early = 0, blocked = 0, all = 0;
        counts >> early >> blocked >> all;
        *completions += early + blocked + all;
      }
      co_await Sleep(std::chrono::milliseconds(2));
    }
  }

  static asio::awaitable<void> TransferAndCheckCopies(const char* name, SessionPtr from, SessionPtr to) {
    SCOPED_TRACE(name);
    std::map<protocol::PathID, uint64_t> before;
    for (const auto& p : Enabled(from)) before[p.id] = p.sent_packets;
    // The sender's stream line counts its completed writes by the rule that completed each.
    auto completions = std::make_shared<uint64_t>(0);
    asio::co_spawn(from->Executor(), WatchCompletions(from, completions), asio::detached);
    auto transfer = SendAndCheck(from, to, kBytes);
    co_await std::move(transfer);
    EXPECT_GT(*completions, 0u) << "no redundant write counted as completed";
    const auto after = Enabled(from);
    EXPECT_EQ(after.size(), 2u);
    // Without copies the two paths share the packets: neither reaches most of them.
    for (const auto& p : after) {
      EXPECT_GT(p.sent_packets - before[p.id], kPackets * 8 / 10) << "path " << int(p.id);
    }
  }
};

TEST_F(RedundantCopiesTest, RedundantStreamsCopyEveryByteOntoEachPathBothWays) {
  client_config_.SchMode = SchPolicy::kRedundant;
  RunTest([&]() -> asio::awaitable<void> {
    for (const bool download : {false, true}) {
      auto connect = ConnectTwoLocals([](const SessionPtr&, const SessionPtr& sv) { return Enabled(sv).size() == 2; });
      const auto both = co_await std::move(connect);
      if (!both) co_return;
      SessionPtr c = both->first, sv = both->second;
      auto check = download ? TransferAndCheckCopies("download", sv, c) : TransferAndCheckCopies("upload", c, sv);
      co_await std::move(check);
      co_await c->Close();
    }
  });
}

// Reproducer, disabled: after the upload the gateway's paths have sent only acknowledgements and
// control frames, and nothing tells their BBR controllers that those were application-limited, so
// a path can come out of STARTUP believing it carries a fraction of a megabit (seen: 0.28 Mbit/s
// at its minimum window). The download's copies then barely use that path (15 of 2236 packets);
// about one run in five under load.
TEST_F(RedundantCopiesTest, DISABLED_CopiesFollowTheDirectionChangeOfOneSession) {
  client_config_.SchMode = SchPolicy::kRedundant;
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = ConnectTwoLocals([](const SessionPtr&, const SessionPtr& sv) { return Enabled(sv).size() == 2; });
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    auto up = TransferAndCheckCopies("upload", c, sv);
    co_await std::move(up);
    auto down = TransferAndCheckCopies("download", sv, c);
    co_await std::move(down);
    co_await c->Close();
  });
}

// Redundant mode with one of the two paths blackholed in the middle of a transfer: the copies on
// the other path carry the stream to its end, in either direction; the sender takes the
// blackholed path out of use (a lost redundant path left in use holds redundant writes back) and
// it comes back once the blackhole ends.
TEST_F(MultipathSessionTest, RedundantTransferEndsWhenOnePathIsBlackholed) {
  client_config_.SchMode = SchPolicy::kRedundant;
  RunTest([&]() -> asio::awaitable<void> {
    for (const bool download : {false, true}) {
      SCOPED_TRACE(download ? "download" : "upload");
      auto connect = ConnectThroughForwarder([](const SessionPtr&, const SessionPtr& sv) {
        return Enabled(sv).size() == 2;
      });
      const auto both = co_await std::move(connect);
      if (!both) co_return;
      std::shared_ptr<Forwarder> fwd = both->fwd;
      SessionPtr c = both->c, sv = both->sv;
      const SessionPtr sender = download ? sv : c;
      auto failed_seen = std::make_shared<bool>(false);
      auto midway = [fwd, sender, failed_seen]() -> asio::awaitable<void> {
        fwd->drop = true;
        auto failed = WaitFor([sender] { return StateOf(sender, 3) == 60; }, std::chrono::seconds(20));
        *failed_seen = co_await std::move(failed);
      };
      auto done = std::make_shared<bool>(false);
      asio::co_spawn(
          ctx_,
          [=]() -> asio::awaitable<void> {
            auto transfer = download ? SendAndCheck(sv, c, 8ull << 20, midway) : SendAndCheck(c, sv, 8ull << 20, midway);
            co_await std::move(transfer);
            *done = true;
          },
          asio::detached);
      auto ended = WaitFor([done] { return *done; }, std::chrono::seconds(30));
      EXPECT_TRUE(co_await std::move(ended)) << "the transfer stalled";
      EXPECT_GT(fwd->dropped, 0u);
      EXPECT_TRUE(*failed_seen) << "the blackholed path never left use";
      fwd->drop = false;
      auto back = WaitFor([sender] { return StateOf(sender, 3) == 100; }, std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(back)) << "the path did not come back";
      co_await c->Close();
      fwd->Stop();
      // A stalled transfer ends with the sessions.
      auto finished = WaitFor([done] { return *done; }, std::chrono::seconds(30));
      co_await std::move(finished);
    }
  });
}

// Keeps every statistics sample reported while installed.
class SampleCollector final : public SampleHandler {
 public:
  SampleCollector() { RegisterSampleHandler(this, 1); }
  ~SampleCollector() override { RegisterSampleHandler(nullptr, 0); }
  void ReportSample(Sample s) override { samples.push_back(std::move(s)); }
  std::vector<Sample> samples;
};

// Both ends' monitoring hooks: either end may notice a path's failure first (the other then learns
// it from a PATHS frame and reports nothing).
struct BothEndsReports {
  BothEndsReports(const SessionPtr& c, const SessionPtr& sv) {
    c->SetReportHook(client);
    sv->SetReportHook(gateway);
  }
  // The lines reported so far, the client's first.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& queue : {client, gateway}) {
      for (auto& line : queue->Take(16)) out.push_back(std::move(line));
    }
    return out;
  }
  std::shared_ptr<ReportQueue> client = std::make_shared<ReportQueue>(16);
  std::shared_ptr<ReportQueue> gateway = std::make_shared<ReportQueue>(16);
};

// The run mode a client announces for its policy is mapped back by the gateway to the same
// policy and latest-RTT flag, so both ends schedule alike.
TEST(RunModeTest, TheGatewayReadsBackTheClientsPolicy) {
  struct Case {
    SchPolicy policy;
    bool check_latest_rtt;
    handshake::SchRunningMode mode;
  };
  const Case cases[] = {
      {SchPolicy::kLowerRTTFirst, false, handshake::LowRTTFirst},
      {SchPolicy::kLowerRTTFirst, true, handshake::CheckLatestRTT},
      {SchPolicy::kRedundant, false, handshake::Redundant},
      {SchPolicy::kECF, false, handshake::ECF},
      {SchPolicy::kBLEST, false, handshake::BLEST},
      {SchPolicy::kFastSwitching, false, handshake::FastSwitching},
      {SchPolicy::kFastSwitching, true, handshake::FastSwitchingCheckLatestRTT},
      {SchPolicy::kPriorityBasedBonding, false, handshake::BondingPriorityBased},
      {SchPolicy::kPriorityBasedFastSwitching, false, handshake::FastSwitchingPriorityBased},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.policy));
    EXPECT_EQ(RunModeOf(c.policy, c.check_latest_rtt), c.mode);
    const ServerPathModes back = ModesFromClient(c.mode, "cubic");
    EXPECT_EQ(back.sch_mode, c.policy);
    EXPECT_EQ(back.check_latest_rtt, c.check_latest_rtt);
    EXPECT_EQ(back.congestion_control, "cubic");
  }
}

// Two gateway addresses from one local address, both paths enabled (full mesh); one of them goes
// through a forwarder that drops everything for a while in the middle of a transfer.
TEST_F(MultipathSessionTest, AFailingPathLeavesUseWithoutLosingDataAndComesBack) {
  RunTest([&]() -> asio::awaitable<void> {
    SampleCollector collector;
    auto connect = ConnectThroughForwarder();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    std::shared_ptr<Forwarder> fwd = both->fwd;
    SessionPtr c = both->c, sv = both->sv;
    EXPECT_EQ(StateOf(c, 1), 100);
    EXPECT_EQ(StateOf(c, 3), 100);
    BothEndsReports reports(c, sv);

    bool failed_seen = false;
    auto midway = [&]() -> asio::awaitable<void> {
      // The drop starts as soon as the stream's data flows: the scheduler puts only a small share
      // of it on path 3, and a fixed delay could outlast a fast transfer, leaving nothing on
      // path 3 to lose.
      fwd->drop = true;
      auto failed = WaitFor([&] { return StateOf(c, 3) != 100; }, Scaled(std::chrono::seconds(20)));
      failed_seen = co_await std::move(failed);
      co_await Sleep(std::chrono::milliseconds(1000));
      fwd->drop = false;
    };
    auto transfer = SendAndCheck(c, sv, 32ull << 20, midway);
    co_await std::move(transfer);
    EXPECT_TRUE(failed_seen) << "path 3 never left use";
    EXPECT_GT(fwd->dropped, 0u);
    // Healthy again: ten pings answered in time bring it back.
    auto back = WaitFor([&] { return StateOf(c, 3) == 100; }, Scaled(std::chrono::seconds(20)));
    EXPECT_TRUE(co_await std::move(back));
    const auto cid = c->ConnectionID();
    co_await c->Close();
    fwd->Stop();
    // A monitoring hook got the report line of the failure (and of the recovery).
    bool failure_reported = false;
    for (const auto& line : reports.Take()) {
      failure_reported = failure_reported || line.find("potentiallyFailed") != std::string::npos;
    }
    EXPECT_TRUE(failure_reported);
    // Samples of both ends (one connection ID): path 3 appeared failed in one, and the client's
    // session ended with a final sample.
    bool failed_sampled = false, final_sampled = false;
    for (const Sample& smp : collector.samples) {
      EXPECT_EQ(smp.SessionID, cid);
      const auto it = smp.PathSamples.find(3);
      if (it != smp.PathSamples.end() && it->second.State == 60) failed_sampled = true;
      final_sampled = final_sampled || smp.CloseFlag;
    }
    EXPECT_TRUE(failed_sampled);
    EXPECT_TRUE(final_sampled);
  });
}

// Stream traffic on a path that goes silent: the sender's window fills and it stops sending, so
// the path's stream alarm (silence timed up to now) takes it out of use. Without the alarm only
// the timeout after two tail-loss probes does, about 1.5 x smoothed RTT + 50 ms per probe later.
// Under emulation the minimum delay until lost is doubled, so that the healthy path's answers,
// slowed as well, are not taken for silence; stretched further it would let the timeout come
// first (its 50 ms and 100 ms floors do not grow with the clock).
TEST_F(MultipathSessionTest, StreamTrafficLeavesASilentPathByItsAlarm) {
  client_config_.MinDelayUntilLost = std::chrono::milliseconds(common::testing::TimeScale() > 1 ? 60 : 30);
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = ConnectThroughForwarder();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    std::shared_ptr<Forwarder> fwd = both->fwd;
    SessionPtr c = both->c, sv = both->sv;
    BothEndsReports reports(c, sv);
    bool failed_seen = false;
    auto midway = [&]() -> asio::awaitable<void> {
      fwd->drop = true;
      auto failed = WaitFor([&] { return StateOf(c, 3) != 100; }, Scaled(std::chrono::seconds(20)));
      failed_seen = co_await std::move(failed);
      fwd->drop = false;
    };
    auto transfer = SendAndCheck(c, sv, 16ull << 20, midway);
    co_await std::move(transfer);
    EXPECT_TRUE(failed_seen) << "path 3 never left use";
    co_await c->Close();
    fwd->Stop();
    int by_alarm = 0;
    for (const auto& line : reports.Take()) {
      if (line.find("PathID 3 ") == std::string::npos) continue;
      by_alarm += line.find(" StreamAlarm potentiallyFailed;") != std::string::npos;
      EXPECT_EQ(line.find(" RTO potentiallyFailed;"), std::string::npos) << line;
    }
    EXPECT_GT(by_alarm, 0);
  });
}

// A path out of use is probed by the session's 50 ms acknowledgement step: while it stays silent
// it gets a PING about every 50 ms, not only at the next ping pass (with one stream open, the
// keep-alive pass every quarter of the idle lifetime).
TEST_F(MultipathSessionTest, ASilentPathOutOfUseIsPingedEveryAckStep) {
  client_config_.MinDelayUntilLost = std::chrono::milliseconds(30);
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = ConnectThroughForwarder();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    std::shared_ptr<Forwarder> fwd = both->fwd;
    SessionPtr c = both->c, sv = both->sv;
    bool failed_seen = false;
    uint64_t pings = 0;
    auto midway = [&]() -> asio::awaitable<void> {
      fwd->drop = true;
      auto failed = WaitFor([&] { return StateOf(c, 3) != 100; }, std::chrono::seconds(20));
      failed_seen = co_await std::move(failed);
      const uint64_t before = PathOf(c, 3).sent_pings;
      co_await Sleep(std::chrono::milliseconds(1000));
      EXPECT_NE(StateOf(c, 3), 100);
      pings = PathOf(c, 3).sent_pings - before;
      fwd->drop = false;
    };
    auto transfer = SendAndCheck(c, sv, 16ull << 20, midway);
    co_await std::move(transfer);
    EXPECT_TRUE(failed_seen) << "path 3 never left use";
    // Twenty steps in the second; half of them leave a wide margin for a loaded machine.
    EXPECT_GE(pings, 10u);
    co_await c->Close();
    fwd->Stop();
  });
}

// A session dialled without local addresses has its path manager all the same: addresses given
// later make its paths, one enabled per address.
TEST_F(MultipathSessionTest, LocalAddressesGivenAfterTheDialMakePaths) {
  RunTest([&]() -> asio::awaitable<void> {
    const std::vector<Endpoint> gateways = {listener_->LocalAddr(0)};
    auto connect = Connect(gateways, {});
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first;
    co_await Sleep(std::chrono::milliseconds(300));
    EXPECT_EQ(c->PathIDs(), (std::vector<protocol::PathID>{0}));
    c->SetLocalAddrs(TwoLocals());
    auto paths_up = WaitFor([&] { return TwoEnabledOk(c); }, std::chrono::seconds(20));
    EXPECT_TRUE(co_await std::move(paths_up));
    EXPECT_EQ(c->PathIDs(), (std::vector<protocol::PathID>{0, 1, 3}));
    co_await c->Close();
  });
}

// PATH_INFO frames that name a path the client has not made yet are kept until it makes it (the
// last one for an ID wins): the paths made later carry the peer's priority, interface name and
// address.
TEST_F(MultipathSessionTest, PathInfoForAPathNotMadeYetIsKeptForIt) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = Connect({listener_->LocalAddr(0)}, {});
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const auto info = [](protocol::PathID id, uint8_t priority) {
      wire::PathInfoFrame f;
      f.PathID = id;
      f.Priority = priority;
      f.NIC = fmt::format("wlan{}", priority);
      f.LocalAddr = fmt::format("192.0.2.{}:4000", priority);
      return f;
    };
    co_await asio::post(sv->Executor(), asio::use_awaitable);
    // The packer sends its queued control frames newest first: path 1's 11 arrives before its 12.
    for (const wire::PathInfoFrame& f : {info(3, 13), info(1, 12), info(1, 11)}) sv->QueueFrameForTest(f);
    co_await Sleep(std::chrono::milliseconds(300));  // the frames reach the client on path 0
    c->SetLocalAddrs(TwoLocals());
    auto made = WaitFor([&] { return c->PathIDs().size() == 3; }, std::chrono::seconds(20));
    EXPECT_TRUE(co_await std::move(made));
    struct Want {
      protocol::PathID id;
      uint8_t priority;
    };
    for (const Want w : {Want{1, 12}, Want{3, 13}}) {
      SCOPED_TRACE("path " + std::to_string(w.id));
      const Session::PathSummary p = PathOf(c, w.id);
      EXPECT_EQ(p.priority, w.priority);
      EXPECT_EQ(p.peer_nic, fmt::format("wlan{}", w.priority));
      EXPECT_EQ(p.peer_local_addr, fmt::format("192.0.2.{}:4000", w.priority));
    }
    co_await c->Close();
  });
}

// The socket manager opens IPv4 sockets only: asked to open its own for an IPv6 gateway, the dial
// says so instead of sending from a socket of the wrong family.
TEST_F(MultipathSessionTest, ASocketManagerOfItsOwnRefusesAnIPv6Gateway) {
  RunTest([&]() -> asio::awaitable<void> {
    MultipathOptions mp;
    mp.socket_manager = true;
    const Endpoint v6(asio::ip::make_address("::1"), 4433);
    auto dial = DialMultipath(ctx_.get_executor(), nullptr, v6, "gateway.test", Tls(), &client_config_, mp);
    auto r = co_await std::move(dial);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().message().find("IPv4 sockets only"), std::string::npos) << r.error().message();
    }
  });
}

// Two local addresses to one gateway address: when one address vanishes its path closes, the
// gateway is told by CLOSE_PATH and frees it, the address's socket is closed once the path is
// gone, and the transfer completes on the other path.
TEST_F(MultipathSessionTest, AVanishedLocalAddressClosesItsPaths) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = ConnectTwoLocals();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    auto server_up = WaitFor([&] { return StateOf(sv, 3) == 100; }, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(server_up));

    auto midway = [&]() -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(300));
      c->SetLocalAddrs({asio::ip::make_address("127.0.0.1")});
      co_return;
    };
    auto transfer = SendAndCheck(c, sv, 32ull << 20, midway);
    co_await std::move(transfer);
    // Path 3 (from 127.0.0.2) is gone at both ends; path 1 stays.
    auto gone = WaitFor([&] { return StateOf(c, 3) == -100 && StateOf(sv, 3) == -100; }, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(gone));
    EXPECT_EQ(StateOf(c, 1), 100);
    // The vanished address's socket (and its reader's slots) went with its last path.
    EXPECT_EQ(c->RetiredSocketCount(), 0u);
    co_await c->Close();
  });
}

using testing::LogFile;

wire::PingFrame Ping(uint16_t code, uint16_t seq) {
  wire::PingFrame f;
  f.Code = code;
  f.SeqID = seq;
  return f;
}

wire::ClosePathFrame ClosePath(protocol::PathID id) {
  wire::ClosePathFrame f;
  f.PathID = id;
  f.LargestAcked = 5;
  f.LowestAcked = 1;
  return f;
}

wire::PathsFrame Paths(std::vector<protocol::PathID> ids, std::vector<common::Duration> rtts) {
  wire::PathsFrame f;
  f.MaxNumPaths = 255;
  f.NumPaths = static_cast<uint8_t>(ids.size());
  f.PathIDs = std::move(ids);
  f.RemoteRTTs = std::move(rtts);
  return f;
}

wire::AddAddressFrame AddAddress(uint8_t version, uint8_t last_octet) {
  wire::AddAddressFrame f;
  f.IPVersion = version;
  f.Addr = wire::UDPAddr::V4(127, 0, 9, last_octet, 9);
  return f;
}

// Frames a broken or hostile peer may send about paths, handled by both ends in the middle of a
// transfer: each is logged as the path set describes, none ends the session, disturbs the enabled
// paths or loses a byte of the stream.
TEST_F(MultipathSessionTest, BadPathInputIsLoggedAndLosesNothing) {
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log;
    auto connect = ConnectTwoLocals();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    auto server_up = WaitFor([&] { return StateOf(sv, 1) == 100 && StateOf(sv, 3) == 100; },
                             std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(server_up));

    std::vector<wire::Frame> flood;
    for (int i = 1; i <= 40; ++i) flood.emplace_back(AddAddress(4, static_cast<uint8_t>(i)));
    for (int i = 0; i < 200; ++i) flood.emplace_back(AddAddress(4, 1));  // known by then
    struct Case {
      const char* name;
      bool to_server;
      protocol::PathID on;
      std::vector<wire::Frame> frames;
      std::string line;  // expected in the log; empty: nothing in particular
    };
    const std::vector<Case> cases = {
        {"CLOSE_PATH of an unknown path", true, 1, {ClosePath(9)},
         "handle Close PathID 9 frame from PathID 1 err: "},
        {"CLOSE_PATH of path 0", false, 3, {ClosePath(0)}, "handle Close PathID 0 frame from PathID 3 err: "},
        {"ADD_ADDRESS of IP version 5", false, 1, {AddAddress(5, 1)}, std::string(wire::kErrUnknownIPVersion)},
        {"a flood of ADD_ADDRESS", false, 3, flood,
         fmt::format("ignored: already {} gateway addresses", kMaxGatewayAddrs)},
        {"a PING of an unknown code", false, 1, {Ping(7, 1)}, "PathID 1 receive ping with unkonw code 7"},
        {"a PING reply nobody asked for", false, 3, {Ping(wire::PingFrame::kProbeReply, 4242)}, ""},
        {"a PING reply on the gateway", true, 3, {Ping(wire::PingFrame::kProbeReply, 65535)}, ""},
        {"PATHS naming unknown paths", true, 1,
         {Paths({77, 201}, {std::chrono::milliseconds(5), std::chrono::seconds(700)})},
         "PathsFrame names unknown PathID 201"},
        {"PATHS naming unknown paths to the client", false, 3, {Paths({99}, {std::chrono::seconds(2000)})},
         "PathsFrame names unknown PathID 99"},
        {"PATHS with fewer RTTs than paths", true, 3, {Paths({1, 3}, {})}, "Received PathsFrame"},
    };

    auto midway = [&]() -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(200));
      // One thread runs both sessions: the calls below run on the strand of either.
      common::log::SetLevel(common::log::Level::kDebug);
      for (const Case& k : cases) {
        SessionPtr target = k.to_server ? sv : c;
        auto r = target->HandleFramesForTest(k.on, k.frames);
        EXPECT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
      }
      common::log::SetLevel(common::log::Level::kInfo);
    };
    auto transfer = SendAndCheck(c, sv, 16ull << 20, midway);
    co_await std::move(transfer);

    EXPECT_FALSE(c->Ended());
    EXPECT_FALSE(sv->Ended());
    EXPECT_TRUE(TwoEnabledOk(c));
    EXPECT_EQ(StateOf(sv, 1), 100);
    EXPECT_EQ(StateOf(sv, 3), 100);
    // Each gateway address heard of makes a path per local address: the flood is bounded.
    EXPECT_LE(c->PathIDs().size(), 1 + 2 * kMaxGatewayAddrs);
    const std::string text = log.Text();
    for (const Case& k : cases) {
      if (!k.line.empty()) {
        EXPECT_NE(text.find(k.line), std::string::npos) << k.name << ": no \"" << k.line << "\"";
      }
    }
    co_await c->Close();
  });
}

// Every ADD_ADDRESS the client handles is followed by a PATHS frame to the gateway, whether the
// address was new, known already or of an unknown IP version. Once both ends' paths are settled
// neither sends PATHS on its own, so each new "Received PathsFrame" line is the client's answer.
TEST_F(MultipathSessionTest, EveryAddAddressIsFollowedByAPathsFrame) {
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log;
    auto connect = ConnectTwoLocals(
        [](const SessionPtr&, const SessionPtr& sv) { return StateOf(sv, 1) == 100 && StateOf(sv, 3) == 100; });
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first;
    co_await Sleep(std::chrono::milliseconds(500));
    const auto received = [&] {
      const std::string text = log.Text();
      size_t n = 0;
      for (size_t pos = text.find("Received PathsFrame"); pos != std::string::npos;
           pos = text.find("Received PathsFrame", pos + 1)) {
        ++n;
      }
      return n;
    };
    const Endpoint known = listener_->LocalAddr(0);
    const auto k4 = known.address.to_v4().to_bytes();
    wire::AddAddressFrame known_frame;
    known_frame.IPVersion = 4;
    known_frame.Addr = wire::UDPAddr::V4(k4[0], k4[1], k4[2], k4[3], known.port);
    struct Case {
      const char* name;
      wire::AddAddressFrame frame;
    };
    const Case cases[] = {
        {"the dialled gateway address again", known_frame},
        {"IP version 5", AddAddress(5, 1)},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const size_t before = received();
      auto r = c->HandleFramesForTest(1, {k.frame});
      EXPECT_TRUE(r.has_value());
      auto answered = WaitFor([&] { return received() > before; }, std::chrono::seconds(5));
      EXPECT_TRUE(co_await std::move(answered));
    }
    EXPECT_EQ(c->PathIDs().size(), 3u);
    co_await c->Close();
  });
}

// The gateway keeps what the client's PATH_INFO tells of a path (priority, interface name and
// local address) on the path it arrived on, when the frame names that path or path 0; its debug
// lines show the priority.
TEST_F(MultipathSessionTest, PeerPathInfoIsKeptOnThePathItNames) {
  ASSERT_EQ(::setenv("DBG_STATS", "0.1", 1), 0);
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log(common::log::Level::kDebug);  // the periodic tables are debug lines
    // The client sends PATH_INFO when it enables a path: its local address arrives.
    auto connect = ConnectTwoLocals([](const SessionPtr&, const SessionPtr& sv) {
      return !PathOf(sv, 1).peer_local_addr.empty() && !PathOf(sv, 3).peer_local_addr.empty();
    });
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const auto server_path = [&](protocol::PathID id) { return PathOf(sv, id); };
    for (const auto& p : c->PathSummaries()) {
      if (p.id == 0) continue;
      EXPECT_EQ(server_path(p.id).peer_local_addr, p.local.ToString()) << "path " << int(p.id);
      EXPECT_EQ(server_path(p.id).priority, kDefaultPathPriority);
    }

    struct Case {
      const char* name;
      protocol::PathID on;
      protocol::PathID named;
      uint8_t priority;
      bool kept;
    };
    const Case cases[] = {
        {"naming its own path", 3, 3, 10, true},
        {"naming path 0", 1, 0, 20, true},
        {"naming another path", 1, 3, 200, false},
        {"naming an unknown path", 1, 77, 201, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const Session::PathSummary before = server_path(k.on);
      wire::PathInfoFrame f;
      f.PathID = k.named;
      f.Priority = k.priority;
      f.NIC = fmt::format("wlan{}", k.priority);
      f.LocalAddr = fmt::format("192.0.2.{}:4000", k.priority);
      auto r = sv->HandleFramesForTest(k.on, {f});
      EXPECT_TRUE(r.has_value());
      const Session::PathSummary after = server_path(k.on);
      if (k.kept) {
        EXPECT_EQ(after.priority, k.priority);
        EXPECT_EQ(after.peer_nic, f.NIC);
        EXPECT_EQ(after.peer_local_addr, f.LocalAddr);
      } else {
        EXPECT_EQ(after.priority, before.priority);
        EXPECT_EQ(after.peer_nic, before.peer_nic);
        EXPECT_EQ(after.peer_local_addr, before.peer_local_addr);
      }
    }
    // Path 3's debug line at the gateway shows the priority it was told (the client's says 64).
    const std::string line = fmt::format("CID {:x} PathID 3 ifName: prio:10 ", sv->ConnectionID());
    auto shown = WaitFor([&] { return log.Text().find(line) != std::string::npos; }, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(shown)) << "no \"" << line << "\"";
    co_await c->Close();
  });
  ::unsetenv("DBG_STATS");
}

// A path takes the name of the interface that holds its local address and that interface's
// configured priority (64 when the interface is not configured or no interface holds the address):
// the client's paths carry them, its PATH_INFO tells the gateway, and the creation and debug lines
// show them. 127.0.0.1 is lo's address; 127.0.0.2 reaches lo but no interface holds it.
TEST_F(MultipathSessionTest, PathsTakeTheirInterfaceNameAndItsConfiguredPriority) {
  client_config_.AggregatedIfaces["lo"] = handshake::PathAttrs{.Priority = 10};
  ASSERT_EQ(::setenv("DBG_STATS", "0.1", 1), 0);
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log(common::log::Level::kDebug);
    auto connect = ConnectTwoLocals([](const SessionPtr&, const SessionPtr& sv) {
      return !PathOf(sv, 1).peer_nic.empty() && !PathOf(sv, 3).peer_nic.empty();
    });
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const auto server_path = [&](protocol::PathID id) { return PathOf(sv, id); };

    struct Want {
      const char* local;
      const char* nic;
      uint8_t priority;
    };
    const Want wants[] = {{"127.0.0.1", "lo", 10}, {"127.0.0.2", "unknown", kDefaultPathPriority}};
    const std::string text = log.Text();
    for (const Want& w : wants) {
      SCOPED_TRACE(w.local);
      bool seen = false;
      for (const auto& p : c->PathSummaries()) {
        if (p.id == 0 || p.local.address.to_string() != w.local) continue;
        seen = true;
        EXPECT_EQ(p.priority, w.priority) << "path " << int(p.id);
        EXPECT_NE(text.find(fmt::format("created the new PathID {} ifName:{} priority:{} ", p.id, w.nic, w.priority)),
                  std::string::npos)
            << "path " << int(p.id);
        if (!p.enabled) continue;
        // The gateway learnt both from the client's PATH_INFO.
        EXPECT_EQ(server_path(p.id).peer_nic, w.nic) << "path " << int(p.id);
        EXPECT_EQ(server_path(p.id).priority, w.priority) << "path " << int(p.id);
        const std::string line = fmt::format("CID {:x} PathID {} ifName:{} prio:{} ", c->ConnectionID(), p.id, w.nic,
                                             w.priority);
        auto shown = WaitFor([&] { return log.Text().find(line) != std::string::npos; }, std::chrono::seconds(10));
        EXPECT_TRUE(co_await std::move(shown)) << "no \"" << line << "\"";
      }
      EXPECT_TRUE(seen);
    }
    co_await c->Close();
  });
  ::unsetenv("DBG_STATS");
}

// A path freed in the middle of a transfer takes none of its bytes out of the sample totals:
// the client's totals never fall and end with at least the bytes it wrote.
TEST_F(MultipathSessionTest, SampleTotalsKeepTheBytesOfFreedPaths) {
  RunTest([&]() -> asio::awaitable<void> {
    SampleCollector collector;
    auto connect = ConnectTwoLocals();
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const Endpoint gateway = listener_->LocalAddr(0);
    const uint64_t size = 16ull << 20;

    const auto path3_sent = [&] { return PathOf(c, 3).sent_packets; };
    auto midway = [&]() -> asio::awaitable<void> {
      // Path 3 (from 127.0.0.2) carries a share of the data (more than the packet overhead of
      // the whole transfer) before its address goes; it goes after the transfer at the latest.
      auto carried = WaitFor([&] { return path3_sent() > 1500; }, std::chrono::seconds(20));
      (void)co_await std::move(carried);
      c->SetLocalAddrs({asio::ip::make_address("127.0.0.1")});
    };
    auto transfer = SendAndCheck(c, sv, size, midway);
    co_await std::move(transfer);
    auto gone = WaitFor([&] { return StateOf(c, 3) == -100; }, std::chrono::seconds(10));
    EXPECT_TRUE(co_await std::move(gone));
    co_await c->Close();

    // The client's samples: its path 0 goes to the gateway's address.
    uint64_t last_tx = 0;
    bool final_seen = false;
    for (const Sample& smp : collector.samples) {
      const auto p0 = smp.PathSamples.find(0);
      if (p0 == smp.PathSamples.end() || p0->second.Dst != gateway) continue;
      EXPECT_GE(smp.TotalTxBytes, last_tx) << "the totals fell";
      last_tx = smp.TotalTxBytes;
      if (smp.CloseFlag) {
        final_seen = true;
        EXPECT_EQ(smp.PathSamples.count(3), 0u);
        EXPECT_GE(smp.TotalTxBytes, size);
      }
    }
    EXPECT_TRUE(final_seen);
  });
}

// The descriptor of this process's UDP socket bound to `local`; -1 when there is none.
int UdpSocketBoundTo(const Endpoint& local) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in sa{};
    len = sizeof(sa);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    if (ntohs(sa.sin_port) == local.Udp().port() &&
        asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)) == local.Udp().address()) {
      return fd;
    }
  }
  return -1;
}

// A socket that can no longer write (its sending side shut down) makes every write of its path
// fail: the path leaves use at its first failed write, well before any retransmission time-out,
// the log names the healthy path left to carry the data, and the stream loses no byte.
TEST_F(MultipathSessionTest, AWriteErrorTakesItsPathOutOfUseAtOnce) {
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log;
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    std::optional<std::chrono::steady_clock::duration> took;
    auto midway = [&]() -> asio::awaitable<void> {
      auto carried = WaitFor([&] { return PathOf(c, 3).sent_packets > 200; }, std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(carried));
      const int fd = UdpSocketBoundTo(PathOf(c, 3).local);
      EXPECT_GE(fd, 0);
      if (fd < 0) co_return;
      (void)::shutdown(fd, SHUT_WR);
      const auto start = std::chrono::steady_clock::now();
      asio::steady_timer t(c->Executor());
      while (StateOf(c, 3) == 100 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      took = std::chrono::steady_clock::now() - start;
    };
    auto transfer = SendAndCheck(c, sv, 16ull << 20, midway);
    co_await std::move(transfer);
    EXPECT_EQ(StateOf(c, 3), 60);
    EXPECT_TRUE(took.has_value());
    if (took) {
      EXPECT_LT(*took, std::chrono::milliseconds(100));
    }
    const std::string text = log.Text();
    const std::string cid = fmt::format("CID {:x} ", c->ConnectionID());
    for (const std::string& line : {cid + "PathID 3 write error, signaling immediate path failure: ",
                                    cid + "Scheduler:LowerRTTFirst(LastPathID "}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The candidates line lists path 1 (healthy) and neither the failed path nor path 0.
    const size_t at = text.find("Candidate Paths: ", text.find(cid + "Scheduler:"));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find("PathID 1 ifName:"), std::string::npos) << line;
      EXPECT_EQ(line.find("PathID 3 "), std::string::npos) << line;
      EXPECT_EQ(line.find("PathID 0 "), std::string::npos) << line;
    }
    co_await c->Close();
  });
}

// A session's life as its log tells it: each stream registered with whether it counts toward
// the connection window, each candidate signalled for enabling with its interface, and at the
// end the last statistics report and the wait for every path to close.
TEST_F(MultipathSessionTest, TheSessionLifeIsLogged) {
  RunTest([&]() -> asio::awaitable<void> {
    LogFile log;
    common::log::SetLevel(common::log::Level::kDebug);
    SampleCollector collector;
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first, sv = both->second;
    const std::string cid = fmt::format("CID {:x} ", c->ConnectionID());
    auto s = c->OpenStream();
    EXPECT_TRUE(s.has_value());
    auto s2 = c->OpenStream();
    EXPECT_TRUE(s2.has_value());
    co_await c->Close();
    common::log::SetLevel(common::log::Level::kInfo);
    const std::string text = log.Text();
    for (const std::string& line :
         {cid + "New StreamID 3, contributesToConnectionFlow: false",
          cid + "New StreamID 5, contributesToConnectionFlow: true", cid + "Signal Enable PathID 1 ifName:",
          cid + "stop report stats", cid + "wait for all paths to close", cid + "all paths closed"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  });
}

// The session-wide RTT that window auto-tuning reads is path 0's, raised after every ACK to the
// acknowledged path's when that is larger: with path 3 behind 40 ms each way, path 0 (on
// loopback, idle once two other paths are enabled) ends up with path 3's round trip.
TEST_F(MultipathSessionTest, TheSessionRttFollowsTheSlowestAcknowledgedPath) {
  RunTest([&]() -> asio::awaitable<void> {
    auto connect = ConnectThroughForwarder(nullptr, std::chrono::milliseconds(40));
    const auto both = co_await std::move(connect);
    if (!both) co_return;
    SessionPtr c = both->c, sv = both->sv;
    auto transfer = SendAndCheck(c, sv, 4ull << 20);
    co_await std::move(transfer);
    EXPECT_GE(PathOf(c, 3).srtt, std::chrono::milliseconds(60));
    EXPECT_LT(PathOf(c, 1).srtt, std::chrono::milliseconds(40));
    EXPECT_GE(PathOf(c, 0).srtt, std::chrono::milliseconds(60)) << "path 0's RTT was not raised";
    co_await c->Close();
    both->fwd->Stop();
  });
}

// What an idle two-path client pings: the keep-alive pass only comes every quarter of the idle
// lifetime (7.5 s by default); the 100 ms pass only while more than two streams or a datagram
// flow are open. The pings sent count among the path's packets.
struct PingPassCase {
  const char* name;
  int streams;
  bool flow;
  bool frequent;  // the 100 ms pass is due
};

class PingPassTest : public MultipathSessionTest, public ::testing::WithParamInterface<PingPassCase> {};

TEST_P(PingPassTest, AnIdleSessionPingsOnlyWhenAPassIsDue) {
  const PingPassCase pc = GetParam();
  RunTest([&]() -> asio::awaitable<void> {
    const auto both = co_await ConnectTwoLocals();
    if (!both) co_return;
    SessionPtr c = both->first;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < pc.streams; ++i) {
      auto s = c->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (s) streams.push_back(*s);
    }
    std::shared_ptr<DatagramFlow> flow;
    if (pc.flow) {
      auto f = c->OpenDatagramFlow();
      EXPECT_TRUE(f.has_value());
      if (f) flow = *f;
    }
    co_await Sleep(std::chrono::milliseconds(500));
    std::map<protocol::PathID, Session::PathSummary> before;
    for (const auto& p : Enabled(c)) before[p.id] = p;
    co_await Sleep(std::chrono::milliseconds(2000));
    EXPECT_EQ(before.size(), 2u);
    for (const auto& p : Enabled(c)) {
      const uint64_t pings = p.sent_pings - before[p.id].sent_pings;
      // Every PING packet counts among the path's sent packets.
      EXPECT_GE(p.sent_packets - before[p.id].sent_packets, pings) << "path " << int(p.id);
      if (pc.frequent) {
        EXPECT_GE(pings, 8u) << "path " << int(p.id);
      } else {
        EXPECT_LE(pings, 1u) << "path " << int(p.id);
      }
    }
    co_await c->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Pings, PingPassTest,
                         ::testing::Values(PingPassCase{"NoStreams", 0, false, false},
                                           PingPassCase{"TwoStreams", 2, false, false},
                                           PingPassCase{"ThreeStreams", 3, false, true},
                                           PingPassCase{"ADatagramFlow", 0, true, true}),
                         [](const ::testing::TestParamInfo<PingPassCase>& i) { return i.param.name; });

}  // namespace
}  // namespace rodudo
