/*
 * Drives network namespaces mostly through the ip program, running each command as a Process and
 * turning its outcome into a Result. Namespace::Create makes a namespace whose destructor deletes
 * it, and AddVethPair joins two of them through their Ip methods. EnterNamespace and RunIn run no
 * command: they switch a thread of this process with setns.
 */
#include "tools/netns_fixture/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/netns_fixture/process.h"

namespace tools::netns {

using common::Fail;
using common::Result;

// A nonzero exit is still a result here; the errors are a failed start and a run of over 30
// seconds, which Wait ends with a kill.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  auto proc = Process::Start(argv, "");
  if (!proc) return Fail(proc.error());
  auto status = (*proc)->Wait(std::chrono::seconds(30));
  if (!status) return Fail(status.error());
  return CommandResult{*status, (*proc)->Output()};
}

Result<void> MustRun(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  if (!r) return Fail(r.error());
  if (r->status != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    return Fail(cmd + "exited with " + std::to_string(r->status) + ": " + r->output);
  }
  return {};
}

Result<Namespace> Namespace::Create(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::string name = "mps-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // `ip netns add` sets up the shared mount of the namespace folder on first use; several
  // processes doing that at once can make one of them fail, so a failed add is tried again.
  Result<void> added = MustRun({"ip", "netns", "add", name});
  // Up to four retries, after pauses of 50, 100, 150 and 200 ms. The delete clears what a failed
  // add may have left under the name, so its own result is ignored.
  for (int attempt = 1; !added && attempt < 5; ++attempt) {
    (void)RunCommand({"ip", "netns", "del", name});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    added = MustRun({"ip", "netns", "add", name});
  }
  if (!added) return Fail(added.error());
  // From here the destructor owns the deletion, so a failure to bring up lo removes the namespace
  // too.
  Namespace ns(name);
  if (auto r = ns.Ip({"link", "set", "lo", "up"}); !r) return Fail(r.error());
  return ns;
}

// A moved-from string has unspecified content, so it is cleared: the empty name tells the
// destructor to delete nothing.
Namespace::Namespace(Namespace&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

Namespace::~Namespace() {
  if (!name_.empty()) (void)RunCommand({"ip", "netns", "del", name_});
}

Result<void> Namespace::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  return MustRun(args);
}

Result<void> AddVethPair(const Namespace& a, const std::string& a_if, const std::string& a_cidr,
                         const Namespace& b, const std::string& b_if, const std::string& b_cidr) {
  if (auto r = a.Ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()}); !r)
    return Fail(r.error());
  // An empty address text leaves that end without an address.
  if (!a_cidr.empty())
    if (auto r = a.Ip({"addr", "add", a_cidr, "dev", a_if}); !r) return Fail(r.error());
  if (!b_cidr.empty())
    if (auto r = b.Ip({"addr", "add", b_cidr, "dev", b_if}); !r) return Fail(r.error());
  if (auto r = a.Ip({"link", "set", a_if, "up"}); !r) return Fail(r.error());
  if (auto r = b.Ip({"link", "set", b_if, "up"}); !r) return Fail(r.error());
  return {};
}

Result<void> EnterNamespace(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  // close may overwrite errno, so the setns error is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("setns " + name + ": " + std::strerror(err));
  return {};
}

// setns moves only the calling thread, so the caller stays in its own namespace. When the switch
// fails, fn is not run and the error is returned.
Result<void> RunIn(const Namespace& ns, const std::function<void()>& fn) {
  Result<void> result;
  std::thread t([&] {
    result = EnterNamespace(ns.name());
    if (result) fn();
  });
  t.join();
  return result;
}

}  // namespace tools::netns
