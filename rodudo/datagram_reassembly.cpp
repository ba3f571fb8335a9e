/*
 * Rebuilds messages from fragments, keeps them by sequence number until taken, and orders timed
 * messages for release. The sorter files a whole frame directly and passes a fragment to the
 * reassembly of its number, which tracks the missing ranges and reports how its stored bytes
 * changed, so that the sorter can hold a total against its limits. A message taken out leaves its
 * number marked as done, which turns later copies away. Those marks and incomplete messages go
 * away only through CollectGarbage, so it has to run regularly. The timing queue works separately
 * from the sorter.
 */
#include "rodudo/datagram_reassembly.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace rodudo {

namespace {

// Drops `n` bytes from the front of the fragment and moves its offset along.
void CutFront(DatagramFlowFrame& f, protocol::ByteCount n) {
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.FragOffset += n;
}

}  // namespace

// Stores the part of the fragment that fills missing bytes and returns the change in kept_bytes_.
// It finds the gap the fragment starts in and the one it ends in, trims what is already stored,
// then updates the gaps.
int64_t DatagramFlowFrameReassembly::Push(DatagramFlowFrame f) {
  if (!f.FragPresent && f.FragOffset == 0) {
    LOG_ERROR("DatagramFlowFrameReassembly BUG: frame is not fragment");
    return 0;
  }
  // A fragment without bytes adds nothing and could never be walked past.
  if (f.Data.empty()) return 0;
  protocol::ByteCount start = f.FragOffset;
  protocol::ByteCount end = start + f.Data.size();
  // The fragment without the flag is the last one and fixes the length: offset 2600 with 400 bytes
  // gives 3000. A later last fragment that disagrees is dropped.
  if (!f.FragPresent) {
    if (total_len_ == 0) {
      total_len_ = end;
    } else if (total_len_ != end) {
      LOG_ERROR("DatagramFlow {} SeqNum {} total length {} mismatch already length {}", flow_id_, seq_num_, end,
                total_len_);
      return 0;
    }
  }
  const size_t kept_before = kept_bytes_;

  if (auto it = queued_.find(start); it != queued_.end()) {
    const size_t old_len = it->second.Data.size();
    if (f.Data.size() <= old_len) return 0;  // a duplicate
    // A longer fragment at a known start adds only its tail: with 0 to 1000 stored, 0 to 1300 is
    // cut to 1000 to 1300.
    CutFront(f, old_len);
    start = f.FragOffset;
  }

  using Element = utils::ByteIntervalList::Element;
  Element* gap = nullptr;
  for (Element* e = gaps_.Front(); e != nullptr; e = e->Next()) {
    if (end <= e->Value.Start) return 0;  // every byte is there already
    if (start <= e->Value.End) {
      gap = e;
      break;
    }
  }
  if (gap == nullptr) {
    LOG_ERROR("DatagramFlowFrameReassembly BUG: no gap found");
    return 0;
  }
  if (start < gap->Value.Start) {
    CutFront(f, gap->Value.Start - start);
    start = f.FragOffset;
  }

  // The gap the fragment ends in. A gap removed on the way is kept as a value copy: the checks
  // below only compare against it.
  Element* end_gap = gap;
  utils::ByteIntervalList::Value end_gap_value = gap->Value;
  // Steps over each gap that the fragment reaches the end of. The starting gap is left in the
  // list, since the update below still needs it. The list must end with a gap reaching beyond the
  // fragment, or the fragment is dropped.
  while (end >= end_gap_value.End) {
    Element* next = end_gap != nullptr ? end_gap->Next() : nullptr;
    if (next == nullptr) {
      LOG_ERROR("DatagramFlowFrameReassembly BUG: no end gap found");
      return 0;
    }
    if (end_gap != gap) {
      gaps_.Remove(end_gap);
      end_gap = nullptr;
    }
    // The fragment ends within stored bytes between two gaps, so its tail is cut below.
    if (end <= next->Value.Start) break;
    // The fragment reaches into the next gap, so the piece stored right behind this one is wholly
    // covered and its bytes leave the count.
    if (auto covered = queued_.find(end_gap_value.End); covered != queued_.end()) {
      kept_bytes_ -= covered->second.Data.size();
      queued_.erase(covered);
    }
    end_gap = next;
    end_gap_value = next->Value;
  }
  // With gaps 1300 to 2600 and from 3900 on, a fragment 1300 to 3000 loses its last 400 bytes and
  // closes the first gap.
  if (end > end_gap_value.End) {
    f.Data.resize(f.Data.size() - (end - end_gap_value.End));
    end = end_gap_value.End;
  }

  if (start == gap->Value.Start) {
    const bool fills = end >= gap->Value.End;
    if (end < end_gap_value.End && end_gap != nullptr) end_gap->Value.Start = end;
    if (fills) gaps_.Remove(gap);
  } else if (end == end_gap_value.End) {
    gap->Value.End = start;
  } else if (gap == end_gap) {
    // The fragment lies strictly inside one gap and splits it: 0 to 3900 with 1300 to 2600 filled
    // leaves 0 to 1300 and 2600 to 3900. The insertion must come first, as it reads the old end
    // that the next line overwrites.
    gaps_.InsertAfter({end, gap->Value.End}, gap);
    gap->Value.End = start;
  } else {
    gap->Value.End = start;
    if (end_gap != nullptr) end_gap->Value.Start = end;
  }

  kept_bytes_ += f.Data.size();
  const protocol::ByteCount at = f.FragOffset;
  // try_emplace leaves `f` unmoved when the key exists, so it can still be assigned below; the
  // replaced piece's size is then taken off again.
  auto [it, inserted] = queued_.try_emplace(at, std::move(f));
  if (!inserted) {
    kept_bytes_ -= it->second.Data.size();
    it->second = std::move(f);
  }
  return static_cast<int64_t>(kept_bytes_) - static_cast<int64_t>(kept_before);
}

std::optional<DatagramFlowFrame> DatagramFlowFrameReassembly::Pop(SizeClassPool& pool) const {
  // Zero means that the last fragment has not arrived, so the length is unknown.
  if (total_len_ == 0) return std::nullopt;
  auto first = queued_.find(0);
  if (first == queued_.end()) return std::nullopt;
  if (first->second.Data.size() == total_len_) {
    if (first->second.FragPresent) {
      LOG_ERROR("FlowID {} SeqNum {} maybe not fragment frame, but with frag present, offset {}", flow_id_, seq_num_,
                first->second.FragOffset);
    }
    // A copy: this method is const, and the entry stays until the sorter erases the whole
    // reassembly.
    return first->second;
  }
  // Walk the chain of fragments to the end.
  protocol::ByteCount o = first->second.Data.size();
  // Checks the chain before taking a buffer, so an incomplete message costs no allocation. Pieces
  // of 1300, 1300 and 400 bytes lead from 1300 to 2600 to 3000, the total; a missing offset means
  // waiting for more.
  for (;;) {
    auto it = queued_.find(o);
    if (it == queued_.end() || it->second.Data.empty()) return std::nullopt;
    o += it->second.Data.size();
    if (o == total_len_) break;
    if (o > total_len_) return std::nullopt;
  }
  DatagramFlowFrame msg;
  msg.SeqNum = seq_num_;
  msg.DataLenPresent = true;
  msg.FragPresent = true;
  msg.Data = pool.AllocBuffer(total_len_);
  msg.DataRealLength = total_len_;
  protocol::ByteCount at = 0;
  while (at < total_len_) {
    auto it = queued_.find(at);
    if (it == queued_.end() || it->second.Data.empty()) {
      LOG_ERROR("ReassembleDatagramFlow BUG: check reassemble failed");
      pool.FreeBuffer(std::move(msg.Data));
      return std::nullopt;
    }
    std::memcpy(msg.Data.data() + at, it->second.Data.data(), it->second.Data.size());
    at += it->second.Data.size();
  }
  return msg;
}

// Only a number already handed out gives an error. Fragments over a limit are counted and dropped
// with a success result, before they can create an expiry entry or a reassembly.
common::Result<void> DatagramFlowFrameSorter::Push(DatagramFlowFrame frame, common::TimePoint now) {
  const uint32_t s = frame.SeqNum;
  if (done_.contains(s)) return common::Fail("duplicate datagram data");
  const bool fragment = frame.FragPresent || frame.FragOffset != 0;
  if (fragment) {
    auto it = queue_frag_frames_.find(s);
    if (it == queue_frag_frames_.end()) {
      if (queue_frag_frames_.size() >= limits_.max_reassemblies) {
        ++dropped_fragments_;
        return {};
      }
    } else if (it->second.Fragments() >= limits_.max_fragments_per_message) {
      ++dropped_fragments_;
      return {};
    }
    // Measured with the full frame, before overlaps are trimmed, so near the limit even a repeated
    // fragment counts as dropped.
    if (kept_fragment_bytes_ + frame.Data.size() > limits_.max_fragment_bytes) {
      ++dropped_fragments_;
      return {};
    }
    // try_emplace keeps the first time, so later fragments do not prolong the message's life.
    expire_.try_emplace(s, now + kDatagramReassembleLifetime);
    if (it == queue_frag_frames_.end()) it = queue_frag_frames_.try_emplace(s, flow_id_, s).first;
    // The sum is signed because the reported change is.
    kept_fragment_bytes_ = static_cast<size_t>(static_cast<int64_t>(kept_fragment_bytes_) +
                                               it->second.Push(std::move(frame)));
    return {};
  }
  expire_.try_emplace(s, now + kDatagramReassembleLifetime);
  queue_frames_.insert_or_assign(s, std::move(frame));
  return {};
}

std::optional<DatagramFlowFrame> DatagramFlowFrameSorter::Pop(uint32_t seq, SizeClassPool& pool) {
  if (auto it = queue_frames_.find(seq); it != queue_frames_.end()) {
    // The mark makes Push refuse further copies; the expiry entry stays behind so that
    // CollectGarbage can clear the mark later.
    done_[seq] = true;
    DatagramFlowFrame f = std::move(it->second);
    queue_frames_.erase(it);
    return f;
  }
  auto it = queue_frag_frames_.find(seq);
  if (it == queue_frag_frames_.end()) return std::nullopt;
  auto msg = it->second.Pop(pool);
  if (!msg) return std::nullopt;
  done_[seq] = true;
  // Must precede the erase, which destroys the reassembly that knows its byte count.
  kept_fragment_bytes_ -= it->second.KeptBytes();
  queue_frag_frames_.erase(it);
  return msg;
}

void DatagramFlowFrameSorter::CollectGarbage(common::TimePoint now) {
  for (auto it = expire_.begin(); it != expire_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    const uint32_t s = it->first;
    // Once the mark is gone, a very late copy of this number is taken as a new message.
    done_.erase(s);
    queue_frames_.erase(s);
    if (auto r = queue_frag_frames_.find(s); r != queue_frag_frames_.end()) {
      kept_fragment_bytes_ -= r->second.KeptBytes();
      queue_frag_frames_.erase(r);
    }
    it = expire_.erase(it);
  }
}

namespace {
// Min-heap by sequence number: the standard heap functions keep the largest first, so compare
// the other way.
bool HeapLess(const TimedItem& a, const TimedItem& b) { return a.Frame.SeqNum > b.Frame.SeqNum; }
}  // namespace

// Adds an item, or refuses it when full. The lowest sequence number leads, whatever its timestamp:
// with 7 at the head, an 8 due earlier still waits behind it.
bool TimingQueue::Enqueue(TimedItem item) {
  if (heap_.size() >= kMaxItems) return false;
  const bool was_empty = heap_.empty();
  const uint32_t seq = item.Frame.SeqNum;
  const common::TimePoint ts = item.Timestamp;
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), HeapLess);
  if (was_empty || (next_seq_ && seq < *next_seq_)) {
    next_seq_ = seq;
    // A new head can only move the timer forward. If 7 is due at 100 and 5 arrives due at 120, 5
    // becomes the head but the timer stays at 100, and OnTimer releases 5 then.
    if (!head_time_ || ts < *head_time_) {
      head_time_ = ts;
      armed_ = ts;
    }
  }
  return true;
}

// Releases one item per call without comparing its timestamp to the clock, and leaves in armed_
// the head's time for the next call, or nothing when the heap is empty.
std::optional<TimedItem> TimingQueue::OnTimer() {
  armed_.reset();
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
  TimedItem out = std::move(heap_.back());
  heap_.pop_back();
  if (!heap_.empty()) {
    next_seq_ = heap_.front().Frame.SeqNum;
    head_time_ = heap_.front().Timestamp;
    armed_ = head_time_;
  } else {
    next_seq_.reset();
    head_time_.reset();
  }
  return out;
}

}  // namespace rodudo
