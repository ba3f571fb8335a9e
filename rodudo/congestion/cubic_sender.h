// The window controller of a path named "cubic": Cubic (or Reno) congestion avoidance.
#pragma once

#include "rodudo/congestion/window_sender.h"

namespace rodudo::congestion {

class CubicSender final : public WindowSender {
 public:
  // Windows in packets of 1460 bytes. `gain` scales the window the path sees; a gain whose
  // 1/1024 form is 0 means 1.25.
  CubicSender(RTTStats& rtt_stats, bool reno, PacketCount initial_window, PacketCount initial_max_window,
              double gain);

  std::string GetCongestionInfo() const override { return InfoText("cubic", "outGain"); }
  void Reset(TimePoint now) override;
  void OnPacketAcked(TimePoint now, PacketNumber number, ByteCount acked_bytes, ByteCount bytes_in_flight) override;
  void OnPacketLost(PacketNumber number, ByteCount lost_bytes, ByteCount bytes_in_flight) override;
  void OnRetransmissionTimeout(TimePoint now, bool packets_retransmitted) override;
  void SetNumEmulatedConnections(int n) override;

  const Cubic& GetCubic() const { return cubic_; }

 private:
  void MaybeIncreaseCwnd(TimePoint now, ByteCount bytes_in_flight);

  Cubic cubic_;
  bool reno_;
};

std::unique_ptr<CubicSender> NewCubicSender(RTTStats& rtt_stats, bool reno, PacketCount initial_window,
                                            PacketCount initial_max_window, double gain);

}  // namespace rodudo::congestion
