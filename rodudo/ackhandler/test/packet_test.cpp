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
    EXPECT_EQ(HasRetransmittableFrames(c.frames), c.kept > 0);
  }
  auto [kept, update] = StripNonRetransmittableFrames({wire::AckFrame{}, wire::WindowUpdateFrame{.StreamID = 3}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<wire::WindowUpdateFrame>(kept[0]).StreamID, 3u);
}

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
  EXPECT_EQ(p.GetFramesForRetransmission().size(), 2u);
}

TEST(FrameRulesTest, ReceiveSide) {
  EXPECT_FALSE(ShouldUpdateRcvTime({Ping(1)}));
  EXPECT_TRUE(ShouldUpdateRcvTime({Ping(2)}));
  EXPECT_TRUE(ShouldUpdateRcvTime({}));
  EXPECT_FALSE(ShouldUpdateRcvTime({Datagram(false), wire::StreamFrame{}}));
  EXPECT_TRUE(ShouldUpdateRcvTime({Datagram(true)}));

  struct Case {
    const char* name;
    std::vector<Frame> frames;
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
  EXPECT_EQ(m.GetStopWaitingFrame(false), nullptr);

  m.ReceivedAck(9);
  auto f = m.GetStopWaitingFrame(false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LeastUnacked, 10u);
  EXPECT_EQ(m.GetStopWaitingFrame(false), nullptr);
  EXPECT_EQ(m.GetStopWaitingFrame(true), f);
  m.QueuedRetransmissionForPacketNumber(5);  // below: no change
  EXPECT_EQ(m.NextLeastUnacked(), 10u);
  m.QueuedRetransmissionForPacketNumber(12);
  EXPECT_EQ(m.NextLeastUnacked(), 13u);
}

TEST(PacketListTest, Operations) {
  PacketList a, b;
  for (PacketNumber n : {1, 2, 3}) a.PushBack(Packet{.PacketNumber = n});
  PacketElement* other = b.PushBack(Packet{.PacketNumber = 9});
  // An element of another list: value returned, neither list changes.
  EXPECT_EQ(a.Remove(other)->PacketNumber, 9u);
  EXPECT_EQ(a.Len(), 3u);
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_EQ(a.InsertBefore(Packet{}, other), nullptr);

  a.MoveToFront(a.Back());
  std::vector<PacketNumber> got;
  for (PacketElement* e = a.Front(); e != nullptr; e = e->Next()) got.push_back(e->Value().PacketNumber);
  EXPECT_EQ(got, (std::vector<PacketNumber>{3, 1, 2}));

  a.PushBackList(a);
  EXPECT_EQ(a.Len(), 6u);
  a.PushFrontList(b);
  EXPECT_EQ(a.Front()->Value().PacketNumber, 9u);

  // A removed element's packet stays valid through the shared reference.
  std::shared_ptr<Packet> kept = a.Remove(a.Front());
  EXPECT_EQ(kept->PacketNumber, 9u);
  EXPECT_EQ(a.Init().Len(), 0u);
  EXPECT_EQ(a.Front(), nullptr);
}

}  // namespace
}  // namespace rodudo::ackhandler
