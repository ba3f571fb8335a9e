// The tunnel child's sink for the path metric service: enable and disable requests go on to the
// local control service's event streams; the other outcomes are only logged.
#pragma once

#include <atomic>

#include "mpcore/speedtest/metric_server.h"

namespace mpcore::accnotify {

class AccNotifier final : public speedtest::AccNotifyService {
 public:
  explicit AccNotifier(bool dumpMetric) : dumpMetric_(dumpMetric) {}
  void NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent& event) override;
  void NotifyDisableAcc(const speedtest::DisableAccEvent& event) override;
  void NotifyEnableAcc(const speedtest::EnableAccEvent& event) override;
  void NotifyMetricOutput(const speedtest::MetricOutput& output) override;
  void NotifyStatus(int code, const std::string& message) override;

 private:
  const bool dumpMetric_;
};

// The process-wide notifier slot of the metric service: null until InitAccNotifyService.
speedtest::AccNotifyService* AccNotifyServiceSlot();
// Logs "[Metric] InitAccNotifyService" and installs a notifier with the dump flag.
void InitAccNotifyService(bool dumpMetric);

}  // namespace mpcore::accnotify
