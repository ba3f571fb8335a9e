// A crypto setup holding the keys of one level, for packer tests and benchmarks: one AEAD seals
// and opens, and its sealer can be made to fail.
#pragma once

#include <memory>

#include "rodudo/internal/crypto/aead.h"
#include "rodudo/internal/handshake/crypto_setup.h"
#include "rodudo/packet_packer.h"

namespace rodudo::testing {

using protocol::EncryptionLevel;

// A sealer that fails on demand, around a real one.
class FlakySealer final : public handshake::Sealer {
 public:
  explicit FlakySealer(handshake::Sealer& inner) : inner_(inner) {}
  size_t Overhead() const override { return inner_.Overhead(); }
  common::Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src, protocol::PacketNumber pn,
                              std::span<const uint8_t> ad) override {
    if (fail_next > 0) {
      --fail_next;
      return common::Fail("seal failed");
    }
    return inner_.Seal(out, src, pn, ad);
  }
  int fail_next = 0;

 private:
  handshake::Sealer& inner_;
};

// Keys of one level, a null AEAD for both directions.
class FakeCrypto final : public handshake::CryptoSetup {
 public:
  EncryptionLevel level = protocol::EncryptionForwardSecure;
  explicit FakeCrypto(std::unique_ptr<crypto::AEAD> keys = crypto::NewNullAEADFNV64a()) : aead(std::move(keys)) {}
  std::unique_ptr<crypto::AEAD> aead;
  FlakySealer sealer{*aead};

  common::Result<void> DisableCrypto() override { return {}; }
  common::Result<handshake::HandshakeOutput> Start(handshake::WallTime) override { return handshake::HandshakeOutput{}; }
  common::Result<handshake::HandshakeOutput> HandleCryptoData(std::span<const uint8_t>, handshake::WallTime) override {
    return handshake::HandshakeOutput{};
  }
  common::Result<void> HandleCryptoStreamEnd() override { return {}; }
  common::Result<handshake::HandshakeOutput> SetDiversificationNonce(std::span<const uint8_t>,
                                                                     handshake::WallTime) override {
    return handshake::HandshakeOutput{};
  }
  common::Result<std::span<const uint8_t>> DiversificationNonce() const override { return std::span<const uint8_t>{}; }
  handshake::LevelSealer GetSealer() override { return {level, sealer}; }
  handshake::LevelSealer GetSealerForCryptoStream() override { return {level, sealer}; }
  common::Result<handshake::Sealer*> GetSealerWithEncryptionLevel(EncryptionLevel l) override {
    if (l > level) return common::Fail("no keys for that level");
    return &sealer;
  }
  common::Result<handshake::OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                             protocol::PacketNumber pn, std::span<const uint8_t> ad) override {
    auto r = aead->Open(dst, src, pn, ad);
    if (!r) return common::Fail(r.error());
    return handshake::OpenResult{*r, level, false};
  }
};

// A stream frame source without streams: packets carry only the queued control frames. A source
// with data overrides PopStreamFrames (and AppendStreamFrames).
class NoStreams : public StreamFrameSource {
 public:
  bool HasCryptoStreamFrame(protocol::PathID) override { return false; }
  std::optional<wire::StreamFrame> PopCryptoStreamFrame(protocol::PathID, protocol::PacketNumber,
                                                        protocol::ByteCount) override {
    return std::nullopt;
  }
  std::vector<wire::StreamFrame> PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                                 protocol::ByteCount) override {
    return {};
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override { return std::nullopt; }
  void ReturnStreamFrames(std::vector<wire::StreamFrame>) override {}
};

}  // namespace rodudo::testing
