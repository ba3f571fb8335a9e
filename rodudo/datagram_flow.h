// Datagram flows: unreliable message channels inside a session. One write is one message,
// carried in one DATAGRAM_FLOW frame or in fragments of at most 1300 bytes, and handed to the
// peer's reader whole or not at all.
//
// A flow lives on its session's strand: every operation, and the session's calls into it, run
// there. It sees the session through DatagramSessionView and keeps no clock of its own: times come
// from the session's driver.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/async/channel.h"
#include "common/async/waiters.h"
#include "common/conn/conn.h"
#include "common/conn/deadline.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/datagram_reassembly.h"

namespace rodudo {

// Per-path byte totals of a stream or datagram flow, with the totals of the previous collection
// so a reader can compute rates per interval. Times are Unix seconds.
struct Stat {
  uint64_t TotalRxBytes = 0;
  uint64_t TotalTxBytes = 0;
  int64_t CollectTime = 0;
  uint64_t LastTotalRxBytes = 0;
  uint64_t LastTotalTxBytes = 0;
  int64_t LastCollectTime = 0;
  bool operator==(const Stat&) const = default;
};

// Data bytes of one fragment.
inline constexpr size_t kDatagramFragmentSize = 1300;
// The largest message the peer can put together: fragment offsets travel in 16 bits.
inline constexpr size_t kMaxDatagramMessageSize = 66300;

// The session's settings that shape its datagram flows.
struct DatagramFlowSettings {
  protocol::Perspective perspective = protocol::PerspectiveClient;
  bool redundant = false;              // the session schedules redundantly: frames go without ACK request
  bool enhanced = false;               // timestamped frames and delay smoothing
  bool single_path_smoothing = false;  // smooth even with one active path
  bool path_stats = false;             // keep per-path byte statistics
  float delay_factor = 0.125f;
  uint32_t jitter_delay_ms = 0;
  uint32_t path_idle_timeout_s = 1;
  common::Duration max_rtt_threshold = std::chrono::milliseconds(460);
  size_t max_peer_flows = 4096;  // flows the peer may have open at once
  ReassemblyLimits reassembly;
};

// The session's queue of DATAGRAM_FLOW frames to send: written by every flow, read by the
// session's sending pass. Lost frames to send again wait in a list of their own.
//
// With a largest age set, a frame taken for sending that was queued longer ago than that (from
// its flow's write, also when it comes back to be sent again) is dropped and counted instead: a
// datagram that waited behind a full window or a failed path arrives late, and for the real-time
// traffic datagram flows carry a late datagram is worse than a lost one. The end-of-flow frame
// always goes.
class DatagramFlowQueue {
 public:
  explicit DatagramFlowQueue(std::function<void()> has_data, size_t capacity = 8192)
      : has_data_(std::move(has_data)), send_(capacity) {}

  // Where the queue's datagrams went (frames, except `write_drops`: messages).
  struct Totals {
    uint64_t write_drops = 0;  // messages that found the queue full
    uint64_t age_drops = 0;    // frames older than the largest age when their turn came
    uint64_t sent = 0;         // frames sent (once per path of their list)
    uint64_t lost = 0;         // frames of datagram packets lost on a path
    uint64_t resent = 0;       // frames queued again (lost with retransmission on, or from a failed path)
    uint64_t refused = 0;      // copies dropped because a path's sent-packet history was full
  };

  // Queues all frames of one message, or none of them when they do not all fit; wakes the
  // session's sending either way. False: dropped.
  bool AddAll(std::span<DatagramFlowFrame> frames);
  // A frame to send again if any, else a queued one, else none.
  std::optional<DatagramFlowFrame> Get();
  // As Get, but first drops (and counts) the frames at the head that are older than the largest
  // age at `now`.
  std::optional<DatagramFlowFrame> Take(common::TimePoint now);
  size_t Len() const { return send_.Size(); }
  bool Available() const { return !retrans_.empty() || send_.Size() > 0; }
  void PushDatagramFrame(DatagramFlowFrame f) {
    ++totals_.resent;
    retrans_.push_back(std::move(f));
  }
  std::optional<DatagramFlowFrame> PopDatagramFrame();
  // Zero: no bound.
  void SetMaxAge(common::Duration d) { max_age_ = d; }
  common::Duration MaxAge() const { return max_age_; }
  void CountSent() { ++totals_.sent; }
  void CountRefused() { ++totals_.refused; }
  void CountLost(uint64_t frames) { totals_.lost += frames; }
  const Totals& GetTotals() const { return totals_; }

 private:
  bool TooOld(const DatagramFlowFrame& f, common::TimePoint now) const;

  std::function<void()> has_data_;
  common::async::BoundedChannel<DatagramFlowFrame> send_;
  std::deque<DatagramFlowFrame> retrans_;
  common::Duration max_age_{0};
  Totals totals_;
};

// What a datagram flow needs of its session.
class DatagramSessionView {
 public:
  virtual ~DatagramSessionView() = default;
  virtual common::TimePoint Now() const = 0;  // the driver's monotonic time
  virtual int64_t WallNowNanos() const = 0;   // the driver's wall-clock time, Unix nanoseconds
  virtual protocol::ConnectionID ConnectionID() const = 0;
  virtual bool HasPath(protocol::PathID id) const = 0;
  virtual DatagramFlowQueue& DatagramQueue() = 0;
  virtual const DatagramFlowSettings& DatagramSettings() const = 0;
  virtual SizeClassPool& MessagePool() = 0;
  virtual asio::any_io_executor Executor() const = 0;
};

// "datagram dropped": the session's send queue had no room for the message; nothing of it was
// queued. Temporary: the flow stays usable.
common::Error DatagramDropped();

class DatagramFlow final : public common::conn::MessageConn, public std::enable_shared_from_this<DatagramFlow> {
 public:
  static constexpr size_t kReceiveQueueSize = 8192;
  static constexpr common::Duration kIdleTimeout = std::chrono::seconds(30);

  DatagramFlow(DatagramSessionView& session, protocol::DatagramFlowID id);
  ~DatagramFlow() override;

  // ---- the application's side (connection form: whole messages) ----

  // Reads the next message; the peer's end of the flow gives end of stream, now and later.
  asio::awaitable<common::Result<size_t>> ReadMessage(std::span<uint8_t> buf) override;
  asio::awaitable<common::Result<size_t>> WriteMessage(std::span<const uint8_t> msg) override {
    co_return Write(msg);
  }
  // Sends `msg` as one message without waiting. An empty message sends nothing. Fails with the
  // flow's end error, "write on closed datagram flow %d" after Close, "deadline exceeded" past the
  // write deadline, "datagram dropped" when the session's queue is full, and for a message the
  // peer could not put together (over 66300 bytes).
  common::Result<size_t> Write(std::span<const uint8_t> msg);
  // Ends writing and reading and tells the peer; always succeeds.
  void Close() override;
  void SetReadDeadline(common::TimePoint t) override;
  void SetWriteDeadline(common::TimePoint t) override { write_deadline_ = t; }

  protocol::DatagramFlowID FlowID() const { return id_; }
  // Any thread, while the session lives.
  std::map<uint32_t, Stat> GetPathStats();

  // ---- the session's side ----

  // Ends the flow with `err` without telling the peer.
  void Cancel(const common::Error& err);
  // The flow leaves its session (removed from the map, or the session is going away) while
  // others may still hold it: from now on it never reaches the session, queued messages are
  // dropped, and reads and writes fail (the closed connection unless an end error was set).
  // Closing it later is harmless.
  void Detach();
  bool Detached() const { return detached_; }
  // A received frame of this flow; `base` + `delay_ms` is the release time of an enhanced message.
  [[nodiscard]] common::Result<void> AddDatagramFlowFrame(DatagramFlowFrame frame, common::TimePoint base,
                                                          uint32_t delay_ms);
  void UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx);
  // True once the flow can be removed; closes a flow idle for 30 s after it finished writing.
  bool Finished();
  bool IdleTimeout();
  // Forgets reassembly state older than its lifetime.
  void CollectGarbage() { sorter_.CollectGarbage(session_.Now()); }

  struct Counters {
    uint64_t rcvTotalFrames = 0, rcvDupFrames = 0, rcvReasmOKs = 0, rcvDropFrames = 0, readBytes = 0;
    uint64_t writeReqCnt = 0, writeReqDrop = 0, writeReqBytes = 0;
  };
  const Counters& GetCounters() const { return counters_; }
  const DatagramFlowFrameSorter& Sorter() const { return sorter_; }
  common::TimePoint CreationTime() const { return creation_time_; }
  bool Redundant() const { return redundant_; }

 private:
  void Deliver(DatagramFlowFrame msg);
  void RearmTiming();

  // The connection ID for log lines; 0 once detached.
  protocol::ConnectionID Cid() const { return detached_ ? protocol::ConnectionID{} : session_.ConnectionID(); }

  DatagramSessionView& session_;
  bool detached_ = false;
  const protocol::DatagramFlowID id_;
  const bool redundant_;
  const bool enhanced_;
  const bool path_stats_;
  const common::TimePoint creation_time_;
  std::optional<common::Error> err_;
  common::TimePoint last_activity_;
  bool finished_reading_ = false, finished_writing_ = false, cancelled_ = false;
  DatagramFlowFrameSorter sorter_;
  std::deque<DatagramFlowFrame> rcv_queue_;
  common::async::detail::WaiterList readers_;
  common::conn::DeadlineTimer read_deadline_;
  common::TimePoint write_deadline_{};
  uint32_t write_seq_ = 0;
  Counters counters_;
  // Updated on the session's strand, read by GetPathStats from any thread; Detach sets detached_
  // under it too.
  std::mutex path_stats_mu_;
  std::map<protocol::PathID, Stat> path_stats_map_;  // guarded by path_stats_mu_
  TimingQueue timing_;
  asio::steady_timer timing_timer_;
  std::optional<common::TimePoint> timing_armed_;
};

using DatagramFlowPtr = std::shared_ptr<DatagramFlow>;

}  // namespace rodudo
