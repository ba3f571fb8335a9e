// The user-space path end to end in network namespaces: lan (the client), dev (this host, with
// the lwIP core on its TUN device) and tgt (the servers). Lan's traffic enters dev's TUN by
// policy routing, as the router's set-up steers it; flows are dialled by the direct Handler.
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
#include "mpcore/accstart/userspace_starter.h"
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

class UserspaceNetnsTest : public ::testing::Test {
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
    settings.Stack = "userspace";
    settings.StackUDPTimeout = 1s;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto r = co_await (refusing_ ? refusing_starter_ : starter_).Start(io_.get_executor(), handlers_[index], settings,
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
  UserspaceTunstackStarter starter_;
  UserspaceTunstackStarter refusing_starter_{tunstack::core::lwip::StackConfig{.max_pending = 0}};
  bool refusing_ = false;
  ::mpcore::testing::DirectHandler handlers_[2];
  std::unique_ptr<Tunstack> stacks_[2];
  int curls_ = 0;
};

TEST_F(UserspaceNetnsTest, LanTrafficThroughTheStack) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  auto [st, link] = Run(*dev_, {"ip", "-d", "addr", "show", "dev", "mp_tun0"});
  EXPECT_NE(link.find("198.18.0.1/30"), std::string::npos) << link;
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
  EXPECT_NE(Client(*lan_, {"halfclose", kTgt, "9000"}).find(std::string("len=1048576 sha=") + kBigSha),
            std::string::npos)
      << "a request, half-close and 1 MB reply arrive complete";
}

TEST_F(UserspaceNetnsTest, FailedDialClosesTheAcceptedConnection) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  handlers_[0].FailAll(ECONNREFUSED);
  auto [st, out] = Run(*lan_, {"curl", "-s", "--max-time", "10", "http://203.0.113.10:8080/file.bin"});
  // 52: closed without a reply; 56: reset, as the unread request is discarded. Never 7 (refused).
  EXPECT_TRUE(st == 52 || st == 56) << "the handshake completes, then the connection closes: " << st << out;
  EXPECT_FALSE(handlers_[0].TunDials().empty());
  handlers_[0].FailAll(0);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
}

TEST_F(UserspaceNetnsTest, RequestsBeyondTheInFlightLimitAreReset) {
  refusing_ = true;  // no request may wait to be accepted
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  auto [st, out] = Run(*lan_, {"curl", "-s", "--max-time", "10", "http://203.0.113.10:8080/file.bin"});
  EXPECT_EQ(st, 7) << "the SYN is answered with a reset: " << out;
  EXPECT_TRUE(handlers_[0].TunDials().empty());
}

TEST_F(UserspaceNetnsTest, StopThenStart) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  stacks_[0]->Close();
  stacks_[0].reset();
  auto again = StartChild(0);
  ASSERT_TRUE(again) << again.error().message();
  stacks_[0] = std::move(*again);
  const size_t before = handlers_[0].TunDials().size();
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  EXPECT_GT(handlers_[0].TunDials().size(), before);
}

TEST_F(UserspaceNetnsTest, StartErrors) {
  struct Case {
    std::string name, stack, sndbuf, error;
  };
  for (const auto& c : std::vector<Case>{
           {"bad size text", "userspace", "1x", "invalid suffix: '1x'"},
           {"unknown stack", "System", "", "unsupported stack System"},
       }) {
    SCOPED_TRACE(c.name);
    std::promise<common::Result<std::unique_ptr<Tunstack>>> p;
    TunstackSettings settings;
    settings.Stack = c.stack;
    settings.TCPSendBufferSize = c.sndbuf;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      p.set_value(co_await starter_.Start(io_.get_executor(), handlers_[0], settings, "mp_tun0", 0));
    }, asio::detached);
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    auto [st, out] = Run(*dev_, {"ip", "link", "show", "dev", "mp_tun0"});
    EXPECT_NE(st, 0) << "the device never opened: " << out;
  }
}

}  // namespace
}  // namespace mpcore::accstart
