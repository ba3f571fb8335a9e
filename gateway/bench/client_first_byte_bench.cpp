// Time to the first byte of a relayed TCP flow's reply back at the client, on a 20 ms link: the
// device namespace's uplink carries 10 ms each way (linkemu), the mpgateway process relays to a
// TCP echo server in the target namespace. Needs root (network namespaces).
//
//  - BM_BestRtt: one UDP datagram to the target's echo and back, sent direct (the link's RTT);
//  - BM_FirstByteOverPooledSession: the flow's dispatch, a new stream of the live Global session,
//    the relay header, the gateway's dial of the target and one byte there and back;
//  - BM_NewSessionHandshake: a session's full handshake alone (goal: two best RTTs plus 10 ms);
//  - BM_FirstByteOverNewSession: the same over a session dialled for the flow (a full handshake
//    without a cached server config: two round trips before the request's one).
// Counters: "best_ms" (the fastest iteration) and, for the relayed flows, "goal_ms": the best RTT
// plus 10 ms over a pooled session, three best RTTs plus 20 ms over a new one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/testing/pki.h"
#include "gateway/test/client_fixture.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/proxy/relay_conn.h"
#include "tools/netns_fixture/topology.h"

namespace gateway {
namespace {

namespace mp = mpcore::multipath;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NsLoop;
using tools::netns::Topology;

constexpr uint16_t kGatewayPort = 4433;

class Fixture {
 public:
  // Empty when the network cannot be built; why is in error().
  static std::unique_ptr<Fixture> Make() {
    std::unique_ptr<Fixture> f(new Fixture());
    f->error_ = f->Build();
    return f;
  }
  ~Fixture() {
    if (client_) {
      if (instance_) client_->Run([this]() -> asio::awaitable<void> { co_await instance_->Stop(); });
      client_->Stop();
    }
    if (target_) target_->Stop();
    if (gateway_) {
      gateway_->Signal(SIGTERM);
      (void)gateway_->Wait(10s);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& error() const { return error_; }
  double best_rtt_ms = 0;

  template <typename F>
  bool Run(F body) {
    return client_->Run(std::move(body));
  }

  // One UDP round trip to the target, direct.
  asio::awaitable<bool> DirectRoundTrip() {
    asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
    const asio::ip::udp::endpoint to(asio::ip::make_address(Topology::kTargetAddress), udp_->port());
    uint8_t b = 7;
    auto [e, n] = co_await s.async_send_to(asio::buffer(&b, 1), to, asio::experimental::as_tuple(asio::use_awaitable));
    if (e) co_return false;
    asio::ip::udp::endpoint from;
    auto [e2, m] =
        co_await s.async_receive_from(asio::buffer(&b, 1), from, asio::experimental::as_tuple(asio::use_awaitable));
    co_return !e2 && m == 1;
  }

  static asio::awaitable<bool> OneByte(common::conn::StreamConn& c) {
    uint8_t b = 0x5a;
    auto w = co_await c.Write(std::span(&b, 1));
    if (!w.ok()) co_return false;
    uint8_t r = 0;
    c.SetReadDeadline(common::MonoTime::now() + 10s);
    auto n = co_await c.Read(std::span(&r, 1));
    co_return n.has_value() && *n == 1 && r == b;
  }

  asio::awaitable<bool> FlowOverPool() {
    mpcore::rule::Metadata md;
    md.Protocol = mpcore::rule::IPProto::kTcp;
    md.DstType = mpcore::rule::DstKind::kIPv4;
    md.DstIP = {203, 0, 113, 2};
    md.DstPort = tcp_->port();
    auto c = co_await instance_->Handler().Dial(common::async::CancelToken(), md);
    if (!c) co_return false;
    const bool ok = co_await OneByte(**c);
    (*c)->Close();
    co_return ok;
  }

  // The handshake alone, for comparison with FlowOverNewSession.
  asio::awaitable<bool> HandshakeOnly() {
    auto run = OverNewSession(nullptr);
    co_return co_await std::move(run);
  }

  asio::awaitable<bool> FlowOverNewSession() {
    auto run = OverNewSession([this](mp::PooledSession& s) -> asio::awaitable<bool> {
      auto st = co_await s.OpenStream();
      if (!st) co_return false;
      mp::PooledConn pc;
      pc.cid = s.ConnectionID();
      pc.stream = std::move(*st);
      const mpcore::proxy::Target target{
          mpcore::proxy::Network::kTcp,
          common::conn::Endpoint(asio::ip::make_address(Topology::kTargetAddress), tcp_->port())};
      mpcore::proxy::OutboundConn out(std::make_unique<mp::PooledConnection>(std::move(pc)), target,
                                      mpcore::proxy::ConnType::kStream);
      const bool ok = co_await OneByte(out);
      out.Close();
      co_return ok;
    });
    co_return co_await std::move(run);
  }

 private:
  Fixture() = default;

  // Dials a new session to the gateway (handshake bound 5 s), runs `use` on it when given and
  // closes it: false when the dial failed, else what `use` returned.
  asio::awaitable<bool> OverNewSession(std::function<asio::awaitable<bool>(mp::PooledSession&)> use) {
    rodudo::Config q;
    q.HandshakeTimeout = 5s;
    mp::RodudoDialer dialer(co_await asio::this_coro::executor, q, Tls());
    const std::vector<std::string> servers{Gateway()};
    auto s = co_await dialer.DialMultiAddrs(servers, mp::SessionModeSettings{});
    if (!s) co_return false;
    bool ok = true;
    if (use) ok = co_await use(**s);
    (*s)->Close("close normally");
    co_return ok;
  }

  std::string Gateway() const { return fmt::format("{}:{}", topo_->uplink(0).gateway, kGatewayPort); }
  mp::GatewayTls Tls() const {
    mp::GatewayTls t;
    t.RootCerts = {root_};
    t.ServerName = "gateway.test";
    return t;
  }

  std::string Build() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    auto topo = Topology::Create({.uplinks = {{.name = "eth0", .link = {"set delay 10ms"}}}});
    if (!topo) return topo.error().message();
    topo_ = std::move(*topo);
    dir_ = fs::temp_directory_path() / ("client-first-byte-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), "bench-token", o);
    if (!pki) return pki.error().message();
    root_ = pki->root.der;
    auto p = topo_->Start(topo_->gateway(), {MPGATEWAY_PATH, "-listen", Gateway(), "-chain",
                                             (dir_ / "chain.pem").string(), "-key", (dir_ / "leaf.key").string(),
                                             "-tokens", (dir_ / "tokens").string(), "-log-level", "info"});
    if (!p) return p.error().message();
    gateway_ = std::move(*p);
    if (!gateway_->WaitForOutput("gateway ready", 30s)) return "mpgateway: " + gateway_->Output();

    target_ = std::make_unique<NsLoop>(topo_->target());
    target_->Run([this]() -> asio::awaitable<void> {
      tcp_ = std::make_unique<testing::TcpEcho>(target_->io());
      udp_ = std::make_unique<testing::UdpServer>(target_->io(), 0);
      co_return;
    });
    client_ = std::make_unique<NsLoop>(topo_->device());

    mp::Config c;
    c.PaaS.Token = "bench-token";
    c.Transport.MultipathServer = {Gateway()};
    c.Transport.MaxRetryTimes = 1;
    c.Transport.Tls = Tls();
    auto inst = mp::Instance::New(client_->io().get_executor(), c, nullptr, rules_);
    if (!inst) return inst.error().message();
    instance_ = *inst;
    std::string started;
    client_->Run([&]() -> asio::awaitable<void> {
      auto r = co_await instance_->Start();
      if (!r) started = r.error().message();
    });
    if (!started.empty()) return started;

    // The link's best round trip over a few tries.
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = false;
      client_->Run([&]() -> asio::awaitable<void> { ok = co_await DirectRoundTrip(); });
      if (!ok) return "direct round trip failed";
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    best_rtt_ms = best;
    return {};
  }

  std::string error_;
  std::unique_ptr<Topology> topo_;
  fs::path dir_;
  std::vector<uint8_t> root_;
  std::unique_ptr<tools::netns::Process> gateway_;
  std::unique_ptr<NsLoop> target_, client_;
  std::unique_ptr<testing::TcpEcho> tcp_;
  std::unique_ptr<testing::UdpServer> udp_;
  mpcore::rule::RuleTables rules_;
  std::shared_ptr<mp::Instance> instance_;
};

std::unique_ptr<Fixture> g_fixture;

// Runs `flow` once per iteration and reports the fastest one against `goal_ms`.
template <typename F>
void Measure(benchmark::State& state, F flow, double goal_ms) {
  if (!g_fixture->error().empty()) {
    state.SkipWithError(g_fixture->error().c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    g_fixture->Run([&]() -> asio::awaitable<void> { ok = co_await flow(); });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    if (!ok) {
      state.SkipWithError("the flow failed");
      return;
    }
    best = std::min(best, ms);
  }
  state.counters["best_ms"] = best;
  if (goal_ms > 0) state.counters["goal_ms"] = goal_ms;
  state.counters["best_rtt_ms"] = g_fixture->best_rtt_ms;
}

void BM_BestRtt(benchmark::State& state) {
  Measure(state, [] { return g_fixture->DirectRoundTrip(); }, 0);
}
BENCHMARK(BM_BestRtt)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_FirstByteOverPooledSession(benchmark::State& state) {
  Measure(state, [] { return g_fixture->FlowOverPool(); }, g_fixture->best_rtt_ms + 10);
}
BENCHMARK(BM_FirstByteOverPooledSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_NewSessionHandshake(benchmark::State& state) {
  Measure(state, [] { return g_fixture->HandshakeOnly(); }, 2 * g_fixture->best_rtt_ms + 10);
}
BENCHMARK(BM_NewSessionHandshake)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_FirstByteOverNewSession(benchmark::State& state) {
  Measure(state, [] { return g_fixture->FlowOverNewSession(); }, 3 * g_fixture->best_rtt_ms + 20);
}
BENCHMARK(BM_FirstByteOverNewSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace gateway

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gateway::g_fixture = gateway::Fixture::Make();
  benchmark::RunSpecifiedBenchmarks();
  gateway::g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
