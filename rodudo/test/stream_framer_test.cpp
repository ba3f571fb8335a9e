/*
 * Checks which frames the framer hands out for a packet with a given room, and in what order. A
 * test starts writes on streams or queues lost frames, pops packet after packet, and compares
 * offsets, lengths, FIN bits and queue state. The fixture holds one StreamWorld with its map,
 * session and framer, and popping also runs the session so that waiting writers go on before the
 * next packet. Tests that loop over cases build a new world per case, because queues, windows and
 * counters would otherwise carry over.
 */
#include "rodudo/stream_framer.h"

#include <gtest/gtest.h>

#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using common::conn::WriteResult;
using namespace rodudo::testing;
using protocol::ByteCount;

// Owns the world and the bytes being written. Members are destroyed in reverse order, so buffers
// goes before w, and TearDown must therefore end writes that still wait.
class FramerTest : public ::testing::Test {
 protected:
  explicit FramerTest(flowcontrol::StaticWindowParameters windows = StreamWorld::Big())
      : w(std::make_unique<StreamWorld>(protocol::PerspectiveClient, windows)) {}

  // Opens streams up to `id` and returns it.
  StreamPtr Stream(protocol::StreamID id) {
    while (w->map.Find(id) == nullptr) EXPECT_TRUE(w->map.OpenStream());
    // The loop above ends only when the map has handed out `id`, so callers must pass an id that
    // this side opens itself, such as 1, 3 or 5.
    return *w->map.GetOrOpenStream(id);
  }
  // Starts a write of n bytes; the bytes live in the fixture.
  Started<WriteResult> Write(protocol::StreamID id, size_t n) {
    auto s = Stream(id);
    // The writer keeps a plain pointer to the vector. Each vector sits behind its own unique_ptr,
    // so its address holds when a later Write makes `buffers` grow.
    buffers.push_back(std::make_unique<std::vector<uint8_t>>(Bytes(n, static_cast<uint8_t>(id))));
    const std::vector<uint8_t>* b = buffers.back().get();
    return Start<WriteResult>(w->session, [s, b] { return s->Write(*b); });
  }
  // Asks an empty frame for its length, which is the header alone. Tests add it to a data size to
  // get an exact room, so id and offset must be those of the frame expected.
  ByteCount Header(protocol::StreamID id, ByteCount offset) {
    wire::StreamFrame f;
    f.StreamID = id;
    f.Offset = offset;
    f.DataLenPresent = true;
    return *f.MinLength(protocol::Version39);
  }
  // Runs the session after popping: a writer whose bytes were taken continues only then, and
  // without it the next Pop could find less data than the stream has to give.
  std::vector<wire::StreamFrame> Pop(ByteCount room, protocol::PathID path = 0) {
    auto frames = w->framer.PopStreamFrames(path, 0, ++pn, room);
    w->session.Run();
    return frames;
  }
  // Closing fails the writes still waiting, and the run lets them finish while their bytes exist.
  void TearDown() override {
    w->map.CloseWithError(common::Error("end"));
    w->session.Run();
  }

  std::unique_ptr<StreamWorld> w;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
  // Raised before each use, so the first packet is number 1. It is not reset when a test replaces
  // the world.
  protocol::PacketNumber pn = 0;
};

// Two limits are at work. A total room of 128 gives nothing, and past that the room left after the
// header must reach 128 too: h + 127 gives no frame, h + 128 gives one with exactly 128 bytes.
TEST_F(FramerTest, NoNewDataBelow128BytesOfRoom) {
  const ByteCount h = Header(5, 0);
  struct Case {
    const char* name;
    ByteCount room;
    size_t frames;
    // Compared only in rows that expect a frame.
    ByteCount data;
  };
  for (const Case& c : std::vector<Case>{{"128 bytes of room: no stream is visited", 128, 0, 0},
                                         {"127 bytes after the header", h + 127, 0, 0},
                                         {"128 bytes after the header", h + 128, 1, 128}}) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<StreamWorld>();
    // 1000 bytes are more than any row can take, so the room decides the result and not the amount
    // of data.
    auto wr = Write(5, 1000);
    auto frames = Pop(c.room);
    ASSERT_EQ(frames.size(), c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(frames[0].DataLen(), c.data);
      EXPECT_TRUE(frames[0].DataLenPresent);
    }
    // Ends the write before the next row replaces the world it belongs to.
    w->map.CloseWithError(common::Error("end"));
    w->session.Run();
  }
}

// With 500 bytes of room the front carries 500 - h bytes from offset 2000. The rest starts at 2500
// - h and holds 500 + h bytes. The FIN must move to the rest, since on the front it would end the
// stream too early.
TEST_F(FramerTest, RetransmissionSplitKeepsTheFinOnTheRest) {
  auto lost = DataFrame(5, 2000, Bytes(1000), true);
  // Copied before the framer gets the frame, so the comparison at the end does not depend on what
  // happens to `lost`.
  const auto original = lost.Data;
  w->framer.AddFrameForRetransmission(lost);
  const ByteCount h = Header(5, 2000);
  auto frames = Pop(500);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Offset, 2000u);
  EXPECT_EQ(frames[0].DataLen(), 500 - h);
  EXPECT_FALSE(frames[0].FinBit);
  EXPECT_TRUE(frames[0].fromPool);  // the front split off takes a buffer of the session's pool
  auto rest = Pop(1350);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Offset, 2000 + 500 - h);
  EXPECT_TRUE(rest[0].FinBit);
  EXPECT_FALSE(rest[0].fromPool);  // the rest keeps the lost frame's own buffer
  // Front and rest put together must equal the lost data, which shows that no byte was dropped or
  // sent twice at the split.
  std::vector<uint8_t> joined = frames[0].Data;
  joined.insert(joined.end(), rest[0].Data.begin(), rest[0].Data.end());
  EXPECT_EQ(joined, original);
}

// The first frame uses h + 1000 of the room and leaves 100 bytes. The 50-byte frame fits there
// although less than 128 is left, so the minimum for new data does not hold for retransmissions.
// The 200-byte frame is not split for so little room and stays queued.
TEST_F(FramerTest, SmallRetransmissionTakesWhateverRoomIsLeft) {
  const ByteCount h = Header(5, 0);
  for (const auto& [name, second_len, taken] : std::vector<std::tuple<const char*, size_t, size_t>>{
           {"does not fit: waits", 200, 1}, {"fits: taken", 50, 2}}) {
    SCOPED_TRACE(name);
    // No write is started in this loop, so the old world can be dropped without closing its map
    // first.
    w = std::make_unique<StreamWorld>();
    w->framer.AddFrameForRetransmission(DataFrame(5, 0, Bytes(1000)));
    w->framer.AddFrameForRetransmission(DataFrame(7, 0, Bytes(second_len)));
    auto frames = Pop(h + 1000 + 100);
    EXPECT_EQ(frames.size(), taken);
    EXPECT_EQ(w->framer.HasFramesForRetransmission(), taken == 1);
  }
}

// One stream fills a whole packet of 1300, so each packet has one frame. Two turns take less than
// 2600 of a stream's 5000 bytes, so neither runs dry and the order shows the turns alone.
TEST_F(FramerTest, ActiveStreamsTakeTurns) {
  auto a = Write(5, 5000);
  auto b = Write(7, 5000);
  std::vector<protocol::StreamID> order;
  for (int i = 0; i < 4; ++i) {
    auto frames = Pop(1300);
    ASSERT_EQ(frames.size(), 1u);
    order.push_back(frames[0].StreamID);
  }
  EXPECT_EQ(order, (std::vector<protocol::StreamID>{5, 7, 5, 7}));
}

TEST_F(FramerTest, StreamThreeComesFirstInEveryPacket) {
  auto a = Write(5, 800);
  auto b = Write(3, 3000);
  // Two packets take less than 2600 of stream 3's 3000 bytes, so it still has data for the second
  // one. Stream 5 was written first and must still come after it.
  for (int i = 0; i < 2; ++i) {
    auto frames = Pop(1300);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].StreamID, 3u);
  }
  // Stream 3 is framed ahead of the queue, so it never waits in it: what the operator's summary
  // counts stays true.
  while (!Pop(1300).empty()) {
  }
  // The loop ends with a pop that found nothing. Such a visit is what takes stream 5 out of the
  // queue; framing its last bytes does not.
  EXPECT_EQ(w->framer.ActiveStreams(), 0u);
  EXPECT_EQ(w->framer.StreamQueueLen(), 0u);
}

TEST_F(FramerTest, FinOnlyFrameThenTheStreamLeavesTheQueue) {
  auto s = Stream(5);
  // 100 bytes are framed although they are fewer than 128: the minimum is on the room left, not on
  // the data waiting.
  auto wr = Write(5, 100);
  auto data = Pop(1300);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(data[0].FinBit);
  ASSERT_TRUE(s->CloseWrite());
  auto fin = Pop(1300);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].FinBit);
  EXPECT_EQ(fin[0].DataLen(), 0u);
  EXPECT_EQ(fin[0].Offset, 100u);
  // The stream still counts as active after its FIN. The next pop visits it, finds nothing to send
  // and drops it.
  EXPECT_EQ(w->framer.ActiveStreams(), 1u);
  EXPECT_TRUE(Pop(1300).empty());
  EXPECT_EQ(w->framer.ActiveStreams(), 0u);
}

TEST_F(FramerTest, CryptoStreamGoesInItsOwnPackets) {
  auto s = Stream(1);
  // More than one packet holds, so the frame must fill its room to the last byte, header included.
  auto wr = Write(1, 2000);
  EXPECT_TRUE(Pop(1300).empty());  // stream 1 never rides with other data
  ASSERT_TRUE(w->framer.HasCryptoStreamFrame(0));
  auto f = w->framer.PopCryptoStreamFrame(0, 1, 1300);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->StreamID, 1u);
  EXPECT_EQ(f->DataLen() + Header(1, 0), 1300u);
  EXPECT_FALSE(f->FinBit);
}

// The packer takes frames through AppendStreamFrames, straight into the packet's frame list; it
// must hand out what PopStreamFrames would, packet by packet, after the frames already in the list.
TEST_F(FramerTest, AppendingGivesTheSameFramesAsPopping) {
  const std::vector<ByteCount> rooms = {500, 1350, 1300, 1300, 200, 1300, 1300, 1300};
  // Plays the same scenario in a new world and returns the frames packet by packet. Only the way
  // frames are taken differs between the two runs.
  const auto run = [&](bool append) {
    w = std::make_unique<StreamWorld>();
    w->framer.AddFrameForRetransmission(DataFrame(5, 2000, Bytes(1000), true));  // split by the first room
    auto a = Write(3, 3000);
    auto b = Write(7, 600);
    auto c = Write(9, 1500);
    std::vector<std::vector<wire::StreamFrame>> packets;
    for (size_t i = 0; i < rooms.size(); ++i) {
      if (i == 3) {
        EXPECT_TRUE(Stream(7)->CloseWrite());  // a FIN-only frame follows
      }
      if (!append) {
        packets.push_back(Pop(rooms[i]));
        continue;
      }
      std::vector<wire::Frame> list{wire::PingFrame{}};  // a frame placed before the stream data
      w->framer.AppendStreamFrames(0, 0, ++pn, rooms[i], list);
      // Pop runs the session too; writers have to wake at the same points in both runs or the
      // packets would differ.
      w->session.Run();
      EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(list.front()));
      std::vector<wire::StreamFrame> frames;
      // Starts behind the ping. std::get throws if anything but a stream frame was appended.
      for (size_t j = 1; j < list.size(); ++j) frames.push_back(std::get<wire::StreamFrame>(list[j]));
      packets.push_back(std::move(frames));
    }
    w->map.CloseWithError(common::Error("end"));
    w->session.Run();
    return packets;
  };
  const auto popped = run(false);
  const auto appended = run(true);
  size_t frames = 0;
  for (const auto& p : popped) frames += p.size();
  // Two empty results would also compare equal, so this makes sure there is something to compare.
  EXPECT_GE(frames, 8u);  // the scenario reaches retransmissions, splits, several streams and a FIN
  ASSERT_EQ(appended.size(), popped.size());
  for (size_t i = 0; i < popped.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(appended[i], popped[i]);
  }
}

// The returned frames go ahead of stream 9, which was queued earlier. Putting them in front one at
// a time would give 7, 5, 9; the order 5, 7 must survive.
TEST_F(FramerTest, ReturnedFramesGoFirstInTheirOrder) {
  w->framer.AddFrameForRetransmission(DataFrame(9, 0, Bytes(10)));
  w->framer.ReturnStreamFrames({DataFrame(5, 0, Bytes(10)), DataFrame(7, 0, Bytes(10))});
  auto frames = Pop(1300);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].StreamID, 5u);
  EXPECT_EQ(frames[1].StreamID, 7u);
  EXPECT_EQ(frames[2].StreamID, 9u);
}

// Data taken off a failed path goes first on the fastest other healthy path in use; a slower path
// takes it only once it has waited the difference of the two smoothed RTTs, and the framer
// names the time at which that wait ends so that the session wakes for it.
TEST_F(FramerTest, ReinjectedDataWaitsForTheFastestPathOrItsTurn) {
  using std::chrono::milliseconds;
  // Path 3 is the fastest that counts, at 20 ms, so path 5 waits 120 - 20 = 100 ms. Path 7 is
  // below that at 8 ms, so the difference leaves it nothing to wait for.
  const std::vector<FramerPath> paths = {
      {0, 100, milliseconds(5), true},    // path 0 never counts and never waits
      {3, 100, milliseconds(20), true},   // the fastest
      {5, 100, milliseconds(120), true},  // waits 100 ms
      {7, 60, milliseconds(8), true},     // failing: not the fastest
      {9, 100, milliseconds(2), false}};  // not in use: not the fastest
  struct Case {
    const char* name;
    std::vector<FramerPath> paths;
    protocol::PathID path;
    common::Duration after;
    std::vector<protocol::StreamID> streams;  // of the frames popped, in order
    // Set to 3 in one row. With path 3 ruled out, path 5 is itself the fastest left and takes the
    // data at once.
    protocol::PathID from = 7;                // the path the data was taken off
  };
  for (const Case& c : std::vector<Case>{
           {"the fastest path takes it at once, ahead of retransmissions", paths, 3, {}, {5, 9}},
           {"path 0 takes it at once", paths, 0, {}, {5, 9}},
           {"a failing path with the lowest RTT waits as well", paths, 7, {}, {5, 9}},
           {"a slower path not before its wait", paths, 5, milliseconds(99), {9}},
           {"a slower path once it has waited", paths, 5, milliseconds(100), {5, 9}},
           {"the path it was taken off (timed out, still healthy) is not the fastest", paths, 5, {}, {5, 9}, 3},
           {"no path with an RTT yet: any path", {{3, 100, {}, true}, {5, 100, {}, true}}, 5, {}, {5, 9}}}) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<StreamWorld>();
    w->session.framer_paths = c.paths;
    const common::TimePoint queued = w->session.now;
    w->framer.AddReinjectedFrame(DataFrame(5, 0, Bytes(100)), queued, c.from);
    w->framer.AddFrameForRetransmission(DataFrame(9, 0, Bytes(100)));
    EXPECT_TRUE(w->framer.HasFramesForRetransmission());
    EXPECT_EQ(w->framer.RetransmissionQueueLen(), 2u);
    // Moves the session's clock by hand, so the wait is tested to the millisecond without
    // sleeping.
    w->session.now = queued + c.after;
    std::vector<protocol::StreamID> got;
    for (const auto& f : Pop(1300, c.path)) got.push_back(f.StreamID);
    EXPECT_EQ(got, c.streams);
    // One frame popped means that stream 9 went out and the reinjected frame is still queued.
    EXPECT_EQ(w->framer.HasFramesForRetransmission(), got.size() == 1);
  }

  // The wake: when path 5's wait ends, and none once every path in use may take it.
  w = std::make_unique<StreamWorld>();
  w->session.framer_paths = paths;
  const common::TimePoint t0 = w->session.now;
  // A zero time means that no wake is needed, here because nothing is queued.
  EXPECT_TRUE(common::IsZero(w->framer.ReinjectionDeadline(t0)));
  // Larger than two packets of 1300, so that path 3 takes a front and leaves a rest.
  w->framer.AddReinjectedFrame(DataFrame(5, 0, Bytes(3000)), t0, 7);
  EXPECT_EQ(w->framer.ReinjectionDeadline(t0), t0 + milliseconds(100));
  EXPECT_TRUE(common::IsZero(w->framer.ReinjectionDeadline(t0 + milliseconds(100))));
  // What is left of a split frame keeps its time: path 5 still waits for it.
  w->session.now = t0 + milliseconds(10);
  ASSERT_EQ(Pop(1300, 3).size(), 1u);
  EXPECT_TRUE(Pop(1300, 5).empty());
  // Still counted from t0. Had the split given the rest a new time, the wait would end at t0 + 110
  // ms.
  EXPECT_EQ(w->framer.ReinjectionDeadline(w->session.now), t0 + milliseconds(100));
  w->session.now = t0 + milliseconds(100);
  const auto rest = Pop(1300, 5);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].StreamID, 5u);
  // An offset above zero shows that path 5 got the rest and not the front a second time.
  EXPECT_GT(rest[0].Offset, 0u);
}

TEST_F(FramerTest, PathsFrameRttByHealth) {
  w->session.framer_paths = {{0, 100, std::chrono::milliseconds(20)},
                             {3, 100, std::chrono::milliseconds(30)},
                             {5, 60, std::chrono::milliseconds(40)},
                             {6, 30, std::chrono::milliseconds(40)},
                             {7, -2, std::chrono::milliseconds(40)}};
  w->framer.AddPathsFrameForTransmission(0);
  auto f = w->framer.PopPathsFrame(0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->MaxNumPaths, 255);
  EXPECT_EQ(f->NumPaths, 5);
  EXPECT_EQ(f->PathIDs, (std::vector<protocol::PathID>{0, 3, 5, 6, 7}));
  // Health 100 reports the measured RTT. Health 60 gives 3600 s, and 30 and -2 both give 1800 s,
  // in place of the 40 ms measured on those three paths.
  EXPECT_EQ(f->RemoteRTTs,
            (std::vector<common::Duration>{std::chrono::milliseconds(20), std::chrono::milliseconds(30),
                                           std::chrono::seconds(3600), std::chrono::seconds(1800),
                                           std::chrono::seconds(1800)}));
  // Popping takes the frame, so one request gives one frame.
  EXPECT_FALSE(w->framer.PopPathsFrame(0).has_value());
}

// The frame is requested for path 3, which is refused it only in redundant mode with three paths.
// With two paths there is just path 0 besides, and path 3 may carry it again.
TEST_F(FramerTest, RebuiltPathsFrameRefusedToTheLosingPath) {
  struct Case {
    const char* name;
    size_t paths;
    handshake::SchRunningMode mode;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"redundant, three paths", 3, handshake::Redundant, true},
                                         {"redundant, two paths", 2, handshake::Redundant, false},
                                         {"other mode, three paths", 3, handshake::LowRTTFirst, false}}) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<StreamWorld>();
    w->session.run_mode = c.mode;
    const std::vector<FramerPath> all = {{0, 100, {}}, {3, 100, {}}, {5, 100, {}}};
    w->session.framer_paths.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.paths));
    w->framer.AddPathsFrameForTransmission(3);
    EXPECT_EQ(w->framer.PopPathsFrame(3).has_value(), !c.refused);
    if (c.refused) {
      // The refusal must leave the frame waiting, so that another path can still take it.
      EXPECT_TRUE(w->framer.PopPathsFrame(5).has_value());
    }
  }
}

class FramerWindowTest : public FramerTest {
 protected:
  // Starts from the big windows and narrows just the two send windows, so no other limit affects a
  // result.
  static flowcontrol::StaticWindowParameters Windows(ByteCount stream, ByteCount connection) {
    auto p = StreamWorld::Big();
    p.send_stream_window_bytes = stream;
    p.send_connection_window_bytes = connection;
    return p;
  }
  // Replaces the world, so call it before opening streams or starting writes.
  void Use(ByteCount stream, ByteCount connection) {
    w = std::make_unique<StreamWorld>(protocol::PerspectiveClient, Windows(stream, connection));
  }
};

TEST_F(FramerWindowTest, BlockedFrames) {
  struct Case {
    const char* name;
    ByteCount stream_window, connection_window;
    // Stream ids of the blocked frames; 0 is the connection as a whole.
    std::vector<protocol::StreamID> blocked;
  };
  // A frame in a packet of 1300 leaves more than 700 of the 2000-byte connection window, which is
  // under 1350, so the connection is reported before it is used up. The stream is reported once
  // its 500 bytes are gone.
  for (const Case& c : std::vector<Case>{
           {"connection window at 1350 or less after the frame", 1 << 20, 2000, {0}},
           {"stream window used up", 500, 1 << 20, {5}},
           {"neither", 1 << 20, 1 << 20, {}},
       }) {
    SCOPED_TRACE(c.name);
    Use(c.stream_window, c.connection_window);
    auto wr = Write(5, 5000);
    auto frames = Pop(1300);
    ASSERT_EQ(frames.size(), 1u);
    std::vector<protocol::StreamID> blocked;
    while (auto b = w->framer.PopBlockedFrame()) blocked.push_back(b->StreamID);
    EXPECT_EQ(blocked, c.blocked);
    w->map.CloseWithError(common::Error("end"));
    w->session.Run();
  }
}

TEST_F(FramerWindowTest, EmptySendWindowGivesNoFrameAndKeepsTheStream) {
  Use(0, 1 << 20);
  auto wr = Write(5, 100);
  EXPECT_TRUE(Pop(1300).empty());
  EXPECT_EQ(w->map.Find(5)->GetCounters().noSndWindow, 1u);
  // A stream held back by its window stays queued, unlike one with nothing left to send, because
  // its data still has to go out.
  EXPECT_EQ(w->framer.ActiveStreams(), 1u);
}

// A write counts as taken whole once its last bytes are framed, once however many packets it took;
// a write cut short by the room or by the send window does not count.
TEST_F(FramerWindowTest, AWriteCountsAsTakenWholeWithItsLastBytes) {
  struct Case {
    const char* name;
    ByteCount stream_window;
    size_t write;
    // Number of pops, not of frames: with a 500-byte window the later pops have nothing they may
    // take.
    int packets;
    uint64_t whole;
  };
  for (const Case& c : std::vector<Case>{
           {"one packet holds the write", 1 << 20, 1000, 1, 1},
           {"the write needs more packets than were sent", 1 << 20, 5000, 1, 0},
           {"taken in five packets", 1 << 20, 5000, 5, 1},
           {"the send window stops it short", 500, 1000, 3, 0},
       }) {
    SCOPED_TRACE(c.name);
    Use(c.stream_window, 1 << 20);
    // In the last row the 1000 bytes fit the stream's pending frame, so the writer is done at
    // once. The count must still stay 0, as it follows the framing and not the writer's return.
    auto wr = Write(5, c.write);
    for (int i = 0; i < c.packets; ++i) Pop(1300);
    EXPECT_EQ(w->framer.WholeWritesTaken(), c.whole);
    w->map.CloseWithError(common::Error("end"));
    w->session.Run();
  }
}

}  // namespace
}  // namespace rodudo
