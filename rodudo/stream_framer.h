// Chooses the stream data that goes into the packet being built for a path.
//
// The packer asks for the crypto stream's data first (stream 1 travels in packets of its own);
// otherwise, once its control frames are placed, for STREAM frames that fill the remaining room:
// data taken off a failed path first (only on a path whose turn for it has come, see
// reinjection_wait.h), then lost frames waiting for retransmission, then new data of stream 3,
// then new data of the other active streams, served round-robin. While taking new data the framer applies stream and
// connection flow control and queues BLOCKED frames. It also keeps the session's CLOSE_PATH
// frames and the one PATHS frame waiting for a path.
//
// Threads: the framer lives on its session's strand with the streams map and the streams, so it
// takes no lock. It sees the session's paths only as (ID, health, smoothed RTT, in use) plus the
// negotiated scheduler run mode and the time, through FramerSessionView.
#pragma once

#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "rodudo/internal/flowcontrol/flow_control_manager.h"
#include "rodudo/internal/handshake/extended_config.h"
#include "rodudo/internal/wire/control_frames.h"
#include "rodudo/internal/wire/path_frames.h"
#include "rodudo/internal/wire/stream_frame.h"
#include "rodudo/packet_packer.h"
#include "rodudo/streams_map.h"

namespace rodudo {

// Packets are not topped up with new data pieces smaller than this.
inline constexpr protocol::ByteCount kMinStreamFrameRoom = 128;
// A connection send window at or below this after a frame queues a BLOCKED frame for stream 0.
inline constexpr protocol::ByteCount kConnectionBlockedThreshold = 1350;

// A path as the framer sees it.
struct FramerPath {
  protocol::PathID id = 0;
  int health =
      100;  // the path's health state: 100 OK, 60 potentially failed, 30 high loss, 0 closing, -2 candidate
  common::Duration smoothed_rtt{};
  bool enabled = false;  // the path carries stream packets
};

class FramerSessionView {
 public:
  virtual ~FramerSessionView() = default;
  virtual common::TimePoint Now() const = 0;
  // Every path of the session, enabled or not.
  virtual std::vector<FramerPath> Paths() const = 0;
  virtual handshake::SchRunningMode RunMode() const = 0;
  virtual protocol::ConnectionID ConnectionID() const { return 0; }
  // The session's STREAM data buffers (the front of a retransmission split to fit takes one).
  virtual wire::StreamFramePool& FramePool() = 0;
};

class StreamFramer final : public StreamFrameSource {
 public:
  StreamFramer(StreamsMap& streams, flowcontrol::FlowControlManager& flow, FramerSessionView& session,
               protocol::VersionNumber version);

  // The session's onHasStreamData: queues the stream for new data once.
  void AddActiveStream(protocol::StreamID id);

  // ---- StreamFrameSource (the packer) ----
  bool HasCryptoStreamFrame(protocol::PathID path) override;
  // A frame of stream 1 with an explicit data length whose data fills at most `max_len` less the
  // frame's header; none when stream 1 has nothing for the path. No flow control, never a FIN.
  std::optional<wire::StreamFrame> PopCryptoStreamFrame(protocol::PathID path, protocol::PacketNumber pn,
                                                        protocol::ByteCount max_len) override;
  // Retransmissions first (the last one split when it does not fit), then, when more than 128
  // bytes remain, new data of the active streams; the frames' encoded sizes fit `max_bytes`.
  std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                                                 protocol::PacketNumber pn,
                                                 protocol::ByteCount max_bytes) override;
  // The same frames, appended to the packet's frame list.
  void AppendStreamFrames(protocol::PathID path, protocol::PacketNumber largest_acked, protocol::PacketNumber pn,
                          protocol::ByteCount max_bytes, std::vector<wire::Frame>& out) override;
  std::optional<wire::BlockedFrame> PopBlockedFrame() override;
  // Frames of a packet that could not be built go to the front of the retransmission queue in
  // their order, so they are sent first.
  void ReturnStreamFrames(std::vector<wire::StreamFrame> frames) override;

  // ---- queues ----
  void AddFrameForRetransmission(wire::StreamFrame frame) { retransmission_.push_back(std::move(frame)); }
  // A frame taken off path `from` (failed, or timed out) at `now`: it goes out ahead of the
  // retransmissions, at once on the fastest healthy path in use other than `from` and on a
  // slower one once its ReinjectionWait has passed.
  void AddReinjectedFrame(wire::StreamFrame frame, common::TimePoint now, protocol::PathID from);
  bool HasFramesForRetransmission() const { return !retransmission_.empty() || !reinjected_.empty(); }
  // The next time after `now` at which reinjected data still waiting may go out on a path that
  // may not carry it yet; zero when there is none (nothing waits, or every path may carry it).
  common::TimePoint ReinjectionDeadline(common::TimePoint now) const;
  void PushBlockFrame(wire::BlockedFrame f) { blocked_.push_back(f); }
  void AddClosePathFrameForTransmission(wire::ClosePathFrame f) { close_path_.push_back(f); }
  std::optional<wire::ClosePathFrame> PopClosePathFrame();
  // Asks for a PATHS frame (one waits at most). `path` is 0, or the path on which the previous
  // PATHS frame was lost.
  void AddPathsFrameForTransmission(protocol::PathID path);
  // The waiting PATHS frame, built from the session's paths as they are now; in redundant run mode
  // with more than two paths it is refused to the path on which the previous one was lost.
  std::optional<wire::PathsFrame> PopPathsFrame(protocol::PathID path);

  // Writes whose data was taken whole into frames so far. A pass that took one and then found
  // nothing more is not out of data: the write's caller goes on with its next write at once.
  uint64_t WholeWritesTaken() const { return whole_writes_taken_; }

  size_t ActiveStreams() const { return active_.size(); }
  size_t StreamQueueLen() const { return queue_.size(); }
  size_t RetransmissionQueueLen() const { return retransmission_.size() + reinjected_.size(); }
  size_t BlockedQueueLen() const { return blocked_.size(); }

 private:
  // The frames are handed to `emit` (a callable taking wire::StreamFrame&&) one by one.
  template <typename Emit>
  void PopFrames(protocol::PathID path, protocol::PacketNumber largest_acked, protocol::PacketNumber pn,
                 protocol::ByteCount max_bytes, Emit&& emit);
  // Returns the bytes used, taken from the front of `queue`.
  template <typename Emit>
  protocol::ByteCount MaybePopFramesForRetransmission(std::deque<wire::StreamFrame>& queue, protocol::ByteCount room,
                                                      Emit& emit);
  // How long reinjected data waits before `path` may carry it.
  common::Duration ReinjectionWaitOf(protocol::PathID path) const;
  template <typename Emit>
  void MaybePopNormalFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                            protocol::PacketNumber pn, protocol::ByteCount room, Emit& emit);
  protocol::ByteCount HeaderLen(const wire::StreamFrame& f) const;
  wire::PathsFrame BuildPathsFrame() const;

  StreamsMap& streams_;
  flowcontrol::FlowControlManager& flow_;
  FramerSessionView& session_;
  protocol::VersionNumber version_;
  std::deque<wire::StreamFrame> retransmission_;
  std::deque<wire::StreamFrame> reinjected_;
  struct ReinjectedOrigin {
    common::TimePoint at;   // when it was queued
    protocol::PathID from;  // the path it was taken off
  };
  std::deque<ReinjectedOrigin> reinjected_at_;  // one for each of reinjected_
  std::deque<wire::BlockedFrame> blocked_;
  std::deque<wire::ClosePathFrame> close_path_;
  bool paths_frame_due_ = false;
  uint64_t whole_writes_taken_ = 0;
  protocol::PathID last_lost_paths_frame_path_ = 0;
  std::unordered_set<protocol::StreamID> active_;
  std::deque<protocol::StreamID> queue_;
};

}  // namespace rodudo
