/*
 * Checks Median by feeding durations through Add and comparing Get with a known middle value. The
 * first test runs short hand-made lists, each on a fresh object, and pins the text of DumpStats as
 * well. The second keeps one object growing and compares it with a full sort after each sample.
 */
#include "mpcore/speedtest/checker/median.h"

#include <gtest/gtest.h>

#include <vector>

namespace mpcore::speedtest::checker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(MedianTest, TableOfSampleRuns) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    Duration want;
    // An odd count puts the extra sample in maxHeap, so three samples split 2 and 1, while an even
    // count splits equally.
    const char* want_dump;
  };
  const Case cases[] = {
      {"empty", {}, Duration(0), "count 0 maxHeap 0 minHeap 0"},
      {"single sample", {milliseconds(7)}, milliseconds(7), "count 1 maxHeap 1 minHeap 0"},
      {"odd count gives the middle",
       {milliseconds(5), milliseconds(1), milliseconds(3)},
       milliseconds(3),
       "count 3 maxHeap 2 minHeap 1"},
      {"even count gives the mean of the middle two",
       {milliseconds(5), milliseconds(1), milliseconds(3), milliseconds(8)},
       milliseconds(4),
       "count 4 maxHeap 2 minHeap 2"},
      {"mean truncated", {nanoseconds(1), nanoseconds(2)}, nanoseconds(1), "count 2 maxHeap 1 minHeap 1"},
      {"equal samples", {milliseconds(9), milliseconds(9)}, milliseconds(9), "count 2 maxHeap 1 minHeap 1"},
      {"descending",
       {milliseconds(50), milliseconds(40), milliseconds(30), milliseconds(20), milliseconds(10)},
       milliseconds(30),
       "count 5 maxHeap 3 minHeap 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Median m;
    for (auto s : c.samples) m.Add(s);
    EXPECT_EQ(m.Get(), c.want);
    EXPECT_EQ(m.DumpStats(), c.want_dump);
  }
}

TEST(MedianTest, MatchesSortedMiddleOverManySamples) {
  Median m;
  std::vector<int64_t> all;
  uint64_t x = 12345;  // fixed LCG seed
  for (int i = 0; i < 501; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const int64_t v = int64_t(x >> 40) % 100000;
    all.push_back(v);
    m.Add(Duration(v));
    std::vector<int64_t> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // For an even n the two middle values are added and halved as integers: 3 and 4 give 3. Get
    // has to drop the half nanosecond in the same way to match.
    const int64_t want = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    ASSERT_EQ(m.Get().count(), want) << "after " << n << " samples, seed 12345";
  }
}

}  // namespace
}  // namespace mpcore::speedtest::checker
