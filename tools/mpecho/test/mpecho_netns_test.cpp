// mpecho as its own process in the gateway namespace, a client session in the device namespace,
// one veth uplink through the link emulator between them (tools/netns_fixture/topology.h):
// streams and datagram flows opened by either side carry data both ways intact, mpecho sees the client's close
// codes, and a restarted mpecho answers the old connection with a public reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session.h"
#include "tools/netns_fixture/topology.h"

namespace {

using namespace std::chrono_literals;
using rodudo::StreamPtr;
using tools::netns::Topology;
using common::testing::Digest;
using common::testing::RandomBytes;
using common::testing::Sha256;

asio::awaitable<common::Result<std::vector<uint8_t>>> ReadAll(StreamPtr s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().kind() == common::ErrorKind::kEndOfInput) co_return out;
      co_return std::unexpected(r.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
}

// Writes `data` and closes the write side while the echo is read back; the echo's bytes.
asio::awaitable<common::Result<std::vector<uint8_t>>> RoundTrip(StreamPtr s, std::span<const uint8_t> data) {
  auto ex = co_await asio::this_coro::executor;
  bool written = false;
  std::optional<common::Error> write_error;
  asio::co_spawn(
      ex,
      [&, s]() -> asio::awaitable<void> {
        auto w = co_await s->Write(data);
        if (w.error) write_error = *w.error;
        if (auto c = s->CloseWrite(); !c) write_error = c.error();
        written = true;
      },
      asio::detached);
  auto echo = co_await ReadAll(s);
  asio::steady_timer t(ex);
  while (!written) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (write_error) co_return std::unexpected(*write_error);
  co_return echo;
}

// Sends `msg` on `flow` and returns the next message read; a message whose answer does not come
// within a second goes again (datagrams may be lost), at most 10 times.
asio::awaitable<common::Result<std::vector<uint8_t>>> FlowRoundTrip(rodudo::DatagramFlowPtr flow,
                                                                    std::span<const uint8_t> msg) {
  std::vector<uint8_t> buf(rodudo::kMaxDatagramMessageSize);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!msg.empty()) {
      if (auto w = flow->Write(msg); !w) co_return std::unexpected(w.error());
    }
    flow->SetReadDeadline(common::MonoTime::now() + 1s);
    auto n = co_await flow->ReadMessage(buf);
    flow->SetReadDeadline({});
    if (n) co_return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
    if (n.error().kind() != common::ErrorKind::kTimeout) co_return std::unexpected(n.error());
  }
  co_return common::Fail("no answer after 10 attempts");
}

class MpechoNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto topo = Topology::Create({.uplinks = {{.name = "eth0", .second_gateway_address = true}}});
    ASSERT_TRUE(topo.has_value()) << topo.error().message();
    topo_ = std::move(*topo);
    char tmpl[] = "/tmp/mpecho-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pki_dir_ = tmpl;
    StartEcho();
    auto ca = common::testing::ReadTestPkiCa(pki_dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    root_der_ = ca->root.der;
  }
  void TearDown() override {
    if (echo_) echo_->Signal(SIGKILL);
    echo_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(pki_dir_, ec);
  }

  void StartEcho() {
    // One mpecho on both gateway addresses.
    const std::string first = topo_->uplink(0).gateway + ":4433";
    const std::string second = topo_->uplink(0).second_gateway + ":4433";
    auto p = topo_->Start(topo_->gateway(),
                          {MPECHO_BIN, "-listen", first + "," + second, "-pki", pki_dir_, "-open-streams", "1"});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    echo_ = std::move(*p);
    ASSERT_TRUE(echo_->WaitForOutput("listening " + second, 30s)) << echo_->Output();
    ASSERT_TRUE(echo_->WaitForOutput("listening " + first, 1s)) << echo_->Output();
  }

  // A client socket bound to the uplink's address inside the device namespace.
  std::shared_ptr<asio::ip::udp::socket> ClientSocket() {
    auto s = std::make_shared<asio::ip::udp::socket>(ctx_);
    auto r = tools::netns::RunIn(topo_->device(), [&] {
      s->open(asio::ip::udp::v4());
      s->bind({asio::ip::make_address(topo_->uplink(0).address), 0});
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return s;
  }

  // Dials mpecho on the uplink's first (or second) gateway address.
  asio::awaitable<common::Result<rodudo::SessionPtr>> DialEcho(bool second_address = false) {
    rodudo::crypto::TLSConfig tls;
    tls.root_certs = {root_der_};
    tls.server_name = "gateway.test";
    const auto& gw = second_address ? topo_->uplink(0).second_gateway : topo_->uplink(0).gateway;
    const rodudo::Endpoint remote(asio::ip::make_address(gw), 4433);
    co_return co_await rodudo::Dial(ctx_.get_executor(), ClientSocket(), remote, "gateway.test", tls, nullptr);
  }

  template <typename F>
  void Run(F body) {
    bool done = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
          ctx_.stop();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ctx_.run_for(240s);
    EXPECT_TRUE(done) << "the test did not finish";
  }

  std::unique_ptr<Topology> topo_;
  std::string pki_dir_;
  std::unique_ptr<tools::netns::Process> echo_;
  std::vector<uint8_t> root_der_;
  asio::io_context ctx_;
};

TEST_F(MpechoNetnsTest, StreamsOfEitherSideAndTheCloseCodes) {
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await DialEcho();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto session = *client;

    // A stream the client opens: echoed whole.
    const auto up = RandomBytes(8 << 20, 1);
    auto s = session->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto echo = co_await RoundTrip(*s, up);
    EXPECT_TRUE(echo.has_value()) << echo.error().message();
    if (echo) {
      EXPECT_EQ(echo->size(), up.size());
      EXPECT_EQ(Sha256(*echo), Sha256(up));
    }

    // The stream mpecho opened: its greeting, then the echo of what the client writes.
    auto opened = co_await session->AcceptStream();
    EXPECT_TRUE(opened.has_value() && *opened);
    if (!opened || !*opened) co_return;
    const auto down = RandomBytes(2 << 20, 2);
    auto back = co_await RoundTrip(*opened, down);
    EXPECT_TRUE(back.has_value()) << back.error().message();
    if (back) {
      const std::string greeting = "mpecho 1\n";
      EXPECT_GE(back->size(), greeting.size());
      if (back->size() < greeting.size()) co_return;
      EXPECT_EQ(std::string(back->begin(), back->begin() + static_cast<long>(greeting.size())), greeting);
      std::span<const uint8_t> rest(back->data() + greeting.size(), back->size() - greeting.size());
      EXPECT_EQ(rest.size(), down.size());
      EXPECT_EQ(Sha256(rest), Sha256(down));
    }
    const auto cid = session->ConnectionID();
    co_await session->Close();
    EXPECT_TRUE(echo_->WaitForOutput(fmt::format("closed {:x} code 16 reason \"\"", cid), 20s)) << echo_->Output();

    // An error without a code reaches mpecho as 1 with its text; this time on the second address.
    auto second = co_await DialEcho(/*second_address=*/true);
    EXPECT_TRUE(second.has_value()) << second.error().message();
    if (!second) co_return;
    const auto cid2 = (*second)->ConnectionID();
    co_await (*second)->Close(common::Error("close normally"));
    EXPECT_TRUE(echo_->WaitForOutput(fmt::format("closed {:x} code 1 reason \"close normally\"", cid2), 20s))
        << echo_->Output();
  });
}

TEST_F(MpechoNetnsTest, DatagramFlowsOfEitherSide) {
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await DialEcho();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto session = *client;

    // A flow the client opens: every message comes back whole, the largest one included.
    auto f = session->OpenDatagramFlow();
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) co_return;
    for (const size_t size : {size_t{1}, size_t{1301}, rodudo::kMaxDatagramMessageSize}) {
      SCOPED_TRACE(size);
      const auto msg = RandomBytes(size, size);
      auto echo = co_await FlowRoundTrip(*f, msg);
      EXPECT_TRUE(echo.has_value()) << echo.error().message();
      if (echo) { EXPECT_TRUE(*echo == msg); }
    }
    (*f)->Close();

    // The flow mpecho opened: its greeting, then the echo of what the client sends.
    auto opened = co_await session->AcceptDatagramFlow();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) co_return;
    EXPECT_EQ((*opened)->FlowID() % 2, 0u);
    auto greeting = co_await FlowRoundTrip(*opened, {});
    EXPECT_TRUE(greeting.has_value()) << greeting.error().message();
    if (greeting) { EXPECT_EQ(std::string(greeting->begin(), greeting->end()), "mpecho flow 1"); }
    const auto msg = RandomBytes(5000, 9);
    auto back = co_await FlowRoundTrip(*opened, msg);
    EXPECT_TRUE(back.has_value()) << back.error().message();
    if (back) { EXPECT_TRUE(*back == msg); }
    co_await session->Close();
  });
}

TEST_F(MpechoNetnsTest, ARestartedEchoResetsTheOldConnection) {
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await DialEcho(/*second_address=*/true);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) co_return;
    auto session = *client;
    // mpecho dies without a word and comes back on the same address.
    echo_->Signal(SIGKILL);
    (void)echo_->Wait(10s);
    StartEcho();
    auto s = session->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    const auto data = RandomBytes(4000, 3);
    auto w = co_await (*s)->Write(data);
    (void)w;
    const auto err = co_await session->WaitClosed();
    EXPECT_EQ(err.Code(), rodudo::qerr::PublicReset) << err.Error();
  });
}

}  // namespace
