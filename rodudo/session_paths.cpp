/*
 * Joins a session to its network paths: wraps each path with its socket and health record, carries
 * out the adapters' calls, and creates, enables, probes and removes paths. The adapters mostly
 * turn a path view into its SessionPath by ID and tolerate one that is gone. Callbacks that would
 * change the set of paths only queue an ID and wake the session; HandlePathEvents then works the
 * queues off in a fixed order. New paths pass through AddPath, whether planned by the path manager
 * or prompted by a peer's packet. The remaining code gathers counters for samples and debug
 * tables.
 */
#include "rodudo/session_paths.h"
#include "rodudo/session_sockets.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>

#include "common/log.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session_glue.h"

namespace rodudo {

// ---------------------------------------------------------------------------------------------
// SessionPath

SessionPath::SessionPath(asio::any_io_executor executor, SessionPathSetup setup, PathSession& session,
                         PathHealth& health, const common::Clock& clock, common::RandomSource& random,
                         common::RandomSource& number_random)
    : options_(setup.options),
      conn_(std::move(setup.conn)),
      line_type_(setup.line_type),
      clock_(clock),
      numbers_(number_random),
      path_(std::move(executor), setup.options, *conn_, session, health, clock, random, setup.olia) {
  health_.params = setup.check_params;
  health_.check_latest_rtt = options_.check_latest_rtt;
  // Counting from now keeps a fresh path from looking as if it had been silent since the clock's
  // zero time.
  health_.last_network_activity_time = clock.Now();
}

SessionPath::~SessionPath() = default;

std::optional<ackhandler::Packet> SessionPath::DequeuePacketForRetransmission() {
  return path_.Sent().DequeuePacketForRetransmission();
}

std::optional<wire::StopWaitingFrame> SessionPath::GetStopWaitingFrame(bool force) {
  return path_.GetStopWaitingFrame(force);
}

// The view is a snapshot for one packet: largest_acked moves with each acknowledgement, so the
// callers here ask for a new view each time they pack. Its numbers pointer leads into this
// SessionPath, so the view must not outlive the path.
PackerPath SessionPath::PackerView() {
  PackerPath p;
  p.id = ID();
  p.priority = options_.priority;
  p.nic = options_.nic;
  // The text form is made again only when the socket's address changes (a socket gets its port
  // when it is bound).
  const Endpoint local = conn_->LocalAddr();
  if (local_addr_text_.empty() || !(local == local_addr_)) {
    local_addr_ = local;
    local_addr_text_ = local.ToString();
  }
  p.local_addr = local_addr_text_;
  p.numbers = &numbers_;
  p.largest_acked = path_.Sent().GetLargestAcked();
  return p;
}

// The cast, used by the const accessors below as well, only serves to reach Sent() from a const
// method. It is well defined because AddPath creates the SessionPath as a non-const object.
protocol::ByteCount SessionPath::GetCongestionWindow() const {
  return const_cast<Path&>(path_).Sent().GetCongestionWindow();
}
// A freed path takes no more congestion control input. Otherwise the controller is told how many
// bytes are in flight at this moment, which it needs to judge whether the window was really used.
void SessionPath::OnApplicationLimited() {
  if (freed_) return;
  path_.Sent().Congestion().OnApplicationLimited(path_.Sent().GetBytesInFlight());
}
// A freed path answers 0, so the figure can drop from, say, 500 to 0; a caller that works with
// differences has to allow for that.
uint64_t SessionPath::PacketsSent() const {
  return freed_ ? 0 : const_cast<Path&>(path_).Sent().GetStatistics().packets;
}
protocol::ByteCount SessionPath::GetBytesInFlight() const { return const_cast<Path&>(path_).Sent().GetBytesInFlight(); }
congestion::Bandwidth SessionPath::GetBandwidthEstimate() const {
  return const_cast<Path&>(path_).Sent().GetBandwidthEstimate();
}
bool SessionPath::HasTooManyOutstanding(int64_t limit) const {
  return const_cast<Path&>(path_).Sent().HasTooManyOutstanding(limit);
}
bool SessionPath::MaybeAlarm() { return health::MaybeAlarm(*this, clock_.Now()); }
bool SessionPath::HasSentPackets() const { return const_cast<Path&>(path_).Sent().HasSentPackets(); }
common::TimePoint SessionPath::LastDatagramSendTime() const {
  return const_cast<Path&>(path_).Sent().GetLastDatagramSendTime();
}
common::TimePoint SessionPath::LossAlarmTime() const {
  // The handler's alarm time: a path silent since before it is suspected on that timeout.
  return const_cast<Path&>(path_).Sent().GetAlarmTimeout();
}
common::TimePoint SessionPath::OldestRetransmittableSendTime() const {
  return const_cast<Path&>(path_).Sent().GetOldestRetransmittableSendTime();
}
bool SessionPath::HasInflightPackets() const { return const_cast<Path&>(path_).Sent().HasInflightPackets(); }
ackhandler::InflightPackets SessionPath::InflightPackets() const {
  return const_cast<Path&>(path_).Sent().GetInflightPackets();
}
// Marking the packets as lost can put them up for retransmission, so the order matters: mark,
// empty the retransmission queue, then clear both records. The loop runs until the queue is empty
// and so also discards retransmissions that were waiting before the call. The caller must have
// taken what it wants to resend beforehand.
void SessionPath::DropInflight(common::TimePoint now) {
  path_.Sent().SetInflightAsLost(now);
  // The lost packets' frames have been taken by the caller; they must not be sent again here.
  while (path_.Sent().DequeuePacketForRetransmission()) {
  }
  path_.Sent().CleanInflightPackets();
  path_.Sent().CleanReinjectPackets();
}
std::optional<wire::ClosePathFrame> SessionPath::ReceivedRanges() const { return path_.GetClosePathFrame(); }
common::Result<void> SessionPath::ReceivedClosePath(const wire::ClosePathFrame& f, common::TimePoint now) {
  return path_.Sent().ReceivedClosePath(f, path_.LastRcvdPacketNumber(), now);
}

// ---------------------------------------------------------------------------------------------
// Session::PathGlue

common::Result<UnpackedPacket> Session::PathGlue::Unpack(const PathPacket& p) {
  // A packet that does not open returns before any session state changes. Only one that does
  // refreshes the idle clock and re-arms the keep-alive ping; otherwise undecipherable datagrams
  // could hold an idle session open.
  auto unpacked = s_.unpacker_.Unpack(p.header_bytes, p.header, p.data);
  if (!unpacked) return unpacked;
  s_.received_normal_packet_ = true;
  // A zero receive time means that the packet carries no timestamp, and the current time stands in
  // for it.
  s_.last_activity_ = common::IsZero(p.rcv_time) ? s_.Now() : p.rcv_time;
  s_.keepalive_ping_sent_ = false;
  // Runs before the caller gets the frames, so the frames of the packet that completes the
  // handshake are already handled under a completed handshake.
  if (unpacked->handshake_complete) s_.HandshakeCompleted();
  return unpacked;
}

common::Result<void> Session::PathGlue::HandleFrames(Path& path, std::vector<wire::Frame>& frames) {
  // Never back: a send from idle may have set it later than the last packet that counted.
  if (SessionPath* sp = s_.FindPath(path.ID())) {
    auto& activity = sp->Health().last_network_activity_time;
    // With 120 ms stored and 100 ms reported by the path, 120 ms stays; with 150 ms reported, the
    // record moves on to 150 ms.
    activity = std::max(activity, path.LastNetworkActivity());
  }
  // The result is kept aside so that the frame list goes back to the unpacker on failure too.
  // Afterwards the caller's vector has been moved from and must not be read.
  auto handled = s_.HandleFrames(path, frames);
  s_.unpacker_.Recycle(std::move(frames));  // the path is done with them
  return handled;
}

// Queues the path for SendAckFrame in HandlePathEvents. The bound keeps repeated timers from
// growing the queue without limit; false tells the path that its offer was not taken.
bool Session::PathGlue::OfferPathTimer(Path& path) {
  if (s_.timer_paths_.size() >= kMaxServerPaths * 2) return false;
  s_.timer_paths_.push_back(path.ID());
  s_.Wake();
  return true;
}

// Unlike the timer queue this one has no bound and refuses nothing: the clean-up it asks for is
// where a freed path leaves paths_, so a refused offer could leave the path there.
bool Session::PathGlue::OfferCleanPath(Path& path) {
  s_.clean_paths_.push_back(path.ID());
  s_.Wake();
  return true;
}

// The first group that contains the path decides. In a group of paths 1 and 2 with 2 selected, the
// answer is true for path 1 and false for path 2. It is false too while the group has no
// selection, and for a path in no group.
bool Session::PathGlue::GroupHasOtherSelected(const Path& path) const {
  for (const auto& [key, g] : s_.path_set_->Groups()) {
    if (g.paths.contains(path.ID())) return g.selected && g.selected_path != path.ID();
  }
  return false;
}

std::vector<wire::Frame> Session::PathGlue::GetWindowUpdateFrames() {
  std::vector<wire::Frame> out;
  for (const auto& f : s_.WindowUpdateFrames(s_.peer_blocked_)) out.emplace_back(f);
  return out;
}

// Each frame is queued under this path's ID, in the order STOP_WAITING, ACK, other control frames.
// Nothing is sent here: a later PackAndSend on the path makes the packet.
void Session::PathGlue::SetPackerFrames(Path& path, std::optional<wire::StopWaitingFrame> sw,
                                        std::optional<wire::AckFrame> ack, std::vector<wire::Frame> control) {
  if (sw) s_.packer_.QueueControlFrame(*sw, path.ID());
  if (ack) s_.packer_.QueueControlFrame(*ack, path.ID());
  for (auto& f : control) s_.packer_.QueueControlFrame(std::move(f), path.ID());
}

common::Result<bool> Session::PathGlue::PackAndSend(Path& path, bool ack_only) {
  SessionPath* sp = s_.FindPath(path.ID());
  if (sp == nullptr) return false;
  if (ack_only) {
    // An acknowledgement packet comes back as a packet or an error, never as an empty result, so
    // this branch has no false outcome of its own.
    auto p = s_.packer_.PackAckPacket(sp->PackerView());
    if (!p) return common::Fail(p.error());
    if (auto r = s_.SendPacked(*sp, std::move(*p)); !r) return common::Fail(r.error());
    return true;
  }
  auto p = s_.packer_.PackPacket(sp->PackerView());
  if (!p) return common::Fail(p.error());
  // Packing succeeded but yielded no packet, which is reported as false and not as an error.
  if (!*p) return false;
  if (auto r = s_.SendPacked(*sp, std::move(**p)); !r) return common::Fail(r.error());
  return true;
}

// Keeps the earliest deadline of all paths, with zero standing for none set: offers of 30, 20 and
// 25 ms leave 20. The counter goes up on each call, also when the deadline stays as it was.
void Session::PathGlue::LowerPacingDeadline(common::TimePoint deadline) {
  ++s_.pacing_limit_;  // a send the path refused for pacing
  if (common::IsZero(s_.pacing_deadline_) || deadline < s_.pacing_deadline_) s_.pacing_deadline_ = deadline;
}

void Session::PathGlue::OfferStopPath(Path& path) { s_.OfferStopPath(path.ID()); }

void Session::PathGlue::OnWriteError(Path& path, const common::Error& error) {
  // The send queue runs on the session's strand: the path set is ours to use here.
  s_.path_set_->OnWriteError(s_.FindPath(path.ID()), error);
}

void Session::PathGlue::SendPing(Path& path) {
  if (SessionPath* sp = s_.FindPath(path.ID())) s_.control_glue_->SendPing(*sp);
}

// The decision is made by the health code; control_glue_ is passed along as the way it acts on the
// session, for instance to send a ping or to reinject frames.
void Session::PathGlue::MaybeStopSendingPackets(Path& path) {
  if (SessionPath* sp = s_.FindPath(path.ID())) health::MaybeStopSendingPackets(*s_.control_glue_, *sp, s_.Now());
}

void Session::PathGlue::ResetLossRateStats(Path& path) {
  if (SessionPath* sp = s_.FindPath(path.ID())) health::ResetLossRateStats(*sp, s_.Now());
}

uint64_t Session::PathGlue::ContOkCnt(const Path& path) const {
  SessionPath* sp = s_.FindPath(path.ID());
  return sp == nullptr ? 0 : sp->Health().pinger.ContOk();
}

bool Session::PathGlue::MaybeAlarm(Path& path) {
  SessionPath* sp = s_.FindPath(path.ID());
  return sp != nullptr && health::MaybeAlarm(*sp, s_.Now());
}

// False when the path is no longer held; otherwise the health code's own verdict on the time-out.
// The session's current time is used, not the time at which the timer was set.
bool Session::PathGlue::OnRTO(Path& path, common::TimePoint last_retransmittable_send, uint32_t) {
  SessionPath* sp = s_.FindPath(path.ID());
  if (sp == nullptr) return false;
  return health::OnRTO(*s_.control_glue_, *sp, last_retransmittable_send, s_.Now());
}

// ---------------------------------------------------------------------------------------------
// Session::SendGlue

std::span<SendingPath* const> Session::SendGlue::EnabledPaths() {
  // The path set can still list an ID whose path is gone from paths_ or no longer open, and both
  // are left out. With 0, 1 and 3 enabled and path 1 no longer open, the pass sees 0 and 3.
  enabled_.clear();
  s_.path_set_->EnabledIDs(ids_);
  for (uint8_t id : ids_) {
    if (SessionPath* p = s_.FindPath(id); p != nullptr && p->Open()) enabled_.push_back(p);
  }
  return enabled_;
}

void Session::SendGlue::AddStreamFrameForRetransmission(wire::StreamFrame frame) {
  s_.framer_.AddFrameForRetransmission(std::move(frame));
}

void Session::SendGlue::PushDatagramFrame(wire::DatagramFlowFrame frame) {
  s_.flows_->DatagramQueue().PushDatagramFrame(std::move(frame));
}

void Session::SendGlue::SchedulePathsFrame(protocol::PathID path) { s_.framer_.AddPathsFrameForTransmission(path); }

common::Result<protocol::ByteCount> Session::SendGlue::GetReceiveWindow(protocol::StreamID stream) {
  return s_.flow_.GetReceiveWindow(stream);
}

std::optional<wire::PathsFrame> Session::SendGlue::PopPathsFrame(protocol::PathID path) {
  return s_.framer_.PopPathsFrame(path);
}

// A path that has gone between packing and sending is not an error for the pass: the packet is
// dropped and success returned.
common::Result<void> Session::SendGlue::SendPackedPacket(SendingPath& path, PackedPacket packet) {
  SessionPath* sp = s_.FindPath(path.ID());
  if (sp == nullptr) return {};
  return s_.SendPacked(*sp, std::move(packet));
}

std::vector<wire::WindowUpdateFrame> Session::SendGlue::GetWindowUpdateFrames() {
  return s_.WindowUpdateFrames(s_.peer_blocked_);
}

// Both adapters come through here with peer_blocked_ as `force`, so the path's own sends and the
// sending pass announce windows by the same rule. An empty result means flow control has no update
// to give at this time.
std::vector<wire::WindowUpdateFrame> Session::WindowUpdateFrames(bool force) {
  std::vector<wire::WindowUpdateFrame> out;
  for (const auto& wu : flow_.GetWindowUpdates(force, Now())) {
    wire::WindowUpdateFrame f;
    f.StreamID = wu.StreamID;
    f.ByteOffset = wu.Offset;
    out.push_back(f);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Session::SchedGlue

std::span<SchedulerPath* const> Session::SchedGlue::EnabledPaths() {
  // Applies the same filter as the sending pass, so the scheduler is not offered a path that the
  // pass would leave out.
  enabled_.clear();
  s_.path_set_->EnabledIDs(ids_);
  for (uint8_t id : ids_) {
    if (SessionPath* p = s_.FindPath(id); p != nullptr && p->Open()) enabled_.push_back(p);
  }
  return enabled_;
}

std::span<const protocol::PathID> Session::SchedGlue::PrioritySortedPaths() {
  s_.path_set_->SortedIDs(sorted_);
  return sorted_;
}

void Session::SchedGlue::OfferStopPath(protocol::PathID path) { s_.OfferStopPath(path); }

protocol::ByteCount Session::SchedGlue::QueuedStreamBytes() {
  protocol::ByteCount total = 0;
  (void)s_.streams_.Iterate([&](Stream& st) -> common::Result<bool> {
    // Stream 1 is the crypto stream and is left out: the sum stands for application data waiting
    // to be sent. With 400 bytes waiting on stream 5, 600 on stream 7 and 50 on stream 1 the
    // result is 1000.
    if (st.StreamID() != 1) total += st.LenOfDataForWriting(0, 0).first;
    return true;
  });
  return total;
}

// ---------------------------------------------------------------------------------------------
// Session::ControlGlue

void Session::ControlGlue::QueueReinjected(ReinjectedFrames frames) {
  // Each kind of frame goes back to the queue it is sent from: stream and blocked frames to the
  // framer, control frames to the packer under path 0, datagrams to the session's datagram queue.
  // Only the stream frames keep note of the path they came from. One time is read for the whole
  // batch, and one wake at the end covers it.
  const common::TimePoint now = s_.Now();
  for (auto& f : frames.stream) s_.framer_.AddReinjectedFrame(std::move(f), now, frames.from);
  for (auto& f : frames.control) s_.packer_.QueueControlFrame(std::move(f), 0);
  for (auto& f : frames.blocked) s_.framer_.PushBlockFrame(f);
  for (auto& f : frames.datagram) s_.flows_->DatagramQueue().PushDatagramFrame(std::move(f));
  s_.Wake();
}

void Session::ControlGlue::SendPing(HealthPath& p) {
  SessionPath* sp = s_.FindPath(p.ID());
  if (sp == nullptr) return;
  // The request may come back empty, in which case nothing is sent. The result of sending is
  // dropped on purpose, since a ping has no caller to report to.
  auto frame = PreparePingRequest(p, s_.Now());
  if (frame) (void)s_.SendPingOn(*sp, *frame);
}

void Session::ControlGlue::RecreateSocket(HealthPath& p) {
  SessionPath* sp = s_.FindPath(p.ID());
  if (sp == nullptr) return;
  // Only the socket manager's interface sockets can be made again: a down and an up event for
  // the path's interface and IP replace its socket, and the path manager builds new paths on it.
  common::Result<void> r = s_.sockets_ ? s_.sockets_->Manager().RecreatePconn(sp->ID(), sp->IfName(), sp->LocalAddr())
                                       : common::Fail("recreate pconn without a socket manager");
  // A failure goes no further than the log: the health code that asked gets no answer back.
  if (!r) LOG_WARN("CID {:x} PathID {} recreate pconn err: {}", s_.cid_, sp->ID(), r.error().message());
}

void Session::ControlGlue::ReplyPing(HealthPath& p, uint16_t seq) {
  SessionPath* sp = s_.FindPath(p.ID());
  if (sp == nullptr) return;
  auto frame = PreparePingReply(p, seq);
  if (frame) (void)s_.SendPingOn(*sp, *frame);
}

// The line is logged in every case where the path still exists; the report hook gets the same text
// only if the caller asks for it and a hook is installed.
void Session::ControlGlue::Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) {
  SessionPath* sp = s_.FindPath(p.ID());
  if (sp == nullptr) return;
  const std::string line =
      sp->P().DumpPathInfo(std::string(source), std::string(event), sp->P().SendingAllowed());
  LOG_WARN("{}", line);
  if (hook && s_.report_hook_) s_.report_hook_->ReportTelvane(line);
}

void Session::ControlGlue::LogCandidatePaths(HealthPath& p) {
  // Every healthy path other than this one and path 0, with the RTT figures the scheduler weighs.
  std::vector<CandidatePathInput> candidates;
  for (const auto& [id, q] : s_.paths_) {
    if (id == 0 || id == p.ID() || q->State() != HealthState::kOk) continue;
    const auto& rtt = q->P().RttStats();
    const auto& sent = q->P().Sent();
    candidates.push_back(CandidatePathInput{
        .id = id,
        .nic = q->IfName(),
        .srtt = rtt.SmoothedRTT(),
        .latest_srtt = rtt.LatestSmoothedRTT(),
        .latest_rtt = rtt.LatestRTT(),
        .latest_record_rtt = rtt.LatestRecordRTT(),
        .congestion_min_rtt = rtt.CongestionMinRTT(),
        .min_rtt = rtt.MinRTT(),
        .mdev = rtt.MeanDeviation(),
        .latest_mdev = rtt.LatestMeanDeviation(),
        .latest_jitter = rtt.LatestJitter(),
        .inflight = sent.GetBytesInFlight(),
        .cwnd = sent.GetCongestionWindow(),
        .bandwidth_bps = static_cast<double>(sent.GetBandwidthEstimate().BitsPerSecond()),
    });
  }
  // Also written when no path qualified, so that the log shows there was nothing to switch to at
  // that moment.
  LOG_INFO("{}", CandidatePathsLine(s_.cid_, ToString(s_.scheduler_.Policy()), s_.scheduler_.LastPathID(),
                                    s_.nr_switches_, candidates));
}

// The path set works on its own view of a path, so the health view is traded for it by ID; a path
// the set no longer holds is left alone.
void Session::ControlGlue::Reinject(HealthPath& p) {
  if (ControlPath* cp = s_.path_set_->Find(p.ID())) s_.path_set_->SendInflightFromRemainingPaths(*cp, s_.Now());
}

// Answers whether a candidate should be enabled on the strength of this side's own probing. The
// path manager decides, from a snapshot of the path and the state of its group; everything before
// that rules out paths that are gone or not candidates.
bool Session::ControlGlue::CheckPathNeedEnable(HealthPath& p) {
  ControlPath* cp = s_.path_set_->Find(p.ID());
  if (cp == nullptr || p.State() != HealthState::kCandidate) return false;
  // The server role enables a path only from the client's PATHS frame (or at once when the
  // client announced no version text), never from its own ping test.
  if (!s_.path_manager_) return false;
  const EnableView self{.id = cp->ID(),
                        .remote = cp->RemoteAddr(),
                        .srtt = cp->Rtt().SmoothedRTT(),
                        .send_ping_cnt = cp->Health().send_ping_cnt,
                        .line_type = cp->LineType(),
                        .nic = cp->IfName()};
  auto group = s_.path_set_->GroupOf(*cp);
  // A path that belongs to no group is judged with an empty group view, so no selection made
  // elsewhere counts against it.
  if (!group) return s_.path_manager_->CheckPathNeedEnable(self, {}, false);
  return s_.path_manager_->CheckPathNeedEnable(self, group->first, group->second);
}

}  // namespace rodudo

namespace rodudo {

// ---------------------------------------------------------------------------------------------
// The session's path handling

handshake::SchRunningMode RunModeOf(SchPolicy policy, bool check_latest_rtt) {
  // check_latest_rtt changes the result for fast switching and for the default case only:
  // kFastSwitching with it set gives FastSwitchingCheckLatestRTT, while kRedundant stays Redundant
  // either way. A policy without a case of its own is announced as CheckLatestRTT or LowRTTFirst.
  switch (policy) {
    case SchPolicy::kRedundant:
      return handshake::Redundant;
    case SchPolicy::kECF:
      return handshake::ECF;
    case SchPolicy::kBLEST:
      return handshake::BLEST;
    case SchPolicy::kFastSwitching:
      return check_latest_rtt ? handshake::FastSwitchingCheckLatestRTT : handshake::FastSwitching;
    case SchPolicy::kPriorityBasedBonding:
      return handshake::BondingPriorityBased;
    case SchPolicy::kPriorityBasedFastSwitching:
      return handshake::FastSwitchingPriorityBased;
    default:
      return check_latest_rtt ? handshake::CheckLatestRTT : handshake::LowRTTFirst;
  }
}

// The client derives the mode from its own configuration; the server follows the mode in the
// connection parameters, so both ends run by the client's choice.
handshake::SchRunningMode Session::RunMode() const {
  if (perspective_ == protocol::PerspectiveServer) return params_->GetSchedulerRunMode();
  return RunModeOf(config_.SchMode, config_.CheckLatestRTT);
}

void Session::ReportSample(bool closed) {
  if (sample_handler_ == nullptr) return;
  std::vector<PathCounters> counters;
  // Freed paths' bytes stay in the totals.
  uint64_t total_rx = freed_rx_bytes_, total_tx = freed_tx_bytes_;
  for (const auto& [id, p] : paths_) {
    PathCounters c;
    c.id = id;
    c.sent = p->P().Sent().GetStatistics();
    c.rcvd = p->P().Received().GetStatistics();
    c.srtt = p->P().RttStats().SmoothedRTT();
    c.src = p->LocalAddr();
    c.dst = p->RemoteAddr();
    c.nic = p->IfName();
    c.state = static_cast<int32_t>(p->P().State());
    c.line_type = p->LineType();
    total_rx += c.rcvd.traffics;
    total_tx += c.sent.traffics;
    counters.push_back(std::move(c));
  }
  sample_handler_->ReportSample(
      sampler_.Take(cid_, scheduler_.Policy(), total_rx, total_tx, UnixSeconds(), closed, counters));
}

std::vector<PathDebugInput> Session::PathDebugInputs(common::TimePoint now) {
  std::vector<PathDebugInput> paths;
  for (auto& [id, p] : paths_) {
    Path& path = p->P();
    PathDebugInput in;
    in.id = id;
    in.nic = p->IfName();
    in.priority = p->Priority();
    in.check_latest_rtt = p->CheckLatestRTT();
    in.redundant = p->RedundantPath();
    in.state = static_cast<int32_t>(path.State());
    in.conn = p->LocalAddr().ToString() + "-" + p->RemoteAddr().ToString();
    in.send_err = p->Conn().SendErrStats();
    // Pacing is shown as on only if neither the configuration nor the negotiated parameters turn
    // it off.
    in.pacing = !config_.DisablePacing && !params_->DisablePacing();
    in.allow_tracked_packets = path.allow_tracked_sent_packets;
    in.loss_rate = path.latest_loss_rate;
    in.congestion_info = path.Sent().GetCongestionInfo(now);
    in.sent = path.Sent().GetDebugStatistics();
    in.rcvd_packets = path.Received().GetStatistics().packets;
    const congestion::RTTStats& rtt = path.RttStats();
    in.rtt_ranges = rtt.GetRTTRanges();
    in.rcv.LatestRTT = rtt.LatestRTT();
    in.rcv.SmoothedRTT = rtt.SmoothedRTT();
    in.rcv.MeanDeviation = rtt.MeanDeviation();
    in.rcv.Jitter = rtt.Jitter();
    in.rcv.LatestSRTT = rtt.LatestSmoothedRTT();
    in.rcv.LatestMdev = rtt.LatestMeanDeviation();
    in.rcv.LatestJitter = rtt.LatestJitter();
    in.rcv.SampleCount = rtt.LatestSampleCount();
    in.rcv.LatestRecordRTT = rtt.LatestRecordRTT();
    in.rcv.CongestionMinRTT = rtt.CongestionMinRTT();
    in.rcv.DebugStats = path.Received().GetDebugStatistics();
    const HealthRecord& h = p->Health();
    in.ping_req = h.send_ping_cnt;
    in.ping_ok = h.pinger.TotalOk();
    in.ping_cont_ok = h.pinger.ContOk();
    in.ping_resp = h.resp_ping_cnt;
    in.ping_min_rtt = h.pinger.MinRtt();
    const utils::Timer& timer = path.Timer().Underlying();
    in.timer_deadline = timer.Deadline();
    in.timer_read = timer.HasRead();
    in.timer_drain = timer.DrainCounter();
    in.timer_ack = path.TimerAckCount();
    in.timer_wuf = path.TimerWufCount();
    in.fired = path.TimerCount();
    in.on_alarm = path.on_alarm_cnt;
    in.last_active = path.LastNetworkActivity();
    in.last_ack = path.Sent().GetLastAckTime();
    std::tie(in.last_loss_alarm, in.loss_time) = path.Sent().GetLossTime();
    in.alarm = path.Sent().GetAlarmTimeout();
    in.last_send = path.Sent().GetLastSendTime();
    in.disallowed = path.Disallowed();
    in.blocked = path.Queue().BlockStats();
    // Creates the snapshot at a path's first appearance and finds the same one on later passes.
    // The entry is erased together with the path, so the inputs must be used up before
    // HandlePathEvents runs again.
    in.snapshot = &debug_paths_[id];
    paths.push_back(std::move(in));
  }
  return paths;
}

SessionDebugInput Session::SessionDebugInputs() {
  SessionDebugInput sd;
  sd.conn_id = cid_;
  sd.scheduler = ToString(scheduler_.Policy());
  sd.last_path_id = scheduler_.LastPathID();
  sd.nr_switches = nr_switches_;
  sd.peer_blocked = peer_blocked_;
  sd.enabled_ids = path_set_->EnabledIDs();
  sd.sorted_ids = path_set_->SortedIDs();
  sd.path_groups = path_set_->DumpPathGroups();
  sd.create_time = start_time_;
  sd.datagram_qlen = flows_->DatagramQueue().Len();
  sd.rcv_total = rcv_total_packets_;
  sd.rcv_drop = dropped_events_;
  sd.trigger_rcv = trigger_rcv_;
  sd.novalid_path = novalid_path_;
  sd.run_loops = run_loops_;
  sd.timer_deadline = timer_deadline_;
  sd.timer_read = timer_read_;
  sd.pacing_timer_cnt = pacing_timer_;
  sd.timer_drain = timer_drain_;
  sd.timer_cnt = timer_fired_;
  sd.pacing_limit = pacing_limit_;
  sd.sending_sched = sending_sched_;
  sd.trigger_send = trigger_send_;
  // Points at a member of the session, not at a copy, so the printing code works on the same
  // snapshot from one pass to the next.
  sd.snapshot = &debug_session_;
  return sd;
}

std::vector<Session::DebugLine> Session::DebugLines(common::TimePoint now) {
  std::vector<PathDebugInput> paths = PathDebugInputs(now);
  const SessionDebugInput sd = SessionDebugInputs();
  // The short form returns before the stream tables are gathered, so it neither walks the streams
  // nor touches their snapshots.
  if (debug_env_.path_summary) return {{common::log::Level::kInfo, LogPathStats(paths, sd)}};
  const DebugTime t(now, common::WallNowNanos());
  const std::string table = PrintPathStats(debug_env_.keep, t, paths, sd);
  StreamTableTexts st = StreamTables(debug_env_.keep, t);
  return {{common::log::Level::kDebug, fmt::format("{}\n{}\n{}\n", table, st.streams, st.flows)},
          {common::log::Level::kDebug, std::move(st.summary)}};
}

std::string Session::DebugText(common::TimePoint now) {
  std::string text;
  for (const DebugLine& line : DebugLines(now)) text += line.text;
  return text;
}

void Session::LogDebugStats(common::TimePoint now) {
  for (const DebugLine& line : DebugLines(now)) MPS_LOG_AT(line.level, "{}", line.text);
}

// Asks for the table with keep set to true, whatever debug_env_ says, unlike the regular debug
// lines; the datagram totals are appended under the same time stamp.
std::string Session::ExportPathInfos() {
  const common::TimePoint now = Now();
  std::vector<PathDebugInput> paths = PathDebugInputs(now);
  const DebugTime t(now, common::WallNowNanos());
  return PrintPathStats(true, t, paths, SessionDebugInputs()) + DatagramTotalsText(t);
}

std::string Session::ExportStreamInfos() {
  const StreamTableTexts st = StreamTables(true, DebugTime(Now(), common::WallNowNanos()));
  return fmt::format("{}\n{}\n", st.streams, st.flows) + st.summary;
}

Session::StreamTableTexts Session::StreamTables(bool keep, const DebugTime& t) {
  std::vector<StreamDebugInput> streams;
  std::map<protocol::StreamID, StreamDebugSnapshot> kept;
  (void)streams_.Iterate([&](Stream& s) -> common::Result<bool> {
    const protocol::StreamID id = s.StreamID();
    StreamDebugInput in;
    in.stream_id = id;
    in.redundant = s.Redundant();
    in.red_paths = s.RedPaths();
    const Stream::Counters& c = s.GetCounters();
    in.write_req_cnt = c.writeReqCnt;
    in.write_notify_cnt = c.writeNotifyCnt;
    in.write_req_bytes = c.writeReqBytes;
    in.write_offset = s.WriteOffset();
    in.total_write_bytes = c.totalWriteBytes;
    in.write_done = c.writeDoneCnt;
    // Null for a stream without redundant write state; the three counters then keep their initial
    // values.
    if (const RedundantWrite* rw = s.RedWrite()) {
      in.early_write_done = rw->EarlyWriteDoneCnt();
      in.red_path_block = rw->RedPthBlockCnt();
      in.all_path_write_done = rw->AllPthWriteDoneCnt();
    }
    in.no_send_window = c.noSndWindow;
    in.rcv_frame_count = c.rcvFrameCount;
    // Flow control may not know the stream. The figures then show as 0, so one such stream does
    // not spoil the whole table.
    in.send_window = flow_.SendWindowSize(id).value_or(0);
    in.conn_window = flow_.RemainingConnectionWindowSize();
    in.send_window_offset = flow_.SendWindowOffset(id);
    // ID 0 stands for the connection as a whole here, where the line above asks for the stream's
    // own window.
    in.conn_send_window_offset = flow_.SendWindowOffset(0);
    in.bytes_sent = flow_.GetBytesSent(id).value_or(0);
    in.bytes_retransmitted = flow_.GetBytesRetrans(id).value_or(0);
    in.recv_window_offset = flow_.GetReceiveWindow(id).value_or(0);
    in.recv_window_increment = flow_.GetReceiveWindowIncrement(id).value_or(0);
    if (auto h = flow_.GetHighestReceived(id)) {
      in.highest_received = h->stream;
      in.conn_highest_received = h->connection;
    }
    in.fc_bytes_read = flow_.GetBytesRead(id).value_or(0);
    in.sorter_read_pos = s.Sorter().ReadPosition();
    in.read_offset = s.ReadOffset();
    const auto status = s.Sorter().GetStatus();
    in.gaps = status.gaps;
    in.queued_frames = status.queued_frames;
    in.create_time = s.CreationTime();
    // Snapshots of streams gone from the map are dropped with this pass.
    auto old = debug_streams_.find(id);
    // The new map takes over the snapshot of a stream seen before and starts an empty one for a
    // new stream. Whatever is not copied over here disappears when the map is swapped in below.
    kept[id] = old == debug_streams_.end() ? StreamDebugSnapshot{} : old->second;
    streams.push_back(std::move(in));
    return true;
  });
  debug_streams_ = std::move(kept);
  // The pointers are set only now, after the move, when debug_streams_ has its final entries; they
  // lead into the member and not into the local map. Each ID was entered in the loop above, so the
  // lookup adds nothing.
  for (StreamDebugInput& in : streams) in.snapshot = &debug_streams_[in.stream_id];
  const StreamLines lines = PrintStreams(keep, t, cid_, streams);

  DatagramMapDebugInput map;
  DatagramFlowsMap& flows = flows_->Map();
  map.highest_delay_path = flows.HighestSmoothedDelayPath();
  map.highest_delay = flows.HighestSmoothedDelay();
  // Covers the paths that still exist; the delay is kept by the flows map and merely looked up per
  // path ID.
  for (const auto& [id, p] : paths_) map.smoothed_delay[id] = flows.SmoothedDelay(id);
  std::vector<DatagramFlowDebugInput> flow_lines;
  (void)flows.Iterate([&](DatagramFlow& f) -> common::Result<bool> {
    DatagramFlowDebugInput in;
    in.flow_id = f.FlowID();
    in.redundant = f.Redundant();
    const DatagramFlow::Counters& c = f.GetCounters();
    in.write_req_cnt = c.writeReqCnt;
    in.write_req_bytes = c.writeReqBytes;
    in.write_req_drop = c.writeReqDrop;
    in.rcv_total = c.rcvTotalFrames;
    in.rcv_dup = c.rcvDupFrames;
    in.rcv_reasm_ok = c.rcvReasmOKs;
    in.rcv_drop = c.rcvDropFrames;
    in.read_bytes = c.readBytes;
    const auto st = f.Sorter().GetStats();
    in.expiry_len = st.expire_entries;
    in.message_len = st.queued_frames;
    in.fragment_len = st.queued_frag_frames;
    in.create_time = f.CreationTime();
    flow_lines.push_back(in);
    return true;
  });
  return StreamTableTexts{
      lines.text, PrintDatagramFlows(t, cid_, map, flow_lines) + DatagramTotalsText(t),
      StatsSummaryLine(t, cid_, lines.streams, lines.lines, framer_.ActiveStreams(), framer_.StreamQueueLen(),
                       flows.Size())};
}

void Session::SetUpScheduler() {
  // Takes effect once. On the server the mode comes from the client's parameters, so the first
  // call must not come before they are known: later calls return here and would not correct the
  // mode.
  if (scheduler_.IsSetUp()) return;
  Scheduler::Options o;
  if (perspective_ == protocol::PerspectiveServer) {
    o.mode = ModesFromClient(params_->GetSchedulerRunMode(), params_->GetCongestionRunMode()).sch_mode;
  } else {
    o.mode = config_.SchMode;
  }
  // One side is enough: the option is on if either the local configuration or the negotiated
  // parameters ask for it.
  o.ignore_potentially_failed = config_.IgnorePotentiallyFailed || params_->IgnorePotentiallyFailed();
  scheduler_.Setup(o, *sched_glue_);
}

// Null is a normal answer. Callers work with IDs that were queued or received earlier, and the
// path may have been erased since.
SessionPath* Session::FindPath(protocol::PathID id) const {
  const auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : it->second.get();
}

// Relies on path 0 being present: at() throws std::out_of_range otherwise. Code that may run
// without it uses FindPath(0), as RaiseSessionRtt does.
SessionPath& Session::Path0() const { return *paths_.at(0); }

// Path 0's RTT record serves as the session's and is only ever raised here. With 40 ms on record,
// an acknowledging path at 60 ms feeds 60 ms into it, and one at 30 ms changes nothing. An
// acknowledgement on path 0 itself is skipped, as its record is the one that would be updated.
void Session::RaiseSessionRtt(Path& acked) {
  SessionPath* p0 = FindPath(0);
  if (p0 == nullptr || &p0->P() == &acked) return;
  auto& session_rtt = p0->P().RttStats();
  const common::Duration srtt = acked.RttStats().SmoothedRTT();
  if (srtt > session_rtt.SmoothedRTT()) session_rtt.UpdateSessionRTT(srtt);
}

// Streams 1 and 3 stay outside the connection window in any case. The others count unless
// connection flow control is disabled, which the client reads from its configuration and the
// server from the negotiated parameters.
bool Session::StreamContributesToConnection(protocol::StreamID id) const {
  if (id == 1 || id == 3) return false;
  const bool disabled = perspective_ == protocol::PerspectiveClient ? config_.DisableConnectionFlowControl
                                                                    : params_->DisableConnectionFlowControl();
  return !disabled;
}

uint64_t Session::SentPackets() const {
  uint64_t n = 0;
  for (const auto& [id, p] : paths_) n += p->P().Sent().GetStatistics().packets;
  return n;
}

std::vector<protocol::PathID> Session::PathIDs() const {
  std::vector<protocol::PathID> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  return ids;
}

std::vector<Session::PathSummary> Session::PathSummaries() const {
  std::vector<PathSummary> out;
  const auto enabled = path_set_->EnabledIDs();
  for (const auto& [id, p] : paths_) {
    PathSummary s;
    s.id = id;
    s.state = static_cast<int32_t>(p->P().State());
    s.enabled = std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    s.local = p->LocalAddr();
    s.remote = p->RemoteAddr();
    s.sent_packets = p->P().Sent().GetStatistics().packets;
    s.sent_pings = p->Health().send_ping_cnt;
    s.srtt = p->P().RttStats().SmoothedRTT();
    s.priority = p->Priority();
    s.peer_nic = p->PeerNic();
    s.peer_local_addr = p->PeerLocalAddr();
    out.push_back(s);
  }
  return out;
}

std::vector<protocol::PathID> Session::EnabledPathIDs() const { return path_set_->EnabledIDs(); }

// Builds a path and makes it known to the session; enabling it is a separate step. The ID must be
// free, because storing the new path under an ID in use would destroy the one there. The returned
// reference stays valid until the path is erased.
SessionPath& Session::AddPath(uint8_t id, std::unique_ptr<UdpConn> conn, uint8_t priority, std::string nic,
                              bool redundant, int64_t line_type) {
  SessionPathSetup setup;
  PathOptions& o = setup.options;
  o.path_id = id;
  o.nic = std::move(nic);
  std::string cc = config_.CongestionControl;
  bool check_latest_rtt = config_.CheckLatestRTT;
  // Once the handshake is complete, the client's announced modes decide the server's congestion
  // control and RTT checking. A path made before that, and any path on the client, uses the local
  // configuration.
  if (perspective_ == protocol::PerspectiveServer && handshake_complete_) {
    const ServerPathModes modes = ModesFromClient(params_->GetSchedulerRunMode(), params_->GetCongestionRunMode());
    cc = modes.congestion_control;
    check_latest_rtt = modes.check_latest_rtt;
  }
  o.congestion_control = cc;
  // The environment's choice travels beside the configured name and does not overwrite it, so the
  // path receives both.
  if (const char* env = std::getenv("CONGESTION_CONTROL")) o.env_congestion_control = std::string(env);
  setup.check_params = handshake_complete_ ? params_->GetCheckPathConfiguration() : config_.CheckPathConfig;
  o.outer_gain = setup.check_params.OuterCwndGain;
  o.olia_senders = olia_senders_;
  o.check_latest_rtt = check_latest_rtt;
  o.redundant = redundant;
  o.priority = priority;
  o.line_type = static_cast<int>(line_type);
  // Configured and negotiated values are passed on separately where the path needs both, as for
  // the delays. The plain switches are also merged here, and either side can disable pacing or
  // reinjection.
  o.config_disable_pacing = config_.DisablePacing;
  o.negotiated_disable_pacing = params_->DisablePacing();
  o.disable_pacing = config_.DisablePacing || params_->DisablePacing();
  o.disable_reinject = config_.DisableReinject || params_->DisableReinject();
  o.config_min_delay_until_lost = config_.MinDelayUntilLost;
  o.negotiated_min_delay_until_lost = params_->GetMinDelayUntilLost();
  o.config_max_delay_until_failed = config_.MaxDelayUntilFailed;
  o.negotiated_max_delay_until_failed = params_->GetMaxDelayUntilFailed();
  o.config_time_reordering_fraction = config_.TimeReorderingFraction;
  o.negotiated_time_reordering_fraction = params_->GetTimeReorderingFraction();
  o.latest_rtt_sample_interval = setup.check_params.LatestRttSampleInterval;
  o.max_tracked_packets = max_tracked_packets_;
  setup.conn = std::move(conn);
  setup.line_type = line_type;
  if (server_paths_) setup.olia = nullptr;  // OLIA senders come from the controller factory
  // path_glue_ appears twice because the one object serves as both the path's session and its
  // health interface.
  auto path = std::make_unique<SessionPath>(strand_, std::move(setup), *path_glue_, *path_glue_, clock_, random_,
                                           *number_random_);
  // The object lives on the heap, so this reference stays good when the owning pointer is moved
  // into the map below.
  SessionPath& ref = *path;
  ref.P().Sent().SetFromConfig(*extended_config_, perspective_);
  // Acknowledged packets' STREAM data buffers and frame lists are reused.
  ref.P().Sent().SetFramePool(&frame_pool_, &packer_.FrameLists());
  paths_[id] = std::move(path);
  MarkPathLive(id, true);
  // What the peer told of this path before it existed.
  if (auto info = path_infos_.find(id); info != path_infos_.end()) {
    // Done before the path joins the path set, so that the set first sees it with the peer's
    // details. The stored entry is then erased: it is for this path only.
    ref.SetPeerInfo(info->second.Priority, info->second.NIC, info->second.LocalAddr);
    path_infos_.erase(info);
  }
  path_set_->Add(ref);
  // Before the session has started, the path is registered but its coroutine is not launched;
  // StartPath has to be called for it later.
  if (started_) StartPath(ref);
  return ref;
}

void Session::StartPath(SessionPath& p) {
  // The flag allows one Run coroutine per path. It is set before the spawn, so a second call
  // cannot start another.
  if (p.started) return;
  p.started = true;
  asio::co_spawn(strand_, p.P().Run(), asio::detached);
}

bool Session::RedundantStreams() const {
  if (perspective_ == protocol::PerspectiveServer) {
    return params_ != nullptr && ModesFromClient(params_->GetSchedulerRunMode(), "").redundant;
  }
  return config_.SchMode == SchPolicy::kRedundant || (path_manager_ != nullptr && path_manager_->Redundant());
}

// Path 0 comes first and always counts as redundant, whether or not the set lists it; the others
// follow with their own flag. With 0, 2 and 3 enabled and only 2 redundant, the result is (0,
// true), (2, true), (3, false).
std::vector<std::pair<protocol::PathID, bool>> Session::RedWritePaths() const {
  std::vector<std::pair<protocol::PathID, bool>> out{{0, true}};
  for (const uint8_t id : path_set_->EnabledIDs()) {
    if (id == 0) continue;
    const auto it = paths_.find(id);
    if (it != paths_.end()) out.emplace_back(id, it->second->Redundant());
  }
  return out;
}

// An unknown or freed path gives false before its sending state is asked for.
bool Session::RedPathMaySend(protocol::PathID path) {
  const auto it = paths_.find(path);
  return it != paths_.end() && !it->second->Freed() && it->second->RedSendingAllowed();
}

void Session::ForEachStream(const std::function<void(Stream&)>& fn) {
  (void)streams_.Iterate([&](Stream& s) -> common::Result<bool> {
    fn(s);
    return true;
  });
}

// Only records the wish; false means the queue is full. The same ID may be queued twice:
// HandlePathEvents looks at the path's state again for each entry and skips one that is not a
// candidate by then.
bool Session::PostEnable(protocol::PathID id) {
  if (enable_paths_.size() >= kMaxServerPaths * 2) return false;
  enable_paths_.push_back(id);
  Wake();
  return true;
}

// There is a single slot, so the first offer wins and later ones get false until HandlePathEvents
// has taken it, even for the same path.
bool Session::OfferStopPath(protocol::PathID id) {
  if (stop_path_) return false;
  stop_path_ = id;
  Wake();
  return true;
}

// Works off what the callbacks queued. The queues hold IDs, not pointers, and each ID is looked up
// again because its path may have gone or changed state since. Cleaning comes last, so paths are
// erased only after the other steps are done with them.
common::Result<void> Session::HandlePathEvents(common::TimePoint now) {
  if (stop_path_) {
    const protocol::PathID id = *stop_path_;
    // The slot is emptied before the stop is carried out, so an offer made while it runs is
    // accepted and not refused.
    stop_path_.reset();
    if (SessionPath* p = FindPath(id); p != nullptr && p->State() == HealthState::kOk) {
      health::StopSendingPackets(*control_glue_, *p, now);
    }
  }
  while (!enable_paths_.empty()) {
    const protocol::PathID id = enable_paths_.front();
    enable_paths_.pop_front();
    SessionPath* p = FindPath(id);
    if (p == nullptr || p->State() != HealthState::kCandidate) continue;
    LOG_WARN("CID {:x} Received Enable PathID {} ifName:{} state:{}", cid_, id, p->IfName(),
             static_cast<int32_t>(p->State()));
    // A path that cannot be enabled is logged and passed over. Its ID is already off the queue, so
    // it is not tried again until someone posts it anew.
    if (auto r = path_set_->EnableDisabledPath(*p, now); !r) {
      LOG_WARN("CID {:x} Enable PathID {} ifName:{} state:{} failed: {}", cid_, id, p->IfName(),
               static_cast<int32_t>(p->State()), r.error().message());
      continue;
    }
    path_set_->DrainInitialPathFrames(id, now);
    if (path_set_->SendsPathInfo()) {
      // The gateway learns the new path's priority and interface (a client only).
      auto packed = packer_.PackPathInfo(p->PackerView());
      if (!packed) {
        LOG_ERROR("CID {:x} send PathInfoFrame of PathID {} failed: {}", cid_, id, packed.error().message());
      } else {
        LOG_INFO("CID {:x} send PathInfoFrame of PathID {} priority:{} ifName:{} to peer", cid_, id, p->Priority(),
                 p->IfName());
        // A send error leaves the method at once; IDs still queued stay there for a later call.
        if (auto r = SendPacked(*p, std::move(*packed)); !r) return r;
      }
    }
  }
  if (create_paths_due_ && handshake_complete_ && path_manager_) {
    // Cleared before the run, so a request raised during it is kept for the next round. The flag
    // is left set while the handshake is incomplete, which lets an early request wait.
    create_paths_due_ = false;
    RunPathManager(now);
  }
  while (!timer_paths_.empty()) {
    const protocol::PathID id = timer_paths_.front();
    timer_paths_.pop_front();
    // The path may have closed between its timer's offer and now; a path that is no longer open
    // sends no acknowledgement.
    if (SessionPath* p = FindPath(id); p != nullptr && p->Open()) p->P().SendAckFrame();
  }
  while (!clean_paths_.empty()) {
    const protocol::PathID id = clean_paths_.front();
    clean_paths_.pop_front();
    SessionPath* p = FindPath(id);
    if (p == nullptr) continue;
    // The end of the path's task need not mean the path is freed. Only if Freed() holds after this
    // call do the entry and its bookkeeping go; otherwise the path stays in paths_.
    path_set_->OnPathTaskEnded(*p, now);
    if (p->Freed()) {
      if (server_paths_) server_paths_->OnPathClosed(id, now);
      // The byte counts are taken over while the path still exists; after the erase below they
      // could not be read, and the session totals would drop.
      freed_rx_bytes_ += p->P().Received().GetStatistics().traffics;
      freed_tx_bytes_ += p->P().Sent().GetStatistics().traffics;
      // The controller's bandwidth sampler goes with the path.
      p->P().Sent().FreeBandwidthSampler();
      debug_paths_.erase(id);
      paths_.erase(id);
      MarkPathLive(id, false);
      // Comes after the erase, because a retired socket is closed only when no path in paths_ uses
      // it; asked earlier, this path would still hold its own socket open.
      CloseUnusedRetiredSockets();
    }
  }
  return {};
}

void Session::SchedulePings(common::TimePoint now) {
  // The application's streams count, not the crypto stream.
  const size_t open_streams = streams_.Size() - (streams_.Find(1) ? 1 : 0);
  // The negotiated idle lifetime sets the keep-alive pass (our own setting while none is known).
  common::Duration lifetime = params_->GetIdleConnectionStateLifetime();
  if (lifetime <= common::Duration::zero()) lifetime = IdleLifetime();
  const auto [due, keep_alive] =
      path_set_->ShouldSendPing(now, lifetime, open_streams, flows_->Map().Size(), version_, handshake_complete_);
  // When no ping is due the whole pass ends here, the sweep at the bottom included.
  if (!due) return;
  for (ControlPath* cp : path_set_->SchedulePingFrame(now, keep_alive)) {
    SessionPath* p = FindPath(cp->ID());
    // Path 0 is never probed: an idle single-path session still ends by its idle time-out.
    if (p == nullptr || p->ID() == 0) continue;
    // The server probes no candidate nor healthy path: the client does, and tells it by PATHS.
    if (!path_manager_ && (p->State() == HealthState::kOk || p->State() == HealthState::kCandidate)) continue;
    control_glue_->SendPing(*p);
  }
  const SweepOptions sweep{config_.EnableRecreatePathPconn, config_.PathRecreatePconnInterval};
  // Follows the new pings and covers every path in the map, path 0 among them, although path 0 was
  // given no ping above.
  for (auto& [id, p] : paths_) health::SweepPing(*control_glue_, *p, sweep, now);
}

void Session::HandleClosePath(const wire::ClosePathFrame& f, protocol::PathID from, common::TimePoint now) {
  if (f.PathID == 0) {
    LOG_DEBUG("CID {:x} handle Close PathID {} frame from PathID {} err: {}", cid_, f.PathID, from,
              "path 0 is never closed");
    return;
  }
  // The path set has the say; server_paths_ is told below only when the set has accepted the
  // frame, so the two do not drift apart over a refused one.
  if (auto r = path_set_->HandleClosePathFrame(f, now); !r) {
    LOG_DEBUG("CID {:x} handle Close PathID {} frame from PathID {} err: {}", cid_, f.PathID, from,
              r.error().message());
    return;
  }
  LOG_WARN("CID {:x} received Close PathID {} frame from PathID {}", cid_, f.PathID, from);
  if (server_paths_) server_paths_->OnPathClosed(f.PathID, now);
}

// An ID of 0 refers to the path the frame came in on. On path 2, frames naming 2 or 0 update path
// 2; one naming 5 is stored for AddPath if there is no path 5 yet, and changes nothing if there
// is.
void Session::HandlePathInfo(protocol::PathID from, const wire::PathInfoFrame& f) {
  SessionPath* p = FindPath(from);
  if (p == nullptr) return;
  if (f.PathID == from || f.PathID == 0) {
    // Compared before SetPeerInfo puts the new values in, since the old priority is needed to tell
    // whether the order of paths changes.
    const bool resort = f.Priority != p->Priority();
    p->SetPeerInfo(f.Priority, f.NIC, f.LocalAddr);
    if (resort) path_set_->ResortPath(*p);
  } else if (FindPath(f.PathID) == nullptr) {
    // Kept for when that path is made (the last one for an ID wins); the table stays bounded by
    // the path ID's range.
    path_infos_[f.PathID] = f;
  }
  LOG_INFO("CID {:x} PathID {} ifName:{} prioriy:{} redundant:{} received PathInfoFrame: {{PathID:{} Priority:{} "
           "LocalAddr:{} NIC:{}}}",
           cid_, from, p->IfName(), p->Priority(), p->RedundantPath(), f.PathID, f.Priority, f.LocalAddr, f.NIC);
}

void Session::QueueFrameForTest(wire::Frame frame) {
  packer_.QueueControlFrame(std::move(frame), 0);
  Wake();
}

common::Result<void> Session::HandleFramesForTest(protocol::PathID path, std::vector<wire::Frame> frames) {
  SessionPath* p = FindPath(path);
  if (p == nullptr) return common::Fail(fmt::format("no PathID {}", path));
  return HandleFrames(p->P(), frames);
}

void Session::HandlePathsFrame(const wire::PathsFrame& f, protocol::PathID from, common::TimePoint now) {
  // Building the two lists costs string work on every frame, so it is skipped when the level is
  // off.
  if (common::log::Enabled(common::log::Level::kInfo)) {
    std::string ids, rtts;
    for (size_t i = 0; i < f.PathIDs.size(); ++i) ids += (i ? " " : "") + std::to_string(f.PathIDs[i]);
    for (size_t i = 0; i < f.RemoteRTTs.size(); ++i) {
      rtts += (i ? " " : "") + std::to_string(f.RemoteRTTs[i].count()) + "ns";
    }
    LOG_INFO("CID {:x} PathID {} Received PathsFrame: {{PathIDs:[{}] RemoteRTTs:[{}]}}", cid_, from, ids, rtts);
  }
  if (perspective_ == protocol::PerspectiveServer && server_paths_) {
    // The two lists come from the peer and may differ in length; only complete pairs are used.
    // Three IDs with two RTTs give two entries.
    const size_t n = std::min(f.PathIDs.size(), f.RemoteRTTs.size());
    for (size_t i = 0; i < n; ++i) {
      // server_paths_ decides whether an entry calls for enabling; the enabling itself waits in
      // the queue until HandlePathEvents.
      if (server_paths_->OnPathsEntry(f.PathIDs[i], f.RemoteRTTs[i])) (void)PostEnable(f.PathIDs[i]);
    }
  }
  path_set_->HandlePathsFrame(f, *control_glue_, now);
}

void Session::HandleAddAddress(const wire::AddAddressFrame& f) {
  if (!path_manager_) return;
  auto changed = path_manager_->HandleAddAddressFrame(f);
  // The gateway hears of our paths after every address it advertises, whatever became of it.
  path_set_->SchedulePathsFrame(Now());
  if (!changed) {
    LOG_INFO("CID {:x} ADD_ADDRESS: {}", cid_, changed.error().message());
    return;
  }
  // Paths are not built here: the flag leaves that to HandlePathEvents, which also waits for the
  // handshake.
  if (*changed) create_paths_due_ = true;
}

// Lets a client's packet open a path on the server. A refused packet is not an error, so the
// result does not tell whether a path was made; a caller that needs to know has to look the ID up.
common::Result<void> Session::MaybeCreateRemotePath(const wire::PublicHeader& hdr,
                                                    std::span<const uint8_t> header_bytes,
                                                    std::span<const uint8_t> data, const SessionEvent& ev) {
  if (perspective_ != protocol::PerspectiveServer || !server_paths_) return {};
  const common::TimePoint now = Now();
  if (!path_set_->CanReuse(hdr.PathID, now)) return {};
  // The unpacking is handed over as a function, so its cost arises only if Decide gets as far as
  // asking. The frames serve the check alone and are dropped here.
  const RemotePathVerdict verdict = server_paths_->Decide(hdr.PathID, now, [&] {
    // The packet must open, and must not start with an ACK (it would name packets never sent).
    auto unpacked = unpacker_.Unpack(header_bytes, hdr, data);
    return AllowCreatePathFromRemote(unpacked.has_value(), unpacked ? unpacked->frames : std::vector<wire::Frame>{});
  });
  if (verdict != RemotePathVerdict::kCreate) {
    // An ID that is already known is an ordinary outcome and is not worth a log line.
    if (verdict != RemotePathVerdict::kKnown) {
      LOG_DEBUG("CID {:x} packet for PathID {} dropped: {}", cid_, hdr.PathID, ToString(verdict));
    }
    return {};
  }
  // The new path answers through the socket the packet came in on, or the session's main socket if
  // the event names none, with the sender's address as its remote.
  auto conn = std::make_unique<UdpConn>(ev.socket ? ev.socket : socket_, std::vector<Endpoint>{ev.from}, ev.from);
  // In redundant mode the gateway's paths carry copies too: without the flag its redundant
  // scheduler sends on one path only and the other goes quiet.
  const bool redundant =
      ModesFromClient(params_->GetSchedulerRunMode(), params_->GetCongestionRunMode()).redundant;
  SessionPath& p = AddPath(hdr.PathID, std::move(conn), kDefaultPathPriority, "", redundant, 0);
  LOG_INFO("CID {:x} created PathID {} from {}", cid_, hdr.PathID, ev.from.ToString());
  // If server_paths_ already has the ID as enabled, the request is queued now. It has to follow
  // AddPath, because HandlePathEvents passes over an ID that has no path.
  if (server_paths_->StateOf(hdr.PathID) == ServerPathSet::State::kEnabled) (void)PostEnable(p.ID());
  return {};
}

// Opens a socket on one local address for the path manager to build on. False means that nothing
// was registered, and the local socket object goes away on return.
bool Session::OpenLocalSocket(const asio::ip::address& ip) {
  auto sock = std::make_shared<asio::ip::udp::socket>(strand_);
  asio::error_code ec;
  sock->open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  // Port 0 lets the system choose a free port, which is why the real endpoint is read back below
  // before the socket is registered.
  if (!ec) sock->bind(asio::ip::udp::endpoint(ip, 0), ec);
  if (ec) {
    LOG_WARN("CID {:x} listen udp {}: {}", cid_, ip.to_string(), ec.message());
    return false;
  }
  const auto local = sock->local_endpoint(ec);
  if (ec) return false;
  // The key is the endpoint's text, and RunPathManager looks sockets up by the same text of a
  // planned local address; both must be formed alike.
  local_sockets_[Endpoint(local.address(), local.port()).ToString()] = sock;
  auto self = shared_from_this();
  // The lambda holds shared pointers to the session and the socket, which keeps both alive for as
  // long as the receive coroutine runs. It is passed uncalled, so that asio stores it, captures
  // included, alongside the coroutine.
  asio::co_spawn(strand_, [self, sock]() -> asio::awaitable<void> { co_await self->ReceiveOn(sock); },
                 asio::detached);
  create_paths_due_ = true;
  Wake();
  return true;
}

void Session::RunPathManager(common::TimePoint now) {
  // With a socket manager the session's own socket map is not used for planning; that variant does
  // the whole job.
  if (sockets_) return RunPathManagerOnSockets(now);
  std::vector<Endpoint> locals;
  for (const auto& [text, sock] : local_sockets_) {
    asio::error_code ec;
    const auto ep = sock->local_endpoint(ec);
    if (!ec) locals.emplace_back(ep.address(), ep.port());
  }
  std::vector<ExistingPath> existing;
  for (const auto& [id, p] : paths_) {
    // Path 0 is left out, so the manager plans as if its address pair were not taken by an
    // existing extra path.
    if (id == 0) continue;
    existing.push_back({id, p->LocalAddr(), p->RemoteAddr()});
  }
  const auto has_socket = [this](const Endpoint& local) { return local_sockets_.contains(local.ToString()); };
  for (const PathPlan& plan : path_manager_->CreatePaths(locals, existing, has_socket, now)) {
    // at() throws if a plan names an address without a socket; the manager is given has_socket so
    // that it can check first.
    auto sock = local_sockets_.at(plan.local.ToString());
    auto conn = std::make_unique<UdpConn>(sock, std::vector<Endpoint>{plan.remote}, plan.remote);
    SessionPath& p = AddPath(plan.id, std::move(conn), plan.priority, plan.nic, plan.redundant, plan.line_type);
    // Carries the reconnect time from the plan into the new path's health record, which would
    // otherwise start without it.
    p.Health().last_reconnect_time = plan.last_reconnect_time;
    LOG_INFO("CID {:x} created PathID {} ({} - {})", cid_, plan.id, plan.local.ToString(), plan.remote.ToString());
  }
}

// May be called from outside the strand: the work is posted to it, and the shared pointer keeps
// the session alive until then. Whether the session is closing is checked when the work runs, as
// that can change in between.
void Session::SetLocalAddrs(std::vector<asio::ip::address> ips) {
  auto self = shared_from_this();
  asio::post(strand_, [self, ips = std::move(ips)] {
    if (self->close_requested_ || self->ended_) return;
    self->ApplyLocalAddrs(ips, self->Now());
    self->Wake();
  });
}

// Brings sockets and paths in line with a new list of local addresses. With sockets on A and B and
// a new list of B and C, B stays, A is retired and the paths that lost their address are closed,
// and C gets a socket. Nothing happens without a path manager, or when a socket manager is in
// charge.
void Session::ApplyLocalAddrs(const std::vector<asio::ip::address>& ips, common::TimePoint now) {
  if (!path_manager_ || sockets_) return;
  std::vector<Endpoint> locals;
  for (auto it = local_sockets_.begin(); it != local_sockets_.end();) {
    asio::error_code ec;
    const auto ep = it->second->local_endpoint(ec);
    // A socket whose endpoint cannot be read is treated like one whose address is gone.
    const bool keep = !ec && std::find(ips.begin(), ips.end(), ep.address()) != ips.end();
    if (keep) {
      locals.emplace_back(ep.address(), ep.port());
      ++it;
    } else {
      // The socket stays open until its paths have ended (CloseUnusedRetiredSockets).
      retired_sockets_.push_back(it->second);
      // erase returns the next element, so the iterator moves on without the increment used in the
      // other branch.
      it = local_sockets_.erase(it);
    }
  }
  std::vector<ExistingPath> existing;
  for (const auto& [id, p] : paths_) {
    if (id != 0) existing.push_back({id, p->LocalAddr(), p->RemoteAddr()});
  }
  // Judged against the sockets that were kept, before new ones are opened below; closing starts
  // here, while the path objects go later through HandlePathEvents.
  for (uint8_t id : path_manager_->UnavailablePaths(locals, existing)) {
    LOG_WARN("CID {:x} PathID {} local address is gone: closing", cid_, id);
    if (auto r = path_set_->ClosePath(id, true, true, now); !r) LOG_INFO("{}", r.error().message());
  }
  for (const auto& ip : ips) {
    bool known = false;
    for (const auto& l : locals) known = known || l.address == ip;
    // An address that cannot be opened has been logged and is passed over. It gets no socket, so
    // the next call with the same list tries it again.
    if (!known) (void)OpenLocalSocket(ip);
  }
  local_ips_ = ips;
  // Sockets that no path was using can go right away; the others wait until HandlePathEvents
  // erases their last path.
  CloseUnusedRetiredSockets();
}

void Session::CloseUnusedRetiredSockets() {
  std::erase_if(retired_sockets_, [this](const std::shared_ptr<asio::ip::udp::socket>& sock) {
    for (auto& [id, p] : paths_) {
      // Compared by object identity, not by address text: one path that still uses this very
      // socket is enough to keep it in the list.
      if (&p->Conn().Socket() == sock.get()) return false;
    }
    asio::error_code ec;
    // Closing cancels a receive still pending on the socket. The receive coroutine has its own
    // shared pointer, so the socket object outlives its removal from the list if need be.
    sock->close(ec);
    return true;
  });
}

}  // namespace rodudo
