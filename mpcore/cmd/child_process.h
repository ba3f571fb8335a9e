// Starting and watching the tunnel children of the main process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/error.h"

namespace mpcore::cmd {

// One started child. `exitCode` is -1 while it runs or when a signal ended it.
struct TunStackProcess {
  std::string Name;
  pid_t pid = -1;
  std::atomic<int> exitCode{-1};
  std::atomic<bool> ended{false};
};

// Starts "/proc/self/exe tunstack <index>" with `configText` on its standard input. The child
// inherits the environment, standard output and error, gets SIGTERM when this thread's process
// dies (call from the main thread: the death signal follows the thread that forked), and starts
// with an empty signal mask. On a failed start or write a started child is killed and reaped,
// and the error names what failed.
[[nodiscard]] common::Result<std::unique_ptr<TunStackProcess>> StartTunStack(
    const std::string& name, int index, const std::string& configText,
    const std::string& exe = "/proc/self/exe");

// Waits for the child to end (blocking) and records how it ended. Returns true when it ended
// with an error (non-zero status or a signal); the text of that error in `error`.
bool WaitTunStack(TunStackProcess& child, std::string& error);

}  // namespace mpcore::cmd
