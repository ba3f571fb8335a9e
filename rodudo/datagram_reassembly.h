// The receive side of a datagram flow: the frame sorter that drops duplicates of delivered
// messages, keeps whole messages and puts fragmented ones together, and the timing queue that
// releases the messages of an enhanced flow in sequence order at their release times.
//
// Nothing here does I/O or reads a clock: the flow passes `now` and owns the timer that fires at
// TimingQueue::Deadline(). One owner (the session's strand); no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/internal/utils/interval_list.h"
#include "rodudo/internal/wire/datagram_flow_frame.h"

namespace rodudo {

using wire::DatagramFlowFrame;

// How long the state of a sequence number lives after its first frame arrived.
inline constexpr common::Duration kDatagramReassembleLifetime = std::chrono::seconds(2);

// Bounds of what one flow keeps for messages still being put together; fragments beyond them
// are dropped and counted.
struct ReassemblyLimits {
  size_t max_reassemblies = 1024;          // sequence numbers with fragments kept
  size_t max_fragment_bytes = 8u << 20;    // bytes of fragments kept over all of them
  size_t max_fragments_per_message = 256;  // fragments kept for one message
};

// One fragmented message being put together.
class DatagramFlowFrameReassembly {
 public:
  DatagramFlowFrameReassembly(uint32_t flow_id, uint32_t seq_num) : flow_id_(flow_id), seq_num_(seq_num) {
    gaps_.PushBack({0, ~protocol::ByteCount{0}});
  }

  // Keeps the new bytes of `fragment` (trimmed so no two kept fragments overlap). Inconsistent
  // fragments are logged and ignored; never an error. Returns the change in kept bytes.
  int64_t Push(DatagramFlowFrame fragment);
  // The whole message once every byte is there: a frame whose Data comes from `pool` (possibly
  // longer than the message; DataRealLength says how long), FragPresent set to mark the pooled
  // buffer. Nothing while bytes are missing.
  std::optional<DatagramFlowFrame> Pop(SizeClassPool& pool) const;

  protocol::ByteCount TotalLen() const { return total_len_; }
  size_t Fragments() const { return queued_.size(); }
  size_t KeptBytes() const { return kept_bytes_; }
  size_t Gaps() const { return gaps_.Len(); }

 private:
  uint32_t flow_id_;
  uint32_t seq_num_;
  protocol::ByteCount total_len_ = 0;
  std::map<protocol::ByteCount, DatagramFlowFrame> queued_;  // by fragment offset
  utils::ByteIntervalList gaps_;                             // missing ranges, ascending
  size_t kept_bytes_ = 0;
};

// Sorts the frames of one flow by sequence number.
class DatagramFlowFrameSorter {
 public:
  explicit DatagramFlowFrameSorter(uint32_t flow_id, ReassemblyLimits limits = {})
      : flow_id_(flow_id), limits_(limits) {}

  // Takes a frame arrived at `now`. A frame of an already delivered message fails with
  // "duplicate datagram data" (the flow counts it). A fragment beyond the limits is dropped and
  // counted in DroppedFragments().
  [[nodiscard]] common::Result<void> Push(DatagramFlowFrame frame, common::TimePoint now);
  // The whole message of `seq`, once there; marks `seq` delivered.
  std::optional<DatagramFlowFrame> Pop(uint32_t seq, SizeClassPool& pool);
  void SetReassembleDone(uint32_t seq) { done_[seq] = true; }
  bool IsReassembleDone(uint32_t seq) const { return done_.contains(seq); }
  // Forgets every sequence number whose lifetime has passed at `now`.
  void CollectGarbage(common::TimePoint now);

  struct Stats {
    size_t expire_entries, queued_frames, queued_frag_frames;
  };
  Stats GetStats() const { return {expire_.size(), queue_frames_.size(), queue_frag_frames_.size()}; }
  uint64_t DroppedFragments() const { return dropped_fragments_; }
  size_t KeptFragmentBytes() const { return kept_fragment_bytes_; }

 private:
  uint32_t flow_id_;
  ReassemblyLimits limits_;
  std::unordered_map<uint32_t, bool> done_;
  std::unordered_map<uint32_t, common::TimePoint> expire_;
  std::unordered_map<uint32_t, DatagramFlowFrame> queue_frames_;
  std::unordered_map<uint32_t, DatagramFlowFrameReassembly> queue_frag_frames_;
  size_t kept_fragment_bytes_ = 0;
  uint64_t dropped_fragments_ = 0;
};

// A whole message and the time it may be released.
struct TimedItem {
  DatagramFlowFrame Frame;
  common::TimePoint Timestamp;
};

// Releases the whole messages of an enhanced flow in sequence order, one per timer firing. The
// owner arms its timer at Deadline() after every call and calls OnTimer when it fires.
class TimingQueue {
 public:
  static constexpr size_t kMaxItems = 25000;

  // Queues `item`; false (the caller counts a drop) when kMaxItems wait already.
  bool Enqueue(TimedItem item);
  // The timer fired: takes the item with the lowest sequence number, if any, and arms the timer
  // for the next head's release time.
  std::optional<TimedItem> OnTimer();
  // When the timer should fire next; none while nothing is armed.
  std::optional<common::TimePoint> Deadline() const { return armed_; }
  size_t Len() const { return heap_.size(); }

 private:
  std::vector<TimedItem> heap_;  // min-heap by SeqNum
  std::optional<common::TimePoint> head_time_;
  std::optional<uint32_t> next_seq_;
  std::optional<common::TimePoint> armed_;
};

}  // namespace rodudo
