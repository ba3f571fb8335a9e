/*
 * Keeps each open stream in two places: a table by ID for lookup and a list in opening order for
 * walks, both filled by PutStream and emptied by RemoveStream. Own streams are made on demand by
 * OpenStreamImpl, peer streams by GetOrOpenStream when a higher ID turns up. The two awaitables
 * park on their own waiter lists and check the shared state again after each wake, so code that
 * changes that state has to wake the matching list. IDs only move forward, so a removed stream's
 * ID is not used again.
 */
#include "rodudo/streams_map.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "rodudo/qerr/errorcodes.h"

namespace rodudo {
namespace {

// A wait that ends with an error yields it as a value instead of throwing. The loops below drop
// that value and look at the map's state instead.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

// Tells the one failure worth waiting out from those OpenStreamSync must return at once.
bool IsTooManyOpenStreams(const common::Error& e) {
  return e.kind() == common::ErrorKind::kQuicCode && e.code() == qerr::TooManyOpenStreams;
}

}  // namespace

StreamsMap::StreamsMap(protocol::Perspective perspective, StreamLimits limits,
                       std::function<StreamPtr(protocol::StreamID)> new_stream)
    : perspective_(perspective),
      limits_(std::move(limits)),
      new_stream_(std::move(new_stream)),
      next_stream_(perspective == protocol::PerspectiveClient ? 1 : 2),
      next_to_accept_(perspective == protocol::PerspectiveClient ? 2 : 1) {}

// The only place that adds to the table and the list, so both hold the same IDs. Counters are left
// to the callers.
common::Result<void> StreamsMap::PutStream(StreamPtr s) {
  const protocol::StreamID id = s->StreamID();
  if (streams_.contains(id))
    return common::Fail("a stream with ID " + std::to_string(id) + " already exists");
  streams_.emplace(id, std::move(s));
  open_streams_.push_back(id);
  return {};
}

common::Result<StreamPtr> StreamsMap::OpenStreamImpl() {
  // The limit is asked for on each call, so a newly negotiated value counts from the next attempt.
  if (num_own_ >= limits_.max_outgoing()) return qerr::Fail(qerr::TooManyOpenStreams);
  const protocol::StreamID id = next_stream_;
  StreamPtr s = new_stream_(id);
  if (auto r = PutStream(s); !r) return std::unexpected(r.error());
  // The count and the next ID move only after the stream is in the map, so a failed attempt uses
  // up neither.
  ++num_own_;
  next_stream_ += 2;
  return s;
}

common::Result<StreamPtr> StreamsMap::GetOrOpenStream(protocol::StreamID id) {
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  if (IsOwn(id)) {
    if (id > next_stream_) {
      const char* side = perspective_ == protocol::PerspectiveClient ? "server" : "client";
      return qerr::Fail(qerr::InvalidStreamID,
                        "attempted to open stream " + std::to_string(id) + " from " + side + "-side");
    }
    return StreamPtr{};
  }
  // ID 0 belongs to no peer stream; an ID at or below the highest was opened before and has since
  // been removed.
  if (id == 0 || id <= highest_opened_by_peer_) return StreamPtr{};

  // Every peer stream from the one after the highest up to `id`, checked before any is made.
  const protocol::StreamID first =
      highest_opened_by_peer_ == 0 ? (id % 2 == 1 ? 1 : 2) : highest_opened_by_peer_ + 2;
  // With highest 4 and id 10, first is 6 and count is 3: streams 6, 8 and 10. The 64-bit sum below
  // cannot wrap for a huge id.
  const uint64_t count = (static_cast<uint64_t>(id) - first) / 2 + 1;
  if (static_cast<uint64_t>(num_peer_) + count > limits_.max_incoming())
    return qerr::Fail(qerr::TooManyOpenStreams);
  for (uint64_t i = 0; i < count; ++i) {
    const protocol::StreamID sid = static_cast<protocol::StreamID>(first + 2 * i);
    StreamPtr s = new_stream_(sid);
    if (auto r = PutStream(std::move(s)); !r) return std::unexpected(r.error());
    ++num_peer_;
    highest_opened_by_peer_ = sid;
  }
  accept_waiters_.WakeAll();
  return streams_.at(id);
}

common::Result<StreamPtr> StreamsMap::OpenStream() {
  if (close_err_) return common::Fail(*close_err_);
  return OpenStreamImpl();
}

asio::awaitable<common::Result<StreamPtr>> StreamsMap::OpenStreamSync() {
  for (;;) {
    if (close_err_) co_return common::Fail(*close_err_);
    auto r = OpenStreamImpl();
    if (r || !IsTooManyOpenStreams(r.error())) co_return r;
    // A wake is only a hint: another opener may have taken the freed slot, in which case this one
    // parks again.
    co_await common::async::detail::AsyncPark(
        open_waiters_, [] { return false; }, kTok);
  }
}

asio::awaitable<common::Result<StreamPtr>> StreamsMap::AcceptStream() {
  for (;;) {
    if (close_err_) co_return common::Fail(*close_err_);
    // Peer streams removed before anyone accepted them are passed over.
    while (next_to_accept_ <= highest_opened_by_peer_ && !streams_.contains(next_to_accept_))
      next_to_accept_ += 2;
    if (auto it = streams_.find(next_to_accept_); it != streams_.end()) {
      next_to_accept_ += 2;
      co_return it->second;
    }
    co_await common::async::detail::AsyncPark(
        accept_waiters_, [] { return false; }, kTok);
  }
}

common::Result<void> StreamsMap::Iterate(const std::function<common::Result<bool>(Stream&)>& fn) {
  // Walks a copy, because RemoveStream called from fn erases from open_streams_. Streams opened
  // during the walk are not visited.
  const std::vector<protocol::StreamID> ids = open_streams_;
  for (protocol::StreamID id : ids) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;  // removed by an earlier call of fn
    StreamPtr keep = it->second;         // fn may remove it
    auto r = fn(*keep);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return {};
}

common::Result<void> StreamsMap::RemoveStream(protocol::StreamID id) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return common::Fail("attempted to remove non-existing stream: " + std::to_string(id));
  if (IsOwn(id)) {
    --num_own_;
  } else {
    --num_peer_;
  }
  open_streams_.erase(std::find(open_streams_.begin(), open_streams_.end(), id));
  // Whoever still holds the stream must not reach the session through it any more.
  it->second->Detach();
  streams_.erase(it);
  open_waiters_.WakeAll();
  return {};
}

void StreamsMap::DetachAll() {
  for (auto& [id, s] : streams_) s->Detach();
}

std::vector<protocol::StreamID> StreamsMap::RemoveFinishedStreams() {
  std::vector<protocol::StreamID> removed;
  // Copied for the same reason as in Iterate: each removal shortens the list being walked.
  for (protocol::StreamID id : std::vector<protocol::StreamID>(open_streams_)) {
    if (streams_.at(id)->Finished()) {
      (void)RemoveStream(id);
      removed.push_back(id);
    }
  }
  return removed;
}

void StreamsMap::CloseWithError(const common::Error& err) {
  // The first close error stays for later callers and waiters, while the streams are cancelled
  // with the error of this call.
  if (!close_err_) close_err_ = err;
  accept_waiters_.WakeAll();
  open_waiters_.WakeAll();
  for (protocol::StreamID id : open_streams_) streams_.at(id)->Cancel(err);
}

// The pointer does not own the stream, so it must not be kept past a removal.
Stream* StreamsMap::Find(protocol::StreamID id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace rodudo
