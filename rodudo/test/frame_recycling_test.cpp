// STREAM data buffers reused from the session's frame pool must never be given back while a frame
// still needs them. Two in-memory paths carry a transfer between two session halves: each packet
// drawn from the sender's framer goes out on one path and, as a redundant copy, on the other; a
// seeded link loses, delays and reorders packets; acknowledged packets give their buffers back
// to the pool (the paths' sent-packet handlers), lost ones come back through the retransmission
// queue, and now and then a path gives up its packets for reinjection onto the other. The data
// must arrive byte for byte while buffers are reused all along. With AddressSanitizer a buffer
// in the pool is poisoned, so reading a given-back buffer through any frame fails at once.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <deque>
#include <iostream>
#include <random>

#include "rodudo/ackhandler/sent_packet_handler.h"
#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using namespace rodudo::testing;
using namespace std::chrono_literals;
using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> b) {
  Digest d{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr), 1);
  return d;
}

// One direction of a path's link: packets (their STREAM frames as the wire would carry them)
// or acknowledgements, each due in a given round.
struct Sent {
  uint64_t due;
  protocol::PacketNumber pn;
  std::vector<wire::StreamFrame> frames;  // empty for an acknowledgement
};

struct SimPath {
  explicit SimPath(protocol::PathID path_id, common::RandomSource& random) : id(path_id) {
    rtt.SetTimeReorderingFraction(1.0 / 8);
    rtt.SetMaxDelayUntilFailed(10s);
    rtt.SetMinDelayUntilLost(5ms);
    handler = ackhandler::NewSentPacketHandler(rtt, nullptr, "cubic", 1.0, nullptr, random);
  }
  protocol::PathID id;
  congestion::RTTStats rtt;
  std::unique_ptr<ackhandler::SentPacketHandler> handler;
  protocol::PacketNumber next_pn = 1;
  protocol::PacketNumber ack_carrier = 0;
  std::deque<Sent> forward, back;
};

TEST(FrameRecyclingTest, TransferWithLossRedundantCopiesAndReinjectionReusesBuffersSafely) {
  const uint32_t seed = 20261218;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  common::SeededRandom random(seed);
  constexpr size_t kStreams = 4;
  constexpr size_t kBytes = 600 * 1000;

  StreamWorld sender(protocol::PerspectiveClient);
  StreamWorld receiver(protocol::PerspectiveServer);
  ASSERT_TRUE(sender.map.OpenStream());  // stream 1, the crypto stream, carries nothing here

  std::vector<std::vector<uint8_t>> source(kStreams);
  std::vector<StreamPtr> out(kStreams);
  size_t writers_done = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    source[i] = Bytes(kBytes + i * 1001, uint8_t(i));
    out[i] = *sender.map.OpenStream();
    asio::co_spawn(
        sender.session.ctx,
        [&, i, seed_i = uint32_t(rng())]() -> asio::awaitable<void> {
          std::mt19937 r(seed_i);
          size_t pos = 0;
          while (pos < source[i].size()) {
            const size_t n = std::min<size_t>(source[i].size() - pos, 1 + r() % 30000);
            auto res = co_await out[i]->Write(std::span<const uint8_t>(source[i]).subspan(pos, n));
            EXPECT_TRUE(res.ok());
            if (!res.ok()) co_return;
            pos += n;
          }
          EXPECT_TRUE(out[i]->CloseWrite());
          ++writers_done;
        },
        asio::detached);
  }
  std::vector<std::vector<uint8_t>> got(kStreams);
  std::vector<bool> ended(kStreams);
  OnEachAccepted(receiver, [&](StreamPtr s, size_t idx) {
    asio::co_spawn(
        receiver.session.ctx,
        [&, s, idx]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(5000);
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            got[idx].insert(got[idx].end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
          }
          ended[idx] = true;
        },
        asio::detached);
  });

  std::array<SimPath, 2> paths{SimPath(1, random), SimPath(3, random)};
  for (auto& p : paths) p.handler->SetFramePool(&sender.session.pool);

  uint64_t round = 0, packets = 0, lost = 0, retransmitted = 0, reinjected = 0;
  auto now = [&] { return sender.session.now; };
  auto send = [&](SimPath& p, std::vector<wire::StreamFrame> frames, uint8_t flags) {
    const protocol::PacketNumber pn = p.next_pn++;
    ++packets;
    // What the wire carries is a copy of the frames; the sender keeps its own for retransmission.
    if (rng() % 100 < 4) {
      ++lost;
    } else {
      p.forward.push_back({round + 2 + rng() % 4, pn, frames});
    }
    ackhandler::Packet sent{.PacketNumber = pn, .Length = 1350, .EncryptionLevel = protocol::EncryptionForwardSecure,
                            .PacketFlags = flags};
    for (auto& f : frames) sent.Frames.emplace_back(std::move(f));
    ASSERT_TRUE(p.handler->SentPacket(std::move(sent), now()));
  };
  const auto all_ended = [&] { return std::all_of(ended.begin(), ended.end(), [](bool e) { return e; }); };

  for (; round < 100000 && !all_ended(); ++round) {
    sender.session.Run();
    // Each round one path draws the framer's frames (the originals) and the other carries a copy.
    // The drawing path resends its own losses; the copies' path leaves its losses for reinjection.
    SimPath& first = paths[round % 2];
    SimPath& second = paths[1 - round % 2];
    for (int i = 0; i < 4; ++i) {
      auto frames = sender.framer.PopStreamFrames(first.id, first.handler->GetLargestAcked(), first.next_pn, 1300);
      while (sender.framer.PopBlockedFrame()) {
      }
      if (frames.empty()) break;
      if (round % 3 != 0) send(second, frames, ackhandler::kFlagTracked);  // the redundant copy
      send(first, std::move(frames), ackhandler::kFlagTracked | ackhandler::kFlagRetransmitOwn);
    }
    for (SimPath& p : paths) {
      // Packets due arrive (reordered by their due rounds) and are acknowledged one by one.
      std::stable_sort(p.forward.begin(), p.forward.end(), [](const Sent& a, const Sent& b) { return a.due < b.due; });
      while (!p.forward.empty() && p.forward.front().due <= round) {
        Sent s = std::move(p.forward.front());
        p.forward.pop_front();
        for (auto& f : s.frames) {
          auto st = receiver.map.GetOrOpenStream(f.StreamID);
          ASSERT_TRUE(st.has_value()) << st.error().message();
          if (*st == nullptr) continue;  // the stream was already collected
          ASSERT_TRUE((*st)->AddStreamFrame(std::move(f)).has_value());
        }
        if (rng() % 100 >= 2) p.back.push_back({round + 2, s.pn, {}});
      }
      while (!p.back.empty() && p.back.front().due <= round) {
        const protocol::PacketNumber pn = p.back.front().pn;
        p.back.pop_front();
        auto r = p.handler->ReceivedAck(wire::AckFrame{.LargestAcked = pn, .LowestAcked = pn}, ++p.ack_carrier, now());
        ASSERT_TRUE(r.has_value()) << r.error().message();
      }
      p.handler->DetectLostPackets(now());
      if (const auto alarm = p.handler->GetAlarmTimeout(); !common::IsZero(alarm) && alarm <= now()) {
        (void)p.handler->OnAlarm(now());
      }
      // Losses of the path's own packets are framed again, moved out of the dequeued packet.
      while (auto lost_packet = p.handler->DequeuePacketForRetransmission()) {
        for (auto& f : lost_packet->Frames) {
          if (auto* s = std::get_if<wire::StreamFrame>(&f)) {
            sender.framer.AddFrameForRetransmission(std::move(*s));
            ++retransmitted;
          }
        }
      }
      p.handler->GarbageReinjectPackets(now());
    }
    // Now and then a path gives up everything in flight: copies go to the other path, and the
    // path drops its packets (their buffers back to the pool).
    if (round % 97 == 96) {
      SimPath& failing = paths[rng() % 2];
      for (const auto& packet : failing.handler->GetInflightPackets().packets) {
        for (const auto& f : packet.Frames) {
          if (const auto* s = std::get_if<wire::StreamFrame>(&f)) {
            EXPECT_FALSE(s->fromPool);
            sender.framer.AddFrameForRetransmission(*s);
            ++reinjected;
          }
        }
      }
      failing.handler->CleanInflightPackets();
      failing.handler->CleanReinjectPackets();
    }
    receiver.session.Run();
    receiver.session.now += 1ms;
    sender.session.now += 1ms;
  }
  ASSERT_TRUE(all_ended()) << "stalled after " << round << " rounds";
  EXPECT_EQ(writers_done, kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(out[i]->StreamID()));
    EXPECT_EQ(got[i].size(), source[i].size());
    EXPECT_EQ(Sha256(got[i]), Sha256(source[i]));
  }
  const wire::StreamFramePool& pool = sender.session.pool;
  EXPECT_GT(lost, 0u);
  EXPECT_GT(retransmitted, 0u);
  EXPECT_GT(reinjected, 0u);
  // Most frames' buffers came from the pool again; the pool stayed within its bound.
  EXPECT_GT(pool.Reused(), packets / 4);
  EXPECT_LE(pool.Size(), wire::StreamFramePool::kMaxKept);
  std::cout << "rounds " << round << ", packets " << packets << ", lost " << lost << ", retransmitted frames "
            << retransmitted << ", reinjected frames " << reinjected << ", buffers reused " << pool.Reused()
            << ", given back " << pool.Returned() << "\n";
  CloseBoth(sender, receiver);
}

}  // namespace
}  // namespace rodudo
