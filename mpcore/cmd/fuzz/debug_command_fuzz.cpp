// One command line of the debug command socket, against a metric service that records nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpcore/cmd/debug_socket.h"

namespace {

// Does nothing with what it receives, so a fuzz run exercises parsing and formatting only.
class NullMetric : public mpcore::speedtest::MetricServer {
 public:
  std::map<std::string, mpcore::speedtest::ReportSummaryStats> GetMetricSummary(const std::string&) override {
    // One zero-initialised entry, so "getMetric" gets as far as formatting a summary.
    return {{"conn", {}}};
  }
  bool IsRunning() override { return false; }
  void SentMetricAccEvent(const mpcore::speedtest::MetricAccEvent&) override {}
  void SentMetricPhyEvent(const mpcore::speedtest::MetricPhyEvent&) override {}
  void SetProbeAddrs(const std::vector<std::string>&) override {}
  void SetT2AccProbeAddr(const std::string&) override {}
  void Start() override {}
  void Stop() override {}
  void UpdateAccMode(const std::string&) override {}
};

// Only Metric is overridden. The other calls keep their empty defaults, which sends "showConfig"
// down its gateway-list branch.
class Sources : public mpcore::cmd::DebugSources {
 public:
  mpcore::speedtest::MetricServer* Metric() override { return &metric_; }

 private:
  NullMetric metric_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sources sources;  // outlives the tasks "startMetric" leaves behind
  // Copied by length, so NUL bytes and line feeds stay in the line, including trailing line feeds
  // that the socket would strip.
  const std::string line(reinterpret_cast<const char*>(data), size);
  (void)mpcore::cmd::DebugLineForLog(line);
  (void)mpcore::cmd::HandleDebugCommand(line, sources, "gw");
  return 0;
}
