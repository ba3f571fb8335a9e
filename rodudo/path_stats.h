// Statistics samples of a session: at a fixed interval one `Sample` with the session's byte
// totals and, per path, the packets and bytes since the previous sample, the loss fraction, the
// smoothed RTT and the path's addresses and state; one last sample marked final when the session
// ends. Samples go to one process-wide handler.
//
// Sans-I/O: the session's driver asks `SampleTimer` when the next sample is due and feeds the
// counters it reads on the session strand into `PathSampler`, so reads need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/config.h"

namespace rodudo {

struct PathSample {
  uint8_t PathID = 0;
  uint64_t RxPackets = 0, TxPackets = 0, RxBytes = 0, TxBytes = 0;
  uint64_t RxDgPackets = 0, TxDgPackets = 0, RxDgBytes = 0, TxDgBytes = 0;
  uint64_t RxStPackets = 0, TxStPackets = 0, RxStBytes = 0, TxStBytes = 0;
  float Lost = 0;
  int RTT = 0;  // whole milliseconds
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  common::conn::Endpoint Src, Dst;
  std::string Nic;
  int State = 0;
  uint64_t LineType = 0;
  bool operator==(const PathSample&) const = default;
};

struct Sample {
  uint64_t SessionID = 0;
  int Scheduler = 0;
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  std::map<uint8_t, PathSample> PathSamples;
  int64_t ColTime = 0;  // Unix seconds
  bool CloseFlag = false;
};

class SampleHandler {
 public:
  virtual ~SampleHandler() = default;
  // Called on the session strand; must not block (queue the sample).
  virtual void ReportSample(Sample s) = 0;
};

inline constexpr common::Duration kMinSampleInterval = std::chrono::seconds(1);

// Installs the process-wide handler (may be null) and the interval for sessions started later;
// an interval under 1 s becomes 1 s.
void RegisterSampleHandler(SampleHandler* handler, int interval_seconds);
SampleHandler* InstalledSampleHandler();
common::Duration SampleInterval();

// The counters of one path at sampling time.
struct PathCounters {
  uint8_t id = 0;
  ackhandler::SentStatistics sent;
  ackhandler::ReceiveStatistics rcvd;
  common::Duration srtt{};
  common::conn::Endpoint src, dst;
  std::string nic;
  int32_t state = 0;
  int64_t line_type = 0;
};

// The loss fraction of an interval: under the redundant policy retransmissions over non-datagram
// packets sent, otherwise losses over packets sent; above 1 (a count over nothing) is 1, zero
// over zero is 0.
float LossFraction(SchPolicy policy, const ackhandler::SentStatistics& delta);

// Turns counters into samples; keeps each path's counters at its previous sample. A path ID that
// is missing from a sample starts again from zero when it returns (a freed and replaced path).
class PathSampler {
 public:
  Sample Take(uint64_t session_id, SchPolicy policy, uint64_t total_rx, uint64_t total_tx,
              int64_t unix_seconds, bool closed, std::span<const PathCounters> paths);

 private:
  struct Baseline {
    ackhandler::SentStatistics sent;
    ackhandler::ReceiveStatistics rcvd;
  };
  std::map<uint8_t, Baseline> last_;
};

// When periodic samples are due. The period is fixed when the timer is made.
class SampleTimer {
 public:
  SampleTimer(common::TimePoint start, common::Duration interval)
      : interval_(interval < kMinSampleInterval ? kMinSampleInterval : interval), next_(start + interval_) {}
  common::TimePoint Deadline() const { return next_; }
  // True once per passed deadline; missed ticks are dropped, the next one is on the old grid.
  bool Due(common::TimePoint now);
  common::Duration Interval() const { return interval_; }

 private:
  common::Duration interval_;
  common::TimePoint next_;
};

}  // namespace rodudo
