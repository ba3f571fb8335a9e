/*
 * Chooses which stream data goes into the next packet of a path. A call spends its byte budget in
 * a fixed order: reinjected frames once they have waited long enough for that path, then
 * retransmissions, then new data, with stream 3 first and the queued streams in turn. Stream 1 is
 * served by a separate call. Taking new data also updates flow control and may queue BLOCKED
 * frames, which wait with the path control frames until they are popped. A stream has new data
 * framed only after AddActiveStream has queued it, except streams 1 and 3, which are looked up
 * directly.
 */
#include "rodudo/stream_framer.h"

#include <algorithm>

#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/reinjection_wait.h"

namespace rodudo {

using protocol::ByteCount;

StreamFramer::StreamFramer(StreamsMap& streams, flowcontrol::FlowControlManager& flow,
                           FramerSessionView& session, protocol::VersionNumber version)
    : streams_(streams), flow_(flow), session_(session), version_(version) {}

// Callers set StreamID, Offset and DataLenPresent before asking. A frame whose length cannot be
// computed counts as a header of 0 bytes.
ByteCount StreamFramer::HeaderLen(const wire::StreamFrame& f) const {
  return f.MinLength(version_).value_or(0);
}

void StreamFramer::AddActiveStream(protocol::StreamID id) {
  // Streams 1 and 3 never wait in the queue: stream 3 is framed ahead of it in every packet and
  // stream 1 goes in packets of its own.
  if (id == 1 || id == 3) return;
  // active_ mirrors the ids in queue_, so a stream that reports data repeatedly still holds one
  // place and gets one turn per round.
  if (active_.insert(id).second) queue_.push_back(id);
}

bool StreamFramer::HasCryptoStreamFrame(protocol::PathID path) {
  Stream* s = streams_.Find(1);
  return s != nullptr && s->LenOfDataForWriting(path, 0).first != 0;
}

// max_len covers header and data: with a 5-byte header, a max_len of 5 yields nothing and 6 yields
// one data byte. The offset is read before the data is taken, because taking data moves the stream
// on. This method itself neither checks nor charges flow control.
std::optional<wire::StreamFrame> StreamFramer::PopCryptoStreamFrame(protocol::PathID path,
                                                                    protocol::PacketNumber pn,
                                                                    ByteCount max_len) {
  if (!HasCryptoStreamFrame(path)) return std::nullopt;
  Stream* s = streams_.Find(1);
  wire::StreamFrame f;
  f.StreamID = 1;
  f.Offset = s->GetStreamFrameOffset(path);
  f.DataLenPresent = true;
  const ByteCount header = HeaderLen(f);
  if (max_len <= header) return std::nullopt;
  s->GetDataForWriting(path, f.Offset, pn, max_len - header, f);
  utils::Debugf("PopCryptoStreamFrame, pthID {} maxLen:{}, headerLen:{}, dataLen:{}", path, max_len, header,
                f.DataLen());
  if (f.Data.empty()) return std::nullopt;
  return f;
}

std::vector<wire::StreamFrame> StreamFramer::PopStreamFrames(protocol::PathID path,
                                                             protocol::PacketNumber largest_acked,
                                                             protocol::PacketNumber pn, ByteCount max_bytes) {
  std::vector<wire::StreamFrame> out;
  PopFrames(path, largest_acked, pn, max_bytes, [&out](wire::StreamFrame&& f) { out.push_back(std::move(f)); });
  return out;
}

void StreamFramer::AppendStreamFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                                      protocol::PacketNumber pn, ByteCount max_bytes, std::vector<wire::Frame>& out) {
  PopFrames(path, largest_acked, pn, max_bytes,
            [&out](wire::StreamFrame&& f) { out.emplace_back(std::in_place_type<wire::StreamFrame>, std::move(f)); });
}

// The three stages share max_bytes, and each emitted frame is charged with its header. Emit
// receives ownership of every frame, which lets both public variants use the same selection.
template <typename Emit>
void StreamFramer::PopFrames(protocol::PathID path, protocol::PacketNumber largest_acked, protocol::PacketNumber pn,
                             ByteCount max_bytes, Emit&& emit) {
  ByteCount used = 0;
  // Only the oldest reinjected frame is timed. Once it is due for this path, younger ones behind
  // it may leave in the same packet. The emptiness test must come first, since ReinjectionWaitOf
  // reads the front origin.
  if (!reinjected_.empty() && session_.Now() - reinjected_at_.front().at >= ReinjectionWaitOf(path)) {
    // Frames leave from the front, so trimming the origins to the same length keeps both queues
    // aligned. A frame that was only split stays queued and keeps its origin.
    used = MaybePopFramesForRetransmission(reinjected_, max_bytes, emit);
    while (reinjected_at_.size() > reinjected_.size()) reinjected_at_.pop_front();
    if (max_bytes - used < kMinStreamFrameRoom) return;
  }
  used += MaybePopFramesForRetransmission(retransmission_, max_bytes - used, emit);
  if (max_bytes - used <= kMinStreamFrameRoom) return;
  MaybePopNormalFrames(path, largest_acked, pn, max_bytes - used, emit);
}

template <typename Emit>
ByteCount StreamFramer::MaybePopFramesForRetransmission(std::deque<wire::StreamFrame>& queue, ByteCount room,
                                                        Emit& emit) {
  ByteCount used = 0;
  while (!queue.empty()) {
    wire::StreamFrame& f = queue.front();
    f.DataLenPresent = true;
    const ByteCount header = HeaderLen(f);
    const ByteCount left = room - used;
    // The minimum room applies only to splitting: a frame that fits whole is sent however little
    // room is left.
    if (header + f.DataLen() > left && left < kMinStreamFrameRoom) break;
    if (header + f.DataLen() > left) {
      // Split off what fits; the rest, with the higher offset and the FIN bit, stays in front.
      if (left <= header) break;
      // With a 10-byte header, 300 bytes left and a frame of 500 bytes at offset 1000, n is 290:
      // the piece covers 1000 to 1289, and 210 bytes stay queued at offset 1290. The room is then
      // used up, so the loop ends.
      const ByteCount n = left - header;
      wire::StreamFrame piece = session_.FramePool().Get();
      piece.StreamID = f.StreamID;
      piece.Offset = f.Offset;
      piece.DataLenPresent = f.DataLenPresent;
      piece.Data.assign(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
      f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
      f.Offset += n;
      (void)flow_.AddBytesRetrans(piece.StreamID, piece.DataLen());
      used += header + piece.DataLen();
      emit(std::move(piece));
      break;
    }
    (void)flow_.AddBytesRetrans(f.StreamID, f.DataLen());
    // The length is read here because the move below hands the data away.
    used += header + f.DataLen();
    emit(std::move(f));
    queue.pop_front();
  }
  return used;
}

// Both queues grow together, so equal positions describe the same frame. `from` is kept so that
// the path the data was taken off is left out when the fastest path is sought.
void StreamFramer::AddReinjectedFrame(wire::StreamFrame frame, common::TimePoint now, protocol::PathID from) {
  reinjected_.push_back(std::move(frame));
  reinjected_at_.push_back(ReinjectedOrigin{now, from});
}

namespace {

// Paths that count as the fastest usable one: in use, healthy, with an RTT, not path 0 (the
// policies leave it out once other paths carry the streams) and not the path the data was taken
// off (a path that timed out stays healthy, but its window has just collapsed).
bool CountsForFastest(const FramerPath& p, protocol::PathID from) {
  return p.enabled && p.health == 100 && p.id != 0 && p.id != from && p.smoothed_rtt > common::Duration::zero();
}

// Zero means that no path counts. It can also mark "none found yet" in the loop, because counted
// RTTs are above zero.
common::Duration FastestRtt(const std::vector<FramerPath>& paths, protocol::PathID from) {
  common::Duration fastest = common::Duration::zero();
  for (const FramerPath& p : paths) {
    if (CountsForFastest(p, from) && (fastest == common::Duration::zero() || p.smoothed_rtt < fastest)) {
      fastest = p.smoothed_rtt;
    }
  }
  return fastest;
}

}  // namespace

// Requires a non-empty reinjection queue. Path 0 and a path missing from the session's list do not
// wait.
common::Duration StreamFramer::ReinjectionWaitOf(protocol::PathID path) const {
  if (path == 0) return common::Duration::zero();
  const std::vector<FramerPath> paths = session_.Paths();
  for (const FramerPath& p : paths) {
    if (p.id == path) return ReinjectionWait(p.smoothed_rtt, FastestRtt(paths, reinjected_at_.front().from));
  }
  return common::Duration::zero();
}

// Gives the next moment at which another path may take the oldest reinjected frame, or the zero
// time if there is none. If that frame was queued at 100 ms and the paths' waits are 0, 20 and 50
// ms, then at 110 ms the result is 120 ms: the first path is already due and is skipped.
common::TimePoint StreamFramer::ReinjectionDeadline(common::TimePoint now) const {
  if (reinjected_.empty()) return {};
  const std::vector<FramerPath> paths = session_.Paths();
  const common::Duration fastest = FastestRtt(paths, reinjected_at_.front().from);
  common::TimePoint next{};
  for (const FramerPath& p : paths) {
    if (!p.enabled || p.id == 0) continue;
    const common::TimePoint due = reinjected_at_.front().at + ReinjectionWait(p.smoothed_rtt, fastest);
    if (due > now && (common::IsZero(next) || due < next)) next = due;
  }
  return next;
}

template <typename Emit>
void StreamFramer::MaybePopNormalFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                                        protocol::PacketNumber pn, ByteCount room, Emit& emit) {
  ByteCount used = 0;
  // `cont` tells whether further streams may still be tried for this packet, `keep` whether this
  // stream stays queued. They are independent: a full packet stops the round but keeps the stream.
  struct Answer {
    bool cont;
    bool keep;
  };
  // One stream's turn: at most one frame of new data.
  const auto visit = [&](Stream& s) -> Answer {
    const protocol::StreamID id = s.StreamID();
    if (id == 1 || !s.IsWriteReady(path)) return {true, true};
    wire::StreamFrame frame;
    frame.StreamID = id;
    frame.DataLenPresent = true;
    frame.Offset = s.GetStreamFrameOffset(path);
    const ByteCount header = HeaderLen(frame);
    if (used + header > room) return {false, true};
    ByteCount max_len = room - used - header;
    // Tested before the send window is applied, so that only lack of packet room ends the round. A
    // small window limits just this stream.
    if (max_len < kMinStreamFrameRoom) return {false, true};
    const auto [data_len, pending] = s.LenOfDataForWriting(path, largest_acked);
    ByteCount window = 0;
    if (data_len != 0) {
      window = flow_.SendWindowSize(id).value_or(0);
      max_len = std::min(max_len, window);
      utils::Debugf2("PopNormalFrames, pthID {} sendMaxLen:{}, streamDataLen:{}, sendWindowSize:{}", path,
                     max_len, data_len, window);
      if (window == 0) s.AddNoSendWindow();
    }
    // Reached with zero only when data waits on a closed window. The stream stays queued and the
    // others get their turn.
    if (max_len == 0) return {true, true};
    if (data_len != 0) {
      s.GetDataForWriting(path, frame.Offset, pn, max_len, frame);
      if (frame.Data.size() >= data_len) ++whole_writes_taken_;
    }
    // Asked after the data was taken, so the FIN can travel in the frame that carries the last
    // bytes.
    const bool fin = s.ShouldSendFin();
    // Nothing to send: the stream leaves the queue unless a redundant write is still pending on
    // it.
    if (frame.Data.empty() && !fin) return {true, pending};
    if (fin) {
      frame.FinBit = true;
      s.SentFin();
      utils::Debugf("CID {:x} StreamID {} SendFin(DataLen:{} Offset:{} Fin:{} DataLenPresent:{})",
                    session_.ConnectionID(), id, frame.Data.size(), frame.Offset, fin, frame.DataLenPresent);
    }
    const ByteCount len = frame.DataLen();
    // A redundant stream frames the same bytes on several paths, so it reports the end offset. For
    // 1000 bytes at offset 0 sent on two paths, adding lengths would count 2000.
    if (s.Redundant()) {
      (void)flow_.UpdateBytesSent(id, frame.Offset + len);
    } else {
      (void)flow_.AddBytesSent(id, len);
    }
    // A nearly used-up connection window takes precedence over the stream's own. The `!fin` test
    // also keeps a FIN-only frame, where len and window are both 0, from being reported as
    // blocked.
    if (flow_.RemainingConnectionWindowSize() <= kConnectionBlockedThreshold) {
      blocked_.push_back(wire::BlockedFrame{0});
    } else if (!fin && len >= window) {
      blocked_.push_back(wire::BlockedFrame{id});
    }
    used += header + len;
    emit(std::move(frame));
    if (used == room) return {false, true};
    return {true, true};
  };

  // Stream 3 first, queued or not (stream 1 never takes new data here: it goes in packets of its
  // own through PopCryptoStreamFrame).
  if (Stream* s = streams_.Find(3)) {
    if (!visit(*s).cont) return;
  }
  // Then one turn for each queued stream; a stream that still has data goes to the back.
  for (size_t turns = queue_.size(); turns > 0; --turns) {
    const protocol::StreamID id = queue_.front();
    queue_.pop_front();
    Stream* s = streams_.Find(id);
    // The session no longer has this stream, so its id is dropped from both the queue and the set.
    if (s == nullptr) {
      active_.erase(id);
      continue;
    }
    const Answer a = visit(*s);
    if (a.keep) {
      // Going to the back gives fairness across packets: if stream 5 fills the packet while 5, 7,
      // 9 are queued, the next call starts with 7, 9, 5.
      queue_.push_back(id);
    } else {
      active_.erase(id);
    }
    if (!a.cont) break;
  }
}

std::optional<wire::BlockedFrame> StreamFramer::PopBlockedFrame() {
  if (blocked_.empty()) return std::nullopt;
  wire::BlockedFrame f = blocked_.front();
  blocked_.pop_front();
  return f;
}

// Pushing in reverse keeps the order: returning a, b in front of a queued x gives a, b, x. The
// frames leave again as retransmissions, so their bytes are not added to the sent count a second
// time.
void StreamFramer::ReturnStreamFrames(std::vector<wire::StreamFrame> frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) retransmission_.push_front(std::move(*it));
}

std::optional<wire::ClosePathFrame> StreamFramer::PopClosePathFrame() {
  if (close_path_.empty()) return std::nullopt;
  wire::ClosePathFrame f = close_path_.front();
  close_path_.pop_front();
  return f;
}

// Requests made before a frame is popped merge into one, and only the last path named is
// remembered.
void StreamFramer::AddPathsFrameForTransmission(protocol::PathID path) {
  last_lost_paths_frame_path_ = path;
  paths_frame_due_ = true;
}

// PathIDs and RemoteRTTs correspond by position. Poor health replaces the measured RTT with a
// fixed value: a path with health 45 is listed with 3600 s, one with health 20 with 1800 s.
wire::PathsFrame StreamFramer::BuildPathsFrame() const {
  wire::PathsFrame f;
  f.MaxNumPaths = 255;
  for (const FramerPath& p : session_.Paths()) {
    f.PathIDs.push_back(p.id);
    if (p.health <= 30) {
      f.RemoteRTTs.push_back(std::chrono::seconds(1800));
    } else if (p.health <= 60) {
      f.RemoteRTTs.push_back(std::chrono::seconds(3600));
    } else {
      f.RemoteRTTs.push_back(p.smoothed_rtt);
    }
  }
  f.NumPaths = static_cast<uint8_t>(f.PathIDs.size());
  return f;
}

std::optional<wire::PathsFrame> StreamFramer::PopPathsFrame(protocol::PathID path) {
  if (!paths_frame_due_) return std::nullopt;
  // The entries are read when a path takes the frame, not when it was asked for: states that
  // changed meanwhile without a new request (a path the peer restored) must not go out as they were.
  wire::PathsFrame f = BuildPathsFrame();
  const auto count = std::count_if(f.RemoteRTTs.begin(), f.RemoteRTTs.end(),
                                   [](common::Duration d) { return d >= common::Duration(-1); });
  // In redundant mode with more than two such entries, the path that was last named does not carry
  // the frame. The due flag stays set, so another path can take it.
  if (path == last_lost_paths_frame_path_ && path != 0 && count > 2 &&
      session_.RunMode() == handshake::Redundant) {
    return std::nullopt;
  }
  paths_frame_due_ = false;
  return f;
}

}  // namespace rodudo
