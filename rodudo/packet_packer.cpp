/*
 * Builds sealed packets for one connection over several paths. Control frames are queued first:
 * STOP_WAITING and ACK in one slot per path, the others in a list shared by all paths. A pack
 * method then picks a sealer, builds the header, gathers frames and hands both to WriteAndSeal,
 * which writes them into a pooled buffer and encrypts in place. For numbered packets the header
 * only peeks at the path's next number, and WriteAndSeal pops it after sealing, so a packet that
 * fails before that uses up no number. Frames taken from the queues go back when packing fails.
 */
#include "rodudo/packet_packer.h"

#include <fmt/format.h>

#include "rodudo/internal/wire/public_reset.h"

namespace rodudo {

using common::Fail;
using protocol::ByteCount;

// ---- packet numbers ----

namespace {

class CryptoRandomSource final : public common::RandomSource {
 public:
  uint64_t Uint64() override {
    uint64_t v = 0;
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
    // If the system's random source fails, the process generator supplies the value, so the caller
    // gets a number either way.
    if (!common::CryptoRandomFill(bytes)) return common::ProcessRandom().Uint64();
    return v;
  }
};

}  // namespace

common::RandomSource& CryptoRandom() {
  // Built on first use and shared; the class holds no state, so callers do not affect each other.
  static CryptoRandomSource source;
  return source;
}

// Hands out the next number and steps over the one chosen to be left out. With next_ 9 and
// next_to_skip_ 10 it returns 9, next_ moves to 10, matches and becomes 11, so 10 is not sent. The
// equality test is enough because GenerateNewSkip places each new target ahead of next_.
protocol::PacketNumber PacketNumberGenerator::Pop() {
  const protocol::PacketNumber n = next_;
  ++next_;
  if (next_ == next_to_skip_) {
    ++next_;
    GenerateNewSkip();
  }
  return n;
}

void PacketNumberGenerator::GenerateNewSkip() {
  uint8_t b[2];
  rng_.Fill(b);
  // Two random bytes give 0 to 65535, with a mean of about 32767, the divisor below.
  const uint64_t r = (uint64_t{b[0]} << 8) | b[1];
  // The mean of skip is therefore about average_period_ - 1. With a period of 500, r = 0 gives 0,
  // r = 32767 gives 499 and r = 65535 gives 998. The period must be at least 1, or the subtraction
  // goes below zero.
  const uint64_t skip = r * (average_period_ - 1) / 32767;
  // Adding 2 leaves at least two usable numbers, next_ and next_ + 1, before the next gap.
  next_to_skip_ = next_ + 2 + skip;
}

// ---- the packer ----

PacketPacker::PacketPacker(protocol::ConnectionID cid, protocol::Perspective perspective,
                           protocol::VersionNumber version, handshake::CryptoSetup& crypto,
                           StreamFrameSource& streams, PacketBufferPool& pool, bool enable_datagram_retransmit)
    : cid_(cid),
      perspective_(perspective),
      version_(version),
      crypto_(crypto),
      streams_(streams),
      pool_(pool),
      enable_datagram_retransmit_(enable_datagram_retransmit) {}

wire::PublicHeader PacketPacker::Header(protocol::EncryptionLevel level, const PackerPath& path) const {
  wire::PublicHeader h;
  // Peek does not consume the number: two headers built without a Pop in between carry the same
  // one.
  h.PacketNumber = path.numbers->Peek();
  h.PacketNumberLen = protocol::GetPacketNumberLength(h.PacketNumber);
  h.ConnectionID = cid_;
  // Only a server's packets at EncryptionSecure carry the nonce; when the crypto setup has none,
  // the field stays empty.
  if (perspective_ == protocol::PerspectiveServer && level == protocol::EncryptionSecure) {
    if (auto nonce = crypto_.DiversificationNonce(); nonce) h.DiversificationNonce.assign(nonce->begin(), nonce->end());
  }
  // The client repeats the version until it seals with forward-secure keys.
  if (perspective_ == protocol::PerspectiveClient && level != protocol::EncryptionForwardSecure &&
      level != protocol::EncryptionDisabled) {
    h.VersionFlag = true;
    h.VersionNumber = version_;
  }
  // Before the handshake completes, or below Version512, the header does not name the path.
  if (handshake_complete_ && version_ >= protocol::Version512) {
    h.MultipathFlag = true;
    h.PathID = path.id;
  }
  return h;
}

wire::PublicHeader PacketPacker::DatagramHeader(protocol::EncryptionLevel level, uint8_t flags,
                                                const PackerPath& path) const {
  // Numbered datagrams share the path's number sequence and so need the ordinary header.
  if (flags & kDatagramNumbered) return Header(level, path);
  wire::PublicHeader h;
  // Number 0 in its shortest form marks the packet as outside the sequence. Neither version nor
  // nonce is set, whatever the level.
  h.PacketNumber = 0;
  h.PacketNumberLen = protocol::PacketNumberLen1;
  h.ConnectionID = cid_;
  if (handshake_complete_ && version_ >= protocol::Version512) {
    h.MultipathFlag = true;
    h.PathID = path.id;
  }
  return h;
}

// Collects frames in a fixed order: STOP_WAITING, ACK, control frames, then stream data. The two
// slots are only copied here and PackPacket removes them later, while control frames are moved out
// of the queue. On an error the control frames taken so far are put back, so the caller has
// nothing to undo.
common::Result<std::vector<wire::Frame>> PacketPacker::Compose(ByteCount max_frame_size, bool can_send_stream,
                                                               const PackerPath& path, protocol::PacketNumber pn,
                                                               size_t& taken_control) {
  // The one list the packet keeps, with room for the usual packet.
  std::vector<wire::Frame> frames = frame_lists_.Get();
  ByteCount payload = 0;
  // Copies a slot's frame without a size check of its own; the total is checked after the control
  // frames.
  auto take_slot = [&](const wire::Frame& f) -> common::Result<void> {
    auto len = wire::MinLength(f, version_);
    if (!len) return Fail(len.error());
    frames.push_back(f);
    payload += *len;
    return {};
  };
  if (auto it = stop_waiting_.find(path.id); it != stop_waiting_.end()) {
    if (auto r = take_slot(it->second); !r) return Fail(r.error());
  }
  if (auto it = ack_.find(path.id); it != ack_.end()) {
    if (auto r = take_slot(it->second); !r) return Fail(r.error());
  }
  // Marks where the control frames start, so that the error paths hand only those to Restore.
  const size_t slots = frames.size();
  while (!control_frames_.empty()) {
    // Measured while still queued, so a frame whose length cannot be found has not left the list.
    auto len = wire::MinLength(control_frames_.back(), version_);
    if (!len) {
      Restore({frames.begin() + static_cast<long>(slots), frames.end()}, 0);
      return Fail(len.error());
    }
    // The first frame that does not fit ends the loop; shorter ones deeper in the list are not
    // tried.
    if (payload + *len > max_frame_size) break;
    frames.push_back(std::move(control_frames_.back()));
    control_frames_.pop_back();
    payload += *len;
    ++taken_control;
  }
  // Control frames are added only while they fit, so it is the STOP_WAITING and ACK slots that can
  // exceed the limit.
  if (payload > max_frame_size) {
    Restore({frames.begin() + static_cast<long>(slots), frames.end()}, 0);
    return Fail(fmt::format("Packet Packer BUG: packet payload ({}) too large ({})", payload, max_frame_size));
  }
  // Without stream permission, BLOCKED frames are not collected either; they stay with the stream
  // source.
  if (!can_send_stream) return frames;
  // The size check above keeps this difference from going below zero. Stream data needs more than
  // 128 bytes: with a limit of 1300, a payload of 1171 leaves 129 and asks for data, while 1172
  // leaves 128 and does not.
  if (max_frame_size - payload > 128) {
    streams_.AppendStreamFrames(path.id, path.largest_acked, pn, max_frame_size - payload, frames);
  }
  while (auto blocked = streams_.PopBlockedFrame()) control_frames_.emplace_back(*blocked);
  // The BLOCKED frames just popped went to control_frames_, not into this list, so they travel in
  // a later packet.
  return frames;
}

// Undoes Compose. From a queue A, B, C it may have taken C and then B; pushing B and then C back
// gives A, B, C again. Frames queued in the meantime lie below the restored ones, which therefore
// still go out first. The second argument is ignored.
void PacketPacker::Restore(std::vector<wire::Frame> frames, size_t) {
  std::vector<wire::StreamFrame> stream;
  std::vector<wire::Frame> control;
  for (auto& f : frames) {
    // The path's STOP_WAITING and ACK frames are put back into their slots by the caller.
    if (std::holds_alternative<wire::StopWaitingFrame>(f) || std::holds_alternative<wire::AckFrame>(f)) continue;
    // Stream data goes back to the stream source, not to the control queue, so it can be framed
    // again.
    if (auto* s = std::get_if<wire::StreamFrame>(&f)) {
      stream.push_back(std::move(*s));
      continue;
    }
    control.push_back(std::move(f));
  }
  // Taken from the end of the list, so they go back in reverse order to keep the old order.
  for (auto it = control.rbegin(); it != control.rend(); ++it) control_frames_.push_back(std::move(*it));
  if (!stream.empty()) streams_.ReturnStreamFrames(std::move(stream));
}

// Writes header and frames, pads if asked, seals, and takes the packet number last. The buffer
// belongs to the caller on success; on failure it goes back to the pool. The frames are only read,
// so the caller can still requeue them.
common::Result<ByteBuffer> PacketPacker::WriteAndSeal(const wire::PublicHeader& header,
                                                      const std::vector<wire::Frame>& frames, handshake::Sealer& sealer,
                                                      const PackerPath& path, bool numbered, bool datagram,
                                                      size_t min_bytes) {
  ByteBuffer b = pool_.Get();
  auto give_back = [this](ByteBuffer& buf) {
    // A buffer that had to grow no longer has the pool's size and is simply freed.
    if (buf.capacity() == PacketBufferPool::kBufferSize) pool_.Put(std::move(buf));
  };
  if (auto r = header.Write(b, version_, perspective_); !r) {
    give_back(b);
    return Fail(r.error());
  }
  // Everything before this offset is the header, which is authenticated but sent unencrypted.
  const size_t payload_start = b.size();
  for (const auto& f : frames) {
    if (auto r = wire::Write(f, b, version_); !r) {
      give_back(b);
      return Fail(r.error());
    }
  }
  const size_t overhead = sealer.Overhead();
  // Room for the sealer's overhead is left out of the padding: with a minimum of 40 and an
  // overhead of 12, 20 written bytes grow to 28 and seal to 40. The condition implies min_bytes
  // exceeds the overhead, so the subtraction cannot wrap.
  if (b.size() + overhead < min_bytes) b.resize(min_bytes - overhead, 0x00);  // padding frames
  if (b.size() + overhead > protocol::MaxPacketSize) {
    // Read before give_back, which may move the buffer away.
    const size_t written = b.size();
    give_back(b);
    if (datagram) return Fail("PacketPacker BUG: datagram packet too large");
    return Fail(fmt::format("PacketPacker BUG: PathID {} packet(overHead:{}, bufferLen:{}, start:{}) too large", path.id,
                            overhead, written, payload_start));
  }
  const size_t plain = b.size() - payload_start;
  // Makes room for the overhead before the spans are formed, because resize may reallocate. A
  // 10-byte header, 100 bytes of frames and 12 of overhead give a 122-byte buffer, with 112 bytes
  // for output and 100 for input, both starting at offset 10.
  b.resize(b.size() + overhead);
  auto sealed = sealer.Seal(std::span(b.data() + payload_start, plain + overhead),
                            std::span<const uint8_t>(b.data() + payload_start, plain), header.PacketNumber,
                            std::span<const uint8_t>(b.data(), payload_start));
  if (!sealed) {
    give_back(b);
    return Fail(sealed.error());
  }
  // Trims the buffer to the length Seal reports.
  b.resize(payload_start + *sealed);
  // Consumed only after sealing has worked, so an earlier failure leaves the number for the next
  // attempt. A mismatch means the number was taken between Peek and here, and the packet is
  // dropped. Unnumbered packets leave the generator alone.
  if (numbered && path.numbers->Pop() != header.PacketNumber) {
    give_back(b);
    return Fail(datagram ? "packetPacker BUG: Peeked and Popped datagram packet numbers do not match"
                         : "packetPacker BUG: Peeked and Popped packet numbers do not match");
  }
  return b;
}

// Packs the next regular packet for a path. Pending crypto stream data goes first and alone, under
// the sealer meant for it; otherwise Compose fills the packet. An empty optional means there was
// nothing to send and is not an error.
common::Result<std::optional<PackedPacket>> PacketPacker::PackPacket(const PackerPath& path) {
  if (streams_.HasCryptoStreamFrame(path.id)) {
    auto [level, sealer] = crypto_.GetSealerForCryptoStream();
    const wire::PublicHeader header = Header(level, path);
    auto hl = header.GetLength(perspective_);
    if (!hl) return Fail(hl.error());
    // Keeps a further 50 bytes free beyond header and overhead: a 20-byte header and an overhead
    // of 12 leave MaxPacketSize - 82 for the frame.
    const ByteCount room = protocol::MaxPacketSize - 50 - (*hl + sealer.Overhead());
    auto frame = streams_.PopCryptoStreamFrame(path.id, header.PacketNumber, room);
    if (!frame) return std::optional<PackedPacket>{};
    // The list holds a copy, so the original frame can be returned to its stream if sealing fails.
    std::vector<wire::Frame> frames{*frame};
    auto raw = WriteAndSeal(header, frames, sealer, path, true, false);
    if (!raw) {
      streams_.ReturnStreamFrames({std::move(*frame)});
      return Fail(raw.error());
    }
    return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, 0};
  }

  auto [level, sealer] = crypto_.GetSealer();
  const wire::PublicHeader header = Header(level, path);
  auto hl = header.GetLength(perspective_);
  if (!hl) return Fail(hl.error());
  // Stamped before Compose, which copies the slot and measures it, so the frame matches the packet
  // that carries it.
  if (auto it = stop_waiting_.find(path.id); it != stop_waiting_.end()) {
    it->second.PacketNumber = header.PacketNumber;
    it->second.PacketNumberLen = header.PacketNumberLen;
  }
  const ByteCount max_frame_size = protocol::MaxPacketSize - (*hl + sealer.Overhead());
  // A client may send stream data from EncryptionSecure on, a server only once it has
  // forward-secure keys.
  const bool can_send_stream = perspective_ == protocol::PerspectiveClient ? level >= protocol::EncryptionSecure
                                                                           : level >= protocol::EncryptionForwardSecure;
  size_t taken_control = 0;
  auto frames = Compose(max_frame_size, can_send_stream, path, header.PacketNumber, taken_control);
  // Compose has already put back its control frames, and the slots have not been touched yet.
  if (!frames) return Fail(frames.error());
  if (frames->empty()) {
    // The unused list goes back for reuse; the peeked number stays available.
    frame_lists_.PutBack(*frames);
    return std::optional<PackedPacket>{};
  }

  // Takes the slots out as map nodes, so that a failure can put them back unchanged. For a path
  // without an entry the node is empty and tests false.
  auto saved_sw = stop_waiting_.extract(path.id);
  auto saved_ack = ack_.extract(path.id);
  auto raw = WriteAndSeal(header, *frames, sealer, path, true, false);
  if (!raw) {
    // Nothing is lost: the slots, the control frames and the stream data go back.
    if (saved_sw) stop_waiting_.insert(std::move(saved_sw));
    if (saved_ack) ack_.insert(std::move(saved_ack));
    Restore(std::move(*frames), taken_control);
    return Fail(raw.error());
  }
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(*frames), level, 0};
}

// Sends only the path's ACK, plus its STOP_WAITING if one is queued. Control frames and stream
// data stay queued, and a missing ACK is an error.
common::Result<PackedPacket> PacketPacker::PackAckPacket(const PackerPath& path) {
  auto ack = ack_.find(path.id);
  if (ack == ack_.end()) return Fail("packet packer BUG: no ack frame queued");
  auto [level, sealer] = crypto_.GetSealer();
  const wire::PublicHeader header = Header(level, path);
  std::vector<wire::Frame> frames{ack->second};
  auto saved_sw = stop_waiting_.extract(path.id);
  if (saved_sw) {
    // The node is stamped before it is copied into the list, so the written frame refers to this
    // packet's number.
    saved_sw.mapped().PacketNumber = header.PacketNumber;
    saved_sw.mapped().PacketNumberLen = header.PacketNumberLen;
    frames.emplace_back(saved_sw.mapped());
  }
  auto saved_ack = ack_.extract(ack);
  auto raw = WriteAndSeal(header, frames, sealer, path, true, false);
  if (!raw) {
    // Both slots go back, so the ACK can still leave with a later packet.
    if (saved_sw) stop_waiting_.insert(std::move(saved_sw));
    ack_.insert(std::move(saved_ack));
    return Fail(raw.error());
  }
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, 0};
}

// Sends lost handshake frames again under the given level's keys instead of the current sealer's.
// A STOP_WAITING frame must be queued for the path and goes first. The lost frames are copied, so
// on failure the caller still has them.
common::Result<PackedPacket> PacketPacker::PackHandshakeRetransmission(protocol::EncryptionLevel level,
                                                                       const std::vector<wire::Frame>& lost,
                                                                       const PackerPath& path) {
  if (level == protocol::EncryptionForwardSecure) {
    return Fail("PacketPacker BUG: forward-secure encrypted handshake packets don't need special treatment");
  }
  auto sealer = crypto_.GetSealerWithEncryptionLevel(level);
  if (!sealer) return Fail(sealer.error());
  // Taken only after the sealer is found, so a missing sealer leaves the slot queued.
  auto sw = stop_waiting_.extract(path.id);
  if (!sw) return Fail("PacketPacker BUG: Handshake retransmissions must contain a StopWaitingFrame");
  const wire::PublicHeader header = Header(level, path);
  sw.mapped().PacketNumber = header.PacketNumber;
  sw.mapped().PacketNumberLen = header.PacketNumberLen;
  std::vector<wire::Frame> frames{sw.mapped()};
  frames.insert(frames.end(), lost.begin(), lost.end());
  auto raw = WriteAndSeal(header, frames, **sealer, path, true, false);
  if (!raw) {
    stop_waiting_.insert(std::move(sw));
    return Fail(raw.error());
  }
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, 0};
}

common::Result<PackedPacket> PacketPacker::PackDatagramFlow(const wire::DatagramFlowFrame& frame,
                                                            const PackerPath& path) {
  auto [level, sealer] = crypto_.GetSealer();
  // Without AckPresent the datagram is unnumbered. With it the packet takes a path number, and
  // enable_datagram_retransmit_ decides whether it is also marked retransmittable.
  const uint8_t flags = !frame.AckPresent ? 0
                        : enable_datagram_retransmit_ ? (kDatagramNumbered | kDatagramRetransmittable)
                                                      : kDatagramNumbered;
  const wire::PublicHeader header = DatagramHeader(level, flags, path);
  std::vector<wire::Frame> frames{frame};
  // Passing the numbered bit keeps header and generator in step: a number is popped only if the
  // header peeked one.
  auto raw = WriteAndSeal(header, frames, sealer, path, flags & kDatagramNumbered, true);
  if (!raw) return Fail(raw.error());
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, flags};
}

common::Result<PackedPacket> PacketPacker::PackPing(const wire::PingFrame& frame, const PackerPath& path) {
  auto [level, sealer] = crypto_.GetSealer();
  const wire::PublicHeader header = DatagramHeader(level, 0, path);
  std::vector<wire::Frame> frames{frame};
  // Pads short pings so that the sealed packet has at least wire::kPublicResetBytes bytes. No path
  // number is used, hence the 0 in the result.
  auto raw = WriteAndSeal(header, frames, sealer, path, false, true, wire::kPublicResetBytes);
  if (!raw) return Fail(raw.error());
  return PackedPacket{0, std::move(*raw), std::move(frames), level, 0};
}

common::Result<PackedPacket> PacketPacker::PackPathInfo(const PackerPath& path) {
  auto [level, sealer] = crypto_.GetSealer();
  const wire::PublicHeader header = Header(level, path);
  // Built from the path's own fields, so a failure needs no requeueing: the caller can simply pack
  // it again.
  wire::PathInfoFrame info;
  info.PathID = path.id;
  info.Priority = path.priority;
  info.LocalAddr = path.local_addr;
  info.NIC = path.nic;
  std::vector<wire::Frame> frames{std::move(info)};
  auto raw = WriteAndSeal(header, frames, sealer, path, true, false);
  if (!raw) return Fail(raw.error());
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, 0};
}

common::Result<PackedPacket> PacketPacker::PackConnectionClose(const wire::ConnectionCloseFrame& frame,
                                                               const PackerPath& path) {
  auto [level, sealer] = crypto_.GetSealer();
  const wire::PublicHeader header = Header(level, path);
  // The close frame travels alone; queued frames and the path's slots are left as they are.
  std::vector<wire::Frame> frames{frame};
  auto raw = WriteAndSeal(header, frames, sealer, path, true, false);
  if (!raw) return Fail(raw.error());
  return PackedPacket{header.PacketNumber, std::move(*raw), std::move(frames), level, 0};
}

void PacketPacker::QueueControlFrame(wire::Frame frame, protocol::PathID path) {
  if (auto* sw = std::get_if<wire::StopWaitingFrame>(&frame)) {
    // One slot per path: a newer frame replaces one not yet sent, and the same holds for ACK
    // below.
    stop_waiting_[path] = *sw;
  } else if (auto* ack = std::get_if<wire::AckFrame>(&frame)) {
    ack_[path] = std::move(*ack);
  } else if (std::holds_alternative<wire::PingFrame>(frame)) {
    // Pings go out through PackPing only.
  } else if (std::holds_alternative<wire::PathsFrame>(frame)) {
    // A newer PATHS frame supersedes one still waiting here. Left queued, the older view would go
    // out after the newer one (the list is taken from its end) and the peer would act on it last:
    // a path enabled meanwhile would be read as a candidate's "1800 s" and put in high-loss state.
    std::erase_if(control_frames_, [](const wire::Frame& f) { return std::holds_alternative<wire::PathsFrame>(f); });
    control_frames_.push_back(std::move(frame));
  } else {
    // This list is not tied to a path: the argument is ignored here, and whichever path packs next
    // may carry the frame.
    control_frames_.push_back(std::move(frame));
  }
}

// Forgets only the frames bound to this path. The shared control frames stay queued, since another
// path can still carry them.
void PacketPacker::ResetPacker(protocol::PathID path) {
  stop_waiting_.erase(path);
  ack_.erase(path);
}

}  // namespace rodudo
