// The whole of mp-strandway's start: role dispatch between the main process and a tunnel child.
#pragma once

#include "mpcore/accstart/tun_child.h"
#include "mpcore/cmd/main_process.h"

namespace mpcore::cmd {

struct ProgramDeps {
  accstart::ChildDeps child;  // what a tunnel child runs with
  MainProcessDeps main;       // what the main process runs with
};

// Opens the log, then runs the tunnel child when the process was started under the name
// "tunstack", else the main process. Returns the exit status.
int ProgramMain(int argc, char** argv, ProgramDeps deps);

}  // namespace mpcore::cmd
