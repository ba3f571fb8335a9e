// The client relay end to end in network namespaces: the Instance runs in a device namespace
// with two uplinks (tools/netns_fixture/topology.h: source policy routing per uplink address),
// the mpgateway process in the gateway namespace and the servers in the target namespace. Flows
// enter through the Instance's Dial/DialUDP as the capture stacks hand them over; the servers note
// each flow's peer address, so a test sees whether a flow was relayed (the gateway's address
// 203.0.113.1) or went direct (a device address).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/testing/co_require.h"
#include "common/testing/data.h"
#include "common/testing/pki.h"
#include "gateway/options.h"
#include "mpcore/localgrpc/sample_store.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/multipath/starter.h"
#include "mpcore/proxy/settings.h"
#include "gateway/test/client_fixture.h"
#include "gateway/test/exchange.h"
#include "mpcore/accstart/test/command_line_start.h"
#include "rodudo/test/session_fixture.h"
#include "tools/dnsfake/dnsfake.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/topology.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
namespace mp = mpcore::multipath;
namespace rule = mpcore::rule;
namespace fs = std::filesystem;
using common::Result;
using common::testing::RandomBytes;
using common::testing::Sha256;
using testing::NsLoop;
using testing::TcpEcho;
using testing::UdpServer;
using tools::netns::Topology;

constexpr const char* kGatewayPeer = "203.0.113.1";  // the gateway's address towards the target
constexpr const char* kToken = "device-token";
constexpr uint16_t kGatewayPort = 4433;

asio::awaitable<void> SleepFor(common::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Waits (at most `limit`) until `cond` holds.
template <typename F>
asio::awaitable<bool> Eventually(F cond, common::Duration limit = 30s) {
  const auto until = common::MonoTime::now() + limit;
  while (common::MonoTime::now() < until) {
    if (cond()) co_return true;
    co_await SleepFor(20ms);
  }
  co_return cond();
}

// An edge gateway that checks the rimgate header of each connection: "L4", the IPv4 flags word,
// the destination, the time and a CRC-32 over address, port, time and `token`. A connection
// whose header holds is echoed; each header's verdict ("ok 203.0.113.2:80" or what is wrong) is
// noted.
class RimgateChecker {
 public:
  RimgateChecker(asio::io_context& io, std::string token)
      : acceptor_(io, {asio::ip::address_v4::any(), 0}), token_(std::move(token)) {
    asio::co_spawn(io, Loop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Verdicts() const {
    std::lock_guard l(mu_);
    return verdicts_;
  }

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  std::string Check(const std::array<uint8_t, 20>& h) const {
    if (h[0] != 'L' || h[1] != '4') return "no L4 mark";
    if (h[2] != 0x01 || h[3] != 0 || h[4] != 0 || h[5] != 0) return "bad flags word";
    const auto time = static_cast<uint32_t>(h[12] << 24 | h[13] << 16 | h[14] << 8 | h[15]);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    if (time + 300 < now || time > now + 300) return "time far off";
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, h.data() + 6, 10);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(token_.data()), static_cast<uInt>(token_.size()));
    const auto sent = static_cast<uint32_t>(h[16] << 24 | h[17] << 16 | h[18] << 8 | h[19]);
    if (sent != static_cast<uint32_t>(crc)) return "bad CRC";
    return fmt::format("ok {}.{}.{}.{}:{}", h[6], h[7], h[8], h[9], h[10] << 8 | h[11]);
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    std::array<uint8_t, 20> header{};
    auto [e, n] = co_await asio::async_read(s, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
    const std::string verdict = e ? "short header" : Check(header);
    {
      std::lock_guard l(mu_);
      verdicts_.push_back(verdict);
    }
    if (verdict.rfind("ok", 0) != 0) co_return;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [e1, m] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (e1) break;
      auto [e2, w] =
          co_await asio::async_write(s, asio::buffer(buf, m), asio::experimental::as_tuple(asio::use_awaitable));
      if (e2) break;
    }
    asio::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string token_;
  mutable std::mutex mu_;
  std::vector<std::string> verdicts_;
};

// An A query for `name` with ID 0x4242.
std::vector<uint8_t> DnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

rule::Metadata Flow(rule::IPProto proto, const std::string& ip, uint16_t port) {
  rule::Metadata md;
  md.Protocol = proto;
  const auto a = asio::ip::make_address_v4(ip).to_bytes();
  md.DstType = rule::DstKind::kIPv4;
  md.DstIP.assign(a.begin(), a.end());
  md.DstPort = port;
  md.SrcIP = {10, 0, 0, 2};
  md.SrcPort = 40000;
  return md;
}

rule::Metadata ByName(const std::string& name, uint16_t port) {
  rule::Metadata md;
  md.Protocol = rule::IPProto::kTcp;
  md.DstType = rule::DstKind::kName;
  md.DstIP.assign(name.begin(), name.end());
  md.DstPort = port;
  return md;
}

rule::NativeRule RuleFor(const std::string& dst, rule::NativeRuleAction action, bool bypass = false) {
  rule::NativeRule r;
  r.Key.DstIPCIDR = dst;
  r.Action = action;
  r.Bypass = bypass;
  return r;
}

// Sends `data`, ends the write side and reads to the end of stream (at most 60 s).
asio::awaitable<Result<std::vector<uint8_t>>> Exchange(common::conn::StreamConn& c, std::span<const uint8_t> data) {
  return testing::Exchange(c, data, 60s);
}

// Asks for the instance's configuration record every 100 ms until it says "ready" (at most 30 s);
// the last record.
asio::awaitable<std::string> ShowConfigOnceReady(mp::Instance& inst) {
  std::string shown;
  for (int i = 0; i < 300 && shown.find("\"ready\": true") == std::string::npos; ++i) {
    shown = co_await inst.ShowConfig();
    if (shown.find("\"ready\": true") == std::string::npos) co_await SleepFor(100ms);
  }
  co_return shown;
}

std::string Text(const Result<std::vector<uint8_t>>& r) {
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

asio::awaitable<Result<std::vector<uint8_t>>> Echo(common::conn::StreamConn& c, const std::string& text) {
  co_return co_await Exchange(c, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One datagram to `to` and its answer.
asio::awaitable<Result<std::vector<uint8_t>>> RoundTrip(common::conn::PacketConn& p, std::span<const uint8_t> data,
                                                       const common::conn::Endpoint& to) {
  auto w = co_await p.WriteTo(data, to);
  if (!w) co_return std::unexpected(w.error());
  std::vector<uint8_t> buf(65536);
  p.SetReadDeadline(common::MonoTime::now() + 10s);
  auto r = co_await p.ReadFrom(buf);
  if (!r) co_return std::unexpected(r.error());
  if (r->from != to) co_return common::Fail("answer from " + r->from.ToString());
  buf.resize(r->bytes);
  co_return buf;
}

class ClientNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto topo = Topology::Create({.uplinks = {{.name = "eth0"}, {.name = "wlan0"}}});
    ASSERT_TRUE(topo.has_value()) << topo.error().message();
    topo_ = std::move(*topo);
    for (const char* a : {"203.0.113.3/24", "203.0.113.4/24"}) {
      ASSERT_TRUE(tools::netns::ExecIn(topo_->target(), {"ip", "addr", "add", a, "dev", "gw0"}).has_value());
    }
    dir_ = fs::temp_directory_path() / ("client-netns-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), kToken, o);
    ASSERT_TRUE(pki.has_value());
    root_ = pki->root.der;
    auto other = common::testing::MakeTestPki(o);
    ASSERT_TRUE(other.has_value());
    other_root_ = other->root.der;
    std::ofstream(dir_ / "hosts") << "203.0.113.2 echo.test\n";

    target_ = std::make_unique<NsLoop>(topo_->target());
    RunOn(*target_, [this]() -> asio::awaitable<void> {
      tcp_ = std::make_unique<TcpEcho>(target_->io());
      udp_ = std::make_unique<UdpServer>(target_->io(), 0);
      dns_ = std::make_unique<UdpServer>(target_->io(), 53,
                                         std::map<std::string, tools::dnsfake::Answer>{
                                             {"sniffed.test", {.ipv4 = {"203.0.113.3"}}},
                                             {"direct.test", {.ipv4 = {"203.0.113.4"}}}});
      co_return;
    });
    client_ = std::make_unique<NsLoop>(topo_->device());
  }

  void TearDown() override {
    if (client_) client_->Stop();
    if (target_) target_->Stop();
    StopGateway();
    tcp_.reset();
    udp_.reset();
    dns_.reset();
    client_.reset();
    target_.reset();
    topo_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // mpgateway on the gateway addresses of both uplinks, its command socket on 127.0.0.1:8288 of
  // the gateway namespace.
  void StartGateway(const std::vector<std::string>& extra = {}) {
    const std::string listen = fmt::format("{}:{},{}:{}", topo_->uplink(0).gateway, kGatewayPort,
                                           topo_->uplink(1).gateway, kGatewayPort);
    std::vector<std::string> argv = {MPGATEWAY_PATH, "-listen", listen, "-chain", (dir_ / "chain.pem").string(),
                                     "-key", (dir_ / "leaf.key").string(), "-tokens", (dir_ / "tokens").string(),
                                     "-hosts", (dir_ / "hosts").string(), "-log-level", "debug"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = topo_->Start(topo_->gateway(), argv);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    gateway_ = std::move(*p);
    ASSERT_TRUE(gateway_->WaitForOutput("gateway ready", 30s)) << gateway_->Output();
  }
  void StopGateway(int sig = SIGTERM) {
    if (!gateway_) return;
    gateway_->Signal(sig);
    (void)gateway_->Wait(10s);
    gateway_.reset();
  }

  // One line to the gateway's command socket; its reply.
  std::string GatewayCommand(const std::string& line) {
    std::string reply;
    auto r = tools::netns::RunIn(topo_->gateway(), [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDefaultCommandPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string out = line + "\n";
        if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
    });
    EXPECT_TRUE(r.has_value());
    return reply;
  }

  mp::Config ClientConfig() {
    mp::Config c = testing::TestClientConfig(fmt::format("{}:{}", topo_->uplink(0).gateway, kGatewayPort), root_,
                                             kToken, {"eth0", "wlan0"});
    c.Timers.HeartbeatPeriod = 200ms;
    c.Timers.CallTimeout = 2s;
    c.Timers.RetryPauseMin = 1s;
    c.Timers.RetryPauseMax = 10s;
    return c;
  }

  // The client as a tunnel child configures it from mp-strandway's command line: the fixture's
  // gateway, token and CA, both uplinks aggregated, then `args`.
  mp::Config FromCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-m", "0", "-token", kToken, "-c",
                                     fmt::format("{}:{}", topo_->uplink(0).gateway, kGatewayPort), "-gatewayDomain",
                                     "gateway.test", "-I", "eth0:1,wlan0:2", "-maxRetryTimes", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    // In the device's namespace, where the start-up checks look for the -I interfaces.
    Result<mpcore::cmd::ClientConfig> record = common::Fail("not run");
    EXPECT_TRUE(tools::netns::RunIn(topo_->device(), [&] { record = mpcore::accstart::testing::HandOver(argv); })
                    .has_value());
    EXPECT_TRUE(record.has_value()) << record.error().message();
    if (!record) return {};
    auto start = mpcore::accstart::testing::StartConfig(*record, (dir_ / "ca.pem").string());
    EXPECT_TRUE(start.has_value()) << start.error().message();
    if (!start) return {};
    mp::Config c = mp::FromInstanceConfig(*start);
    c.Timers = ClientConfig().Timers;
    return c;
  }

  template <typename F>
  void RunOn(NsLoop& loop, F body) {
    EXPECT_TRUE(loop.Run(std::move(body))) << "the test body did not finish";
  }

  // Runs `body` on the client's loop once `inst` started there (a failed start fails the test).
  template <typename F>
  void RunStarted(mp::Instance& inst, F body) {
    RunOn(*client_, [&]() -> asio::awaitable<void> {
      auto r = co_await inst.Start();
      CO_REQUIRE(r.has_value(), r.error().message());
      auto run = body();
      co_await std::move(run);
    });
  }

  std::shared_ptr<mp::Instance> NewInstance(mp::Config c, rule::RuleTables& rules) {
    auto i = mp::Instance::New(client_->io().get_executor(), std::move(c),
                               [this](const common::Error& e) {
                                 std::lock_guard l(mu_);
                                 errors_.push_back(e.message());
                               },
                               rules);
    EXPECT_TRUE(i.has_value()) << i.error().message();
    return i ? *i : nullptr;
  }

  // Dials the TCP echo target through `inst`, sends `data` and closes the flow: the bytes that came
  // back, or why the dial or the exchange failed.
  asio::awaitable<Result<std::vector<uint8_t>>> TcpRoundTrip(mp::Instance& inst, const std::vector<uint8_t>& data) {
    auto c = co_await inst.Handler().Dial(common::async::CancelToken(),
                                          Flow(rule::IPProto::kTcp, "203.0.113.2", tcp_->port()));
    if (!c) co_return std::unexpected(c.error());
    auto got = co_await Exchange(**c, data);
    (*c)->Close();
    co_return got;
  }

  std::unique_ptr<Topology> topo_;
  fs::path dir_;
  std::vector<uint8_t> root_, other_root_;
  std::unique_ptr<tools::netns::Process> gateway_;
  std::unique_ptr<NsLoop> target_, client_;
  std::unique_ptr<TcpEcho> tcp_;
  std::unique_ptr<UdpServer> udp_, dns_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(ClientNetnsTest, RelayedFlowsStayIntactAndEachSpeedModeHasItsOwnReportedSession) {
  StartGateway();
  rule::RuleTables rules;
  rules.AddRules(std::vector{RuleFor("203.0.113.3", rule::NativeRuleAction::kBonding)});
  auto inst = NewInstance(ClientConfig(), rules);
  ASSERT_TRUE(inst);
  RunStarted(*inst, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await Eventually([&] { return inst->Heartbeats() >= 2; })) << "no heartbeats";
    // The Global session makes paths from both uplinks' addresses: ready.
    const std::string shown = co_await ShowConfigOnceReady(*inst);
    EXPECT_NE(shown.find("\"ready\": true"), std::string::npos) << shown;

    // A Global TCP flow: 4 MiB there and back, checked by SHA-256.
    const auto data = RandomBytes(4 << 20, 22);
    auto got = co_await TcpRoundTrip(*inst, data);
    CO_REQUIRE(got.has_value(), got.error().message());
    EXPECT_EQ(got->size(), data.size());
    EXPECT_EQ(Sha256(*got), Sha256(data)) << "relayed bytes differ";

    // A Bonding flow on a session of its own, which the report task binds at the gateway.
    auto b = co_await inst->Handler().Dial(common::async::CancelToken(), Flow(rule::IPProto::kTcp, "203.0.113.3",
                                                                              tcp_->port()));
    CO_REQUIRE(b.has_value(), b.error().message());
    auto bonded = co_await Echo(**b, "bonded bytes");
    EXPECT_EQ(Text(bonded), "bonded bytes");
    (*b)->Close();
    EXPECT_TRUE(co_await Eventually([&] { return inst->ReportedSessions() == 1; })) << "Bonding session not reported";
    const std::string cids = co_await inst->Dump("CID", "");
    const auto lines = cids.find('\n');
    CO_REQUIRE(lines != std::string::npos && cids.rfind("Bonding", 0) == 0, cids);
    const std::string bonding_cid = cids.substr(cids.find(": ") + 2, lines - cids.find(": ") - 2);
    const std::string rest = cids.substr(lines + 1);
    CO_REQUIRE(rest.rfind("Global", 0) == 0, cids);
    const std::string global_cid = rest.substr(rest.find(": ") + 2, rest.find('\n') - rest.find(": ") - 2);
    EXPECT_NE(bonding_cid, global_cid);
    const std::string at_gateway = GatewayCommand("dumpCIDs");
    for (const auto& cid : {bonding_cid, global_cid}) {
      EXPECT_NE(at_gateway.find(cid), std::string::npos) << cid << " unknown to the gateway: " << at_gateway;
    }

    // UDP over a stream of the Global session.
    auto u = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                              Flow(rule::IPProto::kUdp, "203.0.113.2", udp_->port()));
    CO_REQUIRE(u.has_value(), u.error().message());
    const common::conn::Endpoint udp_to(asio::ip::make_address("203.0.113.2"), udp_->port());
    for (size_t size : {1u, 1200u, 8000u}) {
      SCOPED_TRACE(size);
      const auto d = RandomBytes(size, size);
      auto echoed = co_await RoundTrip(**u, d, udp_to);
      CO_REQUIRE(echoed.has_value(), echoed.error().message());
      EXPECT_EQ(*echoed, d);
    }
    (*u)->Close();

    // A name the gateway resolves ("Control.LookupIP").
    auto n = co_await inst->Handler().Dial(common::async::CancelToken(), ByName("echo.test", tcp_->port()));
    CO_REQUIRE(n.has_value(), n.error().message());
    auto named = co_await Echo(**n, "by name");
    EXPECT_EQ(Text(named), "by name");
    (*n)->Close();
    co_await inst->Stop();
  });
  EXPECT_EQ(tcp_->peers.All(), std::vector<std::string>(3, kGatewayPeer)) << "a flow was not relayed";
  EXPECT_EQ(udp_->peers.Last(), kGatewayPeer);
  std::lock_guard l(mu_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// With paths on both uplinks, an uplink that goes dark must not stall the session: the bytes move
// to the other path (its unacknowledged packets are sent again there). A window update lost with
// the dark path used to be dropped with it, and the peer, out of window, waited for good (both
// directions, since the echo couples them) until the heartbeat timed out.
TEST_F(ClientNetnsTest, ATransferMovesOffAnUplinkThatGoesDark) {
  StartGateway();
  rule::RuleTables rules;
  auto inst = NewInstance(ClientConfig(), rules);
  ASSERT_TRUE(inst);
  RunStarted(*inst, [&]() -> asio::awaitable<void> {
    const std::string shown = co_await ShowConfigOnceReady(*inst);
    CO_REQUIRE(shown.find("\"ready\": true") != std::string::npos, shown);
    auto dark = topo_->Link(1, "blackhole on");
    CO_REQUIRE(dark.has_value(), dark.error().message());
    const auto data = RandomBytes(4 << 20, 31);
    auto got = co_await TcpRoundTrip(*inst, data);
    CO_REQUIRE(got.has_value(), got.error().message());
    EXPECT_EQ(Sha256(*got), Sha256(data));
    co_await inst->Stop();
  });
}

// A path the device finds dead, or back by its own pings, gives its report line
// ("potentiallyFailed", "potentiallyOK") to the monitoring sender, with an empty topic and
// endpoint. Only the device's way up goes dark and the traffic goes up to a port that never
// answers, so the device is likely the side that finds the path dead. When the gateway finds it
// first and the gateway's word brings it back (neither report is sent), the link goes dark again
// once the path is back, at most five times.
TEST_F(ClientNetnsTest, APathFoundDeadIsReportedToTheMonitoringSender) {
  StartGateway();
  rule::RuleTables rules;
  mp::Config cfg = ClientConfig();
  // Shared with the sender's threads, which may outlive the test body.
  struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto reports = std::make_shared<Reports>();
  cfg.ReportTelvane = [reports](const std::string& topic, const std::string& endpoint, const std::string& line) {
    std::lock_guard l(reports->mu);
    reports->lines.push_back(topic + "|" + endpoint + "|" + line);
    return Result<void>{};
  };
  auto inst = NewInstance(cfg, rules);
  ASSERT_TRUE(inst);
  RunStarted(*inst, [&]() -> asio::awaitable<void> {
    const std::string shown = co_await ShowConfigOnceReady(*inst);
    CO_REQUIRE(shown.find("\"ready\": true") != std::string::npos, shown);
    constexpr uint16_t kSilentPort = 9;  // nothing listens there
    auto u = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                              Flow(rule::IPProto::kUdp, "203.0.113.2", kSilentPort));
    CO_REQUIRE(u.has_value(), u.error().message());
    const common::conn::Endpoint to(asio::ip::make_address("203.0.113.2"), kSilentPort);
    const auto datagram = RandomBytes(1200, 5);
    const auto reported = [&] {
      std::lock_guard l(reports->mu);
      return std::any_of(reports->lines.begin(), reports->lines.end(), [](const std::string& r) {
        return r.rfind("||", 0) == 0 && r.find("ifName:wlan0") != std::string::npos &&
               (r.find("potentiallyFailed") != std::string::npos || r.find("potentiallyOK") != std::string::npos);
      });
    };
    for (int round = 0; round < 5 && !reported(); ++round) {
      auto dark = topo_->Link(1, "up blackhole on");
      CO_REQUIRE(dark.has_value(), dark.error().message());
      const auto until = common::MonoTime::now() + 6s;
      while (!reported() && common::MonoTime::now() < until) {
        for (int i = 0; i < 20; ++i) (void)co_await (*u)->WriteTo(datagram, to);
        co_await SleepFor(10ms);
      }
      auto light = topo_->Link(1, "up blackhole off");
      CO_REQUIRE(light.has_value(), light.error().message());
      // Before the next round the wlan0 path is back in use (state 100), or has reported so.
      for (int i = 0; i < 100 && !reported(); ++i) {
        const std::string paths = co_await inst->Dump("path", "");
        const auto at = paths.find("ifName:wlan0");
        if (at != std::string::npos && paths.substr(at, paths.find('\n', at) - at).find("state:100") != std::string::npos)
          break;
        co_await SleepFor(100ms);
      }
    }
    EXPECT_TRUE(reported()) << "no path report line reached the sender";
    (*u)->Close();
    co_await inst->Stop();
  });
  mp::SetReportSender(nullptr);
}

// A client started the way the tunnel child starts it (the starter, with the child's sample
// store handed over): its sessions' samples reach the store, whose path statistics name both
// uplinks and count the relayed bytes that went over them.
TEST_F(ClientNetnsTest, TheSessionsSamplesReachTheSampleStorePerUplink) {
  StartGateway();
  rule::RuleTables rules;
  mpcore::localgrpc::SampleStore store(1);
  std::unique_ptr<mp::ClientInstanceStarter> starter;
  std::unique_ptr<mpcore::accstart::Instance> inst;
  mpcore::accstart::InstanceConfig ic;
  ic.Mode = 0;
  ic.Token = kToken;
  ic.SessionNum = 1;
  ic.MaxRetryTimes = 2;
  ic.MultipathServer = {fmt::format("{}:{}", topo_->uplink(0).gateway, kGatewayPort)};
  ic.Tls.caFile = (dir_ / "ca.pem").string();
  ic.Tls.serverName = "gateway.test";
  ic.Session.CreatePaths = true;
  ic.Session.AggregatedIfaces = {{"eth0", 1}, {"wlan0", 2}};
  // The starter's loop thread is made in the device namespace, so its sessions live there.
  auto made = tools::netns::RunIn(topo_->device(), [&] {
    starter = std::make_unique<mp::ClientInstanceStarter>(rules);
    starter->SetSampleStore(&store, 1);
    auto started = starter->StartInstance(ic, nullptr, common::async::CancelToken());
    if (started) {
      inst = std::move(*started);
    } else {
      ADD_FAILURE() << started.error().message();
    }
  });
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(inst);
  const auto data = RandomBytes(1 << 20, 41);
  RunOn(*client_, [&]() -> asio::awaitable<void> {
    auto c = co_await inst->Dial(common::async::CancelToken(), Flow(rule::IPProto::kTcp, "203.0.113.2", tcp_->port()));
    CO_REQUIRE(c.has_value(), c.error().message());
    auto got = co_await Exchange(**c, data);
    (*c)->Close();
    CO_REQUIRE(got.has_value(), got.error().message());
    EXPECT_EQ(Sha256(*got), Sha256(data));
    uint64_t tx = 0;
    std::map<std::string, mpcore::localgrpc::InterfaceStats> stats;
    const auto relayed = [&] {
      stats = store.PathFlowStatistics();
      tx = 0;
      for (const auto& [nic, s] : stats) tx += s.totalTxBytes;
      // Path 0 (the socket on any address) has no interface name and is left out of the figures.
      return tx >= data.size() / 4 && stats.count("eth0") && stats.count("wlan0");
    };
    EXPECT_TRUE(co_await Eventually(relayed, 20s)) << "sent " << tx << " over " << stats.size() << " interfaces";
  });
  (void)inst->Stop();
  starter->SetSampleStore(nullptr, 0);
  inst.reset();
  starter.reset();
}

TEST_F(ClientNetnsTest, TheControlChannelReconnectsPacedAndHeartbeatsResume) {
  StartGateway();
  rule::RuleTables rules;
  auto inst = NewInstance(ClientConfig(), rules);
  ASSERT_TRUE(inst);
  RunStarted(*inst, [&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await Eventually([&] { return inst->Heartbeats() >= 1; }), "no heartbeat");

    // Heartbeats go unanswered: the call bound ends the wait and the channel is rebuilt.
    EXPECT_EQ(GatewayCommand("setHeartbeatSilent on"), "OK\n");
    CO_REQUIRE(co_await Eventually([&] { return inst->Reconnects() >= 1; }), "silence not noticed");
    EXPECT_EQ(GatewayCommand("setHeartbeatSilent off"), "OK\n");
    auto beats = inst->Heartbeats();
    CO_REQUIRE(co_await Eventually([&] { return inst->Heartbeats() > beats + 1; }), "heartbeats did not resume");

    // The gateway dies: reconnection attempts follow, never more than one a second.
    StopGateway(SIGKILL);
    const auto killed = common::MonoTime::now();
    const auto before = inst->Reconnects();
    CO_REQUIRE(co_await Eventually([&] { return inst->Reconnects() >= before + 3; }), "no reconnection attempts");
    const auto attempts = inst->Reconnects() - before;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(common::MonoTime::now() - killed).count();
    EXPECT_LE(attempts, static_cast<uint64_t>(seconds) + 1) << "attempts are not paced";
    EXPECT_TRUE(inst->IsRunning());

    // Back again: the channel is rebuilt and heartbeats resume.
    StartGateway();
    beats = inst->Heartbeats();
    EXPECT_TRUE(co_await Eventually([&] { return inst->Heartbeats() > beats + 1; })) << "heartbeats did not resume";
    EXPECT_TRUE(inst->IsRunning());
    co_await inst->Stop();
  });
}

// The gateway's control service stops answering heartbeats while its sessions work: the client
// rebuilds the control channel on the same Global session, and a transfer on that session goes
// on intact through the silence and the reconnection.
TEST_F(ClientNetnsTest, AGlobalTransferOutlivesSilentHeartbeatsAndTheReconnection) {
  StartGateway();
  rule::RuleTables rules;
  auto inst = NewInstance(ClientConfig(), rules);
  ASSERT_TRUE(inst);
  const auto data = RandomBytes(2 << 20, 32);
  RunOn(*client_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await inst->Start();
    CO_REQUIRE(r.has_value(), r.error().message());
    CO_REQUIRE(co_await Eventually([&] { return inst->Heartbeats() >= 1; }), "no heartbeat");
    const std::string before = co_await inst->Dump("CID", "");
    const auto flow = Flow(rule::IPProto::kTcp, "203.0.113.2", tcp_->port());
    auto c = co_await inst->Handler().Dial(common::async::CancelToken(), flow);
    CO_REQUIRE(c.has_value(), c.error().message());
    std::vector<uint8_t> got;
    std::optional<common::Error> err;
    // Sixteen chunks 250 ms apart: the transfer spans the call bound (2 s) and the reconnection.
    auto writer = [&]() -> asio::awaitable<void> {
      const size_t chunk = data.size() / 16;
      for (size_t off = 0; off < data.size(); off += chunk) {
        if (off == 2 * chunk) {
          EXPECT_EQ(GatewayCommand("setHeartbeatSilent on"), "OK\n");
        }
        const std::span<const uint8_t> part(data.data() + off, std::min(chunk, data.size() - off));
        auto w = co_await (*c)->Write(part);
        if (!w.ok()) {
          err = *w.error;
          co_return;
        }
        co_await SleepFor(250ms);
      }
      (void)(*c)->CloseWrite();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          if (!n.error().Is(common::ErrorKind::kEndOfInput)) err = n.error();
          co_return;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    };
    (*c)->SetReadDeadline(common::MonoTime::now() + 60s);
    co_await (writer() && reader());
    EXPECT_FALSE(err.has_value()) << err->message();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(Sha256(got), Sha256(data)) << "the transfer was cut or corrupted";
    (*c)->Close();
    EXPECT_GE(inst->Reconnects(), 1u) << "the silence was not noticed";
    EXPECT_EQ(GatewayCommand("setHeartbeatSilent off"), "OK\n");
    const auto beats = inst->Heartbeats();
    EXPECT_TRUE(co_await Eventually([&] { return inst->Heartbeats() > beats + 1; })) << "heartbeats did not resume";
    EXPECT_EQ(co_await inst->Dump("CID", ""), before) << "the Global session was replaced";
    co_await inst->Stop();
  });
  EXPECT_EQ(tcp_->peers.All(), std::vector<std::string>{kGatewayPeer});
}

TEST_F(ClientNetnsTest, StartFailuresAreReportedAndPaced) {
  StartGateway();
  struct Case {
    const char* name;
    bool gateway;                     // the gateway runs
    std::string injected;             // "setAuthFailure" argument
    bool other_ca = false;            // the client trusts another CA
    int max_retry = 3;
    std::string error;                // part of Start's error
    uint64_t attempts;
    common::Duration min_elapsed{0};  // the pauses between attempts
  };
  const Case cases[] = {
      {.name = "injected auth failed: no retry", .gateway = true, .injected = "auth failed", .error = "auth failed",
       .attempts = 1},
      {.name = "gateway max is retried", .gateway = true, .injected = "gateway max", .max_retry = 2,
       .error = "gateway max", .attempts = 2, .min_elapsed = 1s},
      {.name = "a certificate from another CA", .gateway = true, .other_ca = true, .max_retry = 1,
       .error = "certificate", .attempts = 1},
      {.name = "no gateway: exactly MaxRetryTimes paced attempts", .gateway = false, .error = "",
       .attempts = 3, .min_elapsed = 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.gateway) StopGateway();
    if (!c.injected.empty()) {
      EXPECT_EQ(GatewayCommand("setAuthFailure " + c.injected), "OK\n");
    }
    rule::RuleTables rules;
    mp::Config cfg = ClientConfig();
    cfg.Transport.MaxRetryTimes = c.max_retry;
    if (c.other_ca) cfg.Transport.Tls.RootCerts = {other_root_};
    auto inst = NewInstance(cfg, rules);
    ASSERT_TRUE(inst);
    RunOn(*client_, [&]() -> asio::awaitable<void> {
      const auto t0 = common::MonoTime::now();
      auto r = co_await inst->Start();
      CO_REQUIRE(!r.has_value(), "started");
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(inst->StartAttempts(), c.attempts);
      EXPECT_GE(common::MonoTime::now() - t0, c.min_elapsed) << "attempts were not paced";
      // Nothing is relayed by a client that did not start.
      auto flow = co_await inst->Handler().Dial(common::async::CancelToken(),
                                                Flow(rule::IPProto::kTcp, "203.0.113.2", tcp_->port()));
      CO_REQUIRE(!flow.has_value(), "a flow was dialled");
      EXPECT_EQ(flow.error().message(), "instance not started");
      co_await inst->Stop();
    });
    if (!c.injected.empty()) {
      EXPECT_EQ(GatewayCommand("setAuthFailure none"), "OK\n");
    }
  }
  EXPECT_TRUE(tcp_->peers.All().empty());
}

TEST_F(ClientNetnsTest, EndlessStartAttemptsRefuseFlowsAtOnceAndEndWithStop) {
  rule::RuleTables rules;
  mp::Config cfg = ClientConfig();
  cfg.Transport.MaxRetryTimes = 0;
  cfg.Timers.RetryPauseMin = 100ms;
  cfg.Timers.RetryPauseMax = 200ms;
  auto inst = NewInstance(cfg, rules);
  ASSERT_TRUE(inst);
  RunOn(*client_, [&]() -> asio::awaitable<void> {
    std::optional<Result<void>> first;
    asio::co_spawn(
        client_->io(), [&]() -> asio::awaitable<void> { first = co_await inst->Start(); }, asio::detached);
    CO_REQUIRE(co_await Eventually([&] { return inst->StartAttempts() >= 2; }), "no attempts");
    struct Case {
      const char* name;
      rule::IPProto proto;
    };
    for (const Case& k : {Case{"tcp", rule::IPProto::kTcp}, Case{"udp", rule::IPProto::kUdp}}) {
      SCOPED_TRACE(k.name);
      std::string error;
      if (k.proto == rule::IPProto::kTcp) {
        auto f = co_await inst->Handler().Dial(common::async::CancelToken(), Flow(k.proto, "203.0.113.2", 80));
        error = f ? "" : f.error().message();
      } else {
        auto f = co_await inst->Handler().DialUDP(common::async::CancelToken(), Flow(k.proto, "203.0.113.2", 80));
        error = f ? "" : f.error().message();
      }
      EXPECT_EQ(error, "instance not started");
    }
    // The flows were answered while the start still went on: they did not wait for it.
    EXPECT_FALSE(first.has_value());
    co_await inst->Stop();
    CO_REQUIRE(co_await Eventually([&] { return first.has_value(); }), "Stop did not end the start");
    CO_REQUIRE(!first->has_value(), "started");
    EXPECT_EQ(first->error().message(), "instance stopped");
    const auto attempts = inst->StartAttempts();
    co_await SleepFor(500ms);
    EXPECT_EQ(inst->StartAttempts(), attempts) << "attempts went on after Stop";
  });
}

// Which flows go direct: a Bypass rule and DNSDirect send them out of BindIfName (the target sees
// the second uplink's address); with second-tier acceleration only whitelisted destinations are
// relayed, and a DNS reply relayed through the gateway teaches the whitelist a name's address.
TEST_F(ClientNetnsTest, DirectFlowsLeaveThroughBindIfNameAndTheSecondTierWhitelistDecides) {
  StartGateway();
  const std::string device = topo_->uplink(1).address;  // wlan0
  const common::conn::Endpoint dns_to(asio::ip::make_address("203.0.113.2"), 53);

  {
    SCOPED_TRACE("Bypass rule and DNSDirect");
    rule::RuleTables rules;
    rules.AddRules(std::vector{RuleFor("203.0.113.4", rule::NativeRuleAction::kGlobal, /*bypass=*/true)});
    mp::Config cfg = ClientConfig();
    cfg.Proxy.BindIfName = "wlan0";
    cfg.Proxy.Udp.DNSDirect = true;
    auto inst = NewInstance(cfg, rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      struct Case {
        const char* name;
        std::string dst;
        std::string peer;
      };
      const Case cases[] = {{"Bypass rule: direct", "203.0.113.4", device},
                            {"no rule: relayed", "203.0.113.2", kGatewayPeer}};
      for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = co_await inst->Handler().Dial(common::async::CancelToken(),
                                               Flow(rule::IPProto::kTcp, k.dst, tcp_->port()));
        CO_REQUIRE(c.has_value(), c.error().message());
        auto got = co_await Echo(**c, k.name);
        EXPECT_EQ(Text(got), k.name);
        (*c)->Close();
        EXPECT_EQ(tcp_->peers.Last(), k.peer);
      }
      auto d = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                                Flow(rule::IPProto::kUdp, "203.0.113.2", 53));
      CO_REQUIRE(d.has_value(), d.error().message());
      const auto q = DnsQuery("direct.test");
      auto answer = co_await RoundTrip(**d, q, dns_to);
      CO_REQUIRE(answer.has_value(), answer.error().message());
      EXPECT_GT(answer->size(), q.size()) << "no answer record";
      EXPECT_EQ(dns_->peers.Last(), device) << "the DNS query was relayed";
      (*d)->Close();
      co_await inst->Stop();
    });
  }
  {
    SCOPED_TRACE("second-tier whitelist");
    rule::RuleTables rules;
    mp::Config cfg = ClientConfig();
    cfg.Proxy.BindIfName = "wlan0";
    cfg.Proxy.T2.T2Acc = true;
    cfg.Proxy.T2.T2AccIPPrefixWhitelist = {"203.0.113.2/32"};
    cfg.Proxy.T2.T2AccDomainWhitelist = {"sniffed.test"};
    auto inst = NewInstance(cfg, rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      auto tcp_peer = [&](const std::string& dst) -> asio::awaitable<std::string> {
        auto c = co_await inst->Handler().Dial(common::async::CancelToken(),
                                               Flow(rule::IPProto::kTcp, dst, tcp_->port()));
        if (!c) co_return "dial failed: " + c.error().message();
        auto got = co_await Echo(**c, dst);
        (*c)->Close();
        if (!got) co_return "echo failed: " + got.error().message();
        co_return tcp_->peers.Last();
      };
      EXPECT_EQ(co_await tcp_peer("203.0.113.2"), kGatewayPeer) << "a whitelisted destination went direct";
      EXPECT_EQ(co_await tcp_peer("203.0.113.3"), device) << "an unlisted destination was relayed";

      // The DNS server is whitelisted, so the query is relayed and its answer sniffed.
      auto d = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                                Flow(rule::IPProto::kUdp, "203.0.113.2", 53));
      CO_REQUIRE(d.has_value(), d.error().message());
      const auto q = DnsQuery("sniffed.test");
      auto answer = co_await RoundTrip(**d, q, dns_to);
      CO_REQUIRE(answer.has_value(), answer.error().message());
      EXPECT_EQ(dns_->peers.Last(), kGatewayPeer) << "the DNS query went direct";
      (*d)->Close();
      const std::vector<uint8_t> learnt = {203, 0, 113, 3};
      EXPECT_TRUE(co_await Eventually([&] { return !inst->T2()->Match(learnt); })) << "the answer was not learnt";
      EXPECT_EQ(co_await tcp_peer("203.0.113.3"), kGatewayPeer) << "a learnt destination went direct";
      co_await inst->Stop();
    });
  }
}

// Obfuscated flows: the device writes the targets' addresses encoded with the sign it shares
// with the gateway (-sign), which decodes them, so TCP and UDP still reach the right target.
// The edge-gateway plug-in: flows go to the checker with a header it validates.
TEST_F(ClientNetnsTest, ObfuscatedFlowsAndTheEdgeGatewayPlugIn) {
  const std::string sign = "obfuscation-sign";
  std::ofstream(dir_ / "sign") << sign << "\n";
  fs::permissions(dir_ / "sign", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  StartGateway({"-sign", (dir_ / "sign").string()});
  {
    SCOPED_TRACE("obfuscated");
    rule::RuleTables rules;
    mp::Config cfg = ClientConfig();
    cfg.Proxy.EnableObfuscated = true;
    cfg.Proxy.EncryptSign = sign;
    auto inst = NewInstance(cfg, rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      const auto data = RandomBytes(256 << 10, 5);
      auto got = co_await TcpRoundTrip(*inst, data);
      CO_REQUIRE(got.has_value(), got.error().message());
      EXPECT_EQ(Sha256(*got), Sha256(data));
      auto u = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                                Flow(rule::IPProto::kUdp, "203.0.113.2", udp_->port()));
      CO_REQUIRE(u.has_value(), u.error().message());
      const auto d = RandomBytes(700, 9);
      auto echoed = co_await RoundTrip(**u, d, common::conn::Endpoint(asio::ip::make_address("203.0.113.2"),
                                                                        udp_->port()));
      CO_REQUIRE(echoed.has_value(), echoed.error().message());
      EXPECT_EQ(*echoed, d);
      (*u)->Close();
      co_await inst->Stop();
    });
    EXPECT_EQ(tcp_->peers.All(), std::vector<std::string>{kGatewayPeer});
    EXPECT_EQ(udp_->peers.Last(), kGatewayPeer);
  }
  {
    SCOPED_TRACE("rimgate");
    std::unique_ptr<RimgateChecker> checker;
    RunOn(*target_, [&]() -> asio::awaitable<void> {
      checker = std::make_unique<RimgateChecker>(target_->io(), "rimgate-token");
      co_return;
    });
    rule::RuleTables rules;
    mp::Config cfg = ClientConfig();
    cfg.Proxy.Rimgate = true;
    cfg.Proxy.RimgateGW = fmt::format("203.0.113.4:{}", checker->port());
    cfg.Proxy.RimgateToken = "rimgate-token";
    auto inst = NewInstance(cfg, rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      auto c = co_await inst->Handler().Dial(common::async::CancelToken(), Flow(rule::IPProto::kTcp, "203.0.113.2", 80));
      CO_REQUIRE(c.has_value(), c.error().message());
      EXPECT_EQ(Text(co_await Echo(**c, "through the edge gateway")), "through the edge gateway");
      (*c)->Close();
      co_await inst->Stop();
    });
    EXPECT_EQ(checker->Verdicts(), std::vector<std::string>{"ok 203.0.113.2:80"});
    EXPECT_EQ(tcp_->peers.All().size(), 1u) << "a rimgate flow reached the target";
    RunOn(*target_, [&]() -> asio::awaitable<void> {
      checker.reset();
      co_return;
    });
  }
}


// An uplink loses its address and gets it back while the client runs: the session follows (the
// path from the gone address closes, the address back gets a new path), a transfer afterwards is
// intact, and Stop ends the address watch (a watch left waiting would hang Stop).
TEST_F(ClientNetnsTest, SessionsFollowAnUplinkAddressThatGoesAndComesBack) {
  StartGateway();
  rule::RuleTables rules;
  auto inst = NewInstance(ClientConfig(), rules);
  ASSERT_TRUE(inst);
  RunStarted(*inst, [&]() -> asio::awaitable<void> {
    std::string shown;
    for (int i = 0; i < 300 && shown.find("\"ready\": true") == std::string::npos; ++i) {
      shown = co_await inst->ShowConfig();
      if (shown.find("\"ready\": true") == std::string::npos) co_await SleepFor(100ms);
    }
    CO_REQUIRE(shown.find("\"ready\": true") != std::string::npos, shown);
    auto d = topo_->DeleteAddress(1);
    CO_REQUIRE(d.has_value(), d.error().message());
    co_await SleepFor(500ms);
    auto a = topo_->AddAddress(1);
    CO_REQUIRE(a.has_value(), a.error().message());
    co_await SleepFor(500ms);
    const auto data = RandomBytes(1 << 20, 41);
    auto got = co_await TcpRoundTrip(*inst, data);
    CO_REQUIRE(got.has_value(), got.error().message());
    EXPECT_EQ(Sha256(*got), Sha256(data));
    co_await inst->Stop();
  });
  std::lock_guard l(mu_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// -enableRecreatePathPconn with -pathRecreatePconnInterval: the socket of a path that stays
// potentially failed (its uplink dark) is made again once the interval has passed; without the
// switch, or with the default interval of five minutes, it is not.
TEST_F(ClientNetnsTest, ThePathSocketIsMadeAgainAfterTheRecreateInterval) {
  StartGateway();
  struct Case {
    std::vector<std::string> args;
    bool recreated;
  };
  const Case cases[] = {
      {{"-enableRecreatePathPconn", "-pathRecreatePconnInterval", "1s"}, true},
      {{"-enableRecreatePathPconn"}, false},
      {{"-pathRecreatePconnInterval", "1s"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.args, " ")));
    rodudo::testing::LogFile log;
    rule::RuleTables rules;
    auto inst = NewInstance(FromCommandLine(k.args), rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      const std::string shown = co_await ShowConfigOnceReady(*inst);
      CO_REQUIRE(shown.find("\"ready\": true") != std::string::npos, shown);
      // Datagrams to a port that never answers keep packets in flight on both uplinks, so the
      // dark one is found dead (within about a second) and stays so.
      constexpr uint16_t kSilentPort = 9;
      auto u = co_await inst->Handler().DialUDP(common::async::CancelToken(),
                                                Flow(rule::IPProto::kUdp, "203.0.113.2", kSilentPort));
      CO_REQUIRE(u.has_value(), u.error().message());
      const common::conn::Endpoint to(asio::ip::make_address("203.0.113.2"), kSilentPort);
      const auto datagram = RandomBytes(1200, 5);
      auto dark = topo_->Link(1, "blackhole on");
      CO_REQUIRE(dark.has_value(), dark.error().message());
      const auto recreated = [&] { return log.Count("ifName wlan0 try to recreate pconn") > 0; };
      // The sweep that makes the socket again runs with a ping pass; with no pass due sooner, the
      // keep-alive pass comes every quarter of the idle lifetime, so a case that expects the socket
      // waits for one such pass past the interval.
      const auto until = common::MonoTime::now() + (k.recreated ? 15s : 6s);
      while (!recreated() && common::MonoTime::now() < until) {
        for (int i = 0; i < 20; ++i) (void)co_await (*u)->WriteTo(datagram, to);
        co_await SleepFor(10ms);
      }
      EXPECT_EQ(recreated(), k.recreated) << co_await inst->Dump("path", "");
      (*u)->Close();
      auto light = topo_->Link(1, "blackhole off");
      CO_REQUIRE(light.has_value(), light.error().message());
      co_await inst->Stop();
    });
  }
}

// Whether a TCP packet to `port` that reached the raw socket `fd` carried the client-address IP
// option (type 0xC8, 8 bytes); reads what is queued without waiting.
bool SawClientAddressOption(int fd, uint16_t port) {
  std::vector<uint8_t> buf(65536);
  bool seen = false;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
    const size_t ihl = size_t{buf[0] & 0x0fu} * 4;
    if (ihl <= 20 || static_cast<size_t>(n) < ihl + 4) continue;
    if ((buf[ihl + 2] << 8 | buf[ihl + 3]) != port) continue;
    for (size_t i = 20; i + 1 < ihl;) {
      if (buf[i] == 0) break;
      if (buf[i] == 1) {
        ++i;
        continue;
      }
      if (buf[i] == 0xC8 && buf[i + 1] == 8) seen = true;
      if (buf[i + 1] < 2) break;
      i += buf[i + 1];
    }
  }
  return seen;
}

// -ppv2 and -toa set on the device bind its session at the gateway, whose relayed TCP flows then
// begin with a PROXY protocol v2 header (the echo target sends it back before the data), or
// carry the device's address in an IP option of their packets (seen by a raw socket at the
// target).
TEST_F(ClientNetnsTest, TheProxyHeaderAndAddressOptionsReachTheGatewaysFlows) {
  StartGateway();
  static constexpr uint8_t kSignature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  struct Case {
    std::vector<std::string> args;
    bool header, option;
  };
  const Case cases[] = {
      {{"-ppv2"}, true, false},
      {{"-toa"}, false, true},
      {{}, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.args, " ")));
    int raw = -1;
    ASSERT_TRUE(tools::netns::RunIn(topo_->target(), [&] { raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP); })
                    .has_value());
    ASSERT_GE(raw, 0) << std::strerror(errno);
    rule::RuleTables rules;
    auto inst = NewInstance(FromCommandLine(k.args), rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      const auto data = RandomBytes(4096, 51);
      auto got = co_await TcpRoundTrip(*inst, data);
      CO_REQUIRE(got.has_value(), got.error().message());
      const bool headed =
          got->size() > data.size() && std::equal(std::begin(kSignature), std::end(kSignature), got->begin());
      EXPECT_EQ(headed, k.header);
      EXPECT_TRUE(std::equal(data.rbegin(), data.rend(), got->rbegin())) << "the data does not end the echo";
      EXPECT_EQ(SawClientAddressOption(raw, tcp_->port()), k.option);
      co_await inst->Stop();
    });
    ::close(raw);
  }
}

// -enableMpHandshake: the session is dialled over each aggregated uplink at once and the first
// completed handshake is kept; a flow is relayed over it. Without the option the plain dial runs.
TEST_F(ClientNetnsTest, TheMultipathHandshakeDialsOverEachUplink) {
  StartGateway();
  for (const bool mp : {true, false}) {
    SCOPED_TRACE(mp ? "-enableMpHandshake" : "without -enableMpHandshake");
    rodudo::testing::LogFile log;
    rule::RuleTables rules;
    auto inst = NewInstance(
        FromCommandLine(mp ? std::vector<std::string>{"-enableMpHandshake"} : std::vector<std::string>{}), rules);
    ASSERT_TRUE(inst);
    RunStarted(*inst, [&]() -> asio::awaitable<void> {
      const auto data = RandomBytes(1 << 16, 52);
      auto got = co_await TcpRoundTrip(*inst, data);
      CO_REQUIRE(got.has_value(), got.error().message());
      EXPECT_EQ(Sha256(*got), Sha256(data));
      const std::string text = log.Text();
      const bool raced = text.find("DialMultiAddrsMultiPlatform handshake ") != std::string::npos &&
                         (text.find(" success with interface eth0") != std::string::npos ||
                          text.find(" success with interface wlan0") != std::string::npos);
      EXPECT_EQ(raced, mp);
      co_await inst->Stop();
    });
  }
}

}  // namespace
}  // namespace gateway
