/*
 * Keeps the business routes as a list in memory and in a file, and turns them into iptables rules
 * in the mark chain. InitFirewallAndList loads the list, and the Conf methods change it and
 * rewrite the file without touching the firewall. AddBizRoute reads the file again and builds
 * chains, jumps and rules; the hot add and the deletes change the firewall alone, so a lasting
 * change needs both kinds of call. mu_ guards the list and each batch of rule changes, while a
 * lock file covers each read or write of the route file.
 */
#include "pkg/route/business/biz_routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "pkg/model/json_codec.h"

namespace pkg::route::business {

namespace {

// Reading fails once more than 4194304 bytes have been collected, which bounds the memory a huge
// file can take.
constexpr size_t kMaxRouteFileBytes = 4 * 1024 * 1024;

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// At most nine digits are accepted so that std::stoi cannot overflow on the text: 999999999 still
// fits an int.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Describe(const model::BusinessRoute& t) {
  return fmt::format("{{SrcIP:{} DstIP:{} Protocol:{} SrcPorts:{} DstPorts:{} IsBlack:{}}}", t.SrcIP, t.DstIP,
                     t.Protocol, t.SrcPorts, t.DstPorts, t.IsBlack);
}

std::string DescribeList(const std::vector<model::BusinessRoute>& ts) {
  std::string s = "[";
  for (const auto& t : ts) {
    if (s.size() > 1) s += ' ';
    s += Describe(t);
  }
  return s + "]";
}

common::Result<void> ParseCidr(const std::string& text) {
  std::string s = text.find('/') == std::string::npos ? text + "/32" : text;
  auto slash = s.find('/');
  std::string addr = s.substr(0, slash), len = s.substr(slash + 1);
  in_addr a{};
  // AllDigits has to come before std::stoi, which throws on text that is not a number.
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || !AllDigits(len) || std::stoi(len) > 32 || len.size() > 2) {
    return common::Fail("invalid CIDR address: " + text);
  }
  return {};
}

bool AddrSet(const std::string& s) { return !s.empty() && s.substr(0, s.find('/')) != "0.0.0.0"; }

// The protocol number of a tuple: 6 or 17 for the names, the number itself, or nullopt for a
// name that is neither.
std::optional<int> ProtoNumber(const std::string& proto) {
  std::string p = Lower(proto);
  if (p == "tcp") return 6;
  if (p == "udp") return 17;
  // An empty protocol means any and shares the number 0 with an explicit "0".
  if (p.empty()) return 0;
  // This can be as large as 999999999; ValidateTuple applies the limit of 255.
  if (AllDigits(p)) return std::stoi(p);
  return std::nullopt;
}

// Advisory whole-file lock held for its lifetime; without the lock the operation goes on.
class FileLock {
 public:
  // Waits until the current holder lets go. A directory that cannot be made is not reported here;
  // the open then fails and fd_ stays -1. Close-on-exec keeps child processes from inheriting the
  // descriptor, which would hold the lock beyond this object's life.
  explicit FileLock(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      LOG_WARN("lock {}: {}", path, std::strerror(errno));
    }
  }
  ~FileLock() {
    // Closing the descriptor releases the lock. The file itself stays, so that later holders lock
    // the same one.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A bridge's driver reports itself as "bridge" (asked in the caller's network namespace).
bool IsBridge(const std::string& name) {
  // The name must leave room for its terminating zero, which comes from the zeroed ifreq.
  if (name.size() >= IFNAMSIZ) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  // The driver text is read only after the ioctl succeeded, because only then has the kernel
  // filled it in.
  bool bridge = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && std::string_view(info.driver) == "bridge";
  ::close(fd);
  return bridge;
}

}  // namespace

// Empty text means any port. A single port such as 80 is not a range and is handled as a list of
// one.
common::Result<void> ValidatePorts(const std::string& ports) {
  if (ports.empty()) return {};
  // "a-b" with digits only on both sides; or digit groups joined by single commas.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto range_form = [&](const std::string& s) {
    auto dash = s.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      // A second dash is not a digit, so 1-2-3 is refused.
      if (i != dash && !is_digit(s[i])) return false;
    }
    return true;
  };
  auto list_form = [&](const std::string& s) {
    if (s.empty() || s.front() == ',' || s.back() == ',') return false;
    for (size_t i = 0; i < s.size(); ++i) {
      // The last character is known not to be a comma, so s[i + 1] is still a character of the
      // text. In 80,,443 the first comma sees the second and fails.
      if (s[i] == ',' ? s[i + 1] == ',' : !is_digit(s[i])) return false;
    }
    return true;
  };
  // Longer digit strings become 999999, which keeps std::stoll from overflowing and still fails
  // the 65535 test. Leading zeros count, so 0000080 is refused too.
  auto num = [](const std::string& s) -> int64_t { return s.size() > 6 ? 999999 : std::stoll(s); };
  if (ports.size() <= 256 && range_form(ports)) {
    auto dash = ports.find('-');
    int64_t a = num(ports.substr(0, dash)), b = num(ports.substr(dash + 1));
    // Order is tested before range: 70000-80 is reported as start over end, and 80-70000 as an
    // invalid port.
    if (b < a) return common::Fail(fmt::format("start {} > end {}", a, b));
    if (a > 65535) return common::Fail(fmt::format("invaid port {}", a));
    if (b > 65535) return common::Fail(fmt::format("invaid port {}", b));
    return {};
  }
  if (ports.size() <= 256 && list_form(ports)) {
    std::vector<std::string> parts;
    std::stringstream ss(ports);
    for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
    // The iptables multiport match takes no more than 15 ports.
    if (parts.size() > 15) return common::Fail("ports exceed max 15");
    for (const auto& p : parts) {
      if (num(p) > 65535) return common::Fail(fmt::format("invaid port {}", num(p)));
    }
    return {};
  }
  return common::Fail(fmt::format("ports {} format error", ports));
}

common::Result<void> ValidateTuple(const model::BusinessRoute& t) {
  auto n = ProtoNumber(t.Protocol);
  if (n && *n >= 256) return common::Fail(fmt::format("invalid proto {}", *n));
  if (!t.SrcIP.empty()) {
    if (auto r = ParseCidr(t.SrcIP); !r) return common::Fail("srcdir " + r.error().message());
  }
  if (!t.DstIP.empty()) {
    if (auto r = ParseCidr(t.DstIP); !r) return common::Fail("dstdir " + r.error().message());
  }
  // An unknown protocol name is reported only after the addresses were checked. From here on n
  // holds a value, which the next line needs.
  if (!n) return common::Fail("the traffic you speicifed is not supported by mp-strandway: " + Describe(t));
  if (*n != 6 && *n != 17) {
    // Ports exist for tcp and udp only; iptables refuses a port match on anything else.
    if (!t.SrcPorts.empty() || !t.DstPorts.empty()) return common::Fail("ports need protocol tcp or udp");
    bool any = !t.SrcIP.empty() || !t.DstIP.empty();
    if (any) return {};
    return common::Fail("the traffic you speicifed is not supported by mp-strandway: " + Describe(t));
  }
  if (auto r = ValidatePorts(t.SrcPorts); !r) return r;
  return ValidatePorts(t.DstPorts);
}

std::vector<std::string> TupleRuleSpec(const model::BusinessRoute& t, const std::string& mark,
                                       const std::string& lan_ip) {
  std::vector<std::string> spec;
  if (!t.Protocol.empty()) {
    auto n = ProtoNumber(t.Protocol);
    // ApplyLocked validates first, so the fallback to 6 is not reached from there.
    spec.insert(spec.end(), {"-p", std::to_string(n.value_or(6))});
  }
  // The LAN address fills gaps only in tuples without ports. A missing source becomes the LAN if
  // there is no destination either; a missing destination becomes everything outside the LAN.
  bool src = AddrSet(t.SrcIP), dst = AddrSet(t.DstIP);
  bool ports = !t.SrcPorts.empty() || !t.DstPorts.empty();
  if (src) {
    spec.insert(spec.end(), {"-s", t.SrcIP});
  } else if (!dst && !ports && !lan_ip.empty()) {
    spec.insert(spec.end(), {"-s", lan_ip});
  }
  if (dst) {
    spec.insert(spec.end(), {"-d", t.DstIP});
  } else if (!ports && !lan_ip.empty()) {
    spec.insert(spec.end(), {"!", "-d", lan_ip});
  }
  auto add_ports = [&spec](std::string p, const char* flag) {
    if (p.empty()) return;
    // iptables writes a port range with a colon, so 1000-2000 turns into 1000:2000.
    std::replace(p.begin(), p.end(), '-', ':');
    // A comma list needs the multiport match, which has to be named before the flag that uses it.
    if (p.find(',') != std::string::npos) spec.insert(spec.end(), {"-m", "multiport"});
    spec.insert(spec.end(), {flag, p});
  };
  add_ports(t.SrcPorts, "--sport");
  add_ports(t.DstPorts, "--dport");
  // RETURN leaves the chain with the packet unmarked, so it works only ahead of a matching MARK
  // rule; ApplyLocked sees to that order.
  if (t.IsBlack) {
    spec.insert(spec.end(), {"-j", "RETURN"});
  } else {
    spec.insert(spec.end(), {"-j", "MARK", "--set-mark", mark});
  }
  return spec;
}

common::Result<void> CheckRouteConfig(const RouteInternalConfig& c) {
  // The priority must stay below 0xffffffff, while the other three may equal it.
  // RouteConfigProblem repeats these limits and has to change along with them.
  if (c.BizRouteFWMark <= 0 || c.BizRouteFWMask <= 0 || c.BizRouteTable <= 0 || c.BizRoutePrio <= 0 ||
      c.BizRouteFWMark > 0xffffffffLL || c.BizRouteFWMask > 0xffffffffLL || c.BizRouteTable > 0xffffffffLL ||
      c.BizRoutePrio >= 0xffffffffLL) {
    return common::Fail(
        "route configuration needs bizRouteFWMark, bizRouteFWMask, bizRouteTable and bizRoutePrio "
        "(non-zero, 32 bits)");
  }
  return {};
}

// Returns empty text when the configuration is usable; otherwise it gives the read error or names
// each key that is out of range.
std::string RouteConfigProblem(const std::string& path, const common::Result<RouteInternalConfig>& c) {
  if (!c) {
    return fmt::format(
        "route configuration {} cannot be read ({}); it must hold bizRouteFWMark, bizRouteFWMask, "
        "bizRouteTable and bizRoutePrio",
        path, c.error().message());
  }
  std::vector<std::string> missing;
  auto need = [&](const char* key, int64_t v, int64_t max) {
    if (v <= 0 || v > max) missing.push_back(key);
  };
  need("bizRouteFWMark", c->BizRouteFWMark, 0xffffffffLL);
  need("bizRouteFWMask", c->BizRouteFWMask, 0xffffffffLL);
  need("bizRouteTable", c->BizRouteTable, 0xffffffffLL);
  // The limit is inclusive in this helper, hence one less than the bound in CheckRouteConfig.
  need("bizRoutePrio", c->BizRoutePrio, 0xfffffffeLL);
  if (missing.empty()) return {};
  return fmt::format("route configuration {} lacks {} (non-zero, 32 bits)", path, fmt::join(missing, ", "));
}

// Writes mark and mask in hexadecimal: 16 and 240 give 0x10/0xf0. With a mask, --set-mark leaves
// the bits outside it as they were.
std::string BizMark(const RouteInternalConfig& c) {
  return fmt::format("0x{:x}/0x{:x}", static_cast<uint64_t>(c.BizRouteFWMark),
                     static_cast<uint64_t>(c.BizRouteFWMask));
}

// Looks at IPv4 addresses on bridges only. The first bridge with "lan" in its name, in either
// letter case, wins; failing that, the last other bridge seen is used.
common::Result<std::string> SystemLanIp() {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    std::string e = std::strerror(errno);
    LOG_ERROR("error getting network interfaces:{}", e);
    return common::Fail(e);
  }
  std::vector<std::string> lan;
  std::string other;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    std::string name = i->ifa_name;
    if (!IsBridge(name)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    std::string addr = fmt::format("{}/{}", buf, __builtin_popcount(mask));
    if (Lower(name).find("lan") != std::string::npos) {
      lan.push_back(addr);
    } else {
      other = addr;
    }
  }
  // The addresses were copied into strings above, so the list can be freed before they are used.
  freeifaddrs(ifs);
  if (!lan.empty()) {
    LOG_INFO("system with LAN ips {}", lan.front());
    return lan.front();
  }
  if (!other.empty()) {
    LOG_INFO("system with most possible lan ip: {}", other);
    return other;
  }
  LOG_ERROR("strange system with no lan ips");
  return common::Fail("strange system with no lan ip");
}

std::string EncodeRouteFile(const std::vector<model::BusinessRoute>& tuples) {
  if (tuples.empty()) return "[]";
  // Indents by one tab per level. Invalid UTF-8 is replaced, because the default handler would
  // throw.
  std::string text = model::ToJson(tuples).dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  // Replacing over the finished text is sound because these characters can occur in JSON only
  // inside strings.
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

BizRoutes::BizRoutes(BizRoutesOptions options, Firewall& fw) : opt_(std::move(options)), fw_(fw) {}

// Neither takes mu_ nor touches list_. A missing file gives an empty list, other problems an
// error; the tuples are not validated here, so callers must do that.
common::Result<std::vector<model::BusinessRoute>> BizRoutes::ReadTuplesFromConf() {
  FileLock lock(opt_.lock_file);
  std::ifstream in(opt_.route_file, std::ios::binary);
  if (!in && errno == ENOENT) {
    // No list was ever stored: an empty one, so the chains still exist for later hot adds.
    LOG_INFO("route file {} not exist, no tuples", opt_.route_file);
    return std::vector<model::BusinessRoute>{};
  }
  if (!in)
    return common::Fail(fmt::format("Failed to read file {} {}", opt_.route_file, std::strerror(errno)));
  std::string text;
  char buf[8192];
  // The last block is usually short and makes read fail, so gcount decides whether bytes remain. A
  // file of 10000 bytes arrives as 8192 and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxRouteFileBytes) {
      return common::Fail(
          fmt::format("Failed to read file {} larger than {} bytes", opt_.route_file, kMaxRouteFileBytes));
    }
  }
  auto list = model::Decode<std::vector<model::BusinessRoute>>(text);
  if (!list) return common::Fail("Failed to unmarshal biz route conf: " + list.error().message());
  LOG_INFO("read tuples from conf file: {}", DescribeList(*list));
  return list;
}

// The caller must hold mu_, since list_ is read here. The whole list is written each time, and an
// unset list is stored as an empty one.
common::Result<void> BizRoutes::WriteLocked() {
  FileLock lock(opt_.lock_file);
  std::string text = EncodeRouteFile(list_.value_or(std::vector<model::BusinessRoute>{}));
  int fd = ::open(opt_.route_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(fmt::format("open {}: {}", opt_.route_file, std::strerror(errno)));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved now because close may overwrite errno; closing comes before the checks so that no path
  // leaks the descriptor.
  int werr = errno;
  if (::close(fd) != 0)
    return common::Fail(fmt::format("close {}: {}", opt_.route_file, std::strerror(errno)));
  if (n < 0) return common::Fail(fmt::format("write {}: {}", opt_.route_file, std::strerror(werr)));
  if (static_cast<size_t>(n) != text.size())
    return common::Fail(fmt::format("write {}: short write", opt_.route_file));
  return {};
}

// Empties chains that are already present, then loads the list. No rules are added here; that is
// left to AddBizRoute.
void BizRoutes::InitFirewallAndList() {
  auto exists = fw_.ChainExists(kRouteMarkChain);
  if (exists && *exists) {
    if (auto r = DelBizRoute({}, true); !r) LOG_ERROR("failed to del biz routes {}", r.error().message());
  }
  auto tuples = ReadTuplesFromConf();
  // Taken only now because DelBizRoute above locks mu_ itself. If reading failed, list_ is left as
  // it was, so an unset list stays distinct from an empty one.
  std::lock_guard lock(mu_);
  if (!tuples) {
    LOG_ERROR("read tuples from conf failed:{}", tuples.error().message());
    return;
  }
  list_.emplace();
  for (const auto& t : *tuples) {
    // An invalid entry is left out of the list, but the file is not rewritten at this point.
    if (auto v = ValidateTuple(t); !v) {
      LOG_ERROR("invalid tuple {} {}", Describe(t), v.error().message());
      continue;
    }
    list_->push_back(t);
  }
}

// The caller must hold mu_. A tuple that fails is logged and noted while the rest are still
// handled; the result joins the failures.
common::Result<void> BizRoutes::ApplyLocked(const std::vector<model::BusinessRoute>& tuples, bool add) {
  std::string mark = BizMark(opt_.config);
  std::string lan;
  bool lan_looked = false;
  std::vector<std::string> failures;
  for (const auto& t : tuples) {
    if (auto v = ValidateTuple(t); !v) {
      LOG_ERROR("invalid tuple {} {}", Describe(t), v.error().message());
      failures.push_back(Describe(t) + ": " + v.error().message());
      continue;
    }
    // The LAN address is looked up at most once per batch, and only when a valid tuple comes up.
    // If the lookup fails, lan stays empty and the rules are built without LAN matches.
    if (!lan_looked && opt_.lan_ip) {
      auto l = opt_.lan_ip();
      if (l) lan = *l;
      lan_looked = true;
    }
    auto spec = TupleRuleSpec(t, mark, lan);
    std::string text = fmt::format("{}", fmt::join(spec, " "));
    if (add) {
      LOG_INFO("add rule spec===={}", text);
      auto present = fw_.Check(kRouteMarkChain, spec);
      if (!present) LOG_ERROR("failed to check chain {}: {}", text, present.error().message());
      // A check that failed counts as not present, so the add is still tried.
      bool here = present && *present;
      if (here) {
        if (t.IsBlack) LOG_INFO("rule already exists,chain {}", text);
        continue;
      }
      // Black rules go to the top so that they return before a MARK rule is reached. Adding mark
      // A, black B, mark C and black D in turn leaves D, B, A, C.
      std::vector<std::string> args = t.IsBlack ? std::vector<std::string>{"-I", kRouteMarkChain, "1"}
                                                : std::vector<std::string>{"-A", kRouteMarkChain};
      args.insert(args.end(), spec.begin(), spec.end());
      if (auto r = fw_.Run(args); !r) {
        LOG_ERROR("failed to {} chain {}: {}", t.IsBlack ? "insert" : "add", text, r.error().message());
        failures.push_back(Describe(t) + ": " + r.error().message());
      }
    } else {
      LOG_INFO("del rule spec===={}", text);
      // A rule that is not there (the core is stopped, or the chain was flushed) is deleted.
      if (auto present = fw_.Check(kRouteMarkChain, spec); present && !*present) continue;
      // The match is on the full rule, so mark and LAN address must be the same as when it was
      // added.
      std::vector<std::string> args{"-D", kRouteMarkChain};
      args.insert(args.end(), spec.begin(), spec.end());
      if (auto r = fw_.Run(args); !r) {
        LOG_ERROR("failed to del chain {}: {}", text, r.error().message());
        failures.push_back(Describe(t) + ": " + r.error().message());
      }
    }
  }
  if (failures.empty()) return {};
  return common::Fail(fmt::format("{}", fmt::join(failures, "; ")));
}

// Takes mu_ for the whole batch, so a caller must not hold it already.
common::Result<void> BizRoutes::AddSpecRule(const std::vector<model::BusinessRoute>& tuples, bool add) {
  std::lock_guard lock(mu_);
  return ApplyLocked(tuples, add);
}

// The file and the configuration are checked before the firewall is touched, so an error in either
// changes nothing. Trouble with the mark chain or its jumps ends the call; trouble with the bypass
// parts is only logged.
common::Result<void> BizRoutes::AddBizRoute() {
  LOG_INFO("start to add route");
  auto tuples = ReadTuplesFromConf();
  if (!tuples) {
    LOG_ERROR("read tuples from conf failed:{}", tuples.error().message());
    return std::unexpected(tuples.error());
  }
  if (auto c = CheckRouteConfig(opt_.config); !c) return c;
  auto exists = fw_.ChainExists(kRouteMarkChain);
  if (!exists) return common::Fail(fmt::format("failed to open iptables: {}", exists.error().message()));
  if (!*exists) {
    if (auto r = fw_.Run({"-N", kRouteMarkChain}); !r) {
      return common::Fail(fmt::format("failed to open chain {}: {}", kRouteMarkChain, r.error().message()));
    }
  }
  // PREROUTING sees packets arriving from the network and OUTPUT those made on this host. Calling
  // again adds no second jump.
  for (const char* hook : {"PREROUTING", "OUTPUT"}) {
    if (auto r = AppendUnique(fw_, hook, {"-j", kRouteMarkChain}); !r) {
      return common::Fail(fmt::format("failed to append chain {}: {}", hook, r.error().message()));
    }
  }
  auto bypass = fw_.ChainExists(kBypassDispatchChain);
  if (bypass && !*bypass) {
    if (auto r = fw_.Run({"-N", kBypassDispatchChain}); !r) {
      LOG_WARN("failed to create chain {}: {}", kBypassDispatchChain, r.error().message());
    } else {
      LOG_INFO("created chain {}", kBypassDispatchChain);
    }
  }
  // This jump goes in at the top, ahead of the appended jump to the mark chain, so that the skip
  // mark is set before that chain tests for it.
  for (const char* hook : {"PREROUTING", "OUTPUT"}) {
    auto present = fw_.Check(hook, {"-j", kBypassDispatchChain});
    if (present && !*present) {
      if (auto r = fw_.Run({"-I", hook, "1", "-j", kBypassDispatchChain}); !r) {
        LOG_WARN("insert {} to {} failed: {}", kBypassDispatchChain, hook, r.error().message());
      }
    }
  }
  const std::vector<std::string> skip{"-m", "mark", "--mark", kSkipMark, "-j", "RETURN"};
  auto present = fw_.Check(kRouteMarkChain, skip);
  if (!present) {
    LOG_WARN("add bypass skip-mark protection failed: check skip-mark rule exists failed: {}",
             present.error().message());
  } else if (*present) {
    LOG_DEBUG("skip-mark protection rule already exists in {}", kRouteMarkChain);
  } else {
    // Placed first, ahead of the MARK rules added below. Black rules may later land above it,
    // which makes no difference as they return as well.
    std::vector<std::string> args{"-I", kRouteMarkChain, "1"};
    args.insert(args.end(), skip.begin(), skip.end());
    if (auto r = fw_.Run(args); !r) {
      LOG_WARN("add bypass skip-mark protection failed: insert skip-mark protection rule to {} failed: {}",
               kRouteMarkChain, r.error().message());
    } else {
      LOG_INFO("inserted skip-mark protection rule to {}", kRouteMarkChain);
    }
  }
  (void)AddSpecRule(*tuples, true);
  // Tuples that failed were logged in ApplyLocked and do not fail this call.
  LOG_INFO("add route successfully.");
  return {};
}

// Builds no chains, so AddBizRoute must have run before. Unlike there, tuple failures are returned
// to the caller.
common::Result<void> BizRoutes::AddBizRouteHot(const std::vector<model::BusinessRoute>& t) {
  auto exists = fw_.ChainExists(kRouteMarkChain);
  if (!exists)
    return common::Fail(
        fmt::format("failed to check chain {}: {}", kRouteMarkChain, exists.error().message()));
  if (!*exists)
    return common::Fail(fmt::format("chain {} not exists, acceleration may not be running", kRouteMarkChain));
  if (auto c = CheckRouteConfig(opt_.config); !c) return c;
  return AddSpecRule(t, true);
}

// Does not lock; both callers hold mu_. iptables deletes a chain only when it is empty and nothing
// jumps to it, hence the order: clear, remove the jumps, delete.
void BizRoutes::CleanupBypassDispatchChain() {
  auto exists = fw_.ChainExists(kBypassDispatchChain);
  if (!exists || !*exists) return;
  if (auto r = ClearChain(fw_, kBypassDispatchChain); !r) {
    LOG_WARN("failed to clear chain {}: {}", kBypassDispatchChain, r.error().message());
  }
  for (const char* hook : {"PREROUTING", "OUTPUT"}) {
    if (auto r = fw_.Run({"-D", hook, "-j", kBypassDispatchChain}); !r) {
      LOG_DEBUG("delete {} from {} (may not exist): {}", kBypassDispatchChain, hook, r.error().message());
    }
  }
  if (auto r = fw_.Run({"-X", kBypassDispatchChain}); !r) {
    LOG_WARN("failed to delete chain {}: {}", kBypassDispatchChain, r.error().message());
  } else {
    LOG_INFO("deleted chain {}", kBypassDispatchChain);
  }
  auto mark = fw_.ChainExists(kRouteMarkChain);
  if (mark && *mark) {
    // After DelBizRoute has cleared the mark chain this rule is already gone, so a failure here is
    // expected and logged at debug level.
    if (auto r = fw_.Run({"-D", kRouteMarkChain, "-m", "mark", "--mark", kSkipMark, "-j", "RETURN"}); !r) {
      LOG_DEBUG("delete skip-mark rule from {} (may not exist): {}", kRouteMarkChain, r.error().message());
    } else {
      LOG_INFO("deleted skip-mark protection rule from {}", kRouteMarkChain);
    }
  }
}

// With all set, the tuples are ignored, the mark chain is emptied but kept with its jumps, and the
// result is success even if a step was logged as failed.
common::Result<void> BizRoutes::DelBizRoute(const std::vector<model::BusinessRoute>& t, bool all) {
  LOG_INFO("start to del route {}, {}", DescribeList(t), all);
  if (!all) return AddSpecRule(t, false);
  // Locked only on this branch, because AddSpecRule takes mu_ itself.
  std::lock_guard lock(mu_);
  if (auto r = ClearChain(fw_, kRouteMarkChain); !r) {
    LOG_WARN("failed to clear chain {}: {}", kRouteMarkChain, r.error().message());
  }
  CleanupBypassDispatchChain();
  return {};
}

// Goes further than DelBizRoute with all set: the mark chain and its jumps are removed too.
void BizRoutes::RemoveChains() {
  std::lock_guard lock(mu_);
  CleanupBypassDispatchChain();
  auto exists = fw_.ChainExists(kRouteMarkChain);
  if (!exists || !*exists) return;
  if (auto r = ClearChain(fw_, kRouteMarkChain); !r) {
    LOG_WARN("failed to clear chain {}: {}", kRouteMarkChain, r.error().message());
  }
  for (const char* hook : {"PREROUTING", "OUTPUT"}) {
    // A hook added twice by hand goes too.
    for (int i = 0; i < 16; ++i) {
      // The check ends the loop once no jump is left, and the fixed bound ends it even if deletes
      // succeed without effect.
      auto present = fw_.Check(hook, {"-j", kRouteMarkChain});
      if (!present || !*present) break;
      if (auto r = fw_.Run({"-D", hook, "-j", kRouteMarkChain}); !r) {
        LOG_WARN("delete {} from {} failed: {}", kRouteMarkChain, hook, r.error().message());
        break;
      }
    }
  }
  // This can succeed only after the jumps above are gone.
  if (auto r = fw_.Run({"-X", kRouteMarkChain}); !r) {
    LOG_WARN("failed to delete chain {}: {}", kRouteMarkChain, r.error().message());
  } else {
    LOG_INFO("deleted chain {}", kRouteMarkChain);
  }
}

common::Result<void> BizRoutes::AddBizRouteConf(const std::vector<model::BusinessRoute>& t) {
  LOG_INFO("start to add route conf {}", DescribeList(t));
  std::lock_guard lock(mu_);
  size_t have = list_ ? list_->size() : 0;
  // Counted before validation, so invalid tuples use up room too. Going over the limit refuses the
  // whole call before the list changes.
  if (have + t.size() > kMaxBizRoutes)
    return common::Fail(fmt::format("max route num {} exceeded", kMaxBizRoutes));
  if (!list_) list_.emplace();
  for (const auto& tuple : t) {
    if (auto v = ValidateTuple(tuple); !v) {
      LOG_ERROR("invalid tuple {} {}", Describe(tuple), v.error().message());
      // An invalid tuple is only logged; the call can still succeed with the others stored.
      continue;
    }
    list_->push_back(tuple);
  }
  if (auto r = WriteLocked(); !r) return r;
  LOG_INFO("add route conf successfully.");
  return {};
}

common::Result<void> BizRoutes::DelBizRouteConf(const std::vector<model::BusinessRoute>& t) {
  LOG_INFO("start to del route conf {}", DescribeList(t));
  std::lock_guard lock(mu_);
  if (!list_) list_.emplace();
  for (const auto& tuple : t) {
    if (auto v = ValidateTuple(tuple); !v) {
      LOG_ERROR("invalid tuple {} {}", Describe(tuple), v.error().message());
      continue;
    }
    // Removes every entry equal to the tuple, duplicates included. If none matches, the list stays
    // as it is and the file is still rewritten.
    std::erase(*list_, tuple);
  }
  if (auto r = WriteLocked(); !r) return r;
  LOG_INFO("del route conf successfully.");
  return {};
}

// The file is kept and holds an empty array afterwards. Rules already in the firewall stay.
common::Result<void> BizRoutes::ClearBizRouteConf() {
  std::lock_guard lock(mu_);
  list_.emplace();
  return WriteLocked();
}

// Hands out a copy, which the caller can use after the lock is released. No value means the list
// was never set up, which differs from an empty list.
std::optional<std::vector<model::BusinessRoute>> BizRoutes::GetBizRoute() {
  LOG_INFO("start to get route");
  std::lock_guard lock(mu_);
  auto copy = list_;
  LOG_INFO("got routes {}", copy ? DescribeList(*copy) : std::string("[]"));
  return copy;
}

}  // namespace pkg::route::business
