// The datagram flows of one session: the flows map, the session-wide queue of DATAGRAM_FLOW frames
// and the pool of reassembled messages, with the session's settings that shape them. The session
// owns one SessionFlows and drives it on its strand: received frames go in through HandleFrame,
// the sending pass drains Queue(), the 500 ms tick collects finished flows, and the session's end
// closes the map. When the SessionFlows goes (with its session), every flow still held elsewhere
// is detached: it never reaches the session again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "rodudo/buffer_pool.h"
#include "rodudo/config.h"
#include "rodudo/datagram_flow.h"
#include "rodudo/datagram_flows_map.h"
#include "rodudo/internal/handshake/connection_parameters_manager.h"
#include "rodudo/internal/wire/frame.h"

namespace rodudo {

// Where the session's datagrams went: frames sent, messages dropped on write (queue full), frames
// dropped for age, frames that came back from a path to be sent again (lost with retransmission
// on, or in flight on a path that failed), copies dropped because a path's sent-packet history
// was full, messages delivered to readers and dropped at a full receive side (flows already
// removed included).
struct DatagramTotals {
  uint64_t sent = 0, write_drops = 0, age_drops = 0, requeued = 0, history_drops = 0;
  uint64_t lost_on_paths = 0;  // filled by the session from its paths
  uint64_t delivered = 0, rcv_drops = 0;
  common::Duration max_age{0};
};

class SessionFlows final : public DatagramSessionView {
 public:
  struct Hooks {
    std::function<void()> wake;                        // schedules a sending pass
    std::function<bool(protocol::PathID)> has_path;    // the session still has the path
  };

  SessionFlows(asio::any_io_executor strand, protocol::Perspective perspective, protocol::ConnectionID cid,
               const Config& config, std::shared_ptr<handshake::ConnectionParametersManager> params, Hooks hooks);
  ~SessionFlows() override;
  SessionFlows(const SessionFlows&) = delete;
  SessionFlows& operator=(const SessionFlows&) = delete;

  DatagramFlowsMap& Map() { return map_; }
  // The datagram queue for a sending pass, its largest age set from the negotiated parameters.
  DatagramFlowQueue& SendingQueue();

  // A received DATAGRAM_FLOW frame that arrived on `path` at `now`. An error ends the session
  // (a flow ID the peer may not open).
  [[nodiscard]] common::Result<void> HandleFrame(wire::DatagramFlowFrame frame, protocol::PathID path,
                                                 common::TimePoint now);
  // A frame leaves on `path`: the enhancement timestamp is set once per frame (a frame sent
  // before goes again without it), called before the frame is packed.
  void PrepareForSending(wire::DatagramFlowFrame& frame) const;
  // Counts a frame sent on `path` in its flow's per-path statistics.
  void CountSent(const wire::DatagramFlowFrame& frame, protocol::PathID path);
  // Forgets expired reassembly state and removes finished flows (they are detached).
  void CollectGarbage();
  // Gives back message buffers a burst left idle (the session's 500 ms tick).
  void TrimPool() { pool_.Trim(); }
  // The session ended: no flow opens or is accepted any more, every flow is cancelled with `err`.
  void CloseWithError(const common::Error& err);
  // The totals so far (lost_on_paths left 0).
  DatagramTotals Totals();

  // ---- DatagramSessionView ----
  common::TimePoint Now() const override { return common::MonoTime::now(); }
  int64_t WallNowNanos() const override { return common::WallNowNanos(); }
  protocol::ConnectionID ConnectionID() const override { return cid_; }
  bool HasPath(protocol::PathID id) const override { return hooks_.has_path && hooks_.has_path(id); }
  DatagramFlowQueue& DatagramQueue() override { return queue_; }
  const DatagramFlowSettings& DatagramSettings() const override;
  SizeClassPool& MessagePool() override { return pool_; }
  asio::any_io_executor Executor() const override { return strand_; }

 private:
  asio::any_io_executor strand_;
  protocol::ConnectionID cid_;
  std::shared_ptr<handshake::ConnectionParametersManager> params_;
  Hooks hooks_;
  mutable DatagramFlowSettings settings_;
  SizeClassPool pool_;
  DatagramFlowQueue queue_;
  uint64_t removed_delivered_ = 0, removed_rcv_drops_ = 0;  // of flows no longer in the map
  DatagramFlowsMap map_;  // last: its flows go before the queue and the pool they use
};

}  // namespace rodudo
