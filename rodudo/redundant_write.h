// The per-path bookkeeping of one redundant stream: every write is framed in full on each ready
// path of the stream's redundant-write set, each path at the same stream offsets from its own
// position, until the write completes:
//   early      one path framed all of it and has had its last packet acknowledged;
//   all paths  every ready path other than path 0 framed all of it (path 0 never holds it back);
//   blocked    the paths still framing it may no longer send redundant copies.
// The slower paths then drop the rest of that write; the next write starts every path afresh.
//
// The stream (its record, Write, Close) embeds one RedundantWrite and forwards the framer's
// questions to it; the session adds and removes paths as redundant paths are enabled and
// cleaned. It lives on the session's strand with the stream framer and the scheduler, so the
// ready flags are plain state and the "may this path still send copies" question
// (checkStreamRedPath) is asked without any lock.
//
//   stream operation             RedundantWrite
//   newStream / initRedWritePaths  Init(paths)
//   Write with data              StartWrite(data); wait until WriteDone() or Failed
//   Close                        SetRedWriteReady()
//   isWriteReady(path)           GetRedWriteReady(path)
//   getStreamFrameOffset(path)   GetStreamFrameOffset(path)
//   lenOfDataForWriting          LenOfDataForWriting(path, largest_acked)
//   getDataForWriting            GetDataForWriting(path, offset, pn, max_bytes)
//   addRedWritePath / delRedWritePath  AddRedWritePath / DelRedWritePath
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "rodudo/internal/protocol/protocol.h"

namespace rodudo {

struct RedSentPacket {
  protocol::PacketNumber lastSentPacketNumber = 0;      // carried the last piece of the write
  protocol::PacketNumber largestAckedPacketNumber = 0;  // recorded when asked after framing all
  bool hasWriteDone = false;
};

class RedundantWrite {
 public:
  struct Hooks {
    // checkStreamRedPath: the path exists and may still send redundant copies.
    std::function<bool(protocol::PathID)> path_may_send;
    // Wakes the blocked writer (signalWrite).
    std::function<void()> signal_write;
    // updatePathStats(path, 0 received, bytes sent).
    std::function<void(protocol::PathID, uint64_t)> sent_on_path;
    protocol::ConnectionID cid = 0;
    protocol::StreamID stream_id = 0;
  };

  explicit RedundantWrite(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The set at creation: (path, takes copies), path 0 with true. No path is ready yet.
  void Init(std::span<const std::pair<protocol::PathID, bool>> paths);
  // A write with data starts: the caller's buffer is held (not copied) until the write is done
  // or fails; every path starts at the write's first byte.
  void StartWrite(std::span<const uint8_t> data);
  // Close: every path that takes copies is ready (so the FIN can be framed).
  void SetRedWriteReady();
  void AddRedWritePath(protocol::PathID path);
  void DelRedWritePath(protocol::PathID path);
  // The write failed (cancel, reset, deadline): the framer gets nothing more of it.
  void Fail();

  bool GetRedWriteReady(protocol::PathID path) const;
  protocol::ByteCount GetStreamFrameOffset(protocol::PathID path) const;
  // (bytes left for the path, a write is still pending on the stream). Asked after the path
  // framed all of the write, it records `largest_acked` and runs the completion test.
  std::pair<protocol::ByteCount, bool> LenOfDataForWriting(protocol::PathID path,
                                                           protocol::PacketNumber largest_acked);
  // Up to `max_bytes` of the write from the path's own position, copied. Empty when the path has
  // framed everything (logged) or the write failed.
  std::vector<uint8_t> GetDataForWriting(protocol::PathID path, protocol::ByteCount offset,
                                         protocol::PacketNumber pn, protocol::ByteCount max_bytes);

  // No write is held (none started, or the last one completed).
  bool WriteDone() const { return !has_data_; }
  bool Failed() const { return failed_; }
  // Stream offset of the first byte of the current write.
  protocol::ByteCount WriteOffset() const { return write_offset_; }
  // Bytes handed to STREAM frames on every path.
  protocol::ByteCount TotalWriteBytes() const { return total_write_bytes_; }
  uint64_t EarlyWriteDoneCnt() const { return early_done_; }
  uint64_t AllPthWriteDoneCnt() const { return all_done_; }
  uint64_t RedPthBlockCnt() const { return block_done_; }
  bool InSet(protocol::PathID path) const { return red_paths_.contains(path); }
  // The set's paths, each with whether it may take the next write.
  const std::map<protocol::PathID, bool>& RedPaths() const { return red_paths_; }

 private:
  bool CheckRedWriteDone();
  bool IsWriteDone();
  void ResetStreamWriteOffset();

  Hooks hooks_;
  std::map<protocol::PathID, bool> red_paths_;
  std::map<protocol::PathID, protocol::ByteCount> data_offset_;
  std::map<protocol::PathID, protocol::ByteCount> frame_offset_;
  std::map<protocol::PathID, RedSentPacket> sent_;
  std::map<protocol::PathID, bool> ready_;
  std::span<const uint8_t> data_;
  bool has_data_ = false;
  bool failed_ = false;
  protocol::ByteCount write_offset_ = 0;
  protocol::ByteCount total_write_bytes_ = 0;
  uint64_t early_done_ = 0;
  uint64_t all_done_ = 0;
  uint64_t block_done_ = 0;
};

}  // namespace rodudo
