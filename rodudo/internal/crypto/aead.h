// Packet protection: the AEAD interface and its five implementations.
//
// The associated data is the packet's public header as written on the wire; the plaintext is
// the frame payload. Seal may work in place: `out` may start at the same address as `src`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::crypto {

using Bytes = std::vector<uint8_t>;

// The sending half of packet protection: what the packer needs.
//
// Ownership: a sealer belongs to the crypto handshake of one session, which runs on that
// session's strand; the packer borrows it for one packet at a time and never keeps it. Sealing
// changes the sealer's own cipher context, so Seal is not const and two Seal calls must never
// run at the same time. Sealers share no mutable state with each other: each keeps its own
// context, so two sessions (or two levels of one session) seal in parallel freely.
class Sealer {
 public:
  virtual ~Sealer() = default;

  // Bytes that Seal adds to the plaintext.
  virtual size_t Overhead() const = 0;

  // Protects `src` into `out`, which must hold src.size() + Overhead() bytes; `out` may begin
  // at src.data() (sealing in place). Returns the bytes written. Fails when `out` is too small
  // or the cipher library reports an error; `out` then holds nothing usable and the packet must
  // not be sent.
  [[nodiscard]] virtual common::Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> src,
                                                    protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;

  // The same into a new buffer.
  [[nodiscard]] common::Result<Bytes> Seal(std::span<const uint8_t> src, protocol::PacketNumber pn,
                                           std::span<const uint8_t> ad);
};

// Packet protection of one encryption level, both directions. Sealing and opening use separate
// cipher contexts, so one Seal and one Open may run at the same time (send and receive side);
// two Opens must not, like two Seals (see Sealer for ownership).
class AEAD : public Sealer {
 public:
  using Sealer::Seal;

  // Authenticates and decrypts `src`. The plaintext is written to `dst` (which must hold at
  // least src.size() bytes and may be `src` itself) or, for the unencrypted kinds, left in
  // place inside `src`; the returned view points at it. On failure nothing is returned and
  // the caller drops the packet.
  [[nodiscard]] virtual common::Result<std::span<const uint8_t>> Open(std::span<uint8_t> dst,
                                                                      std::span<const uint8_t> src,
                                                                      protocol::PacketNumber pn,
                                                                      std::span<const uint8_t> ad) = 0;

  // The same into a new buffer.
  [[nodiscard]] common::Result<Bytes> Open(std::span<const uint8_t> src, protocol::PacketNumber pn,
                                           std::span<const uint8_t> ad);
};

// AES-128-GCM with a 12-byte tag; nonce = 4-byte IV then the packet number little-endian.
// Keys must be 16 bytes and IVs 4 bytes.
[[nodiscard]] common::Result<std::unique_ptr<AEAD>> NewAEADAESGCM12(std::span<const uint8_t> other_key,
                                                                   std::span<const uint8_t> my_key,
                                                                   std::span<const uint8_t> other_iv,
                                                                   std::span<const uint8_t> my_iv);

// Standard AES-GCM (16-byte tag); nonce = big-endian packet number XOR the 12-byte IV.
[[nodiscard]] common::Result<std::unique_ptr<AEAD>> NewAEADAESGCM(std::span<const uint8_t> other_key,
                                                                 std::span<const uint8_t> my_key,
                                                                 std::span<const uint8_t> other_iv,
                                                                 std::span<const uint8_t> my_iv);

// The unencrypted AEAD of a version: 64-bit FNV-1a trailer for the TLS variant, else the
// 12-byte FNV-1a-128 hash of the given side.
std::unique_ptr<AEAD> NewNullAEAD(protocol::Perspective p, protocol::VersionNumber v);
std::unique_ptr<AEAD> NewNullAEADFNV128a(protocol::Perspective p);
std::unique_ptr<AEAD> NewNullAEADFNV64a();
// Encryption switched off: four 0xFF bytes after the plaintext.
std::unique_ptr<AEAD> NewDisableAEAD(protocol::Perspective p);

namespace detail {
// NewAEADAESGCM12 on the cipher library's generic context calls, the form used when the
// provider's own AES-GCM functions cannot be looked up (exposed for tests).
[[nodiscard]] common::Result<std::unique_ptr<AEAD>> NewAEADAESGCM12Generic(std::span<const uint8_t> other_key,
                                                                          std::span<const uint8_t> my_key,
                                                                          std::span<const uint8_t> other_iv,
                                                                          std::span<const uint8_t> my_iv);
}  // namespace detail

// The 12-byte nonces as the two AES-GCM kinds build them (exposed for tests).
void MakeNonceGCM12(std::span<const uint8_t> iv, protocol::PacketNumber pn, uint8_t out[12]);
void MakeNonceGCM(std::span<const uint8_t> iv, protocol::PacketNumber pn, uint8_t out[12]);

}  // namespace rodudo::crypto
