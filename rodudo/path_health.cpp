#include "rodudo/path_health.h"

#include <algorithm>

#include "common/log.h"

namespace rodudo {

using common::Duration;
using common::TimePoint;
using namespace std::chrono_literals;

uint16_t PathPinger::SendPing(TimePoint now) {
  const uint16_t seq = sequence_;
  awaiting_[seq] = now;
  ++sequence_;  // wraps from 65535 to 0
  return seq;
}

PathPinger::Reply PathPinger::OnReply(uint16_t seq, TimePoint now, Duration srtt,
                                      Duration max_rtt_disable_aggregation) {
  const auto it = awaiting_.find(seq);
  if (it == awaiting_.end()) return {};
  const TimePoint sent = it->second;
  awaiting_.erase(it);
  Reply r;
  r.rtt = now - sent;
  const Duration allowance =
      std::max(srtt != Duration::zero() ? srtt + 50ms : Duration(500ms), max_rtt_disable_aggregation);
  if (now < sent + allowance) {
    r.outcome = Outcome::kInTime;
    ring_[cont_ok_ % kPingRingSize] = {seq, true};
    newest_ = seq;
    min_rtt_ = std::min(min_rtt_, r.rtt);
    ++total_ok_;
    ++cont_ok_;
    check_pos_ = cont_ok_ % kPingRingSize;
  } else {
    r.outcome = Outcome::kLate;
    ring_.fill({});
    cont_ok_ = 0;
    check_pos_ = 0;
  }
  return r;
}

bool PathPinger::CheckIfPathOk() {
  // Empty slots first, then the answered numbers from oldest to newest in sequence space: the
  // distance back from the newest answered number decides, not the raw 16-bit value.
  const uint16_t newest = newest_;
  std::sort(ring_.begin(), ring_.end(), [newest](const Slot& a, const Slot& b) {
    if (a.set != b.set) return !a.set;
    return static_cast<uint16_t>(newest - a.seq) > static_cast<uint16_t>(newest - b.seq);
  });
  size_t pos = check_pos_ % kPingRingSize;
  const Slot first = ring_[pos];
  if (!first.set) return false;
  uint16_t prev = first.seq;
  for (size_t i = 1; i < kPingRunLength; ++i) {
    pos = (pos + 1) % kPingRingSize;
    const Slot& s = ring_[pos];
    if (!s.set || s.seq != static_cast<uint16_t>(prev + 1)) return false;
    prev = s.seq;
  }
  return true;
}

void PathPinger::Sweep(TimePoint now) {
  std::erase_if(awaiting_, [now](const auto& kv) { return kv.second + kPingExpiry < now; });
}

void PathPinger::Reset() {
  min_rtt_ = kPingResetMinRtt;
  ring_.fill({});
  cont_ok_ = 0;
  check_pos_ = 0;
}

namespace health {

Duration FailedWait(const HealthRecord& h) {
  Duration wait = h.params.MinWaitingWhenPathFailed;
  if (h.is_high_loss_rate && h.params.LossRate > 0) wait = std::max(wait, h.params.MaxWaitingWhenPathFailed);
  return wait;
}

void HandlePing(HealthSession& s, HealthPath& p, const wire::PingFrame& f, TimePoint now) {
  if (f.Code == wire::PingFrame::kProbeRequest) {
    s.ReplyPing(p, f.SeqID);
    return;
  }
  if (f.Code != wire::PingFrame::kProbeReply) {
    LOG_ERROR("PathID {} receive ping with unkonw code {}", p.ID(), f.Code);
    return;
  }
  HealthRecord& h = p.Health();
  const PathPinger::Reply r =
      h.pinger.OnReply(f.SeqID, now, p.Rtt().SmoothedRTT(), h.params.MaxRttDisableAggregation);
  if (r.outcome == PathPinger::Outcome::kNotAwaited) return;
  if (r.outcome == PathPinger::Outcome::kInTime) p.Rtt().UpdateRTT(r.rtt, Duration::zero(), now);

  const int32_t st = static_cast<int32_t>(p.State());
  if (st > 0 && st < 100 && now > h.potentially_failed_time + FailedWait(h) && h.pinger.CheckIfPathOk()) {
    RecoverByPings(s, p, now);
  }
  if (p.State() == HealthState::kCandidate && h.pinger.TotalOk() >= kPingsBeforeEnable &&
      s.CheckPathNeedEnable(p)) {
    LOG_WARN("CID {:x} Signal Enable PathID {} ifName:{} state:{}", s.ConnectionID(), p.ID(), p.IfName(),
             static_cast<int32_t>(p.State()));
    if (!s.PostEnable(p)) LOG_INFO("CID {:x} PathID {} enable queue full", s.ConnectionID(), p.ID());
  }
}

namespace {
// The common part of T7 and T8. The in-flight data goes to the other paths first: the records are
// emptied only after their frames are queued on the session.
void BackToOk(HealthSession& s, HealthPath& p, std::string_view source, bool hook) {
  HealthRecord& h = p.Health();
  p.SetState(HealthState::kOk);
  h.is_high_loss_rate = false;
  p.ResetLossRateStats();
  s.Report(p, source, "potentiallyOK", hook);
  s.LogCandidatePaths(p);
  p.Rtt().OnConnectionMigration();
  s.Reinject(p);
  h.pinger.Reset();
}
}  // namespace

void RecoverByPings(HealthSession& s, HealthPath& p, TimePoint /*now*/) {
  BackToOk(s, p, "PING", true);
  s.SchedulePathsFrame();
}

void RestoreByPeer(HealthSession& s, HealthPath& p, TimePoint /*now*/) { BackToOk(s, p, "Received", false); }

bool OnRTO(HealthSession& s, HealthPath& p, TimePoint last_retransmittable_send, TimePoint now) {
  // Redundant paths fail like any other: a lost one left in use keeps being chosen and keeps its
  // share of every redundant write pending.
  if (p.ID() == 0) return false;
  HealthRecord& h = p.Health();
  if (!(h.last_network_activity_time < last_retransmittable_send) ||
      !(h.last_network_activity_time < p.LossAlarmTime()))
    return false;
  if (p.State() != HealthState::kOk || !s.IsCandidatePathExist(p)) return false;
  h.potentially_failed_time = now;
  p.SetState(HealthState::kPotentiallyFailed);
  s.Report(p, "RTO", "potentiallyFailed", true);
  s.LogCandidatePaths(p);
  h.pinger.Reset();
  s.SendPing(p);
  s.SchedulePathsFrame();
  return true;
}

void StopSendingPackets(HealthSession& s, HealthPath& p, TimePoint now) {
  if (p.State() != HealthState::kOk) return;
  s.Report(p, "Actively", "potentiallyFailed", true);
  SetPotentiallyFailed(p, now);
  s.LogCandidatePaths(p);
  s.SchedulePathsFrame();
  s.Reinject(p);
  p.Health().pinger.Reset();
}

void SetHighLossRate(HealthPath& p, TimePoint now) {
  HealthRecord& h = p.Health();
  h.is_high_loss_rate = true;
  h.potentially_failed_time = now;
  p.SetState(HealthState::kHighLossRate);
  p.ResetLossRateStats();
}

void SetPotentiallyFailed(HealthPath& p, TimePoint now) {
  p.Health().potentially_failed_time = now;
  p.SetState(HealthState::kPotentiallyFailed);
}

Duration AlarmDelay(const congestion::RTTStats& rtt) {
  const double ns = static_cast<double>(rtt.MeanDeviation().count()) +
                    (1.0 + rtt.TimeReorderingFraction()) * static_cast<double>(rtt.SmoothedRTT().count());
  Duration delay(static_cast<int64_t>(ns));
  delay = std::max(delay, rtt.MinDelayUntilLost());
  return std::min(delay, rtt.MaxDelayUntilFailed());
}

bool MaybeAlarm(HealthPath& p, TimePoint now) {
  HealthRecord& h = p.Health();
  const TimePoint last_send = p.LastDatagramSendTime();
  if (!p.HasSentPackets()) h.last_network_activity_time = now;
  if (!(h.last_network_activity_time + p.Rtt().MinDelayUntilLost() < last_send)) return false;
  return h.last_network_activity_time + AlarmDelay(p.Rtt()) < last_send;
}

void NoteSend(HealthPath& p, TimePoint now) {
  HealthRecord& h = p.Health();
  if (!p.HasSentPackets() && h.last_network_activity_time < now) h.last_network_activity_time = now;
}

bool MaybeStreamAlarm(HealthPath& p, TimePoint now) {
  if (p.ID() == 0) return false;
  HealthRecord& h = p.Health();
  // The silence starts at the oldest packet out and restarts only with an answer from the peer.
  // Packets declared lost meanwhile do not restart it: a path that was never acknowledged judges
  // its packets by age alone, so one is lost and sent again well inside the alarm delay, and the
  // oldest packet out stays forever young while the path answers nothing.
  if (common::IsZero(h.unanswered_since) || h.last_network_activity_time >= h.unanswered_since) {
    h.unanswered_since = p.OldestRetransmittableSendTime();
  }
  if (common::IsZero(h.unanswered_since)) return false;
  // Two waits. The oldest unanswered packet is overdue by the alarm delay: a path that starts
  // sending after a pause is not suspected before its answers can arrive. And the path has been
  // quiet for the minimum delay until lost: a working path answers every few milliseconds while
  // packets are out, however far a queue has swollen its RTT, so this wait does not grow with it.
  const congestion::RTTStats& rtt = p.Rtt();
  return h.unanswered_since + AlarmDelay(rtt) < now && h.last_network_activity_time + rtt.MinDelayUntilLost() < now;
}

void MaybeStopSendingPackets(HealthSession& s, HealthPath& p, TimePoint now) {
  HealthRecord& h = p.Health();
  h.latest_loss_rate = p.CalcLossRate();
  if (!s.IsCandidatePathExist(p)) return;
  if (MaybeAlarm(p, now)) {
    s.Report(p, "MaybeAlarm", "potentiallyFailed", true);
    s.OfferStopPath(p);
    return;
  }
  if (!h.check_latest_rtt) return;
  const congestion::RTTStats& rtt = p.Rtt();
  const Duration srtt = rtt.LatestSmoothedRTT();
  const Duration rec = rtt.LatestRecordRTT();
  const auto scaled = [](double f, Duration d) {
    return Duration(static_cast<int64_t>(f * static_cast<double>(d.count())));
  };
  if (srtt > h.params.MaxRttThreshold && rec > Duration::zero() &&
      (srtt > scaled(h.params.MinRttFactor, rtt.CongestionMinRTT()) ||
       srtt > scaled(h.params.LatestRttFactor, rec))) {
    s.Report(p, "CheckLatestRTT", "potentiallyFailed", true);
    s.OfferStopPath(p);
  }
}

void MaybeStopSilentPath(HealthSession& s, HealthPath& p, TimePoint now) {
  if (p.State() != HealthState::kOk || !MaybeStreamAlarm(p, now) || !s.IsCandidatePathExist(p)) return;
  s.Report(p, "StreamAlarm", "potentiallyFailed", true);
  s.OfferStopPath(p);
}

void ResetLossRateStats(HealthPath& p, TimePoint now) {
  HealthRecord& h = p.Health();
  if (now - h.last_reset_loss_rate_stats_time >= h.params.MinWaitingWhenPathFailed) {
    p.ResetLossRateStats();
    h.last_reset_loss_rate_stats_time = now;
  }
}

void SweepPing(HealthSession& s, HealthPath& p, const SweepOptions& o, TimePoint now) {
  HealthRecord& h = p.Health();
  if (o.recreate_sockets) {
    const Duration interval = o.recreate_interval > Duration::zero() ? o.recreate_interval : Duration(300s);
    if (p.State() == HealthState::kPotentiallyFailed) {
      if (now > h.potentially_failed_time + interval && now > h.last_reconnect_time + interval) {
        h.last_reconnect_time = now;
        s.RecreateSocket(p);
      }
    } else if (p.State() == HealthState::kCandidate) {
      if (s.IsFirstOfUnselectedGroup(p) && now > h.last_reconnect_time + interval) {
        h.last_reconnect_time = now;
        s.RecreateSocket(p);
      }
    }
  }
  h.pinger.Sweep(now);
}

bool IsCandidatePathExist(uint8_t self, const std::vector<std::pair<uint8_t, HealthState>>& enabled) {
  if (enabled.size() <= 2) return false;
  return std::any_of(enabled.begin(), enabled.end(), [self](const auto& e) {
    return e.first != self && e.first != 0 && e.second == HealthState::kOk;
  });
}

RemoteVerdict ClassifyRemoteRTT(Duration remote_rtt) {
  if (remote_rtt < 600s) return RemoteVerdict::kUsable;
  if (remote_rtt <= 1800s) return RemoteVerdict::kHighLoss;
  return RemoteVerdict::kFailed;
}

}  // namespace health

void ReportQueue::ReportTelvane(const std::string& line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= capacity_) {
    ++dropped_;
    return;
  }
  lines_.push_back(line);
}

std::deque<std::string> ReportQueue::Take(size_t max) {
  std::lock_guard lock(mu_);
  std::deque<std::string> out;
  while (!lines_.empty() && out.size() < max) {
    out.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
  return out;
}

uint64_t ReportQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t ReportQueue::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace rodudo
