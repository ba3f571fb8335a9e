// One direction of an emulated link, without I/O: decides for every frame whether it is dropped
// (blackhole, full queue, random loss, burst loss) and when it leaves (token-bucket rate, delay,
// jitter), and hands frames back in release order. The caller owns the frame bytes and names each
// frame by a handle; it passes the current time to every call and sleeps until NextRelease().
//
// Model: a token bucket of `kBucketBytes` refilled at the rate; a frame leaves the rate limiter
// when the bucket holds enough tokens for it, frames wait in a FIFO of at most `queue_bytes`
// (drop-tail). Loss is decided for frames that got through the queue (a lost frame used the
// link's time). The release time is the departure plus the delay plus a uniform jitter in
// [-jitter, +jitter] (never before the departure); unless reordering is on, a frame is never
// released before the frame ahead of it. While the blackhole is on, new frames are dropped and
// frames still held are dropped when their time comes.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "common/random.h"
#include "tools/linkemu/settings.h"

namespace linkemu {

enum class DropCause : uint8_t { kBlackhole, kQueue, kLoss, kBurst, kOverflow, kOversize, kSend };

class LinkCore {
 public:
  static constexpr double kBucketBytes = 1514;

  explicit LinkCore(uint64_t seed, TimePoint now = TimePoint{});

  // New settings for frames offered from `now` on. Frames already held keep their release times
  // (the blackhole also affects them).
  void Apply(TimePoint now, const Settings& settings);
  const Settings& settings() const { return settings_; }

  // A frame of `bytes` arrives at `now`. True: the core holds `handle` until Release hands it
  // back. False: the frame is dropped (counted) and the handle is free at once.
  bool Offer(TimePoint now, uint32_t bytes, uint32_t handle);

  struct Released {
    uint32_t handle;
    uint32_t bytes;
    bool send;  // false: dropped by the blackhole; free the handle without sending
  };
  // Appends every frame due at `now` in release order; returns how many were appended.
  size_t Release(TimePoint now, std::vector<Released>& out);
  // The release time of the next held frame, if any.
  std::optional<TimePoint> NextRelease() const;
  size_t held() const { return heap_.size(); }

  // Counts a frame the caller dropped before offering it (`kOverflow`, `kOversize`) or after
  // release (`kSend`); the first two also count it as offered.
  void CountDrop(DropCause cause, uint32_t bytes);
  const Counters& counters() const { return counters_; }

 private:
  struct Held {
    TimePoint release;
    uint64_t seq;
    uint32_t handle;
    uint32_t bytes;
    bool operator>(const Held& o) const { return release != o.release ? release > o.release : seq > o.seq; }
  };
  void Refill(TimePoint now);
  bool Lost();

  Settings settings_;
  common::SeededRandom random_;
  double tokens_ = kBucketBytes;  // negative: bytes queued ahead of a new frame
  TimePoint refilled_;
  bool burst_bad_ = false;
  TimePoint last_release_;
  uint64_t seq_ = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> heap_;
  Counters counters_;
};

}  // namespace linkemu
