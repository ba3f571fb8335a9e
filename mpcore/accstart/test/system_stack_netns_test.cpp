// The kernel-socket path end to end in network namespaces: lan (the client), dev (this host,
// with the capture stack on its TUN device and the SOCKS5 server) and tgt (the servers). Lan's
// traffic enters dev's TUN by policy routing, as the router's set-up steers it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/log.h"
#include "mpcore/accstart/system_stack.h"
#include "mpcore/socks5/server.h"
#include "mpcore/testing/direct_handler.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Process;

constexpr char kScripts[] = MPS_CAPTURE_SCRIPTS;
constexpr char kTgt[] = "203.0.113.10";
constexpr char kBigSha[] = "b7f7ba5ce5463b3c84a283f779d7a652cbf99122de5923ba51627607ff1497d5";

#define MUST(expr)                                              \
  do {                                                          \
    auto r_ = (expr);                                           \
    ASSERT_TRUE(r_) << #expr << ": " << r_.error().message();   \
  } while (0)

class CaptureNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Namespace::Create("lan");
    auto d = Namespace::Create("dev");
    auto t = Namespace::Create("tgt");
    ASSERT_TRUE(l && d && t);
    lan_.emplace(std::move(*l));
    dev_.emplace(std::move(*d));
    tgt_.emplace(std::move(*t));
    MUST(tools::netns::AddVethPair(*lan_, "lan0", "10.0.0.5/24", *dev_, "devlan", "10.0.0.1/24"));
    MUST(tools::netns::AddVethPair(*dev_, "devtgt", "203.0.113.1/24", *tgt_, "tgt0", "203.0.113.10/24"));
    MUST(lan_->Ip({"addr", "add", "10.0.0.6/24", "dev", "lan0"}));
    MUST(lan_->Ip({"route", "add", "default", "via", "10.0.0.1"}));
    MUST(tgt_->Ip({"route", "add", "default", "via", "203.0.113.1"}));
    for (const char* kv : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                           "net.ipv4.conf.default.rp_filter=0", "net.ipv4.conf.devlan.rp_filter=0"}) {
      MUST(tools::netns::MustRun({"ip", "netns", "exec", dev_->name(), "sysctl", "-qw", kv}));
    }
    // Child 1 takes lan's second address, child 0 the rest.
    MUST(dev_->Ip({"rule", "add", "from", "10.0.0.6", "iif", "devlan", "lookup", "201", "pref", "100"}));
    MUST(dev_->Ip({"rule", "add", "iif", "devlan", "lookup", "200", "pref", "200"}));

    dir_ = std::filesystem::temp_directory_path() / ("mps-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    body_.resize(300000);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(dir_ / "file.bin", std::ios::binary) << body_;

    auto srv = Process::Start({"python3", std::string(kScripts) + "/tgt_servers.py", kTgt, "9000"}, tgt_->name());
    ASSERT_TRUE(srv);
    servers_ = std::move(*srv);
    ASSERT_TRUE(servers_->WaitForOutput("ready", 10s)) << servers_->Output();
    auto http = Process::Start({"python3", "-m", "http.server", "8080", "--bind", kTgt, "--directory", dir_.string()},
                               tgt_->name());
    ASSERT_TRUE(http);
    http_ = std::move(*http);
    ASSERT_TRUE(http_->WaitForOutput("Serving HTTP", 10s)) << http_->Output();

    io_thread_ = std::thread([this] {
      if (!tools::netns::EnterNamespace(dev_->name())) return;
      io_.run();
    });
    for (int i = 0; i < 2; ++i) handlers_[i].AddName("tgt.local", asio::ip::make_address(kTgt));
  }

  void TearDown() override {
    for (auto& s : stacks_) {
      if (s) s->Close();
    }
    if (socks_) {
      OnDev([this] { socks_.reset(); });
    }
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `fn` on the dev thread and waits for it.
  void OnDev(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  common::Result<std::unique_ptr<Tunstack>> StartChild(int index) {
    std::promise<common::Result<std::unique_ptr<Tunstack>>> p;
    TunstackSettings settings;
    settings.StackUDPTimeout = 1s;  // also the TCP NAT timeout: idle flows must outlive it
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      // Child 1 runs without device offloads, so both device modes carry traffic.
      auto& starter = index == 1 ? plain_starter_ : starter_;
      auto r = co_await starter.Start(io_.get_executor(), handlers_[index], settings,
                                       "mp_tun" + std::to_string(index), index);
      p.set_value(std::move(r));
    }, asio::detached);
    return p.get_future().get();
  }

  // Runs a command in `ns` and returns its exit status and output.
  std::pair<int, std::string> Run(const Namespace& ns, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds limit = 30s) {
    auto p = Process::Start(argv, ns.name());
    if (!p) return {-1, p.error().message()};
    auto st = (*p)->Wait(limit);
    return {st ? *st : -1, (*p)->Output()};
  }

  std::string Client(const Namespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", std::string(kScripts) + "/clients.py"});
    auto [st, out] = Run(ns, args);
    return out;
  }

  void ExpectCurlBody(const Namespace& ns, std::vector<std::string> extra, const std::string& url) {
    const auto out = dir_ / ("curl-" + std::to_string(curls_++));
    std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto [st, text] = Run(ns, argv);
    ASSERT_EQ(st, 0) << text;
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), body_.size());
    EXPECT_TRUE(got == body_) << "body differs";
  }

  std::optional<Namespace> lan_, dev_, tgt_;
  std::filesystem::path dir_;
  std::string body_;
  std::unique_ptr<Process> servers_, http_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_;
  SystemTunstackStarter starter_;
  SystemTunstackStarter plain_starter_{SystemStackSettings{.TunOffload = false}};
  ::mpcore::testing::DirectHandler handlers_[2];
  std::unique_ptr<Tunstack> stacks_[2];
  std::unique_ptr<socks5::Server> socks_;
  int curls_ = 0;
};

TEST_F(CaptureNetnsTest, LanTrafficThroughTheStack) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  auto [st, link] = Run(*dev_, {"ip", "-d", "addr", "show", "dev", "mp_tun0"});
  EXPECT_NE(link.find("198.18.0.1/30"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1300"), std::string::npos) << link;
  EXPECT_NE(link.find("qlen 4096"), std::string::npos) << link;
  auto [rst, route] = Run(*dev_, {"ip", "route", "show", "table", "200"});
  EXPECT_NE(route.find("default dev mp_tun0"), std::string::npos) << route;

  {
    SCOPED_TRACE("curl gets the whole body");
    ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
    auto dials = handlers_[0].TunDials();
    ASSERT_FALSE(dials.empty());
    EXPECT_EQ(dials[0].SrcIP, (std::vector<uint8_t>{10, 0, 0, 5}));
    EXPECT_EQ(dials[0].DstIP, (std::vector<uint8_t>{203, 0, 113, 10}));
    EXPECT_EQ(dials[0].DstPort, 8080);
    EXPECT_EQ(dials[0].Protocol, rule::IPProto::kTcp);
  }
  {
    SCOPED_TRACE("ping to an outside address is answered by the stack");
    auto [pst, out] = Run(*lan_, {"ping", "-c", "1", "-W", "3", "198.51.100.7"});
    EXPECT_EQ(pst, 0) << out;
  }
  EXPECT_NE(Client(*lan_, {"dns", kTgt, "53", "example.test"}).find("answer=192.0.2.99"), std::string::npos);
  EXPECT_NE(Client(*lan_, {"halfclose", kTgt, "9000"}).find(std::string("len=1048576 sha=") + kBigSha),
            std::string::npos);
  EXPECT_NE(Client(*lan_, {"idle", kTgt, "9001", "3.5"}).find("echo ok"), std::string::npos)
      << "an idle connection outlives three NAT timeouts";
  {
    SCOPED_TRACE("a flow to the stack's own prefix from this host reaches its loopback");
    auto local = Process::Start({"python3", "-m", "http.server", "8081", "--bind", "127.0.0.1", "--directory",
                                 dir_.string()},
                                dev_->name());
    ASSERT_TRUE(local);
    ASSERT_TRUE((*local)->WaitForOutput("Serving HTTP", 10s));
    ExpectCurlBody(*dev_, {}, "http://198.18.0.2:8081/file.bin");
    auto dials = handlers_[0].TunDials();
    EXPECT_EQ(dials.back().DstIP, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(dials.back().SrcIP, (std::vector<uint8_t>{198, 18, 0, 1}));

    // The same address from lan: the loopback server is there, but lan may not reach it.
    const size_t before = handlers_[0].TunDials().size();
    auto [cst, out] = Run(*lan_, {"curl", "-s", "--max-time", "5", "http://198.18.0.2:8081/file.bin"});
    EXPECT_NE(cst, 0) << "a flow to the stack's own prefix from another host is closed: " << out;
    EXPECT_EQ(handlers_[0].TunDials().size(), before) << "and never dialled";
  }
}

TEST_F(CaptureNetnsTest, TwoChildrenAndRestart) {
  for (int i = 0; i < 2; ++i) {
    auto s = StartChild(i);
    ASSERT_TRUE(s) << s.error().message();
    stacks_[i] = std::move(*s);
  }
  auto [st, link] = Run(*dev_, {"ip", "addr", "show", "dev", "mp_tun1"});
  EXPECT_NE(link.find("198.18.0.5/30"), std::string::npos) << link;
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  ExpectCurlBody(*lan_, {"--interface", "10.0.0.6"}, "http://203.0.113.10:8080/file.bin");
  EXPECT_FALSE(handlers_[0].TunDials().empty());
  EXPECT_FALSE(handlers_[1].TunDials().empty()) << "the second child's TUN carries traffic";

  stacks_[0]->Close();
  stacks_[0].reset();
  auto again = StartChild(0);
  ASSERT_TRUE(again) << again.error().message();
  stacks_[0] = std::move(*again);
  const size_t before = handlers_[0].TunDials().size();
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  EXPECT_GT(handlers_[0].TunDials().size(), before);
}

TEST_F(CaptureNetnsTest, Socks5InTheDeviceNamespace) {
  OnDev([this] {
    auto s = socks5::Server::New(io_.get_executor(), "127.0.0.1:18080", socks5::Auth{"u", "p"}, handlers_[0]);
    ASSERT_TRUE(s) << s.error().message();
    socks_ = std::move(*s);
  });
  ASSERT_TRUE(socks_);
  ExpectCurlBody(*dev_, {"--socks5-hostname", "u:p@127.0.0.1:18080"}, "http://tgt.local:8080/file.bin");
  auto [st, out] = Run(*dev_, {"curl", "-s", "--max-time", "5", "--socks5-hostname", "u:x@127.0.0.1:18080",
                               "http://tgt.local:8080/file.bin"});
  EXPECT_NE(st, 0) << "a wrong password is refused";
  EXPECT_NE(Client(*dev_, {"socks-udp-dns", "127.0.0.1", "18080", "u", "p", kTgt, "53", "example.test"})
                .find("answer=192.0.2.99"),
            std::string::npos);
}

}  // namespace
}  // namespace mpcore::accstart
