/*
 * Runs a child program with its output captured, and looks up processes in /proc. Start forks the
 * child and hands the read ends of two pipes to a reader thread, whose ReadLoop fills out_ and
 * err_ under mu_ and signals cv_ for WaitForOutput. Wait or the destructor reaps the child and
 * then joins the reader; reaped_ records that the pid must no longer be used.
 */
#include "tools/netns_fixture/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tools::netns {

using common::Fail;
using common::Result;

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const std::string& netns) {
  if (argv.empty()) return Fail("empty command");
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started by this process, where a
  // stray write end would hold back end of file. The dup2 copies in the child do not carry the
  // flag, so they survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  int ns_fd = -1;
  if (!netns.empty()) {
    const std::string path = "/var/run/netns/" + netns;
    ns_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  }
  // The argument array is built before the fork because allocating memory is not async-signal-safe
  // in the child. It points into argv, and execvp needs the closing null.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  // A failure in the child cannot be returned from Start; it shows up as exit status 126 for the
  // namespace switch or 127 for exec.
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent must drop its write ends, or the reader would never see end of file and joining it
  // would hang.
  if (ns_fd >= 0) ::close(ns_fd);
  ::close(out[1]);
  ::close(err[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The thread keeps a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved; the destructor joins the thread before the members go away.
  p->reader_ = std::thread([raw = p.get(), o = out[0], e = err[0]] { raw->ReadLoop(o, e); });
  return p;
}

void Process::ReadLoop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, since the pipe may still hold data; only a read of 0 or an
      // error closes it. poll ignores entries whose descriptor is negative, so the other stream
      // goes on alone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, size_t(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Wakes waiters whose text can no longer arrive, so they need not sit out their limit.
  eof_ = true;
  cv_.notify_all();
}

// The kill comes before the join because the reader ends only once the write ends of the pipes are
// closed.
Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
}

// End of output also ends the wait, so the text is looked for again to decide the result. Each
// stream is searched separately; a text split between the two does not match.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || eof_;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

// Matches do not overlap: "aa" is found twice in "aaaa".
size_t Process::CountOutput(const std::string& text) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string* s : {&out_, &err_})
    for (size_t pos = s->find(text); pos != std::string::npos; pos = s->find(text, pos + text.size())) ++n;
  return n;
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_) ::kill(pid_, sig);
}

Result<int> Process::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
  const int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, int(limit.count()));
    } while (rc < 0 && errno == EINTR);
    // poll returns 0 when the limit passes first.
    ended = rc > 0;
    ::close(pidfd);
  }
  int st = 0;
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    // Joining first lets the error message carry all the output that was read.
    if (reader_.joinable()) reader_.join();
    return Fail("process did not end in time; output: " + Output());
  }
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}
std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}
// All of standard output comes first, then standard error; the order in which they were written is
// not kept.
std::string Process::Output() {
  std::lock_guard lock(mu_);
  return out_ + err_;
}

namespace {
// The text after the command name in /proc/PID/stat: the state letter, the parent, ...
std::string StatAfterName(const std::filesystem::path& dir) {
  std::ifstream in(dir / "stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The command name may itself contain spaces and parentheses, so the last ')' marks its end: "42
  // (a) b) S 1" gives "S 1". A process that has vanished gives an empty string.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}
}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream rest(StatAfterName(e.path()));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ProcessRunning(pid_t pid) {
  const std::string rest = StatAfterName("/proc/" + std::to_string(pid));
  // A zombie has ended and merely waits to be reaped, so it does not count as running.
  return !rest.empty() && rest[0] != 'Z';
}

}  // namespace tools::netns
