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
#include "mpcore/multipath/userspace_adapter.h"
#include "mpcore/testing/direct_handler.h"
#include "tools/netns_fixture/netns.h"
#include "tools/netns_fixture/process.h"
#include "mpcore/accstart/test/capture_netns_fixture.h"
#include "tunstack/log/log.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;
using tools::netns::Namespace;
using tools::netns::Process;

// Runs the capture fixture's scenarios on the user-space stack. A test that needs another
// configuration sets custom_ or refusing_ before it calls StartChild, because the starter is
// picked when the stack starts. Checks then combine what the client saw, the dials the handler
// recorded, and the stack's own counters and log.
class UserspaceNetnsTest : public CaptureNetnsFixture {
 protected:
  TunstackSettings Settings() const override {
    TunstackSettings settings = CaptureNetnsFixture::Settings();
    settings.Stack = "userspace";
    return settings;
  }
  // A custom starter wins over the refusing one, and the plain starter serves when neither is
  // asked for. The settings come by value, so the coroutine keeps its own copy across suspension.
  // Index 0 gives the device name mp_tun0, which the tests look up.
  asio::awaitable<common::Result<std::unique_ptr<Tunstack>>> StartStack(int index, TunstackSettings settings) override {
    UserspaceTunstackStarter& starter = custom_ ? *custom_ : refusing_ ? refusing_starter_ : starter_;
    co_return co_await starter.Start(io_.get_executor(), handlers_[index], settings,
                                     "mp_tun" + std::to_string(index), index);
  }
  // The writer set by CaptureStackLog holds a pointer to this fixture, so it has to be replaced
  // before log_ and log_mu_ are destroyed.
  void BeforeStop() override { tunstack::log::SetWriterForTest({}); }

  // One counter of the stack's statistics text (-1 when missing).
  static int64_t Counter(const std::string& name) {
    const std::string text = UserspaceStackStatsText().value_or("");
    // The character before the name and the colon after it make this a whole-name match:
    // "UDPFlows" does not match inside "UDPFlowsOpened:". The second search covers the first
    // counter after an opening brace.
    auto at = text.find(" " + name + ":");
    if (at == std::string::npos) at = text.find("{" + name + ":");
    if (at == std::string::npos) return -1;
    // The 2 skips the delimiter and the colon around the name; stoll then stops at the first
    // character that is not part of the number.
    return std::stoll(text.substr(at + name.size() + 2));
  }
  // Waits until `name` reads `value`.
  static bool WaitCounter(const std::string& name, int64_t value, std::chrono::seconds limit = 20s) {
    // A missing counter reads -1, so waiting for 0 cannot succeed merely because the counter is
    // absent. The steady clock keeps the limit independent of changes to the system time.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (Counter(name) == value) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void CaptureStackLog() {
    tunstack::log::SetWriterForTest([this](tunstack::log::Level, std::string_view t) {
      std::lock_guard lock(log_mu_);
      // The view is copied into a string, since its text need not outlive this call. The lock
      // pairs with the one in Logged, which reads the same vector.
      log_.emplace_back(t);
    });
  }
  // Prefix and part are matched separately because the text between them can vary, such as the
  // client's source port in a flow's log line.
  bool Logged(const std::string& prefix, const std::string& part) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_) {
      if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  UserspaceTunstackStarter starter_;
  // With no pending slots a new connection request cannot wait to be accepted, so the stack
  // refuses it.
  UserspaceTunstackStarter refusing_starter_{tunstack::core::lwip::StackConfig{.max_pending = 0}};
  // Empty until a test emplaces a starter with its own configuration; a second emplace destroys
  // the earlier starter.
  std::optional<UserspaceTunstackStarter> custom_;
  bool refusing_ = false;
  std::mutex log_mu_;
  std::vector<std::string> log_;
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
    // The dial carries the client's original source and destination, not the address of the TUN
    // device.
    EXPECT_EQ(dials[0].SrcIP, (std::vector<uint8_t>{10, 0, 0, 5}));
    EXPECT_EQ(dials[0].DstIP, (std::vector<uint8_t>{203, 0, 113, 10}));
    EXPECT_EQ(dials[0].DstPort, 8080);
    EXPECT_EQ(dials[0].Protocol, rule::IPProto::kTcp);
  }
  // A half-close ends only the client's sending direction, so the stack must go on delivering the
  // reply. The length 1048576 and the hash together show that nothing was lost or altered.
  EXPECT_NE(Client(*lan_, {"halfclose", kTgt, "9000"}).find(std::string("len=1048576 sha=") + kBigSha),
            std::string::npos)
      << "a request, half-close and 1 MB reply arrive complete";
}

TEST_F(UserspaceNetnsTest, FlowsDialThroughTheGivenDialer) {
  // The program's dialer: the client's own adapter over the handler a start is given.
  std::atomic<int> made{0};
  custom_.emplace(tunstack::core::lwip::StackConfig{},
                  [&made](tun::Handler& h) -> std::shared_ptr<tunstack::proxy::Dialer> {
                    ++made;
                    return std::make_shared<multipath::UserspaceDialer>(h);
                  });
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  // Checked before any traffic: the factory runs once for the start, not once per flow.
  EXPECT_EQ(made.load(), 1);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  auto dials = handlers_[0].TunDials();
  ASSERT_FALSE(dials.empty());
  EXPECT_EQ(dials[0].SrcIP, (std::vector<uint8_t>{10, 0, 0, 5}));
  EXPECT_EQ(dials[0].DstIP, (std::vector<uint8_t>{203, 0, 113, 10}));
  EXPECT_EQ(dials[0].DstPort, 8080);
  EXPECT_EQ(dials[0].Protocol, rule::IPProto::kTcp);
}

// The stack completes the client's handshake before the outbound dial has succeeded, so a refused
// dial reaches the client as a closed or reset connection, not as a refused one.
TEST_F(UserspaceNetnsTest, FailedDialClosesTheAcceptedConnection) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  handlers_[0].FailAll(ECONNREFUSED);
  auto [st, out] = Run(*lan_, {"curl", "-s", "--max-time", "10", "http://203.0.113.10:8080/file.bin"});
  // 52: closed without a reply; 56: reset, as the unread request is discarded. Never 7 (refused).
  EXPECT_TRUE(st == 52 || st == 56) << "the handshake completes, then the connection closes: " << st << out;
  EXPECT_FALSE(handlers_[0].TunDials().empty());
  // Clears the failure to show that the same running stack still serves new flows after a failed
  // dial.
  handlers_[0].FailAll(0);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
}

TEST_F(UserspaceNetnsTest, RequestsBeyondTheInFlightLimitAreReset) {
  refusing_ = true;  // no request may wait to be accepted
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  auto [st, out] = Run(*lan_, {"curl", "-s", "--max-time", "10", "http://203.0.113.10:8080/file.bin"});
  // Curl's exit code 7 means it could not connect. The empty dial list below shows that the
  // request was turned away before it reached the handler.
  EXPECT_EQ(st, 7) << "the SYN is answered with a reset: " << out;
  EXPECT_TRUE(handlers_[0].TunDials().empty());
}

TEST_F(UserspaceNetnsTest, StopThenStart) {
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  // The first stack is closed and destroyed before the second start, which uses index 0 and
  // therefore the same device name.
  stacks_[0]->Close();
  stacks_[0].reset();
  auto again = StartChild(0);
  ASSERT_TRUE(again) << again.error().message();
  stacks_[0] = std::move(*again);
  // The handler outlives both stacks and keeps the dials of the first, so only growth beyond this
  // count proves that the second stack carried the flow.
  const size_t before = handlers_[0].TunDials().size();
  ExpectCurlBody(*lan_, {}, "http://203.0.113.10:8080/file.bin");
  EXPECT_GT(handlers_[0].TunDials().size(), before);
}

// A stopped stack resets every captured connection still open: a client waiting for data learns
// at once that the flow ended instead of waiting for its own stall timer.
TEST_F(UserspaceNetnsTest, CloseResetsTheClientsOfOpenFlows) {
  // Without a stack, lan's packets go nowhere: only the stack can tell the client.
  ASSERT_TRUE(dev_->Ip({"rule", "add", "iif", "devlan", "blackhole", "pref", "300"}));
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  const size_t before = handlers_[0].TunDials().size();
  // The rate limit keeps the download open long enough for the stack to be stopped in the middle
  // of it.
  auto slow = Process::Start({"curl", "-sS", "--max-time", "120", "--limit-rate", "20k", "-o", "/dev/null",
                              "http://203.0.113.10:8080/large.bin"},
                             lan_->name());
  ASSERT_TRUE(slow);
  // Waits up to 200 * 50 ms = 10 s for the dial, so that the close below meets an open flow.
  for (int i = 0; i < 200 && handlers_[0].TunDials().size() == before; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(handlers_[0].TunDials().size(), before) << "the slow download never reached the stack";
  std::this_thread::sleep_for(500ms);
  stacks_[0]->Close();
  stacks_[0].reset();
  // A guard against a hang, not a speed check: without the reset the client waits for its
  // two-minute limit.
  auto st = (*slow)->Wait(20s);
  ASSERT_TRUE(st) << "the client never learnt that its flow ended: " << (*slow)->Output();
  // Exit code 56 is a failure while receiving data; running into curl's own time limit would give
  // 28 instead.
  EXPECT_EQ(*st, 56) << (*slow)->Output();
  EXPECT_NE((*slow)->Stderr().find("reset"), std::string::npos) << (*slow)->Output();
}

TEST_F(UserspaceNetnsTest, UdpAndEchoServedByTheShim) {
  // Installed before the start so that no line of the stack's log is missed.
  CaptureStackLog();
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  {
    SCOPED_TRACE("ping to an outside address is answered by the stack");
    auto [pst, out] = Run(*lan_, {"ping", "-c", "1", "-W", "3", "198.51.100.7"});
    EXPECT_EQ(pst, 0) << out;
    // The counter shows that the reply came from the stack itself and not from a host behind it.
    EXPECT_GE(Counter("EchoReplies"), 1);
  }
  EXPECT_NE(Client(*lan_, {"dns", kTgt, "53", "example.test"}).find("answer=192.0.2.99"), std::string::npos);
  {
    SCOPED_TRACE("a reply from another port of the destination is dropped and the flow goes on");
    EXPECT_NE(Client(*lan_, {"twoport", kTgt, "54"}).find("got=reply:one,reply:two"), std::string::npos);
    EXPECT_TRUE(Logged("[UDP] symmetric NAT 10.0.0.5:", "->203.0.113.10:54: drop packet from 203.0.113.10:55"));
  }
  {
    SCOPED_TRACE("an idle UDP flow closes after the (shortened) idle time");
    // The flows of the earlier steps must be gone first; otherwise the count taken next could not
    // tell a new flow from a reused one.
    EXPECT_TRUE(WaitCounter("UDPFlows", 0));
    const size_t before = handlers_[0].TunDials().size();
    EXPECT_NE(Client(*lan_, {"dns", kTgt, "53", "example.test"}).find("answer=192.0.2.99"), std::string::npos);
    EXPECT_EQ(handlers_[0].TunDials().size(), before + 1) << "the next datagram opens a new flow";
    EXPECT_EQ(handlers_[0].TunDials().back().Protocol, rule::IPProto::kUdp);
  }
  stacks_[0]->Close();
  // Three flows are the least expected here: the first DNS query, the two-port exchange, and the
  // DNS query after the idle close.
  EXPECT_GE(Counter("UDPFlowsOpened"), 3) << "the counters stay readable after the stop";
}

TEST_F(UserspaceNetnsTest, VanishedClientIsEndedByKeepAlive) {
  // With one second of idle time and two probes one second apart, a silent peer is given up after
  // roughly three seconds, well within the 20 s that WaitCounter allows.
  custom_.emplace(tunstack::core::lwip::StackConfig{
      .keepalive_idle = 1s, .keepalive_interval = 1s, .keepalive_count = 2});
  auto s = StartChild(0);
  ASSERT_TRUE(s) << s.error().message();
  stacks_[0] = std::move(*s);
  auto hold = Process::Start({"python3", std::string(kScripts) + "/clients.py", "hold", kTgt, "9001"}, lan_->name());
  ASSERT_TRUE(hold);
  ASSERT_TRUE((*hold)->WaitForOutput("connected", 20s)) << (*hold)->Output();
  // Confirms that the flow is counted while the client is alive, so the later 0 means it was ended
  // and not that it never existed.
  EXPECT_EQ(Counter("TCPFlows"), 1);
  // The client's host vanishes: nothing it would answer reaches the stack any more.
  MUST(lan_->Ip({"link", "set", "lan0", "down"}));
  EXPECT_TRUE(WaitCounter("TCPFlows", 0)) << UserspaceStackStatsText().value_or("");
}

TEST_F(UserspaceNetnsTest, LargeUploadEchoedWhole) {
  struct Case {
    const char* name;
    size_t receive_buffer;
  };
  // The 3000000 bytes exceed both buffers, 1048576 and 4096, so the upload completes only if the
  // receive window keeps reopening. The small buffer has to be emptied and refilled more than 700
  // times.
  for (const auto& c : {Case{"the window reopens as segments arrive", 1 << 20},
                        Case{"the window waits for the reader", 4096}}) {
    SCOPED_TRACE(c.name);
    custom_.emplace(tunstack::core::lwip::StackConfig{.receive_buffer_bytes = c.receive_buffer});
    auto s = StartChild(0);
    ASSERT_TRUE(s) << s.error().message();
    stacks_[0] = std::move(*s);
    EXPECT_NE(Client(*lan_, {"bigecho", kTgt, "9001", "3000000"}).find("echo len=3000000 same"), std::string::npos);
    // The stack has to be gone before the next round, where emplace destroys the starter that made
    // it and the same device name is used again.
    stacks_[0]->Close();
    stacks_[0].reset();
  }
}

// Calls the starter directly with fresh settings, so the stack name under test is not overwritten
// by the fixture's "userspace". The "8m" case parses correctly to 8388608 and fails only later,
// when the core compares it with its maximum of 4194304.
TEST_F(UserspaceNetnsTest, StartErrors) {
  struct Case {
    std::string name, stack, sndbuf, error;
  };
  for (const auto& c : std::vector<Case>{
           {"bad size text", "userspace", "1x", "invalid suffix: '1x'"},
           {"a buffer size the core refuses", "userspace", "8m",
            "set TCP send buffer size range: invalid buffer size range: min 4096, default 8388608, max 4194304"},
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
    // Blocks until the coroutine has delivered its result, which keeps the locals it captured by
    // reference alive while Start runs. The io_ context must therefore be running on another
    // thread.
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The lookup fails when the device does not exist, which shows that a failed start leaves no
    // interface behind.
    auto [st, out] = Run(*dev_, {"ip", "link", "show", "dev", "mp_tun0"});
    EXPECT_NE(st, 0) << "the device never opened: " << out;
  }
}

}  // namespace
}  // namespace mpcore::accstart
