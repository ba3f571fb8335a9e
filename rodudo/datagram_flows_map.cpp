/*
 * Keeps a session's datagram flows by ID and works out how long enhanced messages are held back.
 * The client's flows have odd IDs and the server's even ones, so parity tells which side opens a
 * flow. A peer frame with a new ID opens the skipped flows of that parity as well and wakes the
 * accepters, which then take them in ID order. The map and the insertion-order list must hold the
 * same IDs, so adding and removing a flow change both. The delay estimate shares no state with the
 * flows.
 */
#include "rodudo/datagram_flows_map.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo {

using common::Fail;

DatagramFlowsMap::DatagramFlowsMap(DatagramSessionView& session, Factory make)
    : session_(session),
      make_(std::move(make)),
      client_(session.DatagramSettings().perspective == protocol::PerspectiveClient),
      next_(client_ ? 1 : 2),
      next_to_accept_(client_ ? 2 : 1) {
  if (!make_) {
    make_ = [this](protocol::DatagramFlowID id) { return std::make_shared<DatagramFlow>(session_, id); };
  }
}

size_t DatagramFlowsMap::OpenPeerFlows() const {
  size_t n = 0;
  for (const auto& [id, flow] : flows_) {
    if ((id % 2 == 1) != client_) ++n;  // the peer's parity
  }
  return n;
}

common::Result<DatagramFlowsMap::FlowPtr> DatagramFlowsMap::GetOrOpenDatagramFlow(protocol::DatagramFlowID id) {
  if (auto it = flows_.find(id); it != flows_.end()) return it->second;
  const bool ours = (id % 2 == 1) == client_;
  if (ours) {
    if (id <= next_) return FlowPtr{};
    return qerr::Fail(static_cast<qerr::ErrorCode>(15), "attempted to open datagram flow " + std::to_string(id) +
                                                            (client_ ? " from server-side" : " from client-side"));
  }
  // Peer flows are opened without holes, so an ID this low that is not in the map belonged to a
  // flow since removed.
  if (id <= highest_peer_) return FlowPtr{};
  // Skipped IDs are opened and counted too: on a client with highest_peer_ at 4, a frame for flow
  // 10 gives first 6 and opening 3, for flows 6, 8 and 10.
  const protocol::DatagramFlowID first = highest_peer_ == 0 ? (client_ ? 2 : 1) : highest_peer_ + 2;
  const size_t opening = (id - first) / 2 + 1;
  const size_t limit = session_.DatagramSettings().max_peer_flows;
  if (OpenPeerFlows() + opening > limit) {
    return qerr::Fail(qerr::TooManyOpenStreams, "peer would open " + std::to_string(opening) +
                                                    " datagram flows beyond the limit of " + std::to_string(limit));
  }
  for (protocol::DatagramFlowID f = first; f <= id; f += 2) {
    highest_peer_ = std::max(highest_peer_, f);
    if (auto r = Put(make_(f)); !r) return Fail(r.error());
  }
  accepters_.WakeAll();
  return flows_.at(id);
}

common::Result<DatagramFlowsMap::FlowPtr> DatagramFlowsMap::OpenDatagramFlow() {
  if (close_err_) return Fail(*close_err_);
  if (next_ > kMaxDatagramFlowID) return Fail("datagram flow IDs are used up");
  const protocol::DatagramFlowID id = next_;
  // The ID is spent before the flow is built, so a failing Put does not lead to its being handed
  // out again.
  next_ += 2;
  FlowPtr flow = make_(id);
  if (auto r = Put(flow); !r) return Fail(r.error());
  return flow;
}

asio::awaitable<common::Result<DatagramFlowsMap::FlowPtr>> DatagramFlowsMap::AcceptDatagramFlow() {
  constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    // Looked at again after each wake, because the map may have closed or another accepter taken
    // the flow meanwhile. The close error wins over flows still waiting to be accepted.
    if (close_err_) co_return Fail(*close_err_);
    if (auto it = flows_.find(next_to_accept_); it != flows_.end()) {
      LOG_DEBUG("Accept CID {:x} Datagram FlowID {}, enhanced: {}, smoothing: {}", session_.ConnectionID(),
                next_to_accept_, session_.DatagramSettings().enhanced,
                session_.DatagramSettings().single_path_smoothing);
      next_to_accept_ += 2;
      co_return it->second;
    }
    // A flow removed before it was accepted is skipped rather than waited for.
    if (next_to_accept_ <= highest_peer_) {
      next_to_accept_ += 2;
      continue;
    }
    auto [ec] = co_await common::async::detail::AsyncPark(accepters_, [] { return false; }, kTok);
    if (ec) co_return Fail(common::Error("accept cancelled", common::ErrorKind::kCanceled));
  }
}

common::Result<void> DatagramFlowsMap::Put(const FlowPtr& flow) {
  const auto id = flow->FlowID();
  if (flows_.contains(id)) return Fail("datagram flow with ID " + std::to_string(id) + " already exists");
  flows_.emplace(id, flow);
  order_.push_back(id);
  return {};
}

common::Result<void> DatagramFlowsMap::Iterate(const std::function<common::Result<bool>(DatagramFlow&)>& fn) {
  // A copy, because removing a flow inside `fn` edits order_. Flows added during the walk are not
  // visited, and if `fn` removes a flow the walk has yet to reach, the lookup below ends the walk
  // with an error.
  const auto ids = order_;
  for (auto id : ids) {
    auto it = flows_.find(id);
    if (it == flows_.end()) return Fail("datagramFlowMap: Error accessing the datagram flow map");
    FlowPtr keep = it->second;  // alive through the call even if `fn` removes it
    auto r = fn(*keep);
    if (!r) return Fail(r.error());
    if (!*r) return {};
  }
  return {};
}

common::Result<void> DatagramFlowsMap::RemoveDatagramFlow(protocol::DatagramFlowID id) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return Fail("attempted to remove non-existing datagram flow: " + std::to_string(id));
  it->second->Detach();  // whoever still holds it never reaches the session through it
  flows_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), id));
  return {};
}

void DatagramFlowsMap::DetachAll() {
  for (auto& [id, flow] : flows_) flow->Detach();
}

void DatagramFlowsMap::CloseWithError(const common::Error& err) {
  // Set before the wake, so that a resumed accepter finds the error instead of parking again.
  close_err_ = err;
  accepters_.WakeAll();
  // This walks order_ itself, not a copy as Iterate does, so Cancel must not remove flows from
  // this map.
  for (auto id : order_) {
    if (auto it = flows_.find(id); it != flows_.end()) it->second->Cancel(err);
  }
}

float DatagramFlowsMap::SmoothedDelay(protocol::PathID path) const {
  auto it = smoothed_.find(path);
  return it == smoothed_.end() ? 0.f : it->second;
}

DatagramFlowsMap::Delay DatagramFlowsMap::CalcDelay(protocol::PathID path, uint32_t ts) {
  if (ts == 0) return {};
  const common::TimePoint now = session_.Now();
  last_active_[path] = now;
  const uint32_t now_ms = static_cast<uint32_t>(session_.WallNowNanos() / 1'000'000);
  const auto& cfg = session_.DatagramSettings();
  const float d = cfg.delay_factor > 0 ? cfg.delay_factor : 0.125f;
  const auto jitter = static_cast<float>(cfg.jitter_delay_ms);
  const common::Duration idle = std::chrono::seconds(cfg.path_idle_timeout_s == 0 ? 1 : cfg.path_idle_timeout_s);
  // Half the RTT threshold, in milliseconds: 460 ms gives 230. It bounds the jump of a sample, the
  // spread between paths and the returned delay.
  const auto x = static_cast<float>(cfg.max_rtt_threshold.count() / 1'000'000 / 2);

  // The stamp and our clock are both Unix milliseconds cut to 32 bits: their difference modulo
  // 2^32, read as signed, is right across the wrap of either.
  const auto sample = static_cast<float>(static_cast<int32_t>(now_ms - ts));
  auto it = smoothed_.find(path);
  // The first sample of a path is its own average, so the estimate starts there and not at 0.
  const float w = it != smoothed_.end() ? it->second : sample;
  float a, b;
  // A spike is cut to w + x and weighted lightly. With w 50, sample 500, x 230 and d 0.125, a is
  // 280, b is 0.025 and the new estimate is 55.75.
  if (sample - w > x) {
    a = w + x;
    b = std::max(0.2f * d, 0.01f);
  } else {
    a = sample;
    b = d;
  }
  // A falling delay is followed faster than a rising one: with d 0.125 the weight is 0.25, so w
  // 100 and sample 60 give 90.
  if (w > a) b = std::max(b, std::min(2.f * d, 0.5f));
  const float c = (1.f - b) * w + b * a;
  smoothed_[path] = c;

  // The path holding the maximum also replaces it with a lower value; another path takes over at
  // its own next sample, if that is higher or the record has gone stale. Path 0 stands for no
  // holder yet. The minimum below works the same way.
  if (highest_path_ == path || highest_path_ == 0 || c > highest_ || now - highest_time_ > idle) {
    highest_ = c;
    highest_path_ = path;
    highest_time_ = now;
  }
  if (min_path_ == path || min_path_ == 0 || c < min_ || now - min_time_ > idle) {
    min_ = c;
    min_path_ = path;
    min_time_ = now;
  }
  // With one active path there is nothing to even out, but the estimates above are already updated
  // for when a second path appears.
  if (!cfg.single_path_smoothing) {
    size_t active = 0;
    for (const auto& [p, t] : last_active_) {
      if (now - t < idle) ++active;
    }
    if (active <= 1) return {now, 0};
  }
  // A clock offset between the peers is in both terms and cancels out. With highest 120, minimum
  // 40, x 230 and no jitter, a message that took 40 ms is held for 80 and one that took 120 is not
  // held.
  const float target = std::min(highest_, min_ + x) + jitter - a;
  uint32_t delay = 0;
  if (target > x) {
    delay = static_cast<uint32_t>(x);
  } else if (target > 0) {
    delay = static_cast<uint32_t>(target);
  }
  return {now, delay};
}

}  // namespace rodudo
