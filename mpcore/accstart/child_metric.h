// The path metric service of a tunnel child: its configuration from the hand-over record, the
// notifier, the probe sockets' system rules in the control service's rule tables, the report loop
// and the service itself.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "mpcore/accstart/instance.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/localgrpc/rule_tables.h"
#include "mpcore/speedtest/mp_metric_service.h"
#include "mpcore/speedtest/report_queue.h"

namespace mpcore::accstart {

// A UDP socket bound to ip:port (port 0: any free port); the interface flag and the network type
// are not used.
common::Result<int> DefaultListenUdp(const std::string& ip, uint16_t port, bool iface, int netType);

// Stores the entries "direct", "bonding", "redundant" and "fastSwitching" (exact keys) of the
// record's metric configuration; other keys are skipped, and an entry that does not read or
// fails its check leaves its mode as it was. Returns how many entries were stored.
int ApplyMetricConfig(const cmd::MetricConfigMap& entries, bool enhanced,
                      speedtest::config::MetricConfigStore& store, speedtest::config::StatusSink* status);

// The probe sockets' source ports as SYSTEM rules {Priority 0, SrcPortRange port, Proto "UDP"}.
class RuleTableSystemRules final : public speedtest::config::SystemRuleTable {
 public:
  explicit RuleTableSystemRules(localgrpc::RuleTables& rules) : rules_(rules) {}
  common::Result<void> AddSystemRule(const std::string& port, int action) override;
  common::Result<void> DeleteSystemRule(const std::string& port) override;

 private:
  localgrpc::RuleTables& rules_;
};

struct ChildMetricDeps {
  localgrpc::RuleTables* rules = nullptr;           // the probe sockets' system rules; may be null
  speedtest::ServiceRules* serviceRules = nullptr;  // bypass, probe destinations, modes; may be null
  speedtest::ListenUdp listen;                      // empty: DefaultListenUdp
  speedtest::ListenProxyUdp listenProxy;            // empty: the SOCKS5 client's UDP association
  ReportFn report;                                  // monitoring reports; may be empty
};

class ChildMetric {
 public:
  // Installs the notifier, stores the metric configuration and builds the service with the
  // default mode of `SchMode` and the record's data key. The service is not started.
  ChildMetric(const cmd::ClientConfig& config, ChildMetricDeps deps);
  ~ChildMetric();  // stops the service and the report loop
  speedtest::MpMetricService& server() { return *server_; }

 private:
  class Sinks;
  class Sender;
  std::unique_ptr<Sinks> sinks_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<RuleTableSystemRules> systemRules_;
  speedtest::ReportQueue reports_;
  std::unique_ptr<speedtest::MpMetricService> server_;
  std::thread reportLoop_;
};

}  // namespace mpcore::accstart
