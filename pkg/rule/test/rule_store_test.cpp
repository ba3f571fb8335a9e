/*
 * Checks the rule store against a real file in a temp folder and against a scripted core client.
 * The file tests write a rule file, load it into a store, change the list and read the file back,
 * often through a second store, to show that memory and disk agree. The mapping tests need no
 * store and pin how rules and path samples are converted to and from the core's form. The last
 * tests script the core's replies and check the error text that reaches the caller.
 */
#include "pkg/rule/rule_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/rule/test/fake_core_client.h"

namespace pkg::rule {
namespace {

namespace fs = std::filesystem;
using model::SpeedModeRule;

// A missing file reads as an empty string, so comparing with "[]" also proves that the file was
// written.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RuleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's folder.
    // Anything left by an earlier run under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("pkg_rule_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "speed_mode_rules.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  RuleStore Connected() {
    // The store asks this function for its client, and the function hands out the fixture's fake_,
    // so a test can change the replies after the store is made.
    return RuleStore(file_, [this] { return fake_; });
  }

  fs::path dir_;
  std::string file_;
  std::shared_ptr<testing::FakeCoreClient> fake_ = std::make_shared<testing::FakeCoreClient>();
};

TEST_F(RuleStoreTest, FirstLoadCreatesEmptyFile) {
  RuleStore s = Connected();
  // A missing file is a successful load, not an error, and leaves a valid empty list on disk.
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(ReadFile(file_), "[]");
  EXPECT_TRUE(s.GetSpeedModeRuleList().empty());
}

TEST_F(RuleStoreTest, InvalidFileLeavesListEmptyWithError) {
  // Three different failures: text that is not JSON, JSON whose top level is an object instead of
  // an array, and an array whose rule has a priority of the wrong type.
  for (const char* text : {"{not json", "{\"a\":1}", "[{\"priority\":\"x\"}]"}) {
    SCOPED_TRACE(text);
    std::ofstream(file_) << text;
    RuleStore s = Connected();
    EXPECT_FALSE(s.Load());
    EXPECT_TRUE(s.GetSpeedModeRuleList().empty());
  }
}

TEST_F(RuleStoreTest, FileWithTooManyRulesIsRefused) {
  // One rule above the bound. RuleCountIsBounded loads a file with exactly kMaxSpeedModeRules, so
  // the two tests together fix the limit.
  std::vector<SpeedModeRule> many(kMaxSpeedModeRules + 1);
  std::ofstream(file_) << EncodeRuleFile(many);
  RuleStore s = Connected();
  EXPECT_FALSE(s.Load());
  EXPECT_TRUE(s.GetSpeedModeRuleList().empty());
}

TEST_F(RuleStoreTest, UpdateTable) {
  // Uses the short spellings on purpose, so that the cases with "/32" and "80-80" exercise the
  // normalising.
  const SpeedModeRule a{
      .Priority = 1, .SrcIP = "10.0.0.1", .Protocol = "tcp", .SrcPorts = "80", .SpeedMode = 2};
  struct Case {
    const char* name;
    std::vector<SpeedModeRule> stored;
    bool add;
    SpeedModeRule rule;
    std::vector<SpeedModeRule> expected;
  } cases[] = {
      {.name = "add appends", .stored = {}, .add = true, .rule = a, .expected = {a}},
      {.name = "re-add with another mode stores the new mode",
       .stored = {a},
       .add = true,
       .rule =
           SpeedModeRule{
               .Priority = 1, .SrcIP = "10.0.0.1/32", .Protocol = "tcp", .SrcPorts = "80-80", .SpeedMode = 4},
       .expected = {SpeedModeRule{
           .Priority = 1, .SrcIP = "10.0.0.1/32", .Protocol = "tcp", .SrcPorts = "80-80", .SpeedMode = 4}}},
      {.name = "all-empty pattern is stored",
       .stored = {a},
       .add = true,
       .rule = SpeedModeRule{.Priority = 3, .SpeedMode = 1},
       .expected = {a, SpeedModeRule{.Priority = 3, .SpeedMode = 1}}},
      {.name = "delete matches normalised address and ports",
       .stored = {SpeedModeRule{
           .Priority = 1, .SrcIP = "10.0.0.1/32", .Protocol = "tcp", .SrcPorts = "80-80"}},
       .add = false,
       .rule = a,
       .expected = {}},
      {.name = "delete of another priority keeps the list",
       .stored = {a},
       .add = false,
       .rule = SpeedModeRule{.Priority = 2, .SrcIP = "10.0.0.1", .Protocol = "tcp", .SrcPorts = "80"},
       .expected = {a}},
      {.name = "delete of another protocol keeps the list",
       .stored = {a},
       .add = false,
       .rule = SpeedModeRule{.Priority = 1, .SrcIP = "10.0.0.1", .Protocol = "udp", .SrcPorts = "80"},
       .expected = {a}},
      {.name = "delete with all-empty pattern empties the list",
       .stored = {a, SpeedModeRule{.Priority = 9, .DstIP = "1.1.1.1"}},
       .add = false,
       .rule = SpeedModeRule{},
       .expected = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the file, so nothing carries over from the case before.
    std::ofstream(file_, std::ios::trunc) << EncodeRuleFile(c.stored);
    RuleStore s = Connected();
    ASSERT_TRUE(s.Load());
    ASSERT_TRUE(s.UpdateSpeedModeRuleList(c.add, c.rule));
    EXPECT_EQ(s.GetSpeedModeRuleList(), c.expected);
    // A second store sees only the file, which proves that the update was saved and not just kept
    // in memory.
    RuleStore reread = Connected();
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.GetSpeedModeRuleList(), c.expected);
  }
}

TEST_F(RuleStoreTest, FileIsIndentedWithEscapes) {
  RuleStore s = Connected();
  ASSERT_TRUE(s.Load());
  ASSERT_TRUE(
      s.UpdateSpeedModeRuleList(true, SpeedModeRule{.Priority = 1, .DstIP = "<a&b>", .SpeedMode = 2}));
  std::string text = ReadFile(file_);
  EXPECT_NE(text.find("[\n  {\n    \"priority\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << text;
  // Clearing rewrites the file as well as the list.
  s.ClearSpeedModeRuleList();
  EXPECT_EQ(ReadFile(file_), "[]");
}

TEST_F(RuleStoreTest, RuleCountIsBounded) {
  std::vector<SpeedModeRule> many;
  // Priorities run from 1 to kMaxSpeedModeRules, so no two rules match each other and the list is
  // exactly full.
  for (size_t i = 0; i < kMaxSpeedModeRules; ++i) many.push_back({.Priority = static_cast<int32_t>(i + 1)});
  std::ofstream(file_) << EncodeRuleFile(many);
  RuleStore s = Connected();
  ASSERT_TRUE(s.Load());
  // The DstIP makes this rule differ from each stored one whatever the bound is, so it needs a
  // free place.
  SpeedModeRule extra{.Priority = 5000, .DstIP = "1.2.3.4"};
  EXPECT_FALSE(s.CheckRoom(extra));
  EXPECT_FALSE(s.UpdateSpeedModeRuleList(true, extra));
  EXPECT_EQ(s.GetSpeedModeRuleList().size(), kMaxSpeedModeRules);
  // The mode plays no part in matching, so this rule takes the place of the stored priority 1 and
  // fits even in a full list.
  EXPECT_TRUE(s.CheckRoom(SpeedModeRule{.Priority = 1, .SpeedMode = 3}));  // replaces a stored one
}

TEST(RuleMapping, PriorityZeroGoesOutAs255) {
  SpeedModeRule r{.Priority = 0,
                  .SrcIP = "a",
                  .DstIP = "b",
                  .Protocol = "udp",
                  .SrcPorts = "1",
                  .DstPorts = "2-3",
                  .SpeedMode = 3};
  CoreRule c = ToCoreRule(r);
  ASSERT_TRUE(c.key);
  // Priority 0 is sent to the core as 255. The way back does not undo this, so the round trip
  // gives 255 and the test resets it to 0 before comparing the other fields.
  EXPECT_EQ(c.key->priority, 255u);
  EXPECT_EQ(c.type, 0);
  EXPECT_EQ(c.action, 3);
  EXPECT_FALSE(c.bypass);
  EXPECT_EQ((CoreRuleMatch{255, "a", "b", "1", "2-3", "udp"}), *c.key);
  SpeedModeRule back = FromCoreRule(c);
  EXPECT_EQ(back.Priority, 255);
  back.Priority = 0;
  EXPECT_EQ(back, r);
  // A core rule without a key has no pattern to copy; only its action survives, as the speed mode.
  EXPECT_EQ(FromCoreRule(CoreRule{.type = 1, .key = std::nullopt, .action = 2}),
            (SpeedModeRule{.SpeedMode = 2}));
}

// The state decides whether the measured values count. At 59 the sample is overridden with loss
// 1.0 and rtt -1, the same result as for no sample at all. At 60 the loss is kept, and an rtt of 0
// becomes 1000 while 30 stays 30. At 61 an rtt of 0 is passed on as 0.
TEST(RuleMapping, PathSampleTable) {
  struct Case {
    const char* name;
    std::optional<CorePathSample> in;
    float lost;
    int64_t rtt;
  } cases[] = {
      {"state 59", CorePathSample{.lost = 0.2f, .rtt = 30, .state = 59}, 1.0f, -1},
      {"state 60 rtt 0", CorePathSample{.lost = 0.2f, .rtt = 0, .state = 60}, 0.2f, 1000},
      {"state 60 rtt 30", CorePathSample{.lost = 0.2f, .rtt = 30, .state = 60}, 0.2f, 30},
      {"state 61 rtt 0", CorePathSample{.lost = 0.0f, .rtt = 0, .state = 61}, 0.0f, 0},
      {"missing sample", std::nullopt, 1.0f, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = FromPathSample(c.in);
    EXPECT_EQ(p.Lost, c.lost);
    EXPECT_EQ(p.Rtt, c.rtt);
  }
  // The four counters and rates have different values, so a mix-up of received and sent fields
  // would show.
  auto p = FromPathSample(CorePathSample{
      .nic = "eth0", .totalRxBytes = 1, .totalTxBytes = 2, .rxRate = 3, .txRate = 4, .state = 70});
  EXPECT_EQ(p.Interface, "eth0");
  EXPECT_EQ(p.TotalReceivedBytes, 1u);
  EXPECT_EQ(p.TotalSendBytes, 2u);
  EXPECT_EQ(p.ReceivedRate, 3.0f);
  EXPECT_EQ(p.SendRate, 4.0f);
  EXPECT_EQ(p.State, 70);
}

TEST_F(RuleStoreTest, CoreCallsWithoutLinkFailNotReady) {
  // A null client stands for a core that is not connected. Loading still works, because it needs
  // only the file.
  RuleStore s(file_, [] { return std::shared_ptr<CoreClient>(); });
  ASSERT_TRUE(s.Load());
  auto a = s.AddSpeedModeRules({SpeedModeRule{.DstIP = "10.0.0.1", .SpeedMode = 2}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), kNotReady);
  EXPECT_EQ(s.DeleteSpeedModeRules({}).error().message(), kNotReady);
  EXPECT_EQ(s.GetSpeedModeRules({}).error().message(), kNotReady);
  EXPECT_EQ(s.GetPathFlowStatistics().error().message(), kNotReady);
}

// The core's or the transport's own text is passed on when there is one. When it is empty, a text
// is built from the name of the call, so a caller does not get a failure with a blank message.
TEST_F(RuleStoreTest, EveryCoreFailureHasText) {
  struct Case {
    const char* name;
    common::Result<CoreResponse> reply;
    std::string expected;  // empty: success
  } cases[] = {
      {"accepted", CoreResponse{true, ""}, ""},
      {"refused with text", CoreResponse{false, "bad rule"}, "bad rule"},
      {"refused without text", CoreResponse{false, ""}, "addRules refused by mp-strandway"},
      {"no reply", common::Fail("addRules: deadline exceeded"), "addRules: deadline exceeded"},
      {"no reply, empty text", common::Fail(""), "addRules failed without a reply"},
  };
  RuleStore s = Connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One store serves all cases; only the scripted reply changes between them.
    fake_->rule_reply = c.reply;
    auto r = s.AddSpeedModeRules({SpeedModeRule{.DstIP = "1.1.1.1"}});
    if (c.expected.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

TEST_F(RuleStoreTest, GetRulesMapsReplyAndFailures) {
  RuleStore s = Connected();
  fake_->get_reply = CoreRulesReply{.response = CoreResponse{true, ""},
                                    .rules = {ToCoreRule(SpeedModeRule{.DstIP = "1.1.1.1", .SpeedMode = 2})}};
  auto got = s.GetSpeedModeRules({SpeedModeRule{.DstIP = "1.1.1.1"}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The scripted rule sets no priority, so ToCoreRule made it 255 and that is what the caller gets
  // back.
  EXPECT_EQ((*got)[0], (SpeedModeRule{.Priority = 255, .DstIP = "1.1.1.1", .SpeedMode = 2}));
  ASSERT_EQ(fake_->calls.back().name, "getRules");
  // Shows that the filter rule was handed on to the core.
  EXPECT_EQ(fake_->calls.back().rules.size(), 1u);

  fake_->get_reply = CoreRulesReply{.response = CoreResponse{false, "not found"}, .rules = {}};
  EXPECT_EQ(s.GetSpeedModeRules({}).error().message(), "not found");
  // A reply without a response part counts as a failure too, and must still carry some text.
  fake_->get_reply = CoreRulesReply{.response = std::nullopt, .rules = {}};
  EXPECT_FALSE(s.GetSpeedModeRules({}).error().message().empty());
}

}  // namespace
}  // namespace pkg::rule
