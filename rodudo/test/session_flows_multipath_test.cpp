// Datagram flows over several paths: a client with two local addresses dials a listener with two
// addresses on loopback (real handshake, test CA). Whatever the policy, every message reaches the
// reader once; under the redundant policy each frame goes on every enabled path.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "common/testing/pki.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using testing::BoundUdp;
using testing::WaitFor;

// Runs the same exchange once per scheduling policy and judges it from both ends: how often the
// receiving coroutine saw each message index, and what the client's path counters and the server
// flow's duplicate counter report. The fixture opens two listener sockets before the test, and the
// dial helper pairs them with two local addresses. Paths with id 0 are filtered out, both when
// waiting for readiness and when comparing packet counts. The order matters: paths must be up and
// their counters recorded before the flow is written.
std::vector<Session::PathSummary> EnabledNonInitial(const SessionPtr& s) {
  std::vector<Session::PathSummary> out;
  for (const auto& p : s->PathSummaries()) {
    if (p.enabled && p.id != 0) out.push_back(p);
  }
  return out;
}

class SessionFlowsMultipathTest : public testing::SessionFixture {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_, "127.0.0.1"), BoundUdp(ctx_, "127.0.0.3")}); }

  asio::awaitable<common::Result<SessionPtr>> DialTwoPaths(const Config& config) {
    MultipathOptions mp;
    mp.local_ips = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
    mp.gateways = {listener_->LocalAddr(0), listener_->LocalAddr(1)};
    // `config` is passed by address, so the caller's object must live until the dial has been
    // awaited.
    auto dial = DialMultipath(ctx_.get_executor(), BoundUdp(ctx_, "127.0.0.1"), mp.gateways[0], "gateway.test",
                              ClientTls(), &config, mp);
    co_return co_await std::move(dial);
  }
};

TEST_F(SessionFlowsMultipathTest, EveryMessageArrivesOnceOverTwoPaths) {
  static constexpr int kMessages = 100;
  struct Case {
    const char* name;
    SchPolicy policy;
    bool every_path;  // each frame goes on every enabled path
  };
  const Case cases[] = {
      {"lowest RTT first", SchPolicy::kLowerRTTFirst, false},
      {"redundant", SchPolicy::kRedundant, true},
  };
  RunTest([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Config config;
      config.SchMode = c.policy;
      auto client = co_await DialTwoPaths(config);
      EXPECT_TRUE(client.has_value()) << client.error().message();
      // ASSERT_* would expand to a plain `return`, which a coroutine does not allow; hence
      // EXPECT_* followed by `co_return`.
      if (!client) co_return;
      auto server = co_await listener_->Accept();
      EXPECT_TRUE(server.has_value());
      if (!server) co_return;
      SessionPtr cl = *client, sv = *server;
      auto up = WaitFor([&] { return EnabledNonInitial(cl).size() == 2; }, std::chrono::seconds(20));
      EXPECT_TRUE(co_await std::move(up)) << "two paths were not enabled";

      std::map<protocol::PathID, uint64_t> before;
      // Packets sent while connecting are already in these counters, so only the growth counts
      // later: a path at 12 now must reach at least 112.
      for (const auto& p : EnabledNonInitial(cl)) before[p.id] = p.sent_packets;
      co_await asio::post(cl->Executor(), asio::use_awaitable);
      auto flow = cl->OpenDatagramFlow();
      EXPECT_TRUE(flow.has_value());
      if (!flow) co_return;
      // Shared ownership, because the detached coroutine may still use both objects after this
      // iteration has ended.
      auto seen = std::make_shared<std::vector<int>>(kMessages, 0);
      auto peer = std::make_shared<DatagramFlowPtr>();
      asio::co_spawn(sv->Executor(), testing::CountIndexedMessages(sv, seen, peer), asio::detached);
      // One message at a time: a message not seen within a second is written again (datagrams
      // may be lost), at most 10 times.
      std::vector<int> writes(kMessages, 0);
      for (int i = 0; i < kMessages; ++i) {
        std::vector<uint8_t> msg(400, static_cast<uint8_t>(i));
        // The index travels in the first two bytes, high byte first: message 7 starts with 0, 7.
        msg[0] = static_cast<uint8_t>(i / 256);
        msg[1] = static_cast<uint8_t>(i % 256);
        for (int attempt = 0; attempt < 10 && (*seen)[static_cast<size_t>(i)] == 0; ++attempt) {
          EXPECT_TRUE((*flow)->Write(msg).has_value());
          ++writes[static_cast<size_t>(i)];
          auto arrived = WaitFor([&] { return (*seen)[static_cast<size_t>(i)] > 0; }, std::chrono::seconds(1));
          (void)co_await std::move(arrived);
        }
      }
      int missing = 0, extra = 0;
      for (int i = 0; i < kMessages; ++i) {
        missing += (*seen)[static_cast<size_t>(i)] == 0;
        // Rewrites make several arrivals legitimate: two writes allow two arrivals, a third is
        // extra.
        extra += (*seen)[static_cast<size_t>(i)] > writes[static_cast<size_t>(i)];
      }
      EXPECT_EQ(missing, 0) << "messages never arrived";
      EXPECT_EQ(extra, 0) << "a message was delivered more often than it was written";
      // Redundant copies show up here and not in `seen`, since they are discarded before the
      // reader. The pointer is null if no flow was accepted.
      const uint64_t dups = *peer ? (*peer)->GetCounters().rcvDupFrames : 0;
      if (c.every_path) {
        EXPECT_GT(dups, 0u) << "no frame came twice: the copies did not travel";
        for (const auto& p : EnabledNonInitial(cl)) {
          EXPECT_GE(p.sent_packets - before[p.id], static_cast<uint64_t>(kMessages))
              << "path " << int(p.id) << " missed redundant copies";
        }
      } else {
        EXPECT_EQ(dups, 0u) << "frames were copied without the redundant policy";
      }
      // The next policy dials the same listener, so this pair is ended on both sides first.
      co_await cl->Close();
      (void)co_await sv->WaitClosed();
    }
  });
}

}  // namespace
}  // namespace rodudo
