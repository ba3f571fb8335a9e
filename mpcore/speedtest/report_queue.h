// The metric service's monitoring report queue and the loop that forwards its texts to the
// monitoring report sender. Producers offer texts without waiting (a full queue drops them with a
// warning); one forwarder takes them in order. A report carries "Datakey:" and the first 8 hex
// digits of the SHA-256 of the device's data key, never the key itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "mpcore/speedtest/acc_notify.h"
#include "mpcore/speedtest/checker/observers.h"

namespace mpcore::speedtest {

// The monitoring report sender (topic, endpoint, line); its result is ignored here.
class MonitorReportSender {
 public:
  virtual ~MonitorReportSender() = default;
  virtual common::Result<void> Report(const std::string& topic, const std::string& endpoint,
                                      const std::string& line) = 0;
};

// "Datakey:<8 hex digits of SHA-256(key)> <text>".
std::string ReportLine(const std::string& data_key, const std::string& text);

class ReportQueue final : public ReportSink {
 public:
  explicit ReportQueue(size_t capacity = 100) : capacity_(capacity) {}
  // Never waits; false (and a warning) when the queue is full or closed.
  bool Offer(const std::string& line) override;
  // Waits for the next text; nullopt once closed and drained.
  std::optional<std::string> Take();
  // Wakes every Take; later offers are refused.
  void Close();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// Forwards every text of `queue` to `sender` until the queue closes. With no sender, or an empty
// data key, a text is taken and dropped.
void RunReportLoop(ReportQueue& queue, MonitorReportSender* sender, const std::string& data_key);

// Running totals in milliseconds, by name, as the metric query reports them.
std::map<std::string, checker::ReportSummaryStats> ToReportMap(
    const std::map<std::string, checker::MsgSummaryStats>& summary);

}  // namespace mpcore::speedtest
