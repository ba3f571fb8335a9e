// OLIA: the coupled multipath window controller of a path named "olia".
//
// All OLIA senders of one session share one map from path ID to sender. On every window increase
// in congestion avoidance a sender reads the window, RTT and loss counters of every sender in the
// map and writes every sender's coupling term (epsilon), so the calls of all senders of one
// session must be serialized by the caller (they run on the session's task).
#pragma once

#include <map>

#include "rodudo/congestion/window_sender.h"

namespace rodudo::congestion {

class OliaSender;
using OliaSenders = std::map<protocol::PathID, std::shared_ptr<OliaSender>>;

// Loss-interval counters and the coupling term of one path.
class Olia {
 public:
  void Reset() { *this = Olia{}; }
  ByteCount SmoothedBytesBetweenLosses() const;
  void UpdateAckedSinceLastLoss(ByteCount bytes) { loss3_ += bytes; }
  void OnPacketLost() {
    loss1_ = loss2_;
    loss2_ = loss3_;
  }
  // One acknowledgement's growth step: `window` in packets, `scaled_window` = window << 10.
  PacketCount CongestionWindowAfterAck(PacketCount window, uint64_t rate, uint64_t scaled_window);

  int32_t EpsilonNum() const { return epsilon_num_; }
  uint32_t EpsilonDen() const { return epsilon_den_; }
  void SetEpsilon(int32_t num, uint32_t den) {
    epsilon_num_ = num;
    epsilon_den_ = den;
  }
  int32_t SndCwndCnt() const { return snd_cwnd_cnt_; }
  void SetSndCwndCnt(int32_t v) { snd_cwnd_cnt_ = v; }
  void SetLossCounters(ByteCount loss1, ByteCount loss2, ByteCount loss3) {
    loss1_ = loss1;
    loss2_ = loss2;
    loss3_ = loss3;
  }

 private:
  ByteCount loss1_ = 0;
  ByteCount loss2_ = 0;
  ByteCount loss3_ = 0;
  int32_t epsilon_num_ = 0;
  uint32_t epsilon_den_ = 1;
  int32_t snd_cwnd_cnt_ = 0;
};

class OliaSender final : public WindowSender {
 public:
  // The sender keeps a weak reference to `senders` (the map owns the senders) and does not enter
  // itself. A gain of exactly 0.0 means 1.25; other gains are taken as they are.
  OliaSender(std::shared_ptr<OliaSenders> senders, RTTStats& rtt_stats, PacketCount initial_window,
             PacketCount initial_max_window, double gain);

  std::string GetCongestionInfo() const override { return InfoText("olia", "outerGain"); }
  void Reset(TimePoint now) override;
  void OnPacketAcked(TimePoint now, PacketNumber number, ByteCount acked_bytes, ByteCount bytes_in_flight) override;
  void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) override;
  void OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) override;
  void SetNumEmulatedConnections(int n) override { num_connections_ = std::max(n, 1); }

  // Recomputes the coupling term of every sender in the map.
  void GetEpsilon();
  const Olia& GetOlia() const { return olia_; }
  Olia& MutableOlia() { return olia_; }
  // For tests and the simulator: sets the window in packets.
  void SetCongestionWindowPackets(PacketCount w) { congestion_window_ = w; }
  void SetSlowstartThresholdPackets(PacketCount t) { slowstart_threshold_ = t; }

 private:
  void MaybeIncreaseCwnd(ByteCount bytes_in_flight);

  Olia olia_;
  std::weak_ptr<OliaSenders> senders_;
};

// The largest window (packets) among the map's senders; 0 for an empty map.
PacketCount GetMaxCwnd(const OliaSenders& senders);
// (1 + sum over senders with an RTT of (window << 10) * rtt / their RTT)^2, unsigned and wrapping.
uint64_t GetRate(const OliaSenders& senders, Duration rtt);

std::shared_ptr<OliaSender> NewOliaSender(std::shared_ptr<OliaSenders> senders, RTTStats& rtt_stats,
                                          PacketCount initial_window, PacketCount initial_max_window, double gain);

}  // namespace rodudo::congestion
