// Debug text of a session's paths for operators: one line per path (counters, congestion, timer
// state) and one session line, or a one-line summary; the environment switches that turn the
// periodic output on; the snapshots that make each output show the change since the previous one.
//
// Sans-I/O: the session gathers the values on its strand (the exports hop onto it too) and these
// functions format them; the snapshots are written only there, so they need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/rtt_stats.h"

namespace rodudo {

// DBG_STATS, DBG_KEEP and DBG_PATH as read when a session's loop starts.
struct DebugEnv {
  std::optional<common::Duration> period;  // none: no periodic output
  std::string interval_text;               // DBG_STATS as given
  double seconds = 0;                      // DBG_STATS as read (when there is a period)
  bool keep = false;                       // every path and stream at every output
  bool path_summary = false;               // the one-line summary instead of the table
};
// The period of a DBG_STATS value in seconds (fractions allowed), truncated to whole
// milliseconds. Unset, empty, not a number, zero, negative or under 1 ms: none.
std::optional<common::Duration> ParseDebugInterval(const char* text);
DebugEnv ReadDebugEnv(const std::function<const char*(const char*)>& get_env);

// Times of the output in local time: the clock form "15:04:05.000000" and the full form
// "2006-01-02 15:04:05.000000". Monotonic times are placed by one (monotonic, wall) pair taken
// at the start of the output; the zero time prints as "00:00:00.000000".
class DebugTime {
 public:
  DebugTime(common::TimePoint mono_now, int64_t wall_now_ns)
      : mono_now_(mono_now), wall_now_ns_(wall_now_ns) {}
  std::string Clock(common::TimePoint t) const;
  std::string Full(common::TimePoint t) const;
  // The default form of a point in time: "2006-01-02 15:04:05.999999999 -0700 MST" (trailing
  // zeros of the fraction dropped).
  std::string Value(common::TimePoint t) const;
  common::TimePoint Now() const { return mono_now_; }

 private:
  common::TimePoint mono_now_;
  int64_t wall_now_ns_;
};

// The counters of a path at its previous output.
struct PathDebugSnapshot {
  ackhandler::DebugSentPacket sent;
  uint64_t rcvd_packets = 0;
  uint64_t timer_cnt = 0;  // the path timer's firings, shown beside the current count
};

// Session counters at the previous output.
struct SessionDebugSnapshot {
  uint64_t novalid_path = 0;
  uint64_t nr_switches = 0;
};

// Everything one path line shows, gathered on the session strand.
struct PathDebugInput {
  uint8_t id = 0;
  std::string nic;
  uint8_t priority = 0;
  bool check_latest_rtt = false;
  bool redundant = false;
  int32_t state = 0;
  std::string conn;  // "local-remote"
  uint64_t send_err = 0;
  bool pacing = true;
  int64_t allow_tracked_packets = 0;
  double loss_rate = 0;
  std::string congestion_info;
  ackhandler::DebugSentPacket sent;     // current counters
  uint64_t rcvd_packets = 0;            // current received-packet count
  ackhandler::DebugReceivedPacket rcv;  // Packets is filled with the delta
  congestion::RTTRanges rtt_ranges{};
  uint64_t ping_req = 0, ping_ok = 0, ping_cont_ok = 0, ping_resp = 0;
  common::Duration ping_min_rtt{};
  common::TimePoint timer_deadline{};
  bool timer_read = false;
  uint64_t timer_drain = 0, fired = 0, timer_ack = 0, timer_wuf = 0, on_alarm = 0;
  common::TimePoint last_active{}, last_ack{}, last_loss_alarm{}, loss_time{}, alarm{}, last_send{};
  uint64_t disallowed = 0, blocked = 0;
  PathDebugSnapshot* snapshot = nullptr;  // required
};

struct SessionDebugInput {
  uint64_t conn_id = 0;
  std::string scheduler;  // the policy's display name
  uint8_t last_path_id = 0;
  uint64_t nr_switches = 0;
  uint64_t novalid_path = 0;
  bool peer_blocked = false;
  std::vector<uint8_t> enabled_ids, sorted_ids;
  uint64_t run_loops = 0;
  common::TimePoint timer_deadline{};
  bool timer_read = false;
  uint64_t pacing_timer_cnt = 0, timer_drain = 0, timer_cnt = 0, pacing_limit = 0, datagram_qlen = 0;
  uint64_t sending_sched = 0, trigger_send = 0, rcv_total = 0, rcv_drop = 0, trigger_rcv = 0;
  std::string path_groups;
  common::TimePoint create_time{};
  SessionDebugSnapshot* snapshot = nullptr;  // required
};

// The path table and the session line (the exports pass keep). Every visited path's snapshot is
// replaced, so the next output counts from here; the session snapshot too.
std::string PrintPathStats(bool keep, const DebugTime& t, std::vector<PathDebugInput>& paths,
                           const SessionDebugInput& session);
// The one-line summary: path 0 never has a segment; a path without new traffic keeps its old
// snapshot.
std::string LogPathStats(std::vector<PathDebugInput>& paths, const SessionDebugInput& session);

// The snapshot of a stream's offsets at its previous line.
struct StreamDebugSnapshot {
  uint64_t write_offset = 0;
  uint64_t read_offset = 0;
};

// Everything one stream line shows.
struct StreamDebugInput {
  uint64_t stream_id = 0;
  bool redundant = false;
  std::map<uint8_t, bool> red_paths;
  uint64_t write_req_cnt = 0, write_notify_cnt = 0, write_req_bytes = 0, write_offset = 0,
           total_write_bytes = 0;
  uint64_t send_window = 0, conn_window = 0, send_window_offset = 0, conn_send_window_offset = 0;
  uint64_t bytes_sent = 0, bytes_retransmitted = 0;
  uint64_t early_write_done = 0, red_path_block = 0, all_path_write_done = 0, write_done = 0,
           write_chan_failed = 0;
  uint64_t no_send_window = 0, recv_window_offset = 0, recv_window_increment = 0;
  uint64_t highest_received = 0, conn_highest_received = 0;
  uint64_t sorter_read_pos = 0, read_offset = 0, fc_bytes_read = 0, rcv_frame_count = 0, read_chan_failed = 0;
  uint64_t queued_frames = 0, gaps = 0;
  common::TimePoint create_time{};
  StreamDebugSnapshot* snapshot = nullptr;  // required
};

struct StreamLines {
  size_t streams = 0;  // in the map
  size_t lines = 0;    // printed
  std::string text;
};
// A line per stream whose offsets moved since its previous line (every stream with keep); the
// printed streams' snapshots are replaced.
StreamLines PrintStreams(bool keep, const DebugTime& t, uint64_t conn_id,
                         std::vector<StreamDebugInput>& streams);

struct DatagramFlowDebugInput {
  uint32_t flow_id = 0;
  bool redundant = false;
  uint64_t write_req_cnt = 0, write_req_bytes = 0, write_req_drop = 0;
  uint64_t rcv_total = 0, rcv_dup = 0, rcv_reasm_ok = 0, rcv_drop = 0, read_bytes = 0;
  uint64_t expiry_len = 0, message_len = 0, fragment_len = 0;
  common::TimePoint create_time{};
};

struct DatagramMapDebugInput {
  uint8_t highest_delay_path = 0;
  float highest_delay = 0;
  std::map<uint8_t, float> smoothed_delay;
  std::map<uint8_t, common::TimePoint> last_active;
};
// The map's line and one line per flow (always all of them).
std::string PrintDatagramFlows(const DebugTime& t, uint64_t conn_id, const DatagramMapDebugInput& map,
                               const std::vector<DatagramFlowDebugInput>& flows);
// Where the session's datagrams went (the session's totals, see DatagramTotals).
struct DatagramTotalsDebugInput {
  uint64_t sent = 0, write_drops = 0, age_drops = 0, requeued = 0, lost_on_paths = 0, history_drops = 0;
  uint64_t delivered = 0, rcv_drops = 0;
  common::Duration max_age{0};
};
std::string DatagramTotalsLine(const DebugTime& t, uint64_t conn_id, const DatagramTotalsDebugInput& d);
// The line after the table: streams in the map, stream lines, the framer's active streams and
// stream queue, datagram flows.
std::string StatsSummaryLine(const DebugTime& t, uint64_t conn_id, size_t streams, size_t stream_lines,
                             size_t active_streams, size_t stream_queue, size_t datagram_flows);

// The candidates line of a path leaving use: every ok path other than the leaving one and path 0.
struct CandidatePathInput {
  uint8_t id = 0;
  std::string nic;
  common::Duration srtt{}, latest_srtt{}, latest_rtt{}, latest_record_rtt{}, congestion_min_rtt{}, min_rtt{};
  common::Duration mdev{}, latest_mdev{}, latest_jitter{};
  uint64_t inflight = 0, cwnd = 0;
  double bandwidth_bps = 0;
};
std::string CandidatePathsLine(uint64_t conn_id, const std::string& scheduler, uint8_t last_path_id,
                               uint64_t nr_switches, const std::vector<CandidatePathInput>& paths);

// When the periodic output is due.
class DebugSchedule {
 public:
  DebugSchedule(common::TimePoint start, common::Duration period) : period_(period), next_(start + period) {}
  bool Due(common::TimePoint now);
  common::TimePoint Deadline() const { return next_; }

 private:
  common::Duration period_;
  common::TimePoint next_;
};

}  // namespace rodudo
