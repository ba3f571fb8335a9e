/*
 * Checks the rules that classify a packet's frames, the manager of stop-waiting frames and the
 * history of sent packets. The frame rules take a frame list and are driven by tables, with two
 * small builders supplying the datagram and ping variants. StopWaitingManager and
 * SentPacketHistory keep state between calls, so in their tests each expectation rests on the
 * acknowledgements, pushes and takes made before it.
 */
#include "rodudo/ackhandler/packet.h"

#include <gtest/gtest.h>

namespace rodudo::ackhandler {
namespace {

using wire::Frame;

Frame Datagram(bool ack_present) {
  wire::DatagramFlowFrame d;
  d.AckPresent = ack_present;
  return d;
}
Frame Ping(uint16_t code) { return wire::PingFrame{.Code = code}; }

TEST(FrameRulesTest, Stripping) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    size_t kept;
    // Not implied by the count: ack with window update keeps one frame yet gives false, while ack,
    // stop waiting and ping keep none yet give true.
    bool update;
  } const cases[] = {
      {"ack, stop waiting, ping", {wire::AckFrame{}, wire::StopWaitingFrame{}, Ping(1)}, 0, true},
      {"ack, window update", {wire::AckFrame{}, wire::WindowUpdateFrame{.StreamID = 3}}, 1, false},
      {"datagram without ack", {Datagram(false)}, 0, false},
      {"datagram with ack", {Datagram(true)}, 1, true},
      {"close path", {wire::ClosePathFrame{}}, 1, true},
      {"stream", {wire::StreamFrame{}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kept, update] = StripNonRetransmittableFrames(c.frames);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(update, c.update);
    // Both functions must agree: a list has retransmittable frames exactly when stripping leaves
    // at least one.
    EXPECT_EQ(HasRetransmittableFrames(c.frames), c.kept > 0);
  }
  // The table compares counts only; this checks that the survivor is the window update with its
  // stream ID intact.
  auto [kept, update] = StripNonRetransmittableFrames({wire::AckFrame{}, wire::WindowUpdateFrame{.StreamID = 3}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<wire::WindowUpdateFrame>(kept[0]).StreamID, 3u);
}

// Frame order and flags both matter: with flags 1, a datagram ahead of a stream frame gives false
// and the same two swapped give true, while a datagram alone with flags 3 gives true.
TEST(FrameRulesTest, IsRetransmittable) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    uint8_t flags;
    bool want;
  } const cases[] = {
      {"datagram decides first", {Datagram(true), wire::StreamFrame{}}, 1, false},
      {"stream first", {wire::StreamFrame{}, Datagram(true)}, 1, true},
      {"datagram with own retransmission", {Datagram(true)}, 3, true},
      {"close path only", {wire::ClosePathFrame{}}, 3, false},
      {"path info only", {wire::PathInfoFrame{}}, 3, false},
      {"window update", {wire::WindowUpdateFrame{}}, 3, true},
      {"nothing", {}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p{.Frames = c.frames, .PacketFlags = c.flags};
    EXPECT_EQ(p.IsRetransmittable(), c.want);
  }
  Packet p{.Frames = {wire::AckFrame{}, wire::StreamFrame{}, wire::PingFrame{}, wire::StopWaitingFrame{},
                      Datagram(false)}};
  // Five frames go in and two come back; only the count is checked, not which two.
  EXPECT_EQ(p.GetFramesForRetransmission().size(), 2u);
}

TEST(FrameRulesTest, ReceiveSide) {
  EXPECT_FALSE(ShouldUpdateRcvTime({Ping(1)}));
  EXPECT_TRUE(ShouldUpdateRcvTime({Ping(2)}));
  EXPECT_TRUE(ShouldUpdateRcvTime({}));
  // The datagram in front decides, although a stream frame follows it.
  EXPECT_FALSE(ShouldUpdateRcvTime({Datagram(false), wire::StreamFrame{}}));
  EXPECT_TRUE(ShouldUpdateRcvTime({Datagram(true)}));

  struct Case {
    const char* name;
    std::vector<Frame> frames;
    // The tracking decision and a code, which vary independently: ack and ping share 255 but
    // differ in the decision, and a datagram without ack keeps code 1 though it is not tracked.
    std::pair<bool, uint16_t> want;
  } const cases[] = {
      {"stream", {wire::StreamFrame{}}, {true, 0}},
      {"datagram", {Datagram(true)}, {true, 1}},
      {"datagram without ack", {Datagram(false)}, {false, 1}},
      {"ping", {Ping(2)}, {false, 255}},
      {"ack", {wire::AckFrame{}}, {true, 255}},
      {"none", {}, {true, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldTrackFrame(c.frames), c.want);
  }
}

TEST(StopWaitingManagerTest, FramesAndForce) {
  StopWaitingManager m;
  auto first = m.GetStopWaitingFrame(true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->LeastUnacked, 0u);
  EXPECT_EQ(m.GetStopWaitingFrame(true), first);
  // Without force a frame already handed out is not repeated until the least unacknowledged number
  // moves.
  EXPECT_EQ(m.GetStopWaitingFrame(false), nullptr);

  m.ReceivedAck(9);
  auto f = m.GetStopWaitingFrame(false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LeastUnacked, 10u);
  EXPECT_EQ(m.GetStopWaitingFrame(false), nullptr);
  EXPECT_EQ(m.GetStopWaitingFrame(true), f);
  m.QueuedRetransmissionForPacketNumber(5);  // below: no change
  EXPECT_EQ(m.NextLeastUnacked(), 10u);
  // 12 is not below the current 10, so the value becomes 12 + 1 = 13.
  m.QueuedRetransmissionForPacketNumber(12);
  EXPECT_EQ(m.NextLeastUnacked(), 13u);
}

TEST(SentPacketHistoryTest, FindTakeAndOrder) {
  SentPacketHistory h;
  // Ascending with holes at 4, 6 and 7; the length of ten times the number lets a lookup prove it
  // hit the right packet.
  for (PacketNumber n : {2, 3, 5, 8, 9}) h.Push(Packet{.PacketNumber = n, .Length = n * 10});
  auto numbers = [&h] {
    std::vector<PacketNumber> out;
    h.Visit([&out](const Packet& p) {
      out.push_back(p.PacketNumber);
      return true;
    });
    return out;
  };
  EXPECT_EQ(h.Len(), 5u);
  // 4 lies between two held numbers, so the search must not settle for a neighbour.
  EXPECT_EQ(h.Find(4), nullptr);
  ASSERT_NE(h.Find(5), nullptr);
  EXPECT_EQ(h.Find(5)->Length, 50u);

  // Out of the middle: found no more, order kept, the ends unchanged.
  EXPECT_EQ(h.Take(5).Length, 50u);
  EXPECT_EQ(h.Find(5), nullptr);
  EXPECT_EQ(numbers(), (std::vector<PacketNumber>{2, 3, 8, 9}));
  EXPECT_EQ(h.Front()->PacketNumber, 2u);
  EXPECT_EQ(h.Back()->PacketNumber, 9u);

  // Out of both ends: the next live packets become the ends, holes included.
  (void)h.Take(2);
  (void)h.Take(3);
  (void)h.Take(9);
  EXPECT_EQ(h.Front()->PacketNumber, 8u);
  EXPECT_EQ(h.Back()->PacketNumber, 8u);
  std::vector<PacketNumber> from;
  // 4 is not held, so the visit begins at the next live number, 8.
  h.VisitFrom(4, [&from](const Packet& p) {
    from.push_back(p.PacketNumber);
    return true;
  });
  EXPECT_EQ(from, (std::vector<PacketNumber>{8}));
  (void)h.Take(8);
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Front(), nullptr);
  // A history that ran empty must accept new packets and show none of the old ones.
  h.Push(Packet{.PacketNumber = 10});
  EXPECT_EQ(numbers(), (std::vector<PacketNumber>{10}));
}

// Holes left deep inside, behind an old packet that stays, are reclaimed: the container stays
// bounded by the packets it holds, and what stays is still found.
TEST(SentPacketHistoryTest, HolesBehindAnOldPacketAreReclaimed) {
  SentPacketHistory h;
  for (PacketNumber n = 1; n <= 10'000; ++n) h.Push(Packet{.PacketNumber = n});
  // Leaves 1, 5,000 and 10,000. Since 1 stays in front, trimming at the ends alone could not free
  // the holes.
  for (PacketNumber n = 2; n < 10'000; ++n) {
    if (n != 5'000) (void)h.Take(n);
  }
  EXPECT_EQ(h.Len(), 3u);
  // With three packets held the bound is 2 * 3 + 64 = 70 slots, after 10,000 pushes.
  EXPECT_LE(h.SlotCount(), 2 * h.Len() + 64);
  for (PacketNumber n : {1, 5'000, 10'000}) EXPECT_NE(h.Find(n), nullptr) << n;
  EXPECT_EQ(h.Find(4'999), nullptr);
}

}  // namespace
}  // namespace rodudo::ackhandler
