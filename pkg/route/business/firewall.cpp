/*
 * Runs iptables commands on the mangle table and turns their exit statuses into results. Run,
 * Check and ChainExists build their command line with Argv and start it through utils::RunCommand;
 * a command that could not be run at all is passed on as an error, apart from any exit status.
 * AppendUnique and ClearChain go through the Firewall interface alone, asking about the present
 * state first and then issuing at most one change.
 */
#include "pkg/route/business/firewall.h"

#include "common/text.h"
#include "pkg/utils/utils.h"

namespace pkg::route::business {

namespace {

std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program, "-w", "-t", "mangle"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Used for error texts, so the joined form is never executed; it shows the caller's arguments
// without the "-w -t mangle" that Argv puts ahead.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

common::Result<void> IptablesFirewall::Run(const std::vector<std::string>& args) {
  auto out = utils::RunCommand(Argv(program_, args));
  if (!out) return std::unexpected(out.error());
  if (out->status != 0) {
    return common::Fail("running [" + Joined(args) + "]: exit status " + std::to_string(out->status) + ": " +
                        Trimmed(out->err));
  }
  return {};
}

common::Result<bool> IptablesFirewall::Check(const std::string& chain, const std::vector<std::string>& rule) {
  std::vector<std::string> args{"-C", chain};
  args.insert(args.end(), rule.begin(), rule.end());
  auto out = utils::RunCommand(Argv(program_, args));
  if (!out) return std::unexpected(out.error());
  if (out->status == 0) return true;
  // Status 1 is an answer, not a failure. A different non-zero status becomes an error, so
  // AppendUnique does not append after a check that gave no answer.
  if (out->status == 1) return false;
  return common::Fail("running [" + Joined(args) + "]: exit status " + std::to_string(out->status) + ": " +
                      Trimmed(out->err));
}

common::Result<bool> IptablesFirewall::ChainExists(const std::string& chain) {
  // Asks for rule 1 alone, which keeps the output short however long the chain is.
  auto out = utils::RunCommand(Argv(program_, {"-S", chain, "1"}));
  if (!out) return std::unexpected(out.error());
  return out->status == 0;
}

common::Result<void> AppendUnique(Firewall& fw, const std::string& chain,
                                  const std::vector<std::string>& rule) {
  auto present = fw.Check(chain, rule);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  std::vector<std::string> args{"-A", chain};
  args.insert(args.end(), rule.begin(), rule.end());
  return fw.Run(args);
}

common::Result<void> ClearChain(Firewall& fw, const std::string& chain) {
  auto exists = fw.ChainExists(chain);
  if (!exists) return std::unexpected(exists.error());
  // Flushing keeps the jumps that lead to the chain, while "-N" would fail on a chain that exists.
  // Either way it ends up empty.
  return fw.Run({*exists ? "-F" : "-N", chain});
}

}  // namespace pkg::route::business
