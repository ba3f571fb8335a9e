/*
 * Starts a tunnel child by fork and exec, feeds it its configuration through a pipe and later
 * collects its end. StartTunStack returns once the whole text is written and the pipe closed;
 * WaitTunStack then blocks on the returned record and fills in the outcome.
 */
#include "mpcore/cmd/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mpcore::cmd {

common::Result<std::unique_ptr<TunStackProcess>> StartTunStack(const std::string& name, int index,
                                                               const std::string& configText,
                                                               const std::string& exe) {
  int fds[2];
  // Close-on-exec keeps stray copies of the write end out of started programs; one left open would
  // hide the end of the text from the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Fail(std::string("pipe: ") + std::strerror(errno));
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::string indexText = std::to_string(index);
  std::vector<char*> argv = {const_cast<char*>("tunstack"), const_cast<char*>(indexText.c_str()), nullptr};
  const pid_t parent = getpid();
  sigset_t empty;
  sigemptyset(&empty);

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return common::Fail(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) _exit(127);
    // The parent may have died before prctl took effect: then nobody would signal us.
    if (getppid() != parent) _exit(1);
    // The copy made by dup2 has no close-on-exec flag, so it survives execv.
    if (dup2(fds[0], STDIN_FILENO) < 0) _exit(127);
    // Blocked and ignored signals outlast exec, so both are reset here.
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffers copied from the
    // parent.
    _exit(127);
  }
  // With the read end gone here, and SIGPIPE ignored, a child that ends early gives EPIPE instead
  // of a write that blocks forever.
  close(fds[0]);
  auto child = std::make_unique<TunStackProcess>();
  child->Name = name;
  child->pid = pid;

  const char* p = configText.data();
  size_t left = configText.size();
  int writeErr = 0;
  while (left > 0) {
    const ssize_t n = write(fds[1], p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Gives the child its end of input.
  close(fds[1]);
  if (writeErr != 0) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return common::Fail(std::string("write configuration: ") + std::strerror(writeErr));
  }
  return child;
}

bool WaitTunStack(TunStackProcess& child, std::string& error) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Without a status exitCode stays -1.
  if (r < 0) {
    error = std::string("wait: ") + std::strerror(errno);
    child.ended = true;
    return true;
  }
  bool failed = false;
  if (WIFEXITED(status)) {
    child.exitCode = WEXITSTATUS(status);
    if (WEXITSTATUS(status) != 0) {
      failed = true;
      error = "exit status " + std::to_string(WEXITSTATUS(status));
    }
  } else if (WIFSIGNALED(status)) {
    failed = true;
    error = std::string("signal: ") + strsignal(WTERMSIG(status));
  }
  // Set last, so a thread that sees it also sees the final exitCode.
  child.ended = true;
  return failed;
}

}  // namespace mpcore::cmd
