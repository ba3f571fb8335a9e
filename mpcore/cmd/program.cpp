#include "mpcore/cmd/program.h"

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "mpcore/cmd/process_debug.h"

namespace mpcore::cmd {

int ProgramMain(int argc, char** argv, ProgramDeps deps) {
  // SIGINT and SIGTERM are read from a descriptor by the main thread; block them before any
  // thread (the log's included) exists, so none of them takes the signal's default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Read in both roles: the tunnel child is a new program image and dials the gateways itself.
  if (const char* ca = std::getenv("MPS_GATEWAY_CA_FILE")) deps.child.gatewayCaFile = ca;
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty() && args[0] == "tunstack") {
    InitProcessLog();
    std::shared_ptr<ForwardingDebugSources> hook;
    if (!StartChildCliSock(args, &hook)) return 1;
    deps.child.debugHook = std::move(hook);
    return accstart::RunTunStackProcess(args, std::move(deps.child));
  }
  // The main process opens its log once its command line is read: help and version write none.
  deps.main.openLog = InitProcessLog;
  return RunMainProcess(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                        deps.main);
}

}  // namespace mpcore::cmd
