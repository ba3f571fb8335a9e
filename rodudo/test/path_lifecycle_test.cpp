// The path-set units together, as a session drives them: the manager's mesh, pings that enable
// one path per local address, a failure with reinjection and the recovery by pings, a vanished
// local address whose paths close and leave the samples. Fake paths, virtual time.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "rodudo/path_control.h"
#include "rodudo/path_health.h"
#include "rodudo/path_manager.h"
#include "rodudo/path_stats.h"
#include "rodudo/test/path_fakes.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using common::Duration;
using common::TimePoint;
using common::conn::Endpoint;
using testing::FakeControlPath;

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// A session reduced to its path set: queues as the run loop drains them.
class MiniSession : public HealthSession, public testing::RecordingControlSession {
 public:
  MiniSession(const Config& cfg)
      : config(cfg),
        manager(0xabc, config, false,
                [](const asio::ip::address& a) { return a.to_string() == "10.0.0.1" ? "eth0" : "wlan0"; }),
        set(0xabc, {}, *this) {}

  // HealthSession
  uint64_t ConnectionID() const override { return 0xabc; }
  void SendPing(HealthPath& p) override { (void)PreparePingRequest(p, now); }
  void ReplyPing(HealthPath& p, uint16_t seq) override { (void)PreparePingReply(p, seq); }
  void Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) override {
    reports.push_back(std::to_string(p.ID()) + " " + std::string(source) + " " + std::string(event) +
                      (hook ? " hook" : ""));
  }
  void LogCandidatePaths(HealthPath&) override {}
  void SchedulePathsFrame() override { set.SchedulePathsFrame(now); }
  void Reinject(HealthPath& p) override { set.SendInflightFromRemainingPaths(*set.Find(p.ID()), now); }
  bool IsCandidatePathExist(const HealthPath& p) const override { return set.IsCandidatePathExist(p); }
  bool CheckPathNeedEnable(HealthPath& hp) override {
    ControlPath& p = *set.Find(hp.ID());
    const auto group = set.GroupOf(p);
    if (!group) return false;
    const EnableView cand{.id = p.ID(),
                          .remote = p.RemoteAddr(),
                          .srtt = p.Rtt().SmoothedRTT(),
                          .send_ping_cnt = p.Health().send_ping_cnt,
                          .line_type = p.LineType(),
                          .nic = p.IfName()};
    return manager.CheckPathNeedEnable(cand, group->first, group->second);
  }
  bool PostEnable(HealthPath& p) override {
    enable_queue.push_back(p.ID());
    return true;
  }
  bool OfferStopPath(HealthPath& p) override {
    if (stop_queue) return false;
    stop_queue = p.ID();
    return true;
  }
  bool IsFirstOfUnselectedGroup(const HealthPath& p) const override {
    return set.IsFirstOfUnselectedGroup(p);
  }
  void RecreateSocket(HealthPath&) override {}
  // ControlSession's offers go to the same queues.
  bool PostEnable(ControlPath& p) override { return PostEnable(static_cast<HealthPath&>(p)); }
  bool OfferStopPath(ControlPath& p) override { return OfferStopPath(static_cast<HealthPath&>(p)); }

  // The run loop's share.
  void DrainEnableQueue() {
    while (!enable_queue.empty()) {
      ControlPath* p = set.Find(enable_queue.front());
      enable_queue.pop_front();
      if (p && set.EnableDisabledPath(*p, now).has_value()) {
        set.DrainInitialPathFrames(p->ID(), now);
        enabled_log.push_back(p->ID());
      }
    }
  }

  void CreatePaths(const std::vector<Endpoint>& locals) {
    std::vector<ExistingPath> existing;
    for (uint8_t id : set.PathIDs()) {
      ControlPath* p = set.Find(id);
      existing.push_back({id, p->LocalAddr(), p->RemoteAddr()});
    }
    for (const PathPlan& plan : manager.CreatePaths(
             locals, existing, [](const Endpoint&) { return true; }, now)) {
      auto p =
          std::make_unique<FakeControlPath>(plan.id, "127.0.0.1", 1, HealthState::kCandidate, plan.priority);
      p->local = plan.local;
      p->remote = plan.remote;
      p->nic = plan.nic;
      p->health.params = plan.check_params;
      p->sending_allowed = false;
      set.Add(*p);
      owned.push_back(std::move(p));
    }
  }

  // One ping exchange: requests to every path the pass picks, then their replies; `rtt_of` gives each path's
  // RTT.
  template <typename F>
  void PingRound(F rtt_of) {
    std::vector<std::pair<ControlPath*, uint16_t>> sent;
    for (ControlPath* p : set.SchedulePingFrame(now, true)) {
      if (const auto req = PreparePingRequest(*p, now)) sent.emplace_back(p, req->SeqID);
    }
    for (auto [p, seq] : sent) {
      health::HandlePing(*this, *p, {.Code = 2, .SeqID = seq}, now + rtt_of(p->ID()));
      DrainEnableQueue();
    }
    now += 100ms;
  }

  FakeControlPath& Path(uint8_t id) { return static_cast<FakeControlPath&>(*set.Find(id)); }

  Config config;
  PathManager manager;
  PathSet set;
  TimePoint now = TimePoint(1h);
  std::vector<std::unique_ptr<FakeControlPath>> owned;
  std::deque<uint8_t> enable_queue;
  std::optional<uint8_t> stop_queue;
  std::vector<uint8_t> enabled_log;
  std::vector<std::string> reports;
};

ackhandler::Packet StreamPacket(protocol::PacketNumber pn) {
  ackhandler::Packet p;
  p.PacketNumber = pn;
  wire::StreamFrame s;
  s.StreamID = 5;
  s.Offset = pn * 1000;
  s.Data.assign(1000, 0x5a);
  p.Frames = {s};
  return p;
}

TEST(PathLifecycleTest, MeshEnableFailRecoverAndVanish) {
  Config cfg;
  cfg.CheckPathConfig.MinWaitingWhenPathFailed = 5s;
  MiniSession s(cfg);
  const Endpoint gw[] = {Ep("192.0.2.1", 443), Ep("192.0.2.2", 443)};
  s.manager.Setup(gw);
  auto p0 = std::make_unique<FakeControlPath>(0, "0.0.0.0", 4000, HealthState::kOk);
  for (int i = 1; i <= 5; ++i) p0->packets.push_back(StreamPacket(i));  // the handshake path's data in flight
  s.set.Add(*p0);

  const Endpoint l1 = Ep("10.0.0.1", 5000), l2 = Ep("10.0.1.1", 5001);
  s.CreatePaths({l1, l2});
  ASSERT_EQ(s.set.PathIDs(), (std::vector<uint8_t>{0, 1, 3, 5, 7}));

  // Pings: on each local address the gateway with the lower RTT wins.
  const auto rtt = [](uint8_t id) -> Duration {
    switch (id) {
      case 1:
        return 20ms;
      case 3:
        return 60ms;
      case 5:
        return 80ms;
      case 7:
        return 30ms;
      default:
        return 10ms;
    }
  };
  for (int round = 0; round < 6; ++round) s.PingRound(rtt);
  EXPECT_EQ(s.enabled_log, (std::vector<uint8_t>{1, 7}));
  EXPECT_EQ(s.set.EnabledIDs(), (std::vector<uint8_t>{0, 1, 7}));
  EXPECT_EQ(s.Path(3).State(), HealthState::kCandidate);
  EXPECT_EQ(s.Path(5).State(), HealthState::kCandidate);
  // The first enabling moved path 0's five packets to the session queues.
  EXPECT_EQ(s.stream.size(), 5u);
  EXPECT_TRUE(p0->packets.empty());

  // Path 1 fails with data in flight: it leaves use and its data is reinjected.
  for (int i = 10; i < 14; ++i) s.Path(1).packets.push_back(StreamPacket(i));
  s.set.OnWriteError(&s.Path(1), common::Error("sendmmsg: network unreachable"));
  ASSERT_EQ(s.stop_queue, std::optional<uint8_t>(1));
  health::StopSendingPackets(s, s.Path(1), s.now);
  const TimePoint failed_at = s.now;
  EXPECT_EQ(s.Path(1).State(), HealthState::kPotentiallyFailed);
  EXPECT_EQ(s.stream.size(), 9u);
  EXPECT_TRUE(s.Path(1).packets.empty());

  // Ten in-time pings before the failed wait do not bring it back; after the wait ten more do.
  const Duration wait = s.Path(1).health.params.MinWaitingWhenPathFailed;
  ASSERT_GT(wait, 2s);
  for (int i = 0; i < 10; ++i) s.PingRound(rtt);
  EXPECT_EQ(s.Path(1).State(), HealthState::kPotentiallyFailed);
  s.now = failed_at + wait;
  s.Path(1).packets.push_back(StreamPacket(20));  // recorded while failed: must not be lost on recovery
  int rounds = 0;
  for (; rounds < 40 && s.Path(1).State() != HealthState::kOk; ++rounds) s.PingRound(rtt);
  EXPECT_EQ(s.Path(1).State(), HealthState::kOk);
  EXPECT_GE(rounds, 10);
  EXPECT_EQ(s.stream.size(), 10u);
  EXPECT_EQ(s.reports.back(), "1 PING potentiallyOK hook");

  // The first local address vanishes: its paths close, send their CLOSE_PATH and are freed.
  const std::vector<Endpoint> remaining = {l2};
  std::vector<ExistingPath> existing;
  for (uint8_t id : s.set.PathIDs())
    existing.push_back({id, s.set.Find(id)->LocalAddr(), s.set.Find(id)->RemoteAddr()});
  const auto gone = s.manager.UnavailablePaths(remaining, existing);
  ASSERT_EQ(gone, (std::vector<uint8_t>{1, 3}));
  for (uint8_t id : gone) {
    s.set.SetPathSendingForbidden(id, s.now);
    ASSERT_TRUE(s.set.ClosePath(id, false, true, s.now).has_value());
  }
  const int paths_frames_before = s.paths_frames;
  for (uint8_t id : gone) {
    FakeControlPath& p = s.Path(id);
    EXPECT_EQ(p.close_requests, 1);
    p.open = false;  // the path task ended
    s.set.OnPathTaskEnded(p, s.now);
  }
  EXPECT_EQ(s.set.PathIDs(), (std::vector<uint8_t>{0, 5, 7}));
  ASSERT_EQ(s.close_frames.size(), 2u);
  EXPECT_EQ(s.close_frames[0].PathID, 1);
  EXPECT_EQ(s.close_frames[1].PathID, 3);
  EXPECT_GT(s.paths_frames, paths_frames_before);  // a new PATHS frame without them
  EXPECT_FALSE(s.set.CanReuse(1, s.now + 9s));
  EXPECT_EQ(s.set.DumpPathGroups(),
            "{LocalAddr:10.0.1.1 PathGroup:{isSelected:true SelectedPath:7 PathIDs:[5 7]}}");

  // They leave the samples.
  PathSampler sampler;
  std::vector<PathCounters> counters;
  for (uint8_t id : s.set.PathIDs())
    counters.push_back({.id = id, .state = static_cast<int32_t>(s.Path(id).State())});
  const Sample sample = sampler.Take(0xabc, SchPolicy::kRR, 0, 0, 0, false, counters);
  EXPECT_EQ(sample.PathSamples.size(), 3u);
  EXPECT_EQ(sample.PathSamples.count(1), 0u);
  EXPECT_EQ(sample.PathSamples.at(5).State, -2);
}

}  // namespace
}  // namespace rodudo
