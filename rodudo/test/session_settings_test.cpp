// Settings of a real session take effect: the flow-control windows it sends with (once the
// handshake is done the client's streams and connection may send as much as the gateway
// offered, and a client that turned connection flow control off is held only by its streams'
// windows), the connection options of its extended configuration, and the peer's path RTTs in
// the auto-tuning of the receive windows.
//
// Each window case cuts the gateway's datagrams to the client once the handshake completed, so no
// WINDOW_UPDATE (nor ACK) reaches the client: what the gateway then receives is exactly what the
// client's initial windows let it send.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "rodudo/internal/wire/path_frames.h"
#include "rodudo/session.h"
#include "rodudo/test/session_fixture.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using testing::BoundUdp;
using testing::DownlinkCut;

// Reads `s` until it ends, adding what arrives to `*got`.
asio::awaitable<void> CountBytes(StreamPtr s, std::shared_ptr<uint64_t> got) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) co_return;
    *got += *r;
  }
}

struct WindowCase {
  const char* name;
  bool disable_connection_flow_control;
  int streams;
  uint64_t bytes_per_stream;
  uint64_t expected_total;  // what the gateway receives before any window update
};

class SessionWindowsTest : public testing::SessionFixture, public ::testing::WithParamInterface<WindowCase> {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_)}); }
};

TEST_P(SessionWindowsTest, TheFirstBytesAreBoundByTheOfferedWindows) {
  const WindowCase c = GetParam();
  RunTest([&]() -> asio::awaitable<void> {
    auto relay = std::make_shared<DownlinkCut>(ctx_, listener_->LocalAddr());
    relay->Start();
    Config config;
    config.DisableConnectionFlowControl = c.disable_connection_flow_control;
    auto dialed = co_await AcceptPeerOf(co_await Dial(ctx_.get_executor(), BoundUdp(ctx_), relay->Addr(),
                                                      "gateway.test", ClientTls(), &config));
    if (!dialed) co_return;
    auto [client, server] = *dialed;
    relay->Hold();
    auto got = std::make_shared<uint64_t>(0);
    const std::vector<uint8_t> data(c.bytes_per_stream, 0x5a);
    for (int i = 0; i < c.streams; ++i) {
      auto s = client->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      asio::co_spawn(
          ctx_, [st = *s, &data]() -> asio::awaitable<void> { (void)co_await st->Write(data); }, asio::detached);
    }
    // A stream the windows leave no byte for never reaches the gateway.
    asio::co_spawn(
        ctx_,
        [server, got]() -> asio::awaitable<void> {
          for (;;) {
            auto a = co_await server->AcceptStream();
            if (!a) co_return;
            asio::co_spawn(server->Executor(), CountBytes(*a, got), asio::detached);
          }
        },
        asio::detached);
    // The client's sending stops where its windows end; give it ample time to get there.
    asio::steady_timer t(ctx_);
    uint64_t seen = 0;
    for (int quiet = 0; quiet < 5;) {
      t.expires_after(200ms);
      co_await t.async_wait(asio::use_awaitable);
      quiet = *got == seen ? quiet + 1 : 0;
      seen = *got;
    }
    EXPECT_EQ(*got, c.expected_total);
    EXPECT_FALSE(server->Ended()) << "the gateway saw a flow-control violation";
    relay->Stop();
    co_await client->Close();
    co_await server->Close();
  });
}

// The gateway offers 32768 bytes per stream and 49152 for the connection. The client's first
// stream (3) never counts toward the connection; the next ones (5, 7) share its window.
INSTANTIATE_TEST_SUITE_P(
    Windows, SessionWindowsTest,
    ::testing::Values(WindowCase{"OneStreamGetsTheOfferedStreamWindow", false, 1, 100000, 32768},
                      WindowCase{"StreamsShareTheOfferedConnectionWindow", false, 3, 40000, 32768 + 49152},
                      WindowCase{"WithoutConnectionFlowControlEachStreamHasItsWindow", true, 3, 40000, 3 * 32768}),
    [](const ::testing::TestParamInfo<WindowCase>& i) { return i.param.name; });

// The extended configuration's options reach every path's congestion controller: with "B2S2"
// BBRv2 starts up with the gentler gains.
struct OptionsCase {
  const char* name;
  std::string extended_config;
  const char* startup_gains;  // as the path line of the debug tables prints them
};

class SessionOptionsTest : public testing::SessionFixture, public ::testing::WithParamInterface<OptionsCase> {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_)}); }
};

TEST_P(SessionOptionsTest, ExtendedConfigurationReachesTheController) {
  const OptionsCase c = GetParam();
  std::string left_startup;
  RunTest([&]() -> asio::awaitable<void> {
    Config config;
    config.CongestionControl = "bbr2";
    config.ExtendedConfig = c.extended_config;
    auto dialed = co_await AcceptPeerOf(co_await Dial(ctx_.get_executor(), BoundUdp(ctx_), listener_->LocalAddr(),
                                                      "gateway.test", ClientTls(), &config));
    if (!dialed) co_return;
    auto [client, server] = *dialed;
    co_await asio::post(client->Executor(), asio::use_awaitable);
    const std::string text = client->DebugText(common::MonoTime::now());
    // The gains shown are the current mode's: a slow machine (an emulated one) may count enough
    // handshake rounds without growth for the controller to have left startup already, where
    // every case shows the same gains.
    if (text.find("bbr2:(mode:") != std::string::npos && text.find("bbr2:(mode:0,") == std::string::npos) {
      left_startup = text;
    } else {
      EXPECT_NE(text.find(c.startup_gains), std::string::npos) << text;
    }
    co_await client->Close();
    co_await server->Close();
  });
  if (!left_startup.empty()) GTEST_SKIP() << "the controller left startup during the handshake: " << left_startup;
}

INSTANTIATE_TEST_SUITE_P(
    Options, SessionOptionsTest,
    ::testing::Values(OptionsCase{"NoOptions", "", "pacingGain:2.885,cwndGain:2.000"},
                      OptionsCase{"GentlerStartup", R"({"clientConnectionOptions":{"B2S2":true}})",
                                  "pacingGain:2.000,cwndGain:1.500"},
                      OptionsCase{"GatewayOptionsAreNotTheClients", R"({"connectionOptions":{"B2S2":true}})",
                                  "pacingGain:2.885,cwndGain:2.000"}),
    [](const ::testing::TestParamInfo<OptionsCase>& i) { return i.param.name; });

// The RTTs the gateway reports in PATHS count in the client's window auto-tuning: a reader that
// takes 8 KB every 50 ms sends its window updates far more than two loopback RTTs apart, so the
// window increment grows only when the gateway's reported RTT (1 s) is the one weighed.
class RemoteRttWindowsTest : public testing::SessionFixture {
 protected:
  void SetUp() override { Listen({BoundUdp(ctx_)}); }
};

TEST_F(RemoteRttWindowsTest, TheGatewaysPathRttsTuneTheClientsReceiveWindows) {
  struct Case {
    std::string name;
    std::optional<common::Duration> reported;  // path 0's RTT in a PATHS frame of the gateway
    bool grows;
  };
  const std::vector<Case> cases = {{"a reported 1 s", 1s, true}, {"nothing reported", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      testing::LogFile log;
      common::log::SetLevel(common::log::Level::kDebug);
      auto dialed = co_await AcceptPeerOf(
          co_await Dial(ctx_.get_executor(), BoundUdp(ctx_), listener_->LocalAddr(), "gateway.test", ClientTls(), nullptr));
      if (dialed) {
        auto [client, server] = *dialed;
        if (c.reported) {
          co_await asio::post(server->Executor(), asio::use_awaitable);
          wire::PathsFrame f;
          f.MaxNumPaths = 1;
          f.NumPaths = 1;
          f.PathIDs = {0};
          f.RemoteRTTs = {*c.reported};
          server->QueueFrameForTest(f);
          auto heard = testing::WaitFor([&] { return log.Count("Received PathsFrame") > 0; }, 5s);
          EXPECT_TRUE(co_await std::move(heard));
        }
        co_await asio::post(server->Executor(), asio::use_awaitable);
        auto st = server->OpenStream();
        EXPECT_TRUE(st.has_value());
        if (st) {
          const std::vector<uint8_t> data(2 << 20, 0x3c);
          asio::co_spawn(
              server->Executor(), [writer = *st, &data]() -> asio::awaitable<void> { (void)co_await writer->Write(data); },
              asio::detached);
          auto accepted = co_await client->AcceptStream();
          EXPECT_TRUE(accepted.has_value());
          if (accepted) {
            std::vector<uint8_t> buf(8 * 1024);
            asio::steady_timer t(ctx_);
            for (int i = 0; i < 20; ++i) {
              auto r = co_await (*accepted)->Read(buf);
              if (!r) break;
              t.expires_after(50ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            const std::string grew =
                fmt::format("Increasing receive flow control window increment for stream {} to", (*accepted)->StreamID());
            if (c.grows) {
              EXPECT_GE(log.Count(grew), 2u);
            } else {
              EXPECT_EQ(log.Count(grew), 0u);
            }
          }
        }
        co_await client->Close();
        co_await server->Close();
      }
      common::log::SetLevel(common::log::Level::kInfo);
    });
    ctx_.restart();
    SetUp();
  }
}

}  // namespace
}  // namespace rodudo
