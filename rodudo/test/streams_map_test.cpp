/*
 * Checks how a StreamsMap numbers, opens, accepts, limits, removes and closes streams. Most tests
 * build a StreamWorld, whose factory makes real streams and whose limits can be changed through
 * two fields. Own streams come from OpenStream or OpenStreamSync, peer streams from
 * GetOrOpenStream, which stands for an arriving frame, and AcceptStream then hands the peer's
 * streams out in ID order. Waiting calls are begun with Start; after the event that should wake
 * them, the session must be run before their result is read.
 */
#include "rodudo/streams_map.h"

#include <gtest/gtest.h>

#include "rodudo/qerr/errorcodes.h"
#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using namespace rodudo::testing;

uint32_t CodeOf(const common::Error& e) { return e.code(); }

TEST(StreamsMapTest, ClientOpensOddIdsInOrder) {
  StreamWorld w;
  // A client's own IDs are odd and start at 1, which leaves the even ones to the peer.
  for (protocol::StreamID want : {1u, 3u, 5u, 7u}) {
    auto s = w.map.OpenStream();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->StreamID(), want);
  }
  auto accept = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.AcceptStream(); });
  EXPECT_FALSE(accept.done());  // waits for stream 2
  ASSERT_TRUE(w.map.GetOrOpenStream(2));
  // Opening stream 2 only makes the waiting accept ready; it resumes in this run.
  w.session.Run();
  ASSERT_TRUE(accept.done());
  EXPECT_EQ((**accept)->StreamID(), 2u);
}

TEST(StreamsMapTest, PeerFrameOpensEveryStreamUpToItAcceptedInOrder) {
  StreamWorld w;
  auto six = w.map.GetOrOpenStream(6);
  ASSERT_TRUE(six.has_value() && *six);
  // As a client, the peer's IDs are 2, 4 and 6, so one frame for stream 6 makes three streams.
  EXPECT_EQ(w.map.NumPeerStreams(), 3u);
  for (protocol::StreamID want : {2u, 4u, 6u}) {
    auto a = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.AcceptStream(); });
    // Done without a further event, because all three streams were already open.
    ASSERT_TRUE(a.done());
    EXPECT_EQ((**a)->StreamID(), want);
  }
}

// Each case starts with three own streams open, so the next own ID is 7 for the client and 8 for
// the server. An own ID above that is an error, one equal to it gives no stream and no error, and
// a peer ID opens streams.
TEST(StreamsMapTest, GetOrOpenStreamTable) {
  struct Case {
    const char* name;
    protocol::Perspective perspective;
    protocol::StreamID id;
    bool stream;    // a stream comes back
    uint32_t code;  // error code, 0 for none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"own ID above the next one", protocol::PerspectiveClient, 9, false, qerr::InvalidStreamID,
       "attempted to open stream 9 from server-side"},
      {"own ID equal to the next one", protocol::PerspectiveClient, 7, false, 0, ""},
      {"own ID already open", protocol::PerspectiveClient, 5, true, 0, ""},
      {"server: own ID above the next one", protocol::PerspectiveServer, 10, false, qerr::InvalidStreamID,
       "attempted to open stream 10 from client-side"},
      {"server: peer stream", protocol::PerspectiveServer, 5, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, since a lookup of a peer ID opens streams.
    StreamWorld w(c.perspective);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.map.OpenStream());  // client: 1, 3, 5; server: 2, 4, 6
    auto r = w.map.GetOrOpenStream(c.id);
    if (c.code != 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), c.code);
      // The text is taken from detail() where there is one, else from message().
      EXPECT_EQ(r.error().detail().empty() ? r.error().message() : r.error().detail(), c.message);
    } else {
      ASSERT_TRUE(r.has_value());
      // Success has two forms: a stream, or a null pointer when the ID has none.
      EXPECT_EQ(*r != nullptr, c.stream);
    }
  }
}

TEST(StreamsMapTest, RemovedStreamGivesNone) {
  StreamWorld w;
  ASSERT_TRUE(w.map.OpenStream());
  ASSERT_TRUE(w.map.OpenStream());
  ASSERT_TRUE(w.map.RemoveStream(3));
  // ID 3 lies below the next own ID, 5, so it counts as used up: the lookup gives null and does
  // not open it again. The transfer test relies on this to drop frames that arrive after their
  // stream is gone.
  auto r = w.map.GetOrOpenStream(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(w.map.RemoveStream(3).error().message(), "attempted to remove non-existing stream: 3");
}

TEST(StreamsMapTest, CloseWithErrorWakesBothWaitersAndCancelsStreams) {
  StreamWorld w;
  // With room for one stream, which is opened next, OpenStreamSync has to wait. AcceptStream waits
  // because the peer has opened nothing.
  w.max_outgoing = 1;
  auto first = *w.map.OpenStream();
  auto open = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.OpenStreamSync(); });
  auto accept = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.AcceptStream(); });
  // Both must still be waiting, or the close would have nobody to wake.
  ASSERT_FALSE(open.done() || accept.done());
  w.map.CloseWithError(common::Error("session closed"));
  w.session.Run();
  ASSERT_TRUE(open.done() && accept.done());
  EXPECT_EQ((*open).error().message(), "session closed");
  EXPECT_EQ((*accept).error().message(), "session closed");
  // The open stream gets the same error as the two waiters and counts as finished.
  EXPECT_EQ(first->Err()->message(), "session closed");
  EXPECT_TRUE(first->Finished());
  EXPECT_FALSE(w.map.OpenStream().has_value());
}

TEST(StreamsMapTest, OpenStreamSyncWaitsForARemovedStream) {
  StreamWorld w;
  w.max_outgoing = 1;
  ASSERT_TRUE(w.map.OpenStream());
  auto open = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.OpenStreamSync(); });
  EXPECT_FALSE(open.done());
  // The limit counts open streams, so the removal frees the one place.
  ASSERT_TRUE(w.map.RemoveStream(1));
  w.session.Run();
  ASSERT_TRUE(open.done());
  // The place is reused but the ID is not: numbering goes on from 1 to 3.
  EXPECT_EQ((**open)->StreamID(), 3u);
}

TEST(StreamsMapTest, IterateMayRemoveTheCurrentStream) {
  StreamWorld w;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.map.OpenStream());
  std::vector<protocol::StreamID> seen;
  ASSERT_TRUE(w.map.Iterate([&](Stream& s) -> common::Result<bool> {
    seen.push_back(s.StreamID());
    if (s.StreamID() == 3) {
      // Removes the stream being visited. The walk must still reach 5 and 7, neither stopping nor
      // skipping, and three of the four streams remain.
      EXPECT_TRUE(w.map.RemoveStream(3));
    }
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<protocol::StreamID>{1, 3, 5, 7}));
  EXPECT_EQ(w.map.Size(), 3u);
}

TEST(StreamsMapTest, FinishedStreamsAreCollected) {
  StreamWorld w;
  auto s = *w.map.OpenStream();
  auto t = *w.map.OpenStream();
  // Stream 1 goes through all three steps: reading finished, writing closed and the FIN sent.
  // Stream 3 goes through none, so it stays in the map.
  s->SetReadFinished();
  ASSERT_TRUE(s->CloseWrite());
  s->SentFin();
  EXPECT_EQ(w.map.RemoveFinishedStreams(), std::vector<protocol::StreamID>{1});
  EXPECT_EQ(w.map.Size(), 1u);
}

// ---- mended faults ----

// Own and peer streams count apart, each against its own limit.
TEST(StreamsMapTest, OwnAndPeerStreamsCountedAgainstTheirOwnLimits) {
  StreamWorld w;
  // The limits differ, so a check against the wrong one, or against the sum of both counts, would
  // show.
  w.max_outgoing = 2;
  w.max_incoming = 3;
  // IDs 2, 4 and 6 fill the incoming limit of 3.
  ASSERT_TRUE(w.map.GetOrOpenStream(6));  // three peer streams
  EXPECT_TRUE(w.map.OpenStream());        // own streams are not held back by peer streams
  EXPECT_TRUE(w.map.OpenStream());
  auto third = w.map.OpenStream();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(CodeOf(third.error()), qerr::TooManyOpenStreams);
  // Stream 8 would be the peer's fourth.
  auto peer = w.map.GetOrOpenStream(8);
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(CodeOf(peer.error()), qerr::TooManyOpenStreams);
  // The two refused attempts leave the counts as they were.
  EXPECT_EQ(w.map.NumOwnStreams(), 2u);
  EXPECT_EQ(w.map.NumPeerStreams(), 3u);
}

// A peer frame that would pass the limit fails before any stream is made.
TEST(StreamsMapTest, PeerFrameBeyondTheLimitMakesNothing) {
  struct Case {
    const char* name;
    protocol::StreamID id;
  };
  // With 1,000 peer streams allowed, the highest ID is 2000, and 2002 would be the 1,001st. Stream
  // 2^31 would call for 2^30 streams, so the limit has to be checked before the first is made. The
  // highest even ID also tests the edge of 32 bits, where adding 2 wraps to 0.
  for (const Case& c : std::vector<Case>{
           {"stream 2^31", 1u << 31}, {"the highest even ID", 0xFFFFFFFEu}, {"one past the limit", 2002}}) {
    SCOPED_TRACE(c.name);
    StreamWorld w;
    auto r = w.map.GetOrOpenStream(c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), common::ErrorKind::kQuicCode);
    EXPECT_EQ(CodeOf(r.error()), qerr::TooManyOpenStreams);
    // The factory was not called even once, so no stream was made and then thrown away.
    EXPECT_EQ(w.streams_made, 0u);
    EXPECT_EQ(w.map.Size(), 0u);
  }
  StreamWorld w;
  // 2000 / 2 = 1,000 streams, so the limit itself is still allowed.
  EXPECT_TRUE(w.map.GetOrOpenStream(2000));  // exactly 1000 peer streams
  EXPECT_EQ(w.map.NumPeerStreams(), 1000u);
}

// A duplicate ID from the constructor hook is an error, never a stream outside the map.
TEST(StreamsMapTest, DuplicateIdIsAnError) {
  StreamWorld w;
  // The factory ignores the ID it is asked for and returns a stream with ID 1 each time. The first
  // open fits; the second asks for 3 and gets 1 again. `w` is declared first because the streams
  // use its session and flow control.
  StreamsMap broken(protocol::PerspectiveClient, StreamLimits{[] { return 10u; }, [] { return 10u; }},
                    [&](protocol::StreamID) { return w.NewStream(1); });
  ASSERT_TRUE(broken.OpenStream());
  auto second = broken.OpenStream();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "a stream with ID 1 already exists");
  // The refused stream changes neither the size nor the count of own streams.
  EXPECT_EQ(broken.Size(), 1u);
  EXPECT_EQ(broken.NumOwnStreams(), 1u);
}

// AcceptStream passes over peer streams removed before they were accepted.
TEST(StreamsMapTest, AcceptSkipsRemovedPeerStreams) {
  StreamWorld w;
  // Opens 2 and 4; with 2 removed, the accept must go on to 4 instead of waiting for 2.
  ASSERT_TRUE(w.map.GetOrOpenStream(4));
  ASSERT_TRUE(w.map.RemoveStream(2));
  auto a = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.AcceptStream(); });
  ASSERT_TRUE(a.done());
  EXPECT_EQ((**a)->StreamID(), 4u);
  // Stream 4 was already accepted, so removing it leaves nothing to hand out and the next accept
  // waits.
  ASSERT_TRUE(w.map.RemoveStream(4));
  auto b = Start<common::Result<StreamPtr>>(w.session, [&] { return w.map.AcceptStream(); });
  EXPECT_FALSE(b.done());
  // The waiting accept has to wake for 6, the next peer ID after 4.
  ASSERT_TRUE(w.map.GetOrOpenStream(6));
  w.session.Run();
  ASSERT_TRUE(b.done());
  EXPECT_EQ((**b)->StreamID(), 6u);
}

}  // namespace
}  // namespace rodudo
