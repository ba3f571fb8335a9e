// Gives free heap pages back to the system on a steady period.
//
// Buffers freed after a burst of traffic go back to the heap, but the heap keeps the pages it
// once used unless they are handed back. A HeapTrimmer does that every `period` on one executor
// until Stop. Stop may be called from any thread; once the pending wait has ended, the trimmer
// leaves no work on the executor, so an event loop without other work returns.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace common::async {

class HeapTrimmer {
 public:
  // The period the programs use.
  static constexpr std::chrono::seconds kPeriod{10};

  // `trim` replaces the allocator's trim (tests count the calls).
  HeapTrimmer(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
              std::function<void()> trim = {});
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::async
