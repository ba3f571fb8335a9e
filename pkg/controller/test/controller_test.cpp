// The control stream against a fake controller on 127.0.0.1 (port 0, test CA): it sends
// requests, records replies and metadata, counts streams and can end the current stream.
#include "pkg/controller/controller.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/testing/pki.h"
#include "pkg/controller/test/fake_controller.h"

namespace pkg::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A machine where every command fails: only requests refused before any command reach it.
class DeadSystem final : public wireguard::System {
 public:
  common::Result<utils::CommandOutput> Run(const std::vector<std::string>&) override {
    return utils::CommandOutput{.status = 1, .err = "not here"};
  }
  bool LinkUp(const std::string&) override { return false; }
};

// Fixture that gives a test its own directory, test CA, fake controller and, once StartServer and
// StartStream are called, a TLS server and a control stream. Members are destroyed in reverse
// order, so stream_ goes first and server_ goes before l3_, wg_, identity_ and fake_, which were
// handed out by reference.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and different tests out of one
    // another's directory; remove_all then clears what an earlier run with the same id may have
    // left.
    dir_ = fs::temp_directory_path() / ("ctltest." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    common::testing::TestPkiOptions po;
    po.dns_names = {"controller.test"};
    po.ip_addresses = {"127.0.0.1"};
    auto pki = common::testing::MakeTestPki(po);
    ASSERT_TRUE(pki.has_value());
    pki_ = *pki;
    // The temporary stream is closed at the end of this statement, so ca.pem is complete before a
    // control stream is pointed at it. Only the root is written; the server has to send the
    // intermediate itself.
    std::ofstream(dir_ / "ca.pem") << pki_.root.cert_pem;
    wg_ = std::make_unique<wireguard::WireGuardManager>(wireguard::Options{.data_dir = dir_.string()},
                                                        std::make_unique<DeadSystem>());
    l3_ = std::make_unique<WireGuardL3>(*wg_);
  }
  // The client stops first so that it does not reconnect while the server goes down.
  // fake_.Shutdown then lets the handlers leave their loops; without it server_->Shutdown would
  // wait for open calls until its 5 second deadline. Both pointers may be null, as in the
  // certificate test, which builds its own server and stream.
  void TearDown() override {
    if (stream_) stream_->Stop();
    if (server_) {
      fake_.Shutdown();
      server_->Shutdown(std::chrono::system_clock::now() + 5s);
    }
    fs::remove_all(dir_);
  }

  // Port 0 lets the kernel pick a free port, which is in port_ once BuildAndStart has returned.
  // MakeOptions copies port_ into the endpoint, so it has to be called after this. The chain is
  // sent leaf first and then the intermediate, the order TLS expects.
  void StartServer(const common::testing::TestPki& pki) {
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({pki.leaf.key_pem, pki.leaf.cert_pem + pki.intermediate.cert_pem});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &port_);
    b.RegisterService(&fake_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  // The 10 ms retry and poll keep the reconnect tests short. No test creates none.pem, so ca.pem
  // is the one CA file named here that exists.
  Options MakeOptions() {
    Options o;
    o.endpoint_prod = "127.0.0.1:" + std::to_string(port_);
    o.system_roots_file = (dir_ / "none.pem").string();
    o.ca_file = (dir_ / "ca.pem").string();
    o.retry = 10ms;
    o.identity_poll = 10ms;
    o.connect_timeout = 5s;
    return o;
  }
  void StartStream(Options o) {
    stream_ = std::make_unique<ControlStream>(std::move(o), identity_, *l3_);
    // The callback returns 0, the value for which SelectEndpoint gives endpoint_prod, and that is
    // the only endpoint MakeOptions fills in.
    stream_->Start([] { return 0; });
  }

  fs::path dir_;
  common::testing::TestPki pki_;
  FakeController fake_;
  FakeIdentity identity_;
  std::unique_ptr<wireguard::WireGuardManager> wg_;
  std::unique_ptr<WireGuardL3> l3_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<ControlStream> stream_;
};

// Takes an int so that a test can pass a bare number such as 9 as well as a named command.
Request Make(int command, const std::string& id) {
  Request r;
  r.set_command(static_cast<Request::Command>(command));
  r.set_reqid(id);
  return r;
}

TEST_F(ControllerTest, AnswersEveryRequestWithItsIdAndSendsTheMetadata) {
  StartServer(pki_);
  identity_.SetKey("DK");
  StartStream(MakeOptions());
  // The fake fills its metadata under the same lock that raises the stream count, so after this
  // wait the at() calls below find the keys instead of throwing.
  ASSERT_TRUE(fake_.WaitStreams(1));
  EXPECT_EQ(fake_.Metadata().at("data_key"), "DK");
  EXPECT_EQ(fake_.Metadata().at("uuid"), "U1");
  EXPECT_EQ(fake_.Metadata().at("token"), "");

  // Joined to dir_, this name would lead to x.conf in the parent directory, which is the path
  // checked at the end of the test.
  Request bad_name = Make(Request::ADD_L3_CONFIG, "r4");
  bad_name.mutable_wireguardconfig()->set_name("../x");
  Request bad_key = Make(Request::UPDATE_L3_CONFIG, "r5");
  bad_key.mutable_wireguardconfig()->set_name("wg7");
  // The name is valid here, so the refusal can come only from the line break inside the key.
  bad_key.mutable_wireguardconfig()->set_privatekey("K\nEY");
  // The fake sends from one first-in, first-out queue and a gRPC stream keeps message order, so
  // the list order here must match the rows of want.
  for (auto r : {Make(Request::HEARTBEAT, "r1"), Make(9, "r2"), Make(Request::UNKNOWN, "r2b"),
                 Make(Request::ADD_L3_CONFIG, "r3"), bad_name, bad_key}) {
    fake_.Send(r);
  }
  const auto replies = fake_.WaitReplies(6);
  ASSERT_EQ(replies.size(), 6U);
  struct Want {
    const char* id;
    int code;
    const char* message;
  };
  // Code 0 is the answered heartbeat, 4 a command that is not handled, and 3 a configuration
  // refused before any command is run. r3 carries no configuration at all, which gives the "is
  // null" message.
  const Want want[] = {{"r1", 0, ""},
                       {"r2", 4, ""},
                       {"r2b", 4, ""},
                       {"r3", 3, "WireGuardConfig is null"},
                       {"r4", 3, "WireGuardConfig Name is invalid"},
                       {"r5", 3, "WireGuardConfig privateKey is invalid"}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(replies[i].reqid(), want[i].id);
    EXPECT_TRUE(replies[i].has_e());
    EXPECT_EQ(replies[i].e().code(), want[i].code);
    EXPECT_EQ(replies[i].e().message(), want[i].message);
    EXPECT_FALSE(replies[i].has_status());
  }
  // A refused request must leave no file behind, neither outside dir_ through the "../x" name nor
  // inside it.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.conf"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);  // ca.pem only
}

// Ending the call on the server side makes the client's read fail, and the client must then open a
// second stream without being told to.
TEST_F(ControllerTest, ReceiveErrorReconnects) {
  StartServer(pki_);
  identity_.SetKey("DK");
  StartStream(MakeOptions());
  ASSERT_TRUE(fake_.WaitStreams(1));
  fake_.EndCurrentStream();
  // Send comes after this wait because the fake hands requests to the newest stream; the reply
  // then proves that the second stream is served.
  ASSERT_TRUE(fake_.WaitStreams(2));
  fake_.Send(Make(Request::HEARTBEAT, "after"));
  const auto replies = fake_.WaitReplies(1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].reqid(), "after");
}

// Drives the watchdog by hand with a clock that stands still unless the test moves it, so the
// exact limit can be checked without waiting 30 seconds.
TEST_F(ControllerTest, WatchdogReconnectsOnlyAfterMoreThanTheLimit) {
  StartServer(pki_);
  identity_.SetKey("DK");
  // Shared and atomic because the clock function is copied into the options and may be called from
  // the stream's own threads while the test changes the value.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  Options o = MakeOptions();
  o.heartbeat_limit = 30s;
  // With a tick of one hour the background check does not run during the test, so the explicit
  // CheckWatchdog calls decide the outcome.
  o.watchdog_tick = 1h;
  o.now = [base, offset] { return base + std::chrono::milliseconds(offset->load()); };
  StartStream(o);
  ASSERT_TRUE(fake_.WaitStreams(1));
  // 30,000 ms is exactly the 30 s limit and must not reconnect; 30,001 ms is one past it and must.
  offset->store(30'000);
  EXPECT_FALSE(stream_->CheckWatchdog());
  EXPECT_EQ(fake_.Streams(), 1);
  offset->store(30'001);
  EXPECT_TRUE(stream_->CheckWatchdog());
  EXPECT_TRUE(fake_.WaitStreams(2));
}

// The same reconnect on the real clock: heartbeats every 20 ms keep the first stream alive, and
// about 2 s of silence after they stop must bring a second one.
TEST_F(ControllerTest, WithheldHeartbeatsGiveANewStream) {
  StartServer(pki_);
  identity_.SetKey("DK");
  Options o = MakeOptions();
  o.heartbeat_limit = 2s;
  o.watchdog_tick = 20ms;
  StartStream(o);
  ASSERT_TRUE(fake_.WaitStreams(1));
  fake_.StartHeartbeats(20ms);
  // Heartbeats are answered on the first stream (reqID echoed, code 0, no status).
  const auto replies = fake_.WaitReplies(5);
  // More heartbeats may be answered before the wait returns, so the count can be above 5.
  ASSERT_GE(replies.size(), 5U);
  EXPECT_EQ(replies[0].reqid(), "hb-1");
  EXPECT_EQ(replies[0].e().code(), 0);
  EXPECT_FALSE(replies[0].has_status());
  fake_.WithholdHeartbeats();
  ASSERT_TRUE(fake_.WaitStreams(2));
  // The new stream serves requests again.
  const size_t before = fake_.ReplyCount();
  fake_.Send(Make(Request::HEARTBEAT, "after"));
  // The fake keeps the replies of both streams in one list, so the wait is for one more than were
  // there before the request.
  const auto after = fake_.WaitReplies(before + 1);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after.back().reqid(), "after");
}

// Without a key Start keeps asking the identity source and does not return, so it runs on its own
// thread here.
TEST_F(ControllerTest, NoDataKeyMeansNoStreamUntilOneIsStored) {
  StartServer(pki_);
  stream_ = std::make_unique<ControlStream>(MakeOptions(), identity_, *l3_);
  std::thread start([&] { stream_->Start([] { return 0; }); });
  // Three calls show that the source is polled again after a failure, not asked once; by then no
  // stream may have been opened.
  ASSERT_TRUE(identity_.WaitCalls(3));
  EXPECT_EQ(fake_.Streams(), 0);
  identity_.SetKey("DK");
  start.join();
  EXPECT_TRUE(fake_.WaitStreams(1));
}

// Each case gets one property of the certificate wrong and leaves the other right, so a client
// that checks just the issuer or just the host would fail one of them.
TEST_F(ControllerTest, CertificateFromAnotherCaOrForAnotherHostIsRefusedAndRetried) {
  struct Case {
    const char* name;
    bool same_ca;
  };
  for (const Case c : {Case{"other CA", false}, Case{"other host", true}}) {
    SCOPED_TRACE(c.name);
    common::testing::TestPki server_pki;
    if (c.same_ca) {
      // Issued by the trusted CA, but for a name that is not the endpoint's host.
      auto leaf = common::testing::IssueTestLeaf(pki_, {.dns_names = {"elsewhere.test"}});
      ASSERT_TRUE(leaf.has_value());
      // Only the leaf is replaced; the intermediate of the trusted PKI is still sent, so the chain
      // leads to ca.pem and the name alone is at fault.
      server_pki = pki_;
      server_pki.leaf = *leaf;
    } else {
      // The names and the address match the endpoint, which leaves the unknown root as the reason
      // for refusal.
      auto other = common::testing::MakeTestPki({.dns_names = {"controller.test"}, .ip_addresses = {"127.0.0.1"}});
      ASSERT_TRUE(other.has_value());
      server_pki = *other;
    }
    // A separate fake per case, so that its stream count says nothing about the case before.
    FakeController fake;
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back(
        {server_pki.leaf.key_pem, server_pki.leaf.cert_pem + server_pki.intermediate.cert_pem});
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &port);
    b.RegisterService(&fake);
    auto server = b.BuildAndStart();
    ASSERT_NE(server, nullptr);
    identity_.SetKey("DK");
    std::mutex mu;
    std::condition_variable cv;
    int failures = 0;
    Options o = MakeOptions();
    o.endpoint_prod = "127.0.0.1:" + std::to_string(port);
    // Captures mu, cv and failures by reference, so the stream must be stopped and its thread
    // joined before this loop body ends.
    o.on_connect_failure = [&](const std::string&) {
      std::lock_guard l(mu);
      ++failures;
      cv.notify_all();
    };
    ControlStream stream(o, identity_, *l3_);
    std::thread start([&] { stream.Start([] { return 0; }); });
    {
      std::unique_lock l(mu);
      // One failure would show the refusal; three show that the client goes on retrying after it.
      EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return failures >= 3; }));
    }
    // The handshake fails before a call can reach the service, so the handler must not have run.
    EXPECT_EQ(fake.Streams(), 0);
    // Start is still retrying at this point, and the join relies on Stop to make it return.
    stream.Stop();
    start.join();
    fake.Shutdown();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
  }
}

TEST(ControllerTables, EndpointByRegisterEnv) {
  Options o;
  o.endpoint_prod = "prod:9300";
  o.endpoint_test = "test:9300";
  o.endpoint_pre = "pre:9300";
  o.endpoint_intl = "intl:9300";
  struct Case {
    int32_t env;
    const char* endpoint;
    const char* line;
  };
  // -2, -1 and 1 have endpoints of their own; 2 and -3 stand for unlisted values, which fall back
  // to prod just as 0 does.
  const Case cases[] = {{0, "prod:9300", "Register to prod env"},   {2, "prod:9300", "Register to prod env"},
                        {-3, "prod:9300", "Register to prod env"},  {-2, "pre:9300", "Register to pre env"},
                        {-1, "test:9300", "Register to test env"},  {1, "intl:9300", "Register to intl env"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const auto [endpoint, line] = SelectEndpoint(c.env, o);
    EXPECT_EQ(endpoint, c.endpoint);
    EXPECT_EQ(line, c.line);
  }
}

// The name must still appear, so an empty description would not pass, and the request itself must
// keep its key, since it still has to be carried out after it is logged.
TEST(ControllerTables, LoggedRequestsLeaveOutThePrivateKey) {
  Request r = Make(Request::ADD_L3_CONFIG, "r1");
  r.mutable_wireguardconfig()->set_name("wg7");
  r.mutable_wireguardconfig()->set_privatekey("SECRETKEY");
  const std::string text = DescribeRequest(r);
  EXPECT_EQ(text.find("SECRETKEY"), std::string::npos);
  EXPECT_NE(text.find("wg7"), std::string::npos);
  EXPECT_EQ(r.wireguardconfig().privatekey(), "SECRETKEY");
}

// Start is not called, so nothing drains the queue and the test alone decides when a place becomes
// free.
TEST(ControllerQueue, FullQueueDropsL3RepliesAndHeartbeatRepliesWait) {
  FakeIdentity identity;
  class NoL3 final : public L3Service {
   public:
    wireguard::OpResult Create(const mpgw_register::WireGuardConfig*) override { return {}; }
    wireguard::OpResult Delete(const mpgw_register::WireGuardConfig*) override { return {}; }
    wireguard::OpResult Update(const mpgw_register::WireGuardConfig*) override { return {}; }
  } l3;
  ControlStream cs(Options{}, identity, l3);
  std::stop_source stop;
  // Fills the queue to its capacity of 1000 with empty responses, which the drain below can tell
  // from "hb" by their empty id.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cs.queue().TryPush(Response{}));
  // This must return at once with its reply discarded. If it waited for room the test would hang
  // here, because nobody pops.
  cs.Handle(Make(Request::ADD_L3_CONFIG, "dropped"), stop.get_token());
  EXPECT_EQ(cs.queue().Size(), 1000U);
  std::atomic<bool> done{false};
  // A heartbeat reply waits for room inside Handle, so it needs a thread of its own while this one
  // frees a place.
  std::thread hb([&] {
    cs.Handle(Make(Request::HEARTBEAT, "hb"), stop.get_token());
    done = true;
  });
  // Holds whether the thread has not run yet or is already waiting, since a full queue cannot
  // grow.
  EXPECT_EQ(cs.queue().Size(), 1000U);
  // Taking one response leaves 999; the waiting heartbeat reply then fills the place, so the size
  // is 1000 again after the join.
  ASSERT_TRUE(cs.queue().Pop(stop.get_token()).has_value());
  hb.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(cs.queue().Size(), 1000U);
  // The queue is first-in, first-out, so the heartbeat reply, which was added last, is the last
  // one out.
  std::string last;
  while (cs.queue().Size() > 0) last = cs.queue().Pop(stop.get_token())->reqid();
  EXPECT_EQ(last, "hb");
}

}  // namespace
}  // namespace pkg::controller
