#include "rodudo/session_flows.h"

#include <algorithm>

#include "common/log.h"
#include "rodudo/path_debug.h"
#include "rodudo/session.h"
#include "rodudo/session_paths.h"
#include "rodudo/session_glue.h"
#include "rodudo/internal/utils/debug_log.h"

namespace rodudo {

SessionFlows::SessionFlows(asio::any_io_executor strand, protocol::Perspective perspective,
                           protocol::ConnectionID cid, const Config& config,
                           std::shared_ptr<handshake::ConnectionParametersManager> params, Hooks hooks)
    : strand_(std::move(strand)),
      cid_(cid),
      params_(std::move(params)),
      hooks_(std::move(hooks)),
      settings_([&] {
        DatagramFlowSettings s;
        s.perspective = perspective;
        s.redundant = config.SchMode == SchPolicy::kRedundant;
        s.path_stats = config.EnableStreamDatagramFlowPathStats;
        return s;
      }()),
      queue_([this] {
        if (hooks_.wake) hooks_.wake();
      }),
      map_(*this) {}

SessionFlows::~SessionFlows() { map_.DetachAll(); }

const DatagramFlowSettings& SessionFlows::DatagramSettings() const {
  // The negotiated parameters change once, with the handshake: read them when a flow asks.
  settings_.enhanced = params_->EnableEnhancedDatagram();
  settings_.single_path_smoothing = params_->EnableSinglePathSmoothing();
  settings_.delay_factor = params_->GetDelayFactor();
  settings_.jitter_delay_ms = params_->GetJitterDelay();
  settings_.path_idle_timeout_s = params_->GetPathIdleTimeout();
  const auto threshold = params_->GetCheckPathConfiguration().MaxRttThreshold;
  if (threshold > common::Duration::zero()) settings_.max_rtt_threshold = threshold;
  return settings_;
}

DatagramFlowQueue& SessionFlows::SendingQueue() {
  // Frames wait at most half the RTT threshold for their turn: above the threshold a path counts
  // as too slow to use, so a datagram that waited half of it here arrives later than over such a
  // path (the same half-threshold bounds the jump the delay smoothing follows). The threshold is
  // negotiated once, with the handshake. With datagram retransmission negotiated, delivery was
  // asked for over timeliness: nothing is dropped for age.
  const auto threshold = params_->GetCheckPathConfiguration().MaxRttThreshold;
  const common::Duration half = (threshold > common::Duration::zero() ? threshold : settings_.max_rtt_threshold) / 2;
  queue_.SetMaxAge(params_->EnableDatagramRetransmit() ? common::Duration::zero() : half);
  return queue_;
}

DatagramTotals SessionFlows::Totals() {
  DatagramTotals t;
  const DatagramFlowQueue::Totals& q = queue_.GetTotals();
  t.write_drops = q.write_drops;
  t.age_drops = q.age_drops;
  t.sent = q.sent;
  t.requeued = q.resent;
  t.history_drops = q.refused;
  t.max_age = queue_.MaxAge();
  t.delivered = removed_delivered_;
  t.rcv_drops = removed_rcv_drops_;
  (void)map_.Iterate([&t](DatagramFlow& f) -> common::Result<bool> {
    const auto& c = f.GetCounters();
    t.delivered += c.rcvReasmOKs - std::min(c.rcvReasmOKs, c.rcvDropFrames);
    t.rcv_drops += c.rcvDropFrames;
    return true;
  });
  return t;
}

common::Result<void> SessionFlows::HandleFrame(wire::DatagramFlowFrame frame, protocol::PathID path,
                                               common::TimePoint now) {
  auto flow = map_.GetOrOpenDatagramFlow(frame.FlowID);
  if (!flow) return std::unexpected(flow.error());
  if (!*flow) return {};  // a flow that is closed already
  (*flow)->UpdatePathStats(path, frame.DataLen(), 0);
  if (frame.EnhancementPresent) {
    const auto d = map_.CalcDelay(path, frame.Timestamp);
    const common::TimePoint base = common::IsZero(d.base) ? now : d.base;
    return (*flow)->AddDatagramFlowFrame(std::move(frame), base, d.delay_ms);
  }
  return (*flow)->AddDatagramFlowFrame(std::move(frame), now, 0);
}

void SessionFlows::PrepareForSending(wire::DatagramFlowFrame& frame) const {
  if (!frame.EnhancementPresent) return;
  if (frame.Timestamp != 0) {
    frame.EnhancementPresent = false;  // sent before: the copy travels without its stamp
    return;
  }
  frame.Timestamp = static_cast<uint32_t>(common::WallNowNanos() / 1'000'000);
}

void SessionFlows::CountSent(const wire::DatagramFlowFrame& frame, protocol::PathID path) {
  if (!settings_.path_stats) return;
  auto flow = map_.GetOrOpenDatagramFlow(frame.FlowID);
  // Only a flow that is still open: a look-up never opens one for a frame we send.
  if (flow && *flow) (*flow)->UpdatePathStats(path, 0, frame.DataLen());
}

void SessionFlows::CollectGarbage() {
  (void)map_.Iterate([](DatagramFlow& f) -> common::Result<bool> {
    f.CollectGarbage();
    return true;
  });
  (void)map_.Iterate([this](DatagramFlow& f) -> common::Result<bool> {
    if (!f.Finished()) return true;
    const auto& c = f.GetCounters();
    LOG_DEBUG(
        "CID {:x} DatagramFlowID {} Red {}, Write(req {} bytes {} drop {}), Read(total {} dup {} reasmOks {} drop {} "
        "bytes {})",
        cid_, f.FlowID(), f.Redundant(), c.writeReqCnt, c.writeReqBytes, c.writeReqDrop, c.rcvTotalFrames,
        c.rcvDupFrames, c.rcvReasmOKs, c.rcvDropFrames, c.readBytes);
    removed_delivered_ += c.rcvReasmOKs - std::min(c.rcvReasmOKs, c.rcvDropFrames);
    removed_rcv_drops_ += c.rcvDropFrames;
    if (auto r = map_.RemoveDatagramFlow(f.FlowID()); !r) return std::unexpected(r.error());
    return true;
  });
}

void SessionFlows::CloseWithError(const common::Error& err) { map_.CloseWithError(err); }

// ---- the session's side ----

common::Result<std::shared_ptr<DatagramFlow>> Session::OpenDatagramFlow() {
  if (ended_ || close_requested_) {
    return std::unexpected(close_error_ ? close_error_->AsError() : common::Error("session is closing"));
  }
  if (!handshake_complete_) return common::Fail("handshake not complete");
  return flows_->Map().OpenDatagramFlow();
}

asio::awaitable<common::Result<std::shared_ptr<DatagramFlow>>> Session::AcceptDatagramFlow() {
  auto self = shared_from_this();  // the map lives as long as the session
  auto r = co_await flows_->Map().AcceptDatagramFlow();
  co_return r;
}

common::Result<void> Session::SendDatagrams(int& sent_in_pass, int limit) {
  DatagramFlowQueue& queue = flows_->SendingQueue();
  while (queue.Available()) {
    if (sent_in_pass >= limit) {
      Wake();  // more frames wait: the loop comes back once it has looked at its events
      break;
    }
    // The scheduler names the paths of the next frame (several under the redundant policy);
    // none: the frames wait for a later pass.
    const std::vector<SchedulerPath*> chosen = scheduler_.SelectDatagramFlowPath(*sched_glue_);
    if (chosen.empty()) break;
    // Frames past their largest age are dropped (and counted) on the way.
    auto frame = queue.Take(Now());
    if (!frame) break;
    flows_->PrepareForSending(*frame);
    for (SchedulerPath* sp : chosen) {
      SessionPath* path = FindPath(sp->PathID());
      if (path == nullptr || !path->Open()) continue;
      if (auto sw = path->P().Sent().GetStopWaitingFrame(false)) packer_.QueueControlFrame(*sw, path->ID());
      auto p = packer_.PackDatagramFlow(*frame, path->PackerView());
      if (!p) {
        LOG_ERROR("packDatagram err:{}", p.error().message());
        continue;
      }
      // Numbered datagram packets are tracked (and, when retransmission was negotiated, their
      // frames come back through the lost-packet queue); the others are only counted.
      health::NoteSend(*path, Now());
      ackhandler::Packet ap;
      ap.PacketNumber = p->number;
      ap.Frames = {wire::Frame(*frame)};
      ap.Length = p->raw.size();
      ap.EncryptionLevel = p->level;
      ap.PacketFlags = p->flags;
      // A packet the path cannot track (its history is full) is dropped and counted; the session
      // goes on.
      if (auto r = path->P().Sent().SentDatagramPacket(std::move(ap), Now()); !r) {
        utils::Debugf("CID {:x} PathID {} datagram packet dropped: {}", cid_, path->ID(), r.error().message());
        queue.CountRefused();
        continue;
      }
      path->P().Queue().Send(PacketBuffer(pool_, std::move(p->raw)));
      flows_->CountSent(*frame, path->ID());
      queue.CountSent();
      scheduler_.AddQuota(path->ID());
      ++sent_in_pass;
    }
  }
  return {};
}

std::string Session::DatagramTotalsText(const DebugTime& t) {
  const DatagramTotals d = flows_->Totals();
  DatagramTotalsDebugInput in;
  in.sent = d.sent;
  in.write_drops = d.write_drops;
  in.age_drops = d.age_drops;
  in.requeued = d.requeued;
  in.history_drops = d.history_drops;
  for (const auto& [id, p] : paths_) in.lost_on_paths += p->P().Sent().GetDebugStatistics().DatagramLosses;
  in.delivered = d.delivered;
  in.rcv_drops = d.rcv_drops;
  in.max_age = d.max_age;
  return DatagramTotalsLine(t, cid_, in);
}

uint64_t Session::TotalTxBytes() const {
  uint64_t total = total_tx_bytes_;
  for (const auto& [id, p] : paths_) total += p->P().TxBytes();
  return total;
}

}  // namespace rodudo
