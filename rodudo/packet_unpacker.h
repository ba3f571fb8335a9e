// Opening a received packet and reading its frames.
//
// The payload is opened with the connection's keys (the header authenticated as associated
// data), then read frame by frame; every parser failure becomes the protocol error of its frame
// type. No state is kept between packets; the unpacker only reuses one buffer for the plaintext,
// which frames copy out of (each STREAM frame's data is copied once, into the frame).
#pragma once

#include <span>
#include <vector>

#include "common/error.h"
#include "rodudo/buffer_pool.h"
#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/internal/wire/frame.h"
#include "rodudo/internal/wire/public_header.h"

namespace rodudo {

struct UnpackedPacket {
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;  // the keys that opened it
  std::vector<wire::Frame> frames;                                    // in packet order
  bool handshake_complete = false;  // this packet completed the handshake
};

// The keys a packet is opened with (the session's crypto setup).
class PacketOpener {
 public:
  virtual ~PacketOpener() = default;
  [[nodiscard]] virtual common::Result<handshake::OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                                   protocol::PacketNumber pn,
                                                                   std::span<const uint8_t> ad) = 0;
};

// A crypto setup as the opener.
class CryptoSetupOpener final : public PacketOpener {
 public:
  explicit CryptoSetupOpener(handshake::CryptoSetup& c) : c_(c) {}
  common::Result<handshake::OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                             protocol::PacketNumber pn, std::span<const uint8_t> ad) override {
    return c_.Open(dst, src, pn, ad);
  }

 private:
  handshake::CryptoSetup& c_;
};

class PacketUnpacker {
 public:
  PacketUnpacker(protocol::VersionNumber version, PacketOpener& opener, PacketBufferPool& pool)
      : version_(version), opener_(opener), pool_(pool) {}

  // Opens `data` (the protected payload after the header) with `header_bytes` (the header as
  // received) as associated data and returns its frames. Errors: QuicError 12 when it does not
  // open, the bare code 48 for an empty payload, the code of the frame type whose parser failed,
  // 61 for stream data other than the crypto stream's in an unencrypted packet, 4 for an unknown
  // type byte. A CLOSE_PATH frame whose ACK ranges fail validation is kept, not an error.
  [[nodiscard]] common::Result<UnpackedPacket> Unpack(std::span<const uint8_t> header_bytes,
                                                      const wire::PublicHeader& header, std::span<const uint8_t> data);

  void SetVersion(protocol::VersionNumber v) { version_ = v; }
  // STREAM frames take their data buffers from `pool` (null: a buffer of their own each); the
  // stream that reads a frame to its end gives the buffer back.
  void SetFramePool(wire::StreamFramePool* pool) { frame_pool_ = pool; }
  // Takes back the frame list of a packet the caller is done with: the next Unpack fills it
  // again instead of allocating one.
  void Recycle(std::vector<wire::Frame>&& frames) {
    frames.clear();
    spare_frames_ = std::move(frames);
  }

 private:
  protocol::VersionNumber version_;
  PacketOpener& opener_;
  PacketBufferPool& pool_;
  wire::StreamFramePool* frame_pool_ = nullptr;
  ByteBuffer open_buf_;  // the plaintext of the packet being read
  std::vector<wire::Frame> spare_frames_;  // empty, its capacity kept
};

}  // namespace rodudo
