#include "synprobe/app.h"

#include <netdb.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/build_info.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "synprobe/bind/bind.h"
#include "synprobe/metric_conn.h"

namespace synprobe {
namespace {

using common::Fail;
using common::Result;

// Payload lengths beyond this are refused: each frame is built in memory.
constexpr int64_t kMaxPayloadLen = 16 << 20;

// Resolves "host:port" to an IPv4 TCP address (a host name is looked up).
Result<sockaddr_in> ResolveTcp4(const std::string& hostport) {
  auto hp = common::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Fail("lookup " + hostport + ": " + ::gai_strerror(rc));
  sockaddr_in out{};
  std::memcpy(&out, res->ai_addr, sizeof out);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

void FormatCustomerLogger(const std::string& level) {
  using common::log::Level;
  Level l = Level::kInfo;
  if (level == "warn") l = Level::kWarning;
  if (level == "debug") l = Level::kDebug;
  if (level == "fatal") l = Level::kFatal;
  common::log::SetLevel(l);
}

void InitLog(const std::string& ifname, bool to_shell, const std::string& level) {
  if (to_shell) return;
  common::log::Options o;
  o.file_path = ifname.empty() ? "/var/log/synprobe.log" : "/var/log/synprobe-" + ifname + ".log";
  o.max_size_bytes = 50ULL << 20;
  o.max_backups = 12;
  o.max_age_days = 28;
  o.compress = true;
  o.to_stdout = true;
  o.layout = common::log::Layout::kKeyValue;
  if (auto r = common::log::Init(o); !r) {
    std::fprintf(stderr, "log file %s: %s\n", o.file_path.c_str(), r.error().message().c_str());
    o.file_path.clear();
    (void)common::log::Init(o);
  }
  FormatCustomerLogger(level);
}

int Main(int argc, char** argv) {
  // Signals are taken from a descriptor, so no thread sees them asynchronously.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  common::FlagSet flags(argc > 0 ? argv[0] : "synprobe");
  auto* iface = flags.String("I", "", "bind interface name");
  auto* probe_addr = flags.String("c", "", "probe address, IP:PORT");
  auto* timeout = flags.Duration("w", std::chrono::seconds(1), "ping timeout");
  auto* interval = flags.Duration("i", std::chrono::seconds(1), "ping interval");
  auto* count = flags.Int("C", 0, "ping count");
  auto* length = flags.Int("l", 1000, "payload length");
  auto* log_level = flags.String("logLevel", "", "log level, default info");
  auto* version = flags.Bool("v", false, "show version");
  auto* to_shell = flags.Bool("o", false, "output to shell");
  flags.ParseOrExit(argc, argv);

  const std::string version_text = common::ToolVersionLine();
  if (*version) {
    std::printf("Version: %s\n", version_text.c_str());
    return 0;
  }
  if (probe_addr->empty()) {
    std::printf("no probe addr, try \"%s -h\"\n", argc > 0 ? argv[0] : "synprobe");
    return 0;
  }
  if (*interval <= common::Duration::zero()) {
    std::fprintf(stderr, "invalid ping interval %s: must be positive\n",
                 common::FormatDuration(*interval).c_str());
    return 2;
  }
  if (*length > kMaxPayloadLen) {
    std::fprintf(stderr, "invalid payload length %lld: at most %lld\n", static_cast<long long>(*length),
                 static_cast<long long>(kMaxPayloadLen));
    return 2;
  }
  // The name becomes part of the log file's path.
  if (iface->find_first_of(std::string("/\0", 2)) != std::string::npos) {
    std::fprintf(stderr, "invalid interface name %s\n", common::Quote(*iface).c_str());
    return 2;
  }

  InitLog(*iface, *to_shell, *log_level);
  LOG_INFO("version: {}", version_text);

  auto target = ResolveTcp4(*probe_addr);
  if (!target) {
    LOG_ERROR("create conn err: {}", target.error().message());
    common::log::Flush();
    return 0;
  }
  auto dialed = bind::DialLinuxTCP(*iface, *target);
  if (!dialed) {
    LOG_ERROR("create conn err: {}", dialed.error().message());
    common::log::Flush();
    return 0;
  }
  LOG_INFO("create conn probe addr {} from {}, length {}", *probe_addr, dialed->ifname, *length);

  MetricConn conn(
      std::move(dialed->fd),
      {.name = dialed->ifname, .probe_addr = *probe_addr, .timeout = *timeout, .length = *length});
  std::thread runner([&] { conn.Start(*count, *interval); });

  int sig = 0;
  while (::sigwait(&sigs, &sig) != 0) {
  }
  conn.Stop();
  runner.join();
  common::log::Flush();
  return 0;
}

}  // namespace synprobe
