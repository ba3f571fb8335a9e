// The acceleration configuration (data/mp_client.json), its validation, the managed interface
// list and the device identity (UUID and identity interface name).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "pkg/client/net_view.h"
#include "pkg/model/models.h"
#include "pkg/settings/settings.h"

namespace pkg::client {

// The device UUID of a MAC text: MD5 in lowercase hex, four groups of 8 digits joined by "-".
std::string UuidOfMac(std::string_view mac_text);

// "%v" of a configuration for log lines, credentials masked.
std::string DescribeMasked(const model::Client& c);

class ConfigStore {
 public:
  ConfigStore(settings::Paths paths, NetView& net);

  // Reads the configuration (the first JSON value of the file). Errors:
  // "failed to open client config %s", "failed to decode config file %s".
  [[nodiscard]] common::Result<model::Client> GetClientConfig();
  // Writes the configuration (mode 0600) and replaces the managed interface list.
  [[nodiscard]] common::Result<void> UpdateClientConfig(const model::Client& c);
  bool ConfigFileExists() const;

  // Checks and completes a configuration in place; the error text is the message that the
  // REST layer puts after "param invalid ".
  [[nodiscard]] common::Result<void> ValidateClientParam(model::Client& c);

  // The managed interface list: stored entries without their priority suffixes.
  std::vector<std::string> ManagedInterfaces() const;
  void SetManagedInterfacesFrom(const std::vector<std::string>& entries);

  // The device UUID, generated from the identity interface's MAC on first need. A file without
  // a UUID ({}) is generated again.
  [[nodiscard]] common::Result<std::string> ReadClientUUID();
  // The identity interface name, chosen on first need from wlan1, wifi0, wlan0.
  [[nodiscard]] common::Result<std::string> ReadIfNameConfig();
  [[nodiscard]] common::Result<std::string> GetIfMac();

  // The speed mode that the configured schedule mode stands for: ("Bonding", 2),
  // ("FastSwitching", 3), ("Redundant", 4), else ("Global", 0).
  std::pair<std::string, int> GetClientMode();

  const settings::Paths& paths() const { return paths_; }

 private:
  settings::Paths paths_;
  NetView& net_;
  std::mutex config_mu_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> managed_;
};

// For the local control link: reads the stored configuration each time and returns its
// accRunning flag (false when it cannot be read).
std::function<bool()> GetAccRunningFunc(ConfigStore& store);

}  // namespace pkg::client
