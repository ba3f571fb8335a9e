#include "rodudo/stream.h"

#include <gtest/gtest.h>

#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using common::conn::WriteResult;
using namespace rodudo::testing;

class StreamTest : public ::testing::Test {
 protected:
  StreamPtr Open() {
    auto s = w.map.OpenStream();
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  Started<WriteResult> StartWrite(Stream& s, std::span<const uint8_t> data) {
    return Start<WriteResult>(w.session, [&s, data] { return s.Write(data); });
  }
  Started<common::Result<size_t>> StartRead(Stream& s, std::span<uint8_t> buf) {
    return Start<common::Result<size_t>>(w.session, [&s, buf] { return s.Read(buf); });
  }
  // Everything the framer would take from the stream, in pieces of at most `max`.
  std::vector<uint8_t> Drain(Stream& s, protocol::ByteCount max = 1300) {
    std::vector<uint8_t> out;
    for (;;) {
      auto d = s.GetDataForWriting(0, s.GetStreamFrameOffset(0), 1, max);
      if (d.empty()) break;
      out.insert(out.end(), d.begin(), d.end());
      w.session.Run();
    }
    return out;
  }
  StreamWorld w;
};

TEST_F(StreamTest, SmallWritesReturnAtOnceUntilThePendingFrameIsFull) {
  auto s = Open();
  const auto a = Bytes(1000, 1), b = Bytes(452, 2), c = Bytes(1, 3);
  auto w1 = StartWrite(*s, a);
  ASSERT_TRUE(w1.done());
  EXPECT_EQ(w1->bytes, 1000u);
  auto w2 = StartWrite(*s, b);
  ASSERT_TRUE(w2.done());
  EXPECT_EQ(w2->bytes, 452u);
  EXPECT_EQ(s->LenOfDataForWriting(0, 0).first, 1452u);
  auto w3 = StartWrite(*s, c);
  EXPECT_FALSE(w3.done());  // 1453 bytes do not fit the pending frame
  wire::StreamFrame first;
  EXPECT_EQ(s->GetDataForWriting(0, 0, 1, 1452, first), 1452u);
  EXPECT_EQ(first.Data.size(), 1452u);
  // The pending frame's pooled buffer is handed on as it is.
  EXPECT_TRUE(first.fromPool);
  EXPECT_EQ(first.Data.capacity(), protocol::MaxReceivePacketSize);
  w.session.Run();
  ASSERT_TRUE(w3.done());
  EXPECT_TRUE(w3->ok());
  EXPECT_EQ(w3->bytes, 1u);
  EXPECT_EQ(s->GetDataForWriting(0, 1452, 2, 1000), c);
  EXPECT_EQ(s->WriteOffset(), 1453u);
}

TEST_F(StreamTest, EmptyWriteDoesNotTellTheSession) {
  auto s = Open();
  w.has_data.clear();
  auto r = StartWrite(*s, {});
  ASSERT_TRUE(r.done());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->bytes, 0u);
  EXPECT_TRUE(w.has_data.empty());
}

TEST_F(StreamTest, LargeWriteIsFramedInOrderAndTheCallersBufferIsReleased) {
  auto s = Open();
  const auto data = Bytes(10000);
  auto r = StartWrite(*s, data);
  EXPECT_FALSE(r.done());
  const auto framed = Drain(*s, 1300);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_EQ(framed, data);
  EXPECT_EQ(s->LenOfDataForWriting(0, 0).first, 0u);
}

// A redundant stream frames each write in full on every ready path, each from its own position;
// the write ends when every path but path 0 framed it, or when the paths still framing it may no
// longer copy; a close that came meanwhile gets its FIN once the write ended; a failed stream
// releases the caller's buffer and gives the framer nothing more.
TEST_F(StreamTest, RedundantWritesGoInFullOnEachPath) {
  // Everything path `path` takes of the current write, in pieces of 1300 bytes, with the offsets
  // its frames would carry checked to follow on.
  const auto frame_all = [this](Stream& s, protocol::PathID path) {
    std::vector<uint8_t> out;
    protocol::PacketNumber pn = 1;
    const protocol::ByteCount start = s.GetStreamFrameOffset(path);
    for (;;) {
      const protocol::ByteCount offset = s.GetStreamFrameOffset(path);
      auto d = s.GetDataForWriting(path, offset, pn++, 1300);
      if (d.empty()) break;
      EXPECT_EQ(offset, start + out.size());
      out.insert(out.end(), d.begin(), d.end());
    }
    w.session.Run();
    return out;
  };
  enum class End { kAllPaths, kBlocked, kClosedMeanwhile, kFailed };
  for (const End end : {End::kAllPaths, End::kBlocked, End::kClosedMeanwhile, End::kFailed}) {
    SCOPED_TRACE(static_cast<int>(end));
    w.session.redundant = true;
    w.session.red_paths = {{0, true}, {3, true}, {5, true}, {7, false}};
    w.session.red_blocked = end == End::kBlocked ? std::set<protocol::PathID>{5} : std::set<protocol::PathID>{};
    auto s = Open();
    if (s->StreamID() == 1) s = Open();
    ASSERT_TRUE(s->Redundant());
    EXPECT_FALSE(s->IsWriteReady(3));  // no path is ready between writes
    const auto first = Bytes(3000, 1);
    auto r1 = StartWrite(*s, first);
    ASSERT_FALSE(r1.done());
    if (end == End::kClosedMeanwhile) {
      ASSERT_TRUE(s->CloseWrite().has_value());
    }
    EXPECT_TRUE(s->IsWriteReady(3));
    EXPECT_FALSE(s->IsWriteReady(7));  // a path without the copy flag takes nothing
    if (end == End::kFailed) {
      EXPECT_EQ(s->GetDataForWriting(3, 0, 1, 1000).size(), 1000u);
      s->Cancel(common::Error("gone"));
      w.session.Run();
      ASSERT_TRUE(r1.done());
      EXPECT_FALSE(r1->ok());
      EXPECT_EQ(r1->bytes, 0u);
      EXPECT_TRUE(frame_all(*s, 5).empty());
      EXPECT_FALSE(s->ShouldSendFin());
      continue;
    }
    EXPECT_EQ(frame_all(*s, 3), first);
    if (end == End::kBlocked) {
      // Path 5 may no longer copy: the next question of path 3 ends the write.
      EXPECT_EQ(s->LenOfDataForWriting(3, 0), (std::pair<protocol::ByteCount, bool>{0, false}));
    } else {
      EXPECT_EQ(s->LenOfDataForWriting(3, 0), (std::pair<protocol::ByteCount, bool>{0, true}));
      w.session.Run();
      EXPECT_FALSE(r1.done());
      EXPECT_EQ(frame_all(*s, 5), first);  // the same bytes at the same offsets
    }
    w.session.Run();
    ASSERT_TRUE(r1.done());  // path 0 framed nothing and held nothing back
    EXPECT_TRUE(r1->ok());
    EXPECT_EQ(r1->bytes, first.size());
    EXPECT_EQ(s->GetStreamFrameOffset(3), first.size());
    EXPECT_EQ(s->GetStreamFrameOffset(5), first.size());
    if (end == End::kClosedMeanwhile) {
      EXPECT_TRUE(s->IsWriteReady(3));
      EXPECT_TRUE(s->ShouldSendFin());
      continue;
    }
    EXPECT_FALSE(s->IsWriteReady(3));
    EXPECT_FALSE(s->ShouldSendFin());
    // The next write starts every path at the new offset.
    const auto second = Bytes(500, 2);
    auto r2 = StartWrite(*s, second);
    EXPECT_FALSE(r2.done());
    EXPECT_EQ(s->GetStreamFrameOffset(5), first.size());
    EXPECT_EQ(frame_all(*s, 5), second);
    ASSERT_TRUE(s->CloseWrite().has_value());
    EXPECT_FALSE(s->ShouldSendFin());  // the write is still pending
    s->Cancel(common::Error("end"));
    w.session.Run();
    EXPECT_TRUE(r2.done());
  }
}

// Frames of a large write take their data into buffers of the session's pool; a buffer given
// back (its packet acknowledged) carries the next frame's data.
TEST_F(StreamTest, FramesTakeTheirDataIntoPooledBuffers) {
  auto s = Open();
  const auto data = Bytes(5000);
  auto r = StartWrite(*s, data);
  std::vector<uint8_t> framed;
  const uint8_t* given_back = nullptr;
  for (int i = 0; i < 3; ++i) {
    wire::StreamFrame f;
    ASSERT_EQ(s->GetDataForWriting(0, s->GetStreamFrameOffset(0), 1, 1300, f), 1300u);
    EXPECT_TRUE(f.fromPool);
    EXPECT_EQ(f.Data.capacity(), protocol::MaxReceivePacketSize);
    if (given_back != nullptr) {
      EXPECT_EQ(f.Data.data(), given_back);
    }
    framed.insert(framed.end(), f.Data.begin(), f.Data.end());
    given_back = f.Data.data();
    w.session.pool.PutBack(f);
    w.session.Run();
  }
  // The last 1100 bytes moved into the pending frame (in the buffer given back last), which is
  // handed on whole.
  ASSERT_TRUE(r.done());
  wire::StreamFrame last;
  EXPECT_EQ(s->GetDataForWriting(0, s->GetStreamFrameOffset(0), 1, 1300, last), 1100u);
  EXPECT_TRUE(last.fromPool);
  EXPECT_EQ(last.Data.data(), given_back);
  framed.insert(framed.end(), last.Data.begin(), last.Data.end());
  EXPECT_EQ(framed, data);
  // Nothing waits: the frame is left as it was.
  wire::StreamFrame none;
  EXPECT_EQ(s->GetDataForWriting(0, s->GetStreamFrameOffset(0), 1, 1300, none), 0u);
  EXPECT_FALSE(none.fromPool);
  EXPECT_EQ(w.session.pool.Reused(), 3u);
}

// Two writes at once: the second waits for the first, so their bytes never interleave.
TEST_F(StreamTest, SecondWriterWaitsForTheFirst) {
  auto s = Open();
  const auto a = Bytes(3000, 1), b = Bytes(100, 2);
  auto first = StartWrite(*s, a);
  auto second = StartWrite(*s, b);
  EXPECT_FALSE(first.done() || second.done());
  auto framed = Drain(*s);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_EQ(first->bytes, a.size());
  EXPECT_EQ(second->bytes, b.size());
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  auto rest = Drain(*s);
  framed.insert(framed.end(), rest.begin(), rest.end());
  EXPECT_EQ(framed, want);
}

TEST_F(StreamTest, ReadReturnsWhatIsInOrderWithoutWaitingForMore) {
  auto s = Open();
  const auto data = Bytes(300);
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 0, {data.begin(), data.begin() + 100})));
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 100, {data.begin() + 100, data.begin() + 200})));
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 250, {data.begin() + 250, data.end()})));
  std::vector<uint8_t> buf(1000);
  auto r = StartRead(*s, buf);
  ASSERT_TRUE(r.done());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 200u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 200, buf.begin()));
  EXPECT_GT(w.data_read, 0u);
}

// Received frames whose buffers come from the session's frame pool give them back once read to
// their end, never before (a read that stops inside a frame keeps it), and the bytes come out
// whole whatever the reader's buffer size. A buffer given back is poisoned under the address
// sanitizer, so a read from one would stop the test.
TEST_F(StreamTest, PooledReceivedFramesGoBackOnceReadToTheirEnd) {
  constexpr size_t kFrame = 1300;
  for (const size_t chunk : {size_t{100}, size_t{1000}, size_t{5000}}) {
    SCOPED_TRACE(chunk);
    StreamWorld world;
    auto made = world.map.OpenStream();
    ASSERT_TRUE(made.has_value());
    StreamPtr s = *made;
    const auto data = Bytes(4 * kFrame);
    for (size_t i = 0; i < 4; ++i) {
      wire::StreamFrame f;
      world.session.pool.GetInto(f);
      f.StreamID = s->StreamID();
      f.Offset = i * kFrame;
      f.Data.assign(data.begin() + static_cast<long>(i * kFrame), data.begin() + static_cast<long>((i + 1) * kFrame));
      ASSERT_TRUE(s->AddStreamFrame(std::move(f)));
    }
    std::vector<uint8_t> got, buf(chunk);
    while (got.size() < data.size()) {
      auto r = s->ReadNow(buf);
      ASSERT_TRUE(r.has_value() && r->has_value());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(**r));
      EXPECT_EQ(world.session.pool.Returned(), got.size() / kFrame) << "after " << got.size() << " bytes";
    }
    EXPECT_EQ(got, data);
    EXPECT_FALSE(s->ReadNow(buf).has_value()) << "nothing left: a read waits";
  }
}

TEST_F(StreamTest, DuplicateDataIsNoErrorAndWakesTheReader) {
  auto s = Open();
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 100, Bytes(100))));
  std::vector<uint8_t> buf(10);
  auto r = StartRead(*s, buf);
  EXPECT_FALSE(r.done());
  EXPECT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 100, Bytes(100))).has_value());
  w.session.Run();
  EXPECT_EQ(s->GetCounters().rcvFrameCount, 2u);
  EXPECT_FALSE(r.done());  // woken, found nothing in order, waits again
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 0, Bytes(100))));
  w.session.Run();
  ASSERT_TRUE(r.done());
  EXPECT_EQ(**r, 10u);
}

TEST_F(StreamTest, FinEndsTheStreamAfterTheData) {
  auto s = Open();
  ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 0, Bytes(5), true)));
  std::vector<uint8_t> buf(100);
  auto r1 = StartRead(*s, buf);
  ASSERT_TRUE(r1.done());
  EXPECT_EQ(**r1, 5u);
  auto r2 = StartRead(*s, buf);
  ASSERT_TRUE(r2.done());
  ASSERT_FALSE(r2->has_value());
  EXPECT_TRUE((*r2).error().Is(common::ErrorKind::kEndOfInput));
}

TEST_F(StreamTest, ResetTwiceQueuesOneResetAndNoneAfterTheFinWasFramed) {
  auto s = Open();
  s->Reset(common::Error("reset 1"));
  s->Reset(common::Error("reset 2"));
  ASSERT_EQ(w.resets.size(), 1u);
  EXPECT_EQ(w.resets[0].first, s->StreamID());
  EXPECT_EQ(s->Err()->message(), "reset 1");

  auto t = Open();
  ASSERT_TRUE(t->CloseWrite());
  ASSERT_TRUE(t->ShouldSendFin());
  t->SentFin();
  t->Reset(common::Error("late"));
  EXPECT_EQ(w.resets.size(), 1u);
  EXPECT_NE(t->LogStreamInfos().find("finishedWriting:true"), std::string::npos);
}

TEST_F(StreamTest, WriteAfterCloseWriteAndAfterReset) {
  auto s = Open();
  ASSERT_TRUE(s->CloseWrite());
  auto r = StartWrite(*s, Bytes(10));
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r->error->message(), "write on closed stream 1");
  auto t = Open();
  t->Reset(common::Error("gone"));
  auto r2 = StartWrite(*t, Bytes(10));
  ASSERT_TRUE(r2.done());
  EXPECT_EQ(r2->error->message(), "gone");
}

TEST_F(StreamTest, CancelWakesBothWaiters) {
  auto s = Open();
  const auto data = Bytes(5000);
  std::vector<uint8_t> buf(10);
  auto wr = StartWrite(*s, data);
  auto rd = StartRead(*s, buf);
  ASSERT_FALSE(wr.done() || rd.done());
  ASSERT_EQ(s->GetDataForWriting(0, 0, 1, 1000).size(), 1000u);
  s->Cancel(common::Error("session closed"));
  w.session.Run();
  ASSERT_TRUE(wr.done() && rd.done());
  EXPECT_EQ(wr->bytes, 1000u);
  EXPECT_EQ(wr->error->message(), "session closed");
  EXPECT_EQ((*rd).error().message(), "session closed");
  EXPECT_TRUE(s->Finished());
}

TEST_F(StreamTest, CloseFailsPendingOperationsAndTheFinFollowsTheData) {
  auto s = Open();
  std::vector<uint8_t> buf(10);
  auto rd = StartRead(*s, buf);
  auto wr = StartWrite(*s, Bytes(100));
  ASSERT_TRUE(wr.done());
  s->Close();
  w.session.Run();
  ASSERT_TRUE(rd.done());
  EXPECT_TRUE((*rd).error().Is(common::ErrorKind::kClosed));
  EXPECT_FALSE(s->ShouldSendFin());  // 100 bytes still wait in the pending frame
  EXPECT_EQ(s->GetDataForWriting(0, 0, 1, 1000).size(), 100u);
  EXPECT_TRUE(s->ShouldSendFin());
}

// A Read after the peer's RST_STREAM delivers the in-order data and then fails with the reset
// error instead of waiting until its deadline.
TEST_F(StreamTest, ReadAfterRemoteResetDeliversDataThenTheResetError) {
  auto s = Open();
  std::vector<uint8_t> buf(100);
  auto waiting = StartRead(*s, buf);
  ASSERT_FALSE(waiting.done());
  s->RegisterRemoteError(common::Error("RST_STREAM received with code 7"));
  w.session.Run();
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ((*waiting).error().message(), "RST_STREAM received with code 7");
  EXPECT_EQ(w.resets.size(), 1u);  // answered with our own RST_STREAM

  auto t = Open();
  ASSERT_TRUE(t->AddStreamFrame(DataFrame(t->StreamID(), 0, Bytes(30))));
  t->RegisterRemoteError(common::Error("RST_STREAM received with code 9"));
  auto first = StartRead(*t, buf);
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, 30u);
  auto second = StartRead(*t, buf);
  ASSERT_TRUE(second.done());
  EXPECT_EQ((*second).error().message(), "RST_STREAM received with code 9");
}

TEST_F(StreamTest, FlowControlViolationIsReturnedAndNothingQueued) {
  flowcontrol::StaticWindowParameters small = StreamWorld::Big();
  small.receive_stream_window_bytes = 100;
  small.max_receive_stream_window_bytes = 100;
  StreamWorld sw(protocol::PerspectiveClient, small);
  auto s = *sw.map.OpenStream();
  auto r = s->AddStreamFrame(DataFrame(s->StreamID(), 50, Bytes(100)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), static_cast<uint32_t>(qerr::FlowControlReceivedTooMuchData));
  EXPECT_EQ(s->Sorter().GetStatus().queued_frames, 0u);
}

TEST_F(StreamTest, PathStatsReportTheChangeSinceThePreviousCall) {
  auto s = Open();
  w.session.paths = {0, 3};
  s->UpdatePathStats(3, 100, 0);
  s->UpdatePathStats(0, 0, 50);
  auto first = s->GetPathStats();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[3].TotalRxBytes, 100u);
  EXPECT_EQ(first[3].LastTotalRxBytes, 0u);
  EXPECT_EQ(first[3].LastCollectTime, w.session.unix_seconds);
  w.session.unix_seconds += 10;
  auto second = s->GetPathStats();
  EXPECT_EQ(second[3].LastTotalRxBytes, 100u);
  EXPECT_EQ(second[0].LastTotalTxBytes, 50u);
  EXPECT_EQ(second[3].CollectTime, w.session.unix_seconds);
  w.session.paths = {0};  // path 3 went away without traffic since the previous call
  auto third = s->GetPathStats();
  EXPECT_EQ(third.size(), 1u);
  EXPECT_TRUE(third.contains(0));
}

// ---- deadlines ----

enum class Change { kNone, kSetPast, kMoveEarlier, kMoveLater, kClear };
struct DeadlineCase {
  const char* name;
  common::TimePoint initial;  // before the call (zero: none)
  Change change;              // while the call waits
  bool fails;                 // with "deadline exceeded"
};

std::vector<DeadlineCase> DeadlineCases() {
  return {
      {"set while waiting", {}, Change::kSetPast, true},
      {"moved earlier", FarFuture(), Change::kMoveEarlier, true},
      {"moved later", FarFuture(), Change::kMoveLater, false},
      {"cleared", FarFuture(), Change::kClear, false},
      {"past on entry", Past(), Change::kNone, true},
  };
}

void Apply(Change c, const std::function<void(common::TimePoint)>& set) {
  switch (c) {
    case Change::kNone:
      break;
    case Change::kSetPast:
    case Change::kMoveEarlier:
      set(Past());
      break;
    case Change::kMoveLater:
      set(FarFuture() + std::chrono::hours(1));
      break;
    case Change::kClear:
      set(common::TimePoint{});
      break;
  }
}

TEST_F(StreamTest, ReadDeadlines) {
  for (const DeadlineCase& c : DeadlineCases()) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    s->SetReadDeadline(c.initial);
    std::vector<uint8_t> buf(10);
    auto r = StartRead(*s, buf);
    if (c.change != Change::kNone) {
      ASSERT_FALSE(r.done());
      Apply(c.change, [&](common::TimePoint t) { s->SetReadDeadline(t); });
      w.session.Run();
    }
    if (c.fails) {
      ASSERT_TRUE(r.done());
      EXPECT_EQ((*r).error().message(), "deadline exceeded");
      EXPECT_TRUE((*r).error().Is(common::ErrorKind::kTimeout));
      // Later reads fail too, even with data there, until the deadline moves.
      ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 0, Bytes(4))));
      auto again = StartRead(*s, buf);
      ASSERT_TRUE(again.done());
      EXPECT_FALSE(again->has_value());
      s->SetReadDeadline({});
      auto after = StartRead(*s, buf);
      ASSERT_TRUE(after.done());
      EXPECT_EQ(**after, 4u);
    } else {
      EXPECT_FALSE(r.done());  // the changed deadline woke it; it waits on
      ASSERT_TRUE(s->AddStreamFrame(DataFrame(s->StreamID(), 0, Bytes(4))));
      w.session.Run();
      ASSERT_TRUE(r.done());
      EXPECT_EQ(**r, 4u);
    }
    s->Cancel(common::Error("end"));
    w.session.Run();
  }
}

TEST_F(StreamTest, WriteDeadlines) {
  for (const DeadlineCase& c : DeadlineCases()) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    s->SetWriteDeadline(c.initial);
    const auto data = Bytes(3000);
    auto r = StartWrite(*s, data);
    if (c.change != Change::kNone) {
      ASSERT_FALSE(r.done());
      Apply(c.change, [&](common::TimePoint t) { s->SetWriteDeadline(t); });
      w.session.Run();
    }
    if (c.fails) {
      ASSERT_TRUE(r.done());
      EXPECT_EQ(r->bytes, 0u);
      EXPECT_EQ(r->error->message(), "deadline exceeded");
      EXPECT_EQ(s->LenOfDataForWriting(0, 0).first, 0u);  // nothing of the write stays behind
      // Even a write that fits the pending frame takes nothing past the deadline.
      const auto small = Bytes(5);
      auto tiny = StartWrite(*s, small);
      ASSERT_TRUE(tiny.done());
      EXPECT_EQ(tiny->bytes, 0u);
      EXPECT_EQ(s->LenOfDataForWriting(0, 0).first, 0u);
    } else {
      EXPECT_FALSE(r.done());
      EXPECT_EQ(Drain(*s), data);
      ASSERT_TRUE(r.done());
      EXPECT_TRUE(r->ok());
    }
    s->Cancel(common::Error("end"));
    w.session.Run();
  }
}

// A deadline that passes after part of a write was taken reports the bytes taken, so a caller
// that retries does not send them twice.
TEST_F(StreamTest, PartialWriteCountWhenTheDeadlinePasses) {
  struct Case {
    const char* name;
    size_t write, framed;
    size_t expect_bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing framed yet", 5000, 0, 0},
           {"one frame taken", 5000, 1300, 1300},
           {"two frames taken", 5000, 2600, 2600},
           // The rest fits the pending frame: the writer moved it there before it looked at the
           // deadline, so the whole write was taken.
           {"rest fits the pending frame", 5000, 3900, 5000},
       }) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    const auto data = Bytes(c.write);
    s->SetWriteDeadline(FarFuture());
    auto r = StartWrite(*s, data);
    ASSERT_FALSE(r.done());
    std::vector<uint8_t> framed;
    while (framed.size() < c.framed) {
      auto d = s->GetDataForWriting(0, framed.size(), 1, 1300);
      framed.insert(framed.end(), d.begin(), d.end());
    }
    s->SetWriteDeadline(Past());
    w.session.Run();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r->bytes, c.expect_bytes);
    if (c.expect_bytes < c.write) {
      EXPECT_TRUE(common::conn::IsTimeout(*r->error));
      EXPECT_EQ(s->LenOfDataForWriting(0, 0).first, 0u);
    } else {
      EXPECT_TRUE(r->ok());
    }
    // The retry continues exactly after the bytes taken.
    s->SetWriteDeadline({});
    auto rest = StartWrite(*s, std::span<const uint8_t>(data).subspan(r->bytes));
    auto tail = Drain(*s);
    w.session.Run();
    ASSERT_TRUE(rest.done());
    framed.insert(framed.end(), tail.begin(), tail.end());
    EXPECT_EQ(framed, data);
    s->Cancel(common::Error("end"));
    w.session.Run();
  }
}

}  // namespace
}  // namespace rodudo
