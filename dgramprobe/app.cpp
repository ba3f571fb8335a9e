#include "dgramprobe/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/build_info.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "dgramprobe/bind/bind.h"
#include "dgramprobe/connection.h"

namespace dgramprobe {
namespace {

// Payload lengths beyond this are refused: each probe is built in memory.
constexpr int64_t kMaxPayloadLen = 16 << 20;

}  // namespace

void FormatCustomerLogger(const std::string& level) {
  using common::log::Level;
  Level l = Level::kInfo;
  if (level == "warn") l = Level::kWarning;
  if (level == "debug") l = Level::kDebug;
  if (level == "fatal") l = Level::kFatal;
  common::log::SetLevel(l);
}

void InitLog(const std::string& ifname, bool to_shell) {
  common::log::Options o;
  o.layout = common::log::Layout::kKeyValue;
  if (to_shell) {
    o.to_stderr = true;
    (void)common::log::Init(o);
    return;
  }
  o.file_path = ifname.empty() ? "/var/log/dgramprobe.log" : "/var/log/dgramprobe-" + ifname + ".log";
  o.max_size_bytes = 32ULL << 20;
  o.max_backups = 12;
  o.max_age_days = 28;
  o.compress = true;
  o.to_stdout = true;
  if (auto r = common::log::Init(o); !r) {
    std::fprintf(stderr, "log file %s: %s\n", o.file_path.c_str(), r.error().message().c_str());
    o.file_path.clear();
    (void)common::log::Init(o);
  }
}

int Main(int argc, char** argv) {
  // Signals are read from a descriptor, so no thread sees them asynchronously.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  common::FlagSet flags(argc > 0 ? argv[0] : "dgramprobe");
  auto* iface = flags.String("I", "", "bind interface name");
  auto* probe_addr = flags.String("c", "", "probe address, IP:PORT");
  auto* timeout = flags.Duration("w", std::chrono::seconds(1), "ping timeout");
  auto* interval = flags.Duration("i", std::chrono::seconds(1), "ping interval");
  auto* count = flags.Int("C", 0, "ping count");
  auto* length = flags.Int("l", 0, "payload length");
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
    std::printf("no probe addr, try \"%s -h\"\n", argc > 0 ? argv[0] : "dgramprobe");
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

  InitLog(*iface, *to_shell);
  FormatCustomerLogger(*log_level);
  LOG_INFO("version: {}", version_text);
  LOG_INFO("create conn probe addr {} from {}", *probe_addr, *iface);

  auto listened = bind::ListenLinuxUDP(*iface);
  if (!listened) {
    LOG_ERROR("create conn err: {}", listened.error().message());
    common::log::Flush();
    return 0;
  }

  const int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) {
    LOG_ERROR("create conn err: signalfd: {}", std::strerror(errno));
    common::log::Flush();
    return 1;
  }

  Connection conn(std::move(listened->fd), listened->ifname, *timeout, *length);
  std::thread runner([&] { conn.Start(*probe_addr, *count, *interval); });

  // The first of a signal or the end of the probe count.
  pollfd fds[2] = {{sfd, POLLIN, 0}, {conn.Done().fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  conn.Stop();
  runner.join();
  ::close(sfd);
  common::log::Flush();
  return 0;
}

}  // namespace dgramprobe
