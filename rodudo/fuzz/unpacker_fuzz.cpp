// Feeds the unpacker arbitrary payloads, sealed with the null AEAD so that they open and every
// frame parser is reached: any outcome but a crash is fine.
#include <cstdint>
#include <vector>

#include "rodudo/internal/crypto/aead.h"
#include "rodudo/packet_unpacker.h"

using namespace rodudo;

namespace {
// Lets the unpacker open packets sealed with the same keyless AEAD, and reports whatever
// encryption level the input chose instead of deriving one from the packet.
class NullOpener final : public PacketOpener {
 public:
  std::unique_ptr<crypto::AEAD> aead = crypto::NewNullAEADFNV64a();
  common::Result<handshake::OpenResult> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                             protocol::PacketNumber pn, std::span<const uint8_t> ad) override {
    auto r = aead->Open(dst, src, pn, ad);
    if (!r) return common::Fail(r.error());
    return handshake::OpenResult{*r, level, false};
  }
  protocol::EncryptionLevel level = protocol::EncryptionForwardSecure;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1400) return 0;
  static NullOpener opener;
  static PacketBufferPool pool;
  // The opener is static and outlives each run, so its level is set anew for every input. Bit 0
  // picks the level and bit 1 the version; the remaining bytes become the payload.
  opener.level = (data[0] & 1) ? protocol::EncryptionUnencrypted : protocol::EncryptionForwardSecure;
  const protocol::VersionNumber version = (data[0] & 2) ? protocol::Version39 : protocol::Version512;
  std::vector<uint8_t> plain(data + 1, data + size);
  wire::PublicHeader h;
  h.PacketNumber = 100;
  h.PacketNumberLen = 2;
  const std::vector<uint8_t> header = {0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 100};
  // The tag covers the header as well as the payload, so Unpack must be given the very same header
  // bytes.
  auto sealed = opener.aead->Seal(plain, h.PacketNumber, header);
  if (!sealed) return 0;
  PacketUnpacker u(version, opener, pool);
  (void)u.Unpack(header, h, *sealed);
  return 0;
}
