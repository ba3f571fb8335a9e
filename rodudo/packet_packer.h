// Building every packet a session sends: the frames waiting for a path are put into one packet
// in a fixed order within the size limit, behind a public header with the path's next packet
// number, and sealed in place with the AEAD of the current encryption level.
//
// Nothing here does I/O, reads a clock or takes a lock: the session's strand calls it, and the
// packer reads the path and the stream framer through the small views below. Packet numbers are
// skipped now and then at random (from an injected source) so that a peer acknowledging a number
// never sent gives itself away.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/public_header.h"

namespace rodudo {

// The operating system's cryptographic random source as a RandomSource (process-wide; the
// default of the packet-number skips). Should the system's source fail, the process's seeded
// generator answers instead.
common::RandomSource& CryptoRandom();

// The packet numbers of one path: 1, 2, 3, ... with one number skipped, once a skip is
// scheduled, about every `average_period` numbers.
class PacketNumberGenerator {
 public:
  explicit PacketNumberGenerator(common::RandomSource& rng, protocol::PacketNumber initial = 1,
                                 protocol::PacketNumber average_period = 500)
      : rng_(rng), average_period_(average_period), next_(initial) {}

  protocol::PacketNumber Peek() const { return next_; }
  // Hands out the next number; skips the scheduled number and schedules the next skip.
  protocol::PacketNumber Pop();
  // Schedules the skip: next + 2 + r * (average_period - 1) / 32767 for a random 16-bit r.
  void GenerateNewSkip();
  protocol::PacketNumber NextToSkip() const { return next_to_skip_; }
  void SetNextToSkip(protocol::PacketNumber n) { next_to_skip_ = n; }

 private:
  common::RandomSource& rng_;
  protocol::PacketNumber average_period_;
  protocol::PacketNumber next_;
  protocol::PacketNumber next_to_skip_ = 0;  // 0: none scheduled
};

// What the packer reads of a path, gathered by the caller for one packing call.
struct PackerPath {
  protocol::PathID id = 0;
  uint8_t priority = 0;
  std::string nic;         // interface name
  std::string local_addr;  // "host:port" of the path's socket
  PacketNumberGenerator* numbers = nullptr;
  protocol::PacketNumber largest_acked = 0;  // from the path's sent-packet handler
};

// The stream data the packer draws from (the session's stream framer).
class StreamFrameSource {
 public:
  virtual ~StreamFrameSource() = default;
  virtual bool HasCryptoStreamFrame(protocol::PathID path) = 0;
  // At most `max_len` bytes of frame for the crypto stream (stream 1).
  virtual std::optional<wire::StreamFrame> PopCryptoStreamFrame(protocol::PathID path, protocol::PacketNumber pn,
                                                                protocol::ByteCount max_len) = 0;
  // Frames of at most `max_bytes` in all, retransmissions first.
  virtual std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                                                         protocol::PacketNumber pn, protocol::ByteCount max_bytes) = 0;
  // The same frames appended to `out`, the frame list of the packet being built; a source that
  // overrides it spares the packer a list per packet and a move of every frame.
  virtual void AppendStreamFrames(protocol::PathID path, protocol::PacketNumber largest_acked,
                                  protocol::PacketNumber pn, protocol::ByteCount max_bytes,
                                  std::vector<wire::Frame>& out) {
    for (auto& f : PopStreamFrames(path, largest_acked, pn, max_bytes)) {
      out.emplace_back(std::in_place_type<wire::StreamFrame>, std::move(f));
    }
  }
  // The oldest waiting BLOCKED frame.
  virtual std::optional<wire::BlockedFrame> PopBlockedFrame() = 0;
  // Takes back frames of a packet that could not be built; they are sent again first.
  virtual void ReturnStreamFrames(std::vector<wire::StreamFrame> frames) = 0;
};

struct PackedPacket {
  protocol::PacketNumber number = 0;  // 0 for an unnumbered datagram or PING packet
  ByteBuffer raw;                     // header and sealed payload, in a packet-pool buffer
  std::vector<wire::Frame> frames;    // in the order written
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
  uint8_t flags = 0;  // datagram packets: 1 numbered and tracked, 2 may be retransmitted
};

inline constexpr uint8_t kDatagramNumbered = 1;
inline constexpr uint8_t kDatagramRetransmittable = 2;

class PacketPacker {
 public:
  PacketPacker(protocol::ConnectionID cid, protocol::Perspective perspective, protocol::VersionNumber version,
               handshake::CryptoSetup& crypto, StreamFrameSource& streams, PacketBufferPool& pool,
               bool enable_datagram_retransmit);

  // After the session's handshake the header carries the path's ID (versions 512 and up).
  void SetHandshakeComplete(bool done) { handshake_complete_ = done; }
  // Whether DATAGRAM_FLOW packets may be retransmitted: what the connection negotiated.
  void SetEnableDatagramRetransmit(bool on) { enable_datagram_retransmit_ = on; }
  void SetVersion(protocol::VersionNumber v) { version_ = v; }

  // The next regular packet of the path; none when nothing waits. On a failure every frame taken
  // goes back where it came from (slots, control frames, the framer) and no number is used.
  [[nodiscard]] common::Result<std::optional<PackedPacket>> PackPacket(const PackerPath& path);
  // The path's queued ACK frame, with its STOP_WAITING frame when one waits.
  [[nodiscard]] common::Result<PackedPacket> PackAckPacket(const PackerPath& path);
  // The frames of a lost handshake packet sent at `level` again, behind the path's STOP_WAITING.
  [[nodiscard]] common::Result<PackedPacket> PackHandshakeRetransmission(protocol::EncryptionLevel level,
                                                                         const std::vector<wire::Frame>& frames,
                                                                         const PackerPath& path);
  [[nodiscard]] common::Result<PackedPacket> PackDatagramFlow(const wire::DatagramFlowFrame& frame,
                                                              const PackerPath& path);
  // A PING packet is padded to the length of a public reset: a server that lost the connection
  // answers a packet with a reset only when the reset is no longer than it, and a keep-alive
  // PING is often all a quiet client sends.
  [[nodiscard]] common::Result<PackedPacket> PackPing(const wire::PingFrame& frame, const PackerPath& path);
  [[nodiscard]] common::Result<PackedPacket> PackPathInfo(const PackerPath& path);
  [[nodiscard]] common::Result<PackedPacket> PackConnectionClose(const wire::ConnectionCloseFrame& frame,
                                                                 const PackerPath& path);

  // STOP_WAITING and ACK frames fill the path's slots; PING is dropped (pings go through
  // PackPing); every other frame waits for whichever path packs next.
  void QueueControlFrame(wire::Frame frame, protocol::PathID path);
  // Forgets the ACK and STOP_WAITING frames waiting for the path.
  void ResetPacker(protocol::PathID path);

  bool HasAckFrame(protocol::PathID path) const { return ack_.contains(path); }
  bool HasStopWaiting(protocol::PathID path) const { return stop_waiting_.contains(path); }
  // Waiting control frames, oldest first.
  const std::vector<wire::Frame>& ControlFrames() const { return control_frames_; }
  // The frame lists regular packets are built in; the paths' sent-packet handlers give them back.
  wire::FrameListPool& FrameLists() { return frame_lists_; }

 private:
  wire::PublicHeader Header(protocol::EncryptionLevel level, const PackerPath& path) const;
  wire::PublicHeader DatagramHeader(protocol::EncryptionLevel level, uint8_t flags, const PackerPath& path) const;
  // Frames of a regular packet; control frames taken are recorded in `taken_control`.
  [[nodiscard]] common::Result<std::vector<wire::Frame>> Compose(protocol::ByteCount max_frame_size, bool can_send_stream,
                                                                 const PackerPath& path, protocol::PacketNumber pn,
                                                                 size_t& taken_control);
  [[nodiscard]] common::Result<ByteBuffer> WriteAndSeal(const wire::PublicHeader& header,
                                                        const std::vector<wire::Frame>& frames,
                                                        handshake::Sealer& sealer, const PackerPath& path,
                                                        bool numbered, bool datagram, size_t min_bytes = 0);
  // Puts a failed packet's frames back: control frames at the end of the list in their old
  // order, STREAM frames to the framer.
  void Restore(std::vector<wire::Frame> frames, size_t taken_control);

  protocol::ConnectionID cid_;
  protocol::Perspective perspective_;
  protocol::VersionNumber version_;
  handshake::CryptoSetup& crypto_;
  StreamFrameSource& streams_;
  PacketBufferPool& pool_;
  bool enable_datagram_retransmit_;
  bool handshake_complete_ = false;
  wire::FrameListPool frame_lists_;
  std::vector<wire::Frame> control_frames_;
  std::map<protocol::PathID, wire::StopWaitingFrame> stop_waiting_;
  std::map<protocol::PathID, wire::AckFrame> ack_;
};

}  // namespace rodudo
