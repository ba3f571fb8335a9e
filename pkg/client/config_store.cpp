/*
 * Keeps the client's settings on disk and checks them before they are used to run the core. The
 * configuration is read and written under `config_mu_`, and a successful write also publishes the
 * bare interface names as a snapshot that readers take without that lock. Validation does more
 * than check: it fills in credential fields derived from the token. In one service mode this needs
 * the client UUID, which is made on first use from an interface's MAC address and then kept in its
 * own file, as is the chosen interface name.
 */
#include "pkg/client/config_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "pkg/utils/utils.h"

namespace pkg::client {
namespace {

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // For an empty file nothing is inserted and `buf` gets its fail bit, but `str()` still returns
  // the empty text.
  buf << in.rdbuf();
  return buf.str();
}

// Replaces the file whole with `text` and a line break (mode `mode`), through a fresh file
// renamed over it: a crash mid-write never leaves half a configuration.
common::Result<void> WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  return utils::WriteFileAtomic(path, text + "\n", mode);
}

bool IsDottedIpv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  // Four decimal parts 0-255 without leading zeros (as the usual IPv4 text form).
  int parts = 0;
  size_t i = 0;
  // `<=` gives a trailing dot one more round: "1.2.3.4." ends with `i` at 8, the size, where the
  // part is empty and the text is refused. With `<` it would pass as four parts.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    // At most three digits means `v` cannot exceed 999, so the sum below cannot overflow.
    if (p.empty() || p.size() > 3) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  return parts == 4;
}

// Keeps empty items: "a,,b" gives three items and the empty text gives one empty item. Callers
// have to skip them.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Values that reach the core's command line or environment: no blanks, no leading "-".
bool SafeValue(std::string_view v) {
  if (!v.empty() && v.front() == '-') return false;
  // The character is taken as unsigned because `isspace` is undefined for negative values, which
  // bytes above 0x7f would be where `char` is signed. An empty value passes, since it means the
  // setting is absent.
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return std::isspace(c) || c < 0x20 || c == 0x7f; });
}

}  // namespace

// Hashes the text, not the address bytes, so another letter case or separator would give another
// identity. The 16 digest bytes become four groups of eight hex digits, 35 characters with the
// dashes, which is not the usual 8-4-4-4-12 layout. Returns the empty string if the digest cannot
// be made.
std::string UuidOfMac(std::string_view mac_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(mac_text.data(), mac_text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    return {};
  }
  std::string hex;
  for (unsigned i = 0; i < 16; ++i) {
    if (i > 0 && i % 4 == 0) hex += '-';
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

// Masks a copy, so the caller's values stay whole. Both reading and validating log this text, so a
// new secret field has to be masked here as well.
std::string DescribeMasked(const model::Client& c) {
  model::Client m = c;
  m.DataKey = utils::Mask(m.DataKey);
  m.SdkToken = utils::Mask(m.SdkToken);
  m.KeyID = utils::Mask(m.KeyID);
  m.CipherText = utils::Mask(m.CipherText);
  m.Signature = utils::Mask(m.Signature);
  return model::Encode(m);
}

// `managed_` starts as an empty list and not as null, so `ManagedInterfaces` can dereference it
// before any configuration was saved.
ConfigStore::ConfigStore(settings::Paths paths, NetView& net)
    : paths_(std::move(paths)), net_(net), managed_(std::make_shared<const std::vector<std::string>>()) {}

bool ConfigStore::ConfigFileExists() const { return utils::IsFileExists(paths_.ClientConfigFile()); }

common::Result<model::Client> ConfigStore::GetClientConfig() {
  std::lock_guard lock(config_mu_);
  auto text = ReadFile(paths_.ClientConfigFile());
  if (!text) {
    LOG_ERROR("failed to open client config {}", text.error().message());
    return common::Fail("failed to open client config " + text.error().message());
  }
  auto c = model::Decode<model::Client>(*text, /*first_value_only=*/true);
  if (!c) {
    LOG_ERROR("decode err :{}", c.error().message());
    return common::Fail("failed to decode config file " + c.error().message());
  }
  LOG_INFO("got client config {}", DescribeMasked(*c));
  return c;
}

// The names are published only after the write succeeded, and under the same lock, so that file
// and list change in the same order. Mode 0600 keeps the stored keys and token readable by the
// owner alone.
common::Result<void> ConfigStore::UpdateClientConfig(const model::Client& c) {
  std::lock_guard lock(config_mu_);
  if (auto r = WriteFile(paths_.ClientConfigFile(), model::Encode(c), 0600); !r) return r;
  SetManagedInterfacesFrom(c.Interfaces);
  return {};
}

// The loaded pointer lives until the copy is complete, so a concurrent store cannot free the list
// while it is read.
std::vector<std::string> ConfigStore::ManagedInterfaces() const { return *managed_.load(); }

// Builds a new list and swaps it in whole; a reader sees the old names or the new ones, never a
// mixture. An entry such as wan0:2 is kept as wan0.
void ConfigStore::SetManagedInterfacesFrom(const std::vector<std::string>& entries) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& e : entries) names->push_back(utils::ElimPrioOfOne(e));
  managed_.store(std::move(names));
}

// Returns at the first failed check and may have changed `c` by then: the switch sets the
// credential fields, and a lone empty interface entry is removed further down. The switch has to
// come first, because later checks look at the values it derives.
common::Result<void> ConfigStore::ValidateClientParam(model::Client& c) {
  LOG_INFO("client param is {}", DescribeMasked(c));
  switch (c.ServiceMode) {
    case 1: {
      if (c.SdkToken.empty()) return common::Fail("sdkToken must be specified");
      std::vector<std::string> parts;
      size_t i = 0;
      for (;;) {
        size_t j = c.SdkToken.find('_', i);
        parts.push_back(c.SdkToken.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
      }
      // The token a_b_c gives cipher text a, signature b and key ID c. An underscore within a part
      // would make four parts and is refused.
      if (parts.size() != 3) {
        return common::Fail("sdkToken is invalid,it must could be resolved by cipherText_signature_keyID");
      }
      c.CipherText = parts[0];
      c.Signature = parts[1];
      c.KeyID = parts[2];
      if (c.AccGatewayDomain.empty()) return common::Fail("accGatewayDomain must be specified");
      break;
    }
    case 2: {
      if (c.SdkToken.empty()) return common::Fail("sdkToken must be specified");
      std::vector<std::string> ips;
      for (const auto& entry : c.Interfaces) {
        if (!net_.InterfaceExists(entry)) {
          return common::Fail(
              fmt::format("can not find interface {}, route ip+net: no such network interface", entry));
        }
        auto addrs = net_.Addresses(entry);
        if (!addrs)
          return common::Fail(fmt::format("get ip addr of interface {}, {}", entry, addrs.error().message()));
        // Takes the first IPv4 address that is not loopback. An interface without one adds
        // nothing, and the check after the loop fails only if none of them had any.
        for (const auto& a : *addrs) {
          if (a.ipv4 && !a.loopback) {
            ips.push_back(a.ip);
            break;
          }
        }
      }
      if (ips.empty()) return common::Fail("get ipList is null");
      // This can create the UUID file, so validating in this mode may write to disk.
      auto uuid = ReadClientUUID();
      if (!uuid) return common::Fail("read client uuid failed, " + uuid.error().message());
      std::string joined;
      for (size_t k = 0; k < ips.size(); ++k) joined += (k ? ";" : "") + ips[k];
      c.CipherText = *uuid + "_" + c.SdkToken + "_" + joined;
      c.Signature.clear();
      c.KeyID.clear();
      break;
    }
    case 0:
      // Vendor and serial number count only as a pair; one of them without the other does not
      // replace the data key.
      if (c.DataKey.empty() && (c.Vendor.empty() || c.Sn.empty())) {
        return common::Fail("dataKey or Vendor+Sn, one of them must be specified");
      }
      break;
    default:
      return common::Fail("private or public cloud environment must be specified");
  }
  // Empty items are skipped, so an unset gateway and a trailing comma both pass.
  for (const auto& item : SplitComma(c.AccGateway)) {
    if (item.empty()) continue;
    if (!IsDottedIpv4(item)) {
      std::string msg = "Key: '' Error:Field validation for '' failed on the 'ipv4' tag";
      LOG_ERROR("accGateway param is invalid {}", msg);
      return common::Fail("accGateway param is invalid " + msg);
    }
  }
  // Values that become command-line arguments or environment entries of the core.
  const std::pair<const char*, const std::string*> values[] = {
      {"dataKey", &c.DataKey},
      {"vendor", &c.Vendor},
      {"sn", &c.Sn},
      {"sdkToken", &c.SdkToken},
      {"keyID", &c.KeyID},
      {"cipherText", &c.CipherText},
      {"signature", &c.Signature},
      {"accGatewayDomain", &c.AccGatewayDomain},
      {"UUID", &c.UUID},
  };
  // The table points into `c`, so the fields set by the switch are checked in their final form.
  // The error names the field and leaves out its value, which may be secret.
  for (const auto& [key, value] : values) {
    if (!SafeValue(*value))
      return common::Fail(fmt::format("{} must not contain blanks or begin with \"-\"", key));
  }
  if (!c.GwPort.empty()) {
    // Five digits at most keep `stoi` within range, and the `||` below calls it only for text that
    // is all digits, so it cannot throw. "0" and "70000" get this far and fail the range test.
    bool digits = c.GwPort.size() <= 5 && std::all_of(c.GwPort.begin(), c.GwPort.end(),
                                                      [](unsigned char ch) { return std::isdigit(ch); });
    if (!digits || std::stoi(c.GwPort) < 1 || std::stoi(c.GwPort) > 65535) {
      return common::Fail("gwPort must be a port number between 1 and 65535");
    }
  }
  // A list holding one empty string is treated as no interfaces at all.
  if (c.Interfaces.size() == 1 && c.Interfaces[0].empty()) {
    LOG_WARN("client interfaces length is 1 but Interfaces[0] is empty");
    c.Interfaces.clear();
  }
  for (const auto& entry : c.Interfaces) {
    if (entry.empty()) continue;
    std::string name = utils::ElimPrioOfOne(entry);
    bool ok = utils::IsSafeIfName(name) && name.front() != '-';
    // An entry longer than its name carries a priority: wan0:2 has six characters against four, so
    // the suffix must parse too. A bare wan0 skips this step.
    if (ok && entry.size() > name.size()) ok = utils::ParseIfNamePrio(entry).has_value();
    if (!ok) return common::Fail(fmt::format("interface {} is invalid", common::Quote(entry)));
  }
  if (c.ScheduleMode != "bonding" && c.ScheduleMode != "rtc" && c.ScheduleMode != "redundant") {
    return common::Fail("client.ScheduleMode must specified and in [bonding,redundant,rtc]");
  }
  // A well-formed wan0:2 has passed the loop above and is still refused here, as this mode takes
  // no priorities.
  if (c.ScheduleMode == "redundant") {
    for (const auto& entry : c.Interfaces) {
      if (entry.find(':') != std::string::npos)
        return common::Fail("priority is not supported in redundant mode");
    }
  }
  if (c.DisableCrypto != 0 && c.DisableCrypto != 1) {
    return common::Fail("value must be set to 1 if you want to disable crypto");
  }
  const std::pair<const char*, int32_t> non_negative[] = {
      {"flowStatisticsInterval", c.FlowStatisticsInterval},
      {"maxDelayUntilFailed", c.MaxDelayUntilFailed},
      {"maxRttDisableAggregation", c.MaxRttDisableAggregation},
      {"maxRttThreshold", c.MaxRttThreshold},
      {"minSwitchRTT", c.MinSwitchRTT},
  };
  for (const auto& [key, v] : non_negative) {
    // Zero is accepted; only negative values fail.
    if (v < 0) return common::Fail(fmt::format("{} value must be more than 0", key));
  }
  const std::string& cc = c.CCAlgorithm;
  // An empty algorithm is allowed, unlike an empty schedule mode, which is refused above.
  if (!cc.empty() && cc != "bbr" && cc != "cubic" && cc != "olia" && cc != "bbr-normal") {
    return common::Fail("client.CCAlgorithm must specified and in [bbr,bbr-normal,cubic,olia]");
  }
  return {};
}

// The first call without a file picks wlan1, wifi0 or wlan0, in that order, and stores the choice,
// so later calls return the same name even if another interface appears. A stored name is returned
// without checking that the interface exists; `GetIfMac` does that.
common::Result<std::string> ConfigStore::ReadIfNameConfig() {
  const std::string path = paths_.IfNameFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new choice. Any other error is returned, so a file that
    // cannot be examined is not replaced.
    if (errno != ENOENT)
      return common::Fail(std::string("fail to read client ifName err: ") + std::strerror(errno));
    LOG_WARN("client ifName has not generated");
    std::string chosen;
    for (const char* name : {"wlan1", "wifi0", "wlan0"}) {
      if (net_.InterfaceExists(name)) {
        chosen = name;
        break;
      }
    }
    if (chosen.empty()) {
      LOG_WARN("there is no suitable constant interface for default, please edit it by yourself");
      return common::Fail(
          "there is no wlan1/wifi0/wlan0, please use the statement belowed to set a constant interface:\n"
          "echo '{\"ifName\":\"wlan1\"}' > " +
          path);
    }
    LOG_INFO("ifName {} has generated", chosen);
    model::OrderedJson j;
    j["ifName"] = chosen;
    if (auto w = WriteFile(path, model::Marshal(j), 0644); !w) return std::unexpected(w.error());
    return chosen;
  }
  LOG_INFO("client ifName has generated");
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::string name;
  const model::FieldSpec fields[] = {{"ifName", model::Str(name)}};
  auto j = model::ParseJson(*text, true);
  // Carries a parse error into `r`, so that bad JSON and a bad object share the error path below.
  common::Result<void> r =
      j ? model::DecodeObject(*j, "clientIfName", fields) : common::Result<void>(std::unexpected(j.error()));
  if (!r) {
    LOG_ERROR("decode err :{}", r.error().message());
    return std::unexpected(r.error());
  }
  return name;
}

// The configured interface comes first, then the fixed names in order; one that is absent or whose
// address cannot be read is passed over. An error from `ReadIfNameConfig` ends the search before
// the fixed names are tried.
common::Result<std::string> ConfigStore::GetIfMac() {
  auto name = ReadIfNameConfig();
  if (!name) return std::unexpected(name.error());
  std::vector<std::string> candidates = {*name, "eth0", "eth1", "eth2", "ens0", "ens1", "ens2"};
  for (const auto& c : candidates) {
    if (!net_.InterfaceExists(c)) continue;
    // An interface without a hardware address gives the empty MAC text (and so the UUID of the
    // empty text), which identities already bound in the cloud may rely on.
    auto mac = net_.HardwareAddr(c);
    if (mac) return *mac;
  }
  return common::Fail("fail to get interface mac");
}

// A stored UUID wins over the hardware, so the identity survives a changed network card. A file
// that cannot be read or decoded is an error and is left as it is; only a missing file or an empty
// UUID leads to a new one.
common::Result<std::string> ConfigStore::ReadClientUUID() {
  const std::string path = paths_.UuidFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return common::Fail(std::string("fail to read client uuid err: ") + std::strerror(errno));
    LOG_WARN("client uuid has not generate");
  } else {
    LOG_INFO("client uuid has generated");
    auto text = ReadFile(path);
    if (!text) return std::unexpected(text.error());
    std::string uuid;
    const model::FieldSpec fields[] = {{"uuid", model::Str(uuid)}};
    auto j = model::ParseJson(*text, true);
    common::Result<void> r =
        j ? model::DecodeObject(*j, "clientUUID", fields) : common::Result<void>(std::unexpected(j.error()));
    if (!r) {
      LOG_ERROR("decode err :{}", r.error().message());
      return std::unexpected(r.error());
    }
    if (!uuid.empty()) return uuid;
    // A file without a UUID would hand the core an empty identity; make one again.
    LOG_WARN("client uuid file holds no uuid, generate it again");
  }
  auto mac = GetIfMac();
  if (!mac) return std::unexpected(mac.error());
  std::string uuid = UuidOfMac(*mac);
  model::OrderedJson j;
  j["uuid"] = uuid;
  // If the new UUID cannot be stored the call fails, so no identity is handed out that the next
  // call might not find again.
  if (auto w = WriteFile(path, model::Marshal(j), 0644); !w) return std::unexpected(w.error());
  return uuid;
}

// The returned function holds a reference, so `store` must outlive it. It reads the file anew on
// each call and so follows later updates; a configuration that cannot be read counts as not
// running.
std::function<bool()> GetAccRunningFunc(ConfigStore& store) {
  return [&store] {
    auto c = store.GetClientConfig();
    if (!c) {
      LOG_ERROR("failed to get client config:{}", c.error().message());
      return false;
    }
    LOG_INFO("accRunning is {}", c->AccRunning);
    return c->AccRunning;
  };
}

// Takes no lock itself, since `GetClientConfig` does. An unreadable configuration and an unknown
// schedule mode both give {"Global", 0}, so a caller can tell them apart only in the log.
std::pair<std::string, int> ConfigStore::GetClientMode() {
  auto c = GetClientConfig();
  if (!c) {
    LOG_ERROR("failed to get client config:{}", c.error().message());
    return {"Global", 0};
  }
  if (c->ScheduleMode == "bonding") return {"Bonding", 2};
  if (c->ScheduleMode == "rtc") return {"FastSwitching", 3};
  if (c->ScheduleMode == "redundant") return {"Redundant", 4};
  LOG_ERROR("schedule mode {} is not supported yet", c->ScheduleMode);
  return {"Global", 0};
}

}  // namespace pkg::client
