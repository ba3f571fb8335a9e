/*
 * Follows each probe from its identifier to a reply or a loss, with one record per canonical
 * address. GenerateMsgID hands out the identifier, WriteMsgHandler stores the sent probe in the
 * address's history, and HandleReply, the loss check or the history limit later takes it out.
 * Results leave in two ways: RTTStats through the subjects while mu_ is held, and MetricOutput
 * lists through Emit once it is released. normal_start_id_ decides which ordinary probes are
 * reported, while results of t2_addr_ take a separate path.
 */
#include "mpcore/speedtest/msg_handler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/log.h"
#include "common/text.h"

namespace mpcore::speedtest {
namespace {

int64_t UnixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A full queue refuses the newest event and keeps the older ones: with 8 slots and no reader, the
// ninth event only raises dropped_.
void ConcreteObserver::Update(const RTTStats& event) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= slots_) {
    ++dropped_;
    return;
  }
  queue_.push_back(event);
  cv_.notify_one();
}

std::optional<RTTStats> ConcreteObserver::WaitPop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return woken_ || !queue_.empty(); });
  // Testing the queue rather than woken_ lets events queued before Wake still be drained; after
  // Wake, nullopt comes only once the queue is empty.
  if (queue_.empty()) return std::nullopt;
  RTTStats e = queue_.front();
  queue_.pop_front();
  return e;
}

void ConcreteObserver::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

std::optional<RTTStats> ConcreteObserver::TryPop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  RTTStats e = queue_.front();
  queue_.pop_front();
  return e;
}

size_t ConcreteObserver::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void ConcreteSubject::Attach(std::shared_ptr<Observer> o) {
  std::unique_lock lock(mu_);
  const std::string name = o->Name();
  observers_.try_emplace(name, std::move(o));
}

void ConcreteSubject::Detach(const std::string& name) {
  std::unique_lock lock(mu_);
  observers_.erase(name);
}

// Observers are updated under the shared lock, so Detach waits for a running Notify to finish. An
// Update must therefore not attach to or detach from the same subject.
void ConcreteSubject::Notify(const RTTStats& event) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, o] : observers_) o->Update(event);
}

// The text is the key of records_, so different spellings of one address have to end up equal. The
// host goes through inet_pton and inet_ntop and the port through an integer, which turns port
// "0443" into "443". A host name, or a port that is not a whole number up to 65535, leaves the
// text unchanged.
std::string MsgHandler::Canonical(std::string_view addr) {
  auto hp = common::SplitHostPort(addr);
  if (!hp) return std::string(addr);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return std::string(addr);
  in_addr a4;
  in6_addr a6;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (::inet_pton(AF_INET, hp->host.c_str(), &a4) == 1) {
    ::inet_ntop(AF_INET, &a4, buf, sizeof(buf));
  } else if (::inet_pton(AF_INET6, hp->host.c_str(), &a6) == 1) {
    ::inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
  } else {
    return std::string(addr);
  }
  return common::JoinHostPort(buf, std::to_string(port));
}

MsgHandler::MsgHandler(ConnInfo conn, const config::MsgCheckConfig& check, MetricOutputSink* sink, HandlerLimits limits)
    : conn_(std::move(conn)), check_(check), sink_(sink), limits_(limits) {}

MsgHandler::Record MsgHandler::NewRecord() const {
  Record r;
  // The median window's size comes from the handler's limits, so records must be built here rather
  // than default-constructed.
  r.stats.Total.median = checker::Median(limits_.bounds.median_samples);
  return r;
}

MsgHandler::Record& MsgHandler::RecordOf(const std::string& addr) {
  auto it = records_.find(addr);
  if (it == records_.end()) {
    LOG_INFO("[Metric] Conn {} {} Add probe addr:{} handler", conn_.local_addr, conn_.name, addr);
    it = records_.emplace(addr, NewRecord()).first;
  }
  return it->second;
}

void MsgHandler::SetProbeAddrs(const std::vector<std::string>& addrs) {
  std::lock_guard lock(mu_);
  // The second-tier record is set aside before the clear and put back, so its identifiers and
  // pending probes carry on. If its address is also in `addrs`, RecordOf finds the kept record and
  // does not start it afresh.
  std::optional<Record> t2;
  if (!t2_addr_.empty()) {
    if (auto it = records_.find(t2_addr_); it != records_.end()) t2 = std::move(it->second);
  }
  records_.clear();
  if (t2) records_.emplace(t2_addr_, std::move(*t2));
  // New records count from 1, so their probes feed only the statistics until
  // SetNormalProbeStartMsgID lowers this threshold or the count reaches it.
  normal_start_id_ = 10000;
  for (const auto& a : addrs) RecordOf(Canonical(a));
}

void MsgHandler::SetT2AccProbeAddr(const std::string& addr) {
  std::lock_guard lock(mu_);
  t2_addr_ = Canonical(addr);
  if (!records_.count(t2_addr_)) {
    LOG_INFO("[Metric] Conn {} {} Add T2Acc probe addr:{} handler", conn_.local_addr, conn_.name, t2_addr_);
    records_.emplace(t2_addr_, NewRecord());
  }
}

void MsgHandler::SetNormalProbeStartMsgID(const std::string& addr) {
  std::lock_guard lock(mu_);
  // Probes of this address already numbered stay below the threshold: if 1 to 3 are used, it
  // becomes 4.
  normal_start_id_ = RecordOf(Canonical(addr)).next_id;
}

// An unknown address gets a record here, whereas WriteMsgHandler ignores one.
uint64_t MsgHandler::GenerateMsgID(const std::string& addr) {
  std::lock_guard lock(mu_);
  return RecordOf(Canonical(addr)).next_id++;
}

void MsgHandler::WriteMsgHandler(const std::string& addr_in, const SentProbe& probe, TimePoint now,
                                 const std::string& best_addr) {
  const std::string addr = Canonical(addr_in);
  std::vector<MetricOutput> outs;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(addr);
    if (it == records_.end()) return;
    Record& r = it->second;
    // At the limit the oldest pending probe leaves without a loss event, and a later reply to it
    // matches nothing.
    if (r.history.size() >= limits_.max_history) r.history.pop_front();
    r.history.push_back({probe.id, probe.sent_wall, probe.sent_at, probe.t2acc});
    ++r.stats.Total.Summary.Tx;
    outs = LossCheckLocked(addr, now, Canonical(best_addr));
  }
  Emit(outs);
}

void MsgHandler::OnMsgSentCheck(const std::string& addr, TimePoint now, const std::string& best_addr) {
  std::vector<MetricOutput> outs;
  {
    std::lock_guard lock(mu_);
    outs = LossCheckLocked(Canonical(addr), now, Canonical(best_addr));
  }
  Emit(outs);
}

// Needs mu_ held and both addresses in canonical form, because they are compared as text. The
// outputs are returned rather than sent so that the caller can emit them after unlocking.
std::vector<MetricOutput> MsgHandler::LossCheckLocked(const std::string& addr, TimePoint now, const std::string& best) {
  std::vector<MetricOutput> outs;
  auto it = records_.find(addr);
  if (it == records_.end()) {
    LOG_DEBUG("[Metric] {} is nil", addr);
    return outs;
  }
  const Duration limit = check_.DetectTimeout - std::chrono::milliseconds(5);
  auto& h = it->second.history;
  for (auto e = h.begin(); e != h.end();) {
    // With a DetectTimeout of 1000 ms the limit is 995 ms: a probe exactly 995 ms old stays, one
    // of 996 ms is lost.
    if (now - e->sent_at <= limit) {
      ++e;
      continue;
    }
    const RTTStats lost{conn_.mode, conn_.name, check_.DetectTimeout, true};
    // A probe that is below the threshold, or whose address is neither the best nor the
    // second-tier one, is erased without a report. Its Tx was counted at sending and Rx stays as
    // it was.
    if (addr == best && e->id >= normal_start_id_ && addr != t2_addr_) {
      notifier_.Notify(lost);
      outs.push_back(Output(e->sent_wall, addr, "", 60000, false));
    }
    if (addr == t2_addr_) {
      t2_notifier_.Notify(lost);
      outs.push_back(Output(e->sent_wall, addr, "", 60000, true));
    }
    e = h.erase(e);
  }
  return outs;
}

MsgHandler::ReplyOutcome MsgHandler::HandleReply(const ReceivedReply& reply, const std::string& best_in) {
  ReplyOutcome outcome;
  const std::string sender = Canonical(reply.remote_addr);
  const std::string best = Canonical(best_in);
  std::vector<MetricOutput> outs;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(sender);
    if (it == records_.end()) {
      LOG_WARN("[Metric] invalid probe addr {}, msgID {}", sender, reply.id);
      return outcome;
    }
    Record& r = it->second;
    auto e = std::find_if(r.history.begin(), r.history.end(), [&](const Pending& p) { return p.id == reply.id; });
    // Identifier and t2acc flag must both agree; a mismatch leaves the probe pending, so a proper
    // reply can still match it.
    if (e == r.history.end() || e->t2acc != reply.t2acc) {
      LOG_DEBUG("[Metric] Conn {} {} received msgId {} from {} matching no pending probe", conn_.local_addr, conn_.name,
                reply.id, sender);
      return outcome;
    }
    // Copied because the erase invalidates `e`. With the entry gone, a repeated reply finds
    // nothing to match.
    const Pending sent = *e;
    r.history.erase(e);
    const Duration rtt = reply.rcv_at - sent.sent_at;
    outcome.matched = true;
    // A reply this late still counts as matched but adds no sample and cannot change the best
    // address. With a 1000 ms timeout, a reply at 997 ms is accepted if no loss check has removed
    // the probe first.
    if (rtt >= check_.DetectTimeout) {
      LOG_INFO("[Metric] Conn {} {} received msgId {} rtt {} from {} over DetectTimeout", conn_.local_addr, conn_.name,
               reply.id, common::FormatDuration(rtt), sender);
      return outcome;
    }
    LOG_DEBUG("[Metric] Conn {} {} received msgId {} rtt {} from {}", conn_.local_addr, conn_.name, reply.id,
              common::FormatDuration(rtt), sender);
    const RTTStats sample{conn_.mode, conn_.name, rtt, false};
    // The division truncates: a count of 12,900,000 gives 12.
    const int64_t rtt_ms = rtt.count() / 1'000'000;
    if (sent.t2acc) {
      if (sender == t2_addr_) {
        t2_notifier_.Notify(sample);
        outs.push_back(Output(sent.sent_wall, sender, reply.public_addr, rtt_ms, true));
      }
    } else if (sent.id >= normal_start_id_) {
      if (sender != best) {
        LOG_INFO("[Metric] Conn  {} {} update remote addr from {} to {}", conn_.local_addr, conn_.name, best, sender);
        outcome.new_best = sender;
        // Moves the threshold past this address's earlier probes. If next_id is 10, a reply to its
        // pending probe 9 still updates the statistics but is no longer reported; the present
        // sample passed the test already and is sent.
        normal_start_id_ = r.next_id;
      }
      notifier_.Notify(sample);
      outs.push_back(Output(sent.sent_wall, sender, reply.public_addr, rtt_ms, false));
    }
    // Runs for every reply within the timeout, reported or not, which is how SelectBestProbeAddr
    // gets averages for addresses that are not the best one.
    r.stats.UpdateStats(rtt);
  }
  Emit(outs);
  return outcome;
}

std::string MsgHandler::SelectBestProbeAddr() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Duration, std::string>> candidates;
  for (const auto& [addr, r] : records_) {
    if (addr == t2_addr_) continue;
    const auto& s = r.stats.Total.Summary;
    if (s.AvgRTT > Duration(0) && s.Rx >= 3) candidates.emplace_back(s.AvgRTT, addr);
  }
  // Candidates arrive in address order and the sort is stable, so equal averages go to the address
  // whose text sorts first. With no candidate the result is an empty string.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return candidates.empty() ? std::string() : candidates.front().second;
}

std::optional<checker::MsgSummaryStats> MsgHandler::GetStats(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(Canonical(addr));
  if (it == records_.end()) return std::nullopt;
  return it->second.stats.Total.Summary;
}

std::optional<std::string> MsgHandler::MedianDump(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(Canonical(addr));
  if (it == records_.end()) return std::nullopt;
  return it->second.stats.Total.median.DumpStats();
}

size_t MsgHandler::PendingCount(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(Canonical(addr));
  return it == records_.end() ? 0 : it->second.history.size();
}

uint64_t MsgHandler::normal_probe_start_id() const {
  std::lock_guard lock(mu_);
  return normal_start_id_;
}

// For second-tier results an if_type of 2 becomes 1002 and any other value 1001; ordinary results
// keep the connection's own.
MetricOutput MsgHandler::Output(WallTime sent, const std::string& remote, const std::string& public_addr,
                                int64_t rtt_ms, bool t2) const {
  return {.AccMode = config::ModeNumber(conn_.mode),
          .ConnName = conn_.name,
          .IfType = t2 ? (conn_.if_type == 2 ? 1002 : 1001) : conn_.if_type,
          .Timestamp = UnixMs(sent),
          .LocalAddr = conn_.local_addr,
          .PublicAddr = public_addr,
          .RemoteAddr = remote,
          .Rtt = rtt_ms};
}

void MsgHandler::Emit(const std::vector<MetricOutput>& outs) {
  if (!sink_) return;
  for (const auto& o : outs) sink_->NotifyMetricOutput(o);
}

}  // namespace mpcore::speedtest
