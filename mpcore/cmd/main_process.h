// The main process of mp-strandway: options, registration, checks, the tunnel children and the
// shutdown that ends them all.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mpcore/accstart/instance.h"
#include "mpcore/accstart/registration.h"
#include "mpcore/cmd/client_config.h"

namespace mpcore::cmd {

struct MainProcessDeps {
  accstart::Registrar* registrar = nullptr;  // none: a registration that must run fails
  accstart::ReportFn report;                 // monitoring report sink; may be empty
  std::string exe = "/proc/self/exe";        // the program file the children run
  // Opens the process log once the command line is read (not for help or version); may be empty.
  std::function<void()> openLog;
};

// Start-up values no later step can use, checked before the registration: a -stack that names
// no capture stack ("unsupported stack NAME ..."), or -I naming only interfaces that do not
// exist ("no interface of -I exists: NAME, ..."). An -I interface that is missing while others
// exist, and an -enhancedMode outside 0-6 (which selects the default schedule), are only warned
// about, on standard error and in the log.
[[nodiscard]] common::Result<void> CheckStartValues(int enhancedMode, const ClientConfig& config);

// Sets the log's level from the level text ("info", "warn", "debug", "fatal", "trace"); any
// other text leaves it as it is.
void FormatCustomerLogger(const std::string& level);

// Runs the main process with the arguments after the program name and returns its exit status
// (2 for a bad command line; 0 after a signal or a refused check; 1 for a fatal failure).
// Reads the credential variables MPS_* and removes them from the environment before any child
// starts. Blocks SIGINT and SIGTERM in the calling thread, which must be the process's main
// thread (the children's death signal follows it).
int RunMainProcess(const std::vector<std::string>& args, const MainProcessDeps& deps);

// Starts the log writers of every process: standard output and LOG_DIR/mp-strandway.log
// (LOG_DIR unset or empty: /var/log), at debug level until the configuration sets another.
void InitProcessLog();

}  // namespace mpcore::cmd
