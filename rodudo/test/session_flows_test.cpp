// Datagram flows through a real session: a client dials a server-role listener on 127.0.0.1 with
// the real handshake and the test CA. Flows opened by either side carry messages of every size
// the peer can put together, closing reaches the peer, a flood is bounded by the session's queue,
// and a flow held past its session never reaches it. Also the dial that returns before the
// forward-secure keys (DialNonFWSecure) and the streams it may open before them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/internal/wire/public_header.h"
#include <cstring>

#include "rodudo/listener.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::testing::RandomBytes;
using FlowPtr = std::shared_ptr<DatagramFlow>;
using testing::BoundUdp;

asio::awaitable<void> Sleep(asio::any_io_executor ex, common::Duration d) {
  asio::steady_timer t(ex);
  t.expires_after(d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Echoes every message of `flow` until its end, then closes it; returns how the reading ended.
asio::awaitable<common::Error> EchoFlow(FlowPtr flow) {
  std::vector<uint8_t> buf(kMaxDatagramMessageSize);
  for (;;) {
    auto n = co_await flow->ReadMessage(buf);
    if (!n) {
      flow->Close();
      co_return n.error();
    }
    (void)flow->Write(std::span<const uint8_t>(buf.data(), *n));
  }
}

// Relays datagrams between one client and the server and counts the client's datagrams with
// their sizes. With `drop_every` set, every such client datagram after the first `spare` is
// dropped instead (and not counted); with `down` the same is done to the server's datagrams.
class CountingRelay final : public testing::UdpRelay {
 public:
  CountingRelay(asio::io_context& ctx, Endpoint server, uint64_t drop_every = 0, uint64_t spare = 0,
                bool down = false)
      : UdpRelay(ctx, server), drop_every_(drop_every), spare_(spare), down_(down) {}
  void StopDropping() { drop_every_ = 0; }
  uint64_t up_datagrams = 0;
  uint64_t up_bytes = 0;  // sizes of the client's datagrams passed on, each plus 28
  uint64_t dropped = 0;

 private:
  bool Pass(bool up, std::span<const uint8_t> datagram) override {
    if (down_) {
      if (up) return true;
      const uint64_t n = ++down_datagrams_;
      if (drop_every_ != 0 && n > spare_ && n % drop_every_ == 0) {
        ++dropped;
        return false;
      }
      return true;
    }
    if (!up) return true;
    if (drop_every_ != 0 && up_datagrams + dropped >= spare_ && (up_datagrams + dropped) % drop_every_ == 0) {
      ++dropped;
      return false;
    }
    ++up_datagrams;
    up_bytes += datagram.size() + 28;
    return true;
  }

  uint64_t drop_every_, spare_;
  bool down_;
  uint64_t down_datagrams_ = 0;
};

// Relays datagrams between one client and the server; while dark it passes none either way.
class DarkRelay final : public testing::UdpRelay {
 public:
  using UdpRelay::UdpRelay;
  bool dark = false;

 private:
  bool Pass(bool, std::span<const uint8_t>) override { return !dark; }
};

// Relays datagrams between one client and the server. The server's first packet with a
// diversification nonce (its hello, which brings the client the forward-secure keys) first goes to
// the client with its sealed payload spoiled, so that the header alone makes the client
// encrypted; that packet and all after it are held until Release sends them on in order.
class HelloHoldingRelay final : public testing::UdpRelay {
 public:
  using UdpRelay::UdpRelay;
  bool Holding() const { return holding_; }
  void Release() {
    holding_ = false;
    for (const auto& d : held_) ToClient(d);
    held_.clear();
  }

 private:
  bool Pass(bool up, std::span<const uint8_t> datagram) override {
    if (up) return true;
    if (!holding_ && !released_) {
      utils::ByteReader r(datagram);
      auto h = wire::ParsePublicHeader(r, protocol::PerspectiveServer, protocol::VersionQuorvel);
      if (h && !h->DiversificationNonce.empty() && r.Pos() < datagram.size()) {
        holding_ = released_ = true;
        std::vector<uint8_t> spoiled(datagram.begin(), datagram.end());
        spoiled.back() ^= 0xff;
        ToClient(spoiled);
      }
    }
    if (!holding_) return true;
    held_.emplace_back(datagram.begin(), datagram.end());
    return false;
  }

  bool holding_ = false, released_ = false;
  std::vector<std::vector<uint8_t>> held_;
};

class SessionFlowsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    // Datagram retransmission is negotiated per side: the server's packets follow its own setting.
    server_config_.EnableDatagramRetransmit = true;
    Listen({BoundUdp(ctx_)});
  }

  asio::awaitable<common::Result<SessionPtr>> DialServer(std::optional<Endpoint> via = std::nullopt,
                                                         const Config* config = nullptr) {
    auto dial = Dial(ctx_.get_executor(), BoundUdp(ctx_), via ? *via : listener_->LocalAddr(), "gateway.test",
                     ClientTls(), config);
    co_return co_await std::move(dial);
  }

  // Dials (through `via` when given) and accepts: the client session and the server's.
  asio::awaitable<std::optional<std::pair<SessionPtr, SessionPtr>>> Connect(std::optional<Endpoint> via = std::nullopt,
                                                                           const Config* config = nullptr) {
    auto client = co_await DialServer(via, config);
    auto accept = AcceptPeerOf(std::move(client));
    co_return co_await std::move(accept);
  }

  // Opens a datagram flow of `s` on its executor; null when it cannot (reported).
  static asio::awaitable<FlowPtr> OpenFlow(SessionPtr s) {
    co_await asio::post(s->Executor(), asio::use_awaitable);
    auto flow = s->OpenDatagramFlow();
    EXPECT_TRUE(flow.has_value()) << flow.error().message();
    co_return flow ? *flow : nullptr;
  }
};

// Sends `msg` on `flow` and waits for the peer's echo. Datagrams may be lost: a message whose echo
// does not come within a second goes again (at most 10 times).
asio::awaitable<common::Result<std::vector<uint8_t>>> RoundTrip(FlowPtr flow, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> buf(kMaxDatagramMessageSize);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (auto w = flow->Write(msg); !w) co_return std::unexpected(w.error());
    flow->SetReadDeadline(common::MonoTime::now() + 1s);
    for (;;) {
      auto n = co_await flow->ReadMessage(buf);
      if (!n) {
        if (n.error().kind() == common::ErrorKind::kTimeout) break;  // send again
        co_return std::unexpected(n.error());
      }
      // An echo of an earlier attempt of a different message cannot come: one message at a time.
      flow->SetReadDeadline({});
      co_return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }
  co_return common::Fail("no echo after 10 attempts");
}

TEST_F(SessionFlowsTest, FlowsOpenedByEitherSideCarryMessagesIntact) {
  // One byte, one fragment exactly, one past it, many fragments, and the largest message.
  const std::vector<size_t> sizes = {1, 1300, 1301, 2600, 13001, 40000, kMaxDatagramMessageSize};
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await Connect();
    if (!pair) co_return;
    auto [client, server] = *pair;
    for (const bool client_opens : {true, false}) {
      SCOPED_TRACE(client_opens ? "client opens" : "server opens");
      SessionPtr opener = client_opens ? client : server;
      SessionPtr acceptor = client_opens ? server : client;
      FlowPtr flow = co_await OpenFlow(opener);
      if (!flow) co_return;
      EXPECT_EQ(flow->FlowID() % 2, client_opens ? 1u : 0u) << "client flows are odd, server flows even";
      // The peer learns of the flow from its first frame.
      auto first = RandomBytes(sizes[0], 99);
      EXPECT_TRUE(flow->Write(first).has_value());
      auto accepted = co_await acceptor->AcceptDatagramFlow();
      EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
      if (!accepted) co_return;
      EXPECT_EQ((*accepted)->FlowID(), flow->FlowID());
      auto echo_end = std::make_shared<std::optional<common::Error>>();
      asio::co_spawn(
          acceptor->Executor(),
          [echo_end, f = *accepted]() -> asio::awaitable<void> { *echo_end = co_await EchoFlow(f); }, asio::detached);
      std::vector<uint8_t> buf(16);
      auto echoed_first = co_await flow->ReadMessage(buf);
      EXPECT_TRUE(echoed_first.has_value());
      for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const auto msg = RandomBytes(sizes[i], 1000 + i);
        auto got = co_await RoundTrip(flow, msg);
        EXPECT_TRUE(got.has_value()) << got.error().message();
        if (got) { EXPECT_TRUE(*got == msg) << "message of " << sizes[i] << " bytes came back as " << got->size(); }
      }
      // Too large for the peer to put together: refused at once.
      std::vector<uint8_t> huge(kMaxDatagramMessageSize + 1);
      EXPECT_FALSE(flow->Write(huge).has_value());

      // Closing tells the peer: its reader ends, and the closed flow refuses writes.
      flow->Close();
      auto w = flow->Write(first);
      EXPECT_FALSE(w.has_value());
      for (int i = 0; i < 500 && !*echo_end; ++i) co_await Sleep(acceptor->Executor(), 10ms);
      EXPECT_TRUE(echo_end->has_value()) << "the peer's reader did not see the end of the flow";
      if (*echo_end) { EXPECT_EQ((*echo_end)->kind(), common::ErrorKind::kEndOfInput) << (*echo_end)->message(); }
    }
    // Both sides' maps drop finished flows on their 500 ms tick.
    for (int i = 0; i < 500 && (client->DatagramFlowCount() > 0 || server->DatagramFlowCount() > 0); ++i) {
      co_await Sleep(client->Executor(), 10ms);
    }
    EXPECT_EQ(client->DatagramFlowCount(), 0u);
    EXPECT_EQ(server->DatagramFlowCount(), 0u);
    co_await client->Close();
  });
}

// The session's end reaches every flow: a waiting reader and a waiting accept end with the close
// error, and nothing opens afterwards.
TEST_F(SessionFlowsTest, TheSessionsEndEndsItsFlows) {
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await Connect();
    if (!pair) co_return;
    auto [client, server] = *pair;
    FlowPtr flow = co_await OpenFlow(client);
    if (!flow) co_return;
    auto read_end = std::make_shared<std::optional<common::Error>>();
    auto accept_end = std::make_shared<std::optional<common::Error>>();
    asio::co_spawn(
        client->Executor(),
        [read_end, f = flow]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(64);
          auto r = co_await f->ReadMessage(buf);
          *read_end = r ? common::Error("read a message") : r.error();
        },
        asio::detached);
    asio::co_spawn(
        client->Executor(),
        [accept_end, client]() -> asio::awaitable<void> {
          auto r = co_await client->AcceptDatagramFlow();
          *accept_end = r ? common::Error("accepted a flow") : r.error();
        },
        asio::detached);
    co_await Sleep(client->Executor(), 20ms);
    co_await client->Close(common::Error("close normally"));
    for (int i = 0; i < 500 && (!*read_end || !*accept_end); ++i) co_await Sleep(client->Executor(), 10ms);
    EXPECT_TRUE(read_end->has_value() && accept_end->has_value());
    if (*read_end) { EXPECT_NE((*read_end)->message().find("close normally"), std::string::npos) << (*read_end)->message(); }
    if (*accept_end) {
      EXPECT_NE((*accept_end)->message().find("close normally"), std::string::npos) << (*accept_end)->message();
    }
    co_await asio::post(client->Executor(), asio::use_awaitable);
    auto late = client->OpenDatagramFlow();
    EXPECT_FALSE(late.has_value());
    EXPECT_FALSE(flow->Write(std::vector<uint8_t>{1}).has_value());
    (void)co_await server->WaitClosed();
  });
}

// A writer faster than the network fills the session's queue of 8192 frames: the rest is dropped
// and reported, the session keeps running, and messages get through once the queue drained.
TEST_F(SessionFlowsTest, AFloodOfMessagesIsBounded) {
  constexpr int kMessages = 20000;
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await Connect();
    if (!pair) co_return;
    auto [client, server] = *pair;
    FlowPtr flow = co_await OpenFlow(client);
    if (!flow) co_return;
    // No suspension in between: the session cannot send while the loop runs.
    int accepted = 0, dropped = 0;
    const std::vector<uint8_t> one{7};
    for (int i = 0; i < kMessages; ++i) {
      auto w = flow->Write(one);
      if (w) {
        ++accepted;
      } else {
        ++dropped;
        EXPECT_EQ(w.error().message(), "datagram dropped");
      }
    }
    EXPECT_EQ(accepted, 8192);
    EXPECT_EQ(dropped, kMessages - 8192);
    EXPECT_EQ(flow->GetCounters().writeReqDrop, static_cast<uint64_t>(kMessages - 8192));

    auto peer = co_await server->AcceptDatagramFlow();
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    // The peer reads what arrived (at most what was queued); then a marker message still gets
    // through the drained queue.
    std::vector<uint8_t> buf(64);
    uint64_t got = 0;
    bool marker = false;
    const std::vector<uint8_t> mark{1, 2, 3};
    for (int round = 0; round < 50 && !marker; ++round) {
      co_await asio::post(client->Executor(), asio::use_awaitable);
      (void)flow->Write(mark);
      co_await asio::post(server->Executor(), asio::use_awaitable);
      (*peer)->SetReadDeadline(common::MonoTime::now() + 200ms);
      for (;;) {
        auto n = co_await (*peer)->ReadMessage(buf);
        if (!n) break;
        if (*n == 3) {
          marker = true;
          break;
        }
        ++got;
      }
    }
    EXPECT_TRUE(marker) << "no message got through after the flood";
    EXPECT_LE(got, 8192u);
    EXPECT_FALSE(client->Ended());
    co_await client->Close();
  });
}

// A relay may still hold a flow when its session is gone: closing, reading, writing or asking the
// flow's statistics must not reach the freed session.
TEST_F(SessionFlowsTest, AFlowHeldPastItsSessionNeverReachesIt) {
  RunTest([&]() -> asio::awaitable<void> {
    auto pair = co_await Connect();
    if (!pair) co_return;
    auto [client, server] = *pair;
    co_await asio::post(client->Executor(), asio::use_awaitable);
    auto opened = client->OpenDatagramFlow();
    auto closed_early = client->OpenDatagramFlow();
    EXPECT_TRUE(opened.has_value() && closed_early.has_value());
    if (!opened || !closed_early) co_return;
    FlowPtr flow = *opened, early = *closed_early;
    EXPECT_TRUE(flow->Write(std::vector<uint8_t>(3000, 5)).has_value());
    // One flow leaves the map while the session still runs (closed, collected on the tick).
    early->Close();
    for (int i = 0; i < 300 && !early->Detached(); ++i) co_await Sleep(client->Executor(), 10ms);
    EXPECT_TRUE(early->Detached()) << "a finished flow stayed in the map";
    std::weak_ptr<Session> gone = client;
    co_await client->Close();
    client.reset();
    pair.reset();
    for (int i = 0; i < 500 && !gone.expired(); ++i) co_await Sleep(ctx_.get_executor(), 10ms);
    EXPECT_TRUE(gone.expired()) << "the session outlived its close";
    for (const FlowPtr& f : {flow, early}) {
      EXPECT_TRUE(f->Detached());
      EXPECT_FALSE(f->Write(std::vector<uint8_t>{1}).has_value());
      std::vector<uint8_t> buf(64);
      auto r = co_await f->ReadMessage(buf);
      EXPECT_FALSE(r.has_value());
      EXPECT_TRUE(f->GetPathStats().empty());
      f->Close();
      f->Cancel(common::Error("late"));
    }
    (void)co_await server->WaitClosed();
  });
}

// Every datagram counts its size plus 28 bytes of IP and UDP headers: the client's total of sent
// bytes, the CONNECTION_CLOSE it writes last included, equals what a relay saw on the way, and
// the server counts the same on arrival.
TEST_F(SessionFlowsTest, EveryDatagramCountsItsSizePlus28) {
  RunTest([&]() -> asio::awaitable<void> {
    auto relay = std::make_shared<CountingRelay>(ctx_, listener_->LocalAddr());
    relay->Start();
    auto pair = co_await Connect(relay->Addr());
    if (!pair) co_return;
    auto [client, server] = *pair;
    FlowPtr flow = co_await OpenFlow(client);
    if (flow) { EXPECT_TRUE(flow->Write(std::vector<uint8_t>(5000, 1)).has_value()); }
    co_await Sleep(ctx_.get_executor(), 50ms);
    const uint64_t before_close = client->TotalTxBytes();
    co_await client->Close();
    (void)co_await server->WaitClosed();
    for (int i = 0; i < 300 && relay->up_bytes != client->TotalTxBytes(); ++i) {
      co_await Sleep(ctx_.get_executor(), 10ms);
    }
    EXPECT_GT(client->TotalTxBytes(), before_close) << "the CONNECTION_CLOSE was not counted";
    EXPECT_EQ(client->TotalTxBytes(), relay->up_bytes);
    EXPECT_EQ(server->TotalRxBytes(), relay->up_bytes);
    relay->Stop();
  });
}

// Writes `count` indexed messages of 600 bytes on `flow` (of `writer`), a few at a time, while
// `reader` counts what reaches it; returns once all arrived or nothing moved for a second (lost
// packets are found by the acknowledgements that follow). seen[i] counts message i's arrivals.
asio::awaitable<std::shared_ptr<std::vector<int>>> WriteIndexedUntilQuiet(FlowPtr flow, SessionPtr writer,
                                                                          SessionPtr reader, int count) {
  auto peer = std::make_shared<FlowPtr>();
  auto seen = std::make_shared<std::vector<int>>(count, 0);
  asio::co_spawn(reader->Executor(), testing::CountIndexedMessages(reader, seen, peer), asio::detached);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> msg(600, static_cast<uint8_t>(i));
    msg[0] = static_cast<uint8_t>(i / 256);
    msg[1] = static_cast<uint8_t>(i % 256);
    EXPECT_TRUE(flow->Write(msg).has_value());
    if (i % 10 == 9) co_await Sleep(writer->Executor(), 2ms);
  }
  const auto arrived = [&] { return std::count_if(seen->begin(), seen->end(), [](int c) { return c > 0; }); };
  long last = -1;
  for (int quiet = 0; quiet < 50 && arrived() < count;) {
    co_await Sleep(writer->Executor(), 20ms);
    if (arrived() == last) {
      ++quiet;
    } else {
      quiet = 0;
      last = arrived();
    }
  }
  co_return seen;
}

int Arrived(const std::vector<int>& seen) {
  return static_cast<int>(std::count_if(seen.begin(), seen.end(), [](int c) { return c > 0; }));
}

// With datagram retransmission negotiated, a DATAGRAM_FLOW frame whose packet was lost is sent
// again: through a relay that drops every 7th client datagram every message arrives, once; without
// it the lost ones stay lost.
TEST_F(SessionFlowsTest, LostDatagramFramesAreSentAgainWhenRetransmissionIsOn) {
  static constexpr int kMessages = 300;
  RunTest([&]() -> asio::awaitable<void> {
    for (const bool retransmit : {true, false}) {
      SCOPED_TRACE(retransmit ? "retransmission on" : "retransmission off");
      auto relay = std::make_shared<CountingRelay>(ctx_, listener_->LocalAddr(), 7, 30);
      relay->Start();
      Config config;
      config.EnableDatagramRetransmit = retransmit;
      auto pair = co_await Connect(relay->Addr(), &config);
      if (!pair) co_return;
      auto [client, server] = *pair;
      FlowPtr flow = co_await OpenFlow(client);
      if (!flow) co_return;
      const auto seen = co_await WriteIndexedUntilQuiet(flow, client, server, kMessages);
      const auto arrived = [&] { return Arrived(*seen); };
      EXPECT_GT(relay->dropped, 0u);
      if (retransmit) {
        EXPECT_EQ(arrived(), kMessages) << "lost datagram frames were not sent again";
        EXPECT_EQ(std::count_if(seen->begin(), seen->end(), [](int c) { return c > 1; }), 0)
            << "a message was delivered twice";
      } else {
        EXPECT_LT(arrived(), kMessages) << "nothing was lost: the relay dropped no datagram frame";
      }
      relay->StopDropping();  // the CONNECTION_CLOSE gets through
      co_await client->Close();
      (void)co_await server->WaitClosed();
      relay->Stop();
    }
  });
}

// The gateway retransmits lost datagram frames when the client asked for it, whatever the
// gateway's own setting: through a relay that drops every 7th gateway datagram every message
// of the gateway reaches the client when the client asked; otherwise the lost ones stay lost.
TEST_F(SessionFlowsTest, TheGatewayRetransmitsDatagramsWhenTheClientAskedForIt) {
  static constexpr int kMessages = 300;
  struct Case {
    const char* name;
    bool client_asks;
    bool want_all;
  };
  const Case cases[] = {
      {"the client asks", true, true},
      {"the client does not ask", false, false},
  };
  RunTest([&]() -> asio::awaitable<void> {
    // A gateway that would not retransmit on its own.
    co_await listener_->Close();
    server_config_.EnableDatagramRetransmit = false;
    Listen({BoundUdp(ctx_)});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto relay = std::make_shared<CountingRelay>(ctx_, listener_->LocalAddr(), 7, 30, true);
      relay->Start();
      Config config;
      config.EnableDatagramRetransmit = c.client_asks;
      auto pair = co_await Connect(relay->Addr(), &config);
      if (!pair) co_return;
      auto [client, server] = *pair;
      co_await asio::post(server->Executor(), asio::use_awaitable);
      auto opened = server->OpenDatagramFlow();
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      const auto seen = co_await WriteIndexedUntilQuiet(*opened, server, client, kMessages);
      const auto arrived = [&] { return Arrived(*seen); };
      EXPECT_GT(relay->dropped, 0u);
      if (c.want_all) {
        EXPECT_EQ(arrived(), kMessages) << "the gateway did not send its lost datagram frames again";
      } else {
        EXPECT_LT(arrived(), kMessages) << "nothing was lost: the relay dropped no datagram frame";
      }
      relay->StopDropping();
      co_await client->Close();
      (void)co_await server->WaitClosed();
      relay->Stop();
    }
  });
}

// A link that goes dark for 1.5 s while a flow keeps writing (datagram retransmission off, the
// default): the datagrams written meanwhile wait behind the full window. None of them may arrive
// seconds late once the link is back: a frame that waited past the queue's largest age is dropped
// and counted in the session's datagram totals instead. (With retransmission on, delivery was
// asked for over timeliness; the test above covers it.)
TEST_F(SessionFlowsTest, DatagramsThatWaitedPastTheirAgeAreDroppedNotDeliveredLate) {
  RunTest([&]() -> asio::awaitable<void> {
    {
      auto relay = std::make_shared<DarkRelay>(ctx_, listener_->LocalAddr());
      relay->Start();
      auto pair = co_await Connect(relay->Addr());
      if (!pair) co_return;
      auto [client, server] = *pair;
      FlowPtr flow = co_await OpenFlow(client);
      if (!flow) co_return;
      // The receiver keeps the largest delay from a message's write (its first 8 bytes) to its read.
      auto latest = std::make_shared<common::Duration>(0);
      auto received = std::make_shared<int>(0);
      asio::co_spawn(
          server->Executor(),
          [server, latest, received]() -> asio::awaitable<void> {
            auto peer = co_await server->AcceptDatagramFlow();
            if (!peer) co_return;
            std::vector<uint8_t> buf(2048);
            for (;;) {
              auto n = co_await (*peer)->ReadMessage(buf);
              if (!n) co_return;
              if (*n < 8) continue;
              int64_t written = 0;
              std::memcpy(&written, buf.data(), 8);
              *latest = std::max(*latest, common::MonoTime::now().time_since_epoch() - common::Duration(written));
              ++*received;
            }
          },
          asio::detached);
      // 1000-byte messages every 2 ms for 3 s (4 Mbit/s); dark from 0.5 s to 2 s.
      const auto start = common::MonoTime::now();
      for (int i = 0; common::MonoTime::now() - start < 3s; ++i) {
        const auto at = common::MonoTime::now() - start;
        relay->dark = at >= 500ms && at < 2s;
        std::vector<uint8_t> msg(1000, static_cast<uint8_t>(i));
        const int64_t now_ns = common::MonoTime::now().time_since_epoch().count();
        std::memcpy(msg.data(), &now_ns, 8);
        co_await asio::post(client->Executor(), asio::use_awaitable);
        (void)flow->Write(msg);
        co_await Sleep(client->Executor(), 2ms);
      }
      co_await Sleep(client->Executor(), 1s);  // what is still on its way arrives
      co_await asio::post(client->Executor(), asio::use_awaitable);
      const std::string tables = client->ExportStreamInfos();
      const size_t at = tables.find("dropAge ");
      EXPECT_NE(at, std::string::npos) << tables;
      const uint64_t age_drops = at == std::string::npos ? 0 : std::stoull(tables.substr(at + 8));
      EXPECT_GT(age_drops, 0u) << "nothing waited past its age: the link was not dark long enough\n" << tables;
      EXPECT_GT(*received, 500) << "the flow carried too little around the dark time";
      // The largest age is 230 ms; a loaded machine gets a generous margin, far below the 1.5 s
      // a datagram waits for the link without the bound.
      EXPECT_LT(*latest, 800ms) << "a datagram arrived "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(*latest).count()
                                << " ms after it was written\n" << tables;
      co_await client->Close();
      (void)co_await server->WaitClosed();
      relay->Stop();
    }
  });
}

// A datagram packet the path's sent-packet history refuses (it is full) is dropped and counted,
// and the session goes on. The client's path tracks at most 8 packets: 40 messages written at
// once go out in one sending pass, before any acknowledgement is read, so the history fills;
// once the acknowledgements are read it empties and later messages arrive again.
TEST_F(SessionFlowsTest, ADatagramPacketAFullHistoryRefusesIsDroppedAndTheSessionGoesOn) {
  constexpr size_t kHistory = 8;
  constexpr int kBurst = 40, kAfter = 10;
  RunTest([&]() -> asio::awaitable<void> {
    const Config config = PopulateClientConfig(nullptr);
    auto setup = ClientSetup(BoundUdp(ctx_), listener_->LocalAddr(), "gateway.test", ClientTls(), config,
                             config.Versions.empty() ? protocol::VersionQuorvel : config.Versions.front(), {}, {},
                             0x5eed00000000beefULL);
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    if (!setup) co_return;
    setup->max_tracked_packets = kHistory;
    auto made = std::make_shared<Session>(asio::make_strand(ctx_), std::move(*setup));
    made->Start();
    common::Result<SessionPtr> dialled = made;
    if (auto hs = co_await made->WaitHandshake(); !hs) dialled = std::unexpected(hs.error());
    auto pair = co_await AcceptPeerOf(std::move(dialled));
    if (!pair) co_return;
    auto [client, server] = *pair;
    FlowPtr flow = co_await OpenFlow(client);
    if (!flow) co_return;
    auto seen = std::make_shared<std::vector<int>>(1 + kBurst + kAfter, 0);
    asio::co_spawn(server->Executor(), testing::CountIndexedMessages(server, seen, std::make_shared<FlowPtr>()),
                   asio::detached);
    const auto write = [&](int i) {
      std::vector<uint8_t> msg(100, static_cast<uint8_t>(i));
      msg[0] = static_cast<uint8_t>(i / 256);
      msg[1] = static_cast<uint8_t>(i % 256);
      EXPECT_TRUE(flow->Write(msg).has_value()) << i;
    };
    // The totals line of the client's tables, read on its strand.
    const auto totals = [&]() -> asio::awaitable<std::string> {
      co_await asio::post(client->Executor(), asio::use_awaitable);
      co_return testing::LineWith(client->ExportStreamInfos(), "DatagramTotals:");
    };
    const auto arrived = [&] { return Arrived(*seen); };

    // The flow reaches the peer, and the handshake's packets are acknowledged.
    co_await asio::post(client->Executor(), asio::use_awaitable);
    write(0);
    EXPECT_TRUE(co_await testing::WaitFor([&] { return (*seen)[0] > 0; }, 10s)) << "the first message never arrived";
    co_await Sleep(client->Executor(), 200ms);

    // No suspension in between: one sending pass takes them all.
    co_await asio::post(client->Executor(), asio::use_awaitable);
    for (int i = 1; i <= kBurst; ++i) write(i);
    int64_t sent = 0, refused = 0, aged = 0;
    for (int round = 0; round < 250; ++round) {
      const std::string line = co_await totals();
      sent = testing::NumberAfter(line, "Send(sent ");
      aged = testing::NumberAfter(line, "dropAge ");
      refused = testing::NumberAfter(line, "fullHistory ");
      if (sent >= 0 && aged >= 0 && refused >= 0 && sent + aged + refused >= 1 + kBurst) break;
      co_await Sleep(client->Executor(), 20ms);
    }
    EXPECT_GT(refused, 0) << "the history never refused a datagram packet: " << co_await totals();
    EXPECT_EQ(sent + aged + refused, 1 + kBurst) << co_await totals();
    EXPECT_LE(sent, static_cast<int64_t>(1 + kHistory)) << "more packets went out than the history tracks";
    // What was sent arrives, once; what was refused never left.
    EXPECT_TRUE(co_await testing::WaitFor([&] { return arrived() >= sent; }, 10s)) << co_await totals();
    EXPECT_EQ(arrived(), sent) << co_await totals();
    EXPECT_EQ(std::count_if(seen->begin(), seen->end(), [](int c) { return c > 1; }), 0);

    // The session goes on: each later message arrives.
    for (int i = 1 + kBurst; i <= kBurst + kAfter; ++i) {
      co_await asio::post(client->Executor(), asio::use_awaitable);
      write(i);
      EXPECT_TRUE(co_await testing::WaitFor([&] { return (*seen)[i] > 0; }, 10s))
          << "message " << i << " after the refusals never arrived: " << co_await totals();
    }
    EXPECT_FALSE(client->Ended());
    EXPECT_FALSE(server->Ended());
    co_await client->Close();
    (void)co_await server->WaitClosed();
  });
}

// DialNonFWSecure returns once the connection is encrypted; the handshake completes after it. A
// silent server ends it with the handshake time-out, as it ends Dial.
TEST_F(SessionFlowsTest, DialNonFWSecureReturnsOnceEncrypted) {
  RunTest([&]() -> asio::awaitable<void> {
    const crypto::TLSConfig tls = ClientTls();
    auto dial = DialNonFWSecure(ctx_.get_executor(), BoundUdp(ctx_), listener_->LocalAddr(), "gateway.test",
                                tls, nullptr);
    auto s = co_await std::move(dial);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) co_return;
    EXPECT_TRUE((*s)->Secure());
    auto done = co_await (*s)->WaitUntilHandshakeComplete();
    EXPECT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE((*s)->HandshakeComplete());
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    co_await (*s)->Close();

    auto silent = BoundUdp(ctx_);
    Config config;
    config.HandshakeTimeout = std::chrono::milliseconds(300);
    auto dial2 = DialNonFWSecure(ctx_.get_executor(), BoundUdp(ctx_), Endpoint(silent->local_endpoint()),
                                 "gateway.test", tls, &config);
    auto failed = co_await std::move(dial2);
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(qerr::ToQuicError(failed.error()).Code(), qerr::HandshakeTimeout) << failed.error().message();
    }
  });
}

// A session from DialNonFWSecure opens streams while only encrypted: its bytes, written before the
// server's forward-secure hello arrives, reach the server once the handshake completes.
TEST_F(SessionFlowsTest, StreamsOpenOnceEncryptedBeforeTheForwardSecureKeys) {
  RunTest([&]() -> asio::awaitable<void> {
    auto relay = std::make_shared<HelloHoldingRelay>(ctx_, listener_->LocalAddr());
    relay->Start();
    auto dial = DialNonFWSecure(ctx_.get_executor(), BoundUdp(ctx_), relay->Addr(), "gateway.test", ClientTls(),
                                nullptr);
    auto s = co_await std::move(dial);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) {
      relay->Stop();
      co_return;
    }
    const SessionPtr client = *s;
    co_await asio::post(client->Executor(), asio::use_awaitable);
    EXPECT_TRUE(relay->Holding());
    EXPECT_TRUE(client->Secure());
    EXPECT_FALSE(client->HandshakeComplete());
    auto stream = client->OpenStream();
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    const std::string early = "written before the forward-secure keys";
    if (stream) {
      auto w = co_await (*stream)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(early.data()), early.size()));
      EXPECT_FALSE(w.error.has_value());
    }
    relay->Release();
    auto done = co_await client->WaitUntilHandshakeComplete();
    EXPECT_TRUE(done.has_value()) << done.error().message();
    auto server = co_await listener_->Accept();
    EXPECT_TRUE(server.has_value());
    if (stream && server) {
      auto accepted = co_await (*server)->AcceptStream();
      EXPECT_TRUE(accepted.has_value());
      if (accepted) {
        std::vector<uint8_t> buf(early.size());
        size_t got = 0;
        while (got < buf.size()) {
          auto r = co_await (*accepted)->Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
          if (!r) break;
          got += *r;
        }
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), early);
      }
    }
    co_await client->Close();
    relay->Stop();
  });
}

// With enhanced datagrams negotiated, frames carry the sender's timestamp and the receiver
// releases whole messages through the flow's timing queue: every message still arrives intact and
// within the retry bound (a release time computed from a wrong base would hold them back).
TEST_F(SessionFlowsTest, EnhancedFlowsReleaseMessagesThroughTheTimingQueue) {
  RunTest([&]() -> asio::awaitable<void> {
    Config config;
    config.EnableEnhancedDatagram = true;
    config.EnableSinglePathSmoothing = true;  // smooth even on the one path
    auto pair = co_await Connect(std::nullopt, &config);
    if (!pair) co_return;
    auto [client, server] = *pair;
    FlowPtr flow = co_await OpenFlow(client);
    if (!flow) co_return;
    EXPECT_TRUE(flow->Write(std::vector<uint8_t>{0}).has_value());
    auto peer = co_await server->AcceptDatagramFlow();
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    asio::co_spawn(server->Executor(), EchoFlow(*peer), asio::detached);
    std::vector<uint8_t> buf(16);
    flow->SetReadDeadline(common::MonoTime::now() + 5s);
    (void)co_await flow->ReadMessage(buf);  // the first echo (or the deadline: RoundTrip retries)
    flow->SetReadDeadline({});
    for (const size_t size : {size_t{1}, size_t{1300}, size_t{5000}, kMaxDatagramMessageSize}) {
      SCOPED_TRACE(size);
      const auto msg = RandomBytes(size, 500 + size);
      auto got = co_await RoundTrip(flow, msg);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got) {
        EXPECT_TRUE(*got == msg);
      }
    }
    EXPECT_GT((*peer)->GetCounters().rcvReasmOKs, 0u);
    co_await client->Close();
  });
}

}  // namespace
}  // namespace rodudo
