#include "mpcore/cmd/program.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"

namespace mpcore::cmd {

int ProgramMain(int argc, char** argv, ProgramDeps deps) {
  InitProcessLog();
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty() && args[0] == "tunstack") return accstart::RunTunStackProcess(args, std::move(deps.child));
  if (const char* ca = std::getenv("MPS_GATEWAY_CA_FILE")) deps.child.gatewayCaFile = ca;
  return RunMainProcess(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), deps.main);
}

}  // namespace mpcore::cmd
