/*
 * Turns counters and times that the caller has already gathered into debug text. ReadDebugEnv
 * decides whether there is a period at all, DebugSchedule tells when an output is due, and the
 * print functions build the strings with one DebugTime, so all times in an output share one
 * reference point. Path and session output takes the difference between the current values and a
 * snapshot, formats it, then overwrites the snapshot. PrintPathStats and LogPathStats use the same
 * snapshot types, so if both are given the same snapshots, a call to one shortens the interval the
 * other reports.
 */
#include "rodudo/path_debug.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/text.h"

namespace rodudo {

using common::Duration;
using common::FormatDuration;
using common::TimePoint;

std::optional<Duration> ParseDebugInterval(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  const double seconds = std::strtod(text, &end);
  // The whole text has to be a number: "5s" stops at the "s" and is refused. strtod also accepts
  // "inf" and "nan" without an error, which is why the finite check is needed.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(seconds)) return std::nullopt;
  const double ms = seconds * 1000.0;
  // The upper bound also keeps the conversion in range: 1e12 ms is 1e18 ns, which still fits a
  // signed 64-bit count.
  if (!(ms >= 1.0) || ms > 1e12) return std::nullopt;  // under 1 ms, negative, or absurdly long: off
  // The cast drops the fraction, so "0.0025" gives 2.5 and then 2 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// The lookup is passed in, so the values need not come from the process environment. It may return
// null for an unset name; each result is checked before it is read.
DebugEnv ReadDebugEnv(const std::function<const char*(const char*)>& get_env) {
  DebugEnv env;
  const char* stats = get_env("DBG_STATS");
  env.interval_text = stats ? stats : "";
  env.period = ParseDebugInterval(stats);
  // A period exists only if the text was non-null and parsed completely, so it can be parsed again
  // without checks. This keeps the value before truncation: "1.0015" gives a period of 1001 ms but
  // 1.0015 here.
  if (env.period) env.seconds = std::strtod(stats, nullptr);
  const char* keep = get_env("DBG_KEEP");
  // Only presence counts, not the value: "0" switches this on too, and an empty string leaves it
  // off. DBG_PATH below works the same way.
  env.keep = keep && *keep;
  const char* path = get_env("DBG_PATH");
  env.path_summary = path && *path;
  return env;
}

namespace {

std::string FormatLocal(int64_t wall_ns, bool with_date) {
  // Rounds down rather than toward zero, so that the microseconds stay within 0 to 999999 before
  // the epoch too. For -1 ns this gives second -1 and 999999 micros; plain division would give
  // second 0 and a remainder that is not positive.
  const time_t secs =
      static_cast<time_t>(wall_ns >= 0 ? wall_ns / 1000000000 : (wall_ns - 999999999) / 1000000000);
  const int64_t micros = (wall_ns - static_cast<int64_t>(secs) * 1000000000) / 1000;
  struct tm tm {};
  // The _r form fills the caller's struct instead of a static buffer shared between threads.
  localtime_r(&secs, &tm);
  if (with_date) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  }
  return fmt::format("{:02}:{:02}:{:02}.{:06}", tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Gives "[1 3]", or "[]" for no ids. std::to_string makes numbers of the bytes, which would be
// appended as characters otherwise.
std::string IDList(const std::vector<uint8_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// The doubled braces in the format print as single literal ones. Packets is printed as found here,
// so PathLine puts the delta into its copy first.
std::string RcvText(const ackhandler::DebugReceivedPacket& r) {
  const ackhandler::DebugReceiveStats& d = r.DebugStats;
  return fmt::format(
      "{{Packets:{} LatestRTT:{} SmoothedRTT:{} MeanDeviation:{} Jitter:{} LatestSRTT:{} LatestMdev:{} "
      "LatestJitter:{} SampleCount:{} LatestRecordRTT:{} CongestionMinRTT:{} DebugStats:{{PacketHistory:{} "
      "OutstandingCnt:{} LowerLimit:{} LargestObserved:{}}}}}",
      r.Packets, FormatDuration(r.LatestRTT), FormatDuration(r.SmoothedRTT), FormatDuration(r.MeanDeviation),
      FormatDuration(r.Jitter), FormatDuration(r.LatestSRTT), FormatDuration(r.LatestMdev),
      FormatDuration(r.LatestJitter), r.SampleCount, FormatDuration(r.LatestRecordRTT),
      FormatDuration(r.CongestionMinRTT), d.PacketHistory, d.OutstandingCnt, d.LowerLimit, d.LargestObserved);
}

// The sent counters since the snapshot (the others are current values) and the received delta.
struct Delta {
  ackhandler::DebugSentPacket sent;
  uint64_t rcvd = 0;
};

// Starts from a copy of the current values and subtracts just the six running counters, so bytes
// in flight, windows and queue lengths stay as they are now. Must run before Store, after which
// the differences would all be zero. The received count is unsigned, so it must not fall below its
// snapshot.
Delta DeltaOf(const PathDebugInput& p) {
  const PathDebugSnapshot& s = *p.snapshot;
  Delta d{p.sent, p.rcvd_packets - s.rcvd_packets};
  d.sent.Packets -= s.sent.Packets;
  d.sent.Traffics -= s.sent.Traffics;
  d.sent.DatagramPackets -= s.sent.DatagramPackets;
  d.sent.Retransmissions -= s.sent.Retransmissions;
  d.sent.Losses -= s.sent.Losses;
  d.sent.CongestionLimits -= s.sent.CongestionLimits;
  return d;
}

// Only the snapshot behind the pointer changes; the input keeps its values. PathLine still reads
// the old timer_cnt, so there Store has to come afterwards.
void Store(PathDebugInput& p) {
  p.snapshot->sent = p.sent;
  p.snapshot->rcvd_packets = p.rcvd_packets;
  p.snapshot->timer_cnt = p.fired;
}

// The placeholders are filled by position, and many neighbours have the same type, so a new field
// must go at the same place in the text and in the argument list.
std::string PathLine(const DebugTime& t, uint64_t conn_id, const PathDebugInput& p, const Delta& d) {
  // A copy, so that replacing Packets with the delta leaves the caller's input alone.
  ackhandler::DebugReceivedPacket rcv = p.rcv;
  rcv.Packets = d.rcvd;
  const ackhandler::DebugSentPacket& s = d.sent;
  return fmt::format(
      "[{}] CID {:x} PathID {} ifName:{} prio:{} checkLatestRTT:{} redundant:{} state:{} conn {} sendErr {}; "
      "pacing:{} allowTrackPkts:{} sent {}/{} datagram {} retrans {} lost {} ({:0.4f}); {}, inflight {} cwnd "
      "{} "
      "congested {}, retansqueue {} historys {} reinject {}, rto {} tlp {}; Rcv:{}; Ping:(req {} ok {} "
      "contOk {} "
      "resp {} minRTT {}); timer(Deadline:{} Read:{} Drain:{} Fired[{} {}] Ack:{} Wuf:{} Alarm:{}); "
      "lastActive {} "
      "lastAck {} lossTime[{} {}] alarm {} lastSendTime {};\n",
      t.Clock(t.Now()), conn_id, p.id, p.nic, p.priority, Bool(p.check_latest_rtt), Bool(p.redundant),
      p.state, p.conn, p.send_err, Bool(p.pacing), p.allow_tracked_packets, s.Traffics, s.Packets,
      s.DatagramPackets, s.Retransmissions, s.Losses, p.loss_rate, p.congestion_info, s.BytesInFlight,
      s.CongestionWindows, s.CongestionLimits, s.RetransQueueLen, s.HistoryPackets, s.ReinjectPackets,
      s.RtoCount, s.TlpCount, RcvText(rcv), p.ping_req, p.ping_ok, p.ping_cont_ok, p.ping_resp,
      FormatDuration(p.ping_min_rtt), t.Clock(p.timer_deadline), Bool(p.timer_read), p.timer_drain, p.fired,
      p.snapshot->timer_cnt, p.timer_ack, p.timer_wuf, p.on_alarm, t.Clock(p.last_active), t.Clock(p.last_ack),
      t.Clock(p.last_loss_alarm), t.Clock(p.loss_time), t.Clock(p.alarm), t.Clock(p.last_send));
}

}  // namespace

std::string DebugTime::Clock(TimePoint t) const {
  // The zero time means "not set" and is caught before the shift, which would turn it into an
  // arbitrary but plausible clock time.
  if (common::IsZero(t)) return "00:00:00.000000";
  // The distance from the monotonic reference is applied to the wall reference: a time 2 s before
  // mono_now_ prints as 2 s before the wall time. Deadlines ahead of it come out later in the same
  // way.
  return FormatLocal(wall_now_ns_ + (t - mono_now_).count(), false);
}

std::string DebugTime::Value(TimePoint t) const {
  const int64_t ns = common::IsZero(t) ? 0 : wall_now_ns_ + (t - mono_now_).count();
  if (common::IsZero(t)) return "0001-01-01 00:00:00 +0000 UTC";
  // Rounds down as in FormatLocal, so frac is never negative.
  const time_t secs = static_cast<time_t>(ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000);
  int64_t frac = ns - static_cast<int64_t>(secs) * 1000000000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string fraction;
  if (frac != 0) {
    // Padded to nine digits first, so that leading zeros survive, then trimmed: 120000000 becomes
    // ".12". As frac is not zero, the trimming stops at a digit before it reaches the point.
    fraction = fmt::format(".{:09}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, zone);
}

std::string DebugTime::Full(TimePoint t) const {
  // Unlike Clock, the text for an unset time carries a date as well, so the column keeps its
  // width.
  if (common::IsZero(t)) return "0001-01-01 00:00:00.000000";
  return FormatLocal(wall_now_ns_ + (t - mono_now_).count(), true);
}

std::string PrintPathStats(bool keep, const DebugTime& t, std::vector<PathDebugInput>& paths,
                           const SessionDebugInput& s) {
  std::string out;
  std::vector<uint8_t> visited;
  for (PathDebugInput& p : paths) {
    visited.push_back(p.id);
    const Delta d = DeltaOf(p);
    // An idle path gets no line without keep, but its id is still in the visited list printed as
    // Paths.
    if (keep || d.sent.Packets != 0 || d.rcvd != 0) out += PathLine(t, s.conn_id, p, d);
    // Stored for idle paths too, so the next delta covers one output interval for every path,
    // whether or not it was printed.
    Store(p);
  }
  out += fmt::format(
      "\n[{}] CID {:x} Scheduler:{} lastPathID:{} nrSwitches:{}({}) PeerBlocked:{}; Paths:{} EnabledPaths:{} "
      "SortedPaths:{} RunLoops:{} Timer(Deadline:{} Read:{} Pacing:{} Drain:{} Fired:{}); NoPathAvailable {} "
      "PacingLimit {}; DatagramQLen {} TriggerSend({} {}) Receive(total:{} drop:{} rcv:{}); "
      "PathGroups:map[{}]; "
      "CreateTime:{}\n",
      t.Clock(t.Now()), s.conn_id, s.scheduler, s.last_path_id, s.nr_switches - s.snapshot->nr_switches,
      s.nr_switches, Bool(s.peer_blocked), IDList(visited), IDList(s.enabled_ids), IDList(s.sorted_ids),
      s.run_loops, t.Clock(s.timer_deadline), Bool(s.timer_read), s.pacing_timer_cnt, s.timer_drain,
      s.timer_cnt, s.novalid_path - s.snapshot->novalid_path, s.pacing_limit, s.datagram_qlen,
      s.sending_sched, s.trigger_send, s.rcv_total, s.rcv_drop, s.trigger_rcv, s.path_groups,
      t.Full(s.create_time));
  // Has to follow the formatting above, which subtracts the old values. The session input is
  // const, but the snapshot it points to is not.
  s.snapshot->novalid_path = s.novalid_path;
  s.snapshot->nr_switches = s.nr_switches;
  return out;
}

std::string LogPathStats(std::vector<PathDebugInput>& paths, const SessionDebugInput& s) {
  std::string out = fmt::format(
      "| CID {:x} Scheduler:{} lastPathID:{} nrSwitches:{}({}) NoPathAvailable:{} PacingLimit:{} RX(total:{} "
      "drop:{} "
      "rcv:{}); ",
      s.conn_id, s.scheduler, s.last_path_id, s.nr_switches - s.snapshot->nr_switches, s.nr_switches,
      s.novalid_path - s.snapshot->novalid_path, s.pacing_limit, s.rcv_total, s.rcv_drop, s.trigger_rcv);
  // The session part is always printed, so its snapshot moves on even when no path segment
  // follows.
  s.snapshot->novalid_path = s.novalid_path;
  s.snapshot->nr_switches = s.nr_switches;
  for (PathDebugInput& p : paths) {
    if (p.id == 0) continue;
    const Delta d = DeltaOf(p);
    // Leaves before Store, so other counters that moved meanwhile are not lost: 2 losses noted
    // while no packet was sent or received appear in the path's next segment.
    if (d.rcvd == 0 && d.sent.Packets == 0) continue;
    // Storing before the formatting works here because the segment uses only the delta already
    // taken and the current input, not the snapshot.
    Store(p);
    std::string ranges = "[";
    for (size_t i = 0; i < p.rtt_ranges.size(); ++i)
      ranges += (i ? " " : "") + std::to_string(p.rtt_ranges[i]);
    ranges += "]";
    const auto& r = p.rcv;
    out += fmt::format(
        "| PathID {} ifname:{} state:{} rtt:{} srtt:[{} {}] mdev:[{} {}] jitter:[{} {}] ranges:{}; RX:{}p/s "
        "total({}); TX:{}p/s dg:{} loss:{} retran:{} total({}/{} loss:{}) disallowd:{} blocked:{}; ",
        p.id, p.nic, p.state, FormatDuration(r.LatestRTT), FormatDuration(r.SmoothedRTT),
        FormatDuration(r.LatestSRTT), FormatDuration(r.MeanDeviation), FormatDuration(r.LatestMdev),
        FormatDuration(r.Jitter), FormatDuration(r.LatestJitter), ranges, d.rcvd, p.rcvd_packets,
        d.sent.Packets, d.sent.DatagramPackets, d.sent.Losses, d.sent.Retransmissions, p.sent.DatagramPackets,
        p.sent.Packets, p.sent.Losses, p.disallowed, p.blocked);
  }
  return out;
}

StreamLines PrintStreams(bool keep, const DebugTime& t, uint64_t conn_id,
                         std::vector<StreamDebugInput>& streams) {
  StreamLines out;
  out.streams = streams.size();
  for (StreamDebugInput& s : streams) {
    // Only the two offsets decide; a stream where nothing but retransmissions or window values
    // changed is left out. A skipped stream needs no store, since its snapshot already equals the
    // current offsets.
    if (!keep && s.write_offset == s.snapshot->write_offset && s.read_offset == s.snapshot->read_offset)
      continue;
    s.snapshot->write_offset = s.write_offset;
    s.snapshot->read_offset = s.read_offset;
    ++out.lines;
    // The numbers are the current values as given, not differences; the snapshot only decides
    // whether the line appears.
    out.text += fmt::format(
        "[{}] CID {:x} StreamID {}: Red:{}; Paths:{}; write req({} {}) bytes({} {}/{}) swnd {} connwnd {} "
        "swndOff {} "
        "connwndOff {} sent {} retrans {} done({} {} {} {},{}) noSwnd {}; rwndOff {} rwndInc {} highRecv({} "
        "{}) "
        "read({} {} {},{} {}) frameQueue({},{}); createTime:{}\n",
        t.Clock(t.Now()), conn_id, s.stream_id, Bool(s.redundant), common::FormatMapOf(s.red_paths),
        s.write_req_cnt, s.write_notify_cnt, s.write_req_bytes, s.write_offset, s.total_write_bytes,
        s.send_window, s.conn_window, s.send_window_offset, s.conn_send_window_offset, s.bytes_sent,
        s.bytes_retransmitted, s.early_write_done, s.red_path_block, s.all_path_write_done, s.write_done,
        s.write_chan_failed, s.no_send_window, s.recv_window_offset, s.recv_window_increment,
        s.highest_received, s.conn_highest_received, s.sorter_read_pos, s.read_offset, s.fc_bytes_read,
        s.rcv_frame_count, s.read_chan_failed, s.queued_frames, s.gaps, t.Full(s.create_time));
  }
  return out;
}

std::string PrintDatagramFlows(const DebugTime& t, uint64_t conn_id, const DatagramMapDebugInput& map,
                               const std::vector<DatagramFlowDebugInput>& flows) {
  std::map<uint8_t, std::string> active;
  // Times are turned into text first, so that the map formatter prints them in the full form with
  // zone. The keys stay the same, so the path order does too.
  for (const auto& [id, at] : map.last_active) active[id] = t.Value(at);
  std::string out =
      fmt::format("[{}] CID {:x} DatagramFlow hdelayPathID: {} hdelay: {:f} delay: {} atime: {}\n",
                  t.Clock(t.Now()), conn_id, map.highest_delay_path, map.highest_delay,
                  common::FormatMapOf(map.smoothed_delay), common::FormatMapOf(active));
  for (const DatagramFlowDebugInput& f : flows) {
    out += fmt::format(
        "[{}] CID {:x} DatagramFlowID {}: Red:{}; Send(req {} bytes {} drop {}) Rcv(total {} dup {} reasmOks "
        "{} drop "
        "{} bytes {} qlen({} {} {})); createTime:{}\n",
        t.Clock(t.Now()), conn_id, f.flow_id, Bool(f.redundant), f.write_req_cnt, f.write_req_bytes,
        f.write_req_drop, f.rcv_total, f.rcv_dup, f.rcv_reasm_ok, f.rcv_drop, f.read_bytes, f.expiry_len,
        f.message_len, f.fragment_len, t.Full(f.create_time));
  }
  return out;
}

// Keeps no snapshot: the values are printed as passed in. The arguments follow the text and not
// the struct, where requeued comes before lost_on_paths.
std::string DatagramTotalsLine(const DebugTime& t, uint64_t conn_id, const DatagramTotalsDebugInput& d) {
  return fmt::format(
      "[{}] CID {:x} DatagramTotals: Send(sent {} dropWrite {} dropAge {} maxAge {}) Paths(lost {} requeued {}) "
      "Rcv(delivered {} drop {}) Refused(fullHistory {})\n",
      t.Clock(t.Now()), conn_id, d.sent, d.write_drops, d.age_drops, FormatDuration(d.max_age), d.lost_on_paths,
      d.requeued, d.delivered, d.rcv_drops, d.history_drops);
}

// Five counts of the same type stand in a row, so the compiler will not notice swapped arguments
// at a call.
std::string StatsSummaryLine(const DebugTime& t, uint64_t conn_id, size_t streams, size_t stream_lines,
                             size_t active_streams, size_t stream_queue, size_t datagram_flows) {
  return fmt::format(
      "[{}] CID {:x} TotalStreams:{} HasDataStreams:{} ActiveStreams({} {}); TotalDatagramFlows {};\n",
      t.Clock(t.Now()), conn_id, streams, stream_lines, active_streams, stream_queue, datagram_flows);
}

// Prints the paths exactly as handed over, so the choice of candidates is up to the caller. With
// none, just the leading part remains; no newline is added in either case.
std::string CandidatePathsLine(uint64_t conn_id, const std::string& scheduler, uint8_t last_path_id,
                               uint64_t nr_switches, const std::vector<CandidatePathInput>& paths) {
  std::string out =
      fmt::format("CID {:x} Scheduler:{}(LastPathID {} nrSwitches {}) Candidate Paths: ", conn_id, scheduler,
                  last_path_id, nr_switches);
  for (const CandidatePathInput& p : paths) {
    out += fmt::format(
        "PathID {} ifName:{} SRTT:{} LatestSRTT:{} LatestRTT:{} LatestRecordRTT:{} CongestionMinRTT:{} "
        "MinRTT:{} "
        "Mdev:{} LatestMdev:{} LatestJitter:{} inflight:{} cwnd:{} bw:{:.2f}Mbps; ",
        p.id, p.nic, FormatDuration(p.srtt), FormatDuration(p.latest_srtt), FormatDuration(p.latest_rtt),
        FormatDuration(p.latest_record_rtt), FormatDuration(p.congestion_min_rtt), FormatDuration(p.min_rtt),
        FormatDuration(p.mdev), FormatDuration(p.latest_mdev), FormatDuration(p.latest_jitter), p.inflight,
        p.cwnd, p.bandwidth_bps / 1000000.0);
  }
  return out;
}

// Returns true once per elapsed deadline and moves next_ past now in the same step, so a second
// call with the same time returns false. The period must be positive because it is a divisor;
// ParseDebugInterval yields at least 1 ms.
bool DebugSchedule::Due(TimePoint now) {
  if (now < next_) return false;
  // Skips missed periods instead of catching up, and stays on the grid set by the start time. With
  // a period of 1 s, next_ at 1 s and now at 3.5 s, the quotient is 2, so next_ advances by 3 s to
  // 4 s. When now equals next_ it advances by one period.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

}  // namespace rodudo
