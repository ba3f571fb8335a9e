// Fuzzes the public header parser for both senders and the public reset parser behind it.
#include <cstddef>
#include <cstdint>

#include "rodudo/internal/wire/public_header.h"
#include "rodudo/internal/wire/public_reset.h"

using namespace rodudo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the sender and the receiver's version.
  const protocol::Perspective sender = (data[0] & 1) ? protocol::PerspectiveServer : protocol::PerspectiveClient;
  static const protocol::VersionNumber versions[] = {protocol::VersionUnknown, protocol::Version37,
                                                     protocol::Version39, protocol::VersionQuorvel};
  const protocol::VersionNumber version = versions[(data[0] >> 1) & 3];
  utils::ByteReader r({data + 1, size - 1});
  auto h = wire::ParsePublicHeader(r, sender, version);
  if (!h) return 0;
  if (h->ResetFlag) {
    (void)wire::ParsePublicReset(r);
    return 0;
  }
  if (!h->SupportedVersions.empty()) return 0;
  // A parsed header writes back with the length GetLength announces.
  utils::Buffer out;
  const protocol::VersionNumber v = h->VersionFlag ? h->VersionNumber : version;
  if (h->Write(out, v, sender)) {
    auto len = h->GetLength(sender);
    if (len && *len != out.size()) __builtin_trap();
  }
  return 0;
}
