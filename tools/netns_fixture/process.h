// A child process for tests: started from an argument vector (optionally inside a network
// namespace), its standard output and error collected, signalled and waited for with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace tools::netns {

class Process {
 public:
  // Starts argv[0] (looked up in PATH) inside the named namespace ("" = the caller's).
  [[nodiscard]] static common::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                                      const std::string& netns);
  ~Process();  // kills a child that still runs

  // Waits until standard output or error holds `text` (true), or until the limit or the child's
  // end (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Counts the occurrences of `text` in standard output and error.
  size_t CountOutput(const std::string& text);
  void Signal(int sig);
  // Waits for the end and returns the exit status (128 + signal when killed). Past the limit the
  // child is killed and an error comes back.
  [[nodiscard]] common::Result<int> Wait(std::chrono::milliseconds limit);

  std::string Stdout();
  std::string Stderr();
  std::string Output();  // Stdout() then Stderr()
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  void ReadLoop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::thread reader_;
};

// The processes whose parent is `parent` (read from /proc), in increasing order.
std::vector<pid_t> ChildrenOf(pid_t parent);
// Whether `pid` runs (exists and is not a zombie).
bool ProcessRunning(pid_t pid);

}  // namespace tools::netns
