/*
 * Calls the rule, business route, policy and bypass HTTP handlers directly by name, with no router
 * or socket in between, and checks status, body and what was stored. The rule store and the
 * business routes are the real classes, writing into a temporary directory made for each test. The
 * core link, the firewall, the callback store and the policy switch are fakes that record what
 * reaches them. A test sets up the fakes, sends a hand-made request through Call, then reads the
 * reply, the fakes and the stored state.
 */
#include "pkg/api/rule_endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/route/business/test/fake_firewall.h"
#include "pkg/rule/test/fake_core_client.h"
#include "pkg/utils/utils.h"

namespace pkg::api {
namespace {

namespace fs = std::filesystem;

// Keeps the acceleration events the handlers queue and counts their waits, so a test can tell a
// handler that only queued an event from one that also waited for it.
class FakeCallback final : public client::CallbackInterface {
 public:
  // Empty stands for no registration: the add handler queues an event only while this is set.
  std::string url;
  std::vector<model::MetricAccEvent> events;
  int waits = 0;
  common::Result<model::Callback> GetCallback() override { return model::Callback{.CallbackURL = url}; }
  client::QueuedEvent SetAccEvent(const model::MetricAccEvent& e, std::chrono::milliseconds) override {
    events.push_back(e);
    return {};
  }
  client::QueuedEvent SetPhyEvent(const model::MetricPhyEvent&, std::chrono::milliseconds) override { return {}; }
  common::Result<void> SetMetricProbeAddrs(const std::vector<std::string>&) override { return {}; }
  // Reports completion at once whatever the event or limit, so no test spends time here; the count
  // is the only trace.
  bool WaitFinished(const client::QueuedEvent&, std::chrono::milliseconds) override {
    ++waits;
    return true;
  }
  void SetMetricServiceRunning(bool) override {}
};

// Refuses a second enable but accepts a disable in either state. The refusal text matters, because
// PolicyRoutingSwitch expects it inside the handler's reply.
class FakePolicy final : public PolicyRouteSwitch {
 public:
  bool enabled = false;
  common::Result<void> EnablePolicyRoute() override {
    if (enabled) return common::Fail("PolicyRoute is enable,do nothing");
    enabled = true;
    return {};
  }
  common::Result<void> DisablePolicyRoute() override {
    enabled = false;
    return {};
  }
  bool Configured() override { return true; }
};

class RuleEndpointsTest : public ::testing::Test {
 protected:
  // Static because it runs as the initializer of dir_, before the other members exist. Process id
  // plus test name keeps test processes running side by side apart.
  static fs::path MakeDir() {
    fs::path d =
        fs::temp_directory_path() / ("pkg_rule_ep_" + std::to_string(getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id could have left files here, which the stores would
    // then load.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }
  void SetUp() override {
    // The directory is still empty here, so Load has to accept a missing rule file.
    ASSERT_TRUE(rules_.Load());
    ep_.Register(handlers_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one handler as a request would. An unregistered name throws std::out_of_range from at, so
  // a misspelt name fails the test instead of looking like an HTTP error.
  HttpResponse Call(const std::string& name, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.body = std::move(body);
    req.headers = std::move(headers);
    HttpResponse res;
    handlers_.at(name)(req, res);
    // A handler that succeeds may leave the status unset; 0 is turned into 200 so that tests
    // compare one value.
    if (res.status == 0) res.status = 200;
    return res;
  }
  // Reads the file from disk and not the store's memory. A missing file gives an empty string, so
  // comparing with "[]" also proves that the file exists.
  std::string RuleFile() {
    std::ifstream in(dir_ / "speed_mode_rules.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declaration order is initialization order: dir_ comes first because the stores build their
  // paths from it, and the fakes come before the objects that hold references to them.
  fs::path dir_ = MakeDir();
  std::shared_ptr<rule::testing::FakeCoreClient> core_ = std::make_shared<rule::testing::FakeCoreClient>();
  // Read by the lambda each time the store asks for its client, so a test can cut the link after
  // setup by clearing it.
  bool linked_ = true;
  rule::RuleStore rules_{(dir_ / "speed_mode_rules.json").string(),
                         [this]() -> std::shared_ptr<rule::CoreClient> { return linked_ ? core_ : nullptr; }};
  FakeCallback callback_;
  route::business::testing::FakeFirewall fw_;
  // The LAN address lookup fails on purpose, which keeps the tests independent of the machine's
  // network; adding, listing and deleting routes must work without it.
  route::business::BizRoutes routes_{
      route::business::BizRoutesOptions{
          .route_file = (dir_ / "biz_route.json").string(),
          .lock_file = (dir_ / "biz_route.lock").string(),
          .config =
              {.BizRouteFWMark = 256, .BizRouteFWMask = 65280, .BizRoutePrio = 1000, .BizRouteTable = 200},
          .lan_ip =
              [] { return common::Result<std::string>(common::Fail("strange system with no lan ip")); }},
      fw_};
  FakePolicy policy_;
  probe::ProbeBypass bypass_{fw_};
  // route_config_problem is left out, which means the route configuration is usable; the
  // missing-configuration test builds a second object that sets it.
  RuleEndpoints ep_{RuleEndpoints::Deps{
      .rules = rules_, .callback = callback_, .routes = routes_, .policy = policy_, .bypass = bypass_}};
  HandlerSet handlers_;
};

// An empty object and null are both refused as an empty payload. Rows with an empty message check
// the status only.
TEST_F(RuleEndpointsTest, AddRuleBadInputTable) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"empty object", "{}", 400, "{\"message\":\"payload is empty\"}\n"},
      {"null", "null", 400, "{\"message\":\"payload is empty\"}\n"},
      {"no body", "", 400, ""},
      {"wrong type", "{\"priority\":\"x\"}", 400, ""},
      {"array", "[1]", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("AddSpeedModeRules", c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(res.body, c.message);
    }
  }
  // Bad input must be refused before the core is called, not merely fail to be stored.
  EXPECT_TRUE(core_->calls.empty());
  EXPECT_EQ(RuleFile(), "[]");
}

TEST_F(RuleEndpointsTest, AddRuleWithoutLinkIs500AndStoresNothing) {
  linked_ = false;
  // A URL is set so that the missing event below is due to the failed add and not to a missing
  // registration.
  callback_.url = "http://127.0.0.1:1/cb";
  auto res = Call("AddSpeedModeRules", R"({"speedMode":2,"dstIP":"10.0.0.1"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"message\":\"grpc is not ready yet\"}\n");
  EXPECT_EQ(RuleFile(), "[]");
  EXPECT_TRUE(callback_.events.empty());
}

// isOK alone decides the outcome: an empty errMsg with isOK false must not pass for success.
TEST_F(RuleEndpointsTest, RefusalWithoutTextIsStillA500) {
  core_->rule_reply = rule::CoreResponse{.isOK = false, .errMsg = ""};
  auto res = Call("AddSpeedModeRules", R"({"speedMode":2,"dstIP":"10.0.0.1"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(RuleFile(), "[]");
}

TEST_F(RuleEndpointsTest, AddRuleSendsStoresAndQueuesEvent) {
  callback_.url = "http://127.0.0.1:1/cb";
  auto res = Call("AddSpeedModeRules", R"({"speedMode":2,"dstIP":"10.0.0.1"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  ASSERT_EQ(core_->calls.size(), 1u);
  EXPECT_EQ(core_->calls[0].name, "addRules");
  // The body names no priority, and the rule sent to the core carries 255. The stored list is
  // compared with a rule whose priority was left at the model's default.
  EXPECT_EQ(core_->calls[0].rules[0].key->priority, 255u);
  EXPECT_EQ(rules_.GetSpeedModeRuleList(),
            (std::vector<model::SpeedModeRule>{{.DstIP = "10.0.0.1", .SpeedMode = 2}}));
  model::SpeedModeRule r{.DstIP = "10.0.0.1", .SpeedMode = 2};
  ASSERT_EQ(callback_.events.size(), 1u);
  // The hash is taken over the rule's text form. AccPump keeps one hash per rule under each mode,
  // so the value must be reproducible from the rule for a later delete to find it.
  EXPECT_EQ(callback_.events[0], (model::MetricAccEvent{.Mode = "Bonding",
                                                        .Action = "add",
                                                        .Status = true,
                                                        .ModeHash = utils::GenerateHash(r.ToString())}));
  // A mode without a name gives the empty mode; no URL, no event.
  ASSERT_EQ(Call("AddSpeedModeRules", R"({"speedMode":9,"dstIP":"10.0.0.2"})").status, 200);
  EXPECT_EQ(callback_.events.back().Mode, "");
  callback_.url.clear();
  ASSERT_EQ(Call("AddSpeedModeRules", R"({"speedMode":1,"dstIP":"10.0.0.3"})").status, 200);
  // Two adds ran with a URL set and the third without, so the count stays at 2.
  EXPECT_EQ(callback_.events.size(), 2u);
}

// An unparsable All header is refused with 400; only then does the valid request clear the rules.
TEST_F(RuleEndpointsTest, DeleteAllWaitsForCallbackAndClears) {
  callback_.url = "http://127.0.0.1:1/cb";
  ASSERT_EQ(Call("AddSpeedModeRules", R"({"speedMode":2,"dstIP":"10.0.0.1"})").status, 200);
  auto bad = Call("DeleteSpeedModeRules", "", {{"All", "maybe"}});
  EXPECT_EQ(bad.status, 400);
  auto res = Call("DeleteSpeedModeRules", "", {{"All", "true"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(core_->calls.back().name, "delRules");
  // Delete-all reaches the core as delRules with an empty list, not as a list of each stored rule.
  EXPECT_TRUE(core_->calls.back().rules.empty());
  EXPECT_EQ(RuleFile(), "[]");
  EXPECT_EQ(callback_.events.back(), (model::MetricAccEvent{.Mode = "", .Action = "del_all"}));
  // One wait for the delete-all; neither the add nor the refused request waits. The real AccPump
  // reads the core's rules while it applies del_all, so that event has to be handled while those
  // rules still exist.
  EXPECT_EQ(callback_.waits, 1);
}

// A single address may be written with or without /32 and a single port as 80 or 80-80; both
// spellings must name the same rule. The delete pattern needs no speedMode.
TEST_F(RuleEndpointsTest, DeleteOneRuleMatchesNormalisedPattern) {
  ASSERT_EQ(
      Call("AddSpeedModeRules", R"({"priority":1,"srcIP":"10.0.0.1/32","srcPorts":"80-80","speedMode":2})")
          .status,
      200);
  ASSERT_EQ(Call("DeleteSpeedModeRules", R"({"priority":1,"srcIP":"10.0.0.1","srcPorts":"80"})").status, 200);
  EXPECT_TRUE(rules_.GetSpeedModeRuleList().empty());
  // An empty pattern without the All header is an error, so it cannot delete everything by
  // accident.
  EXPECT_EQ(Call("DeleteSpeedModeRules", "{}").status, 400);
}

// The list is the core's reply and not the local store: no rule is added here, yet one is
// returned.
TEST_F(RuleEndpointsTest, GetRulesComeFromCore) {
  EXPECT_EQ(Call("GetSpeedModeRules", "").status, 400);
  core_->get_reply = rule::CoreRulesReply{
      .response = rule::CoreResponse{true, ""},
      .rules = {rule::ToCoreRule(model::SpeedModeRule{.DstIP = "1.1.1.1", .SpeedMode = 4})}};
  auto res = Call("GetSpeedModeRules", "", {{"All", "true"}});
  ASSERT_EQ(res.status, 200);
  // The rule was built without a priority; 255 comes from ToCoreRule.
  EXPECT_EQ(res.body, R"([{"priority":255,"dstIP":"1.1.1.1","speedMode":4}])");
  core_->get_reply = rule::CoreRulesReply{.response = rule::CoreResponse{true, ""}, .rules = {}};
  // An empty list from the core is written as null, not [].
  EXPECT_EQ(Call("GetSpeedModeRules", "", {{"All", "true"}}).body, "null");
  core_->get_reply = rule::CoreRulesReply{.response = rule::CoreResponse{false, "not found"}, .rules = {}};
  auto nf = Call("GetSpeedModeRules", R"({"dstIP":"2.2.2.2"})");
  EXPECT_EQ(nf.status, 500);
  // The core's refusal text becomes the message of the 500 reply.
  EXPECT_EQ(nf.body, "{\"message\":\"not found\"}\n");
}

// This switch may be left out, but when present it must be true: false is refused just like an
// unparsable value.
TEST_F(RuleEndpointsTest, FlowStatisticsSwitchTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no header", {}, 200},
      {"twice", {{"All", "true"}, {"All", "true"}}, 200},
      {"false", {{"All", "false"}}, 400},
      {"garbled", {{"All", "yes please"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("GetPathFlowStatistics", "", c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(res.body.empty());
    }
  }
  linked_ = false;
  auto down = Call("GetPathFlowStatistics", "", {{"All", "true"}});
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "{\"message\":\"grpc is not ready yet\"}\n");
}

// The steps build on each other. A list that was not stored yet reads as null, while one emptied
// by a delete reads as [].
TEST_F(RuleEndpointsTest, BusinessRoutesAllAndBadInput) {
  EXPECT_EQ(Call("GetMPRoute", "").body, "null\n");
  // With All set to true the body is not parsed, and one tcp and one udp tuple without further
  // limits are stored.
  ASSERT_EQ(Call("AddMPRoute", "garbage ignored", {{"All", "true"}}).status, 200);
  EXPECT_EQ(Call("GetMPRoute", "").body, "[{\"protocol\":\"tcp\"},{\"protocol\":\"udp\"}]\n");
  EXPECT_EQ(Call("AddMPRoute", "not json").status, 400);
  EXPECT_EQ(Call("DeleteMPRoute", "").status, 400);                      // no switch
  EXPECT_EQ(Call("DeleteMPRoute", "", {{"All", "maybe"}}).status, 400);  // unparsable
  EXPECT_EQ(Call("DeleteMPRoute", "", {{"All", "false"}}).status, 400);  // no body
  // None of the refused requests above changed the two stored tuples.
  EXPECT_EQ(routes_.GetBizRoute()->size(), 2u);
  // All set to false falls back to the tuples in the body, so only udp goes.
  ASSERT_EQ(Call("DeleteMPRoute", R"([{"protocol":"udp"}])", {{"All", "false"}}).status, 200);
  EXPECT_EQ(Call("GetMPRoute", "").body, "[{\"protocol\":\"tcp\"}]\n");
  ASSERT_EQ(Call("DeleteMPRoute", "", {{"All", "true"}}).status, 200);
  EXPECT_EQ(Call("GetMPRoute", "").body, "[]\n");
}

// A request with a refused tuple is answered 400 naming each refused one, and nothing of it is
// stored; without a usable route configuration the answer names the file and keys instead.
TEST_F(RuleEndpointsTest, BusinessRoutesRefusedTuplesAndMissingConfig) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"icmp with ports", R"([{"protocol":"tcp"},{"protocol":"1","dstIP":"10.0.0.1","dstPorts":"80"}])", 400,
       "{\"message\":\"refused tuples: [1] ports need protocol tcp or udp\"}\n"},
      {"reversed range and bad address",
       R"([{"protocol":"udp","srcPorts":"90-80"},{"protocol":"tcp"},{"protocol":"tcp","dstIP":"10.0.0.300"}])", 400,
       "{\"message\":\"refused tuples: [0] start 90 \\u003e end 80; [2] dstdir invalid CIDR address: 10.0.0.300\"}\n"},
      {"wrong type", R"([{"protocol":6}])", 400, ""},
      {"not a list", R"({"protocol":"tcp"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("AddMPRoute", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
    EXPECT_FALSE(routes_.GetBizRoute().has_value());
  }

  // Shares the stores of the fixture and differs only in route_config_problem, so the 409 can come
  // from nothing else.
  RuleEndpoints unconfigured{RuleEndpoints::Deps{.rules = rules_,
                                                 .callback = callback_,
                                                 .routes = routes_,
                                                 .policy = policy_,
                                                 .bypass = bypass_,
                                                 .route_config_problem = "route configuration x lacks bizRouteFWMark"}};
  HandlerSet h;
  unconfigured.Register(h);
  HttpRequest req;
  req.body = R"([{"protocol":"tcp"}])";
  HttpResponse res;
  h.at("AddMPRoute")(req, res);
  // The body is valid, so the answer is 409 and not the 400 used for bad tuples.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"message\":\"route configuration x lacks bizRouteFWMark\"}\n");
  EXPECT_FALSE(routes_.GetBizRoute().has_value());
}

// One endpoint switches both ways by its enable header. Success is answered in plain text, failure
// as a JSON message that puts a prefix before the switch's own reason.
TEST_F(RuleEndpointsTest, PolicyRoutingSwitch) {
  EXPECT_EQ(Call("EnablePolicyRouting", "").status, 400);
  auto on = Call("EnablePolicyRouting", "", {{"enable", "true"}});
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "EnablePolicyRoute success");
  auto twice = Call("EnablePolicyRouting", "", {{"enable", "true"}});
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(twice.body, "{\"message\":\"EnablePolicyRoute fail : PolicyRoute is enable,do nothing\"}\n");
  EXPECT_EQ(Call("EnablePolicyRouting", "", {{"enable", "false"}}).body, "DisablePolicyRoute success");
}

TEST_F(RuleEndpointsTest, BypassTable) {
  // Creates the chain empty, so the final count covers only what the rows add.
  fw_.chains["mp_bypass_dispatch"];
  // The rows run in order on one chain. Port 0 counts as missing, and an empty rules array is read
  // as a single rule. An invalid item refuses a whole add batch but is merely skipped in a delete
  // batch, which then reports count 0 with 200.
  struct Case {
    const char* name;
    std::string handler;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"batch second item without port", "AddBypassRule",
       R"({"rules":[{"src_port_start":1,"src_port_end":2},{"src_port_start":0,"src_port_end":5}]})", 400,
       "{\"message\":\"rules[1]: src_port_start and src_port_end are required\"}\n"},
      {"empty rules falls to single", "AddBypassRule", R"({"rules":[]})", 400,
       "{\"message\":\"src_port_start and src_port_end are required\"}\n"},
      {"reversed", "AddBypassRule", R"({"src_port_start":9,"src_port_end":5})", 400,
       "{\"message\":\"src_port_start must be \\u003c= src_port_end\"}\n"},
      {"not json", "AddBypassRule", "{", 400, ""},
      {"single ok", "AddBypassRule", R"({"src_port_start":5,"src_port_end":9})", 200,
       "{\"message\":\"ok\"}\n"},
      {"batch ok", "AddBypassRule",
       R"({"rules":[{"src_port_start":1,"src_port_end":2,"protocol":"tcp"},{"src_port_start":3,"src_port_end":3}]})",
       200, "{\"count\":2,\"message\":\"ok\"}\n"},
      {"batch delete none valid", "DeleteBypassRule", R"({"rules":[{"src_port_start":0,"src_port_end":2}]})",
       200, "{\"count\":0,\"message\":\"ok\"}\n"},
      {"single delete", "DeleteBypassRule", R"({"src_port_start":5,"src_port_end":9})", 200,
       "{\"message\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call(c.handler, c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
    // Refusals must carry the JSON content type too, so this is checked for each row.
    EXPECT_EQ(*res.Header("Content-Type"), "application/json");
  }
  // The single add gives 1 rule, the batch makes it 3, the delete batch removes none and the
  // single delete takes 5-9 away, leaving the 2 from the batch.
  EXPECT_EQ(fw_.chains["mp_bypass_dispatch"].size(), 2u);
}

}  // namespace
}  // namespace pkg::api
