// Fake paths and a recording session for the path-set tests.
#pragma once

#include <string>
#include <vector>

#include "rodudo/path_health.h"

namespace rodudo::testing {

class FakeHealthPath : public HealthPath {
 public:
  explicit FakeHealthPath(uint8_t id, HealthState st = HealthState::kOk) : id_(id), state_(st) {}
  uint8_t ID() const override { return id_; }
  HealthState State() const override { return state_; }
  void SetState(HealthState s) override { state_ = s; }
  bool Redundant() const override { return redundant; }
  HealthRecord& Health() override { return health; }
  congestion::RTTStats& Rtt() override { return rtt; }
  void ResetLossRateStats() override { ++loss_resets; }
  bool HasSentPackets() const override { return has_sent_packets; }
  common::TimePoint LastDatagramSendTime() const override { return last_datagram_send; }
  common::TimePoint LossAlarmTime() const override { return loss_alarm; }
  double CalcLossRate() const override { return loss_rate; }

  bool redundant = false;
  HealthRecord health;
  congestion::RTTStats rtt;
  int loss_resets = 0;
  bool has_sent_packets = false;
  common::TimePoint last_datagram_send{};
  common::TimePoint loss_alarm{};
  double loss_rate = 0;
  // Frames still recorded as in flight; emptied by the session's reinjection.
  int inflight = 0;

 private:
  uint8_t id_;
  HealthState state_;
};

// Records every call in order as "Name(path)" texts.
class RecordingHealthSession : public HealthSession {
 public:
  uint64_t ConnectionID() const override { return 0xabc; }
  void SendPing(HealthPath& p) override { Note("SendPing", p); }
  void ReplyPing(HealthPath& p, uint16_t seq) override { Note("ReplyPing", p, std::to_string(seq)); }
  void Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) override {
    Note("Report", p, std::string(source) + " " + std::string(event) + (hook ? " hook" : ""));
  }
  void LogCandidatePaths(HealthPath& p) override { Note("LogCandidatePaths", p); }
  void SchedulePathsFrame() override { calls.push_back("SchedulePathsFrame"); }
  void Reinject(HealthPath& p) override {
    auto& f = static_cast<FakeHealthPath&>(p);
    reinjected += f.inflight;
    f.inflight = 0;
    Note("Reinject", p);
  }
  bool IsCandidatePathExist(const HealthPath&) const override { return candidate_exists; }
  bool CheckPathNeedEnable(HealthPath& p) override {
    Note("CheckPathNeedEnable", p);
    return need_enable;
  }
  bool PostEnable(HealthPath& p) override {
    Note("PostEnable", p);
    return true;
  }
  bool OfferStopPath(HealthPath& p) override {
    Note("OfferStopPath", p);
    return true;
  }
  bool IsFirstOfUnselectedGroup(const HealthPath&) const override { return first_of_unselected_group; }
  void RecreateSocket(HealthPath& p) override { Note("RecreateSocket", p); }

  bool Called(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call) return true;
    return false;
  }

  std::vector<std::string> calls;
  bool candidate_exists = true;
  bool need_enable = true;
  bool first_of_unselected_group = false;
  int reinjected = 0;

 private:
  void Note(const char* name, const HealthPath& p, const std::string& extra = "") {
    calls.push_back(std::string(name) + "(" + std::to_string(p.ID()) + (extra.empty() ? "" : ", " + extra) + ")");
  }
};

}  // namespace rodudo::testing
