// A tunnel child with the fake acceleration client: retries on virtual time, "gateway max",
// "close session by controller", and stops that end a running attempt and close what it opened.
#include "mpcore/accstart/tun_child.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include "mpcore/accstart/client_rule_tables.h"
#include "mpcore/testing/fake_instance.h"
#include "proto/mpcore.grpc.pb.h"
#include "tools/udpreflector/udpreflector.h"

namespace mpcore::accstart {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutcome;

// Polls the condition 3000 times, 10 ms apart, so for about 30 s, and checks once more at the end.
// The predicate runs again and again on the test thread, so it has to take whatever lock its data
// needs.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Answers registrations without a server. A test can make it refuse, or hold a call in progress
// until Release, and can count the calls.
class FakeRegistrar final : public Registrar {
 public:
  common::Result<std::string> ActivateDevice(const std::string&, const std::string&) override { return "dk"; }
  bool MultiOperatorEnabled(const std::string&) override { return false; }
  common::Result<Access> Register(const cmd::ClientConfig&, bool) override {
    // Counted before the hold, so a test can wait for the count to learn that a call has entered
    // and is now stuck.
    ++registrations;
    if (hold) {
      // A registration server that does not answer until the test lets it.
      std::unique_lock lock(holdMu);
      holdCv.wait(lock, [this] { return !hold; });
    }
    if (fail) return common::Fail("no token");
    Access a;
    a.Token = "t";
    a.PublicAddrs = {"127.0.0.2:443"};
    return a;
  }
  void Release() {
    {
      // The flag changes under the mutex the waiter holds while it checks the flag, so the wake-up
      // cannot fall between that check and the wait.
      std::lock_guard lock(holdMu);
      hold = false;
    }
    holdCv.notify_all();
  }
  std::atomic<int> registrations{0};
  bool fail = false;
  bool hold = false;  // guarded by holdMu once the child runs
  std::mutex holdMu;
  std::condition_variable holdCv;
};

class TunChildTest : public ::testing::Test {
 protected:
  // Scripts the results of successive client starts. When the list runs out its last entry goes on
  // being used: the retry test gets 13 refusals from a single kAuthFailed. The starter is new
  // after each call, but the stacks, sleeper and registrar keep their records, so a test that
  // loops has to allow for that.
  void Make(std::vector<FakeOutcome> outcomes) {
    instances_ = std::make_unique<testing::FakeInstanceStarter>(std::move(outcomes));
    config_.TunBasename = "mp_tun";
    config_.Server = "127.0.0.1:443";
    config_.MultiModeServicePort = -1;  // the control service takes a free port
    config_.ReportSessionInterval = 0;
    config_.KeepRetry = true;
    config_.BlockPrivateAddr = true;
  }
  void Launch() {
    ChildDeps d;
    d.instances = instances_.get();
    d.tunstacks = &tunstacks_;
    // The cast gives both branches of the conditional one pointer type. With realRules_ set, the
    // control service and the metric service work on the same tables; otherwise the control
    // service gets the in-memory table and metricRules is null.
    d.rules = realRules_ ? static_cast<localgrpc::RuleTables*>(realRules_.get()) : &rules_;
    d.metricRules = realRules_.get();
    d.sleeper = &sleeper_;
    d.registrar = &registrar_;
    // Called from the child's blocking pool, not from the test thread, hence the lock here and in
    // Reports.
    d.report = [this](const std::string&, const std::string&,
                      const std::string& line) -> common::Result<void> {
      std::lock_guard lock(mu_);
      reports_.push_back(line);
      return {};
    };
    d.debugHook = hook_;
    d.listenUdp = listenUdp_;
    child_ = std::make_unique<TunChild>(config_, 0, d);
    thread_ = std::thread([this] { status_ = child_->Run(); });
  }
  // Offers a start request and waits for its answer.
  common::Result<void> Start() {
    auto reply = std::make_shared<localgrpc::StartReply>();
    EXPECT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(reply)), common::async::OfferResult::kOk);
    // Preset to a failure so that a reply that never comes is not read as a successful start.
    common::Result<void> out = common::Fail("no answer");
    EXPECT_TRUE(reply->WaitFor(30s, out));
    return out;
  }
  // Sends no signal, so the test must already have given the child a reason to end, or the join
  // waits for good. The thread is not joinable afterwards, and TearDown then has nothing to do.
  int Finish() {
    thread_.join();
    return status_;
  }
  void TearDown() override {
    if (thread_.joinable()) {
      child_->Signal(SIGTERM);
      thread_.join();
    }
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  cmd::ClientConfig config_;
  std::unique_ptr<testing::FakeInstanceStarter> instances_;
  testing::FakeTunstackStarter tunstacks_;
  testing::MemoryRuleTables rules_;
  // Set before Launch: the program's rule tables, which the metric service reads too.
  rule::RuleTables tables_;
  // Left null unless a test needs the real tables. It must be set before Launch, which reads it
  // once to choose the dependencies.
  std::unique_ptr<ClientRuleTables> realRules_;
  testing::RecordingSleeper sleeper_;
  FakeRegistrar registrar_;
  std::shared_ptr<cmd::ForwardingDebugSources> hook_;
  speedtest::ListenUdp listenUdp_;
  // The reports outlive the child: its blocking pool may still send one while it is destroyed.
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::unique_ptr<TunChild> child_;
  std::thread thread_;
  int status_ = -1;
};

// EnableAcc makes the child begin an attempt by itself, without a start request. Each of the 13
// starts is refused and followed by a wait: 1 to 10 s, then 10 s three times, 85 s in all on
// virtual time.
TEST_F(TunChildTest, RefusingGatewayWaitsOneToTenSecondsThenTenAndSigtermEndsCleanly) {
  Make({FakeOutcome::kAuthFailed});
  config_.EnableAcc = true;
  // The 13th wait is held and the callback sends the signal from there, so the child is stopped in
  // the middle of a wait and at a fixed point in the sequence. Launch sets child_ before the child
  // runs, so the callback finds it.
  sleeper_.HoldFrom(13, [this] { child_->Signal(SIGTERM); });
  Launch();
  EXPECT_EQ(Finish(), 0);
  std::vector<common::Duration> want;
  for (int s = 1; s <= 10; ++s) want.push_back(std::chrono::seconds(s));
  want.insert(want.end(), 3, std::chrono::seconds(10));
  EXPECT_EQ(sleeper_.waits(), want);
  EXPECT_EQ(instances_->starts(), 13);
  // While retries go on, a refused attempt is not reported; compare the next test, where the
  // refusal is final.
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(instances_->live(), 0);
}

TEST_F(TunChildTest, WithoutKeepRetryTheAttemptFailsAndIsReported) {
  Make({FakeOutcome::kAuthFailed, FakeOutcome::kSuccess});
  config_.KeepRetry = false;
  Launch();
  auto r = Start();
  ASSERT_FALSE(r);
  // The final answer carries the client's own error text, so whoever asked for the start learns
  // why it failed.
  EXPECT_NE(r.error().message().find("auth failed"), std::string::npos);
  EXPECT_EQ(child_->Running(), 0u);
  // The report goes out from the blocking pool, after the answer.
  ASSERT_TRUE(Eventually([&] { return Reports().size() == 1u; })) << Reports().size();
  EXPECT_EQ(Reports()[0].rfind("Failed to start multipath core: ", 0), 0u);
  // The next request starts a new attempt: no stale result.
  EXPECT_TRUE(Start());
  EXPECT_EQ(instances_->starts(), 2);
}

TEST_F(TunChildTest, StartWhileRunningAnswersAtOnceAndStopClosesStackAndClient) {
  Make({FakeOutcome::kSuccess});
  Launch();
  ASSERT_TRUE(Start());
  EXPECT_EQ(child_->Running(), 1u);
  EXPECT_EQ(tunstacks_.open(), 1);
  EXPECT_EQ(instances_->live(), 1);
  ASSERT_TRUE(Start());  // running already
  // The second request was answered from the running state, without another client start.
  EXPECT_EQ(instances_->starts(), 1);

  ASSERT_EQ(child_->StopQueue().TryOffer(true), common::async::OfferResult::kOk);
  // A start after the stop proves the stop ran first (one loop, in order).
  ASSERT_TRUE(Start());
  EXPECT_EQ(tunstacks_.opened(), 2);
  EXPECT_EQ(tunstacks_.open(), 1);  // the first stack was closed by the stop
  EXPECT_EQ(instances_->stops(), 1);
  EXPECT_EQ(instances_->live(), 1);
}

// The kernel-socket stack runs on the client's own loop when the client has one; the user-space
// stack, and any stack of a client without a loop, on the child's.
TEST_F(TunChildTest, TheKernelSocketStackRunsOnTheClientsLoop) {
  // Never run: only the identity of its executor matters here. It is declared outside the loop so
  // that it outlives the children that are given it.
  asio::io_context clientLoop;
  struct Case {
    const char* stack;
    bool clientHasLoop;
    bool onClientLoop;
  };
  const std::vector<Case> cases = {
      {"system", true, true},
      {"system", false, false},
      {"userspace", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stack) + (c.clientHasLoop ? " with a client loop" : " without one"));
    Make({FakeOutcome::kSuccess});
    config_.Stack = c.stack;
    // Has to come after Make, which replaces instances_ and would drop the setting.
    if (c.clientHasLoop) instances_->SetClientLoop(clientLoop.get_executor());
    Launch();
    ASSERT_TRUE(Start());
    child_->Signal(SIGTERM);
    EXPECT_EQ(Finish(), 0);
    // The child holds a pointer to instances_, and the next pass through Make replaces that
    // object, so the child has to go first.
    child_.reset();
  }
  // The fixture's stack starter is kept over all passes, so it has recorded one executor for each
  // case, in the order of the table.
  const auto given = tunstacks_.executors();
  ASSERT_EQ(given.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(static_cast<bool>(given[i]));
    EXPECT_EQ(given[i] == asio::any_io_executor(clientLoop.get_executor()), cases[i].onClientLoop);
  }
}

// The held start is never released, so cancellation is the one way for this attempt to end. The
// stop must bring the attempt to its end, answer the waiting request with a failure and leave
// neither client nor stack behind.
TEST_F(TunChildTest, StopCancelsAndAwaitsARunningAttempt) {
  Make({FakeOutcome::kSuccess});
  instances_->HoldStarts();
  Launch();
  auto reply = std::make_shared<localgrpc::StartReply>();
  ASSERT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(reply)), common::async::OfferResult::kOk);
  // Waits until the client start has been entered; otherwise the stop could reach the child before
  // there was an attempt to cancel.
  ASSERT_TRUE(instances_->startEntered.WaitUntil(std::chrono::steady_clock::now() + 30s));
  ASSERT_EQ(child_->StopQueue().TryOffer(true), common::async::OfferResult::kOk);
  // Starts out as a success, so the failure expected below must have come from the reply.
  common::Result<void> r1;
  ASSERT_TRUE(reply->WaitFor(30s, r1));
  EXPECT_FALSE(r1);
  EXPECT_EQ(instances_->starts(), 1);
  EXPECT_EQ(instances_->live(), 0);
  EXPECT_EQ(tunstacks_.open(), 0);
  EXPECT_EQ(child_->Running(), 0u);
  // An attempt ended by a stop request is not a failure to report.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TunChildTest, RequestsDuringAnAttemptGetItsResult) {
  Make({FakeOutcome::kSuccess});
  instances_->HoldStarts();
  Launch();
  auto first = std::make_shared<localgrpc::StartReply>();
  ASSERT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(first)), common::async::OfferResult::kOk);
  ASSERT_TRUE(instances_->startEntered.WaitUntil(std::chrono::steady_clock::now() + 30s));
  auto second = std::make_shared<localgrpc::StartReply>();
  // Queued while the client start is held, so it finds an attempt in progress. It is answered with
  // that attempt's result, and the count of starts stays at one.
  ASSERT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(second)), common::async::OfferResult::kOk);
  instances_->Release();
  common::Result<void> r1 = common::Fail("none"), r2 = common::Fail("none");
  ASSERT_TRUE(first->WaitFor(30s, r1));
  ASSERT_TRUE(second->WaitFor(30s, r2));
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_EQ(instances_->starts(), 1);
}

TEST_F(TunChildTest, GatewayMaxRegistersAgainOnlyWithoutAGivenList) {
  for (bool assigned : {false, true}) {
    SCOPED_TRACE(assigned);
    Make({FakeOutcome::kGatewayMax, FakeOutcome::kSuccess});
    config_.IsAssignServer = assigned;
    // The registrar lives as long as the fixture, so the count from the first pass would otherwise
    // carry over into the second.
    registrar_.registrations = 0;
    Launch();
    ASSERT_TRUE(Start());
    EXPECT_EQ(registrar_.registrations.load(), assigned ? 0 : 1);
    // The second pass uses the gateway the registration gave.
    EXPECT_EQ(instances_->lastConfig().MultipathServer,
              std::vector<std::string>{assigned ? "127.0.0.1:443" : "127.0.0.2:443"});
    child_->Signal(SIGTERM);
    EXPECT_EQ(Finish(), 0);
    child_.reset();
  }
}

// A registration again that waits for a silent server holds the attempt, not the child's loop:
// a stop request is done at once, and the attempt, once the registration returns, closes the
// client it then starts instead of handing it to the stopped child.
TEST_F(TunChildTest, StopDuringAStuckRegistrationIsAnsweredAtOnce) {
  // The first outcome leads into the registration. The two successes go to the old attempt, once
  // released, and to the new start; as they are equal, it does not matter which of the two comes
  // first.
  Make({FakeOutcome::kGatewayMax, FakeOutcome::kSuccess, FakeOutcome::kSuccess});
  registrar_.hold = true;
  Launch();
  auto reply = std::make_shared<localgrpc::StartReply>();
  ASSERT_EQ(child_->StartQueue().TryOffer(localgrpc::StartRequest(reply)), common::async::OfferResult::kOk);
  // Waits until the call is inside Register and thus stuck, so the stop below meets an attempt
  // that cannot react to it.
  for (int i = 0; i < 3000 && registrar_.registrations.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registrar_.registrations.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(child_->StopQueue().TryOffer(true), common::async::OfferResult::kOk);
  common::Result<void> r = common::Fail("none");
  ASSERT_TRUE(reply->WaitFor(30s, r));
  EXPECT_FALSE(r) << "the stop ended the attempt's request";
  for (int i = 0; i < 3000 && child_->Running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(child_->Running(), 0u);
  // Generous: the stop gives the attempt half a second, the registration is held for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  registrar_.Release();
  // A new start works while the old attempt winds down on its own.
  EXPECT_TRUE(Start());
  // The stopped attempt may still start its client after the release, but it must not open a stack
  // with it, so the new start's stack is the only one open.
  EXPECT_EQ(tunstacks_.open(), 1);
  EXPECT_EQ(instances_->live(), 1) << "only the new start's client runs";
  child_->Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
}

// A registration that fails after "gateway max" ends the child with status 1, even though Make has
// turned KeepRetry on. The report may arrive after Run has returned, so the test polls for it.
TEST_F(TunChildTest, FailedRegistrationAgainEndsTheChildWithOne) {
  Make({FakeOutcome::kGatewayMax});
  registrar_.fail = true;
  config_.EnableAcc = true;
  Launch();
  EXPECT_EQ(Finish(), 1);
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
  EXPECT_EQ(Reports()[0].rfind("Failed to Register: ", 0), 0u);
}

// Make turns KeepRetry on, yet a close ordered by the controller is final: the child ends with
// status 1 without being signalled.
TEST_F(TunChildTest, CloseSessionByControllerEndsTheChildWithOne) {
  Make({FakeOutcome::kCloseSessionByController});
  config_.EnableAcc = true;
  Launch();
  EXPECT_EQ(Finish(), 1);
}

// Occupies a port of the kernel's choosing with a listening socket and steers the child onto it. A
// child that cannot open its control service must end with status 1 instead of running without
// one.
TEST_F(TunChildTest, ATakenControlPortEndsTheChildWithOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the number the kernel chose is known only from here. If it is
  // 40001, the setting below becomes 40000 and the child of index 0 then asks for 40001.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Make({FakeOutcome::kSuccess});
  config_.MultiModeServicePort = ntohs(a.sin_port) - 1;  // the child of index 0 takes this + 1
  Launch();
  EXPECT_EQ(Finish(), 1);
  ::close(fd);
}

// The address has no port, so the list is refused before a client is started. KeepRetry is on, but
// the same text would fail again, so the request is answered at once without a wait.
TEST_F(TunChildTest, BadGatewayListFailsAtOnceWithoutRetry) {
  Make({FakeOutcome::kSuccess});
  config_.Server = "1.2.3.4";
  Launch();
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server address 1.2.3.4 is invalid");
  EXPECT_EQ(instances_->starts(), 0);
  EXPECT_TRUE(sleeper_.waits().empty());
}

// The client is already up when the stack fails. It has to be stopped again before the request is
// answered, and the stack's error text is passed on unchanged.
TEST_F(TunChildTest, StackFailureStopsTheClient) {
  Make({FakeOutcome::kSuccess});
  tunstacks_.FailWith("unsupported stack System");
  Launch();
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported stack System");
  EXPECT_EQ(instances_->live(), 0);
  EXPECT_EQ(child_->Running(), 0u);
}

// A free TCP port of the loopback address (bound, then released).
uint16_t FreePort() {
  // Binding to port 0 lets the kernel choose a free port. The socket never listens or connects, so
  // closing it leaves the port open for the child to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True when something listens on the port: the kernel completes the handshake from the listen
// backlog, so the server need not have accepted yet. With no listener the loopback address refuses
// at once.
bool Connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(TunChildTest, Socks5ServerRunsWithAccelerationAndClosesAtTheStop) {
  Make({FakeOutcome::kSuccess});
  const uint16_t port = FreePort();
  config_.EnableSocks5 = true;
  config_.Socks5Addr = "127.0.0.1:" + std::to_string(port);
  config_.Socks5User = "u";
  config_.Socks5Pass = "p";
  Launch();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Connects(port));
  ASSERT_EQ(child_->StopQueue().TryOffer(true), common::async::OfferResult::kOk);
  // The stop request has no reply to wait for, so the test polls the running count. The listener
  // must be closed by the time the count reaches zero, as the next check does not wait.
  ASSERT_TRUE(Eventually([&] { return child_->Running() == 0; }));
  EXPECT_FALSE(Connects(port));
  // A new start opens it again on the same address.
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Connects(port));
}

// The SOCKS5 address is held by a socket of the test's own, so the server cannot open. The whole
// attempt then fails: the client and the stack it had opened are closed, and one failure is
// reported although KeepRetry is on.
TEST_F(TunChildTest, TakenSocks5AddressFailsTheAttemptAndClosesWhatItOpened) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Make({FakeOutcome::kSuccess});
  config_.EnableSocks5 = true;
  config_.Socks5Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Launch();
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(child_->Running(), 0u);
  EXPECT_EQ(tunstacks_.open(), 0);
  EXPECT_EQ(instances_->live(), 0);
  // The failure report goes out from the blocking pool, after the attempt has answered.
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].rfind("Failed to start multipath core: ", 0), 0u);
  ::close(fd);
}

TEST_F(TunChildTest, DebugSocketReadsTheMetricServiceAndClientOfTheRunningChild) {
  Make({FakeOutcome::kSuccess});
  config_.EnableMetric = true;
  config_.SchMode = 6;
  config_.ProbeAddrs = "127.0.0.1:8888;";
  // Forwards to nothing until the child attaches its own sources, so a command given before the
  // launch returns empty output.
  hook_ = std::make_shared<cmd::ForwardingDebugSources>(nullptr);
  EXPECT_EQ(cmd::HandleDebugCommand("dumpChecker", *hook_, ""), "");  // before the child runs
  Launch();
  // The metric service comes up with the child, before a start request. That is why stopSession
  // below first finds no instance.
  ASSERT_TRUE(Eventually([&] { return hook_->Metric() != nullptr && hook_->Metric()->IsRunning(); }));
  const std::string checker = cmd::HandleDebugCommand("dumpChecker", *hook_, "");
  // The list shows a single address although ProbeAddrs ends in a semicolon, so the empty piece
  // after the separator has been dropped.
  EXPECT_EQ(checker.rfind("Serving: true\nDefaultAccMode: FastSwitching\nProbeAddrs: [127.0.0.1:8888]\n", 0), 0u)
      << checker;
  EXPECT_EQ(cmd::HandleDebugCommand("stopSession", *hook_, ""), "no instance created\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(cmd::HandleDebugCommand("stopSession", *hook_, ""), "ok\n");
  EXPECT_EQ(instances_->live(), 0);
  child_->Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
  // Run has returned but the child still exists, so the service can be reached and is seen to have
  // stopped. Once the child is destroyed the hook must give null, or it would point at a dead
  // object.
  EXPECT_FALSE(hook_->Metric()->IsRunning());  // stopped by the signal
  child_.reset();
  EXPECT_EQ(hook_->Metric(), nullptr);
  EXPECT_EQ(cmd::HandleDebugCommand("dumpChecker", *hook_, ""), "");
}

// The running child's metric service registers its default mode, Direct and T2ACC when it starts,
// and, when the control service's rules change, every mode the rules name; the control service
// hands it the second-tier probe address.
TEST_F(TunChildTest, TheMetricServiceRegistersItsModesAtStartAndThoseOfNewRulesAndTakesTheSecondTierAddress) {
  Make({FakeOutcome::kSuccess});
  config_.EnableMetric = true;
  config_.SchMode = 6;  // FastSwitching is the default mode
  // Launch now hands the same tables to the control service and to the metric service, which lets
  // the second learn of rules added through the first.
  realRules_ = std::make_unique<ClientRuleTables>(tables_);
  Launch();
  auto sources = child_->DebugSources();
  ASSERT_TRUE(Eventually(
      [&] { return child_->ControlPort() != 0 && sources->Metric() && sources->Metric()->IsRunning(); }));
  const auto modes = [&] {
    const std::string dump = cmd::HandleDebugCommand("dumpChecker", *sources, "");
    const size_t at = dump.find("\nAccModes: ");
    // Cuts the AccModes line out of the dump without its line ends. With the leading line end at 1
    // and the next at 13, the cut starts at 2 and takes 13 - 1 - 1 = 11 characters.
    return at == std::string::npos ? std::string() : dump.substr(at + 1, dump.find('\n', at + 1) - at - 1);
  };
  const std::string atStart = modes();
  // The first mode follows "map[" directly and the later ones follow a space, so these patterns
  // also fix Direct as the first mode in the list.
  for (const char* m :
       {"map[Direct:{isEnabled:false", " FastSwitching:{isEnabled:false", " T2ACC:{isEnabled:false"})
    EXPECT_NE(atStart.find(m), std::string::npos) << m << "\n" << atStart;
  // Shows that Redundant is not registered beforehand, so that finding it after addRules proves
  // the rule brought it in.
  EXPECT_EQ(atStart.find("Redundant:"), std::string::npos) << atStart;

  auto stub = mpcore::MPCoreService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(child_->ControlPort()), grpc::InsecureChannelCredentials()));
  mpcore::Rules rules;
  mpcore::Rule* r = rules.add_rules();
  r->set_type(mpcore::CUSTOM);
  r->mutable_key()->set_priority(10);
  r->mutable_key()->set_dstipcidr("10.0.0.0/8");
  r->set_action(mpcore::Redundant);
  grpc::ClientContext ctx;
  mpcore::Response reply;
  ASSERT_TRUE(stub->addRules(&ctx, rules, &reply).ok());
  EXPECT_TRUE(reply.isok()) << reply.errmsg();
  // Checked without polling: the mode has to be registered by the time addRules answers.
  EXPECT_NE(modes().find(" Redundant:{isEnabled:false"), std::string::npos) << modes();
  // The second-tier probe address (the first one given) becomes a probe destination of the rules.
  EXPECT_EQ(tables_.GetProbeAddrs().find("127.0.0.9:9000"), std::string::npos);
  mpcore::MetricProbeAddrs t2;
  t2.add_addrs("127.0.0.9:9000");
  t2.add_addrs("127.0.0.10:9000");
  // A grpc::ClientContext serves one call and cannot be used again, so the second call needs its
  // own.
  grpc::ClientContext t2ctx;
  ASSERT_TRUE(stub->setT2MetricProbeAddrs(&t2ctx, t2, &reply).ok());
  EXPECT_TRUE(reply.isok()) << reply.errmsg();
  EXPECT_NE(tables_.GetProbeAddrs().find("127.0.0.9:9000"), std::string::npos) << tables_.GetProbeAddrs();
  // The request carries two addresses and only the first is taken, so the second must not show up
  // among the probe addresses.
  EXPECT_EQ(tables_.GetProbeAddrs().find("127.0.0.10:9000"), std::string::npos) << tables_.GetProbeAddrs();
}

// One mode's tuning in file units: fast probing, a 400 ms loss limit, windows of an hour.
nlohmann::json FastEntry() {
  // The two disable tests read their numbers from here: LossCount 4 is the 4 in the loss reason,
  // and a reflector delay of 150 lies above the enable limits QuicRTT 100 and AvgRTT 70 but below
  // DetectTimeout 400, so it counts as slow and not as lost. The hour-long windows do not close
  // during a test.
  return nlohmann::json::parse(R"({
    "ProbeCfg": {"FastProbeInterval": 20, "NormalProbeInterval": 50, "MinTimeForSelectProbePoint": 200},
    "CheckCfg": {"QuicDetectTime": 3600000, "PrimaryDetectTime": 3600000, "SecondaryDetectTime": 3600000,
                 "IQRAlpha": 0.75, "MinDetectCount": 4, "MaxDetectRTT": 400, "DetectTimeout": 400},
    "EnableAcc": {"LossRate": 10, "QuicRTT": 100, "AvgRTT": 70, "JitterRTT": 20},
    "DisableAcc": {"LossCount": 4, "MaxRTTCount": 4, "AvgRTT": 110, "ToleranceRate": 1.1, "MinAvgRTT": 66}})");
}

TEST_F(TunChildTest, ThroughTheControlServiceALostModePathIsReportedOnTheDisableStream) {
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2"});
  ASSERT_TRUE(refl) << refl.error().message();
  // Probe sockets on the loopback address; the mode socket's port is recorded.
  std::mutex portMu;
  std::vector<uint16_t> modePorts;
  // Ignores the interface name and port it is given and binds to a free loopback port, so no real
  // eth0 is needed. The flag tells the two kinds of socket apart: false means a mode socket, whose
  // port is noted. The child calls this from its own threads, hence portMu.
  listenUdp_ = [&](const std::string&, uint16_t, bool iface, int) -> common::Result<int> {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return common::Fail("bind failed");
    if (!iface) {
      std::lock_guard lock(portMu);
      modePorts.push_back(ntohs(a.sin_port));
    }
    return fd;
  };
  Make({FakeOutcome::kSuccess});
  config_.EnableMetric = true;
  config_.ProbeAddrs = (*refl)->Address();
  // Both modes need an entry: direct for the master path and bonding for the mode whose loss is to
  // be reported.
  config_.MetricConfig = {{"direct", FastEntry()}, {"bonding", FastEntry()}};
  Launch();
  auto sources = child_->DebugSources();
  ASSERT_TRUE(Eventually([&] { return child_->ControlPort() != 0 && sources->Metric() && sources->Metric()->IsRunning(); }));

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(child_->ControlPort()),
                                     grpc::InsecureChannelCredentials());
  auto stub = mpcore::MPCoreService::NewStub(channel);
  grpc::ClientContext streamCtx;
  // If the event never comes, the deadline makes Read return false and the test fails instead of
  // hanging.
  streamCtx.set_deadline(std::chrono::system_clock::now() + 60s);
  // Opened before the events below, so the reader is in place when the loss is reported.
  auto reader = stub->reportDisableAccEvent(&streamCtx, mpcore::EmptyParam());
  {
    grpc::ClientContext ctx;
    mpcore::MetricPhyEvent ev;
    ev.set_ismaster(true);
    ev.set_ifname("eth0");
    ev.set_status(true);
    ev.set_ip("127.0.0.1");
    mpcore::Response r;
    ASSERT_TRUE(stub->setMetricPhyEvent(&ctx, ev, &r).ok());
    EXPECT_TRUE(r.isok()) << r.errmsg();
  }
  {
    grpc::ClientContext ctx;
    mpcore::MetricAccEvent ev;
    ev.set_mode("Bonding");
    ev.set_status(true);
    mpcore::Response r;
    ASSERT_TRUE(stub->setMetricAccEvent(&ctx, ev, &r).ok());
    EXPECT_TRUE(r.isok()) << r.errmsg();
  }
  // The mode's socket is opened after setMetricAccEvent, possibly after its reply, so its port has
  // to be waited for before it can be silenced.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(portMu);
    return !modePorts.empty();
  }));
  {
    // From here the reflector ignores probes from the mode's socket and still answers those from
    // other ports. The master path stays healthy and Bonding alone appears lost.
    std::lock_guard lock(portMu);
    (*refl)->Set({.silent_ports = {modePorts.front()}});
  }
  mpcore::DisableAccEvent got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.accmode(), "Bonding");
  EXPECT_TRUE(got.mandatory());
  EXPECT_EQ(got.code(), -6);
  // The 4 is LossCount from FastEntry: four probes lost in a row are enough to give up the mode.
  EXPECT_EQ(got.reason(), "Continuous Packet Loss 4");
  // One event is enough, so the call is ended here and is not left open while TearDown stops the
  // child.
  streamCtx.TryCancel();
}

TEST_F(TunChildTest, ThroughTheControlServiceASlowMasterAsksForItsModeOnTheEnableStream) {
  // The reflector answers all probes, but 150 ms late. That makes the master slow without making
  // it lossy.
  auto refl = tools::udpreflector::StartUdpReflector({.bind_ip = "127.0.0.2", .behaviour = {.delay = 150ms}});
  ASSERT_TRUE(refl) << refl.error().message();
  Make({FakeOutcome::kSuccess});
  config_.EnableMetric = true;
  config_.ProbeAddrs = (*refl)->Address();
  nlohmann::json direct = FastEntry();
  // With the other windows still at an hour, this half-second one is the only window that can fill
  // during the test, which is why the reason below must name the quic window.
  direct["CheckCfg"]["QuicDetectTime"] = 500;  // one quic window of half a second
  config_.MetricConfig = {{"direct", direct}, {"bonding", FastEntry()}};
  Launch();
  auto sources = child_->DebugSources();
  ASSERT_TRUE(Eventually([&] { return child_->ControlPort() != 0 && sources->Metric() && sources->Metric()->IsRunning(); }));
  auto stub = mpcore::MPCoreService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(child_->ControlPort()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext streamCtx;
  streamCtx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto reader = stub->reportEnableAccEvent(&streamCtx, mpcore::EmptyParam());
  grpc::ClientContext ctx;
  mpcore::MetricPhyEvent ev;
  ev.set_ismaster(true);
  ev.set_ifname("eth0");
  ev.set_status(true);
  ev.set_ip("127.0.0.1");
  mpcore::Response r;
  ASSERT_TRUE(stub->setMetricPhyEvent(&ctx, ev, &r).ok());
  EXPECT_TRUE(r.isok()) << r.errmsg();
  mpcore::EnableAccEvent got;
  ASSERT_TRUE(reader->Read(&got));
  // The event names the mode to turn on, not the slow one. Bonding is the one mode configured
  // besides direct.
  EXPECT_EQ(got.accmode(), "Bonding");
  EXPECT_EQ(got.code(), 1);
  EXPECT_NE(got.reason().find("in quic window"), std::string::npos) << got.reason();
  streamCtx.TryCancel();
  // The master's figures that decided it are what getMetricResult answers for Direct.
  grpc::ClientContext resultCtx;
  mpcore::MetricMode mode;
  mode.set_mode("Direct");
  mpcore::MetricResults results;
  ASSERT_TRUE(stub->getMetricResult(&resultCtx, mode, &results).ok());
  EXPECT_TRUE(results.response().isok());
  // The results are keyed by the role of the path, so the eth0 that was reported as master is
  // found under "master".
  ASSERT_EQ(results.results().count("master"), 1u);
  const mpcore::MetricStats& master = results.results().at("master");
  EXPECT_GT(master.rx(), 0u);
  EXPECT_GE(master.avgrtt(), 150);  // the reflector's delay
}

}  // namespace
}  // namespace mpcore::accstart
