// The start-up and shutdown of pathwarden.
//
// Order: settings and log, options (-c, -V), the single-instance check, the REST listener (bound
// at once, so a taken port ends the daemon before anything else started), the system check, the
// kernel settings file, the stored configuration, the callback component, the speed-mode rule
// store and the local control link, the route constants (business rules and the TUN default
// route), the business routes, the policy-route manager (started when its state file asks for
// it), the supervisor (which starts the core when the configuration says so), the controller
// stream, the signal waiter (flushes the policy routes, stops the core), the log upload loop, and
// last serving the REST API.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "pkg/model/models.h"
#include "pkg/settings/settings.h"

namespace pkg::cmd {

// What tests of the start-up may replace.
struct DaemonSeams {
  // The CPU and socket-buffer check of the start-up.
  std::function<void()> check_basic_system_parameters;
};
DaemonSeams DefaultSeams();

// The REST address to listen on and the token that non-loopback clients must send. A
// non-loopback address needs a token file of mode 0600 (owner read/write only) holding the
// token; without one an error is logged and the API listens on 127.0.0.1 with no token.
struct ListenPlan {
  std::string ip;
  std::string port;
  std::string token;
};
ListenPlan PlanListening(const settings::SdkConfig& sdk);

// Finds another process named "pathwarden" in `proc_dir` (not `self`). Returns its PID or 0;
// an unreadable process table is logged and counts as none.
int FindOtherInstance(const std::string& proc_dir, int self);

// The -c value: a decimal TCP port, 1 to 65535. Anything else fails with a message that names
// the value.
[[nodiscard]] common::Result<int> ParseControlPort(const std::string& text);

// The program: returns the exit status.
int RunDaemon(int argc, char** argv, const settings::Paths& paths, DaemonSeams seams);

}  // namespace pkg::cmd
