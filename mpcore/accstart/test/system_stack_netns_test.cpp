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
#include "mpcore/accstart/test/capture_netns_fixture.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Process;

class CaptureNetnsTest : public CaptureNetnsFixture {
 protected:
  void BeforeStop() override {
    if (socks_) {
      OnDev([this] { socks_.reset(); });
    }
  }
  asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> StartStack(int index, TunstackSettings settings) override {
    // Child 1 runs without device offloads, so both device modes carry traffic.
    auto& starter = index == 1 ? plain_starter_ : starter_;
    co_return co_await starter.Start(io_.get_executor(), handlers_[index], settings, "mp_tun" + std::to_string(index),
                                     index);
  }

  SystemTunstackStarter starter_;
  SystemTunstackStarter plain_starter_{SystemStackSettings{.TunOffload = false}};
  std::unique_ptr<socks5::Server> socks_;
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

// The tunnel child stops its stack from a coroutine on the same single-threaded event loop the
// stack's strand runs on (outside that strand): Close must not wait for a handler only this
// thread could run.
TEST_F(CaptureNetnsTest, CloseFromTheStacksOwnEventLoopThread) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  // A slow download keeps the stack busy (handlers queued on its strand) while it closes.
  const size_t before = handlers_[0].TunDials().size();
  auto slow = Process::Start({"curl", "-s", "--max-time", "30", "--limit-rate", "20k", "-o", "/dev/null",
                              "http://203.0.113.10:8080/large.bin"}, lan_->name());
  ASSERT_TRUE(slow);
  for (int i = 0; i < 200 && handlers_[0].TunDials().size() == before; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(handlers_[0].TunDials().size(), before) << "the slow download never reached the stack";
  std::this_thread::sleep_for(300ms);
  std::promise<void> closed;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    stacks_[0]->Close();
    closed.set_value();
    co_return;
  }, asio::detached);
  // A guard against a hang, not a speed check: a deadlocked Close never returns.
  ASSERT_EQ(closed.get_future().wait_for(60s), std::future_status::ready) << "Close deadlocked its event loop";
  stacks_[0].reset();
  auto again = StartChild(0);
  ASSERT_TRUE(again) << again.error().message();
  stacks_[0] = std::move(*again);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
}

// A tunnel child ending after a fatal error stops its event loop first and closes its stack
// afterwards, from the thread that ran the loop: Close must not wait for a strand that no loop
// runs any more, and the device still goes.
TEST_F(CaptureNetnsTest, CloseAfterTheEventLoopStopped) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  io_.stop();
  io_thread_.join();
  std::promise<void> closed;
  std::thread closer([&] {
    stacks_[0]->Close();
    closed.set_value();
  });
  // A guard against a hang, not a speed check: a Close waiting for the stopped loop never returns.
  const bool returned = closed.get_future().wait_for(60s) == std::future_status::ready;
  if (!returned) closer.detach();
  ASSERT_TRUE(returned) << "Close waited for a loop that had stopped";
  closer.join();
  stacks_[0].reset();
  auto [st, link] = Run(*dev_, {"ip", "link", "show", "dev", "mp_tun0"});
  EXPECT_NE(st, 0) << "the TUN device is gone: " << link;
}

// A stopped stack resets every captured connection still open: a client waiting for data learns
// at once that the flow ended (a reset, not a clean end of a truncated download) instead of
// waiting for its own stall timer. Both device modes (child 1 runs without offloads).
TEST_F(CaptureNetnsTest, CloseResetsTheClientsOfOpenFlows) {
  // Without a stack, lan's packets go nowhere (as behind a router whose targets only the
  // gateway reaches): only the stack can tell the client.
  ASSERT_TRUE(dev_->Ip({"rule", "add", "iif", "devlan", "blackhole", "pref", "300"}));
  for (int child : {0, 1}) {
    SCOPED_TRACE("child " + std::to_string(child));
    auto s = StartChild(child);
    ASSERT_TRUE(s) << s.error().message();
    stacks_[child] = std::move(*s);
    const std::string from = child == 0 ? "10.0.0.5" : "10.0.0.6";
    const size_t before = handlers_[child].TunDials().size();
    auto slow = Process::Start({"curl", "-sS", "--interface", from, "--max-time", "120", "--limit-rate", "20k", "-o",
                                "/dev/null", "http://203.0.113.10:8080/large.bin"},
                               lan_->name());
    ASSERT_TRUE(slow);
    for (int i = 0; i < 200 && handlers_[child].TunDials().size() == before; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(handlers_[child].TunDials().size(), before) << "the slow download never reached the stack";
    std::this_thread::sleep_for(500ms);
    stacks_[child]->Close();
    stacks_[child].reset();
    // A guard against a hang, not a speed check: without the reset the client waits for its
    // two-minute limit.
    auto st = (*slow)->Wait(20s);
    ASSERT_TRUE(st) << "the client never learnt that its flow ended: " << (*slow)->Output();
    EXPECT_EQ(*st, 56) << (*slow)->Output();
    EXPECT_NE((*slow)->Stderr().find("reset"), std::string::npos) << (*slow)->Output();
  }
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
