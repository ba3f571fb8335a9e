/*
 * Checks the component's log functions at their three outlets: a test writer that collects lines
 * in memory, the process logger writing to a file, and the event feed. The fixture installs the
 * writer before each test and removes it afterwards, because the writer and the stack switch are
 * global. Written lines start at info level, whereas the feed carries debug events too. The last
 * test covers the feed's underlying Observable alone, with its closing rules.
 */
#include "tunstack/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace tunstack::log {
namespace {

struct Line {
  Level level;
  std::string text;
  bool operator==(const Line&) const = default;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer keeps a pointer to this fixture, so TearDown has to take it out before the
    // fixture is destroyed.
    SetWriterForTest([this](Level l, std::string_view t) { lines_.push_back({l, std::string(t)}); });
    EnableStackLog(true);
  }
  void TearDown() override {
    SetWriterForTest({});
    // One test switches the stack lines off; this keeps that from reaching the next test.
    EnableStackLog(true);
  }
  std::vector<Line> lines_;
};

TEST_F(LogTest, LevelNamesAndParsing) {
  struct Case {
    uint32_t value;
    const char* text;
  } names[] = {{0, "silent"}, {1, "error"}, {2, "warning"},
               {3, "info"},   {4, "debug"}, {7, "not a valid level 7"}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LevelText(static_cast<Level>(c.value)), c.text);
  }
  struct ParseCase {
    const char* text;
    // No value means that parsing must fail. Case does not matter, but the whole name is needed,
    // so "warn" is refused.
    std::optional<Level> want;
  } parses[] = {{"WARNING", Level::kWarning}, {"debug", Level::kDebug}, {"Silent", Level::kSilent},
                {"fatal", std::nullopt},      {"", std::nullopt},       {"warn", std::nullopt}};
  for (const auto& c : parses) {
    SCOPED_TRACE(c.text);
    auto r = ParseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // The error must quote the rejected text, which for empty input means a bare pair of quotes.
      EXPECT_NE(r.error().message().find(std::string("\"") + c.text + "\""), std::string::npos)
          << r.error().message();
    }
  }
}

TEST_F(LogTest, ComponentLinesAtInfoAndAbove) {
  Debugf("[TCP] copy data for {}: {}", "origin->remote", "EOF");
  Infof("[TCP] {} <-> {}", "10.0.0.2:5000", "192.0.2.1:80");
  Warnf("[UDP] dial {}: {}", "192.0.2.1:53", "not supported");
  EXPECT_EQ(lines_, (std::vector<Line>{
                        {Level::kInfo, "[TCP] 10.0.0.2:5000 <-> 192.0.2.1:80"},
                        {Level::kWarning, "[UDP] dial 192.0.2.1:53: not supported"},
                    }));
}

TEST_F(LogTest, StackLinesArePrefixedAndCanBeSwitchedOff) {
  Emit(StackLevel::kWarning, "x");
  Emit(StackLevel::kInfo, "forward tcp request");
  Emit(StackLevel::kDebug, "never");
  // Silences only what comes through Emit; the component's own Infof line is still written.
  EnableStackLog(false);
  Emit(StackLevel::kWarning, "gone");
  Infof("own line");
  EXPECT_EQ(lines_, (std::vector<Line>{
                        {Level::kWarning, "[STACK] x"},
                        {Level::kInfo, "[STACK] forward tcp request"},
                        {Level::kInfo, "own line"},
                    }));
}

TEST(LogCallerTest, WrittenLinesNameTheirCallerAtTheirLevel) {
  // Through the process logger (no test writer): each line names the file and line of the call.
  const auto path = std::filesystem::temp_directory_path() / ("tunstack-log-" + std::to_string(::getpid()) + ".log");
  ::common::log::Options o;
  o.file_path = path.string();
  // The process logger would let debug lines through, so the missing Debugf line shows that the
  // component's own level held it back.
  o.level = ::common::log::Level::kDebug;
  ASSERT_TRUE(::common::log::Init(o).has_value());
  // The calls below are expected at first, first + 1, first + 2 and first + 3. Keep this line
  // directly above them and put nothing in between, or the expected line numbers no longer match.
  const int first = __LINE__ + 1;
  Warnf("[UDP] dial {}: {}", "192.0.2.1:53", "not supported");
  Infof("[TCP] {} <-> {}", "10.0.0.2:5000", "192.0.2.1:80");
  Emit(StackLevel::kWarning, "x");
  Emit(StackLevel::kInfo, "forward tcp request");
  Debugf("never written: the component's level is info");
  ::common::log::Flush();
  ASSERT_TRUE(::common::log::Init({}).has_value());
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Removed before the first assertion on its content, since a failed ASSERT leaves the test at
  // once and the file would stay behind.
  std::filesystem::remove(path);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"[warning] log_test.cpp:" + std::to_string(first), "[UDP] dial 192.0.2.1:53: not supported"},
      {"[info] log_test.cpp:" + std::to_string(first + 1), "[TCP] 10.0.0.2:5000 <-> 192.0.2.1:80"},
      {"[warning] log_test.cpp:" + std::to_string(first + 2), "[STACK] x"},
      {"[info] log_test.cpp:" + std::to_string(first + 3), "[STACK] forward tcp request"},
  };
  ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The added space ends the line number, so that 83 does not match 835.
    EXPECT_NE(lines[i].find(want[i].first + " "), std::string::npos);
    EXPECT_EQ(lines[i].substr(lines[i].size() - want[i].second.size()), want[i].second);
  }
}

TEST_F(LogTest, EventFeedSeesEveryCallAndNeverWaits) {
  // With no subscriber a call returns at once; a subscriber sees debug events too.
  Debugf("before");
  // Room for two events. "before" was sent earlier and is not replayed, so the first event popped
  // is "one".
  auto [id, sub] = Events().Subscribe(2);
  Debugf("one");
  Infof("two");
  Warnf("three");  // buffer full: dropped for this subscriber, still written
  auto a = sub->TryPop();
  auto b = sub->TryPop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message, "one");
  EXPECT_EQ(a->level, Level::kDebug);
  EXPECT_EQ(b->message, "two");
  EXPECT_FALSE(sub->TryPop());
  EXPECT_EQ(sub->Dropped(), 1u);
  Events().Unsubscribe(id);
  EXPECT_TRUE(sub->Closed());
  // Only "two" and "three" were written: the debug calls went to the feed alone, and the full
  // buffer did not stop "three" from being written.
  EXPECT_EQ(lines_.size(), 2u);
}

TEST(ObservableTest, CloseClosesEverySubscriberOnce) {
  common::observable::Observable<int> feed;
  auto [id1, s1] = feed.Subscribe(4);
  auto [id2, s2] = feed.Subscribe(4);
  feed.Publish(1);
  feed.Close();
  feed.Publish(2);
  feed.Close();
  EXPECT_TRUE(s1->Closed());
  EXPECT_TRUE(s2->Closed());
  // An event published before the close can still be popped afterwards, while the 2 published
  // after it never arrives.
  EXPECT_EQ(s1->TryPop(), 1);
  EXPECT_FALSE(s1->TryPop());
  // Subscribing to a closed feed still returns a subscriber, but one that is already closed and is
  // not counted.
  auto [id3, s3] = feed.Subscribe();
  EXPECT_TRUE(s3->Closed());
  EXPECT_EQ(feed.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace tunstack::log
