// A group of tasks on their own threads. A task that throws does not end the daemon: the
// exception becomes the error "recover panic: <what>; stack: <where>" and the other tasks run on.
// The first error of the group is kept. Safe for concurrent Spawn calls and one Wait.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"

namespace pkg::utils::safegroup {

class Group {
 public:
  Group() = default;
  explicit Group(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();  // waits for every task

  void Spawn(std::function<common::Result<void>()> task);
  // Waits until every task has ended, calls cancel when set, and returns the first error.
  [[nodiscard]] common::Result<void> Wait();

 private:
  void Record(common::Error e);

  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::optional<common::Error> err_;
};

}  // namespace pkg::utils::safegroup
