/*
 * Turns the round-trip times of matched replies into running figures and the summary text. Median
 * splits its samples between two heaps, the larger half in min_heap_ and the smaller in max_heap_,
 * and UpdateStats feeds it the accepted RTTs. Tx also grows between replies, so Summary works out
 * the loss again from the current counts.
 */
#include "dgramprobe/message_stats.h"

#include <cstdlib>
#include <limits>

#include "common/log.h"
#include "common/text.h"
#include "mpcore/speedtest/checker/stats.h"

namespace dgramprobe {

void Median::Add(Duration sample) {
  // After an odd number of samples min_heap_ holds one more, and its top is the median. Samples
  // 30, 10, 20 leave 10 in max_heap_ and 20, 30 in min_heap_, median 20; a further 40 gives (20 +
  // 30) / 2 = 25.
  if (count_ % 2 == 0) {
    if (!max_heap_.Empty() && sample < max_heap_.Top()) {
      min_heap_.Push(max_heap_.Pop());
      max_heap_.Push(sample);
    } else {
      min_heap_.Push(sample);
    }
  } else {
    if (sample > min_heap_.Top()) {
      max_heap_.Push(min_heap_.Pop());
      min_heap_.Push(sample);
    } else {
      max_heap_.Push(sample);
    }
  }
  ++count_;
}

Duration Median::Get() const {
  if (count_ == 0 || min_heap_.Empty()) return Duration(0);
  if (count_ % 2 == 1) return min_heap_.Top();
  return Duration((max_heap_.Top().count() + min_heap_.Top().count()) / 2);
}

std::string MsgSummaryStats::PlusV() const {
  return common::RecordText()
      .Field("Tx", common::V(Tx))
      .Field("Rx", common::V(Rx))
      .Field("LossRate", common::FormatFloat(LossRate))
      .Field("MinRTT", common::FormatDuration(MinRTT))
      .Field("MaxRTT", common::FormatDuration(MaxRTT))
      .Field("AvgRTT", common::FormatDuration(AvgRTT))
      .Field("SRTT", common::FormatDuration(SRTT))
      .Field("MdevRTT", common::FormatDuration(MdevRTT))
      .Field("MedianRTT", common::FormatDuration(MedianRTT))
      .Field("Jitter", common::FormatDuration(Jitter))
      .PlusV();
}

void MessageStats::UpdateStats(Duration rtt) {
  auto& s = Total.Summary;
  ++s.Rx;
  // Such a reply counts in Rx but not in the RTT figures, which is why zero can mean "not set" in
  // MinRTT, MaxRTT and PrevRTT.
  if (rtt.count() <= 0 || rtt.count() == std::numeric_limits<int64_t>::max()) {
    LOG_DEBUG("Ignoring invalid measured rtt: {}", rtt.count() / 1000);
    return;
  }
  ++Total.accepted;
  if (s.MinRTT.count() == 0 || rtt < s.MinRTT) s.MinRTT = rtt;
  if (s.MaxRTT.count() == 0 || rtt > s.MaxRTT) s.MaxRTT = rtt;
  Total.TotalRTT += rtt;
  mpcore::speedtest::checker::SmoothRtt(rtt, s.SRTT, s.MdevRTT);
  if (s.Tx != 0 && s.Tx >= s.Rx) {
    s.LossRate = double(s.Tx - s.Rx) / double(s.Tx);
    s.AvgRTT = Duration(int64_t(double(Total.TotalRTT.count()) / double(s.Rx)));
  }
  // The first sample is its own predecessor, so jitter starts at 0; 10 ms followed by 26 ms then
  // gives 16 / 16 = 1 ms.
  if (Total.PrevRTT.count() == 0) Total.PrevRTT = rtt;
  const int64_t delta = std::llabs(rtt.count() - Total.PrevRTT.count());
  s.Jitter = Duration(s.Jitter.count() + (delta - s.Jitter.count()) / 16);
  Total.PrevRTT = rtt;
  Total.median.Add(rtt);
  s.MedianRTT = Total.median.Get();
}

MsgSummaryStats MessageStats::Summary() const {
  MsgSummaryStats s = Total.Summary;
  if (s.Tx != 0 && s.Tx >= s.Rx) s.LossRate = double(s.Tx - s.Rx) / double(s.Tx);
  if (Total.accepted != 0)
    s.AvgRTT = Duration(int64_t(double(Total.TotalRTT.count()) / double(Total.accepted)));
  return s;
}

}  // namespace dgramprobe
