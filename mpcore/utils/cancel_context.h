// A cancellation signal shared by the tasks of one probing run: cancel once from any thread, test
// it without waiting, sleep until a deadline unless it comes first, or poll its descriptor
// together with a socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mpcore::utils {

class CancelContext {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Aborts when the process has no descriptors left (start-up failure).
  CancelContext();
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Cancels; later calls do nothing. Any thread.
  void Cancel();
  bool Cancelled() const;
  // Waits until `deadline` or the cancellation; true when cancelled.
  bool WaitUntil(SteadyTime deadline) const;
  // Waits for the cancellation.
  void Wait() const;
  // A descriptor that becomes readable once cancelled (for poll). Owned by the context.
  int fd() const { return event_fd_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int event_fd_ = -1;
};

}  // namespace mpcore::utils
