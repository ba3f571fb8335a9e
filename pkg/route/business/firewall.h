// The IPv4 firewall (mangle table) as the business routes and the probe bypass rules use it. The
// real one runs "iptables -w -t mangle ..." from an argument vector (never a shell), each value
// one argument of its own.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pkg::route::business {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Runs one mangle-table command ("-A", chain, rule...). Fails with the command's error output.
  [[nodiscard]] virtual common::Result<void> Run(const std::vector<std::string>& args) = 0;
  // "-C" chain rule: true when present, false when absent (or the chain is missing).
  [[nodiscard]] virtual common::Result<bool> Check(const std::string& chain,
                                                   const std::vector<std::string>& rule) = 0;
  [[nodiscard]] virtual common::Result<bool> ChainExists(const std::string& chain) = 0;
};

class IptablesFirewall final : public Firewall {
 public:
  explicit IptablesFirewall(std::string program = "iptables") : program_(std::move(program)) {}
  common::Result<void> Run(const std::vector<std::string>& args) override;
  common::Result<bool> Check(const std::string& chain, const std::vector<std::string>& rule) override;
  common::Result<bool> ChainExists(const std::string& chain) override;

 private:
  std::string program_;
};

// Append-unique, insert-first-unique and clear-chain (create, or flush when it exists).
[[nodiscard]] common::Result<void> AppendUnique(Firewall& fw, const std::string& chain,
                                                const std::vector<std::string>& rule);
[[nodiscard]] common::Result<void> ClearChain(Firewall& fw, const std::string& chain);

}  // namespace pkg::route::business
