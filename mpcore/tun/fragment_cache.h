// Reassembly of fragmented IPv4 datagrams for the capture stack's UDP path.
//
// Fragments are keyed by source, destination, protocol and identification. The cache is bounded:
// at most `max_lists` datagrams and `max_bytes` of fragment data in all (the oldest datagram
// makes room), at most 65,535 bytes per datagram; a fragment that overlaps one already held
// (a duplicate included) drops its whole datagram. Lists older than `max_age` are swept.
//
// Not thread-safe: the stack uses it from its one strand. Time comes in as `now`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.h"

namespace mpcore::tun {

struct FragmentLimits {
  size_t max_lists = 1024;
  size_t max_bytes = 4u << 20;
  common::Duration max_age = std::chrono::seconds(120);
};

struct FragmentKey {
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  uint8_t protocol = 0;
  uint16_t id = 0;
  bool operator==(const FragmentKey&) const = default;
};

struct FragmentKeyHash {
  size_t operator()(const FragmentKey& k) const noexcept;
};

enum class FragmentStatus : uint8_t {
  kComplete,  // the datagram is whole: `datagram` holds its payload
  kPending,   // held, waiting for more
  kDropped,   // refused: overlap, too large, empty; the datagram's list is gone (if any)
};

struct FragmentResult {
  FragmentStatus status = FragmentStatus::kPending;
  std::vector<uint8_t> datagram;
};

struct FragmentCounters {
  uint64_t dropped_overlap = 0;
  uint64_t dropped_too_large = 0;
  uint64_t dropped_empty = 0;
  uint64_t evicted = 0;  // lists dropped to make room
  uint64_t expired = 0;  // lists swept by age
};

class FragmentCache {
 public:
  explicit FragmentCache(FragmentLimits limits = {}) : limits_(limits) {}

  // Adds the fragment of datagram `key` whose `data` starts at byte `offset` of the datagram's
  // payload; `more` is the more-fragments flag. Copies `data`.
  FragmentResult AddFragment(const FragmentKey& key, uint32_t offset, bool more, std::span<const uint8_t> data,
                             common::TimePoint now);
  // Drops every list that began more than `max_age` before `now`; returns how many.
  size_t Cleanup(common::TimePoint now);

  size_t Lists() const { return lists_.size(); }
  size_t Bytes() const { return bytes_; }
  const FragmentCounters& counters() const { return counters_; }
  const FragmentLimits& limits() const { return limits_; }

 private:
  struct Piece {
    std::vector<uint8_t> data;
    bool more = false;
  };
  struct List {
    std::map<uint32_t, Piece> pieces;  // by offset
    size_t bytes = 0;
    common::TimePoint created{};
  };
  void Erase(std::unordered_map<FragmentKey, List, FragmentKeyHash>::iterator it);
  void EvictOldest();

  FragmentLimits limits_;
  std::unordered_map<FragmentKey, List, FragmentKeyHash> lists_;
  size_t bytes_ = 0;
  FragmentCounters counters_;
};

}  // namespace mpcore::tun
