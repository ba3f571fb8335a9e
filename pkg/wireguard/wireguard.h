// L3 WireGuard interfaces made on the controller's orders. Each interface N is described by the
// ini file <data_dir>/N.conf (mode 0600: it holds the private key) and brought up, changed and
// taken down with wg-quick and wg. Around each interface two mangle chains hold its rules:
// mp_l3_route marks every peer's UDP endpoint traffic 0x1/0xf, mp_route_bypass accepts traffic
// to every AllowedIPs prefix before later rules can mark it.
//
// Every outside command runs from an argument vector (no shell); the interface name and the texts
// that go into the ini file are checked first, so a request cannot leave the data directory or
// add lines to the file. One lock serialises the public operations; they are written as unlocked
// inner steps, so an update that falls back to a create does not take the lock twice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "device/device-mpgw/src/main/resources/proto/mpgw_register.pb.h"
#include "pkg/client/seams.h"
#include "pkg/model/models.h"
#include "pkg/utils/utils.h"

namespace pkg::wireguard {

// Result codes of the contract's ErrorCode.
inline constexpr int kSuccess = 0;
inline constexpr int kInternalError = 2;
inline constexpr int kInvalidParameters = 3;

inline constexpr std::string_view kBypassChain = "mp_route_bypass";
inline constexpr std::string_view kL3Chain = "mp_l3_route";

// Files and tools; the tool paths are settings with these defaults.
struct Options {
  std::string data_dir = "/usr/local/etc/mp-strandway/data";
  std::string wg = "/usr/local/bin/mp-strandway/wg";
  std::string wg_quick = "/usr/local/bin/mp-strandway/wg-quick";
  std::string ip = "ip";
  std::string iptables = "iptables";
};

// What the operations need of the machine: commands and the administrative state of a link.
class System {
 public:
  virtual ~System() = default;
  [[nodiscard]] virtual common::Result<utils::CommandOutput> Run(const std::vector<std::string>& argv) = 0;
  // True when the interface exists and is administratively up.
  virtual bool LinkUp(const std::string& name) = 0;
};
std::unique_ptr<System> MakeRealSystem();

// The result of a request: code 0 and no error, or the code and the error's text.
struct OpResult {
  int code = kSuccess;
  std::string error;
  bool operator==(const OpResult&) const = default;
};

struct WireGuardPeer {
  std::string Name;  // the comment line; not a key of the file
  std::string PublicKey;
  std::vector<std::string> AllowedIPs;
  std::string Endpoint;
  int PersistentKeepalive = 15;
};

struct WireGuardConfig {
  std::string Address;  // never filled: the Address line stays empty
  std::string PrivateKey;
  int MTU = 1200;
  std::vector<WireGuardPeer> Peers;
};

// The ini text of a record, byte for byte as it is written.
std::string RenderIni(const WireGuardConfig& c);

// Every IPv4 prefix (a.b.c.d/n) in the text, left to right; anything else is ignored.
std::vector<std::string> extractCIDRs(std::string_view text);

// The prefix with its host bits cleared ("10.1.2.3/16" gives "10.1.0.0/16"); empty when it does
// not parse.
std::string fixCIDR(std::string_view prefix);

// The interface name of a request's name: the second "-" field when there are at least two.
std::string InterfaceName(std::string_view request_name);
// 1 to 15 of [A-Za-z0-9_=+.-], not "." or "..".
bool ValidInterfaceName(std::string_view name);

// Host and port of "host:port" ("[v6]:port" for IPv6 hosts).
[[nodiscard]] common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint);

// The packet-filter arguments of one rule description (after the chain name).
std::vector<std::string> BypassRuleArgs(const model::BusinessRoute& r);
std::vector<std::string> L3RuleArgs(const model::BusinessRoute& r);

class WireGuardManager final : public client::WireGuardService {
 public:
  WireGuardManager(Options options, std::unique_ptr<System> system);

  OpResult CreateWireguardIntf(const mpgw_register::WireGuardConfig* config);
  OpResult DeleteWireguardIntf(const mpgw_register::WireGuardConfig* config);
  OpResult UpdateWireguardIntf(const mpgw_register::WireGuardConfig* config);
  void DeleteAllWireguardIntf() override;

  std::string IniPath(const std::string& name) const { return options_.data_dir + "/" + name + ".conf"; }
  // The prefixes routed through an interface (empty when it has no entry).
  std::set<std::string> Routes(const std::string& name);

 private:
  // The checks every request starts with; fills the interface name.
  OpResult Check(const mpgw_register::WireGuardConfig* config, std::string* name);
  OpResult CreateLocked(const mpgw_register::WireGuardConfig& config, const std::string& name);
  OpResult ParseWgConfig(const mpgw_register::WireGuardConfig& config, const std::string& name);
  OpResult CreateInterface(const std::string& name);
  OpResult DeleteInterface(const std::string& name);
  OpResult UpdateInterface(const std::string& name);
  OpResult RestartInterface(const std::string& name);
  void UpdateRoutes(const std::string& name, const std::vector<std::string>& prefixes);
  common::Result<void> AddWgRule(const WireGuardConfig* c);
  common::Result<void> DelWgRule(const WireGuardConfig* c);
  common::Result<void> WgRule(const WireGuardConfig* c, bool add);
  common::Result<void> AddBypassSpecRule(const std::vector<model::BusinessRoute>& rules, bool add);
  common::Result<void> AddL3SpecRule(const std::vector<model::BusinessRoute>& rules, bool add);
  common::Result<void> SpecRules(std::string_view chain, const std::vector<std::vector<std::string>>& rules,
                                 bool add);
  bool ChainExists(std::string_view chain);
  common::Result<void> CreateBypassChain();
  common::Result<void> CreateL3Chain();
  void DeleteChain(std::string_view chain);
  // Runs a command; a non-zero status is an error holding the command's error output.
  common::Result<std::string> Exec(const std::vector<std::string>& argv);
  common::Result<std::string> Iptables(std::vector<std::string> args);

  Options options_;
  std::unique_ptr<System> system_;
  std::mutex mu_;
  WireGuardConfig current_;
  std::map<std::string, WireGuardConfig> stored_;
  std::map<std::string, std::set<std::string>> router_;
};

}  // namespace pkg::wireguard
