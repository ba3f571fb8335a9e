// The command line and configuration files of mp-strandway's main process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/flags.h"
#include "mpcore/cmd/client_config.h"

namespace mpcore::cmd {

// Reads one environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The options whose values are credentials, with the environment variable that may carry each
// instead ("MPS_" + the JSON key in capitals). An option given on the command line wins.
struct CredentialOption {
  std::string_view option;
  std::string_view env;
};
const std::vector<CredentialOption>& CredentialOptions();

struct CliOptions {
  ClientConfig config;
  std::string extConfig;     // path of the extended configuration file
  std::string metricConfig;  // path of the metric configuration file
  int enhancedMode = 0;
  bool printVersion = false;
};

// Defines every option on `flags` with its default and help text; `profiling` adds "P".
// After flags.Parse, Collect() reads the values into a CliOptions, taking each credential from
// its environment variable when its option was not given.
class CliParser {
 public:
  CliParser(common::FlagSet& flags, bool profiling);
  ~CliParser();
  CliParser(const CliParser&) = delete;
  CliParser& operator=(const CliParser&) = delete;
  // Fails when an integer option does not fit its field ("invalid value ... for flag -x").
  [[nodiscard]] common::Result<CliOptions> Collect(const EnvLookup& env) const;

 private:
  struct Vars;
  common::FlagSet& flags_;
  bool profiling_;
  std::unique_ptr<Vars> vars_;
};

// The extended configuration file: any JSON object, passed on unchanged. Logs and leaves
// ExtendedConfig empty when the file cannot be read or is not an object. An object whose
// connection options ("clientConnectionOptions", "connectionOptions") are not objects of true
// and false values fails, naming the option, and leaves ExtendedConfig empty: the session would
// read such a file as no options at all. The main process refuses the start on that failure.
[[nodiscard]] common::Result<void> ParseExtendedConfig(const std::string& path, ClientConfig& config);
// The fault of such an object's connection options, if any.
[[nodiscard]] common::Result<void> CheckConnectionOptionTypes(const nlohmann::json& config);
// The metric configuration file: an object of mode name to metric configuration. Logs a read or
// decode failure; entries decoded before a fault stay.
void ParseMetricConfig(const std::string& path, ClientConfig& config);

// Whether the interface list gives its interfaces differing priorities.
bool IsEnablePathPriority(std::string_view aggregatedIfNames);
// Sets EnablePrioritySched, SchMode, CheckLatestRTT and EnableEnhancedDatagram from the enhanced
// mode. Fails with "enhancedMode %d does not support priority-based schedule" for modes 2 and 3
// with differing priorities.
[[nodiscard]] common::Result<void> ParseEnhancedMode(int enhancedMode, ClientConfig& config);
// The congestion controller names the main process accepts.
bool IsValidCongestionControl(std::string_view name);
inline constexpr int kMaxTunNum = 4;
// The UDP port of the access points' probe reflectors; -probePort accepts only this value.
inline constexpr int kAccessPointProbePort = 8888;

}  // namespace mpcore::cmd
