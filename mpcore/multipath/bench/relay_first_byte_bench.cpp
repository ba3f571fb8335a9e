// Time to the first byte of a relayed TCP flow's reply back at the client, on 127.0.0.1:
//  - over a pooled session: the flow's dispatch, a new stream of the live Global session, the
//    relay header, the gateway's dial of the target and one byte there and back;
//  - over a new session: the same with a full handshake first (no cached server config).
// Gateway: a rodudo listener with the test CA, the relay server and a target echo server.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/testing/pki.h"
#include "mpcore/control/service.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/multipath/test/test_gateway.h"
#include "mpcore/proxy/relay_conn.h"
#include "mpcore/proxy/relay_server.h"
#include "rodudo/internal/crypto/cert_chain.h"
#include "rodudo/listener.h"

namespace mpcore::multipath {
namespace {

using namespace std::chrono_literals;

// Everything runs on one io_context served by a background thread; the benchmark thread waits
// for each coroutine through a future.
class Fixture {
 public:
  // Builds the gateway first, then the client instance. The work guard keeps io_.run() from
  // returning while the loop is idle. The thread has to run before the first Wait, which blocks
  // until the loop has finished the coroutine.
  Fixture() : work_(asio::make_work_guard(io_)) {
    common::testing::TestPkiOptions o;
    // The same name as ServerName in Tls(), so that the client's check of the certificate matches.
    o.dns_names = {"gateway.test"};
    pki_ = std::make_unique<common::testing::TestPki>(*common::testing::MakeTestPki(o));
    echo_ = std::make_unique<testing::EchoServer>(io_);
    control::ControlConfig cc;
    cc.tokens = {"bench-token"};
    control_ = std::make_unique<control::ControlService>(cc);
    proxy::RelayServerOptions ro;
    ro.getProxies = [this](uint64_t) { return outbound_; };
    ro.controlHook = [this](uint64_t id, std::shared_ptr<common::conn::StreamConn> c) -> asio::awaitable<void> {
      co_await control_->Serve(id, std::move(c));
    };
    relay_ = std::make_unique<proxy::RelayServer>(ro);
    auto chain = rodudo::crypto::NewStaticCertChain(pki_->Chain(), pki_->leaf.key_pem);
    auto socket = std::make_shared<asio::ip::udp::socket>(io_);
    socket->open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free one; the client learns it from LocalAddr().
    socket->bind({asio::ip::make_address("127.0.0.1"), 0});
    listener_ = *rodudo::Listener::Listen(io_.get_executor(), {socket}, *chain, &server_config_);
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });

    Config c;
    c.PaaS.Token = "bench-token";
    c.Transport.MultipathServer = {listener_->LocalAddr().ToString()};
    c.Transport.MaxRetryTimes = 1;
    c.Transport.Tls = Tls();
    instance_ = *Instance::New(io_.get_executor(), c, nullptr, rules_);
    auto started = Wait(instance_->Start());
    if (!started) throw std::runtime_error(started.error().message());
  }
  // Stop and Close are coroutines and need the loop running, so they come before the loop is
  // stopped. The thread is joined before the members it works on are destroyed.
  ~Fixture() {
    Wait(instance_->Stop());
    Wait(listener_->Close());
    control_->Shutdown();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  GatewayTls Tls() const {
    GatewayTls t;
    t.RootCerts = {pki_->root.der};
    t.ServerName = "gateway.test";
    return t;
  }

  // For the benchmark thread only: called on the io thread, get() would block the loop that has to
  // finish the coroutine.
  template <typename T>
  T Wait(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  void Wait(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }

  // One byte there and back over `c`; false on any failure.
  static asio::awaitable<bool> OneByte(common::conn::StreamConn& c) {
    uint8_t b = 0x5a;
    auto w = co_await c.Write(std::span(&b, 1));
    if (!w.ok()) co_return false;
    uint8_t r = 0;
    auto n = co_await c.Read(std::span(&r, 1));
    co_return n.has_value() && *n == 1 && r == b;
  }

  // Dials through the instance's handler, as a captured flow would. The destination is a
  // documentation address with the echo server's port, so an answer depends on where the gateway's
  // outbound leads the flow.
  asio::awaitable<bool> FlowOverPool() {
    rule::Metadata md;
    md.Protocol = rule::IPProto::kTcp;
    md.DstType = rule::DstKind::kIPv4;
    md.DstIP = {203, 0, 113, 7};
    md.DstPort = echo_->port();
    auto c = co_await instance_->Handler().Dial(common::async::CancelToken(), md);
    if (!c) co_return false;
    const bool ok = co_await OneByte(**c);
    (*c)->Close();
    co_return ok;
  }

  // Makes its own dialer on each call, so nothing learned in an earlier handshake carries over. It
  // bypasses the instance and its pool and builds by hand the stream and relay connection that the
  // pooled path gets from the handler.
  asio::awaitable<bool> FlowOverNewSession() {
    RodudoDialer dialer(io_.get_executor(), rodudo::Config{}, Tls());
    const std::vector<std::string> servers{listener_->LocalAddr().ToString()};
    const SessionModeSettings settings;
    auto s = co_await dialer.DialMultiAddrs(servers, settings);
    if (!s) co_return false;
    auto st = co_await (*s)->OpenStream();
    if (!st) co_return false;
    PooledConn pc;
    pc.cid = (*s)->ConnectionID();
    pc.stream = std::move(*st);
    const proxy::Target target{proxy::Network::kTcp,
                               common::conn::Endpoint(asio::ip::make_address("203.0.113.7"), echo_->port())};
    proxy::OutboundConn out(std::make_unique<PooledConnection>(std::move(pc)), target, proxy::ConnType::kStream);
    const bool ok = co_await OneByte(out);
    // The relay connection is closed before the session that carries its stream.
    out.Close();
    (*s)->Close("close normally");
    co_return ok;
  }

 private:
  // Runs until Accept fails, as it does once the listener is closed. Sessions are served on their
  // own executors, so a busy one does not hold up accepting.
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto s = co_await listener_->Accept();
      if (!s) co_return;
      asio::co_spawn((*s)->Executor(), Serve(*s), asio::detached);
    }
  }
  asio::awaitable<void> Serve(rodudo::SessionPtr s) {
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      // Spawned rather than awaited, so that the next stream is accepted while this one is still
      // being relayed.
      asio::co_spawn(s->Executor(),
                     relay_->HandleConn(std::make_unique<StrandStream>(s, *st), s->ConnectionID(),
                                        proxy::ConnType::kStream, {}),
                     asio::detached);
    }
  }

  // Declared first and so destroyed last, after the sockets, sessions and services that hold its
  // executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<common::testing::TestPki> pki_;
  std::unique_ptr<testing::EchoServer> echo_;
  std::shared_ptr<testing::LoopbackOutbound> outbound_ = std::make_shared<testing::LoopbackOutbound>();
  std::unique_ptr<control::ControlService> control_;
  std::unique_ptr<proxy::RelayServer> relay_;
  // Handed to Listen by pointer, hence a member declared before the listener and not a local of
  // the constructor.
  rodudo::Config server_config_;
  std::shared_ptr<rodudo::Listener> listener_;
  rule::RuleTables rules_;
  std::shared_ptr<Instance> instance_;
  std::thread thread_;
};

// The fixture is built outside the timed loop, so the start of gateway and instance is not
// measured. An iteration covers the dial, one byte each way and the close.
void BM_FirstByteOverPooledSession(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.Wait(f.FlowOverPool())) {
      state.SkipWithError("relayed flow failed");
      // After SkipWithError the loop has to be left by hand.
      break;
    }
  }
}
// Wall time is needed because the work happens on the io thread; the CPU time of the waiting
// benchmark thread would miss it.
BENCHMARK(BM_FirstByteOverPooledSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Here the dial and handshake of a new session, and its close, are part of each iteration.
void BM_FirstByteOverNewSession(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.Wait(f.FlowOverNewSession())) {
      state.SkipWithError("relayed flow over a new session failed");
      break;
    }
  }
}
BENCHMARK(BM_FirstByteOverNewSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mpcore::multipath

BENCHMARK_MAIN();
