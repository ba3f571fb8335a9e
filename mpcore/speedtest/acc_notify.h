// What the path metric service asks of the daemon's acceleration-event notifier: enable and
// disable requests for an acceleration mode, and the monitoring report queue. The daemon's notifier implements it (its
// NotifyEnableAcc / NotifyDisableAcc); tests use a recording fake. Calls must not block.
#pragma once

#include <string>

namespace mpcore::speedtest {

struct EnableAccEvent {
  int AccMode = 0;  // 1 Bonding, 2 Redundant, 3 FastSwitching
  bool Mandatory = false;
  int Code = 0;
  std::string Reason;
  std::string MetricEvents;  // JSON text of the current interface events
  bool operator==(const EnableAccEvent&) const = default;
};

struct DisableAccEvent {
  int AccMode = 0;
  bool Mandatory = false;
  int Code = 0;
  std::string Reason;
  bool operator==(const DisableAccEvent&) const = default;
};

// The probe address a connection settled on, with the connection's name.
struct BestProbeAddrEvent {
  std::string ProbeAddr;     // ip:port
  std::string MetricObject;  // probe connection name
  bool operator==(const BestProbeAddrEvent&) const = default;
};

class AccNotifySink {
 public:
  virtual ~AccNotifySink() = default;
  virtual void NotifyEnableAcc(const EnableAccEvent& event) = 0;
  virtual void NotifyDisableAcc(const DisableAccEvent& event) = 0;
  virtual void NotifyBestProbeAddr(const BestProbeAddrEvent&) {}
};

// The monitoring report queue of the service: `Offer` never waits and answers false when the
// line was dropped because the queue is full.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual bool Offer(const std::string& line) = 0;
};

}  // namespace mpcore::speedtest
