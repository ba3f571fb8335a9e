#include "mpcore/cmd/process_debug.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "mpcore/speedtest/config/metric_config.h"
#include "mpcore/utils/pprof.h"

namespace mpcore::cmd {
namespace {

class ProcessSources : public DebugSources {
 public:
  // The process-wide store exists in every process; the main process never fills it, so it shows
  // the built-in entries of the four modes.
  std::string MetricConfig() override { return speedtest::config::Store().GetMetricConfig(); }
  common::Result<void> StartProfiling() override { return mpcore::utils::StartProfilingTask(6061); }
};

}  // namespace

std::shared_ptr<DebugSources> ProcessDebugSources() { return std::make_shared<ProcessSources>(); }

void StartProcessCliSock(const ClientConfig& config, int port, std::shared_ptr<DebugSources> sources) {
  DebugSocketOptions opt;
  opt.gatewayList = config.Server;
  StartCliSock(port, std::move(sources), std::move(opt));
}

bool StartChildCliSock(const std::vector<std::string>& args, std::shared_ptr<ForwardingDebugSources>* hook) {
  if (args.size() < 2) return true;  // the child reports the missing index itself
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxHandOverBytes) break;
  }
  // The text goes back as standard input, unchanged, through an anonymous file.
  const int fd = ::memfd_create("handover", MFD_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("[MpCore] hand-over copy: {}", std::strerror(errno));
    return false;
  }
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_ERROR("[MpCore] hand-over copy: {}", std::strerror(errno));
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  const bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  ::close(fd);
  if (!ok) {
    LOG_ERROR("[MpCore] hand-over copy: {}", std::strerror(errno));
    return false;
  }
  auto config = DecodeClientConfig(text);
  if (!config) return true;  // the child logs the decoding error and ends
  auto idx = common::ParseInt(args[1]);
  const int index = idx && *idx >= 0 && *idx < 1024 ? static_cast<int>(*idx) : 0;
  auto sources = std::make_shared<ForwardingDebugSources>(ProcessDebugSources());
  if (hook) *hook = sources;
  StartProcessCliSock(*config, config->CLIBaseListenPort + index + 1, sources);
  return true;
}

}  // namespace mpcore::cmd
