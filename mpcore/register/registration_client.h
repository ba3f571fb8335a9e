// The daemon's registration client: the registration exchanges of Registrar behind the seam the
// main process and a tunnel child call (accstart::Registrar), with the server list of the chosen
// environment, a cache that keeps nothing and a timeout of 10 s per call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mpcore/accstart/registration.h"
#include "mpcore/register/registrar.h"

namespace mpcore::reg {

struct ClientSettings {
  NetSettings net;
  RegisterSettings reg;
  RegisterServers servers;
  std::string server_override;  // not empty: every environment uses this host:port
  int timeout_s = 10;
};

// Deployment and test settings from the environment: MPS_REGISTER_SERVER (host:port of the
// registration service for every environment) and MPS_REGISTER_CA_FILE (the only trust anchor
// of its certificate chain; unset: the system roots).
ClientSettings ClientSettingsFromEnvironment();

class RegistrationClient final : public accstart::Registrar {
 public:
  explicit RegistrationClient(ClientSettings settings);

  void SelectEnvironment(int regEnv) override;
  [[nodiscard]] common::Result<std::string> ActivateDevice(const std::string& vendor, const std::string& sn) override;
  bool MultiOperatorEnabled(const std::string& dataKey) override;
  // The plain registration, then the one bound to each interface when the first gave no token.
  [[nodiscard]] common::Result<accstart::Access> Register(const cmd::ClientConfig& config, bool recommend) override;

  const std::vector<std::string>& servers() const { return servers_; }

 private:
  ClientSettings settings_;
  std::mutex mu_;  // one call at a time
  std::vector<std::string> servers_;
  RegisterNet net_;
  reg::Registrar reg_;
  NoCache cache_;
};

}  // namespace mpcore::reg
