/*
 * Registers the device with the registration service and hands the outcome on as an
 * accstart::Access. SelectEnvironment fills servers_, and each exchange passes that list to reg_
 * with the configured timeout. One mutex covers the exchanges and the change of list, so a new
 * environment takes effect between calls and can wait for a slow one to end.
 */
#include "mpcore/register/registration_client.h"

#include <cstdlib>

#include "common/log.h"

namespace mpcore::reg {

ClientSettings ClientSettingsFromEnvironment() {
  ClientSettings s;
  if (const char* v = std::getenv("MPS_REGISTER_SERVER"); v && *v) s.server_override = v;
  if (const char* v = std::getenv("MPS_REGISTER_CA_FILE"); v && *v) s.net.ca_file = v;
  return s;
}

// net_ reads settings_ and not the moved-from parameter, so settings_ must stay declared ahead of
// net_, and net_ ahead of reg_.
RegistrationClient::RegistrationClient(ClientSettings settings)
    : settings_(std::move(settings)), net_(settings_.net), reg_(net_, settings_.reg) {
  SelectEnvironment(0);
}

void RegistrationClient::SelectEnvironment(int regEnv) {
  std::lock_guard lock(mu_);
  if (!settings_.server_override.empty())
    servers_ = {settings_.server_override, settings_.server_override};
  else
    servers_ = ServerList(regEnv, settings_.servers);
}

common::Result<std::string> RegistrationClient::ActivateDevice(const std::string& vendor, const std::string& sn) {
  std::lock_guard lock(mu_);
  return reg_.ActivateDevice(servers_, EncodeActivateDeviceRequest(vendor, sn), settings_.timeout_s);
}

bool RegistrationClient::MultiOperatorEnabled(const std::string& dataKey) {
  std::lock_guard lock(mu_);
  auto r = reg_.GetMultiOperatorEnableConfig(servers_, dataKey, settings_.timeout_s);
  // A failed query reads as "not enabled"; the caller can't tell the two apart.
  return r && *r;
}

common::Result<accstart::Access> RegistrationClient::Register(const cmd::ClientConfig& config, bool recommend) {
  std::lock_guard lock(mu_);
  SdkRegisterRequest req;
  req.data_key = config.DataKey;
  req.uuid = config.UUID;
  const std::string text = EncodeSdkRegisterRequest(req);
  RegisterResult r = reg_.Register(servers_, text, cache_, settings_.timeout_s, recommend);
  // The empty token decides, not r.error. The second result replaces the first, so the plain
  // registration's error is lost and the message below comes from the interface-bound attempt.
  if (r.access.token.empty())
    r = reg_.LinuxMultiRegister(servers_, text, cache_, settings_.timeout_s, recommend, config.AggregatedIfNames);
  if (r.access.token.empty())
    return common::Fail(r.error ? r.error->message() : std::string("registration gave no token"));
  accstart::Access a;
  a.Token = r.access.token;
  a.AuthCode = r.access.qolt_auth_code;
  a.RealAddr = r.access.real_addr;
  for (const auto& p : r.access.public_infos) a.PublicAddrs.push_back(p.public_addr);
  for (const auto& d : r.access.detect_infos) a.ProbeAddrs.push_back(d.detect_addr);
  return a;
}

}  // namespace mpcore::reg
