// Cost of processing one ACK against the number of packets in flight.
//
// Each iteration keeps the flight at N packets: it sends the packets that the ACK will retire
// and then processes one ACK. "AckOnly" acknowledges the k oldest packets; "AckAndLose" leaves
// the k oldest as a gap below k acknowledged ones, so loss detection declares them lost.
// The time per iteration should stay flat as N grows from 100 to 100,000 and grow with k.
#include <benchmark/benchmark.h>

#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;

// A controller that does nothing, so only the handler's own work is measured.
class NullSender final : public congestion::SendAlgorithm {
 public:
  congestion::Bandwidth BandwidthEstimate() const override { return {}; }
  void FreeBandwidthSampler() override {}
  std::string GetCongestionInfo() const override { return {}; }
  ByteCount GetCongestionWindow() const override { return UINT64_MAX; }
  bool HasPacingBudget() const override { return true; }
  void MaybeExitSlowStart() override {}
  void OnConnectionMigration() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) override {}
  bool OnPacketSent(common::TimePoint, ByteCount, PacketNumber, ByteCount, bool) override { return true; }
  void OnRetransmissionTimeout(bool) override {}
  common::Duration RetransmissionDelay() const override { return 100ms; }
  void SetFromConfig(const congestion::ConnectionOptions&, protocol::Perspective) override {}
  void SetNumEmulatedConnections(int) override {}
  void SetSlowStartLargeReduction(bool) override {}
  common::Duration SmoothedRTT() const override { return 40ms; }
  common::TimePoint TimeUntilSend(ByteCount) const override { return {}; }
};


template <bool kCubic, bool kLose>
void BM_Ack(benchmark::State& state) {
  const auto in_flight = PacketNumber(state.range(0));
  const auto kPerAck = PacketNumber(state.range(1));
  common::ManualClock clock;
  auto rtt = std::make_shared<congestion::RTTStats>();
  // Clock steps of 1 us keep the RTT in step with the flight; a small reordering fraction makes
  // the gap packets (as old as the acknowledged ones) count as lost at once.
  rtt->SetTimeReorderingFraction(0.001);
  rtt->SetMaxDelayUntilFailed(460ms);
  rtt->SetMinDelayUntilLost(0ms);
  ControllerFactory factory = [&](BytesInFlightFn) -> std::shared_ptr<congestion::SendAlgorithm> {
    if (kCubic) return congestion::NewCubicSender(clock, rtt, false, 128, 1'000'000, 1.0);
    return std::make_shared<NullSender>();
  };
  auto h = NewSentPacketHandlerWithController(rtt, factory, false, nullptr, clock, 1'000'000);
  PacketNumber next = 1;
  Packet templ{.Frames = {wire::StreamFrame{.StreamID = 5}},
               .Length = 1350,
               .EncryptionLevel = protocol::EncryptionForwardSecure,
               .PacketFlags = 3};
  auto send = [&](PacketNumber count) {
    for (PacketNumber i = 0; i < count; ++i) {
      Packet p = templ;
      p.PacketNumber = next++;
      if (!h->SentPacket(p)) state.SkipWithError("SentPacket failed");
    }
  };
  send(in_flight);
  PacketNumber oldest = 1;
  PacketNumber carrier = 0;
  wire::AckFrame ack;
  for (auto _ : state) {
    clock.Advance(1us);
    send(kLose ? 2 * kPerAck : kPerAck);
    ack.LowestAcked = kLose ? oldest + kPerAck : oldest;
    ack.LargestAcked = ack.LowestAcked + kPerAck - 1;
    if (!h->ReceivedAck(ack, ++carrier, clock.Now())) state.SkipWithError("ReceivedAck failed");
    oldest += kLose ? 2 * kPerAck : kPerAck;
    while (h->DequeuePacketForRetransmission() != nullptr) {
    }
  }
  // The first ACKs find a large mean deviation and keep their gaps a while; after that every gap
  // is declared lost by the ACK above it.
  if (state.iterations() > 10'000 && h->GetDebugStatistics().HistoryPackets > int64_t(in_flight + 4 * kPerAck)) {
    state.SkipWithError("flight grew: losses were not detected");
  }
  state.counters["in_flight"] = double(h->GetDebugStatistics().HistoryPackets);
  state.counters["acked_per_ack"] = double(kPerAck);
  state.counters["lost_per_ack"] = kLose ? double(kPerAck) : 0;
}

// Arguments: packets in flight, packets acknowledged (and lost) per ACK.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"in_flight", "per_ack"});
  for (int64_t n : {100, 10'000, 100'000}) b->Args({n, 10});
  for (int64_t k : {1, 100}) b->Args({10'000, k});
}

BENCHMARK(BM_Ack<false, false>)->Name("AckOnly")->Apply(Sizes);
BENCHMARK(BM_Ack<false, true>)->Name("AckAndLose")->Apply(Sizes);
BENCHMARK(BM_Ack<true, false>)->Name("AckOnly/cubic")->Apply(Sizes);
BENCHMARK(BM_Ack<true, true>)->Name("AckAndLose/cubic")->Apply(Sizes);

}  // namespace
}  // namespace rodudo::ackhandler

BENCHMARK_MAIN();
