// A small event feed: items published to an Observable are handed to every current subscriber.
//
// Publishing never waits: with no subscriber it returns at once, and a subscriber whose buffer
// is full loses the item (counted in its Dropped()). Close() ends the feed: every subscriber's
// buffer is closed once, and later publishes are ignored. All operations may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tunstack::common::observable {

template <typename T>
class Subscriber {
 public:
  explicit Subscriber(size_t capacity) : capacity_(capacity) {}
  // The oldest buffered item, or none when the buffer is empty.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  template <typename U>
  friend class Observable;
  void Push(const T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    items_.push_back(v);
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t capacity_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

template <typename T>
class Observable {
 public:
  using Subscription = uint64_t;

  // Hands `v` to every subscriber. Never waits.
  void Publish(const T& v) {
    std::lock_guard lock(mu_);
    if (done_) return;
    for (auto& [id, s] : subscribers_) s->Push(v);
  }
  // A new subscriber with a buffer of `capacity` items; after Close it is closed at once.
  std::pair<Subscription, std::shared_ptr<Subscriber<T>>> Subscribe(size_t capacity = 1024) {
    std::lock_guard lock(mu_);
    auto s = std::make_shared<Subscriber<T>>(capacity);
    if (done_) s->Close();
    Subscription id = next_++;
    if (!done_) subscribers_.emplace(id, s);
    return {id, s};
  }
  // Removes a subscriber and closes its buffer.
  void Unsubscribe(Subscription id) {
    std::lock_guard lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    it->second->Close();
    subscribers_.erase(it);
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    for (auto& [id, s] : subscribers_) s->Close();
    subscribers_.clear();
  }
  size_t SubscriberCount() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<Subscription, std::shared_ptr<Subscriber<T>>> subscribers_;
  Subscription next_ = 1;
  bool done_ = false;
};

}  // namespace tunstack::common::observable
