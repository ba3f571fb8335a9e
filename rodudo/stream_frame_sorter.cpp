#include "rodudo/stream_frame_sorter.h"

#include <limits>
#include <string>

namespace rodudo {
namespace {

using protocol::ByteCount;

common::Error SorterError(std::string_view text, uint32_t code = 0) {
  return common::Error(std::string(text), common::ErrorKind::kGeneric, code);
}

// Drops the first n bytes of the frame's data (a cut frame gets a buffer of its own later).
void DropFront(wire::StreamFrame& f, ByteCount n) {
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.Offset += n;
}

}  // namespace

bool IsSorterCondition(const common::Error& err, SorterCondition condition) {
  return err.kind() == common::ErrorKind::kGeneric && err.code() == static_cast<uint32_t>(condition);
}

StreamFrameSorter::StreamFrameSorter() { gaps_.PushFront({0, std::numeric_limits<ByteCount>::max()}); }

common::Result<void> StreamFrameSorter::Push(wire::StreamFrame frame) {
  const auto duplicate = [] {
    return std::unexpected(
        SorterError(kErrDuplicateStreamData, static_cast<uint32_t>(SorterCondition::kDuplicate)));
  };
  if (frame.Data.empty()) {
    if (!frame.FinBit) return std::unexpected(SorterError(kErrStreamDataEmpty));
    // One final offset per stream: a FIN below the read position or on queued data adds nothing,
    // and a later FIN-only frame replaces the earlier one, so such frames cannot pile up.
    if (frame.Offset < read_position_) return duplicate();
    if (auto it = queued_.find(frame.Offset); it != queued_.end() && !it->second.Data.empty())
      return duplicate();
    if (fin_only_offset_ && *fin_only_offset_ != frame.Offset) queued_.erase(*fin_only_offset_);
    fin_only_offset_ = frame.Offset;
    queued_[frame.Offset] = std::move(frame);
    return {};
  }

  bool cut = false;
  if (auto it = queued_.find(frame.Offset); it != queued_.end()) {
    const ByteCount old_len = it->second.DataLen();
    if (frame.DataLen() <= old_len) return duplicate();
    DropFront(frame, old_len);
    cut = true;
  }

  ByteCount start = frame.Offset;
  ByteCount end = frame.Offset + frame.DataLen();

  utils::ByteIntervalElement* gap = nullptr;
  for (auto* g = gaps_.Front(); g != nullptr; g = g->Next()) {
    if (end <= g->Value.Start) return duplicate();
    if (start <= g->Value.End) {
      gap = g;
      break;
    }
  }
  if (gap == nullptr) return std::unexpected(SorterError(kErrNoGapFound));

  if (start < gap->Value.Start) {
    DropFront(frame, gap->Value.Start - start);
    start = gap->Value.Start;
    cut = true;
  }

  // Find the end gap without changing anything, so that a refused frame leaves the sorter as it
  // was. Every gap after `gap` up to and including a reached end gap is removed on commit.
  auto* end_gap = gap;
  size_t removed = 0;
  while (end >= end_gap->Value.End) {
    auto* next = end_gap->Next();
    if (next == nullptr) return std::unexpected(SorterError(kErrNoEndGapFound));
    if (end_gap != gap) ++removed;
    if (end <= next->Value.Start) break;
    end_gap = next;
  }
  if (end > end_gap->Value.End) end = end_gap->Value.End;
  if (end <= start) return duplicate();

  const bool at_gap_start = start == gap->Value.Start;
  size_t gaps_after = gaps_.Len() - removed;
  if (at_gap_start) {
    if (end >= gap->Value.End) --gaps_after;
  } else if (end != end_gap->Value.End && gap == end_gap) {
    ++gaps_after;
  }
  if (gaps_after > kMaxGaps) return std::unexpected(SorterError(kErrTooManyGaps));

  // Commit. The received ranges between covered gaps are dropped: the new frame holds their bytes.
  auto* eg = gap;
  ByteCount eg_start = eg->Value.Start, eg_end = eg->Value.End;
  bool eg_live = true;
  while (end >= eg_end) {
    auto* next = eg->Next();
    const bool stop = end <= next->Value.Start;
    if (!stop) queued_.erase(queued_.lower_bound(eg_end), queued_.lower_bound(next->Value.Start));
    if (eg != gap) {
      gaps_.Remove(eg);
      eg_live = false;
    }
    if (stop) break;
    eg = next;
    eg_start = eg->Value.Start;
    eg_end = eg->Value.End;
    eg_live = true;
  }
  (void)eg_start;
  if (end < frame.Offset + frame.DataLen()) {
    frame.Data.resize(end - frame.Offset);
    cut = true;
  }

  if (at_gap_start) {
    const bool whole_gap = end >= gap->Value.End;
    if (whole_gap) gaps_.Remove(gap);
    if (end < eg_end && eg_live && !(whole_gap && eg == gap)) eg->Value.Start = end;
  } else if (end == eg_end) {
    gap->Value.End = start;
  } else if (eg == gap) {
    gaps_.InsertAfter({end, gap->Value.End}, gap);
    gap->Value.End = start;
  } else {
    gap->Value.End = start;
    eg->Value.Start = end;
  }

  if (cut) {
    frame.Data = std::vector<uint8_t>(frame.Data.begin(), frame.Data.end());
    frame.fromPool = false;
  }
  const ByteCount key = frame.Offset;
  if (fin_only_offset_ == key) fin_only_offset_.reset();
  queued_[key] = std::move(frame);
  return {};
}

std::optional<wire::StreamFrame> StreamFrameSorter::Pop() {
  auto it = queued_.find(read_position_);
  if (it == queued_.end()) return std::nullopt;
  wire::StreamFrame f = std::move(it->second);
  queued_.erase(it);
  if (fin_only_offset_ == f.Offset && f.Data.empty()) fin_only_offset_.reset();
  read_position_ += f.DataLen();
  return f;
}

const wire::StreamFrame* StreamFrameSorter::Head() const {
  auto it = queued_.find(read_position_);
  return it == queued_.end() ? nullptr : &it->second;
}

}  // namespace rodudo
