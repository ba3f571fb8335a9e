/*
 * Follows a report from the bounded queue through the report loop to a sender, and checks the line
 * format and the conversion of statistics to milliseconds. The loop runs on the test's own thread,
 * so the queue is closed first: the loop then drains what is left and returns.
 */
#include "mpcore/speedtest/report_queue.h"

#include <gtest/gtest.h>


namespace mpcore::speedtest {
namespace {

class RecordingSender final : public MonitorReportSender {
 public:
  std::vector<std::string> lines;
  common::Result<void> Report(const std::string& topic, const std::string& endpoint, const std::string& line) override {
    EXPECT_EQ(topic, "");
    EXPECT_EQ(endpoint, "");
    lines.push_back(line);
    // Failing each time shows that the loop carries on after an error, since the second line still
    // has to arrive.
    return common::Fail("sink down");  // ignored
  }
};

TEST(ReportQueue, ForwardsWithTheKeyDigestNeverTheKey) {
  const std::string line = ReportLine("secret-key", "Reason:x");
  EXPECT_EQ(line.rfind("Datakey:", 0), 0u);
  // The digest takes exactly eight characters, whatever the key's length.
  EXPECT_EQ(line.size(), std::string("Datakey:12345678 Reason:x").size());
  EXPECT_EQ(line.find("secret-key"), std::string::npos);
  EXPECT_EQ(ReportLine("", "t").substr(0, 17), "Datakey:e3b0c442 ");  // digest of the empty text

  ReportQueue q(100);
  RecordingSender sender;
  ASSERT_TRUE(q.Offer("first"));
  ASSERT_TRUE(q.Offer("second"));
  q.Close();
  RunReportLoop(q, &sender, "secret-key");
  ASSERT_EQ(sender.lines.size(), 2u);
  EXPECT_EQ(sender.lines[0], ReportLine("secret-key", "first"));
  EXPECT_EQ(sender.lines[1], ReportLine("secret-key", "second"));
}

TEST(ReportQueue, FullQueueDropsAndEmptyKeySendsNothing) {
  ReportQueue q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Offer("t"));
  // Capacity is 3, so the fourth offer is refused at once instead of waiting for room.
  EXPECT_FALSE(q.Offer("dropped"));
  RecordingSender sender;
  q.Close();
  // Without a key the loop still empties the queue, but hands nothing to the sender.
  RunReportLoop(q, &sender, "");
  EXPECT_TRUE(sender.lines.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.Offer("after close"));
}

TEST(ReportQueue, SummaryInMilliseconds) {
  checker::MsgSummaryStats s;
  s.Tx = 5;
  s.Rx = 4;
  s.LossRate = 0.2;
  s.AvgRTT = std::chrono::nanoseconds(1'999'999);
  s.MedianRTT = std::chrono::milliseconds(3);
  auto m = ToReportMap({{"master", s}});
  // Durations are cut to whole milliseconds, not rounded: 1,999,999 ns becomes 1.
  EXPECT_EQ(m["master"], (checker::ReportSummaryStats{5, 4, 0.2, 0, 0, 1, 0, 0, 3}));
}

}  // namespace
}  // namespace mpcore::speedtest
