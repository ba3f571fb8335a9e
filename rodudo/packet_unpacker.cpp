/*
 * Decrypts one protected payload into a reused buffer, then walks the plaintext by type byte and
 * hands each frame to its wire parser. The first failure ends the walk and drops the frames read
 * so far, so a caller gets the whole packet or an error. STREAM frames are parsed in place inside
 * the result's list; the others pass through a Result and two helpers that settle which error a
 * parser failure carries. The list's storage is the spare one left by Recycle.
 */
#include "rodudo/packet_unpacker.h"

#include <fmt/format.h>

#include "common/log.h"
#include "rodudo/qerr/errorcodes.h"

namespace rodudo {

using common::Fail;

namespace {

// Wraps a parser failure into the frame type's protocol error, keeping the parser's text.
template <typename F>
common::Result<wire::Frame> Wrap(common::Result<F> r, qerr::ErrorCode code) {
  if (!r) return qerr::Fail(code, r.error().message());
  return wire::Frame(std::move(*r));
}

// Passes the parser's own error on unchanged, for the frame types that get no code of their own
// here.
template <typename F>
common::Result<wire::Frame> Plain(common::Result<F> r) {
  if (!r) return Fail(r.error());
  return wire::Frame(std::move(*r));
}

}  // namespace

common::Result<UnpackedPacket> PacketUnpacker::Unpack(std::span<const uint8_t> header_bytes,
                                                      const wire::PublicHeader& header,
                                                      std::span<const uint8_t> data) {
  // Must precede the Open call: taking more bytes from the plaintext buffer than it holds would be
  // undefined behaviour.
  if (data.size() > PacketBufferPool::kBufferSize) {
    return qerr::Fail(qerr::DecryptionFailure, "packet larger than the largest accepted");
  }
  // Sized once: the plaintext never outlives this call (every frame copies what it keeps), so one
  // buffer serves every packet without being cleared.
  if (open_buf_.size() < PacketBufferPool::kBufferSize) open_buf_.resize(PacketBufferPool::kBufferSize);
  auto opened = opener_.Open(std::span(open_buf_).first(data.size()), data, header.PacketNumber, header_bytes);
  if (!opened) {
    LOG_INFO("Unpack PN {} encLevel:{} err:{}", header.PacketNumber,
             protocol::String(protocol::EncryptionUnspecified), opened.error().message());
    return qerr::Fail(qerr::DecryptionFailure, opened.error().message());
  }
  const auto plaintext = opened->plaintext;
  if (plaintext.empty()) return qerr::Fail(qerr::MissingPayload);

  UnpackedPacket out;
  out.level = opened->level;
  out.handshake_complete = opened->complete;
  // A moved-from vector has no guaranteed content, hence the clear. An error return below loses
  // this storage, and the next call allocates again unless Recycle has run.
  out.frames = std::move(spare_frames_);
  spare_frames_.clear();
  out.frames.reserve(2);
  utils::ByteReader r(plaintext);
  while (r.Len() > 0) {
    // Only peeked, so that each parser starts at its frame's type byte.
    const uint8_t type = *r.PeekByte();
    if (type == 0x00) {  // padding
      (void)r.ReadByte();
      continue;
    }
    // The order of these tests matters because the bit patterns overlap: 0xF5 is a STREAM frame
    // although it also has 0x40 set, and 0x75 is an ACK although its low bits would fit the 0x30
    // group.
    if (type & 0x80) {
      // Parsed straight into the packet's frame list: the data is copied once, into the frame.
      auto& s = std::get<wire::StreamFrame>(out.frames.emplace_back(std::in_place_type<wire::StreamFrame>));
      if (frame_pool_ != nullptr) frame_pool_->GetInto(s);
      if (auto res = wire::ParseStreamFrame(r, version_, s); !res) {
        return qerr::Fail(qerr::InvalidStreamData, res.error().message());
      }
      // Checked after parsing because the stream ID is known only then. Stream 1 is exempt since
      // it carries the handshake itself.
      if (s.StreamID != 1 && out.level <= protocol::EncryptionUnencrypted) {
        return qerr::Fail(qerr::UnencryptedStreamData,
                          "received unencrypted stream data on stream " + std::to_string(s.StreamID));
      }
      continue;
    }
    // The PING is a placeholder; each branch below either replaces it or returns.
    common::Result<wire::Frame> frame = wire::Frame(wire::PingFrame{});
    if (type & 0x40) {
      frame = Wrap(wire::ParseAckFrame(r, version_), qerr::InvalidAckData);
    } else if ((type & 0xF0) == 0x30) {
      frame = Wrap(wire::ParseDatagramFlowFrame(r, version_), static_cast<qerr::ErrorCode>(47));
    } else if ((type & 0xF0) == 0x20) {
      return Fail("unimplemented: CONGESTION_FEEDBACK");
    } else {
      switch (type) {
        case 0x01: frame = Wrap(wire::ParseRstStreamFrame(r, version_), qerr::InvalidRstStreamData); break;
        case 0x02: frame = Wrap(wire::ParseConnectionCloseFrame(r, version_), qerr::InvalidConnectionCloseData); break;
        case 0x03: frame = Wrap(wire::ParseGoawayFrame(r, version_), qerr::InvalidGoawayData); break;
        case 0x04: frame = Wrap(wire::ParseWindowUpdateFrame(r, version_), qerr::InvalidWindowUpdateData); break;
        case 0x05: frame = Wrap(wire::ParseBlockedFrame(r, version_), qerr::InvalidBlockedData); break;
        case 0x06:
          frame = Wrap(wire::ParseStopWaitingFrame(r, header.PacketNumber, header.PacketNumberLen, version_),
                       qerr::InvalidStopWaitingData);
          break;
        case 0x07: frame = Plain(wire::ParsePingFrame(r, version_)); break;
        case 0x10: frame = Plain(wire::ParseAddAddressFrame(r, version_)); break;
        case 0x11: {
          wire::ClosePathFrame cp;
          auto res = wire::ParseClosePathFrame(r, version_, cp);
          // The error is cleared and the frame kept as far as the parser filled it; reading goes
          // on from where the parser left the reader.
          if (!res && wire::IsInvalidAckRangesError(res.error())) {
            LOG_DEBUG("recevived ClosePathFrame with invalid ack ranges, should ignore this error.");
            res = {};
          }
          if (!res) return Fail(res.error());
          frame = wire::Frame(std::move(cp));
          break;
        }
        case 0x12: frame = Plain(wire::ParsePathsFrame(r, version_)); break;
        case 0x13: frame = Plain(wire::ParsePathInfoFrame(r, version_)); break;
        default:
          return qerr::Fail(qerr::InvalidFrameData, fmt::format("unknown type byte 0x{:x}", type));
      }
    }
    if (!frame) return Fail(frame.error());
    out.frames.push_back(std::move(*frame));
  }
  return out;
}

}  // namespace rodudo
