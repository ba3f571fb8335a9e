// The command line of mp-strandway, built anew for every start from the stored configuration,
// the log level, the business route table and the integrator's extend file.
//
// The result is an argument vector (never a text split at blanks, so a value cannot smuggle in
// further options) plus the credentials, which travel in the core's environment
// (MPS_DATA_KEY, MPS_KEY_ID, MPS_CIPHER_TEXT, MPS_SIGNATURE) and never on its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "pkg/model/models.h"

namespace pkg::client {

// One option: its name without the dash and an optional value.
struct CoreOption {
  std::string name;
  std::string value;  // "" for a switch
  bool operator==(const CoreOption&) const = default;
};

struct CoreCommand {
  std::vector<CoreOption> options;
  std::vector<std::pair<std::string, std::string>> env;  // credentials

  // The arguments after the program name: "-name" then the value when it is not empty.
  std::vector<std::string> Args() const;
  // The arguments joined by blanks, for log lines (holds no credential).
  std::string Text() const;
  bool operator==(const CoreCommand&) const = default;
};

// What the builder reads besides the configuration.
struct CoreOptionInputs {
  std::string uuid;                // the device UUID, used when the configuration has none
  int64_t biz_route_table = 0;     // -tunRtTable when not 0
  std::string log_level;           // -logLevel when not empty
  std::string extend_text;         // the extend file ("" when missing)
  bool callback_url_set = false;   // adds the metric options when the extend text is not empty
  std::string metric_config_file;  // named by -metricConfig
};

// The base options of a configuration, in the order the core's documentation lists them, and
// the credentials of its service mode.
CoreCommand ConfigToOptions(const model::Client& c, const CoreOptionInputs& in);

// Reads option text (the extend file, the configuration's "parameters"): tokens separated by
// blanks, tabs and line breaks; a token that begins with "-" and is not a decimal integer names
// an option, the next other token is its value, further tokens are dropped. A later option of
// the same name replaces an earlier one.
std::vector<CoreOption> ParseOptionText(std::string_view text);

// Adds the extend options whose names the base does not hold (the configuration wins).
// Credential options in the extend text are dropped: credentials travel only in the environment.
CoreCommand MergeExtend(CoreCommand base, std::string_view extend_text);

// The whole build: base options, merged extend text, and the metric options when a callback URL
// is set and the extend text is not empty.
CoreCommand BuildCoreCommand(const model::Client& c, const CoreOptionInputs& in);

}  // namespace pkg::client
