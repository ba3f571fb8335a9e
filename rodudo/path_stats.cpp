/*
 * Holds the process-wide sample handler and interval, turns running path counters into
 * per-interval samples and works out when the next sample is due. PathSampler::Take subtracts the
 * counters stored by its previous call from those passed in, gives the sent difference to
 * LossFraction, then stores the new counters as the next baseline. SampleTimer::Due moves a fixed
 * grid of deadlines forward on its own.
 */
#include "rodudo/path_stats.h"

#include <atomic>
#include <cmath>

#include "common/log.h"

namespace rodudo {

using common::Duration;

namespace {
std::atomic<SampleHandler*> g_handler{nullptr};
// Kept as a bare tick count, which SampleInterval turns back into a Duration; it stands at one
// second until a handler is registered.
std::atomic<int64_t> g_interval_ns{kMinSampleInterval.count()};
}  // namespace

void RegisterSampleHandler(SampleHandler* handler, int interval_seconds) {
  const int seconds = interval_seconds < 1 ? 1 : interval_seconds;
  g_handler.store(handler);
  g_interval_ns.store(Duration(std::chrono::seconds(seconds)).count());
  LOG_INFO("Set Sample interval: {} second", seconds);
}

SampleHandler* InstalledSampleHandler() { return g_handler.load(); }
Duration SampleInterval() { return Duration(g_interval_ns.load()); }

// With 40 packets sent, 10 of them datagrams, 3 retransmissions and 2 losses, the redundant policy
// gives 3/30 = 0.1 and the others 2/40 = 0.05.
float LossFraction(SchPolicy policy, const ackhandler::SentStatistics& d) {
  float num, den;
  if (policy == SchPolicy::kRedundant) {
    num = static_cast<float>(d.retransmissions);
    den = static_cast<float>(d.packets - d.datagram_packets);
  } else {
    num = static_cast<float>(d.losses);
    den = static_cast<float>(d.packets);
  }
  const float r = num / den;
  // Zero over zero is NaN, which compares false with 1 and would slip through the clamp below, so
  // it is caught first. A count over zero is infinity and ends as 1.
  if (std::isnan(r)) return 0;
  return r > 1 ? 1 : r;
}

namespace {

ackhandler::SentStatistics Minus(const ackhandler::SentStatistics& a, const ackhandler::SentStatistics& b) {
  // The values are matched by position, so their order must follow the order of the statistics
  // fields.
  return {a.packets - b.packets,
          a.retransmissions - b.retransmissions,
          a.losses - b.losses,
          a.traffics - b.traffics,
          a.datagram_packets - b.datagram_packets,
          a.datagram_traffics - b.datagram_traffics,
          a.stream_packets - b.stream_packets,
          a.stream_traffics - b.stream_traffics};
}

ackhandler::ReceiveStatistics Minus(const ackhandler::ReceiveStatistics& a,
                                    const ackhandler::ReceiveStatistics& b) {
  return {a.packets - b.packets,
          a.traffics - b.traffics,
          a.datagram_packets - b.datagram_packets,
          a.datagram_traffics - b.datagram_traffics,
          a.stream_packets - b.stream_packets,
          a.stream_traffics - b.stream_traffics};
}

}  // namespace

Sample PathSampler::Take(uint64_t session_id, SchPolicy policy, uint64_t total_rx, uint64_t total_tx,
                         int64_t unix_seconds, bool closed, std::span<const PathCounters> paths) {
  Sample s;
  s.SessionID = session_id;
  s.Scheduler = static_cast<int>(policy);
  s.TotalRxBytes = total_rx;
  s.TotalTxBytes = total_tx;
  s.ColTime = unix_seconds;
  s.CloseFlag = closed;
  // Built afresh rather than updating last_, so a path absent from this call loses its baseline.
  std::map<uint8_t, Baseline> next;
  for (const PathCounters& c : paths) {
    const Baseline& last = last_[c.id];  // zero for a new path
    const auto ds = Minus(c.sent, last.sent);
    const auto dr = Minus(c.rcvd, last.rcvd);
    PathSample p;
    p.PathID = c.id;
    p.RxPackets = dr.packets;
    p.TxPackets = ds.packets;
    p.RxBytes = dr.traffics;
    p.TxBytes = ds.traffics;
    p.RxDgPackets = dr.datagram_packets;
    p.TxDgPackets = ds.datagram_packets;
    p.RxDgBytes = dr.datagram_traffics;
    p.TxDgBytes = ds.datagram_traffics;
    p.RxStPackets = dr.stream_packets;
    p.TxStPackets = ds.stream_packets;
    p.RxStBytes = dr.stream_traffics;
    p.TxStBytes = ds.stream_traffics;
    p.Lost = LossFraction(policy, ds);
    // Nanoseconds to milliseconds, cut off rather than rounded: 12,900,000 becomes 12.
    p.RTT = static_cast<int>(c.srtt.count() / 1000000);
    p.TotalRxBytes = c.rcvd.traffics;
    p.TotalTxBytes = c.sent.traffics;
    p.Src = c.src;
    p.Dst = c.dst;
    p.Nic = c.nic;
    p.State = c.state;
    p.LineType = static_cast<uint64_t>(c.line_type);
    s.PathSamples[c.id] = std::move(p);
    next[c.id] = {c.sent, c.rcvd};
  }
  last_ = std::move(next);
  return s;
}

bool SampleTimer::Due(common::TimePoint now) {
  if (now < next_) return false;
  // With a 1 s interval, a deadline at 10 s and now at 12.5 s, two further ticks were missed, and
  // the next deadline becomes 13 s.
  const int64_t missed = (now - next_) / interval_;
  next_ += interval_ * (missed + 1);
  return true;
}

}  // namespace rodudo
