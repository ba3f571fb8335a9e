// What the callback component's event pumps share: one thread taking events from a queue of 10
// slots, each event tried `tries` times `retry` apart. A producer waits a bounded time for room
// and the event is dropped with a log line when none came; every queued event gets a number, and
// a producer that needs completion waits, again bounded, until the pump has handled that very
// event (applied it or given it up after its last try). A wait that timed out leaves nothing
// behind for the next one, and the pump never waits for a receiver.
//
// The pump runs in a safe task group: an exception escaping Apply is logged, ends that pump (its
// producers then have their events dropped at once) and is returned by Stop; the daemon goes on.
//
// A pump derives from EventPump, gives Apply (one try) and Describe (for the log lines), and
// calls Stop() in its own destructor, before its members go.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "pkg/utils/safegroup/safegroup.h"

namespace pkg::callback {

// The pump's log lines: a try that worked, a try that failed ("{}": the reason), the give-up
// line ("{}": tries, then the event) and the line of an event dropped for want of room ("{}":
// the wait, then the event).
struct PumpTexts {
  const char* success;
  const char* failure;
  const char* gave_up;
  const char* dropped;
};

template <class Event>
class EventPump {
 public:
  static constexpr size_t kQueueSlots = 10;

  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  void Start() {
    std::lock_guard l(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    group_.Spawn([this]() -> common::Result<void> {
      try {
        Run();
      } catch (const std::exception& e) {
        LOG_ERROR("{} the pump ended: {}", texts_.failure, e.what());
        Close();
        throw;
      } catch (...) {
        Close();
        throw;
      }
      return {};
    });
  }

  // Ends the pump; queued events are dropped (their waiters are told so). Returns the failure
  // that ended the pump early, if one did.
  common::Result<void> Stop() {
    Close();
    return group_.Wait();
  }

  // Queues an event, waiting at most `wait` while 10 are queued. Returns the event's number
  // (from 1), or 0 when it was dropped: no room in time, or the pump has stopped.
  uint64_t Push(const Event& e, std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return stopped_ || queue_.size() < kQueueSlots; })) {
      l.unlock();
      LOG_ERROR("{} {}ms, event: {}", texts_.dropped, wait.count(), Describe(e));
      return 0;
    }
    if (stopped_) return 0;
    queue_.push_back({++pushed_, e});
    cv_.notify_all();
    return pushed_;
  }

  // True once the event numbered `seq` has been handled (applied, or given up after its last
  // try); false when `limit` passed first, the number is 0 or the pump stopped before it.
  bool WaitHandled(uint64_t seq, std::chrono::milliseconds limit) {
    if (seq == 0) return false;
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return stopped_ || handled_ >= seq; });
    return handled_ >= seq;
  }

 protected:
  EventPump(int tries, std::chrono::milliseconds retry, PumpTexts texts)
      : tries_(tries), retry_(retry), texts_(texts) {}
  virtual ~EventPump() { (void)Stop(); }

  virtual common::Result<void> Apply(const Event& e) = 0;
  virtual std::string Describe(const Event& e) const = 0;

  // Guards the queue, the completions and the stop flag; a pump may also guard its own state
  // with it (never held across Apply).
  std::mutex mu_;

 private:
  void Close() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  void Run() {
    while (true) {
      uint64_t seq = 0;
      Event e;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        std::tie(seq, e) = queue_.front();
        queue_.pop_front();
      }
      cv_.notify_all();
      bool done = false;
      for (int i = 0; i < tries_ && !done; ++i) {
        if (auto r = Apply(e); r) {
          LOG_INFO("{}", texts_.success);
          done = true;
        } else {
          LOG_ERROR("{} {}", texts_.failure, r.error().message());
          std::unique_lock l(mu_);
          if (cv_.wait_for(l, retry_, [&] { return stopped_; })) return;
        }
      }
      if (!done) LOG_ERROR("{} {} retries, event: {}", texts_.gave_up, tries_, Describe(e));
      {
        std::lock_guard l(mu_);
        handled_ = seq;
      }
      cv_.notify_all();
    }
  }

  const int tries_;
  const std::chrono::milliseconds retry_;
  const PumpTexts texts_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool started_ = false;
  std::deque<std::pair<uint64_t, Event>> queue_;
  uint64_t pushed_ = 0;   // number of the last queued event
  uint64_t handled_ = 0;  // number of the last handled event (they are handled in order)
  utils::safegroup::Group group_;  // the pump's one task
};

}  // namespace pkg::callback
