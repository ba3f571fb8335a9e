/*
 * Decides which paths of a session are usable and what becomes of their data when they go. A path
 * enters with Add, is pinged as a candidate, joins the enabled set in EnableDisabledPath and stays
 * in it, even while failing or closing, until FreePath. Closing takes two steps: ClosePath marks
 * the path and asks its task to end, then OnPathTaskEnded saves its frames and frees it. Reports
 * from the peer arrive through HandlePathsFrame and can stop, restore or propose a path. Nothing
 * is sent here: frames go to queues of the session, and the caller turns ping targets into
 * packets.
 */
#include "rodudo/path_control.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo {

using common::Duration;
using common::TimePoint;
using namespace std::chrono_literals;

namespace {

// IDs are printed as numbers, separated by spaces: 1 and 3 give "[1 3]", an empty list "[]".
std::string JoinIDs(const std::vector<uint8_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

std::string GroupText(const PathSet::Group& g) {
  std::vector<uint8_t> ids;
  for (const auto& [id, p] : g.paths) ids.push_back(id);
  return "{isSelected:" + std::string(g.selected ? "true" : "false") +
         " SelectedPath:" + std::to_string(g.selected_path) + " PathIDs:" + JoinIDs(ids) + "}";
}

}  // namespace

// Frames keep the order of the packets and of the frames within each packet. A frame type without
// a branch here falls through and is dropped, so a new type that must survive the loss of a path
// needs its own branch.
ReinjectedFrames SplitForReinjection(const ackhandler::InflightPackets& inflight,
                                     const WindowUpdateCurrent& current) {
  ReinjectedFrames out;
  for (const ackhandler::Packet& pkt : inflight.packets) {
    for (const wire::Frame& f : pkt.GetFramesForRetransmission()) {
      if (const auto* s = std::get_if<wire::StreamFrame>(&f)) {
        out.stream.push_back(*s);
      } else if (std::holds_alternative<wire::ClosePathFrame>(f)) {
        out.control.push_back(f);
      } else if (const auto* d = std::get_if<wire::DatagramFlowFrame>(&f)) {
        out.datagram.push_back(*d);
      } else if (const auto* b = std::get_if<wire::BlockedFrame>(&f)) {
        out.blocked.push_back(*b);
      } else if (const auto* w = std::get_if<wire::WindowUpdateFrame>(&f)) {
        if (current && current(*w)) out.control.push_back(*w);
      }
    }
  }
  return out;
}

// The port is left out, so paths from different ports of one local address fall into the same
// group.
std::string PathSet::GroupKey(const ControlPath& p) { return Unmapped(p.LocalAddr().address).to_string(); }

// Path 0 goes straight into the enabled set but not into the sorted list or a group, which is why
// other methods treat ID 0 apart. A path added under an ID still present replaces the old pointer
// in `paths_`.
void PathSet::Add(ControlPath& p) {
  paths_[p.ID()] = &p;
  if (p.ID() == 0) {
    enabled_[0] = &p;
    return;
  }
  // The server's paths all share its listening sockets' addresses: it keeps no groups, and every
  // path the client reports usable is enabled.
  if (options_.perspective == protocol::PerspectiveServer) return;
  groups_[GroupKey(p)].paths[p.ID()] = &p;
}

ControlPath* PathSet::Find(uint8_t id) const {
  const auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : it->second;
}

// The path is set ok and its loss, RTT and ping records are reset before the group is checked. A
// refusal for the group puts only the state back to candidate; the resets remain.
common::Result<void> PathSet::EnableDisabledPath(ControlPath& p, TimePoint now) {
  if (p.State() != HealthState::kCandidate) return std::unexpected(common::Error(kErrPathAlreadyEnabled));
  p.SetState(HealthState::kOk);
  p.Health().is_high_loss_rate = false;
  p.ResetLossRateStats();
  p.Rtt().SetLatestRecordRTT(Duration::zero());
  p.Health().pinger.Reset();
  const auto git = groups_.find(GroupKey(p));
  // Full mesh skips this check, so several paths of one local address can be enabled and
  // `selected_path` names the latest of them. A server's paths have no group and pass as well.
  if (!options_.enable_fullmesh && git != groups_.end() && git->second.selected) {
    p.SetState(HealthState::kCandidate);
    return std::unexpected(common::Error(kErrGroupAlreadyEnabled));
  }
  // The list ascends by priority value, and a newcomer goes behind its equals: with priorities 1,
  // 2, 2, 5 a new 2 lands just before the 5.
  const auto pos = std::find_if(sorted_.begin(), sorted_.end(),
                                [&](const ControlPath* q) { return q->Priority() > p.Priority(); });
  sorted_.insert(pos, &p);
  enabled_[p.ID()] = &p;
  if (git != groups_.end()) {
    git->second.selected = true;
    git->second.selected_path = p.ID();
  }
  session_.AddStreamsRedPath(p.ID());
  SchedulePathsFrame(now);
  LOG_WARN(
      "***WARNING***: CID {:x} PathID {} ifName:{} state:{} Redundant:{} ({}-{}) PING ENABLED PATH, "
      "PathGroup:{}",
      conn_id_, p.ID(), p.IfName(), static_cast<int32_t>(p.State()), p.Redundant(), p.LocalAddr().ToString(),
      p.RemoteAddr().ToString(), DumpPathGroup(p));
  return {};
}

// Path 0 may have been freed by the time another path is enabled; then there is nothing to move.
void PathSet::DrainInitialPathFrames(uint8_t enabled_id, TimePoint now) {
  if (enabled_id == 0) return;
  if (ControlPath* initial = Find(0)) SendInflightFromRemainingPaths(*initial, now);
}

// Only offers the path to the session and leaves its state alone, so further failed writes offer
// it again while it stays ok.
void PathSet::OnWriteError(ControlPath* p, const common::Error& err) {
  if (p == nullptr || p->State() != HealthState::kOk || p->ID() == 0 || !IsCandidatePathExist(*p))
    return;
  LOG_INFO("CID {:x} PathID {} write error, signaling immediate path failure: {}", conn_id_, p->ID(),
           err.message());
  session_.OfferStopPath(*p);
}

// Stops use of the path without ending it: unlike ClosePath, this leaves the send queue and the
// task running and bans no ID.
void PathSet::ResetForClosing(ControlPath& p, TimePoint now) {
  p.Health().potentially_failed_time = now;
  p.SetState(HealthState::kClosing);
  p.Health().pinger.Reset();
  p.Rtt().OnConnectionMigration();
}

void PathSet::SetPathSendingForbidden(uint8_t id, TimePoint now) {
  LOG_ERROR("CID {:x} Set PathID {} Closing", conn_id_, id);
  ControlPath* p = Find(id);
  if (p == nullptr) {
    LOG_DEBUG("CID {:x} Close unknown PathID {}", conn_id_, id);
    return;
  }
  ResetForClosing(*p, now);
}

// The path stays in `paths_` after this; it is freed when its task has ended and OnPathTaskEnded
// runs. `note_closing` and `note_frame` affect only the log. Closing the same ID again restarts
// its ban from the new `now`.
common::Result<void> PathSet::ClosePath(uint8_t id, bool note_closing, bool note_frame, TimePoint now) {
  ControlPath* p = Find(id);
  if (p == nullptr)
    return std::unexpected(common::Error(fmt::format("CID {:x} Close unknown PathID {}", conn_id_, id)));
  if (note_closing && p->State() == HealthState::kClosing)
    LOG_DEBUG("CID {:x} PathID {} already closed ?", conn_id_, id);
  banned_until_[id] = now + kPathIDBan;
  p->SetState(HealthState::kClosing);
  p->DisableSendQueue();
  p->Health().potentially_failed_time = now;
  p->Health().pinger.Reset();
  p->Rtt().OnConnectionMigration();
  // A refused request is only logged and the call still succeeds. A path whose task has already
  // ended is not asked.
  if (p->Open() && !p->RequestClose()) LOG_WARN("CID {:x} notify close PathID {} failed", conn_id_, id);
  if (note_frame) LOG_INFO("CID {:x} should sent ClosePathFrame of PathID {} to remote later", conn_id_, id);
  return {};
}

common::Result<void> PathSet::HandleClosePathFrame(const wire::ClosePathFrame& f, TimePoint now) {
  if (auto r = ClosePath(f.PathID, true, false, now); !r) return r;
  // ClosePath fails for an unknown ID and does not remove a known one, so Find has a path to
  // return here.
  return Find(f.PathID)->ReceivedClosePath(f, now);
}

// The ban ends exactly at its deadline: an ID closed at 100 s is refused at 109.9 s and accepted
// at 110 s. Expired entries are removed only when asked about here.
bool PathSet::CanReuse(uint8_t id, TimePoint now) {
  const auto it = banned_until_.find(id);
  if (it == banned_until_.end()) return true;
  if (now < it->second) return false;
  banned_until_.erase(it);
  return true;
}

// The order matters: the CLOSE_PATH frame needs the received ranges and the reinjection needs the
// in-flight packets, and both are gone once the clean-up calls Free.
void PathSet::OnPathTaskEnded(ControlPath& p, TimePoint now) {
  session_.DelStreamRedPath(p.ID());
  AddClosePathFrame(p);
  SendInflightFromRemainingPaths(p, now);
  CleanUnavailablePath(p, now);
}

void PathSet::CleanUnavailablePath(ControlPath& p, TimePoint now) {
  LOG_INFO("CID {:x} start to clean unavailable PathID {} ifName:{}", conn_id_, p.ID(), p.IfName());
  // A path whose task still runs is not freed, since the task uses it; the PATHS frame is queued
  // in either case.
  if (!p.Open()) {
    LOG_INFO("CID {:x} clean unavailable PathID {} ifName:{}, with conn {} - {}", conn_id_, p.ID(),
             p.IfName(), p.LocalAddr().ToString(), p.RemoteAddr().ToString());
    FreePath(p);
  }
  SchedulePathsFrame(now);
  LOG_WARN("CID {:x} current available {} paths: {} ", conn_id_, paths_.size(), JoinIDs(PathIDs()));
}

// The ban on the ID is kept, so it outlasts the path. The peer's last report is erased, so that a
// later path with this ID is not judged by it.
void PathSet::FreePath(ControlPath& p) {
  const uint8_t id = p.ID();
  // ID and LocalAddr must still answer after Free, because the removals from the sorted list and
  // the group below use them.
  p.Free();
  paths_.erase(id);
  enabled_.erase(id);
  remote_rtts_->erase(id);
  peer_reports_.erase(id);
  DelPrioritySortedPath(p);
  DelPathFromPathsGroups(p);
  session_.ClearPackerEntries(id);
}

void PathSet::DelPrioritySortedPath(const ControlPath& p) {
  const auto it =
      std::find_if(sorted_.begin(), sorted_.end(), [&](const ControlPath* q) { return q->ID() == p.ID(); });
  if (it == sorted_.end()) {
    // Path 0 is enabled by Add without an entry in the sorted list, so its absence is expected.
    if (p.ID() != 0) LOG_ERROR("CID {:x} delete PathID {} not found in sortedPaths", conn_id_, p.ID());
    return;
  }
  sorted_.erase(it);
}

void PathSet::DelPathFromPathsGroups(const ControlPath& p) {
  const auto it = groups_.find(GroupKey(p));
  if (it == groups_.end()) return;
  it->second.paths.erase(p.ID());
  // Freeing the selected path opens the group again, so EnableDisabledPath can accept another path
  // of the same address. Since path 0 joins no group, a `selected_path` of 0 means none.
  if (it->second.selected_path == p.ID()) {
    it->second.selected = false;
    it->second.selected_path = 0;
  }
  if (it->second.paths.empty()) groups_.erase(it);
}

// Every path is returned, even one that refused the request. States and ID bans are left
// untouched, unlike in ClosePath.
std::vector<ControlPath*> PathSet::ClosePaths() {
  std::vector<ControlPath*> waiting;
  for (const auto& [id, p] : paths_) {
    p->RequestClose();
    waiting.push_back(p);
  }
  LOG_INFO("CID {:x} wait for all paths to close", conn_id_);
  return waiting;
}

// With ok paths of 40 ms and 120 ms the window is 120 ms. Without an ok path it is zero, and no
// report is held back.
Duration PathSet::ReorderWindow() const {
  Duration window{0};
  for (const auto& [id, p] : paths_) {
    if (p->State() == HealthState::kOk) window = std::max(window, p->Rtt().SmoothedRTT());
  }
  return window;
}

void PathSet::HandlePathsFrame(const wire::PathsFrame& f, HealthSession& health, TimePoint now) {
  // If the two lists differ in length, the surplus entries are ignored.
  const size_t n = std::min(f.PathIDs.size(), f.RemoteRTTs.size());
  for (size_t i = 0; i < n; ++i) (*remote_rtts_)[f.PathIDs[i]] = f.RemoteRTTs[i];
  // Taken once before the loop, because handling one entry can change a path's state and with it
  // the window for the next.
  const Duration window = ReorderWindow();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t id = f.PathIDs[i];
    if (id == 0) continue;
    ControlPath* p = Find(id);
    if (p == nullptr) {
      LOG_DEBUG("CID {:x} PathsFrame names unknown PathID {}", conn_id_, id);
      continue;
    }
    const health::RemoteVerdict verdict = health::ClassifyRemoteRTT(f.RemoteRTTs[i]);
    const bool usable = verdict == health::RemoteVerdict::kUsable;
    // Only a change of the peer's view starts a new record: repeated reports do not move it.
    const auto last = peer_reports_.find(id);
    if (last == peer_reports_.end() || last->second.usable != usable) {
      // If the peer's usable view was recorded at 5.000 s and the window is 120 ms, a failing
      // report at 5.080 s is ignored and one at 5.130 s counts. A first report about a path is
      // accepted at once.
      if (!usable && last != peer_reports_.end() && now - last->second.at < window) {
        LOG_INFO("CID {:x} PathID {} remote RTT {}ns in a PathsFrame older than the last one: ignored",
                 conn_id_, id, f.RemoteRTTs[i].count());
        continue;
      }
      peer_reports_[id] = PeerReport{now, usable};
    }
    if (!usable) {
      // Only an ok path is taken out of use, so repeated failing reports do not reinject again
      // once the state has changed.
      if (p->State() != HealthState::kOk) continue;
      if (!IsCandidatePathExist(*p)) {
        LOG_WARN("CID {:x} PathID {} Received potentiallyFailed, DO NOTHING!!!", conn_id_, id);
        continue;
      }
      if (verdict == health::RemoteVerdict::kHighLoss) {
        health::SetHighLossRate(*p, now);
        health.Report(*p, "Received", "highLossRate", false);
      } else {
        health::SetPotentiallyFailed(*p, now);
        health.Report(*p, "Received", "potentiallyFailed", false);
      }
      health.LogCandidatePaths(*p);
      SendInflightFromRemainingPaths(*p, now);
      p->Health().pinger.Reset();
    } else if (p->State() == HealthState::kCandidate) {
      LOG_WARN("CID {:x} Signal Enable PathID {} ifName:{} state:{}", conn_id_, id, p->IfName(),
               static_cast<int32_t>(p->State()));
      // The path is still a candidate after posting, so a repeated report can post it again;
      // EnableDisabledPath refuses it once it is enabled.
      session_.PostEnable(*p);
    } else if (p->State() != HealthState::kOk) {
      health::RestoreByPeer(health, *p, now);
    }
  }
}

// The in-flight packets are copied out before DropInflight empties the records; the other way
// round their frames would be lost. The records are emptied even if no frame qualifies for
// resending.
void PathSet::SendInflightFromRemainingPaths(ControlPath& p, TimePoint now) {
  ackhandler::InflightPackets inflight = p.InflightPackets();
  LOG_WARN(
      "***WARNING***: CID {:x} PathID {} ifName:{} Redundant:{} has {} packets (retrans:{} history:{} "
      "reinject:{}) to "
      "resend from other paths",
      conn_id_, p.ID(), p.IfName(), p.Redundant(), inflight.packets.size(), inflight.retransmission_queue,
      inflight.history, inflight.reinject);
  ReinjectedFrames frames = SplitForReinjection(inflight, [this](const wire::WindowUpdateFrame& w) {
    const auto window = session_.GetReceiveWindow(w.StreamID);
    // With a current window of 64000, an update to 64000 is resent and one to 48000 is dropped as
    // outdated. An error means the stream is gone, so its update is dropped too.
    return window.has_value() && w.ByteOffset >= *window;
  });
  frames.from = p.ID();
  if (!frames.empty()) session_.QueueReinjected(std::move(frames));
  p.DropInflight(now);
}

// If no ranges are available, a frame with the ID alone still tells the peer that the path is
// closed.
void PathSet::AddClosePathFrame(ControlPath& p) {
  if (options_.perspective != protocol::PerspectiveClient) return;
  std::optional<wire::ClosePathFrame> f = p.ReceivedRanges();
  if (f) {
    f->PathID = p.ID();
    LOG_INFO(
        "CID {:x} GetClosePathFrame of PathID {} ok, the frame with PathID {}, which will send to remote",
        conn_id_, p.ID(), f->PathID);
    session_.QueueClosePathFrame(std::move(*f));
    return;
  }
  LOG_ERROR("CID {:x} GetClosePathFrame of PathID {} failed, should send a fake frame to remote", conn_id_,
            p.ID());
  session_.QueueClosePathFrame(wire::ClosePathFrame{.PathID = p.ID()});
}

std::optional<wire::PingFrame> PreparePingRequest(HealthPath& p, TimePoint now) {
  // The prober is called before the state check, so a closing path also takes a sequence number,
  // though no frame is made and the counter stays.
  const uint16_t seq = p.Health().pinger.SendPing(now);
  if (p.State() == HealthState::kClosing) return std::nullopt;
  ++p.Health().send_ping_cnt;
  return wire::PingFrame{.Code = wire::PingFrame::kProbeRequest, .SeqID = seq};
}

std::optional<wire::PingFrame> PreparePingReply(HealthPath& p, uint16_t seq) {
  if (p.State() == HealthState::kClosing) return std::nullopt;
  ++p.Health().resp_ping_cnt;
  return wire::PingFrame{.Code = wire::PingFrame::kProbeReply, .SeqID = seq};
}

void PathSet::SchedulePathsFrame(TimePoint now) {
  // This is the time of queueing, not of the actual sending.
  last_paths_frame_sent_ = now;
  session_.QueuePathsFrame();
}

std::pair<bool, bool> PathSet::ShouldSendPing(TimePoint now, Duration idle_lifetime, size_t open_streams,
                                              size_t open_flows, protocol::VersionNumber version,
                                              bool handshake_complete) const {
  // With an idle lifetime of 30 s a keep-alive ping is due 7.5 s after the last pass that had
  // targets. This test comes first, so it applies whatever the handshake, version or open streams.
  if (now - last_ping_sent_ >= idle_lifetime / 4) return {true, true};
  // Probing between keep-alives needs at least three open streams or one flow, and 100 ms since
  // the last scheduling pass.
  if (CheckPingInterval(now) && (open_streams > 2 || open_flows >= 1) && version > 511 && handshake_complete)
    return {true, false};
  return {false, false};
}

// `last_ping_sched_` moves on every pass, `last_ping_sent_` only when there is a path to ping, so
// a keep-alive stays due after a pass without targets.
std::vector<ControlPath*> PathSet::SchedulePingFrame(TimePoint now, bool /*keep_alive*/) {
  last_ping_sched_ = now;
  std::vector<ControlPath*> targets;
  for (const auto& [id, p] : paths_) {
    // Path 0 is pinged only while it is the sole path.
    if (id == 0 && paths_.size() > 1) continue;
    if (p->State() == HealthState::kClosing) continue;
    const auto git = groups_.find(GroupKey(*p));
    // Such a candidate could not be enabled now: EnableDisabledPath would refuse it for its
    // selected group.
    if (id != 0 && git != groups_.end() && git->second.selected && !options_.enable_fullmesh &&
        p->State() == HealthState::kCandidate)
      continue;
    // A path that may send and has packets in flight needs no ping. One that may not send is
    // pinged even with packets in flight.
    if (p->SendingAllowed(now) && p->HasInflightPackets()) continue;
    targets.push_back(p);
  }
  if (!targets.empty()) last_ping_sent_ = now;
  return targets;
}

// The list covers all enabled paths, path 0 and `p` itself included, so the ID of `p` is passed
// along to tell it apart.
bool PathSet::IsCandidatePathExist(const HealthPath& p) const {
  std::vector<std::pair<uint8_t, HealthState>> enabled;
  for (const auto& [id, q] : enabled_) enabled.emplace_back(id, q->State());
  return health::IsCandidatePathExist(p.ID(), enabled);
}

// The first is the lowest ID, as the map is ordered: in an unselected group of 3 and 5 only 3
// qualifies. Path 0 may share the group's address but is not a member, so it gets false.
bool PathSet::IsFirstOfUnselectedGroup(const HealthPath& hp) const {
  const ControlPath* p = Find(hp.ID());
  if (p == nullptr) return false;
  const auto git = groups_.find(GroupKey(*p));
  if (git == groups_.end() || git->second.selected || git->second.paths.empty()) return false;
  return git->second.paths.begin()->first == p->ID();
}

// An empty list means the path is alone in its group, whereas nullopt means it has no group.
std::optional<std::pair<std::vector<EnableView>, bool>> PathSet::GroupOf(const ControlPath& p) const {
  const auto git = groups_.find(GroupKey(p));
  if (git == groups_.end()) return std::nullopt;
  std::vector<EnableView> others;
  for (const auto& [id, q] : git->second.paths) {
    if (id == p.ID()) continue;
    others.push_back({.id = id,
                      .remote = q->RemoteAddr(),
                      .srtt = q->Rtt().SmoothedRTT(),
                      .send_ping_cnt = q->Health().send_ping_cnt,
                      .line_type = q->LineType(),
                      .nic = q->IfName()});
  }
  return std::make_pair(std::move(others), git->second.selected);
}

std::string PathSet::DumpPathGroup(const ControlPath& p) const {
  const auto git = groups_.find(GroupKey(p));
  return git == groups_.end() ? std::string() : GroupText(git->second);
}

std::string PathSet::DumpPathGroups() const {
  std::string out;
  for (const auto& [key, g] : groups_) {
    if (!out.empty()) out += " ";
    out += "{LocalAddr:" + key + " PathGroup:" + GroupText(g) + "}";
  }
  return out;
}

std::vector<uint8_t> PathSet::PathIDs() const {
  std::vector<uint8_t> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  return ids;
}

std::vector<uint8_t> PathSet::EnabledIDs() const {
  std::vector<uint8_t> ids;
  EnabledIDs(ids);
  return ids;
}

void PathSet::EnabledIDs(std::vector<uint8_t>& out) const {
  out.clear();
  for (const auto& [id, p] : enabled_) out.push_back(id);
}

// The path is removed before its new place is sought, and it lands behind others of equal priority
// even if its own value did not change. A path not in the list, such as a candidate, is left
// alone.
void PathSet::ResortPath(ControlPath& p) {
  const auto it = std::find(sorted_.begin(), sorted_.end(), &p);
  if (it == sorted_.end()) return;
  sorted_.erase(it);
  const auto pos = std::find_if(sorted_.begin(), sorted_.end(),
                                [&](const ControlPath* q) { return q->Priority() > p.Priority(); });
  sorted_.insert(pos, &p);
}

std::vector<uint8_t> PathSet::SortedIDs() const {
  std::vector<uint8_t> ids;
  SortedIDs(ids);
  return ids;
}

void PathSet::SortedIDs(std::vector<uint8_t>& out) const {
  out.clear();
  for (const ControlPath* p : sorted_) out.push_back(p->ID());
}

}  // namespace rodudo
