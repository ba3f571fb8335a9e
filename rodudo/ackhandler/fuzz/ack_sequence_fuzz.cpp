// Fuzz target over a path's loss recovery: the input is a program of operations on a sent- and a
// received-packet handler, with ACK and CLOSE_PATH frames parsed from the input itself.
//
// Operation byte (low 3 bits):
//   0 send a packet: next byte = number step (low 2 bits, +1) and PacketFlags (bits 2-3)
//   1 parse an ACK frame from the following bytes and hand it to the sent handler
//   2 parse a CLOSE_PATH frame from the following bytes and hand it to the sent handler
//   3 advance the clock by the next byte in ms, run the alarm when due and loss detection
//   4 receive packet number (next byte) on the receive side; a due ACK goes through the wire
//     encoding back to the sent handler
//   5 take a packet from the retransmission queue
//   6 next byte: 0 set in-flight as lost, 1 clean in-flight, 2 clean reinjection, else garbage
//   7 a STOP_WAITING lower limit (next byte) on the receive side
// Errors are expected; a crash, or bytes in flight that disagree with the history, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "rodudo/ackhandler/received_packet_handler.h"
#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/congestion/cubic_sender.h"
#include "rodudo/internal/wire/path_frames.h"

using namespace rodudo;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::ManualClock clock;
  congestion::RTTStats rtt;
  rtt.SetTimeReorderingFraction(1.25);
  rtt.SetMinDelayUntilLost(150ms);
  rtt.SetMaxDelayUntilFailed(460ms);
  auto sent = ackhandler::NewSentPacketHandlerWithController(
      rtt, congestion::NewCubicSender(rtt, false, 32, 2000, 1.0), false,
      [](common::TimePoint, uint32_t n) { return n % 2 == 1; });
  auto received = ackhandler::NewReceivedPacketHandler(rtt);
  const protocol::VersionNumber version = protocol::Version39;

  std::span<const uint8_t> in(data, size);
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < in.size() ? in[pos++] : 0; };
  protocol::PacketNumber pn = 0, carrier = 0;
  while (pos < in.size()) {
    const uint8_t op = next() & 7;
    switch (op) {
      case 0: {
        const uint8_t b = next();
        pn += 1 + (b & 3);
        ackhandler::Packet p{.PacketNumber = pn,
                             .Frames = {wire::StreamFrame{.StreamID = 5}},
                             .Length = 1200,
                             .EncryptionLevel = protocol::EncryptionForwardSecure,
                             .PacketFlags = uint8_t((b >> 2) & 3)};
        (void)sent->SentPacket(p, clock.Now());
        break;
      }
      case 1: {
        utils::ByteReader r(in.subspan(pos));
        auto ack = wire::ParseAckFrame(r, version);
        pos += r.Pos();
        if (ack) (void)sent->ReceivedAck(*ack, ++carrier, clock.Now());
        break;
      }
      case 2: {
        utils::ByteReader r(in.subspan(pos));
        auto f = wire::ParseClosePathFrame(r, version);
        pos += r.Pos();
        if (f) (void)sent->ReceivedClosePath(*f, ++carrier, clock.Now());
        break;
      }
      case 3:
        clock.Advance(std::chrono::milliseconds(next()));
        if (!common::IsZero(sent->GetAlarmTimeout()) && sent->GetAlarmTimeout() <= clock.Now()) {
          (void)sent->OnAlarm(clock.Now());
        }
        sent->DetectLostPackets(clock.Now());
        break;
      case 4: {
        (void)received->ReceivedPacket(next(), 1200, true, ackhandler::kKindStream, clock.Now());
        if (auto ack = received->GetAckFrame(clock.Now())) {
          utils::Buffer b;
          if (ack->Write(b, version, clock.Now())) {
            utils::ByteReader r(b);
            if (auto parsed = wire::ParseAckFrame(r, version)) (void)sent->ReceivedAck(*parsed, ++carrier, clock.Now());
          }
        }
        break;
      }
      case 5:
        (void)sent->DequeuePacketForRetransmission();
        break;
      case 6: {
        const uint8_t b = next();
        if (b == 0) sent->SetInflightAsLost(clock.Now());
        else if (b == 1) sent->CleanInflightPackets();
        else if (b == 2) sent->CleanReinjectPackets();
        else sent->GarbageReinjectPackets(clock.Now());
        break;
      }
      default:
        received->SetLowerLimit(next());
        break;
    }
    const auto inflight = sent->GetInflightPackets();
    protocol::ByteCount history_bytes = 0;
    for (size_t i = inflight.packets.size() - size_t(inflight.history); i < inflight.packets.size(); ++i) {
      history_bytes += inflight.packets[i].Length;
    }
    if (history_bytes != sent->GetBytesInFlight()) {
      std::fprintf(stderr, "ack sequence fuzz: bytes in flight %llu, history holds %llu\n",
                   (unsigned long long)sent->GetBytesInFlight(), (unsigned long long)history_bytes);
      std::abort();
    }
  }
  return 0;
}
