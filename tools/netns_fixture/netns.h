// Network namespaces for tests: each test makes its own, with a unique name, and removes it
// when the object goes away (also when the test fails). Commands run from argument vectors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools::netns {

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the arguments, waits for it and collects its output.
[[nodiscard]] common::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);
// RunCommand that fails unless the status is 0; the error names the command and its output.
[[nodiscard]] common::Result<void> MustRun(const std::vector<std::string>& argv);

// One network namespace named "mps-<tag>-<pid>-<n>", with its loopback up.
class Namespace {
 public:
  [[nodiscard]] static common::Result<Namespace> Create(const std::string& tag);
  Namespace(Namespace&& other) noexcept;
  Namespace& operator=(Namespace&&) = delete;
  ~Namespace();

  const std::string& name() const { return name_; }
  // Runs "ip -n <name> <args...>".
  [[nodiscard]] common::Result<void> Ip(std::vector<std::string> args) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Creates a veth pair with one end in each namespace, addresses (CIDR text) on both, both ends up.
[[nodiscard]] common::Result<void> AddVethPair(const Namespace& a, const std::string& a_if,
                                               const std::string& a_cidr, const Namespace& b,
                                               const std::string& b_if, const std::string& b_cidr);

// Runs `fn` on a fresh thread that has joined the namespace and waits for it. Sockets that `fn`
// opens belong to that namespace.
[[nodiscard]] common::Result<void> RunIn(const Namespace& ns, const std::function<void()>& fn);

// Moves the calling thread into the namespace. The thread should not go back to other work.
[[nodiscard]] common::Result<void> EnterNamespace(const std::string& name);

}  // namespace tools::netns
