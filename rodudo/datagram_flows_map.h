// The datagram flows of one session: opened locally, opened implicitly by the peer's first frame,
// accepted in ID order, walked and removed by the session, cancelled at its end. It also keeps
// the per-path one-way delay estimate with which enhanced flows hold fast messages back so that
// messages over fast and slow paths reach the reader with about the same delay.
//
// Lives on the session's strand; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/waiters.h"
#include "rodudo/datagram_flow.h"

namespace rodudo {

// Flow IDs travel in 24 bits.
inline constexpr protocol::DatagramFlowID kMaxDatagramFlowID = 0xFFFFFF;

class DatagramFlowsMap {
 public:
  using Factory = std::function<std::shared_ptr<DatagramFlow>(protocol::DatagramFlowID)>;
  using FlowPtr = std::shared_ptr<DatagramFlow>;

  // `make` builds a flow of the session (by default a DatagramFlow over `session`).
  explicit DatagramFlowsMap(DatagramSessionView& session, Factory make = nullptr);

  // The flow of a received frame; null (and no error) for a flow that is closed already. Fails
  // with code 15 for an ID of our own parity that we never opened, and with TooManyOpenStreams
  // when the frame would leave more peer flows open than allowed (nothing is opened then).
  [[nodiscard]] common::Result<FlowPtr> GetOrOpenDatagramFlow(protocol::DatagramFlowID id);
  // Opens the next local flow; fails with the close error, or when IDs are used up.
  [[nodiscard]] common::Result<FlowPtr> OpenDatagramFlow();
  // The next flow the peer opened, strictly in ID order; the close error after CloseWithError.
  asio::awaitable<common::Result<FlowPtr>> AcceptDatagramFlow();
  // Calls `fn` on every open flow in the order they were added; a false answer or an error ends
  // the walk. `fn` may remove the flow it is given.
  [[nodiscard]] common::Result<void> Iterate(const std::function<common::Result<bool>(DatagramFlow&)>& fn);
  // Removes the flow and detaches it (Detach of DatagramFlow).
  [[nodiscard]] common::Result<void> RemoveDatagramFlow(protocol::DatagramFlowID id);
  // The session is going away: every flow still in the map is detached.
  void DetachAll();
  // Ends the map: no flow opens or is accepted any more, every open flow is cancelled with `err`.
  void CloseWithError(const common::Error& err);

  struct Delay {
    common::TimePoint base;
    uint32_t delay_ms = 0;
  };
  // The release time of an enhanced message that arrived over `path` stamped `ts` (Unix
  // milliseconds in 32 bits; 0: unstamped, released at once).
  Delay CalcDelay(protocol::PathID path, uint32_t ts);

  size_t Size() const { return flows_.size(); }
  float SmoothedDelay(protocol::PathID path) const;
  float HighestSmoothedDelay() const { return highest_; }
  protocol::PathID HighestSmoothedDelayPath() const { return highest_path_; }

 private:
  [[nodiscard]] common::Result<void> Put(const FlowPtr& flow);
  size_t OpenPeerFlows() const;

  DatagramSessionView& session_;
  Factory make_;
  const bool client_;
  std::map<protocol::DatagramFlowID, FlowPtr> flows_;
  std::vector<protocol::DatagramFlowID> order_;
  protocol::DatagramFlowID next_;
  protocol::DatagramFlowID highest_peer_ = 0;
  protocol::DatagramFlowID next_to_accept_;
  std::optional<common::Error> close_err_;
  common::async::detail::WaiterList accepters_;

  std::map<protocol::PathID, float> smoothed_;
  std::map<protocol::PathID, common::TimePoint> last_active_;
  float highest_ = 0, min_ = 0;
  protocol::PathID highest_path_ = 0, min_path_ = 0;
  common::TimePoint highest_time_{}, min_time_{};
};

}  // namespace rodudo
