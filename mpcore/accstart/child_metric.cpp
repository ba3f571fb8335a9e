/*
 * Wires the multipath metric service of a tunnel child to what surrounds it. The constructor loads
 * metric modes into the shared config store, fills a ServiceOptions with raw pointers to its own
 * members, builds the service and starts a thread that drains the report queue. Service outcomes
 * leave through Sinks to the notifier slot, reports through Sender to the caller's function, and
 * probe socket ports through RuleTableSystemRules to the rule tables. Teardown has a fixed order,
 * since the service and the thread both use members of the same object.
 */
#include "mpcore/accstart/child_metric.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "mpcore/accnotify/acc_notifier.h"
#include "mpcore/speedtest/socks_probe_socket.h"

namespace mpcore::accstart {

namespace config = speedtest::config;

// The returned descriptor belongs to the caller, who has to close it; on every failure path
// nothing stays open.
common::Result<int> DefaultListenUdp(const std::string& ip, uint16_t port, bool, int) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only numeric addresses pass, as inet_pton does no name lookup. IPv4 is tried first, then IPv6,
  // and the branch taken sets the family that socket() reads below and the length that bind()
  // needs.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return common::Fail(fmt::format("invalid listen address {}", ip));
  }
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(fmt::format("listen udp {}:{}: {}", ip, port, std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The error text is taken before close(), which may overwrite errno.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return common::Fail(fmt::format("listen udp {}:{}: {}", ip, port, err));
  }
  return fd;
}

// Entries are handled one at a time, so a bad one is logged and skipped while the others are still
// stored. With a valid "direct", an unknown "foo" and an unreadable "bonding", the result is 1.
int ApplyMetricConfig(const cmd::MetricConfigMap& entries, bool enhanced, config::MetricConfigStore& store,
                      config::StatusSink* status) {
  int stored = 0;
  for (const auto& [key, value] : entries) {
    if (key != "direct" && key != "bonding" && key != "redundant" && key != "fastSwitching") {
      LOG_ERROR("[MpCore] metric config {}: no such mode (direct, bonding, redundant, fastSwitching), ignored", key);
      continue;
    }
    // The entry is wrapped again as a one-key JSON object because the parser takes the text of a
    // whole metric file. Parsing each key alone keeps an error in one from rejecting the rest.
    nlohmann::json one = nlohmann::json::object();
    one[key] = value;
    auto parsed = config::ParseMetricConfigFile(one.dump());
    if (!parsed) {
      LOG_ERROR("[MpCore] metric config {} err: {}", key, parsed.error().message());
      continue;
    }
    // The count rises only when the store accepts the entry, so a parsed entry that is refused is
    // not included.
    for (const auto& e : *parsed)
      if (config::SetMetricConfig(store, e.mode, e.file_units, enhanced, status)) ++stored;
  }
  return stored;
}

namespace {

// Adding and deleting both build their rule here, so the key for a given port is the same in both
// calls. Change the key fields in this one place only.
localgrpc::NativeRule SystemRule(const std::string& port, int action) {
  localgrpc::NativeRule r;
  r.Type = 1;
  r.Key.Priority = 0;
  r.Key.SrcPortRange = port;
  r.Key.Proto = "UDP";
  r.Action = action;
  return r;
}

}  // namespace

common::Result<void> RuleTableSystemRules::AddSystemRule(const std::string& port, int action) {
  auto r = rules_.AddRules({SystemRule(port, action)});
  if (!r.ok) return common::Fail(r.error ? *r.error : common::Error("add system rule failed"));
  return {};  // an equal rule already there ("rule exists") counts as added
}

common::Result<void> RuleTableSystemRules::DeleteSystemRule(const std::string& port) {
  auto r = rules_.DelRules({SystemRule(port, 0)});
  // Stricter than adding: an error counts as failure here even when the result is marked ok. The
  // action 0 passed above is a filler, as the caller gives only a port.
  if (!r.ok || r.error) return common::Fail(r.error ? *r.error : common::Error("delete system rule failed"));
  return {};
}

// The metric service's outcomes go to the process's notifier slot; skipped while it is empty.
class ChildMetric::Sinks final : public speedtest::AccNotifySink,
                                 public speedtest::MetricOutputSink,
                                 public config::StatusSink {
 public:
  // The slot is read again for each event instead of being kept, so these methods hold no pointer
  // to a notifier that could be replaced or removed later.
  void NotifyEnableAcc(const speedtest::EnableAccEvent& e) override {
    if (auto* n = accnotify::AccNotifyServiceSlot()) n->NotifyEnableAcc(e);
  }
  void NotifyDisableAcc(const speedtest::DisableAccEvent& e) override {
    if (auto* n = accnotify::AccNotifyServiceSlot()) n->NotifyDisableAcc(e);
  }
  void NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent& e) override {
    if (auto* n = accnotify::AccNotifyServiceSlot()) n->NotifyBestProbeAddr(e);
  }
  void NotifyMetricOutput(const speedtest::MetricOutput& o) override {
    if (auto* n = accnotify::AccNotifyServiceSlot()) n->NotifyMetricOutput(o);
  }
  void Notify(int code, const std::string& message) override {
    if (auto* n = accnotify::AccNotifyServiceSlot()) n->NotifyStatus(code, message);
  }
};

// Adapts the plain report function to the sender interface that the report loop expects.
class ChildMetric::Sender final : public speedtest::MonitorReportSender {
 public:
  explicit Sender(ReportFn fn) : fn_(std::move(fn)) {}
  common::Result<void> Report(const std::string& topic, const std::string& endpoint,
                              const std::string& line) override {
    // Without a function the report counts as delivered and is dropped.
    return fn_ ? fn_(topic, endpoint, line) : common::Result<void>{};
  }

 private:
  ReportFn fn_;
};

// The sender gets a copy of deps.report, not a move, because the body tests deps.report again when
// it starts the loop.
ChildMetric::ChildMetric(const cmd::ClientConfig& cfg, ChildMetricDeps deps)
    : sinks_(std::make_unique<Sinks>()), sender_(std::make_unique<Sender>(deps.report)) {
  // The notifier has to be installed before the metric configuration is applied, or status
  // messages raised while storing the entries would find the slot empty.
  accnotify::InitAccNotifyService(cfg.DumpMetric);
  ApplyMetricConfig(cfg.MetricConfig, cfg.EnableAdvancedMetric, config::Store(), sinks_.get());
  // Without rule tables systemRules_ stays null, and the service is then given a null system rule
  // pointer.
  if (deps.rules) systemRules_ = std::make_unique<RuleTableSystemRules>(*deps.rules);
  speedtest::ServiceOptions o;
  o.default_mode = config::DefaultAccMode(cfg.SchMode);
  o.listen = deps.listen ? deps.listen : speedtest::ListenUdp(DefaultListenUdp);
  o.listen_proxy = deps.listenProxy ? deps.listenProxy
                                    : speedtest::ListenProxyUdp([](const std::string& server, const std::string& user,
                                                                   const std::string& pass) {
                                        return speedtest::OpenSocksProbeSocket({.server = server, .user = user, .pass = pass});
                                      });
  // From here on the options carry borrowed pointers. The sinks, system rules and queue are
  // members declared before server_, so they outlive the service; serviceRules belongs to the
  // caller and must do so too.
  o.rules = deps.serviceRules;
  o.system_rules = systemRules_.get();
  o.notify = sinks_.get();
  o.outputs = sinks_.get();
  o.status = sinks_.get();
  o.reports = &reports_;
  server_ = std::make_unique<speedtest::MpMetricService>(config::Store(), std::move(o));
  // Started last, when the members it uses exist. The data key is copied into the lambda because
  // cfg is only a reference and may be gone while the thread runs. With no report function the
  // loop gets a null sender.
  reportLoop_ = std::thread([this, key = cfg.DataKey, sender = deps.report ? sender_.get() : nullptr] {
    speedtest::RunReportLoop(reports_, sender, key);
  });
}

// The service goes first, so nothing can push into the queue once it is closed. Closing the queue
// is what lets the loop end, and the join must come before the members are destroyed, because the
// thread uses reports_ and sender_.
ChildMetric::~ChildMetric() {
  server_->Stop();
  server_.reset();
  reports_.Close();
  if (reportLoop_.joinable()) reportLoop_.join();
}

}  // namespace mpcore::accstart
