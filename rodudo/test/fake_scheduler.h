// Fakes of the scheduler's path and session views for table tests.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "rodudo/scheduler.h"

namespace rodudo::testing {

using namespace std::chrono_literals;

// The fields are what the overrides return, so a test sets up a path by writing to them. With the
// defaults the path may send and has no bytes in flight.
struct FakePath final : SchedulerPath {
  protocol::PathID id = 0;
  int32_t state = kPathOk;
  PathRtt rtt{.MaxDelayUntilFailed = 460ms};
  protocol::ByteCount cwnd = 100000;
  protocol::ByteCount inflight = 0;
  uint64_t bw_bps = 0;
  int64_t tracked = 0;
  // SetAllowTrackedSentPackets writes this same field, so a test can read back a limit the
  // scheduler changed.
  int64_t allow = 20000;
  bool redundant = true;
  uint8_t priority = 64;
  bool check_latest_rtt = false;
  handshake::CheckPathParams params = handshake::PopulateCheckPathConfig({});
  bool sending_allowed = true;
  bool stream_allowed = true;
  bool red_allowed = true;
  bool datagram_allowed = true;
  bool maybe_alarm = false;

  protocol::PathID PathID() const override { return id; }
  int32_t PotentiallyState() const override { return state; }
  PathRtt RttStats() const override { return rtt; }
  protocol::ByteCount GetCongestionWindow() const override { return cwnd; }
  protocol::ByteCount GetBytesInFlight() const override { return inflight; }
  congestion::Bandwidth GetBandwidthEstimate() const override {
    return congestion::Bandwidth::FromBitsPerSecond(bw_bps);
  }
  // Reaching the limit counts as too many: 20000 tracked against a limit of 20000 gives true.
  bool HasTooManyOutstanding(int64_t limit) const override { return tracked >= limit; }
  int64_t AllowTrackedSentPackets() const override { return allow; }
  void SetAllowTrackedSentPackets(int64_t limit) override { allow = limit; }
  bool RedundantPath() const override { return redundant; }
  uint8_t Priority() const override { return priority; }
  bool CheckLatestRTT() const override { return check_latest_rtt; }
  const handshake::CheckPathParams& CheckPathParams() const override { return params; }
  bool SendingAllowed() override { return sending_allowed; }
  bool SendingStreamPacketAllowed() override { return stream_allowed; }
  bool RedSendingAllowed() override { return red_allowed; }
  bool SendingDatagramFlowAllowed() override { return datagram_allowed; }
  bool MaybeAlarm() override { return maybe_alarm; }

  // Sets smoothed, latest and latest smoothed RTT at once.
  FakePath& Rtt(common::Duration d) {
    // MaxDelayUntilFailed keeps its value. Returning the path lets the call be chained after Add.
    rtt.SmoothedRTT = rtt.LatestRTT = rtt.LatestSmoothedRTT = d;
    return *this;
  }
};

// Owns the paths; order and priority_sorted are derived from them. Whoever changes the paths map
// or a priority directly has to call Reorder, or the scheduler sees old data.
struct FakeSession final : SchedulerSession {
  // Held by pointer, so references from Add and the pointers in order stay valid when other paths
  // come and go.
  std::map<protocol::PathID, std::unique_ptr<FakePath>> paths;
  // Visiting order; ascending ID unless a test reverses it.
  std::vector<SchedulerPath*> order;
  std::vector<protocol::PathID> priority_sorted;
  std::vector<protocol::PathID> stop_offers;
  uint64_t switches = 0;
  bool auto_switch = true;
  common::Duration min_switch = 20ms;
  double tolerance = 1.125;
  protocol::ByteCount queued = 0;
  protocol::ByteCount conn_window = 1 << 30;
  protocol::ByteCount conn_sent = 0;

  FakePath& Add(protocol::PathID id) {
    auto p = std::make_unique<FakePath>();
    p->id = id;
    FakePath& ref = *p;
    paths[id] = std::move(p);
    // Runs before the caller can set a priority. After Add(1) and Add(3), giving path 3 priority 1
    // leaves the sorted list at 1, 3 until Reorder makes it 3, 1. It also undoes an earlier
    // reversal.
    Reorder();
    return ref;
  }
  void Remove(protocol::PathID id) {
    paths.erase(id);
    Reorder();
  }
  void Reorder(bool reverse = false) {
    order.clear();
    priority_sorted.clear();
    for (auto& [id, p] : paths) order.push_back(p.get());
    if (reverse) std::reverse(order.begin(), order.end());
    std::vector<FakePath*> by_prio;
    for (auto& [id, p] : paths) {
      // Path 0 stays out of the priority list but is in order.
      if (id != 0) by_prio.push_back(p.get());
    }
    // Lower values come first; the sort is stable, so equal priorities keep ascending IDs.
    std::stable_sort(by_prio.begin(), by_prio.end(), [](FakePath* a, FakePath* b) { return a->priority < b->priority; });
    for (FakePath* p : by_prio) priority_sorted.push_back(p->id);
  }
  FakePath& P(protocol::PathID id) { return *paths.at(id); }

  protocol::ConnectionID ConnectionID() const override { return 0xabc; }
  std::span<SchedulerPath* const> EnabledPaths() override { return order; }
  std::span<const protocol::PathID> PrioritySortedPaths() override { return priority_sorted; }
  // The offer is just recorded; the path stays enabled until the test removes it.
  void OfferStopPath(protocol::PathID path) override { stop_offers.push_back(path); }
  void CountSwitch() override { ++switches; }
  bool AutoSwitch() const override { return auto_switch; }
  common::Duration MinSwitchPathRTT() const override { return min_switch; }
  double SwitchPathTolerance() const override { return tolerance; }
  protocol::ByteCount QueuedStreamBytes() override { return queued; }
  protocol::ByteCount RemainingConnectionWindowSize() const override { return conn_window; }
  protocol::ByteCount GetConnectionBytesSent() const override { return conn_sent; }
};

// A scheduler set up for `mode` with an empty environment (or the given variables).
inline Scheduler MakeScheduler(FakeSession& session, SchPolicy mode, std::map<std::string, std::string> env = {},
                               bool ignore_pf = false) {
  Scheduler s;
  // The lookup holds its own copy of env, so the scheduler may use it after this function returns.
  // A name not in the map reads as unset, and the process environment is not consulted.
  s.Setup({.mode = mode,
           .ignore_potentially_failed = ignore_pf,
           .env = [env](std::string_view name) -> std::optional<std::string> {
             const auto it = env.find(std::string(name));
             if (it == env.end()) return std::nullopt;
             return it->second;
           }},
          session);
  return s;
}

// Path 0 is a real ID, so no path is shown as -1.
inline int Id(SchedulerPath* p) { return p == nullptr ? -1 : p->PathID(); }

}  // namespace rodudo::testing
