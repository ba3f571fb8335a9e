/*
 * Decouples callers that report acceleration and physical events from the thread that handles
 * them. An offer copies the event into one of two bounded queues under mu_, and Loop takes one
 * event at a time and hands it to service_ with the lock released. Settings and dump calls skip
 * the queues and go to service_ on the caller's own thread. Where both locks are needed, life_mu_
 * is taken before mu_.
 */
#include "mpcore/speedtest/mp_metric_service.h"

#include <fmt/format.h>

#include "common/log.h"

namespace mpcore::speedtest {

// The fields are listed by hand, so one added to the event stays out of log lines until it is
// named here.
std::string AccEventText(const MetricAccEvent& e) {
  return fmt::format("{{Mode:{} Status:{} NetworkType:{} EnableSocksProxy:{} SocksProxyServer:{}}}", e.Mode,
                     e.Status, e.NetworkType, e.EnableSocksProxy, e.SocksProxyServer);
}

std::string PhyEventText(const MetricPhyEvent& e) {
  return fmt::format("{{IsMaster:{} IfName:{} Status:{} Ip:{} NetworkType:{}}}", e.IsMaster, e.IfName, e.Status,
                     e.Ip, e.NetworkType);
}

MpMetricService::MpMetricService(const config::MetricConfigStore& store, ServiceOptions options, size_t queue_slots)
    : service_(store, std::move(options)), slots_(queue_slots) {}

// Destroying a std::thread that is still joinable terminates the process, so the loop has to be
// joined first.
MpMetricService::~MpMetricService() { Stop(); }

std::map<std::string, ReportSummaryStats> MpMetricService::GetMetricSummary(const std::string& mode) {
  return service_.GetMetricSummary(mode);
}

bool MpMetricService::IsRunning() {
  std::lock_guard lock(mu_);
  return running_;
}

void MpMetricService::SentMetricAccEvent(const MetricAccEvent& event) {
  {
    std::lock_guard lock(mu_);
    // The limit holds for each queue by itself. The early return leaves the warning below to
    // dropped events, and it is logged after mu_ is released.
    if (acc_.size() < slots_) {
      acc_.push_back(event);
      cv_.notify_one();
      return;
    }
  }
  LOG_WARN("[Metric] Send acc event {} failed", AccEventText(event));
}

void MpMetricService::SentMetricPhyEvent(const MetricPhyEvent& event) {
  {
    std::lock_guard lock(mu_);
    if (phy_.size() < slots_) {
      phy_.push_back(event);
      cv_.notify_one();
      return;
    }
  }
  LOG_WARN("[Metric] Send phy event {} failed", PhyEventText(event));
}

void MpMetricService::SetProbeAddrs(const std::vector<std::string>& addrs) { service_.SetProbeAddrs(addrs); }
void MpMetricService::SetT2AccProbeAddr(const std::string& addr) { service_.SetT2AccProbeAddr(addr); }
void MpMetricService::UpdateAccMode(const std::string& mode) { service_.UpdateAccMode(mode); }
std::string MpMetricService::DumpProbeStats() { return service_.DumpProbeStats(); }

void MpMetricService::StartAccProbe() {
  UpdateAccMode("");
  // These offers share the bounded queue with all others, so modes beyond the free slots are
  // dropped with a warning.
  for (const auto& mode : service_.RegisteredModes()) {
    MetricAccEvent up;
    up.Mode = config::ModeNumber(mode);
    up.Status = true;
    SentMetricAccEvent(up);
  }
}
std::string MpMetricService::DumpCheckerStats() { return service_.DumpCheckerStats(); }

size_t MpMetricService::PendingEvents() const {
  std::lock_guard lock(mu_);
  return acc_.size() + phy_.size();
}

void MpMetricService::Start() {
  std::lock_guard life(life_mu_);
  if (loop_.joinable()) {
    LOG_WARN("[Metric] Service is running already!");
    return;
  }
  if (!service_.Start()) return;
  {
    std::lock_guard lock(mu_);
    // Stop leaves exit_ true; without this reset before the thread exists, a restarted loop would
    // leave at its first check.
    exit_ = false;
    running_ = true;
  }
  loop_ = std::thread([this] { Loop(); });
}

void MpMetricService::Stop() {
  std::lock_guard life(life_mu_);
  LOG_INFO("[Metric] Obj {} Received Stop Service signal", static_cast<const void*>(this));
  if (!loop_.joinable()) {
    LOG_WARN("[Metric] Obj {} Service is not running yet!", static_cast<const void*>(this));
    return;
  }
  {
    std::lock_guard lock(mu_);
    running_ = false;
    exit_ = true;
    cv_.notify_all();
  }
  // Joining first means no handler is still running when service_ stops. Stop must not be called
  // from the loop thread, which would then join itself.
  loop_.join();
  service_.Stop();
}

void MpMetricService::Loop() {
  for (;;) {
    std::optional<MetricAccEvent> acc;
    std::optional<MetricPhyEvent> phy;
    {
      std::unique_lock lock(mu_);
      // The predicate also catches events queued before the loop began, whose notify reached no
      // waiter.
      cv_.wait(lock, [&] { return exit_ || !acc_.empty() || !phy_.empty(); });
      if (exit_) break;
      // Both ready: take them in turn, so neither queue starves the other.
      const bool pick_acc = !acc_.empty() && (phy_.empty() || take_acc_first_);
      // With two events in each queue and the flag initially false, the order is phy, acc, phy,
      // acc.
      take_acc_first_ = !take_acc_first_;
      if (pick_acc) {
        acc = std::move(acc_.front());
        acc_.pop_front();
      } else {
        phy = std::move(phy_.front());
        phy_.pop_front();
      }
    }
    if (phy) {
      service_.HandlePhyEvent(*phy);
    } else {
      LOG_INFO("[Metric] Obj {} Received acc event: {}", static_cast<const void*>(this), AccEventText(*acc));
      if (auto r = service_.HandleAccEvent(*acc); !r)
        LOG_WARN("[Metric] Obj {} Received acc event: {} invalid: {}", static_cast<const void*>(this),
                 AccEventText(*acc), r.error().message());
    }
  }
  LOG_INFO("[Metric] Obj {} Exit Service", static_cast<const void*>(this));
}

}  // namespace mpcore::speedtest
