// The metric service as a tunnel child holds it: the MetricServer over MetricService, with the two
// event queues (eight slots each) and the event loop that drains them one event at a time while
// the service runs. Offers never wait; a full queue drops the event with a warning. Events
// offered while the service is stopped stay queued for the next run.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mpcore/speedtest/metric_server.h"
#include "mpcore/speedtest/metric_service.h"

namespace mpcore::speedtest {

class MpMetricService final : public MetricServer {
 public:
  MpMetricService(const config::MetricConfigStore& store, ServiceOptions options, size_t queue_slots = 8);
  ~MpMetricService() override;

  std::map<std::string, ReportSummaryStats> GetMetricSummary(const std::string& mode) override;
  bool IsRunning() override;
  void SentMetricAccEvent(const MetricAccEvent& event) override;
  void SentMetricPhyEvent(const MetricPhyEvent& event) override;
  void SetProbeAddrs(const std::vector<std::string>& addrs) override;
  void SetT2AccProbeAddr(const std::string& addr) override;
  // Starts the service and its event loop; a running service or an invalid default mode leaves
  // things as they are.
  void Start() override;
  // Ends the event loop (the event in hand is finished first), then stops the service.
  void Stop() override;
  void UpdateAccMode(const std::string& mode) override;
  std::string DumpProbeStats() override;
  std::string DumpCheckerStats() override;
  std::string GetBestProbeAddr() override { return service_.GetBestProbeAddr(); }
  void StartAccProbe() override;

  // Events waiting in the two queues.
  size_t PendingEvents() const;
  MetricService& service() { return service_; }

 private:
  void Loop();

  MetricService service_;
  const size_t slots_;
  std::mutex life_mu_;  // Start and Stop, one at a time

  mutable std::mutex mu_;  // the queues and the loop's flags
  std::condition_variable cv_;
  std::deque<MetricAccEvent> acc_;
  std::deque<MetricPhyEvent> phy_;
  bool exit_ = false;
  bool running_ = false;
  bool take_acc_first_ = false;
  std::thread loop_;
};

// The event as a log line or status text may show it: never the SOCKS user or password.
std::string AccEventText(const MetricAccEvent& e);
std::string PhyEventText(const MetricPhyEvent& e);

}  // namespace mpcore::speedtest
