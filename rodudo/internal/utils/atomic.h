// A boolean and a 32-bit integer with atomic access, shared by several tasks (path health
// states and path flags). Each call is one atomic access.
#pragma once

#include <atomic>
#include <cstdint>

namespace rodudo::utils {

class AtomicBool {
 public:
  AtomicBool() = default;
  explicit AtomicBool(bool v) : v_(v ? 1 : 0) {}
  void Set(bool v) { v_.store(v ? 1 : 0); }
  bool Get() const { return v_.load() != 0; }

 private:
  std::atomic<int32_t> v_{0};
};

class AtomicInt32 {
 public:
  AtomicInt32() = default;
  explicit AtomicInt32(int32_t v) : v_(v) {}
  void Set(int32_t v) { v_.store(v); }
  int32_t Get() const { return v_.load(); }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace rodudo::utils
