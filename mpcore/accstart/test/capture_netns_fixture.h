// The network-namespace fixture shared by the capture stacks' end-to-end tests: lan (the client),
// dev (this host, with the stack on its TUN device) and tgt (the servers); lan's traffic enters
// dev's TUN by policy routing. A test derives from it and says how a child's stack starts.
#pragma once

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
#include "mpcore/accstart/tunstack.h"
#include "mpcore/testing/direct_handler.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::accstart {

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

class CaptureNetnsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Namespace::Create("lan");
    auto d = Namespace::Create("dev");
    auto t = Namespace::Create("tgt");
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(t) << t.error().message();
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
    // A file (sparse, of zeros) that no client's buffers hold whole: a slow download of it is
    // still running whenever a test ends its flow.
    std::ofstream(dir_ / "large.bin", std::ios::binary).close();
    std::filesystem::resize_file(dir_ / "large.bin", 64 << 20);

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
    BeforeStop();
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

  // Called in TearDown after the stacks are closed, on the test's thread.
  virtual void BeforeStop() {}
  // Starts child `index`'s stack with `settings`; runs on the dev thread.
  virtual asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> StartStack(int index,
                                                                                TunstackSettings settings) = 0;
  // The stack settings of a child; the UDP timeout is also the TCP NAT timeout, so idle flows
  // must outlive it.
  virtual TunstackSettings Settings() const {
    TunstackSettings settings;
    settings.StackUDPTimeout = 1s;
    return settings;
  }

  common::Result<std::unique_ptr<Tunstack>> StartChild(int index) {
    std::promise<common::Result<std::unique_ptr<Tunstack>>> p;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      p.set_value(co_await StartStack(index, Settings()));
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
  ::mpcore::testing::DirectHandler handlers_[2];
  std::unique_ptr<Tunstack> stacks_[2];
  int curls_ = 0;
};

}  // namespace mpcore::accstart
