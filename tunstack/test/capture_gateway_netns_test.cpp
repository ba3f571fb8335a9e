// Client UDP datagrams through each capture stack and the real multipath client to an echo
// server behind the mpgateway process: lan (the client) sends into the device namespace, whose
// policy routing steers lan's traffic into the child's TUN device; the stack hands each flow to
// the Instance, which relays it over its uplink to the gateway, which sends it on to the target.
// Datagrams larger than the TUN device's MTU of 1300 reach the stack as IPv4 fragments.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "common/testing/pki.h"
#include "gateway/test/client_fixture.h"
#include "mpcore/accstart/system_stack.h"
#include "mpcore/accstart/userspace_starter.h"
#include "mpcore/multipath/instance.h"
#include "mpcore/multipath/userspace_adapter.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/topology.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tunstack {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mp = mpcore::multipath;
using gateway::testing::NsLoop;
using gateway::testing::UdpServer;
using tools::netns::Namespace;
using tools::netns::Topology;

constexpr const char* kToken = "device-token";
constexpr uint16_t kGatewayPort = 4433;

#define MUST(expr)                                            \
  do {                                                        \
    auto r_ = (expr);                                         \
    ASSERT_TRUE(r_) << #expr << ": " << r_.error().message(); \
  } while (0)

class CaptureGatewayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto topo = Topology::Create({.uplinks = {{.name = "eth0"}}});
    ASSERT_TRUE(topo.has_value()) << topo.error().message();
    topo_ = std::move(*topo);
    auto lan = Namespace::Create("caplan");
    ASSERT_TRUE(lan) << lan.error().message();
    lan_.emplace(std::move(*lan));
    const Namespace& dev = topo_->device();
    MUST(tools::netns::AddVethPair(*lan_, "lan0", "10.0.0.5/24", dev, "devlan", "10.0.0.1/24"));
    MUST(lan_->Ip({"route", "add", "default", "via", "10.0.0.1"}));
    for (const char* kv : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                           "net.ipv4.conf.default.rp_filter=0", "net.ipv4.conf.devlan.rp_filter=0"}) {
      MUST(tools::netns::MustRun({"ip", "netns", "exec", dev.name(), "sysctl", "-qw", kv}));
    }
    MUST(dev.Ip({"rule", "add", "iif", "devlan", "lookup", "200", "pref", "200"}));

    dir_ = fs::temp_directory_path() / ("capture-gateway-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    common::testing::TestPkiOptions o;
    o.dns_names = {"gateway.test"};
    auto pki = common::testing::WriteGatewayTestFiles(dir_.string(), kToken, o);
    ASSERT_TRUE(pki.has_value());
    root_ = pki->root.der;

    target_ = std::make_unique<NsLoop>(topo_->target());
    ASSERT_TRUE(target_->Run([this]() -> asio::awaitable<void> {
      echo_ = std::make_unique<UdpServer>(target_->io(), 0);
      co_return;
    }));
    const std::string listen = fmt::format("{}:{}", topo_->uplink(0).gateway, kGatewayPort);
    auto p = topo_->Start(topo_->gateway(), {MPGATEWAY_PATH, "-listen", listen, "-chain", (dir_ / "chain.pem").string(),
                                             "-key", (dir_ / "leaf.key").string(), "-tokens",
                                             (dir_ / "tokens").string(), "-log-level", "info"});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    gateway_ = std::move(*p);
    ASSERT_TRUE(gateway_->WaitForOutput("gateway ready", 30s)) << gateway_->Output();

    client_ = std::make_unique<NsLoop>(dev);
    mp::Config c = gateway::testing::TestClientConfig(listen, root_, kToken, {"eth0"});
    auto inst = mp::Instance::New(client_->io().get_executor(), std::move(c), [](const common::Error&) {}, rules_);
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    inst_ = *inst;
    bool started = false;
    ASSERT_TRUE(client_->Run([&]() -> asio::awaitable<void> {
      auto r = co_await inst_->Start();
      started = r.has_value();
      if (!r) ADD_FAILURE() << "start: " << r.error().message();
    }));
    ASSERT_TRUE(started);
  }

  void TearDown() override {
    if (stack_ && client_) {
      (void)client_->Run([this]() -> asio::awaitable<void> {
        stack_->Close();
        co_return;
      });
    }
    stack_.reset();
    if (client_) client_->Stop();
    if (target_) target_->Stop();
    if (gateway_) {
      gateway_->Signal(SIGTERM);
      (void)gateway_->Wait(10s);
    }
    gateway_.reset();
    echo_.reset();
    inst_.reset();
    client_.reset();
    target_.reset();
    lan_.reset();
    topo_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the capture stack `name` on child 0's TUN device with the Instance as its handler.
  void StartStack(const std::string& name) {
    mpcore::accstart::TunstackSettings settings;
    settings.Stack = name;
    settings.StackUDPTimeout = 10s;
    common::Result<std::unique_ptr<mpcore::accstart::Tunstack>> r = common::Fail("not started");
    ASSERT_TRUE(client_->Run([&]() -> asio::awaitable<void> {
      r = co_await (name == "userspace" ? static_cast<mpcore::accstart::TunstackStarter&>(userspace_) : system_)
              .Start(client_->io().get_executor(), inst_->Handler(), settings, "mp_tun0", 0);
    }));
    ASSERT_TRUE(r) << r.error().message();
    stack_ = std::move(*r);
  }
  void StopStack() {
    ASSERT_TRUE(client_->Run([this]() -> asio::awaitable<void> {
      stack_->Close();
      co_return;
    }));
    stack_.reset();
  }

  // From lan, one datagram of each size to the echo server, each answered within a few seconds
  // (sent again up to twice while its flow is being set up): "" when every answer is the datagram
  // itself, else what went wrong.
  std::string EchoEach(const std::vector<size_t>& sizes) {
    std::string failures;
    auto r = tools::netns::RunIn(*lan_, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int buf = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(echo_->port());
      ::inet_pton(AF_INET, Topology::kTargetAddress, &to.sin_addr);
      std::vector<uint8_t> got(70000);
      for (size_t size : sizes) {
        std::vector<uint8_t> sent(size);
        for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>((i * 131 + size) >> 2);
        bool ok = false;
        std::string last = "no answer";
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
          if (::sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
              static_cast<ssize_t>(size)) {
            last = std::string("send: ") + std::strerror(errno);
            continue;
          }
          for (;;) {
            const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
            if (n < 0) break;
            if (static_cast<size_t>(n) == size && std::equal(sent.begin(), sent.end(), got.begin())) {
              ok = true;
              break;
            }
            last = fmt::format("an answer of {} bytes", n);  // a late answer to an earlier size
          }
        }
        if (!ok) failures += fmt::format("{} bytes: {}; ", size, last);
      }
      ::close(fd);
    });
    if (!r) return r.error().message();
    return failures;
  }

  std::unique_ptr<Topology> topo_;
  std::optional<Namespace> lan_;
  fs::path dir_;
  std::vector<uint8_t> root_;
  std::unique_ptr<tools::netns::Process> gateway_;
  std::unique_ptr<NsLoop> target_, client_;
  std::unique_ptr<UdpServer> echo_;
  mpcore::rule::RuleTables rules_;
  std::shared_ptr<mp::Instance> inst_;
  mpcore::accstart::SystemTunstackStarter system_;
  mpcore::accstart::UserspaceTunstackStarter userspace_{
      {}, [](mpcore::tun::Handler& h) -> std::shared_ptr<proxy::Dialer> {
        return std::make_shared<mp::UserspaceDialer>(h);
      }};
  std::unique_ptr<mpcore::accstart::Tunstack> stack_;
};

TEST_F(CaptureGatewayNetnsTest, ClientDatagramsOfEverySizeComeBackIntactThroughBothStacks) {
  // 1272 bytes fill one packet at the device's MTU of 1300; the larger ones arrive in fragments.
  const std::vector<size_t> sizes = {100, 1272, 3000, 8000, 65000};
  for (const char* stack : {"system", "userspace"}) {
    SCOPED_TRACE(stack);
    StartStack(stack);
    ASSERT_TRUE(stack_);
    EXPECT_EQ(EchoEach(sizes), "");
    EXPECT_EQ(echo_->peers.Last(), Topology::kGatewayTargetAddress) << "relayed by the gateway";
    StopStack();
  }
}

}  // namespace
}  // namespace tunstack
