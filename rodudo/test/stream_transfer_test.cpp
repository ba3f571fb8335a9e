// 10 MB over 50 streams between two in-memory session halves: the sender's framer feeds the
// receiver's streams under real flow control, while a seeded link loses (frames come back through
// the retransmission queue), reorders and duplicates frames. Writers use random sizes and
// deadlines, some of which pass in the middle of a write; every stream must arrive byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <deque>
#include <random>

#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using namespace rodudo::testing;
using Digest = std::array<uint8_t, 32>;

// Owns one OpenSSL digest context and computes one digest with it. Copying is deleted because two
// owners would free the same context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EXPECT_EQ(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr), 1); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const uint8_t> b) { EXPECT_EQ(EVP_DigestUpdate(ctx_, b.data(), b.size()), 1); }
  // Ends the computation: the context is not initialised again, so Update() must not follow.
  // SHA-256 fills all 32 bytes of `d`.
  Digest Final() {
    Digest d{};
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx_, d.data(), &n), 1);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Small enough that both levels of flow control matter: a stream of about 200,000 bytes needs over
// six initial stream windows, and 50 streams of 32 KiB (1600 KiB) exceed the 256 KiB connection
// window. The receive maxima are eight times the initial sizes.
flowcontrol::StaticWindowParameters Windows() {
  flowcontrol::StaticWindowParameters p;
  p.send_stream_window_bytes = p.receive_stream_window_bytes = 32 * 1024;
  p.send_connection_window_bytes = p.receive_connection_window_bytes = 256 * 1024;
  p.max_receive_stream_window_bytes = 256 * 1024;
  p.max_receive_connection_window_bytes = 2 * 1024 * 1024;
  return p;
}

TEST(StreamTransferTest, TenMegabytesOverFiftyStreamsWithLossReorderAndDuplication) {
  const uint32_t seed = 20261218;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Drives the data, the writers' seeds and the link's choices. The trace above prints the seed
  // when a check fails.
  std::mt19937 rng(seed);
  constexpr size_t kStreams = 50;
  constexpr size_t kTotal = 10 * 1000 * 1000;

  StreamWorld sender(protocol::PerspectiveClient, Windows());
  StreamWorld receiver(protocol::PerspectiveServer, Windows());
  // Takes ID 1, so the data streams get 3, 5, ... 101 and out[i] matches index i in
  // OnEachAccepted, which skips stream 1.
  ASSERT_TRUE(sender.map.OpenStream());  // stream 1, the crypto stream, carries nothing here

  // Sources and their digests.
  std::vector<std::vector<uint8_t>> source(kStreams);
  std::vector<Digest> want(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    // Lengths run from 200,000 to 200,049, so no two streams end at the same offset.
    source[i].resize(kTotal / kStreams + i);
    for (auto& b : source[i]) b = static_cast<uint8_t>(rng());
    Sha256 h;
    h.Update(source[i]);
    want[i] = h.Final();
  }

  // Writers: random write sizes, each write with no deadline or a far one.
  std::vector<StreamPtr> out(kStreams);
  size_t writers_done = 0, deadline_hits = 0, partial_bytes = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    out[i] = *sender.map.OpenStream();
    asio::co_spawn(
        sender.session.ctx,
        [&, i, seed_i = static_cast<uint32_t>(rng())]() -> asio::awaitable<void> {
          // Its own generator keeps a writer's choices independent of the order in which the
          // coroutines run.
          std::mt19937 r(seed_i);
          Stream& s = *out[i];
          size_t pos = 0;
          while (pos < source[i].size()) {
            const size_t n = std::min<size_t>(source[i].size() - pos, 1 + r() % 20000);
            // Set anew before each write. Otherwise a deadline that the link loop had moved into
            // the past would fail the following writes too.
            s.SetWriteDeadline(r() % 2 ? FarFuture() : common::TimePoint{});
            auto res = co_await s.Write(std::span<const uint8_t>(source[i]).subspan(pos, n));
            // Counted before the error check, since a write that times out may have taken part of
            // its bytes. If 4,000 of 10,000 were taken, the next write starts 4,000 further on;
            // starting over would put them into the stream twice.
            pos += res.bytes;
            if (!res.ok()) {
              EXPECT_TRUE(common::conn::IsTimeout(*res.error)) << res.error->message();
              if (!common::conn::IsTimeout(*res.error)) co_return;
              ++deadline_hits;
              partial_bytes += res.bytes;
            }
          }
          // Without the end of the stream the reader would never get its kEndOfInput, and its
          // digest would stay unset.
          EXPECT_TRUE(s.CloseWrite());
          ++writers_done;
        },
        asio::detached);
  }

  // Readers, one per accepted stream, with random buffer sizes.
  std::vector<std::optional<Digest>> got(kStreams);
  OnEachAccepted(receiver, [&](StreamPtr s, size_t idx) {
    asio::co_spawn(
        receiver.session.ctx,
        [&, s, idx, seed_i = static_cast<uint32_t>(s->StreamID())]() -> asio::awaitable<void> {
          // `s` and `idx` are captured by value because the callback's parameters are gone when
          // this coroutine resumes.
          std::mt19937 r(seed_i);
          Sha256 h;
          std::vector<uint8_t> buf(8192);
          for (;;) {
            auto n = co_await s->Read(std::span<uint8_t>(buf).first(1 + r() % buf.size()));
            // The end of input arrives as an error. Another error fails the test but also leaves
            // the loop, so the digest is still set and the rounds do not run on to their limit.
            if (!n) {
              EXPECT_TRUE(n.error().Is(common::ErrorKind::kEndOfInput)) << n.error().message();
              break;
            }
            h.Update(std::span<const uint8_t>(buf).first(*n));
          }
          got[idx] = h.Final();
        },
        asio::detached);
  });

  struct InFlight {
    // The round from which the frame may be delivered or, in `lost`, queued again.
    uint64_t due;
    wire::StreamFrame frame;
  };
  std::deque<InFlight> link, lost;
  uint64_t round = 0, frames_sent = 0, frames_lost = 0, frames_duplicated = 0;
  protocol::PacketNumber pn = 0;
  const auto all_read = [&] {
    return std::all_of(got.begin(), got.end(), [](const auto& d) { return d.has_value(); });
  };
  // The bound turns a stalled transfer into a failure instead of an endless loop.
  for (; round < 200000 && !all_read(); ++round) {
    // After this run each writer is either finished or suspended in a write, so the deadline set
    // below meets a pending write unless that writer is done.
    sender.session.Run();
    // Now and then a pending write's deadline passes mid-write.
    if (rng() % 50 == 0) out[rng() % kStreams]->SetWriteDeadline(Past());
    // Lets a timed-out writer see its error and go on before frames are popped.
    sender.session.Run();
    for (int packet = 0; packet < 8; ++packet) {
      auto frames = sender.framer.PopStreamFrames(0, 0, ++pn, 1300);
      // Blocked frames are taken out and dropped; the receiver's window updates are handed to the
      // sender directly further down.
      while (sender.framer.PopBlockedFrame()) {
      }
      if (frames.empty()) break;
      for (auto& f : frames) {
        ++frames_sent;
        // Of 100 values, 0 to 2 lose the frame, 3 and 4 duplicate it, and the other 95 send it
        // once.
        const uint32_t fate = rng() % 100;
        if (fate < 3) {
          ++frames_lost;
          // The delay is the same for each lost frame, so `lost` stays sorted by due round and
          // checking its front is enough.
          lost.push_back({round + 5, std::move(f)});
          continue;
        }
        if (fate < 5) {
          ++frames_duplicated;
          // Copied, because the original is moved into the link below. The copy arrives up to 5
          // rounds later and the original up to 3, so either may come first.
          link.push_back({round + rng() % 6, f});
        }
        link.push_back({round + rng() % 4, std::move(f)});
      }
    }
    // Deliver what is due, in an order shuffled by the due rounds.
    std::stable_sort(link.begin(), link.end(),
                     [](const InFlight& a, const InFlight& b) { return a.due < b.due; });
    while (!link.empty() && link.front().due <= round) {
      wire::StreamFrame f = std::move(link.front().frame);
      link.pop_front();
      // The first frame to arrive may belong to a high ID; the map then opens the lower peer
      // streams as well.
      auto s = receiver.map.GetOrOpenStream(f.StreamID);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      if (*s == nullptr) continue;  // the stream was already collected
      auto r = (*s)->AddStreamFrame(std::move(f));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    while (!lost.empty() && lost.front().due <= round) {
      sender.framer.AddFrameForRetransmission(std::move(lost.front().frame));
      lost.pop_front();
    }
    receiver.session.Run();
    receiver.session.now += std::chrono::milliseconds(1);
    sender.session.now += std::chrono::milliseconds(1);
    // Asked for after the readers have run, because reading is what frees window space. The
    // updates bypass the lossy link.
    for (const auto& u : receiver.flow.GetWindowUpdates(false, receiver.session.now)) {
      ASSERT_TRUE(sender.flow.UpdateWindow(u.StreamID, u.Offset).has_value());
      // A stream that ran out of window must be made active again before the framer takes more
      // from it. An update for ID 0 concerns the whole connection and may free any stream, so all
      // 50 are made active.
      if (u.StreamID != 0) sender.framer.AddActiveStream(u.StreamID);
      if (u.StreamID == 0) {
        for (size_t i = 0; i < kStreams; ++i) sender.framer.AddActiveStream(out[i]->StreamID());
      }
    }
  }
  // Must stop the test here: the loop below dereferences each digest.
  ASSERT_TRUE(all_read()) << "stalled after " << round << " rounds";
  EXPECT_EQ(writers_done, kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(out[i]->StreamID()));
    EXPECT_EQ(*got[i], want[i]);
  }
  // These show that the run really met loss, duplication and passed deadlines.
  EXPECT_GT(frames_lost, 0u);
  EXPECT_GT(frames_duplicated, 0u);
  EXPECT_GT(deadline_hits, 0u);
  std::cout << "rounds " << round << ", frames " << frames_sent << ", lost " << frames_lost << ", duplicated "
            << frames_duplicated << ", deadlines passed mid-write " << deadline_hits << " (bytes taken "
            << partial_bytes << ")\n";
  // The receiver's accept loop is still waiting for another stream; closing its map ends it.
  CloseBoth(sender, receiver);
}

}  // namespace
}  // namespace rodudo
