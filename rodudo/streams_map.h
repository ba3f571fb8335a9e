// The streams of one session: allocates the IDs of own streams, opens the peer's streams when
// their first frame arrives, hands the peer's streams to AcceptStream in ID order, enforces the
// limits on open streams, and on close fails every waiter and cancels every stream.
//
// The client opens odd IDs (1, 3, 5, ...) and accepts even ones; a server does the opposite. Own
// and peer streams are counted apart, each against its own limit (own streams against the
// outgoing limit, peer streams against the incoming one). A peer frame that would pass its limit
// fails before any stream is made.
//
// Threads: the map lives on its session's strand with its streams; AcceptStream and
// OpenStreamSync are awaitables that park there. Streams are shared with the application, which
// may hold one after the map dropped it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/async/waiters.h"
#include "common/error.h"
#include "rodudo/stream.h"

namespace rodudo {

using StreamPtr = std::shared_ptr<Stream>;

// The negotiated limits on open streams (the connection parameters manager provides them).
struct StreamLimits {
  std::function<uint32_t()> max_outgoing;  // own streams
  std::function<uint32_t()> max_incoming;  // peer streams
};

class StreamsMap {
 public:
  // `new_stream` builds a stream for an ID (the session's hook: registers it with flow control
  // and gives it the session's callbacks); it never fails.
  StreamsMap(protocol::Perspective perspective, StreamLimits limits,
             std::function<StreamPtr(protocol::StreamID)> new_stream);

  // The stream of `id`, opening every peer stream up to it. Null and no error for a stream that
  // is gone (or an own ID not opened yet equal to the next one). Errors: QuicError InvalidStreamID
  // for an own ID above the next one ("attempted to open stream %d from server-side" on a client,
  // "... from client-side" on a server); the bare code
  // TooManyOpenStreams when the peer streams to open would pass the incoming limit (nothing is
  // opened then).
  [[nodiscard]] common::Result<StreamPtr> GetOrOpenStream(protocol::StreamID id);
  // The next own stream without waiting: the close error, or TooManyOpenStreams at the limit.
  [[nodiscard]] common::Result<StreamPtr> OpenStream();
  // The next own stream, waiting while the limit is reached; fails with the close error.
  asio::awaitable<common::Result<StreamPtr>> OpenStreamSync();
  // The next peer stream in ID order, waiting until it is opened; peer streams removed before
  // they were accepted are skipped. Fails with the close error.
  asio::awaitable<common::Result<StreamPtr>> AcceptStream();

  // Calls `fn` on every open stream in the order they were opened; `fn` may remove the stream
  // it is given. A false answer ends the walk; an error ends it and is returned.
  [[nodiscard]] common::Result<void> Iterate(const std::function<common::Result<bool>(Stream&)>& fn);
  // "attempted to remove non-existing stream: %d" for an unknown ID. Wakes one OpenStreamSync.
  [[nodiscard]] common::Result<void> RemoveStream(protocol::StreamID id);
  // Removes every finished stream and returns their IDs (the session drops their flow control).
  std::vector<protocol::StreamID> RemoveFinishedStreams();
  // The session is going away: every stream still held elsewhere stops reaching it.
  void DetachAll();
  // Stores `err` as the close error, wakes every waiter and cancels every stream with it.
  void CloseWithError(const common::Error& err);

  // The open stream of `id`, or null; for the framer.
  Stream* Find(protocol::StreamID id) const;
  size_t Size() const { return streams_.size(); }
  uint32_t NumOwnStreams() const { return num_own_; }
  uint32_t NumPeerStreams() const { return num_peer_; }

 private:
  bool IsOwn(protocol::StreamID id) const {
    return (id % 2 == 1) == (perspective_ == protocol::PerspectiveClient);
  }
  [[nodiscard]] common::Result<StreamPtr> OpenStreamImpl();
  // Adds a new stream; a duplicate ID is an error and the stream is not handed out.
  [[nodiscard]] common::Result<void> PutStream(StreamPtr s);

  protocol::Perspective perspective_;
  StreamLimits limits_;
  std::function<StreamPtr(protocol::StreamID)> new_stream_;
  std::unordered_map<protocol::StreamID, StreamPtr> streams_;
  std::vector<protocol::StreamID> open_streams_;  // in the order they were put into the map
  protocol::StreamID next_stream_;
  protocol::StreamID highest_opened_by_peer_ = 0;
  protocol::StreamID next_to_accept_;
  uint32_t num_own_ = 0, num_peer_ = 0;
  std::optional<common::Error> close_err_;
  common::async::detail::WaiterList accept_waiters_;
  common::async::detail::WaiterList open_waiters_;
};

}  // namespace rodudo
