/*
 * Runs one network path of a session: its send queue, timers, RTT figures and the handlers for
 * sent and received packets. Run is the path's loop; it sleeps until a timer expires or another
 * method cancels its wake timer, and offers expiries to the session. Received packets enter
 * through HandlePacket, which updates the path's state before the session handles the frames. The
 * sending side asks the *Allowed methods first, and these weigh the queue, pacing, outstanding
 * packets and path state. The flags shared between Run and the other methods are plain members, so
 * they rely on not being touched in parallel.
 */
#include "rodudo/path.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <ctime>

#include "common/log.h"
#include "common/text.h"
#include "rodudo/ackhandler/packet.h"
#include "rodudo/qerr/errorcodes.h"

// g++ 12 reports the coroutine frames' sized operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace rodudo {
namespace {

// Makes a cancelled wait return its error code instead of throwing, since cancelling is the normal
// way to wake the loops here.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// 20 bytes of IPv4 header plus 8 of UDP, added to the received sizes.
constexpr uint64_t kIpUdpHeaderBytes = 28;

}  // namespace

// The send queue's owner: write errors and tx bytes go to the path's session side.
class Path::QueueOwner final : public SendQueueOwner {
 public:
  explicit QueueOwner(Path& p) : path_(p) {}
  void OnWriteError(const common::Error& e) override {
    LOG_INFO("CID {:x} PathID {} write error: {}", path_.session_.ConnectionID(), path_.ID(), e.message());
    ++write_errors;
    path_.session_.OnWriteError(path_, e);
  }
  void AddTxBytes(uint64_t b) override { tx_bytes += b; }
  uint64_t tx_bytes = 0;
  uint64_t write_errors = 0;

 private:
  Path& path_;
};

uint64_t Path::TxBytes() const { return queue_owner_->tx_bytes; }

// A non-empty environment value overrides the configured name. The olia flag looks at both names:
// configured "olia" with "cubic" from the environment gives the name "cubic" and olia true.
ControllerChoice ChooseController(uint64_t conn_id, const PathOptions& o) {
  ControllerChoice c;
  c.name = o.congestion_control;
  if (o.env_congestion_control && !o.env_congestion_control->empty()) c.name = *o.env_congestion_control;
  if (c.name.empty()) {
    c.log = fmt::format("CID {:x} PathID {} use default(bbr) congestion control, outerGain:{:.2f}", conn_id, o.path_id,
                        o.outer_gain);
  } else if (c.name == "none") {
    c.log = fmt::format("CID {:x} PathID {} disable congestion control, outerGain:{:.2f}", conn_id, o.path_id,
                        o.outer_gain);
  } else {
    c.log = fmt::format("CID {:x} PathID {} use {} congestion control, outerGain:{:.2f}", conn_id, o.path_id, c.name,
                        o.outer_gain);
  }
  c.olia = o.congestion_control == "olia" || c.name == "olia";
  return c;
}

// Up to 3 packets sent the rate is 0, which also rules out a division by zero: 3 lost of 3 gives
// 0, while 5 lost of 200 gives 0.025.
double CalcLossRate(uint64_t sent, uint64_t lost) {
  if (sent <= 3 || lost == 0) return 0;
  return static_cast<double>(lost) / static_cast<double>(sent);
}

// The time point is counted on `clock`, so its distance from that clock's now is added to the wall
// time. A point 1.5 s ago, printed at 12:00:10.000, reads 12:00:08.500 in local time. A zero point
// prints as all zeros.
std::string FormatClockTime(common::TimePoint t, const common::Clock& clock) {
  if (common::IsZero(t)) return "00:00:00.000";
  const int64_t wall_ns = common::WallNowNanos() + (t - clock.Now()).count();
  const time_t secs = static_cast<time_t>(wall_ns / 1000000000);
  const int64_t ms = (wall_ns % 1000000000) / 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The initialisers read options_, never the moved-from parameter. Path 0 starts usable; every
// other path starts as a candidate.
Path::Path(asio::any_io_executor executor, PathOptions options, UdpConn& conn, PathSession& session,
           PathHealth& health, const common::Clock& clock, common::RandomSource& random,
           std::shared_ptr<congestion::SendAlgorithm> olia)
    : options_(std::move(options)),
      conn_(conn),
      session_(session),
      health_(health),
      clock_(clock),
      controller_(ChooseController(session.ConnectionID(), options_)),
      queue_owner_(std::make_unique<QueueOwner>(*this)),
      send_queue_(conn_, *queue_owner_),
      timer_(executor, clock),
      path_timer_(timer_, clock),
      wake_(executor),
      closed_(executor),
      state_(static_cast<int32_t>(options_.path_id == 0 ? PathState::kOk : PathState::kCandidate)),
      last_activity_(clock.Now()) {
  rtt_.SetLatestRecordRTT(std::chrono::seconds(60));
  rtt_.SetCongestionMinRTT(std::chrono::seconds(60));
  rtt_.SetLatestRTTSampleInterval(options_.latest_rtt_sample_interval);
  // A configured value above zero wins; zero or less means the negotiated one. With config 0 and
  // 200 ms negotiated, 200 ms is set.
  const auto pick = [](auto config, auto negotiated) { return config > decltype(config){} ? config : negotiated; };
  rtt_.SetMinDelayUntilLost(pick(options_.config_min_delay_until_lost, options_.negotiated_min_delay_until_lost));
  rtt_.SetMaxDelayUntilFailed(pick(options_.config_max_delay_until_failed, options_.negotiated_max_delay_until_failed));
  rtt_.SetTimeReorderingFraction(
      pick(options_.config_time_reordering_fraction, options_.negotiated_time_reordering_fraction));
  LOG_INFO("{}", controller_.log);
  // Builds a sender of its own only when the caller passed none and a shared sender group exists
  // to join.
  if (controller_.olia && !olia && options_.olia_senders) {
    olia = congestion::NewController(congestion::ControllerKind::kOlia, {.rtt_stats = &rtt_,
                                                                         .outer_gain = options_.outer_gain,
                                                                         .olia_senders = options_.olia_senders,
                                                                         .path_id = options_.path_id});
  }
  // The callback captures this object, so the Path must stay at its address while the handler
  // lives.
  sent_ = ackhandler::NewSentPacketHandler(
      rtt_, controller_.olia ? olia : nullptr, controller_.name, options_.outer_gain,
      [this](common::TimePoint last, uint32_t count) { return health_.OnRTO(*this, last, count); }, random,
      options_.max_tracked_packets);
  sent_->DisableReinject(options_.disable_reinject);
  settings_log_ = fmt::format(
      "CID {:x} PathID {} maxDelayUntilFailed:{} minDelayUntilLost:{} timeReorderingFraction:{} disableReinject:{} "
      "disablePacing:{} (config:{}, handshake:{})",
      session.ConnectionID(), options_.path_id, common::FormatDuration(rtt_.MaxDelayUntilFailed()),
      common::FormatDuration(rtt_.MinDelayUntilLost()), rtt_.TimeReorderingFraction(), options_.disable_reinject,
      options_.disable_pacing, options_.config_disable_pacing, options_.negotiated_disable_pacing);
  LOG_INFO("{}", settings_log_);
  received_ = ackhandler::NewReceivedPacketHandler(rtt_);
  // Neither timer is meant to expire: they serve as signals, and cancelling one wakes whoever
  // waits on it.
  wake_.expires_at(asio::steady_timer::time_point::max());
  closed_.expires_at(asio::steady_timer::time_point::max());
}

// Defined here because QueueOwner is a complete type only in this file, which deleting it
// requires.
Path::~Path() = default;

// Only raises the flag and wakes Run, which does the actual closing. The result is true for the
// first request alone. If Run is not waiting, the cancel does nothing and the loop condition picks
// up the flag.
bool Path::RequestClose() {
  if (close_requested_) return false;
  close_requested_ = true;
  wake_.cancel();
  return true;
}

void Path::SignalSentPacket() {
  // A wake-up would only re-arm the path timer for the new packet: while Run waits and no expiry
  // waits for it to take (re-arming would discard that one), re-arm it here instead of waking the
  // loop once per packet sent. The loop, had it woken, would have cleared the signal again.
  if (run_waiting_ && !close_requested_ && !timer_.Expired()) {
    MaybeResetTimer();
    return;
  }
  // Reached when Run is not waiting, is about to close, or has an expiry still to take. Run reads
  // the flag after its wait and clears it before the next one.
  sent_signal_ = true;
  wake_.cancel();
}

// Loops until a close is requested, then shuts down in a fixed order: timer stopped, send queue
// closed, path marked not open, session told, and last the WaitClosed callers released.
asio::awaitable<void> Path::Run() {
  using namespace asio::experimental::awaitable_operators;
  asio::co_spawn(wake_.get_executor(), send_queue_.Run(), asio::detached);
  LOG_WARN("CID {:x} Start run PathID {}, ifName:{}", session_.ConnectionID(), ID(), IfName());
  while (!close_requested_) {
    MaybeResetTimer();
    // The timer has just been re-armed with everything sent so far, so older signals are spent.
    // Nothing suspends between here and the wait.
    sent_signal_ = false;
    run_waiting_ = true;
    // Ends with whichever wait finishes first and cancels the other. The operator waits for a
    // success, and a cancelled wait counts as one only because kAsTuple keeps it from throwing.
    co_await (timer_.AsyncWait(kAsTuple) || wake_.async_wait(kAsTuple));
    run_waiting_ = false;
    if (close_requested_) break;
    if (timer_.TryReceive()) {
      path_timer_.SetRead();
      // An expiry counts as dropped only when the session refused it and no sent-packet signal
      // came in during the wait.
      ++timer_cnt_;
      // Offer the path to the session, or let a pending sent-packet signal start the next pass.
      if (!session_.OfferPathTimer(*this) && !sent_signal_) ++dropped_timer_events_;
    }
  }
  path_timer_.Stop();
  LOG_WARN("CID {:x} Close PathID {} ifName:{}", session_.ConnectionID(), ID(), IfName());
  co_await send_queue_.Close();
  // Cleared only after the queue has closed, so HandlePacket still takes packets while that close
  // is in progress.
  open_ = false;
  if (!session_.Closed() && !session_.OfferCleanPath(*this))
    LOG_WARN("CID {:x} PathID {} ifName {} Send cleanPath signal failed", session_.ConnectionID(), ID(), IfName());
  // Set before the cancel, because woken waiters check it again and would otherwise go back to
  // sleep.
  ended_ = true;
  closed_.cancel();
  LOG_WARN("CID {:x} Close PathID {} ifName:{} done", session_.ConnectionID(), ID(), IfName());
}

// Returns at once if Run has already ended. The loop guards against wake-ups that come for another
// reason.
asio::awaitable<void> Path::WaitClosed() {
  while (!ended_) co_await closed_.async_wait(kAsTuple);
}

// A packet for a path that is no longer open is dropped without an error.
common::Result<void> Path::HandlePacket(const PathPacket& p) {
  if (!Open()) return {};
  auto unpacked = session_.Unpack(p);
  // Must return before the address update below, so that a packet that did not decrypt cannot
  // redirect the path. A packet that opened but held a bad frame still moves the address, and its
  // error is returned afterwards.
  if (!unpacked && qerr::ToQuicError(unpacked.error()).Code() == qerr::DecryptionFailure) return common::Fail(unpacked.error());
  if (!(p.remote == conn_.RemoteAddr())) {
    LOG_INFO("CID {:x} PathID {} update remote addr from {} to {}", session_.ConnectionID(), ID(),
             conn_.RemoteAddr().ToString(), p.remote.ToString());
    conn_.SetCurrentRemoteAddr(p.remote);
  }
  if (!unpacked) return common::Fail(unpacked.error());
  const protocol::PacketNumber pn = p.header.PacketNumber;
  // The last number can go down when packets arrive out of order; the largest only rises. After 7,
  // 9, 8 they are 8 and 9.
  last_rcvd_pn_ = pn;
  if (pn > largest_rcvd_pn_) largest_rcvd_pn_ = pn;
  auto& frames = unpacked->frames;
  if (ackhandler::ShouldUpdateRcvTime(frames) && !common::IsZero(p.rcv_time)) {
    last_activity_ = p.rcv_time;
    sent_->ResetLatestReinject();
  }
  // The size on the wire: 1200 bytes of payload behind a 20-byte header count as 1248.
  const uint64_t size = p.data.size() + p.header_bytes.size() + kIpUdpHeaderBytes;
  if (const auto [track, kind] = ackhandler::ShouldTrackFrame(frames); track) {
    const bool eliciting = ackhandler::HasRetransmittableFrames(frames);
    // Runs before the frames are handled, so an error here keeps them from reaching the session.
    if (auto r = received_->ReceivedPacket(pn, size, eliciting, kind, p.rcv_time); !r) return r;
  } else {
    received_->ReceivedDatagramPacket(size, kind);
  }
  return session_.HandleFrames(*this, frames);
}

// Only a path in state kOk sends an ACK; it then also checks for losses and lets the health side
// react. Path 0 stays silent while more than one path is enabled, as does a closing path or a
// candidate whose group has another path selected. What remains sends a PING instead.
void Path::SendAckFrame() {
  if (ID() == 0 && session_.EnabledPathCount() > 1) return;
  const PathState s = State();
  if (s == PathState::kClosing) return;
  if (s == PathState::kCandidate && session_.GroupHasOtherSelected(*this)) return;
  if (s == PathState::kOk) {
    MaybeSendAckFrame();
    sent_->DetectLostPackets(clock_.Now());
    health_.MaybeStopSendingPackets(*this);
    health_.ResetLossRateStats(*this);
    return;
  }
  health_.SendPing(*this);
}

void Path::MaybeSendAckFrame() {
  auto ack = GetAckFrame();
  auto wufs = session_.GetWindowUpdateFrames();
  if (!ack && wufs.empty()) return;
  // A waiting ACK goes out whatever the congestion state, and takes any window updates along.
  // Window updates alone must pass the same check as stream data.
  const bool ack_only = ack.has_value();
  if (!ack_only && !SendingStreamPacketAllowed()) return;
  // The frames have to be in the packer before PackAndSend, which builds the packet from them.
  session_.SetPackerFrames(*this, sent_->GetStopWaitingFrame(false), ack, std::move(wufs));
  const char* kind = ack_only ? "ack" : "window update";
  if (ack_only)
    ++timer_ack_cnt_;
  else
    ++timer_wuf_cnt_;
  if (auto r = session_.PackAndSend(*this, ack_only); !r)
    LOG_WARN("CID {:x} PathID {} send {} packet err: {}", session_.ConnectionID(), ID(), kind, r.error().message());
}

// One second without a crypto setup. An open path other than 0 gets the idle lifetime even before
// the handshake completes; path 0 gets it only afterwards. Otherwise the handshake timeout
// applies.
common::Duration Path::IdleTimeout() const {
  if (!session_.HasCryptoSetup()) return std::chrono::seconds(1);
  if (Open() && (ID() != 0 || session_.HandshakeComplete())) return session_.IdleConnectionStateLifetime();
  return session_.HandshakeTimeout();
}

// Path 0 and candidates are never armed here. The others pass on three deadlines: idle, the ACK
// alarm and the sent-packet alarm.
void Path::MaybeResetTimer() {
  if (ID() == 0 || State() == PathState::kCandidate) return;
  path_timer_.SetTimer(last_activity_ + IdleTimeout(), received_->GetAlarmTimeout(), sent_->GetAlarmTimeout());
}

bool Path::SendingAllowed() {
  if (send_queue_.WouldBlock()) return false;
  const common::TimePoint now = clock_.Now();
  if (!options_.disable_pacing && !sent_->HasPacingBudget(now)) {
    common::TimePoint next = sent_->TimeUntilSend();
    if (common::IsZero(next)) next = kImmediateSendDeadline;
    // A path held back only by pacing leaves the session the time at which it may send again.
    session_.LowerPacingDeadline(next);
    return false;
  }
  if (!Open()) return false;
  return sent_->SendingAllowed(options_.redundant, allow_tracked_sent_packets);
}

bool Path::RedSendingAllowed() {
  // Compares the numeric values of PathState, so reordering its enumerators would change which
  // paths may send redundantly.
  if (static_cast<int32_t>(State()) <= static_cast<int32_t>(PathState::kPotentiallyFailed)) return false;
  return SendingStreamPacketAllowed();
}

// Leaves pacing out. Each refusal is counted, including those met through RedSendingAllowed and
// MaybeSendAckFrame.
bool Path::SendingStreamPacketAllowed() {
  if (!sent_->HasTooManyOutstanding(allow_tracked_sent_packets) && !send_queue_.WouldBlock()) return true;
  ++disallowed_;
  return false;
}

// Datagrams do not wait for outstanding packets, only for room in the queue. A refusal because the
// path is not open is not counted.
bool Path::SendingDatagramFlowAllowed() {
  if (!send_queue_.WouldBlock()) return Open();
  ++disallowed_;
  return false;
}

bool Path::InternalSendingAllowed(bool alarm_test, size_t usable_paths) {
  if (!alarm_test) return SendingAllowed();
  // MaybeAlarm stands first so that it runs even with a single usable path. The stop is offered
  // only when another path remains to carry the traffic.
  if (health_.MaybeAlarm(*this) && usable_paths > 1) {
    session_.OfferStopPath(*this);
    return false;
  }
  return !sent_->HasTooManyOutstanding(allow_tracked_sent_packets);
}

// The path's ID is filled in here, after the receive handler has built the frame.
std::optional<wire::AckFrame> Path::GetAckFrame() {
  auto f = received_->GetAckFrame(clock_.Now());
  if (f) f->PathID = ID();
  return f;
}

std::optional<wire::ClosePathFrame> Path::GetClosePathFrame() const {
  auto f = received_->GetClosePathFrame();
  if (f) f->PathID = ID();
  return f;
}

double Path::CalcLossRate() const {
  auto [sent, lost] = sent_->GetLossRateStats();
  // The qualifier is needed: inside the class the bare name finds this member, which takes no
  // arguments, and hides the free function.
  return rodudo::CalcLossRate(sent, lost);
}

std::string Path::DumpPathInfo(const std::string& source, const std::string& event, bool sending_allowed) const {
  using common::FormatDuration;
  const auto d = sent_->GetDebugStatistics();
  auto [sent, lost] = sent_->GetLossRateStats();
  auto [loss1, loss2] = sent_->GetLossTime();
  const auto T = [&](common::TimePoint t) { return FormatClockTime(t, clock_); };
  // Arguments are matched to the placeholders by position, so the two must change together. The
  // loss rate is the stored latest value, while the counts beside it are read now and may not
  // agree with it; they print as lost/sent, such as 5/200.
  return fmt::format(
      "***WARNING***: CID {:x} PathID {} ifName:{} CheckLatestRTT:{} Redundant:{} ({}-{}) {} {}; history {} tlp {} "
      "rto {} reinject {}/{} alarm {} allowSending {} lossRate:{:.4f}({}/{}) pingContOk {}; SRTT {} LatestSRTT {} "
      "LatestRTT {} LatestRecordRTT {} CongestionMinRTT {} MdevRTT {}; LastTimer {} LastAckTime {} LossAlarm[{} {}] "
      "TlpAlarm {} Alarm {} LastActive {} LastSend {} LastDatagramSend {}; LastRetransmittableSend {}; elapse {}",
      session_.ConnectionID(), ID(), IfName(), options_.check_latest_rtt, options_.redundant,
      conn_.LocalAddr().ToString(), conn_.RemoteAddr().ToString(), source, event, d.HistoryPackets, d.TlpCount,
      d.RtoCount, d.LatestReinject, d.ReinjectPackets, on_alarm_cnt, sending_allowed, latest_loss_rate, lost, sent,
      health_.ContOkCnt(*this), FormatDuration(rtt_.SmoothedRTT()), FormatDuration(rtt_.LatestSmoothedRTT()),
      FormatDuration(rtt_.LatestRTT()), FormatDuration(rtt_.LatestRecordRTT()), FormatDuration(rtt_.CongestionMinRTT()),
      FormatDuration(rtt_.MeanDeviation()), T(path_timer_.Last()), T(sent_->GetLastAckTime()), T(loss1), T(loss2),
      T(sent_->GetTlpAlarmTimeout()), T(sent_->GetAlarmTimeout()), T(last_activity_), T(sent_->GetLastSendTime()),
      T(sent_->GetLastDatagramSendTime()), T(sent_->GetLastRetransmittablePacketSendTime()),
      FormatDuration(clock_.Now() - last_activity_));
}

}  // namespace rodudo
