// The local control service on 127.0.0.1:9199 inside the test's own network namespace, called
// through a C++ gRPC client as pathwarden calls it.
#include "mpcore/localgrpc/control_service.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "mpcore/accnotify/acc_notifier.h"
#include "mpcore/testing/fake_instance.h"
#include "proto/mpcore.grpc.pb.h"
#include "tools/netns_fixture/netns.h"

namespace mpcore::localgrpc {
namespace {

// Stands in for the metric service and records what the control service hands it. The mutex covers
// the recorded strings and vectors, since the calls arrive on gRPC threads; the two atomics are
// set and read by the tests directly.
class FakeMetricServer final : public speedtest::MetricServer {
 public:
  std::map<std::string, speedtest::ReportSummaryStats> GetMetricSummary(const std::string& mode) override {
    std::lock_guard lock(mu);
    summaryMode = mode;
    // MetricCalls finds these values again in the reply: the first, 10, as tx, the third, 0.1, as
    // lossrate, and the last, 19, as medianrtt.
    return {{"eth0", speedtest::ReportSummaryStats{10, 9, 0.1, 5, 50, 20, 18, 3, 19}}};
  }
  bool IsRunning() override { return running.load(); }
  void SentMetricAccEvent(const speedtest::MetricAccEvent& e) override {
    std::lock_guard lock(mu);
    accEvents.push_back(e);
  }
  void SentMetricPhyEvent(const speedtest::MetricPhyEvent& e) override {
    std::lock_guard lock(mu);
    phyEvents.push_back(e);
  }
  void SetProbeAddrs(const std::vector<std::string>& a) override {
    std::lock_guard lock(mu);
    probeAddrs = a;
  }
  void SetT2AccProbeAddr(const std::string& a) override {
    std::lock_guard lock(mu);
    t2 = a;
  }
  void Start() override {}
  void Stop() override {}
  void UpdateAccMode(const std::string&) override { ++updates; }

  std::mutex mu;
  std::atomic<bool> running{true};
  std::atomic<int> updates{0};
  std::string summaryMode, t2;
  std::vector<speedtest::MetricAccEvent> accEvents;
  std::vector<speedtest::MetricPhyEvent> phyEvents;
  std::vector<std::string> probeAddrs;
};

// The process joins one namespace for the whole suite, so the service and every gRPC thread
// live there and 9199 is never shared with another test.
class ControlServiceTest : public ::testing::Test {
 protected:
  // On Linux a new thread inherits the network namespace of the thread that creates it. Entering
  // here, before SetUp starts a service or opens a channel, puts their threads into the namespace
  // too.
  static void SetUpTestSuite() {
    auto ns = tools::netns::Namespace::Create("ctrl");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = new tools::netns::Namespace(std::move(*ns));
    ASSERT_TRUE(tools::netns::EnterNamespace(ns_->name()));
  }
  static void TearDownTestSuite() { delete ns_; }

  // Builds a new service and client for each test. The service gets the addresses of fixture
  // members, so these have to outlive it. metricRef_ is still null at this point: a test that
  // wants a metric server stores one later.
  void SetUp() override {
    // The interval of 2 seconds is the divisor behind the rates that PathFlowStatistics expects.
    samples_ = std::make_unique<SampleStore>(2);
    ServiceDeps d;
    d.rules = &rules_;
    d.metric = &metricRef_;
    d.start = &start_;
    d.stop = &stop_;
    d.samples = samples_.get();
    auto svc = ControlService::Start("127.0.0.1:9199", d);
    ASSERT_TRUE(svc) << svc.error().message();
    service_ = std::move(*svc);
    channel_ = grpc::CreateChannel("127.0.0.1:9199", grpc::InsecureChannelCredentials());
    stub_ = mpcore::MPCoreService::NewStub(channel_);
  }
  // Drops the service while the tables, channels and sample store it points to still exist, and
  // before the next SetUp listens on the same port.
  void TearDown() override { service_.reset(); }

  // Expects the call itself to succeed even when the edit is refused. A refusal shows in the
  // returned isok and errmsg, which the caller checks.
  mpcore::Response AddRules(const mpcore::Rules& rules) {
    grpc::ClientContext ctx;
    mpcore::Response r;
    EXPECT_TRUE(stub_->addRules(&ctx, rules, &r).ok());
    return r;
  }
  mpcore::Response DelRules(const mpcore::Rules& rules) {
    grpc::ClientContext ctx;
    mpcore::Response r;
    EXPECT_TRUE(stub_->delRules(&ctx, rules, &r).ok());
    return r;
  }

  static tools::netns::Namespace* ns_;
  testing::MemoryRuleTables rules_;
  FakeMetricServer metric_;
  std::atomic<speedtest::MetricServer*> metricRef_{nullptr};
  // One slot each: a second signal sent before the first is taken finds the channel full, which
  // the tests see as "signal failed".
  common::async::BoundedChannel<StartRequest> start_{1};
  common::async::BoundedChannel<bool> stop_{1};
  std::unique_ptr<SampleStore> samples_;
  std::unique_ptr<ControlService> service_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mpcore::MPCoreService::Stub> stub_;
};
tools::netns::Namespace* ControlServiceTest::ns_ = nullptr;

mpcore::Rule MakeRule(mpcore::RuleType type, uint32_t priority, const std::string& dst,
                      mpcore::RuleAction action) {
  mpcore::Rule r;
  r.set_type(type);
  r.mutable_key()->set_priority(priority);
  r.mutable_key()->set_dstipcidr(dst);
  r.set_action(action);
  return r;
}

// Spells the method path out by hand. A renamed package, service or method would change the
// generated stub along with the server and go unnoticed there, but fails here.
TEST_F(ControlServiceTest, HeartbeatByItsRawMethodPath) {
  grpc::GenericStub generic(channel_);
  mpcore::HeartbeatRequest req;
  std::string bytes = req.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::ClientContext ctx;
  // The callback runs when the call completes, and waiting on the future keeps the context and
  // both buffers on this stack alive until then.
  std::promise<grpc::Status> done;
  generic.UnaryCall(&ctx, "/mpcore.MPCoreService/heartbeat", grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) { done.set_value(s); });
  ASSERT_TRUE(done.get_future().get().ok());
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(response.Dump(&slices).ok());
  std::string out;
  // A reply buffer may come in several slices, so they are joined before parsing.
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  mpcore::Response r;
  ASSERT_TRUE(r.ParseFromString(out));
  EXPECT_TRUE(r.isok());
}

TEST_F(ControlServiceTest, RuleEdits) {
  mpcore::Rules rules;
  *rules.add_rules() = MakeRule(mpcore::CUSTOM, 10, "10.0.0.0/8", mpcore::Bonding);
  *rules.add_rules() = MakeRule(mpcore::SYSTEM, 5, "1.1.1.1", mpcore::Direct);
  auto first = AddRules(rules);
  EXPECT_TRUE(first.isok());
  EXPECT_EQ(first.errmsg(), "");
  // Adding the same rules again counts as a success with a note in errmsg, and the table does not
  // grow.
  auto again = AddRules(rules);
  EXPECT_TRUE(again.isok());
  EXPECT_EQ(again.errmsg(), "rule exists");
  EXPECT_EQ(rules_.Size(0), 1u);

  {  // A filter that matches nothing.
    mpcore::Rules filter;
    *filter.add_rules() = MakeRule(mpcore::CUSTOM, 99, "9.9.9.9", mpcore::Global);
    grpc::ClientContext ctx;
    mpcore::RulesResponse r;
    ASSERT_TRUE(stub_->getRules(&ctx, filter, &r).ok());
    // A filter without a match is answered with an OK gRPC status; the miss is told by isok,
    // errmsg and the unset rules field.
    EXPECT_FALSE(r.response().isok());
    EXPECT_EQ(r.response().errmsg(), "not found");
    EXPECT_FALSE(r.has_rules());
  }
  {  // All rules, CUSTOM first, with their fields.
    grpc::ClientContext ctx;
    mpcore::RulesResponse r;
    ASSERT_TRUE(stub_->getRules(&ctx, mpcore::Rules(), &r).ok());
    EXPECT_TRUE(r.response().isok());
    ASSERT_EQ(r.rules().rules_size(), 2);
    EXPECT_EQ(r.rules().rules(0).key().dstipcidr(), "10.0.0.0/8");
    EXPECT_EQ(r.rules().rules(0).action(), mpcore::Bonding);
    EXPECT_EQ(r.rules().rules(1).type(), mpcore::SYSTEM);
  }
  // An empty list empties both tables.
  EXPECT_TRUE(DelRules(mpcore::Rules()).isok());
  EXPECT_EQ(rules_.Size(0), 0u);
  EXPECT_EQ(rules_.Size(1), 0u);

  // ANY with empty match fields reaches the tables as -1 and empties both.
  AddRules(rules);
  mpcore::Rules any;
  any.add_rules()->set_type(mpcore::ANY);
  EXPECT_TRUE(DelRules(any).isok());
  EXPECT_EQ(rules_.Size(0) + rules_.Size(1), 0u);
}

// One add and one delete give two mode updates. The pointer is stored after the service has
// started, so this also shows that the service looks it up at call time rather than keeping the
// null it began with.
TEST_F(ControlServiceTest, RuleEditsUpdateTheMetricServiceModes) {
  metricRef_ = &metric_;
  mpcore::Rules rules;
  *rules.add_rules() = MakeRule(mpcore::CUSTOM, 1, "10.1.0.0/16", mpcore::Redundant);
  AddRules(rules);
  DelRules(rules);
  EXPECT_EQ(metric_.updates.load(), 2);
}

// The list is refused as a whole. The table stays at 0 rather than keeping a first part of the
// 10001 entries.
TEST_F(ControlServiceTest, TooManyRulesAreRefused) {
  mpcore::Rules rules;
  for (int i = 0; i < 10001; ++i)
    *rules.add_rules() = MakeRule(mpcore::CUSTOM, 1, "10.0.0.1", mpcore::Global);
  auto r = AddRules(rules);
  EXPECT_FALSE(r.isok());
  EXPECT_EQ(rules_.Size(0), 0u);
}

// Nothing takes from stop_ in this test, so the first call fills its single slot and the second
// finds it full. Both calls still end with an OK gRPC status.
TEST_F(ControlServiceTest, StopAccTwiceWhileTheMainLoopIsHeld) {
  mpcore::Response r1, r2;
  // A ClientContext serves one call and cannot be reused, hence one for each.
  grpc::ClientContext c1, c2;
  ASSERT_TRUE(stub_->stopAcc(&c1, mpcore::EmptyParam(), &r1).ok());
  ASSERT_TRUE(stub_->stopAcc(&c2, mpcore::EmptyParam(), &r2).ok());
  EXPECT_TRUE(r1.isok());
  EXPECT_FALSE(r2.isok());
  EXPECT_EQ(r2.errmsg(), "signal failed");
}

// The service puts a shared reply object into start_ and waits for its result. Unlike stopAcc, a
// failed startAcc comes back as a gRPC error whose message is the failure's text.
TEST_F(ControlServiceTest, StartAccAnswersWithTheAttemptsResult) {
  // The main loop's part: take the request and answer it.
  std::thread loop([&] {
    // Two rounds for the two calls below, the first answered with success and the second with a
    // failure. With fewer calls the thread would keep spinning and the join would not return.
    for (int i = 0; i < 2; ++i) {
      std::optional<StartRequest> req;
      while (!(req = start_.TryTake())) std::this_thread::yield();
      (*req)->Set(i == 0 ? common::Result<void>{} : common::Result<void>(common::Fail("auth failed")));
    }
  });
  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    // Checks are EXPECT, not ASSERT, while the thread runs: an early return would destroy a
    // joinable std::thread, which terminates the process.
    EXPECT_TRUE(stub_->startAcc(&ctx, mpcore::EmptyParam(), &r).ok());
    EXPECT_TRUE(r.isok());
  }
  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    auto st = stub_->startAcc(&ctx, mpcore::EmptyParam(), &r);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), "auth failed");
  }
  loop.join();
  // With the slot taken, the call fails at once.
  ASSERT_EQ(start_.TryOffer(std::make_shared<StartReply>()), common::async::OfferResult::kOk);
  grpc::ClientContext ctx;
  mpcore::Response r;
  auto st = stub_->startAcc(&ctx, mpcore::EmptyParam(), &r);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "signal failed");
}

// The client's deadline of 300 ms ends the wait when no main loop answers. The request is not
// withdrawn from the channel, so its size is still 1 afterwards.
TEST_F(ControlServiceTest, StartAccEndsWithItsCall) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  mpcore::Response r;
  auto st = stub_->startAcc(&ctx, mpcore::EmptyParam(), &r);  // nobody answers the request
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(start_.Size(), 1u);
}

// Takes the metric calls through three states of the server: no pointer set, set and running, and
// set but not running. The blocks build on each other, so their order matters.
TEST_F(ControlServiceTest, MetricCalls) {
  {  // Without the metric service.
    grpc::ClientContext ctx;
    mpcore::Response r;
    mpcore::MetricAccEvent e;
    e.set_mode("Bonding");
    ASSERT_TRUE(stub_->setMetricAccEvent(&ctx, e, &r).ok());
    EXPECT_FALSE(r.isok());
    EXPECT_EQ(r.errmsg(), "metric service maybe not running");
  }
  metricRef_ = &metric_;
  // Mode names are matched with their case: "Bonding" is accepted and "bonding" is not. "Unspec"
  // is refused as well, although the service itself uses it as a name in events.
  struct Case {
    const char* mode;
    bool ok;
    int number;
  } cases[] = {{"Bonding", true, 1}, {"T2ACC", true, 101}, {"bonding", false, -1}, {"Unspec", false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    grpc::ClientContext ctx;
    mpcore::Response r;
    mpcore::MetricAccEvent e;
    e.set_mode(c.mode);
    e.set_status(true);
    e.set_socksuser("u");
    e.set_sockspass("p");
    ASSERT_TRUE(stub_->setMetricAccEvent(&ctx, e, &r).ok());
    EXPECT_EQ(r.isok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.errmsg(), std::string("invalid mode ") + c.mode);
    }
  }
  // Two of the four cases were accepted, so the refused ones did not reach the metric server. The
  // two events carry the numbers 1 and 101 in place of the names.
  ASSERT_EQ(metric_.accEvents.size(), 2u);
  EXPECT_EQ(metric_.accEvents[0].Mode, 1);
  EXPECT_EQ(metric_.accEvents[0].SocksPass, "p");
  EXPECT_EQ(metric_.accEvents[1].Mode, 101);

  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    mpcore::MetricProbeAddrs a;
    a.add_addrs("1.1.1.1:8888");
    a.add_addrs("2.2.2.2:8888");
    a.add_addrs("3.3.3.3:8888");
    ASSERT_TRUE(stub_->setT2MetricProbeAddrs(&ctx, a, &r).ok());
    EXPECT_TRUE(r.isok());
    // Of the three addresses sent, the first is the one handed to SetT2AccProbeAddr.
    EXPECT_EQ(metric_.t2, "1.1.1.1:8888");
  }
  {
    grpc::ClientContext ctx;
    mpcore::Response r;
    ASSERT_TRUE(stub_->setT2MetricProbeAddrs(&ctx, mpcore::MetricProbeAddrs(), &r).ok());
    EXPECT_EQ(r.errmsg(), "addrs is empty");
  }
  {
    // A server that is present but not running gets the same answer as a missing one.
    metric_.running = false;
    grpc::ClientContext ctx;
    mpcore::Response r;
    ASSERT_TRUE(stub_->setMetricPhyEvent(&ctx, mpcore::MetricPhyEvent(), &r).ok());
    EXPECT_EQ(r.errmsg(), "metric service maybe not running");
  }
  {
    // The results are still served although running was set to false above: this call does not
    // depend on the server running.
    grpc::ClientContext ctx;
    mpcore::MetricMode m;
    m.set_mode("Direct");
    mpcore::MetricResults r;
    ASSERT_TRUE(stub_->getMetricResult(&ctx, m, &r).ok());
    EXPECT_TRUE(r.response().isok());
    ASSERT_EQ(r.results().count("eth0"), 1u);
    EXPECT_EQ(r.results().at("eth0").tx(), 10u);
    EXPECT_EQ(r.results().at("eth0").medianrtt(), 19);
    EXPECT_FLOAT_EQ(r.results().at("eth0").lossrate(), 0.1f);
    EXPECT_EQ(metric_.summaryMode, "Direct");
  }
}

// The events are reported before anyone subscribes, so they have to wait in a queue. It keeps the
// first eight, and the one that no longer fits is the newest, not the oldest.
TEST_F(ControlServiceTest, NineQueuedDisableEventsGiveTheNextSubscriberEight) {
  for (int i = 1; i <= 9; ++i) NotifyDisableAccEvent2GrpcServer(1, true, i, "reason " + std::to_string(i));
  grpc::ClientContext ctx;
  auto reader = stub_->reportDisableAccEvent(&ctx, mpcore::EmptyParam());
  mpcore::DisableAccEvent e;
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(reader->Read(&e)) << i;
    EXPECT_EQ(e.accmode(), "Bonding");
    EXPECT_EQ(e.code(), i);
  }
  // The ninth was dropped: the next event delivered is a new one.
  NotifyDisableAccEvent2GrpcServer(200, false, 10, "later");
  // Reading code 10 straight after code 8 shows that 9 is gone. Mode 200 has no name and arrives
  // as "Unspec".
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_EQ(e.code(), 10);
  EXPECT_EQ(e.accmode(), "Unspec");
  // Stopping the service ends the open stream.
  service_->Shutdown();
  EXPECT_FALSE(reader->Read(&e));
}

// Sends an event through AccNotifier instead of the service's own function and reads it from the
// stream. It is queued before the subscription and still delivered.
TEST_F(ControlServiceTest, EnableEventsThroughTheNotifierLeaveMetricEventsOut) {
  accnotify::AccNotifier notifier(false);
  notifier.NotifyEnableAcc({100, true, 7, "link up", "{\"eth0\":{}}"});
  grpc::ClientContext ctx;
  auto reader = stub_->reportEnableAccEvent(&ctx, mpcore::EmptyParam());
  mpcore::EnableAccEvent e;
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_EQ(e.accmode(), "Direct");
  EXPECT_TRUE(e.mandatory());
  EXPECT_EQ(e.code(), 7);
  EXPECT_EQ(e.reason(), "link up");
  // The size proves that nothing else is in the message, not even an unknown field carrying the
  // metric text. Each string costs two bytes for tag and length, and the bool and the small code
  // two bytes each: 6 + 2 + 2 + 2 + 7 + 2 = 21.
  EXPECT_EQ(e.ByteSizeLong(), e.accmode().size() + 2 + 2 + 2 + e.reason().size() + 2);
  // The stream has no end of its own, so the client cancels it; the Read after that returns false.
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&e));
}

// Path statistics: samples go in through ReportSample, the answer comes from the service.
TEST_F(ControlServiceTest, PathFlowStatistics) {
  // The values follow the field order of PathSample: name, packets received and sent, bytes
  // received and sent, loss, RTT, total bytes received and sent, state.
  PathSample a{"eth0", 10, 20, 1000, 2000, 0.5f, 30, 5000, 6000, 100};
  PathSample b{"eth0", 1, 10, 100, 200, 0.0f, 50, 10, 20, 60};
  PathSample weak{"wlan0", 5, 5, 5, 5, 0.9f, 99, 7, 7, 30};
  PathSample noName{"", 5, 5, 5, 5, 0.9f, 99, 7, 7, 100};
  PathSample ended{"eth0", 1000, 1000, 1000, 1000, 1.0f, 900, 1, 2, 100};
  // Loss without sent packets: the weight is 0, so 0.7 adds nothing and the division by the packet
  // sum is skipped.
  PathSample idle{"lte0", 4, 0, 400, 0, 0.7f, 5, 1, 1, 100};
  samples_->ReportSample({1, {{1, a}, {2, weak}, {3, noName}}, false});
  samples_->ReportSample({2, {{1, b}, {2, idle}}, false});
  samples_->ReportSample({3, {{1, ended}}, true});
  samples_->ReportSample({0, {{1, a}}, false});  // no session ID
  samples_->ReportSample({4, {}, false});        // no paths

  grpc::ClientContext ctx;
  mpcore::PathsResponse r;
  ASSERT_TRUE(stub_->getPathFlowStatistics(&ctx, mpcore::EmptyParam(), &r).ok());
  EXPECT_TRUE(r.response().isok());
  // Five samples were reported and three are stored: the one with session ID 0 and the one without
  // paths were dropped on entry.
  EXPECT_EQ(samples_->SessionCount(), 3u);
  const auto& m = r.pathsamples();
  // The names are eth0, wlan0 and lte0. The path with an empty name is left out even though its
  // state is 100.
  ASSERT_EQ(m.size(), 3u);
  const auto& eth = m.at("eth0");
  EXPECT_EQ(eth.nic(), "eth0");
  EXPECT_EQ(eth.rxpackets(), 11u);
  EXPECT_EQ(eth.txpackets(), 30u);
  EXPECT_EQ(eth.rxbytes(), 1100u);
  EXPECT_EQ(eth.txbytes(), 2200u);
  // The larger of 30 and 50. The ended session's 900 does not count.
  EXPECT_EQ(eth.rtt(), 50);
  EXPECT_FLOAT_EQ(eth.lost(), (0.5f * 20) / 30);
  // 5000 + 10 + 1 for received bytes, and 6000 + 20 + 2 for sent bytes below.
  EXPECT_EQ(eth.totalrxbytes(), 5011u);  // the ended session adds its totals only
  EXPECT_EQ(eth.totaltxbytes(), 6022u);
  EXPECT_EQ(eth.state(), 100);
  // 1100 bytes are 8800 bits, over 2 seconds 4400 bits per second.
  EXPECT_FLOAT_EQ(eth.rxrate(), 1100 * 8 / 2.0f);
  EXPECT_FLOAT_EQ(eth.txrate(), 2200 * 8 / 2.0f);
  const auto& wlan = m.at("wlan0");
  // State 30 is below the threshold of 60, so the interface is listed but keeps its defaults.
  EXPECT_EQ(wlan.state(), -2);
  EXPECT_EQ(wlan.rxpackets() + wlan.txpackets() + wlan.totalrxbytes(), 0u);
  EXPECT_EQ(wlan.lost(), 0.0f);
  EXPECT_EQ(wlan.rxrate(), 0.0f);
  const auto& lte = m.at("lte0");
  EXPECT_EQ(lte.txpackets(), 0u);
  EXPECT_EQ(lte.lost(), 0.7f * 0);  // no sent packets: the loss stays 0
}

// A taken port is reported as an error that names the address, and the failed start leaves the
// running service untouched.
TEST_F(ControlServiceTest, ASecondServiceOnTheSamePortFailsToListen) {
  ServiceDeps d;
  d.rules = &rules_;
  auto second = ControlService::Start("127.0.0.1:9199", d);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("127.0.0.1:9199"), std::string::npos);
  // The first one still answers.
  grpc::ClientContext ctx;
  mpcore::Response r;
  ASSERT_TRUE(stub_->heartbeat(&ctx, mpcore::HeartbeatRequest(), &r).ok());
  EXPECT_TRUE(r.isok());
}

// With a cap of 3, each of the three later sessions has to push one out. Session 3 goes before the
// older session 2 because ended sessions are preferred.
TEST(SampleStoreCap, EvictsEndedSessionsOldestFirst) {
  SampleStore store(1, 3);
  PathSample p{"eth0", 1, 1, 1, 1, 0, 1, 1, 1, 100};
  store.ReportSample({1, {{1, p}}, true});
  store.ReportSample({2, {{1, p}}, false});
  store.ReportSample({3, {{1, p}}, true});
  ASSERT_EQ(store.SessionCount(), 3u);
  store.ReportSample({4, {{1, p}}, false});  // evicts 1, the oldest ended
  ASSERT_EQ(store.SessionCount(), 3u);
  store.ReportSample({5, {{1, p}}, false});  // evicts 3
  store.ReportSample({6, {{1, p}}, false});  // no ended one left: evicts 2, the oldest
  EXPECT_EQ(store.SessionCount(), 3u);
  // Sessions 4, 5 and 6 remain, each with a total of 1.
  EXPECT_EQ(store.PathFlowStatistics().at("eth0").totalRxBytes, 3u);
}

// A reader sees every sample reported before its call, whether the store's own task or the
// reader takes it from the queue: none is held out of sight between the two.
TEST(SampleStoreCap, EverySampleReportedBeforeAReadIsCounted) {
  // The cap lies far above 3000, so no eviction can lower the count. Each read also empties the
  // queue, which keeps it from filling up and dropping a sample.
  SampleStore store(1, 100'000);
  PathSample p{"eth0", 1, 1, 1, 1, 0, 1, 1, 1, 100};
  for (uint64_t id = 1; id <= 3000; ++id) {
    store.ReportSample({id, {{1, p}}, false});
    // A sample taken from the queue but not yet stored would make the count one short here.
    ASSERT_EQ(store.SessionCount(), id);
  }
}

TEST(ModeNames, BothDirections) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {{0, "Global"},        {1, "Bonding"},  {2, "Redundant"},
               {3, "FastSwitching"}, {100, "Direct"}, {101, "T2ACC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccModeName(c.number), c.name);
    EXPECT_EQ(AccModeNumber(c.name), c.number);
  }
  // "Unspec" works in one direction: it names an unknown number, but as a name it gives -1 like
  // other unknown text.
  EXPECT_EQ(AccModeName(7), "Unspec");
  EXPECT_EQ(AccModeNumber("Unspec"), -1);
  EXPECT_EQ(AccModeNumber("bonding"), -1);
}

}  // namespace
}  // namespace mpcore::localgrpc
