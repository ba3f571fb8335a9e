// A session stand-in for stream, streams map and framer tests: one io_context driven by hand,
// flow control with chosen windows, recorded callbacks.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "rodudo/stream.h"
#include "rodudo/stream_framer.h"
#include "rodudo/streams_map.h"

namespace rodudo::testing {

// One object stands behind both views, so the streams and the framer see the same clock, paths and
// settings. The answers come from the public fields below, which a test may change between two
// runs of the context.
class FakeStreamSession : public StreamSessionView, public FramerSessionView {
 public:
  common::TimePoint Now() const override { return now; }
  int64_t UnixSeconds() const override { return unix_seconds; }
  protocol::ConnectionID ConnectionID() const override { return 0xabc; }
  bool HasPath(protocol::PathID id) const override { return paths.contains(id); }
  bool RedundantStreams() const override { return redundant; }
  std::vector<std::pair<protocol::PathID, bool>> RedWritePaths() const override { return red_paths; }
  bool RedPathMaySend(protocol::PathID path) override { return !red_blocked.contains(path); }
  bool PathStatsEnabled() const override { return path_stats; }
  wire::StreamFramePool& FramePool() override { return pool; }
  asio::any_io_executor Executor() const override { return ctx.get_executor(); }
  std::vector<FramerPath> Paths() const override { return framer_paths; }
  handshake::SchRunningMode RunMode() const override { return run_mode; }

  // Runs every ready handler.
  void Run() {
    // A context whose poll() ran out of work counts as stopped, and a later poll() would return at
    // once without running anything, so it is restarted first.
    ctx.restart();
    // poll() does not block: a coroutine that waits for something stays suspended and the call
    // returns.
    ctx.poll();
  }

  // Mutable because Executor() is const while get_executor() is not.
  mutable asio::io_context ctx;
  common::TimePoint now{std::chrono::seconds(100)};
  int64_t unix_seconds = 1'700'000'000;
  std::set<protocol::PathID> paths{0};
  bool path_stats = true;
  wire::StreamFramePool pool;
  std::vector<FramerPath> framer_paths;
  handshake::SchRunningMode run_mode = handshake::LowRTTFirst;
  // Redundant streams: the paths a new stream starts with, and those that may no longer copy.
  bool redundant = false;
  std::vector<std::pair<protocol::PathID, bool>> red_paths{{0, true}};
  std::set<protocol::PathID> red_blocked;
};

// A session with flow control, a streams map and a framer; the callbacks are recorded.
struct StreamWorld {
  // The limits and the stream factory are lambdas that hold `this`: a test may change max_outgoing
  // or max_incoming after construction, but the world must stay where it was built, neither copied
  // nor moved.
  explicit StreamWorld(protocol::Perspective perspective = protocol::PerspectiveClient,
                       flowcontrol::StaticWindowParameters windows = Big())
      : params(std::make_shared<flowcontrol::StaticWindowParameters>(windows)),
        flow(params, flowcontrol::RttSources{[] { return common::Duration(0); }, nullptr}),
        map(perspective, StreamLimits{[this] { return max_outgoing; }, [this] { return max_incoming; }},
            [this](protocol::StreamID id) { return NewStream(id); }),
        framer(map, flow, session, protocol::Version39) {}

  static flowcontrol::StaticWindowParameters Big() {
    flowcontrol::StaticWindowParameters w;
    // 2^40 bytes leave flow control out of play for tests that send far less. The literal is 1ull
    // because 1 << 40 would overflow an int.
    w.send_stream_window_bytes = w.send_connection_window_bytes = 1ull << 40;
    w.receive_stream_window_bytes = w.receive_connection_window_bytes = 1ull << 40;
    w.max_receive_stream_window_bytes = w.max_receive_connection_window_bytes = 1ull << 40;
    return w;
  }

  // Serves as the map's stream factory. The ID is registered with `flow` before the stream that
  // receives `flow` is built; the flag is false for IDs 1 and 3 and true for the rest.
  StreamPtr NewStream(protocol::StreamID id) {
    ++streams_made;
    flow.NewStream(id, id != 1 && id != 3);
    return std::make_shared<Stream>(session, id,
                                    StreamCallbacks{[this](protocol::StreamID sid) {
                                                      // Besides being recorded, the stream is made active
                                                      // in the framer, from which a test then pops its
                                                      // frames.
                                                      has_data.push_back(sid);
                                                      framer.AddActiveStream(sid);
                                                    },
                                                    [this] { ++data_read; },
                                                    [this](protocol::StreamID sid, protocol::ByteCount off) {
                                                      resets.emplace_back(sid, off);
                                                    }},
                                    flow);
  }

  // Declared first, so it is built before and destroyed after the map and the framer.
  FakeStreamSession session;
  std::shared_ptr<flowcontrol::StaticWindowParameters> params;
  flowcontrol::FlowControlManager flow;
  uint32_t max_outgoing = 1000, max_incoming = 1000;
  size_t streams_made = 0;
  StreamsMap map;
  StreamFramer framer;
  std::vector<protocol::StreamID> has_data;
  size_t data_read = 0;
  std::vector<std::pair<protocol::StreamID, protocol::ByteCount>> resets;
};

// Starts an awaitable on the session's context and keeps its result.
template <typename T>
struct Started {
  // Shared with the coroutine, which may finish long after Start() has returned and then writes
  // its result here.
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool done() const { return result->has_value(); }
  // Valid only once done() is true. With T = Result<StreamPtr>, `*a` is the Result and `**a` the
  // stream.
  T& operator*() { return **result; }
  T* operator->() { return &**result; }
};

// Runs the context once, so done() right after Start() tells whether the awaitable finished
// without waiting. If it is still waiting, a later Run() completes it; whatever `make` refers to
// must live until then.
template <typename T, typename F>
Started<T> Start(FakeStreamSession& s, F make) {
  Started<T> st;
  asio::co_spawn(
      s.ctx,
      [r = st.result, make = std::move(make)]() mutable -> asio::awaitable<void> { *r = co_await make(); },
      asio::detached);
  s.Run();
  return st;
}

// Accepts the streams the peer opens on `world` until its map closes and calls
// `on_stream(stream, index)` for each but the crypto stream (1); `index` numbers the peer's
// streams by their IDs (3 is 0, 5 is 1, ...).
template <typename F>
void OnEachAccepted(StreamWorld& world, F on_stream) {
  // Only queued here: accepting begins with the next Run() on the world's session, and `world`
  // must outlive the loop.
  asio::co_spawn(
      world.session.ctx,
      [&world, on_stream = std::move(on_stream)]() -> asio::awaitable<void> {
        for (;;) {
          auto a = co_await world.map.AcceptStream();
          if (!a) co_return;
          StreamPtr s = *a;
          // The crypto stream has no place in the numbering: 1 - 3 would not give a usable index.
          if (s->StreamID() == 1) continue;
          // Runs inside the accept loop, so the next stream is not accepted before it returns. ID
          // 101 gives (101 - 3) / 2 = 49.
          on_stream(s, (s->StreamID() - 3) / 2);
        }
      },
      asio::detached);
}

// Closes both ends' streams maps, the receiver's first, and runs what that made ready.
inline void CloseBoth(StreamWorld& sender, StreamWorld& receiver) {
  receiver.map.CloseWithError(common::Error("end"));
  sender.map.CloseWithError(common::Error("end"));
  // The closes only make waiting coroutines ready; these runs let them see the error and end while
  // both worlds still exist.
  receiver.session.Run();
  sender.session.Run();
}

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // Wraps modulo 256: with seed 1 the bytes are 1, 14, 27, and byte 20 is 261 - 256 = 5.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

inline wire::StreamFrame DataFrame(protocol::StreamID id, protocol::ByteCount off, std::vector<uint8_t> data,
                                   bool fin = false) {
  wire::StreamFrame f;
  f.StreamID = id;
  f.Offset = off;
  f.FinBit = fin;
  f.DataLenPresent = true;
  f.Data = std::move(data);
  return f;
}

// Counted from MonoTime::now(), not from the session's hand-set `now`.
inline common::TimePoint FarFuture() { return common::MonoTime::now() + std::chrono::hours(1); }
// One nanosecond above zero, so it differs from a default TimePoint{}, which the transfer test
// uses for "no deadline".
inline common::TimePoint Past() { return common::TimePoint(std::chrono::nanoseconds(1)); }

}  // namespace rodudo::testing
