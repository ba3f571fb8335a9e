/*
 * Runs the control link against a fake core service and checks what reaches the core, the callback
 * component and the customer URL. The fixture joins a real RuleStore and ControlLink to the fake,
 * with recorders in place of the callback component, the service stop and the HTTP post; one test
 * uses the real callback store and its pumps instead. The link works on its own threads, so a test
 * waits on the fake's call log before it checks anything. What those threads record is guarded by
 * a mutex or is atomic.
 */
#include "pkg/rule/control_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "pkg/callback/callback_store.h"
#include "pkg/rule/test/fake_mpcore_service.h"
#include "pkg/utils/utils.h"

namespace pkg::rule {
namespace {

namespace fs = std::filesystem;

// Records queued events instead of sending them. The link's threads append while the test reads,
// so both sides take `mu` for the two vectors.
class RecordingCallback final : public client::CallbackInterface {
 public:
  // GetCallback reads this without the lock, so a test sets it before StartLink. Left empty, it
  // makes the link queue no metric state.
  std::string url;
  std::mutex mu;
  std::vector<model::MetricAccEvent> acc;
  std::vector<model::MetricPhyEvent> phy;
  common::Result<model::Callback> GetCallback() override { return model::Callback{.CallbackURL = url}; }
  client::QueuedEvent SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds) override {
    std::lock_guard l(mu);
    acc.push_back(e);
    return {};
  }
  client::QueuedEvent SetPhyEvent(const model::MetricPhyEvent& e, std::chrono::milliseconds) override {
    std::lock_guard l(mu);
    phy.push_back(e);
    return {};
  }
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>&) override { return {}; }
  // Reports every event as finished at once, so code that waits for a queued event is not delayed.
  bool WaitFinished(const client::QueuedEvent&, std::chrono::milliseconds) override { return true; }
  void SetMetricServiceRunning(bool) override {}
};

class ControlLinkTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart; removing the directory first clears what an
  // earlier run with the same id left behind.
  static fs::path MakeDir() {
    fs::path d =
        fs::temp_directory_path() / ("pkg_link_" + std::to_string(getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }
  void SetUp() override { target_ = fake_.Start(); }
  // The link stops first because its threads use the fake, the store and the callback. link_ is
  // null when StartLink did not get as far as creating it.
  void TearDown() override {
    if (link_) link_->Stop();
    fake_.Shutdown();
    fs::remove_all(dir_);
  }
  void StartLink(const std::string& rules_json) {
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it.
    std::ofstream(dir_ / "speed_mode_rules.json") << rules_json;
    // Store and link need each other. The getter looks at link_ on each call, so the store can be
    // built first and sees no connection until the link exists.
    store_ = std::make_unique<RuleStore>((dir_ / "speed_mode_rules.json").string(),
                                         [this] { return link_ ? link_->Client() : nullptr; });
    ASSERT_TRUE(store_->Load());
    ControlLinkOptions o{.target = target_};
    // Short periods keep the tests fast. redial_pause keeps its 200 ms default, which
    // FailedHeartbeatRedialsAfterPause measures.
    o.heartbeat = std::chrono::milliseconds(50);
    o.reader_pause = std::chrono::milliseconds(10);
    o.call_timeout = std::chrono::milliseconds(500);
    link_ = std::make_unique<ControlLink>(
        o, ControlLinkDeps{
               .rules = *store_,
               .callback = callback_,
               .acc_running = [] { return false; },
               .client_mode =
                   [] {
                     return std::pair<std::string, int32_t>{"Bonding", 2};
                   },
               .stop_service = [this]() -> common::Result<void> {
                 // Runs on a thread of the link, hence the atomic counter; the post below takes
                 // post_mu_ for the same reason.
                 ++stops_;
                 return {};
               },
               .post = [this](const std::string& url, const std::string& body) -> common::Result<void> {
                 std::lock_guard l(post_mu_);
                 posts_.emplace_back(url, body);
                 return {};
               }});
    link_->Start();
  }
  // Returns a function that counts the logged calls of one name. The name is captured by value
  // because the function outlives the argument.
  static auto Count(const std::string& name) {
    return [name](const std::vector<testing::FakeMpCoreService::Call>& calls) {
      return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == name; });
    };
  }

  fs::path dir_ = MakeDir();
  testing::FakeMpCoreService fake_;
  std::string target_;
  RecordingCallback callback_;
  std::unique_ptr<RuleStore> store_;
  // Declared after store_ and callback_, so it is destroyed before them; the link holds references
  // to both.
  std::unique_ptr<ControlLink> link_;
  std::atomic<int> stops_{0};
  std::mutex post_mu_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

TEST_F(ControlLinkTest, ConnectReplaysRulesStartsAndQueuesMetricState) {
  callback_.url = "http://127.0.0.1:1/cb";
  // The two rules cover both sides of the priority mapping: 0 must arrive as 255 and 3 unchanged.
  StartLink(R"([{"priority":0,"dstIP":"10.0.0.1","speedMode":2},{"priority":3,"srcIP":"a","speedMode":4}])");
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("startAcc")(calls) >= 1; }));
  auto calls = fake_.Calls();
  ASSERT_GE(calls.size(), 2u);
  // Checked by position: the stored rules have to be in the core before acceleration starts.
  EXPECT_EQ(calls[0].name, "addRules");
  ASSERT_EQ(calls[0].rules.rules_size(), 2);
  EXPECT_EQ(calls[0].rules.rules(0).key().priority(), 255u);
  EXPECT_EQ(calls[0].rules.rules(0).key().dstipcidr(), "10.0.0.1");
  EXPECT_EQ(calls[0].rules.rules(0).action(), mpcore::Bonding);
  EXPECT_EQ(calls[0].rules.rules(1).key().priority(), 3u);
  EXPECT_EQ(calls[1].name, "startAcc");
  // The metric state is queued before the first heartbeat, so once one is logged the recorded
  // events of this connect are complete.
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("heartbeat")(calls) >= 1; }));
  std::lock_guard l(callback_.mu);
  ASSERT_EQ(callback_.acc.size(), 3u);
  // The expected hash comes from a rule that carries nothing but the mode number 2 from
  // client_mode, so a link that hashed further fields would fail here.
  EXPECT_EQ(callback_.acc[0], (model::MetricAccEvent{.Mode = "Bonding",
                                                     .Action = "add",
                                                     .Status = true,
                                                     .ModeHash = utils::GenerateHash(
                                                         model::SpeedModeRule{.SpeedMode = 2}.ToString())}));
  EXPECT_EQ(callback_.acc[1].Mode, "Bonding");
  EXPECT_EQ(callback_.acc[2].Mode, "Redundant");
  // The link queues a single "start" event and names no interfaces itself; the pump test below
  // covers how they are found and sent.
  ASSERT_EQ(callback_.phy.size(), 1u);
  EXPECT_EQ(callback_.phy[0].Action, "start");
}

// The link with the real callback component and its two pumps: the core hears the client mode
// and then the interfaces, master first.
TEST(ControlLinkWithPumps, ConnectSendsClientModeAndInterfacesMasterFirst) {
  fs::path dir = fs::temp_directory_path() / ("pkg_link_pumps_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "mp_callback.json") << R"({"callback_url":"http://127.0.0.1:1/cb"})";
  std::ofstream(dir / "speed_mode_rules.json") << "[]";
  testing::FakeMpCoreService fake;
  const std::string target = fake.Start();
  // Declared before the pumps, whose functions capture it by reference. It is still null here and
  // must be filled before the pumps start, since they call through it without a check.
  std::unique_ptr<ControlLink> link;
  callback::CallbackStore store({.file = (dir / "mp_callback.json").string()});
  callback::AccPump acc(
      {.set_mode = [&link](const std::string& m, bool on) { return link->SetMetricAccEvent(m, on); },
       .core_rules =
           [] {
             return common::Result<std::vector<model::SpeedModeRule>>(std::vector<model::SpeedModeRule>{});
           },
       .client_mode = [] { return std::string("Bonding"); },
       .tries = 3,
       .retry = std::chrono::milliseconds(10)});
  callback::PhyPump phy(
      {.send =
           [&link](const model::MetricPhyEvent& e) {
             return link->SetMetricPhyEvent(e.IsMaster, e.IfName, e.Status, e.IP, e.NetworkType);
           },
       .interfaces =
           [] {
             // wan0 is listed first, yet wan1 is expected first as master, so the test fails if
             // the list order is simply passed on.
             return common::Result<std::vector<std::string>>(std::vector<std::string>{"wan0:2", "wan1:1"});
           },
       .ip_of =
           [](const std::string& n) {
             return common::Result<std::string>(n == "wan0" ? "192.0.2.10" : "198.51.100.7");
           },
       .link_up = [](const std::string&) { return true; },
       .master = [&store] { return store.GetMasterInterface(); },
       .tries = 3,
       .retry = std::chrono::milliseconds(10)});
  // The pumps are attached before the link starts, because the link queues its events on the store
  // as soon as it connects.
  store.AttachAccPump(&acc);
  store.AttachPhyPump(&phy);
  RuleStore rules((dir / "speed_mode_rules.json").string(),
                  [&link] { return link ? link->Client() : nullptr; });
  ASSERT_TRUE(rules.Load());
  ControlLinkOptions o{.target = target};
  o.heartbeat = std::chrono::milliseconds(50);
  o.reader_pause = std::chrono::milliseconds(10);
  o.call_timeout = std::chrono::milliseconds(2000);
  link = std::make_unique<ControlLink>(
      o, ControlLinkDeps{
             .rules = rules,
             .callback = store,
             .acc_running = [] { return false; },
             .client_mode =
                 [] {
                   return std::pair<std::string, int32_t>{"Bonding", 2};
                 },
             .stop_service = []() -> common::Result<void> { return {}; },
             .post = [](const std::string&, const std::string&) -> common::Result<void> { return {}; }});
  acc.Start();
  phy.Start();
  link->Start();
  // Two interface events and one mode event are awaited separately, as either pump may finish
  // first.
  ASSERT_TRUE(fake.WaitFor([](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& c) { return c.name == "setMetricPhyEvent"; }) >= 2;
  }));
  ASSERT_TRUE(fake.WaitFor([](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& c) { return c.name == "setMetricAccEvent"; }) >= 1;
  }));
  // The two pumps run independently: each keeps its own order.
  std::vector<std::string> modes, interfaces;
  // Splits one snapshot of the log by kind, so the order inside each kind is tested and the order
  // between the kinds is left open.
  for (const auto& c : fake.Calls()) {
    if (c.name == "setMetricAccEvent") modes.push_back(c.acc.mode() + (c.acc.status() ? " on" : " off"));
    if (c.name == "setMetricPhyEvent") {
      interfaces.push_back(c.phy.ifname() + (c.phy.ismaster() ? " master " : " ") + c.phy.ip());
    }
  }
  // Compares the whole list, so an extra or repeated mode event in the snapshot fails as well.
  EXPECT_EQ(modes, (std::vector<std::string>{"Bonding on"}));
  EXPECT_EQ(interfaces, (std::vector<std::string>{"wan1 master 198.51.100.7", "wan0 192.0.2.10"}));
  // The link goes first so that it queues nothing more. Its object stays alive until after the
  // pumps, so a late pump call still has a target and gets an error.
  link->Stop();
  acc.Stop();
  phy.Stop();
  fake.Shutdown();
  fs::remove_all(dir);
}

TEST_F(ControlLinkTest, NoCallbackUrlQueuesNothing) {
  StartLink("[]");
  // Queuing comes before the heartbeat in the connect sequence, so empty vectors after this wait
  // mean skipped, not late.
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("heartbeat")(calls) >= 1; }));
  std::lock_guard l(callback_.mu);
  EXPECT_TRUE(callback_.acc.empty());
  EXPECT_TRUE(callback_.phy.empty());
}

TEST_F(ControlLinkTest, FailedHeartbeatRedialsAfterPause) {
  StartLink("[]");
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("heartbeat")(calls) >= 1; }));
  // Taken before the heartbeat is made to fail, so the measured span contains the whole pause.
  // Only a lower bound is checked, which a slow machine cannot break.
  auto before = std::chrono::steady_clock::now();
  fake_.SetHeartbeatOk(false);
  // The log keeps the calls of both connections, and a connection asks for the start once, so a
  // second startAcc shows a full reconnect.
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("startAcc")(calls) >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  fake_.SetHeartbeatOk(true);
}

TEST_F(ControlLinkTest, EnableAndMandatoryDisableEvents) {
  callback_.url = "http://127.0.0.1:1/cb";
  StartLink("[]");
  // RecordingCallback sends nothing to the core, so the setMetricAccEvent calls counted below come
  // from the two event readers alone.
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("heartbeat")(calls) >= 1; }));
  mpcore::EnableAccEvent en;
  en.set_accmode("Redundant");
  fake_.PushEnable(en);
  // The two events travel on separate streams with a reader thread each. Waiting here before the
  // disable is pushed is what fixes the order of sent[0] and sent[1].
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("setMetricAccEvent")(calls) >= 1; }));
  mpcore::DisableAccEvent dis;
  dis.set_accmode("Bonding");
  dis.set_mandatory(true);
  dis.set_code(7);
  dis.set_reason("x");
  fake_.PushDisable(dis);
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("setMetricAccEvent")(calls) >= 2; }));
  auto calls = fake_.Calls();
  std::vector<mpcore::MetricAccEvent> sent;
  for (const auto& c : calls) {
    if (c.name == "setMetricAccEvent") sent.push_back(c.acc);
  }
  EXPECT_EQ(sent[0].mode(), "Redundant");
  EXPECT_TRUE(sent[0].status());
  EXPECT_EQ(sent[1].mode(), "Bonding");
  EXPECT_FALSE(sent[1].status());
  // The post follows the stop on the reader's thread; stop the link to join it.
  link_->Stop();
  EXPECT_EQ(stops_.load(), 1);
  std::lock_guard l(post_mu_);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "http://127.0.0.1:1/cb");
  // Compares the exact text, so the key order and the compact form are part of what is tested.
  EXPECT_EQ(posts_[0].second, R"({"acc_mode":"Bonding","mandatory":true,"code":7,"reason":"x"})");
}

TEST_F(ControlLinkTest, DisableWithoutLinkOrUrl) {
  StartLink("[]");
  link_->Stop();
  // With the link stopped there is no connection, so switching the mode off in the core fails and
  // the call ends there, before the service stop and the post.
  auto r = link_->DisableAcc(AccEvent{.accMode = "Bonding", .mandatory = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotReady);
  // A non-mandatory event skips the core and the stop, so it gets as far as the URL, which this
  // test left empty.
  auto no_url = link_->DisableAcc(AccEvent{.accMode = "Bonding", .mandatory = false});
  ASSERT_FALSE(no_url);
  EXPECT_NE(no_url.error().message().find("callback url is empty"), std::string::npos);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_TRUE(posts_.empty());
}

TEST_F(ControlLinkTest, SilentCoreGivesDeadlineErrorWithText) {
  StartLink("[]");
  ASSERT_TRUE(fake_.WaitFor([](const auto& calls) { return Count("heartbeat")(calls) >= 1; }));
  // Set only after a heartbeat, so the connect itself is not held up. The call then ends through
  // the 500 ms call_timeout, and its text must name the call.
  fake_.hang_add_rules = true;
  auto r = store_->AddSpeedModeRules({model::SpeedModeRule{.DstIP = "1.1.1.1"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("addRules"), std::string::npos) << r.error().message();
  fake_.hang_add_rules = false;
  // A refusal without text: Judge has to supply its own, so the caller never gets an empty
  // message.
  fake_.rule_reply.set_isok(false);
  fake_.rule_reply.set_errmsg("");
  auto refused = store_->AddSpeedModeRules({model::SpeedModeRule{.DstIP = "1.1.1.1"}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());
}

}  // namespace
}  // namespace pkg::rule
