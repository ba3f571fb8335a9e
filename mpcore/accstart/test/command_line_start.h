// For tests that start the acceleration client as mp-strandway does from its command line: the
// main process's steps from the arguments to the record it hands a tunnel child (option parsing,
// the configuration files, the start-up checks, the enhanced mode, the congestion controller
// check, the hand-over text and its decoding in the child), then the child's start attempt's reading of that record
// (GetQuicServerAddrs, ParseAggregatedPathAttrs, BuildInstanceConfig).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/flags.h"
#include "mpcore/accstart/start_config.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/cmd/main_process.h"
#include "mpcore/cmd/options.h"

namespace mpcore::accstart::testing {

// The record a child receives for the arguments `argv` (after the program name). A registration
// is not run; `registeredQoltCode`, when not empty, stands for the QOLT node's auth code that a
// registration fills in.
inline common::Result<cmd::ClientConfig> HandOver(const std::vector<std::string>& argv,
                                                  const std::string& registeredQoltCode = "") {
  common::FlagSet flags("mp-strandway");
  cmd::CliParser parser(flags, false);
  if (auto r = flags.Parse(argv); !r) return common::Fail(r.error());
  auto opts = parser.Collect(nullptr);
  if (!opts) return common::Fail(opts.error());
  cmd::ClientConfig& c = opts->config;
  if (auto r = cmd::ParseExtendedConfig(opts->extConfig, c); !r) return common::Fail(r.error());
  cmd::ParseMetricConfig(opts->metricConfig, c);
  if (auto r = cmd::CheckStartValues(opts->enhancedMode, c); !r) return common::Fail(r.error());
  if (!registeredQoltCode.empty()) c.QOLTAuthCode = registeredQoltCode;
  c.EnableMp = true;
  if (auto r = cmd::ParseEnhancedMode(opts->enhancedMode, c); !r) return common::Fail(r.error());
  if (!cmd::IsValidCongestionControl(c.CongestionControl))
    return common::Fail("invalid congestion control " + c.CongestionControl);
  auto text = cmd::EncodeClientConfig(c);
  if (!text) return common::Fail(text.error());
  return cmd::DecodeClientConfig(*text);
}

// The start configuration a child's start attempt builds from `record`, trusting `caFile`.
inline common::Result<InstanceConfig> StartConfig(const cmd::ClientConfig& record, const std::string& caFile) {
  auto gateways = GetQuicServerAddrs(record.Server);
  if (!gateways) return common::Fail(gateways.error());
  auto ifaces = ParseAggregatedPathAttrs(record.AggregatedIfNames);
  if (!ifaces) return common::Fail(ifaces.error());
  return BuildInstanceConfig(record, *gateways, *ifaces, nullptr, caFile);
}

}  // namespace mpcore::accstart::testing
