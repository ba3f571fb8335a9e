// Cost of processing one ACK against the number of packets in flight.
//
// Each iteration keeps the flight at N packets: it sends the packets that the ACK will retire
// and then processes one ACK. "AckOnly" acknowledges the k oldest packets; "AckAndLose" leaves
// the k oldest as a gap below k acknowledged ones, so loss detection declares them lost.
// The time per iteration should stay flat as N grows from 100 to 100,000 and grow with k.
// AllocationsPerSentPacket counts heap allocations (common_alloc_counter replaces global operator new).
#include <benchmark/benchmark.h>

#include "common/testing/alloc_counter.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/cubic_sender.h"

namespace rodudo::ackhandler {
namespace {

using namespace std::chrono_literals;

// A controller that does nothing, so only the handler's own work is measured.
class NullSender final : public congestion::SendAlgorithm {
 public:
  void OnCongestionEvent(const congestion::CongestionEvent&) override {}
  void OnPacketSent(common::TimePoint, ByteCount, PacketNumber, ByteCount, bool) override {}
  ByteCount GetCongestionWindow() const override { return UINT64_MAX; }
  congestion::Bandwidth BandwidthEstimate() const override { return {}; }
  congestion::Bandwidth PacingRate() const override { return {}; }
  bool HasPacingBudget(common::TimePoint) const override { return true; }
  common::TimePoint TimeUntilSend() const override { return {}; }
  common::Duration RetransmissionDelay() const override { return 100ms; }
  void OnRetransmissionTimeout(common::TimePoint, bool) override {}
  void Reset(common::TimePoint) override {}
  congestion::ControllerStatistics Statistics(common::TimePoint, ByteCount) const override { return {}; }
};

template <bool kCubic, bool kLose>
void BM_Ack(benchmark::State& state) {
  const auto in_flight = PacketNumber(state.range(0));
  const auto kPerAck = PacketNumber(state.range(1));
  common::ManualClock clock;
  congestion::RTTStats rtt;
  // Clock steps of 1 us keep the RTT in step with the flight; a small reordering fraction makes
  // the gap packets (as old as the acknowledged ones) count as lost at once.
  rtt.SetTimeReorderingFraction(0.001);
  rtt.SetMaxDelayUntilFailed(460ms);
  rtt.SetMinDelayUntilLost(0ms);
  std::shared_ptr<congestion::SendAlgorithm> controller;
  if (kCubic) {
    controller = congestion::NewCubicSender(rtt, false, 128, 1'000'000, 1.0);
  } else {
    controller = std::make_shared<NullSender>();
  }
  auto h = NewSentPacketHandlerWithController(rtt, controller, false, nullptr, 1'000'000);
  PacketNumber next = 1;
  Packet templ{.Frames = {wire::StreamFrame{.StreamID = 5}},
               .Length = 1350,
               .EncryptionLevel = protocol::EncryptionForwardSecure,
               .PacketFlags = 3};
  auto send = [&](PacketNumber count) {
    for (PacketNumber i = 0; i < count; ++i) {
      Packet p = templ;
      p.PacketNumber = next++;
      if (!h->SentPacket(std::move(p), clock.Now())) state.SkipWithError("SentPacket failed");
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
    while (h->DequeuePacketForRetransmission().has_value()) {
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

// Heap allocations of the handler per sent packet: SentPacket plus the share of the ACK that
// retires it (every 10 packets), with a packet of one STREAM frame and one ACK frame as the
// packer builds them and hands them over. Building the packet is not counted.
void BM_AllocationsPerSentPacket(benchmark::State& state) {
  common::ManualClock clock;
  congestion::RTTStats rtt;
  auto h = NewSentPacketHandlerWithController(rtt, congestion::NewCubicSender(rtt, false, 128, 1'000'000, 1.0), false,
                                              nullptr, 1'000'000);
  PacketNumber next = 1, carrier = 0;
  uint64_t counted = 0, packets = 0;
  wire::AckFrame ack;
  for (auto _ : state) {
    clock.Advance(10us);
    Packet p{.PacketNumber = next++,
             .Frames = {wire::AckFrame{.LargestAcked = 7}, wire::StreamFrame{.StreamID = 5, .Data = std::vector<uint8_t>(1200)}},
             .Length = 1350,
             .EncryptionLevel = protocol::EncryptionForwardSecure,
             .PacketFlags = 3};
    const uint64_t before = common::testing::AllocationCount();
    const PacketNumber pn = p.PacketNumber;
    if (!h->SentPacket(std::move(p), clock.Now())) state.SkipWithError("SentPacket failed");
    if (pn % 10 == 0) {
      ack.LowestAcked = pn - 9;
      ack.LargestAcked = pn;
      if (!h->ReceivedAck(ack, ++carrier, clock.Now())) state.SkipWithError("ReceivedAck failed");
    }
    counted += common::testing::AllocationCount() - before;
    ++packets;
  }
  state.counters["allocs/packet"] = double(counted) / double(std::max<uint64_t>(packets, 1));
}
BENCHMARK(BM_AllocationsPerSentPacket);

}  // namespace
}  // namespace rodudo::ackhandler

BENCHMARK_MAIN();
