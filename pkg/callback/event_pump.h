// What the callback component's event pumps share: one thread taking events from a queue of 10
// slots (producers wait while it is full), each event tried `tries` times `retry` apart, and one
// completion for every event of the completing action (also after its last failed try), counted
// or handed to a sink, so the pump never waits for a receiver.
//
// A pump derives from EventPump, gives Apply (one try) and Describe (for the give-up line), and
// calls Stop() in its own destructor, before its members go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/log.h"

namespace pkg::callback {

// The pump's log lines: a try that worked, a try that failed ("{}": the reason), the give-up
// line ("{}": tries, then the event).
struct PumpTexts {
  const char* success;
  const char* failure;
  const char* gave_up;
};

template <class Event>
class EventPump {
 public:
  static constexpr size_t kQueueSlots = 10;

  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  void Start() {
    std::lock_guard l(mu_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::thread([this] { Run(); });
  }

  // Ends the pump; queued events are dropped.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Queues an event; waits while 10 are queued (returns at once after Stop).
  void Push(const Event& e) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_ || queue_.size() < kQueueSlots; });
    if (stopped_) return;
    queue_.push_back(e);
    cv_.notify_all();
  }

  // Completions go to `sink` instead of the pump's own count.
  void SetFinishSink(std::function<void()> sink) {
    std::lock_guard l(mu_);
    sink_ = std::move(sink);
  }

  // Takes one completion; false when none came within `limit`.
  bool WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return completions_ > 0; })) return false;
    --completions_;
    return true;
  }

 protected:
  EventPump(int tries, std::chrono::milliseconds retry, std::string completing_action, PumpTexts texts)
      : tries_(tries), retry_(retry), completing_(std::move(completing_action)), texts_(texts) {}
  virtual ~EventPump() { Stop(); }

  virtual common::Result<void> Apply(const Event& e) = 0;
  virtual std::string Describe(const Event& e) const = 0;

  // Guards the queue, the completions and the stop flag; a pump may also guard its own state
  // with it (never held across Apply).
  std::mutex mu_;

 private:
  void Run() {
    while (true) {
      Event e;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        e = queue_.front();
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
      if (e.Action == completing_) {
        std::function<void()> sink;
        {
          std::lock_guard l(mu_);
          sink = sink_;
          if (!sink) ++completions_;
        }
        if (sink) sink();
      }
      cv_.notify_all();
      if (!done) LOG_ERROR("{} {} retries, event: {}", texts_.gave_up, tries_, Describe(e));
    }
  }

  const int tries_;
  const std::chrono::milliseconds retry_;
  const std::string completing_;
  const PumpTexts texts_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<Event> queue_;
  size_t completions_ = 0;
  std::function<void()> sink_;
  std::thread thread_;
};

}  // namespace pkg::callback
