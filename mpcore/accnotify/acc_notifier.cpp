/*
 * Receives the metric service's events, logs them, and hands enable and disable requests on to the
 * local gRPC server. The service reaches the notifier through one atomic pointer, which
 * InitAccNotifyService fills and AccNotifyServiceSlot reads. Until that call the slot is null, so
 * callers must check it.
 */
#include "mpcore/accnotify/acc_notifier.h"

#include <fmt/format.h>

#include <memory>

#include "common/log.h"
#include "mpcore/localgrpc/control_service.h"

namespace mpcore::accnotify {
namespace {
std::atomic<speedtest::AccNotifyService*> g_slot{nullptr};
}  // namespace

void AccNotifier::NotifyEnableAcc(const speedtest::EnableAccEvent& e) {
  // In the format string a doubled brace prints one literal brace, so the closing `}}}` ends the
  // last field and then prints `}`.
  LOG_WARN("[AccNotifier] Notify Enable Acc {{AccMode:{} Mandatory:{} Code:{} Reason:{} MetricEvents:{}}}",
           e.AccMode, e.Mandatory, e.Code, e.Reason, e.MetricEvents);
  localgrpc::NotifyEnableAccEvent2GrpcServer(e.AccMode, e.Mandatory, e.Code, e.Reason, e.MetricEvents);
}

void AccNotifier::NotifyDisableAcc(const speedtest::DisableAccEvent& e) {
  LOG_WARN("[AccNotifier] Notify Disable Acc {{AccMode:{} Mandatory:{} Code:{} Reason:{}}}", e.AccMode,
           e.Mandatory, e.Code, e.Reason);
  localgrpc::NotifyDisableAccEvent2GrpcServer(e.AccMode, e.Mandatory, e.Code, e.Reason);
}

void AccNotifier::NotifyMetricOutput(const speedtest::MetricOutput& o) {
  // The dump flag raises these lines from debug to info; the text is the same either way.
  const auto level = dumpMetric_ ? common::log::Level::kInfo : common::log::Level::kDebug;
  MPS_LOG_AT(
      level,
      "[AccNotifier] Notify Metric Output: {{AccMode:{} ConnName:{} IfType:{} Timestamp:{} LocalAddr:{} "
      "PublicAddr:{} RemoteAddr:{} Rtt:{}}}",
      o.AccMode, o.ConnName, o.IfType, o.Timestamp, o.LocalAddr, o.PublicAddr, o.RemoteAddr, o.Rtt);
}

void AccNotifier::NotifyStatus(int code, const std::string& message) {
  LOG_WARN("[AccNotifier] Notify Metric status:{} msg:{}", code, message);
}

void AccNotifier::NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent& e) {
  LOG_WARN("[AccNotifier] Notify Metric BestProbeAddr: {{ProbeAddr:{} MetricObject:{}}}", e.ProbeAddr,
           e.MetricObject);
}

speedtest::AccNotifyService* AccNotifyServiceSlot() { return g_slot.load(std::memory_order_acquire); }

void InitAccNotifyService(bool dumpMetric) {
  LOG_INFO("[Metric] InitAccNotifyService");
  // Installed once per process and never freed: the metric service's tasks may hold it.
  static AccNotifier* notifier = nullptr;
  notifier = new AccNotifier(dumpMetric);
  // The release store pairs with the acquire load in AccNotifyServiceSlot: a thread that sees the
  // pointer also sees the finished object, including its dump flag.
  g_slot.store(notifier, std::memory_order_release);
}

}  // namespace mpcore::accnotify
