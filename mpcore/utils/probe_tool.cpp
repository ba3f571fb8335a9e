/*
 * Carries a probe tool from its command line to a socket. StartProbeTool blocks the stop signals,
 * parses and checks the options and only then opens the log, so refused options are reported with
 * plain prints and leave no log file behind. The address helpers are layered:
 * GetProbeInterfaceAddrs filters an interface's addresses, ChooseProbeInterface picks one
 * interface and address, and OpenInterfaceSocket applies that choice to a new socket. The helpers
 * return errors to their caller instead of logging them.
 */
#include "mpcore/utils/probe_tool.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/build_info.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"

namespace mpcore::utils {

using common::Fail;
using common::Result;
using common::net::BindChoice;
using common::net::BindSrcAddr;
using common::net::BindToInterface;
using common::net::InterfaceAddrsByName;
using common::net::IpBytes;
using common::net::IpText;
using common::net::Ipv4Bytes;
using common::net::NetSystem;
using common::net::SelectBindInterface;
using common::net::ToIpv4;

void FormatCustomerLogger(const std::string& level) {
  using common::log::Level;
  // The match is exact and case-sensitive: "WARN" or an empty text leaves info in place.
  Level l = Level::kInfo;
  if (level == "warn") l = Level::kWarning;
  if (level == "debug") l = Level::kDebug;
  if (level == "fatal") l = Level::kFatal;
  common::log::SetLevel(l);
}

void InitProbeLog(const ProbeToolSpec& spec, const std::string& ifname, bool to_shell,
                  const std::string& level) {
  common::log::Options o;
  o.layout = common::log::Layout::kKeyValue;
  if (to_shell) {
    o.to_stderr = true;
    (void)common::log::Init(o);
    if (spec.shell_applies_level) FormatCustomerLogger(level);
    return;
  }
  o.file_path = ifname.empty() ? spec.log_dir + "/" + spec.program + ".log"
                               : spec.log_dir + "/" + spec.program + "-" + ifname + ".log";
  o.max_size_bytes = spec.log_max_size_bytes;
  o.max_backups = 12;
  o.max_age_days = 28;
  o.compress = true;
  o.to_stdout = true;
  if (auto r = common::log::Init(o); !r) {
    std::fprintf(stderr, "log file %s: %s\n", o.file_path.c_str(), r.error().message().c_str());
    // With the path cleared, the second Init asks for standard output alone, so a log folder that
    // cannot be written does not stop the tool.
    o.file_path.clear();
    (void)common::log::Init(o);
  }
  FormatCustomerLogger(level);
}

std::expected<ProbeOptions, int> StartProbeTool(int argc, char** argv, const ProbeToolSpec& spec) {
  ProbeOptions out;
  sigemptyset(&out.stop_signals);
  sigaddset(&out.stop_signals, SIGINT);
  sigaddset(&out.stop_signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this comes before the log
  // set-up and anything else that might start one. A thread started earlier would still take
  // SIGINT or SIGTERM with the default action and end the process.
  pthread_sigmask(SIG_BLOCK, &out.stop_signals, nullptr);

  const std::string program = argc > 0 ? argv[0] : spec.program;
  common::FlagSet flags(program);
  auto* iface = flags.String("I", "", "bind interface name");
  auto* probe_addr = flags.String("c", "", "probe address, IP:PORT");
  auto* timeout = flags.Duration("w", std::chrono::seconds(1), "ping timeout");
  auto* interval = flags.Duration("i", std::chrono::seconds(1), "ping interval");
  auto* count = flags.Int("C", 0, "ping count");
  auto* length = flags.Int("l", spec.default_length, "payload length");
  auto* log_level = flags.String("logLevel", "", "log level, default info");
  auto* version = flags.Bool("v", false, "show version");
  auto* to_shell = flags.Bool("o", false, "output to shell");
  flags.ParseOrExit(argc, argv);

  out.version_text = common::ToolVersionLine();
  // Tested ahead of the probe address, so -v works without -c.
  if (*version) {
    std::printf("Version: %s\n", out.version_text.c_str());
    return std::unexpected(0);
  }
  if (probe_addr->empty()) {
    std::printf("no probe addr, try \"%s -h\"\n", program.c_str());
    return std::unexpected(0);
  }
  if (*interval <= common::Duration::zero()) {
    std::fprintf(stderr, "invalid ping interval %s: must be positive\n",
                 common::FormatDuration(*interval).c_str());
    return std::unexpected(2);
  }
  if (*length > kMaxProbePayloadLen) {
    std::fprintf(stderr, "invalid payload length %lld: at most %lld\n", static_cast<long long>(*length),
                 static_cast<long long>(kMaxProbePayloadLen));
    return std::unexpected(2);
  }
  // The name becomes part of the log file's path.
  if (iface->find_first_of(std::string("/\0", 2)) != std::string::npos) {
    std::fprintf(stderr, "invalid interface name %s\n", common::Quote(*iface).c_str());
    return std::unexpected(2);
  }

  // The interface name was checked just above because it goes into the path here: for program
  // synprobe and interface eth0 the file is /var/log/synprobe-eth0.log, while a name with '/'
  // could lead to another folder.
  InitProbeLog(spec, *iface, *to_shell, *log_level);
  LOG_INFO("version: {}", out.version_text);

  out.iface = *iface;
  out.probe_addr = *probe_addr;
  out.timeout = *timeout;
  out.interval = *interval;
  out.count = *count;
  out.length = *length;
  out.log_level = *log_level;
  out.to_shell = *to_shell;
  return out;
}

Result<sockaddr_in> ResolveIpv4(const std::string& hostport, int socktype) {
  auto hp = common::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Fail("lookup " + hostport + ": " + ::gai_strerror(rc));
  sockaddr_in out{};
  // The first entry is used and further addresses of the name are ignored. The AF_INET hint
  // ensures that ai_addr holds a sockaddr_in, so the copy stays within it.
  std::memcpy(&out, res->ai_addr, sizeof out);
  ::freeaddrinfo(res);
  return out;
}

Result<std::vector<IpBytes>> GetProbeInterfaceAddrs(const std::string& name, bool with_ipv6,
                                                    const NetSystem& net) {
  auto addrs = InterfaceAddrsByName(name, net);
  if (!addrs) return Fail(addrs.error());
  std::vector<IpBytes> out;
  for (const auto& a : *addrs) {
    if (!a.IsNetwork()) continue;
    Ipv4Bytes v4;
    if (ToIpv4(a.ip, &v4))
      out.emplace_back(v4.begin(), v4.end());
    else if (with_ipv6)
      out.push_back(a.ip);
  }
  return out;
}

Result<BindChoice> ChooseProbeInterface(const std::string& name, const NetSystem& net) {
  BindChoice choice;
  if (!name.empty()) {
    auto addrs = GetProbeInterfaceAddrs(name, false, net);
    if (!addrs) return Fail("bind " + name + " invalid, err: " + addrs.error().message());
    choice.name = name;
    // An interface without an IPv4 address is still accepted; addr then stays unset and the socket
    // is tied to the device alone.
    if (!addrs->empty()) {
      Ipv4Bytes v4;
      if (ToIpv4(addrs->front(), &v4)) choice.addr = v4;
    }
  } else {
    choice = SelectBindInterface({}, net);
  }
  // Reached with an empty name only when the automatic selection found nothing, since a given name
  // was copied above.
  if (choice.name.empty()) return Fail("no availabe interface to bind");
  return choice;
}

Result<InterfaceSocket> OpenInterfaceSocket(const std::string& name, int type, int protocol,
                                            const NetSystem& net) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return Fail(std::strerror(errno));
  auto choice = ChooseProbeInterface(name, net);
  if (!choice) return Fail(choice.error());
  const IpBytes addr = choice->addr ? IpBytes(choice->addr->begin(), choice->addr->end()) : IpBytes{};
  LOG_INFO("bind local addr: {}, ifname: {}", IpText(addr), choice->name);
  // The source address alone would not settle the way out, because routing goes by destination;
  // tying the socket to the device does. Both steps must succeed before the socket is handed over.
  if (auto r = BindToInterface(fd.get(), choice->name); !r) return Fail(r.error());
  if (auto r = BindSrcAddr(fd.get(), addr); !r) return Fail(r.error());
  return InterfaceSocket{choice->name, std::move(fd)};
}

}  // namespace mpcore::utils
