// Fake paths and a recording session for the path-set tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rodudo/path_control.h"
#include "rodudo/path_health.h"

namespace rodudo::testing {

// Frames still recorded as in flight on a fake path; emptied by the session's reinjection.
struct FakeInflight {
  // The virtual destructor allows a fake path to be destroyed through a pointer to this base.
  virtual ~FakeInflight() = default;
  // Set by the test. Reinject adds it to the session's total and then zeroes it, so a second
  // reinjection of the same path adds nothing.
  int inflight = 0;
};

// Base is HealthPath for the health tests and ControlPath for FakeControlPath, so both kinds share
// one set of health answers. Getters return public fields that a test sets directly; only the id
// and the state are private, and the state changes through SetState alone.
template <typename Base>
class FakeHealthPathOf : public Base, public FakeInflight {
 public:
  explicit FakeHealthPathOf(uint8_t id, HealthState st = HealthState::kOk) : id_(id), state_(st) {}
  uint8_t ID() const override { return id_; }
  HealthState State() const override { return state_; }
  void SetState(HealthState s) override { state_ = s; }
  bool Redundant() const override { return redundant; }
  // Handed out by reference, so a test can preset wait times and read back what the health
  // functions changed in the same record.
  HealthRecord& Health() override { return health; }
  congestion::RTTStats& Rtt() override { return rtt; }
  // Only counts the call; loss_rate keeps the value the test gave it.
  void ResetLossRateStats() override { ++loss_resets; }
  bool HasSentPackets() const override { return has_sent_packets; }
  common::TimePoint LastDatagramSendTime() const override { return last_datagram_send; }
  common::TimePoint LossAlarmTime() const override { return loss_alarm; }
  common::TimePoint OldestRetransmittableSendTime() const override { return oldest_retransmittable; }
  double CalcLossRate() const override { return loss_rate; }

  bool redundant = false;
  HealthRecord health;
  congestion::RTTStats rtt;
  int loss_resets = 0;
  // Independent of inflight and of the time fields below: setting one does not adjust the others,
  // so a test sets each one its case needs.
  bool has_sent_packets = false;
  common::TimePoint last_datagram_send{};
  common::TimePoint loss_alarm{};
  // The default TimePoint stands for no unanswered packet; the silent-path tests use it when
  // nothing is out.
  common::TimePoint oldest_retransmittable{};
  double loss_rate = 0;

 private:
  uint8_t id_;
  HealthState state_;
};

using FakeHealthPath = FakeHealthPathOf<HealthPath>;

// Records every call in order as "Name(path)" texts.
class RecordingHealthSession : public HealthSession {
 public:
  uint64_t ConnectionID() const override { return 0xabc; }
  void SendPing(HealthPath& p) override { Note("SendPing", p); }
  void ReplyPing(HealthPath& p, uint16_t seq) override { Note("ReplyPing", p, std::to_string(seq)); }
  void Report(HealthPath& p, std::string_view source, std::string_view event, bool hook) override {
    // The trailing " hook" separates reports that reach the monitoring hook from those that do
    // not, as in "Report(3, RTO potentiallyFailed hook)" against "Report(3, Received
    // potentiallyOK)".
    Note("Report", p, std::string(source) + " " + std::string(event) + (hook ? " hook" : ""));
  }
  void LogCandidatePaths(HealthPath& p) override { Note("LogCandidatePaths", p); }
  void SchedulePathsFrame() override { calls.push_back("SchedulePathsFrame"); }
  void Reinject(HealthPath& p) override {
    // A sideways cast from the path interface to the other base of the fake. For a path without
    // FakeInflight it yields null, and the call is still noted but adds nothing to the total.
    if (auto* f = dynamic_cast<FakeInflight*>(&p)) {
      reinjected += f->inflight;
      f->inflight = 0;
    }
    // Runs after the count is zeroed but before the call is noted, so the callback sees inflight
    // at 0 and no entry yet for this reinjection. The test for emptiness matters because calling
    // an empty std::function throws.
    if (on_reinject) on_reinject(p);
    Note("Reinject", p);
  }
  // Answers from the preset field without adding to calls, so a test can expect an empty list even
  // though this was asked.
  bool IsCandidatePathExist(const HealthPath&) const override { return candidate_exists; }
  bool CheckPathNeedEnable(HealthPath& p) override {
    Note("CheckPathNeedEnable", p);
    return need_enable;
  }
  bool PostEnable(HealthPath& p) override {
    Note("PostEnable", p);
    return true;
  }
  // The offer is only noted and accepted; the path's state stays as it was, so the same path can
  // be offered again.
  bool OfferStopPath(HealthPath& p) override {
    Note("OfferStopPath", p);
    return true;
  }
  bool IsFirstOfUnselectedGroup(const HealthPath&) const override { return first_of_unselected_group; }
  void RecreateSocket(HealthPath& p) override { Note("RecreateSocket", p); }

  // Compares the whole text, so arguments and a trailing " hook" must match exactly.
  bool Called(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call) return true;
    return false;
  }

  std::vector<std::string> calls;
  std::function<void(HealthPath&)> on_reinject;
  bool candidate_exists = true;
  bool need_enable = true;
  bool first_of_unselected_group = false;
  // Sum over all paths and calls; clearing calls does not reset it.
  int reinjected = 0;

 private:
  void Note(const char* name, const HealthPath& p, const std::string& extra = "") {
    // std::to_string turns the uint8_t id into digits rather than a character. Path 1 with extra
    // "65535" gives "ReplyPing(1, 65535)"; an empty extra drops the comma too.
    calls.push_back(std::string(name) + "(" + std::to_string(p.ID()) + (extra.empty() ? "" : ", " + extra) +
                    ")");
  }
};

class FakeControlPath : public FakeHealthPathOf<ControlPath> {
 public:
  // Starts as a candidate unless told otherwise, unlike the base fake, which starts ok. local_ip
  // must be a literal address, since make_address throws on anything else.
  FakeControlPath(uint8_t id, const char* local_ip, uint16_t local_port,
                  HealthState st = HealthState::kCandidate, uint8_t priority = 64)
      : FakeHealthPathOf<ControlPath>(id, st),
        local(asio::ip::make_address(local_ip), local_port),
        remote(asio::ip::make_address("192.0.2.1"), 443),
        priority(priority) {}

  common::conn::Endpoint LocalAddr() const override { return local; }
  common::conn::Endpoint RemoteAddr() const override { return remote; }
  uint8_t Priority() const override { return priority; }
  std::string IfName() const override { return nic; }
  int64_t LineType() const override { return line_type; }
  bool Open() const override { return open; }
  // Leaves open unchanged, so a test that needs a closed path clears it itself; repeated requests
  // show up as a count above 1.
  bool RequestClose() override {
    ++close_requests;
    return true;
  }
  void DisableSendQueue() override { send_queue_disabled = true; }
  bool SendingAllowed(common::TimePoint) override { return sending_allowed; }
  // Derived from packets, not from the inherited inflight counter, which is separate and is not
  // touched by DropInflight.
  bool HasInflightPackets() const override { return !packets.empty(); }
  ackhandler::InflightPackets InflightPackets() const override {
    ackhandler::InflightPackets in;
    in.history = static_cast<int64_t>(packets.size());
    in.packets = packets;
    return in;
  }
  void DropInflight(common::TimePoint) override {
    packets.clear();
    ++drops;
  }
  std::optional<wire::ClosePathFrame> ReceivedRanges() const override { return ranges; }
  // Keeps only the latest frame and reports success each time.
  common::Result<void> ReceivedClosePath(const wire::ClosePathFrame& f, common::TimePoint) override {
    peer_close = f;
    return {};
  }
  // Only sets a flag, so the test can still inspect the path afterwards.
  void Free() override { freed = true; }

  common::conn::Endpoint local, remote;
  uint8_t priority;
  std::string nic = "eth0";
  int64_t line_type = 0;
  bool open = true;
  int close_requests = 0;
  bool send_queue_disabled = false;
  bool sending_allowed = true;
  std::vector<ackhandler::Packet> packets;
  int drops = 0;
  std::optional<wire::ClosePathFrame> ranges;
  std::optional<wire::ClosePathFrame> peer_close;
  bool freed = false;
};

// Keeps a separate list or counter per kind of request, so order is known within one list but not
// between different kinds.
class RecordingControlSession : public ControlSession {
 public:
  uint64_t ConnectionID() const override { return 0xabc; }
  void QueuePathsFrame() override { ++paths_frames; }
  void AddStreamsRedPath(uint8_t id) override { red_added.push_back(id); }
  void DelStreamRedPath(uint8_t id) override { red_removed.push_back(id); }
  // Appends across calls, while reinjected_from gains one entry per call even when no frames came.
  // Two calls with 2 and 1 stream frames leave 3 in stream and 2 in reinjected_from.
  void QueueReinjected(ReinjectedFrames f) override {
    for (auto& s : f.stream) stream.push_back(std::move(s));
    for (auto& c : f.control) control.push_back(std::move(c));
    for (auto& d : f.datagram) datagram.push_back(std::move(d));
    for (auto& b : f.blocked) blocked.push_back(b);
    reinjected_from.push_back(f.from);
  }
  void QueueClosePathFrame(wire::ClosePathFrame f) override { close_frames.push_back(std::move(f)); }
  bool PostEnable(ControlPath& p) override {
    enable_posts.push_back(p.ID());
    return true;
  }
  bool OfferStopPath(ControlPath& p) override {
    stop_offers.push_back(p.ID());
    return true;
  }
  void ClearPackerEntries(uint8_t id) override { packer_cleared.push_back(id); }
  common::Result<protocol::ByteCount> GetReceiveWindow(protocol::StreamID stream) override {
    const auto it = receive_windows.find(stream);
    // A stream missing from receive_windows gives an error, not a window of 0, so a test must
    // enter each stream it expects to be found.
    if (it == receive_windows.end()) return common::Fail("no stream");
    return it->second;
  }

  int paths_frames = 0;
  std::vector<uint8_t> red_added, red_removed, enable_posts, stop_offers, packer_cleared;
  std::vector<wire::StreamFrame> stream;
  std::vector<wire::Frame> control;
  std::vector<wire::DatagramFlowFrame> datagram;
  std::vector<wire::BlockedFrame> blocked;
  std::vector<protocol::PathID> reinjected_from;  // the path each reinjection came off
  std::vector<wire::ClosePathFrame> close_frames;
  std::map<protocol::StreamID, protocol::ByteCount> receive_windows;
};

}  // namespace rodudo::testing
