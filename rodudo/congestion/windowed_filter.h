// The best three samples of a quantity over a sliding window (a windowed max filter).
#pragma once

#include <array>
#include <cstdint>

namespace rodudo::congestion {

// True when `a` is at least as good as `b` for a maximum filter.
inline bool MaxFilter(int64_t a, int64_t b) { return a >= b; }

// Times are in the caller's unit (the BBR controller counts round trips). Ties count as better.
class WindowedFilter {
 public:
  struct Sample {
    int64_t sample = 0;
    int64_t time = 0;
  };
  using Comparator = bool (*)(int64_t, int64_t);

  WindowedFilter(int64_t window_length, Comparator comparator)
      : window_length_(window_length), comparator_(comparator) {}

  void Update(int64_t new_sample, int64_t new_time) {
    auto& e = estimates_;
    if (e[0].time == 0 || comparator_(new_sample, e[0].sample) || new_time - e[2].time > window_length_) {
      Reset(new_sample, new_time);
      return;
    }
    if (comparator_(new_sample, e[1].sample)) {
      e[1] = e[2] = Sample{new_sample, new_time};
    } else if (comparator_(new_sample, e[2].sample)) {
      e[2] = Sample{new_sample, new_time};
    }
    if (new_time - e[0].time > window_length_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = Sample{new_sample, new_time};
      if (new_time - e[0].time > window_length_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (e[1].sample == e[0].sample && new_time - e[1].time > (window_length_ >> 2)) {
      e[1] = e[2] = Sample{new_sample, new_time};
      return;
    }
    if (e[2].sample == e[1].sample && new_time - e[2].time > (window_length_ >> 1)) {
      e[2] = Sample{new_sample, new_time};
    }
  }

  void Reset(int64_t sample, int64_t time) { estimates_.fill(Sample{sample, time}); }
  int64_t GetBest() const { return estimates_[0].sample; }
  int64_t GetSecondBest() const { return estimates_[1].sample; }
  int64_t GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Sample, 3>& Estimates() const { return estimates_; }
  void SetWindowLength(int64_t length) { window_length_ = length; }
  int64_t WindowLength() const { return window_length_; }

 private:
  int64_t window_length_;
  std::array<Sample, 3> estimates_{};
  Comparator comparator_;
};

}  // namespace rodudo::congestion
