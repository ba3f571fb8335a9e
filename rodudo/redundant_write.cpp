/*
 * Sends the same stream data in full over several paths, each path moving through it at its own
 * pace. StartWrite installs the data, LenOfDataForWriting and GetDataForWriting let a path ask for
 * and take its next piece, and CheckRedWriteDone ends the write once IsWriteDone agrees. The
 * per-path maps hold progress within the write and the stream offset of the next frame, while
 * write_offset_ is the stream offset where the current write begins.
 */
#include "rodudo/redundant_write.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo {

using protocol::ByteCount;
using protocol::PathID;

void RedundantWrite::Init(std::span<const std::pair<PathID, bool>> paths) {
  for (const auto& [id, takes] : paths) {
    // Path 0 takes copies whatever the caller passed for it.
    red_paths_[id] = id == 0 ? true : takes;
    frame_offset_[id] = write_offset_;
  }
}

void RedundantWrite::StartWrite(std::span<const uint8_t> data) {
  for (const auto& [id, takes] : red_paths_) {
    data_offset_[id] = 0;
    if (!takes) continue;
    frame_offset_[id] = write_offset_;
    ready_[id] = true;
    sent_.erase(id);
  }
  data_ = data;
  has_data_ = !data.empty();
}

void RedundantWrite::SetRedWriteReady() {
  for (const auto& [id, takes] : red_paths_) {
    if (takes) ready_[id] = true;
  }
}

void RedundantWrite::AddRedWritePath(PathID path) {
  // A known path keeps its progress; a new one starts at the first byte of the current write.
  if (red_paths_.contains(path)) return;
  red_paths_[path] = true;
  data_offset_[path] = 0;
  frame_offset_[path] = write_offset_;
  sent_.erase(path);
  ready_[path] = true;
}

void RedundantWrite::DelRedWritePath(PathID path) {
  if (red_paths_.erase(path) == 0) return;
  // IsWriteDone walks ready_, so a removed path no longer holds the write open.
  ready_.erase(path);
}

void RedundantWrite::Fail() {
  failed_ = true;
  data_ = {};
  has_data_ = false;
}

bool RedundantWrite::GetRedWriteReady(PathID path) const {
  const auto it = ready_.find(path);
  return it != ready_.end() && it->second;
}

ByteCount RedundantWrite::GetStreamFrameOffset(PathID path) const {
  const auto it = frame_offset_.find(path);
  return it == frame_offset_.end() ? 0 : it->second;
}

std::pair<ByteCount, bool> RedundantWrite::LenOfDataForWriting(PathID path, protocol::PacketNumber largest_acked) {
  if (failed_ || !has_data_) return {0, false};
  const auto it = data_offset_.find(path);
  const ByteCount off = it == data_offset_.end() ? 0 : it->second;
  const ByteCount rest = off >= data_.size() ? 0 : data_.size() - off;
  if (rest != 0) return {rest, true};
  // This path has framed everything, so its latest acknowledgement may be what completes the
  // write. The flag returned below stays true while the write is still open.
  sent_[path].largestAckedPacketNumber = largest_acked;
  const bool done = CheckRedWriteDone();
  return {0, !done};
}

std::vector<uint8_t> RedundantWrite::GetDataForWriting(PathID path, ByteCount offset, protocol::PacketNumber pn,
                                                       ByteCount max_bytes) {
  if (failed_ || !has_data_) return {};
  const ByteCount off = data_offset_[path];
  if (data_.size() <= off) {
    LOG_ERROR("pthID {} dataOffset {} >= dataForWriting {}, maxBytes {}", path, off, data_.size(), max_bytes);
    return {};
  }
  const ByteCount rest = data_.size() - off;
  const bool takes_all = max_bytes >= rest;
  const ByteCount n = takes_all ? rest : max_bytes;
  // Copied out now, because CheckRedWriteDone may drop data_ before this method returns.
  std::vector<uint8_t> out(data_.begin() + ptrdiff_t(off), data_.begin() + ptrdiff_t(off + n));
  if (takes_all) {
    RedSentPacket& s = sent_[path];
    s.lastSentPacketNumber = pn;
    s.hasWriteDone = true;
  }
  ByteCount& frame_off = frame_offset_[path];
  if (frame_off != offset) {
    LOG_ERROR("CID {:x} Redundant PathID {} StreamID {} streamOffset {} missmatch innerOffset {}", hooks_.cid, path,
              hooks_.stream_id, offset, frame_off);
  }
  if (offset < write_offset_) {
    LOG_ERROR("CID {:x} Redundant PathID {} StreamID {} streamOffset {} missmatch writeOffset {}", hooks_.cid, path,
              hooks_.stream_id, offset, write_offset_);
  }
  // Both offsets move before the completion check, since its reset sets the frame offsets to the
  // new write_offset_; adding n afterwards would push this path n bytes too far.
  data_offset_[path] = off + n;
  frame_off += n;
  total_write_bytes_ += n;
  if (takes_all) CheckRedWriteDone();
  if (hooks_.sent_on_path) hooks_.sent_on_path(path, n);
  return out;
}

bool RedundantWrite::CheckRedWriteDone() {
  if (!IsWriteDone()) return false;
  // Must come before the reset, which copies write_offset_ to the paths, and before data_ is
  // emptied: 5000 plus a write of 1200 gives 6200.
  write_offset_ += data_.size();
  ResetStreamWriteOffset();
  data_ = {};
  has_data_ = false;
  if (hooks_.signal_write) hooks_.signal_write();
  return true;
}

// Every ready path is looked at; a ready path that has framed nothing of the write yet has no
// progress record and counts as still sending.
bool RedundantWrite::IsWriteDone() {
  std::vector<PathID> sending;
  for (const auto& [id, ready] : ready_) {
    if (!ready) continue;
    const auto it = sent_.find(id);
    const bool done = it != sent_.end() && it->second.hasWriteDone;
    // One path with its last piece acknowledged is enough: if that piece went in packet 7, an
    // acknowledgement of 7 or higher ends the write for the slower paths too.
    if (done && it->second.largestAckedPacketNumber >= it->second.lastSentPacketNumber) {
      ++early_done_;
      return true;
    }
    // An unfinished path 0 is not listed, so it doesn't hold the write open.
    if (!done && id != 0) sending.push_back(id);
  }
  if (sending.empty()) {
    ++all_done_;
    return true;
  }
  // One unfinished path that may still send keeps the write open; if none may, or no hook is set,
  // the write ends.
  for (PathID id : sending) {
    if (hooks_.path_may_send && hooks_.path_may_send(id)) return false;
  }
  ++block_done_;
  return true;
}

void RedundantWrite::ResetStreamWriteOffset() {
  for (auto& [id, off] : frame_offset_) off = write_offset_;
  for (const auto& [id, takes] : red_paths_) frame_offset_[id] = write_offset_;
  for (auto& [id, ready] : ready_) ready = false;
  // Old packet numbers left here could make the next write look acknowledged.
  sent_.clear();
}

}  // namespace rodudo
