// A firewall in memory: chains of rules (each rule its argument list), recording every command.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkg/route/business/firewall.h"

namespace pkg::route::business::testing {

// Keeps chains as plain lists of rules and applies commands to them in the order Run gets them, so
// a test can inspect either the final chains or the command log.
class FakeFirewall final : public Firewall {
 public:
  using Rule = std::vector<std::string>;
  // Both chains exist from the start, so appending to OUTPUT works without -N first.
  std::map<std::string, std::vector<Rule>> chains{{"PREROUTING", {}}, {"OUTPUT", {}}};
  std::vector<std::vector<std::string>> commands;
  std::string fail_on;  // a command whose first argument (e.g. "-A") fails

  common::Result<void> Run(const std::vector<std::string>& a) override {
    // Recorded before any check, so refused and scripted failures show up in the log too.
    commands.push_back(a);
    if (a.empty()) return common::Fail("empty");
    // A scripted failure returns before chains is touched.
    if (!fail_on.empty() && a[0] == fail_on) return common::Fail("scripted failure");
    const std::string& op = a[0];
    if (a.size() < 2) return common::Fail("missing chain");
    const std::string& chain = a[1];
    if (op == "-N") {
      if (chains.contains(chain)) return common::Fail("Chain already exists.");
      chains[chain];
      return {};
    }
    if (!chains.contains(chain)) return common::Fail("No chain/target/match by that name.");
    auto& rules = chains[chain];
    if (op == "-F") {
      rules.clear();
    } else if (op == "-X") {
      chains.erase(chain);
    } else if (op == "-A") {
      rules.emplace_back(a.begin() + 2, a.end());
    } else if (op == "-I") {
      // The rule starts after op, chain and position: {"-I","OUTPUT","1","-j","X"} puts {"-j","X"}
      // at the front.
      rules.emplace(rules.begin(), a.begin() + 3, a.end());
    } else if (op == "-D") {
      Rule r(a.begin() + 2, a.end());
      // The whole argument list must match in the same order, and only the first copy goes.
      auto it = std::find(rules.begin(), rules.end(), r);
      if (it == rules.end()) return common::Fail("Bad rule (does a matching rule exist in that chain?).");
      rules.erase(it);
    } else {
      return common::Fail("unknown op " + op);
    }
    return {};
  }
  common::Result<bool> Check(const std::string& chain, const std::vector<std::string>& rule) override {
    auto it = chains.find(chain);
    // An unknown chain answers false and is no error.
    if (it == chains.end()) return false;
    return std::find(it->second.begin(), it->second.end(), rule) != it->second.end();
  }
  common::Result<bool> ChainExists(const std::string& chain) override { return chains.contains(chain); }
};

}  // namespace pkg::route::business::testing
