// A reliable, ordered byte stream of a multipath session, in the stream form of the connection
// interface (common::conn::StreamConn).
//
// Writing: `Write` keeps the caller's bytes without copying and tells the session that the stream
// has data; the stream framer pulls them into STREAM frames packet by packet and path by path
// (LenOfDataForWriting, GetStreamFrameOffset, GetDataForWriting). A rest that fits the pending
// frame (at most 1452 bytes, from the session's frame pool) is copied there and the write returns
// at once, so small writes do not wait for packets. Each byte is copied once: into the frame that
// carries it, or into the pending frame.
//
// Reading: received STREAM frames go through flow control into the stream frame sorter; `Read`
// copies them out in order.
//
// Threads: a stream lives on its session's strand. The application's coroutines, the session's
// frame handling and the framer all run there, so nothing is locked. The stream sees its session
// only through StreamSessionView and the three callbacks.
//
// Deadlines are absolute points of common::MonoTime (as every StreamConn); the protocol's own
// times (flow control, statistics) come from the session's driver through the view.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/waiters.h"
#include "common/conn/conn.h"
#include "common/conn/deadline.h"
#include "rodudo/datagram_flow.h"
#include "rodudo/internal/flowcontrol/flow_control_manager.h"
#include "rodudo/internal/wire/stream_frame.h"
#include "rodudo/redundant_write.h"
#include "rodudo/stream_frame_sorter.h"

namespace rodudo {

// The largest pending frame: small writes are merged up to this many bytes.
inline constexpr protocol::ByteCount kMaxPendingFrameBytes = protocol::MaxReceivePacketSize;

// What a stream needs of its session.
class StreamSessionView {
 public:
  virtual ~StreamSessionView() = default;
  virtual common::TimePoint Now() const = 0;  // the driver's monotonic time
  virtual int64_t UnixSeconds() const = 0;    // the driver's wall-clock time, for statistics
  virtual protocol::ConnectionID ConnectionID() const = 0;
  virtual bool HasPath(protocol::PathID id) const = 0;
  // Flags of the session's configuration, read when a stream is made.
  virtual bool RedundantStreams() const = 0;  // the session schedules redundantly
  virtual bool PathStatsEnabled() const = 0;  // keep per-path byte statistics
  virtual wire::StreamFramePool& FramePool() = 0;
  virtual asio::any_io_executor Executor() const = 0;
  virtual common::conn::Endpoint LocalAddr() const { return {}; }
  virtual common::conn::Endpoint RemoteAddr() const { return {}; }
  // Redundant streams: the paths a new stream frames its writes on, as (path, takes copies);
  // path 0 is always among them.
  virtual std::vector<std::pair<protocol::PathID, bool>> RedWritePaths() const { return {{0, true}}; }
  // Whether the path exists and may still send redundant copies.
  virtual bool RedPathMaySend(protocol::PathID /*path*/) { return true; }
};

// The session's side of a stream. None of them may call back into the stream.
struct StreamCallbacks {
  std::function<void(protocol::StreamID)> on_has_stream_data;  // data or FIN to frame
  std::function<void()> on_data;                               // data was read: send window updates
  std::function<void(protocol::StreamID, protocol::ByteCount)> on_reset;  // queue a RST_STREAM
};

// "write on closed stream %d".
std::string WriteOnClosedStreamText(protocol::StreamID id);

class Stream final : public common::conn::StreamConn {
 public:
  Stream(StreamSessionView& session, protocol::StreamID id, StreamCallbacks callbacks,
         flowcontrol::FlowControlManager& flow);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // ---- the application's side ----

  // In-order data into `buf`: waits only while nothing can be returned. End of stream (kind
  // kEndOfInput) after the peer's FIN; the stream's error after Cancel, Reset or the peer's
  // RST_STREAM (data received in order before the reset is still delivered first);
  // "deadline exceeded" past the read deadline; ClosedConnection() after Close.
  asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  // What Read would return now without waiting; nothing when Read would wait for data. It does
  // not look at the read deadline's timer beyond whether it has passed.
  std::optional<common::Result<size_t>> ReadNow(std::span<uint8_t> buf);
  // Hands all of `buf` to the stream and waits until the framer (or the pending frame) has taken
  // it. The bytes are referenced until the call returns, never after. On an error `bytes` is
  // what was taken (framed or in the pending frame): a retrying caller goes on after them.
  // A write past its deadline takes nothing; a deadline that passes while the write waits
  // returns the bytes taken with "deadline exceeded".
  asio::awaitable<common::conn::WriteResult> Write(std::span<const uint8_t> buf) override;
  // Ends both directions: the FIN follows the data already taken, a pending Read or Write fails
  // with ClosedConnection(), and the peer's later data is not delivered.
  void Close() override;
  // Ends the write side: a FIN follows the data already taken. Never fails.
  common::Result<void> CloseWrite() override;
  void SetReadDeadline(common::TimePoint deadline) override;
  void SetWriteDeadline(common::TimePoint deadline) override;
  common::conn::Endpoint LocalAddr() const override { return detached_ ? local_ : session_.LocalAddr(); }
  common::conn::Endpoint RemoteAddr() const override { return detached_ ? remote_ : session_.RemoteAddr(); }

  // The session is going away while others may still hold the stream: from now on the stream
  // never reaches the session (no callbacks, no flow control, no frame pool), and reads and
  // writes fail with the closed connection. Closing it later is harmless.
  void Detach();

  // Local reset: fails pending and later operations with `err` and queues one RST_STREAM
  // (unless the FIN was already framed after Close).
  void Reset(const common::Error& err);
  // Later reads give end of stream.
  void SetReadFinished() { finished_reading_ = true; }
  protocol::StreamID StreamID() const { return id_; }
  [[nodiscard]] common::Result<protocol::ByteCount> GetBytesSent() { return flow_.GetBytesSent(id_); }
  [[nodiscard]] common::Result<protocol::ByteCount> GetBytesRetrans() { return flow_.GetBytesRetrans(id_); }
  // Per-path byte totals with the totals of the previous call; a path gone from the session
  // without traffic since the previous call is dropped. Any thread, while the session lives.
  std::map<uint32_t, Stat> GetPathStats();

  // ---- the session's side ----

  // A received STREAM frame. Flow-control violations and sorter refusals are returned (the
  // session closes the connection with them); repeated data is not an error and wakes the reader.
  [[nodiscard]] common::Result<void> AddStreamFrame(wire::StreamFrame frame);
  // The peer reset the stream: pending and later operations fail with `err` once the data
  // received in order is read.
  void RegisterRemoteError(const common::Error& err);
  // The session closes: fails pending and later operations with `err`; no RST_STREAM.
  void Cancel(const common::Error& err);
  // True when the session may drop the stream.
  bool Finished() const;
  void UpdatePathStats(protocol::PathID path, uint64_t rx_bytes, uint64_t tx_bytes);

  // ---- the framer's side ----

  // Bytes waiting to be framed (0 once the stream failed); the flag tells that a redundant write
  // is still pending on the stream.
  std::pair<protocol::ByteCount, bool> LenOfDataForWriting(protocol::PathID path,
                                                           protocol::PacketNumber largest_acked);
  protocol::ByteCount GetStreamFrameOffset(protocol::PathID path) const;
  // Moves at most `max_bytes` of the waiting data into `frame.Data` (empty on entry), in a buffer
  // of the session's frame pool that the frame then owns (fromPool set); returns the bytes taken,
  // 0 (frame untouched) when nothing waits. The offset the frame will carry is
  // GetStreamFrameOffset before the call.
  protocol::ByteCount GetDataForWriting(protocol::PathID path, protocol::ByteCount offset, protocol::PacketNumber pn,
                                        protocol::ByteCount max_bytes, wire::StreamFrame& frame);
  // The same data as a plain buffer of its own.
  std::vector<uint8_t> GetDataForWriting(protocol::PathID path, protocol::ByteCount offset,
                                         protocol::PacketNumber pn, protocol::ByteCount max_bytes);
  bool ShouldSendFin() const;
  void SentFin() { fin_sent_ = true; }
  void AddNoSendWindow() { ++counters_.noSndWindow; }

  // Redundant writes: each write is framed in full on every ready path of the stream's set (see
  // RedundantWrite). A stream that is not redundant has every path ready and keeps no set.
  bool IsWriteReady(protocol::PathID path) const { return !red_ || red_->GetRedWriteReady(path); }
  void AddRedWritePath(protocol::PathID path);
  void DelRedWritePath(protocol::PathID path);
  bool Redundant() const { return red_.has_value(); }
  // The redundant set's paths and whether each is ready; empty on a stream that is not redundant.
  const std::map<protocol::PathID, bool>& RedPaths() const {
    static const std::map<protocol::PathID, bool> kNone;
    return red_ ? red_->RedPaths() : kNone;
  }
  // The redundant writes' bookkeeping (its completion counters); nullptr on a stream that is not
  // redundant.
  const RedundantWrite* RedWrite() const { return red_ ? &*red_ : nullptr; }

  // ---- diagnostics ----
  struct Counters {
    uint64_t writeReqCnt = 0, writeReqBytes = 0, writeNotifyCnt = 0, writeDoneCnt = 0;
    uint64_t rcvFrameCount = 0, noSndWindow = 0;
    protocol::ByteCount totalWriteBytes = 0;
  };
  const Counters& GetCounters() const { return counters_; }
  // "cancelled:%v finishedReading:%v finishedWriting:%v resetLocally:%v resetRemotely:%v finSent:%v
  // rstSent:%v"
  std::string LogStreamInfos() const;
  common::TimePoint CreationTime() const { return creation_time_; }
  protocol::ByteCount WriteOffset() const { return write_offset_; }
  protocol::ByteCount ReadOffset() const { return read_offset_; }
  const StreamFrameSorter& Sorter() const { return sorter_; }
  const std::optional<common::Error>& Err() const { return err_; }

 private:
  bool ShouldSendReset() const;
  bool FinishedWriteAndSentFin() const { return finished_writing_ && fin_sent_; }
  void SignalRead() { readers_.WakeAll(); }
  void SignalWrite() { writers_.WakeAll(); }
  void NotifyHasData();
  asio::awaitable<common::conn::WriteResult> WriteRedundant(std::span<const uint8_t> buf);
  // The error of a Read that cannot go on, if any.
  std::optional<common::Error> ReadBlocker() const;

  // The connection ID for log lines; 0 once detached.
  protocol::ConnectionID Cid() const { return detached_ ? protocol::ConnectionID{} : session_.ConnectionID(); }

  StreamSessionView& session_;
  bool detached_ = false;
  common::conn::Endpoint local_, remote_;  // kept at Detach
  const protocol::StreamID id_;
  StreamCallbacks cb_;
  flowcontrol::FlowControlManager& flow_;
  const common::TimePoint creation_time_;
  const bool redundant_;
  const bool path_stats_;

  std::optional<common::Error> err_;
  bool cancelled_ = false, finished_reading_ = false, finished_writing_ = false;
  bool reset_locally_ = false, reset_remotely_ = false, fin_sent_ = false, rst_sent_ = false;
  bool closed_ = false;  // Close: both directions ended locally

  // Reading.
  StreamFrameSorter sorter_;
  size_t read_pos_in_frame_ = 0;
  protocol::ByteCount read_offset_ = 0;
  common::async::detail::WaiterList readers_;
  common::conn::DeadlineTimer read_deadline_;

  // Writing. The bytes still to be sent are, in order, the pending frame's data and then the last
  // remain_ bytes of data_for_writing_.
  std::span<const uint8_t> data_for_writing_;
  bool writing_ = false;
  protocol::ByteCount remain_ = 0;
  std::optional<wire::StreamFrame> next_frame_;
  protocol::ByteCount write_offset_ = 0;
  // Set on a redundant stream (not stream 1): the writes' per-path framing state.
  std::optional<RedundantWrite> red_;
  common::async::detail::WaiterList writers_;
  common::conn::DeadlineTimer write_deadline_;

  Counters counters_;
  // Updated on the session's strand, read by GetPathStats from any thread.
  std::mutex path_stats_mu_;
  std::map<protocol::PathID, Stat> stream_path_stats_;  // guarded by path_stats_mu_
};

}  // namespace rodudo
