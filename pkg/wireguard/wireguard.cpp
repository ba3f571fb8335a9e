/*
 * Creates, updates and removes WireGuard interfaces from protobuf requests, together with their
 * routes and iptables mangle rules. A request is checked, turned into current_ and written as an
 * ini file; wg-quick or wg then applies that file, and the result is kept in stored_ (applied
 * configuration) and router_ (prefixes), both keyed by interface name. Packets to peer endpoints
 * are marked in one chain, while packets to tunnel prefixes are accepted in another that is
 * reached first. The public operations lock mu_ and the helpers below them rely on that lock, so
 * helpers must not call back into a public operation.
 */
#include "pkg/wireguard/wireguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace pkg::wireguard {
namespace {

// WireGuardManager runs its commands and asks for link state through the System interface, so both
// can be replaced in the constructor. Ini files are handled directly, not through it.
class RealSystem final : public System {
 public:
  common::Result<utils::CommandOutput> Run(const std::vector<std::string>& argv) override {
    return utils::RunCommand(argv);
  }
  // False covers every case but a link known to be up: an unusable name, no socket, an unknown
  // interface, or one that is down.
  bool LinkUp(const std::string& name) override {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Zeroed so that the copied name, at most IFNAMSIZ - 1 bytes, stays NUL-terminated.
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return up;
  }
};

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would
// be negative and count as below 0x20.
bool HasControl(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// "[a b c]", as rule arguments are logged.
std::string Bracketed(const std::vector<std::string>& args) { return "[" + Join(args, " ") + "]"; }

// Writes the whole file with mode 0600 from its creation: a temporary file beside it, then a
// rename over the target.
common::Result<void> WriteFilePrivate(const std::string& path, std::string_view text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return common::Fail("create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  // write may take only part of the text, so off advances by what was accepted; a call interrupted
  // by a signal is simply repeated.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink can overwrite errno, so it is saved before the cleanup.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Fail("write " + path + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return common::Fail("write " + path + ": " + std::strerror(errno));
  }
  // The rename comes after fsync and replaces the target in one step: a reader finds either the
  // old text or the complete new one, and a failure before this point leaves the target as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail("rename " + path + ": " + std::strerror(err));
  }
  return {};
}

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<System> MakeRealSystem() { return std::make_unique<RealSystem>(); }

// Values are written as they are, so line breaks must have been refused beforehand, as Check does;
// a break inside a value would begin a new setting. The peer name appears only as a comment line.
std::string RenderIni(const WireGuardConfig& c) {
  std::string out = "[Interface]\n";
  out += "Address    = " + c.Address + "\n";
  out += "PrivateKey = " + c.PrivateKey + "\n";
  out += "MTU        = " + std::to_string(c.MTU) + "\n";
  for (const auto& p : c.Peers) {
    out += "\n# " + Trim(p.Name) + "\n";
    out += "[Peer]\n";
    out += "PublicKey           = " + p.PublicKey + "\n";
    out += "AllowedIPs          = " + Join(p.AllowedIPs, ",") + "\n";
    out += "Endpoint            = " + p.Endpoint + "\n";
    out += "PersistentKeepalive = " + std::to_string(p.PersistentKeepalive) + "\n";
  }
  out.pop_back();  // no line end after the last line
  return out;
}

std::vector<std::string> extractCIDRs(std::string_view text) {
  // Matches a.b.c.d/n (1-3 digits per octet, 1-2 for the length) standing between word
  // boundaries, non-overlapping, left to right.
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const auto digits = [&](size_t p) {
    size_t n = 0;
    while (p + n < text.size() && text[p + n] >= '0' && text[p + n] <= '9') ++n;
    return n;
  };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (i > 0 && word(text[i - 1])) {
      ++i;
      continue;
    }
    size_t p = i;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      const size_t n = digits(p);
      const char sep = part < 3 ? '.' : '/';
      // Requiring the separator to lie inside the text keeps p within bounds for the next round.
      // Once ok is false, p is no longer used.
      ok = n >= 1 && n <= 3 && p + n < text.size() && text[p + n] == sep;
      p += n + 1;
    }
    if (ok) {
      const size_t n = digits(p);
      // The length must end at a word boundary, so "/240" and "/24x" are both refused rather than
      // cut to "/24".
      ok = n >= 1 && n <= 2 && (p + n == text.size() || !word(text[p + n]));
      p += n;
    }
    if (!ok) {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(i, p - i));
    i = p;
  }
  return out;
}

std::string fixCIDR(std::string_view prefix) {
  const auto slash = prefix.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string addr(prefix.substr(0, slash));
  const std::string_view len_text = prefix.substr(slash + 1);
  // At most two digits, so len stays at 99 or below and can't overflow.
  if (len_text.empty() || len_text.size() > 2) return {};
  int len = 0;
  for (const char ch : len_text) {
    if (ch < '0' || ch > '9') return {};
    len = len * 10 + (ch - '0');
  }
  if (len > 32) return {};
  in_addr a{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return {};
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for length 0. For /20 the
  // shift is 12 and the mask 0xfffff000. Masking is done in host byte order.
  const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  a.s_addr = htonl(ntohl(a.s_addr) & mask);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(len);
}

// Takes the second dash-separated field, or the whole text if there is no dash: "a-wg0-b" and
// "wg0" both give "wg0". "a-" gives an empty name, which ValidInterfaceName then refuses.
std::string InterfaceName(std::string_view request_name) {
  const auto first = request_name.find('-');
  if (first == std::string_view::npos) return std::string(request_name);
  const auto rest = request_name.substr(first + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

// The name becomes part of file paths as well as a link name. That is why "/" is not among the
// allowed characters and "." and ".." are refused; 15 is IFNAMSIZ less the terminating NUL.
bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits at the last colon and drops the brackets round an IPv6 host: "[::1]:51820" gives "::1"
// and "51820", while "::1:51820" is an error. The port is returned as text without a check, and
// host or port may be empty.
common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint) {
  const std::string e(endpoint);
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return common::Fail("address " + e + ": missing port in address");
  std::string_view host = endpoint.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return common::Fail("address " + e + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return common::Fail("address " + e + ": unexpected '[' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return common::Fail("address " + e + ": too many colons in address");
  }
  return std::pair{std::string(host), std::string(endpoint.substr(colon + 1))};
}

namespace {

bool DestinationSet(const std::string& dst) {
  return !dst.empty() && dst.substr(0, dst.find('/')) != "0.0.0.0";
}

// iptables writes a port range with a colon, so "8000-8010" becomes "8000:8010". A comma-separated
// list needs the multiport match, which must be loaded ahead of the flag. Empty ports add nothing,
// so the rule matches all ports.
void AddPorts(std::vector<std::string>& args, std::string ports, const char* flag) {
  if (ports.empty()) return;
  for (auto& c : ports) {
    if (c == '-') c = ':';
  }
  if (ports.find(',') != std::string::npos) {
    args.insert(args.end(), {"-m", "multiport"});
  }
  args.insert(args.end(), {flag, ports});
}

}  // namespace

std::vector<std::string> BypassRuleArgs(const model::BusinessRoute& r) {
  std::vector<std::string> args;
  if (!r.Protocol.empty()) {
    args.insert(args.end(), {"-p", r.Protocol == "udp" ? "17" : r.Protocol == "all" ? "0" : "6"});
  }
  if (!r.SrcIP.empty()) args.insert(args.end(), {"-s", r.SrcIP});
  if (DestinationSet(r.DstIP)) args.insert(args.end(), {"-d", r.DstIP});
  AddPorts(args, r.SrcPorts, "--sport");
  AddPorts(args, r.DstPorts, "--dport");
  args.insert(args.end(), {"-j", "ACCEPT"});
  return args;
}

// Unlike BypassRuleArgs, this ignores SrcIP. The mark 0x1/0xf rewrites only the low four bits of
// the packet mark to 1 and keeps the others.
std::vector<std::string> L3RuleArgs(const model::BusinessRoute& r) {
  std::vector<std::string> args;
  if (!r.Protocol.empty()) args.insert(args.end(), {"-p", r.Protocol == "udp" ? "17" : "6"});
  if (DestinationSet(r.DstIP)) args.insert(args.end(), {"-d", r.DstIP});
  AddPorts(args, r.SrcPorts, "--sport");
  AddPorts(args, r.DstPorts, "--dport");
  args.insert(args.end(), {"-j", "MARK", "--set-mark", "0x1/0xf"});
  return args;
}

// Takes ownership of system, which must not be null: it is used without a check.
WireGuardManager::WireGuardManager(Options options, std::unique_ptr<System> system)
    : options_(std::move(options)), system_(std::move(system)) {}

// Returns a copy, so the caller can use it after mu_ is released. An unknown name gives an empty
// set.
std::set<std::string> WireGuardManager::Routes(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = router_.find(name);
  return it == router_.end() ? std::set<std::string>{} : it->second;
}

// Turns a non-zero exit status into an error as well, so callers need only one test. The message
// is the command's trimmed stderr, or "exit status N" when that is empty.
common::Result<std::string> WireGuardManager::Exec(const std::vector<std::string>& argv) {
  auto r = system_->Run(argv);
  if (!r) return common::Fail(r.error());
  if (r->status != 0) {
    std::string why = Trim(r->err);
    if (why.empty()) why = "exit status " + std::to_string(r->status);
    return common::Fail(why);
  }
  return std::move(r->out);
}

// -w waits for the xtables lock instead of failing while another process holds it. Callers also
// use the result as a yes or no answer, as with -C and -S.
common::Result<std::string> WireGuardManager::Iptables(std::vector<std::string> args) {
  args.insert(args.begin(), {options_.iptables, "-w", "-t", "mangle"});
  return Exec(args);
}

// *name may be filled in even when the check fails, so it is to be used only after success.
// AllowedIPs needs no control character test, because extractCIDRs keeps only digits, dots and
// slashes.
OpResult WireGuardManager::Check(const mpgw_register::WireGuardConfig* config, std::string* name) {
  if (config == nullptr) return {kInvalidParameters, "WireGuardConfig is null"};
  if (config->name().empty()) return {kInvalidParameters, "WireGuardConfig Name is null"};
  *name = InterfaceName(config->name());
  if (!ValidInterfaceName(*name)) return {kInvalidParameters, "WireGuardConfig Name is invalid"};
  if (HasControl(config->privatekey())) return {kInvalidParameters, "WireGuardConfig privateKey is invalid"};
  for (const auto& p : config->peers()) {
    if (HasControl(p.name()) || HasControl(p.publickey()) || HasControl(p.endpoint())) {
      return {kInvalidParameters, "WireGuardConfig peer is invalid"};
    }
  }
  return {};
}

// Fills current_ and writes the ini file, the two things that the steps after it read. The record
// is built aside first, so a peer without a usable prefix leaves both untouched.
OpResult WireGuardManager::ParseWgConfig(const mpgw_register::WireGuardConfig& config, const std::string& name) {
  WireGuardConfig rec;
  rec.PrivateKey = config.privatekey();
  // An MTU of 0 counts as not set and becomes 1200.
  rec.MTU = config.mtu() == 0 ? 1200 : config.mtu();
  for (const auto& p : config.peers()) {
    auto prefixes = extractCIDRs(p.allowedips());
    if (prefixes.empty()) {
      LOG_ERROR("WireGuard: none AllowedIps");
      return {kInvalidParameters, "peer AllowedIps config is invaild"};
    }
    rec.Peers.push_back({p.name(), p.publickey(), std::move(prefixes), p.endpoint(), 15});
  }
  current_ = std::move(rec);
  if (auto w = WriteFilePrivate(IniPath(name), RenderIni(current_)); !w) {
    const std::string msg = "WireGuard: iniFile save failed: " + w.error().message();
    LOG_ERROR("{}", msg);
    return {kInternalError, msg};
  }
  return {};
}

OpResult WireGuardManager::CreateWireguardIntf(const mpgw_register::WireGuardConfig* config) {
  std::lock_guard lock(mu_);
  std::string name;
  if (auto c = Check(config, &name); c.code != kSuccess) return c;
  return CreateLocked(*config, name);
}

// Expects mu_ to be held and name to have passed Check.
OpResult WireGuardManager::CreateLocked(const mpgw_register::WireGuardConfig& config, const std::string& name) {
  // wg-quick refuses to bring up an interface that exists, so a live one is taken down first. This
  // must precede ParseWgConfig, because DeleteInterface unlinks the ini file at the same path.
  if (system_->LinkUp(name)) {
    LOG_WARN("wireguard Intf is already exist");
    (void)DeleteInterface(name);
  }
  if (auto p = ParseWgConfig(config, name); p.code != kSuccess) {
    return {p.code, "create wireguard interface failed: " + p.error};
  }
  // The mark rules are in place before the link comes up, so that the first packets to the peers
  // already match them. If the link then fails, they are withdrawn.
  if (auto r = AddWgRule(&current_); !r) {
    return {kInternalError, "create wireguard interface failed: " + r.error().message()};
  }
  if (auto c = CreateInterface(name); c.code != kSuccess) {
    (void)DelWgRule(&current_);
    return c;
  }
  return {};
}

// Works from current_ and the ini file, so both must already hold the configuration for name.
// stored_ and router_ change only once wg-quick has succeeded.
OpResult WireGuardManager::CreateInterface(const std::string& name) {
  if (auto r = Exec({options_.wg_quick, "up", IniPath(name)}); !r) {
    LOG_ERROR("wg-quick up intf failed: {}", r.error().message());
    return {kInternalError, "create wireguard interface failed: wg-quick up intf failed"};
  }
  stored_[name] = current_;
  std::vector<model::BusinessRoute> rules;
  // wg-quick up installs the routes for AllowedIPs itself; here they are only recorded, as the
  // starting point for later calls of UpdateRoutes.
  for (const auto& p : current_.Peers) {
    auto& routes = router_[name];
    for (const auto& prefix : p.AllowedIPs) {
      routes.insert(prefix);
      rules.push_back({.DstIP = prefix, .Protocol = "all"});
    }
  }
  LOG_INFO("Create wireguard interface successful");
  (void)AddBypassSpecRule(rules, true);
  return {};
}

OpResult WireGuardManager::DeleteWireguardIntf(const mpgw_register::WireGuardConfig* config) {
  std::lock_guard lock(mu_);
  std::string name;
  if (auto c = Check(config, &name); c.code != kSuccess) return c;
  return DeleteInterface(name);
}

// An interface that isn't up counts as deleted, so repeating a delete succeeds. If wg-quick down
// fails, the file and the records are kept and the call can be tried again.
OpResult WireGuardManager::DeleteInterface(const std::string& name) {
  const std::string path = IniPath(name);
  if (!system_->LinkUp(name)) {
    ::unlink(path.c_str());
    stored_.erase(name);
    return {};
  }
  // wg-quick down reads the ini file, so the file may be unlinked only afterwards.
  if (auto r = Exec({options_.wg_quick, "down", path}); !r) {
    LOG_ERROR("wg-quick down intf failed: {}", r.error().message());
    return {kInternalError, "delete wireguard interface failed: wg-quick down intf failed"};
  }
  LOG_INFO("Delete wireguard interface successful");
  ::unlink(path.c_str());
  std::vector<model::BusinessRoute> rules;
  // The rules to withdraw come from stored_, the configuration last applied, and not from
  // current_, which may already hold a new one. The entry is erased only after this use.
  if (const auto it = stored_.find(name); it != stored_.end() && !it->second.Peers.empty()) {
    (void)DelWgRule(&it->second);
    for (const auto& p : it->second.Peers) {
      for (const auto& prefix : p.AllowedIPs) rules.push_back({.DstIP = prefix, .Protocol = "all"});
    }
  }
  (void)AddBypassSpecRule(rules, false);
  stored_.erase(name);
  router_.erase(name);
  return {};
}

OpResult WireGuardManager::UpdateWireguardIntf(const mpgw_register::WireGuardConfig* config) {
  std::lock_guard lock(mu_);
  std::string name;
  if (auto c = Check(config, &name); c.code != kSuccess) return c;
  if (!system_->LinkUp(name)) {
    LOG_WARN("recv update wireguard but not have wireguard intf, create it");
    return CreateLocked(*config, name);
  }
  if (!stored_.contains(name)) {
    // Left up by an earlier run: nothing to compare with, so the interface is made anew.
    LOG_WARN("recv update wireguard for an interface without stored configuration, create it");
    return CreateLocked(*config, name);
  }
  // The old ini file is set aside so that a failed step can put it back; restore also replaces a
  // new file that has already been written.
  const std::string path = IniPath(name);
  const std::string backup = path + ".bak";
  ::rename(path.c_str(), backup.c_str());
  const auto restore = [&] { ::rename(backup.c_str(), path.c_str()); };
  if (auto p = ParseWgConfig(*config, name); p.code != kSuccess) {
    restore();
    return {p.code, "update wireguard interface failed: " + p.error};
  }
  // The new endpoints are marked before the switch and the old ones unmarked after it, so both
  // sets match while the peers change over.
  if (auto r = AddWgRule(&current_); !r) {
    restore();
    return {kInternalError, "update wireguard interface failed: " + r.error().message()};
  }
  if (auto u = UpdateInterface(name); u.code != kSuccess) {
    restore();
    LOG_ERROR("Update wireguard interface failed: {}", u.error);
    (void)DelWgRule(&current_);
    // Withdrawing the new rules also removed those shared with the old configuration, so the old
    // set is added once more.
    if (const auto it = stored_.find(name); it != stored_.end()) (void)AddWgRule(&it->second);
    return u;
  }
  // The old rules must be deleted before stored_ is overwritten, as they are read from it. The add
  // that follows restores shared endpoints: going from A, B to B, C, the rules are A, B, C after
  // the first add, C after this delete, and C, B at the end.
  if (const auto it = stored_.find(name); it != stored_.end()) (void)DelWgRule(&it->second);
  stored_[name] = current_;
  (void)AddWgRule(&stored_[name]);
  LOG_INFO("Update wireguard interface successful");
  ::unlink(backup.c_str());
  return {};
}

// syncconf changes the peers of a live link without dropping the sessions of unchanged ones. It
// accepts only the settings of wg itself, so strip first removes those of wg-quick, such as
// Address and MTU.
OpResult WireGuardManager::UpdateInterface(const std::string& name) {
  const auto fail = [&](const std::string& why) {
    LOG_ERROR("wg syncconf {} interface failed: {}", name, why);
    return OpResult{kInternalError, "update wireguard interface failed: " + why};
  };
  // The stripped configuration holds the private key: it goes through a 0600 file only.
  auto stripped = Exec({options_.wg_quick, "strip", IniPath(name)});
  if (!stripped) return fail(stripped.error().message());
  const std::string tmp = options_.data_dir + "/" + name + ".sync";
  if (auto w = WriteFilePrivate(tmp, *stripped); !w) return fail(w.error().message());
  auto synced = Exec({options_.wg, "syncconf", name, tmp});
  ::unlink(tmp.c_str());
  if (!synced) return fail(synced.error().message());

  // stored_ still holds the previous configuration here, as the caller replaces it only after
  // success. syncconf sets neither MTU nor routes: a changed MTU needs a restart, and otherwise
  // the routes are adjusted one by one.
  const auto it = stored_.find(name);
  if (it != stored_.end() && it->second.MTU != current_.MTU) return RestartInterface(name);
  std::vector<std::string> prefixes;
  for (const auto& p : current_.Peers) prefixes.insert(prefixes.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
  UpdateRoutes(name, prefixes);
  return {};
}

// DeleteInterface unlinks the ini file, which already holds the new configuration, so its text is
// kept in a copy and moved back before CreateInterface reads it. The delete also removes the old
// mark rules, including shared ones, which UpdateWireguardIntf adds again at its end.
OpResult WireGuardManager::RestartInterface(const std::string& name) {
  const std::string path = IniPath(name);
  const std::string copy = path + ".tmp";
  if (auto text = ReadFile(path); text) (void)WriteFilePrivate(copy, *text);
  if (auto d = DeleteInterface(name); d.code != kSuccess) return d;
  ::rename(copy.c_str(), path.c_str());
  return CreateInterface(name);
}

void WireGuardManager::UpdateRoutes(const std::string& name, const std::vector<std::string>& prefixes) {
  const auto it = router_.find(name);
  if (it == router_.end() || prefixes.empty()) return;
  auto& routes = it->second;
  const std::set<std::string> wanted(prefixes.begin(), prefixes.end());
  // A failed ip command is only logged. The command gets the prefix with its host bits cleared,
  // while router_ and the bypass rules keep the configured text.
  const auto route = [&](const char* verb, const std::string& prefix) {
    const std::vector<std::string> argv{options_.ip, "route", verb, fixCIDR(prefix), "dev", name};
    auto r = Exec(argv);
    LOG_INFO("err: {}, cmd: {}", r ? std::string("<nil>") : r.error().message(), Join(argv, " "));
  };
  std::vector<model::BusinessRoute> added;
  for (const auto& prefix : wanted) {
    if (routes.insert(prefix).second) {
      route("add", prefix);
      added.push_back({.DstIP = prefix, .Protocol = "all"});
    }
  }
  (void)AddBypassSpecRule(added, true);
  std::vector<model::BusinessRoute> removed;
  for (auto r = routes.begin(); r != routes.end();) {
    if (wanted.contains(*r)) {
      ++r;
      continue;
    }
    // *r is read for the command and the rule before the erase, which invalidates it; erase then
    // returns the next element to continue from.
    route("del", *r);
    removed.push_back({.DstIP = *r, .Protocol = "all"});
    r = routes.erase(r);
  }
  (void)AddBypassSpecRule(removed, false);
}

common::Result<void> WireGuardManager::AddWgRule(const WireGuardConfig* c) { return WgRule(c, true); }
common::Result<void> WireGuardManager::DelWgRule(const WireGuardConfig* c) { return WgRule(c, false); }

common::Result<void> WireGuardManager::WgRule(const WireGuardConfig* c, bool add) {
  if (c == nullptr) return {};
  std::vector<model::BusinessRoute> rules;
  for (const auto& p : c->Peers) {
    auto hp = SplitHostPort(p.Endpoint);
    if (!hp) return common::Fail(hp.error());
    rules.push_back({.DstIP = hp->first, .Protocol = "udp", .DstPorts = hp->second});
  }
  auto r = AddL3SpecRule(rules, add);
  if (!r) LOG_ERROR("{} wireguard rule failed: {}", add ? "create" : "delete", r.error().message());
  return r;
}

// Listing a chain fails if it doesn't exist; another iptables failure reads as absent too.
bool WireGuardManager::ChainExists(std::string_view chain) {
  return Iptables({"-S", std::string(chain)}).has_value();
}

common::Result<void> WireGuardManager::CreateBypassChain() {
  const std::string chain(kBypassChain);
  if (ChainExists(chain)) return {};
  if (auto r = Iptables({"-N", chain}); !r) return common::Fail("new chain " + chain + " failed: " + r.error().message());
  // Inserted at position 1, while CreateL3Chain appends its jump. ACCEPT ends the walk through the
  // mangle base chain, so a packet to a tunnel prefix never reaches the marking rules, whichever
  // chain was created first.
  for (const char* base : {"PREROUTING", "OUTPUT"}) {
    if (auto r = Iptables({"-I", base, "1", "-j", chain}); !r) {
      return common::Fail("insert chain " + chain + " to " + base + " failed: " + r.error().message());
    }
  }
  return {};
}

common::Result<void> WireGuardManager::CreateL3Chain() {
  const std::string chain(kL3Chain);
  if (ChainExists(chain)) return {};
  if (auto r = Iptables({"-N", chain}); !r) return common::Fail("new chain " + chain + " failed: " + r.error().message());
  for (const char* base : {"PREROUTING", "OUTPUT"}) {
    // A jump may already be there, and a second one would send packets through the chain twice.
    if (Iptables({"-C", base, "-j", chain})) continue;
    if (auto r = Iptables({"-A", base, "-j", chain}); !r) {
      return common::Fail("append chain " + chain + " to " + base + " failed: " + r.error().message());
    }
  }
  return {};
}

// A failed rule doesn't stop the rest. Each success clears last, so the result describes the final
// rule, and an earlier failure shows only in the log. An empty list succeeds.
common::Result<void> WireGuardManager::SpecRules(std::string_view chain,
                                                 const std::vector<std::vector<std::string>>& rules, bool add) {
  common::Result<void> last;
  for (const auto& args : rules) {
    std::vector<std::string> cmd{add ? "-C" : "-D", std::string(chain)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (add) {
      LOG_INFO("add rule spec===={}", Bracketed(args));
      // -C finds an identical rule, which is then not appended again; this makes adding
      // repeatable, so that one -D is enough to remove the rule.
      if (Iptables(cmd)) {
        last = {};
        continue;
      }
      cmd[0] = "-A";
    } else {
      LOG_INFO("del rule spec===={}", Bracketed(args));
    }
    if (auto r = Iptables(cmd); !r) {
      LOG_ERROR("failed to {} chain {}: {}", add ? "add" : "del", Bracketed(args), r.error().message());
      last = common::Fail(r.error());
    } else {
      last = {};
    }
  }
  return last;
}

common::Result<void> WireGuardManager::AddBypassSpecRule(const std::vector<model::BusinessRoute>& rules, bool add) {
  // The chain is created for deletions too, so calling this after DeleteChain would bring it back.
  if (auto c = CreateBypassChain(); !c) {
    LOG_ERROR("[Metric] add iptable bypass rule err: {}", c.error().message());
    return c;
  }
  std::vector<std::vector<std::string>> args;
  for (const auto& r : rules) args.push_back(BypassRuleArgs(r));
  return SpecRules(kBypassChain, args, add);
}

common::Result<void> WireGuardManager::AddL3SpecRule(const std::vector<model::BusinessRoute>& rules, bool add) {
  if (auto c = CreateL3Chain(); !c) {
    LOG_ERROR("[Metric] add iptable bypass rule err: {}", c.error().message());
    return c;
  }
  std::vector<std::vector<std::string>> args;
  for (const auto& r : rules) args.push_back(L3RuleArgs(r));
  return SpecRules(kL3Chain, args, add);
}

// After the jumps, the chain is flushed with -F, because -X also refuses a chain that still has
// rules.
void WireGuardManager::DeleteChain(std::string_view chain) {
  if (!ChainExists(chain)) return;
  const std::string c(chain);
  // The jumps go first (there may be several from earlier runs); the packet filter refuses to
  // delete a chain that is still referenced.
  for (const char* base : {"PREROUTING", "OUTPUT"}) {
    // Each -D removes one jump, and the first failure means that none is left; the limit of 64
    // keeps the loop finite.
    for (int i = 0; i < 64 && Iptables({"-D", base, "-j", c}); ++i) {
    }
  }
  (void)Iptables({"-F", c});
  (void)Iptables({"-X", c});
}

void WireGuardManager::DeleteAllWireguardIntf() {
  std::lock_guard lock(mu_);
  // The names are copied first because DeleteInterface erases from stored_, which would invalidate
  // a loop running over it.
  std::vector<std::string> names;
  for (const auto& [name, cfg] : stored_) names.push_back(name);
  // Interfaces go before the chains: DeleteInterface withdraws its rules through AddBypassSpecRule
  // and would otherwise create the chains anew.
  for (const auto& name : names) (void)DeleteInterface(name);
  DeleteChain(kBypassChain);
  DeleteChain(kL3Chain);
}

}  // namespace pkg::wireguard
